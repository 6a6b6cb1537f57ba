// The vocabulary of image records and files: the component order or block
// format of an image (ImageFormat) and the type of one component
// (ImageDataType). One ImageFormat stands for an image of any channel count: a
// BC1 or BC7 image is three- or four-channel by its record's channels field.
//
// The name tables are constant data; any thread may read them. Look names up
// through the get...Name functions when the value comes from outside.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Values run from 0 without gaps and index imageFormatNames. A new enumerator also needs a row at
// the same position in kFormatRows and a larger kImageFormatCount, or the static_asserts below
// stop the build.
enum class ImageFormat : uint32_t {
    UNKNOWN = 0,
    R = 1,
    RG = 2,
    RGB = 3,
    BGR = 4,
    RGBA = 5,
    BGRA = 6,
    BC1 = 7,
    BC2 = 8,
    BC3 = 9,
    BC4 = 10,
    BC4S = 11,
    BC5 = 12,
    BC5S = 13,
    BC6 = 14,
    BC6S = 15,
    BC7 = 16,
    PVRTC1_2BPP_RGB = 17,
    PVRTC1_2BPP_RGBA = 18,
    PVRTC1_4BPP_RGB = 19,
    PVRTC1_4BPP_RGBA = 20,
    EAC_R = 21,
    EAC_R_S = 22,
    EAC_RG = 23,
    EAC_RG_S = 24,
    ETC2_RGB = 25,
    ETC2_RGBA = 26,
    // computeImageLayout rejects these three packed formats, so no image in them passes a reader's
    // or a writer's layout check.
    R5G6B5 = 27,
    R4G4B4A4 = 28,
    R5G5B5A1 = 29,
    R11G11B10 = 30,
    ASTC4x4 = 31,
    ASTC5x4 = 32,
    ASTC5x5 = 33,
    ASTC6x5 = 34,
    ASTC6x6 = 35,
    ASTC8x6 = 36,
    ASTC10x5 = 37,
    ASTC10x6 = 38,
    ASTC8x8 = 39,
    ASTC10x8 = 40,
    ASTC10x10 = 41,
    ASTC12x10 = 42,
    ASTC12x12 = 43,
};

// One past the last value, which the static_assert keeps equal to ASTC12x12 + 1. Both the name
// lookup and isValidFormatAndType use it as their bound.
constexpr uint32_t kImageFormatCount = 44;

// Bound by the same rules as ImageFormat: values run from 0, each has a row in kDataTypeRows, and
// kImageDataTypeCount is one past the last.
enum class ImageDataType : uint32_t {
    UNKNOWN = 0,
    UNSIGNED_BYTE = 1,
    SIGNED_BYTE = 2,
    UNSIGNED_SHORT = 3,
    SIGNED_SHORT = 4,
    UNSIGNED_HALF = 5,
    SIGNED_HALF = 6,
    UNSIGNED_FLOAT = 7,
    SIGNED_FLOAT = 8,
};

constexpr uint32_t kImageDataTypeCount = 9;

namespace image_format_detail {

// Pairs each value with its spelling, so that the position of each row can be checked at compile
// time before the names are taken out.
template <typename Enum>
struct NameRow {
    Enum value;
    const char* name;
};

// Stringizes the enumerator token, so the text is exactly its spelling: (ImageFormat, BC7) gives
// {ImageFormat::BC7, "BC7"}. It is undefined after the two tables, so it does not reach includers.
#define GLIMMARK_NAME_ROW(Enum, value) \
    NameRow<Enum> { Enum::value, #value }

// Row i must hold the value i; rowsFollowEnum enforces this.
inline constexpr NameRow<ImageFormat> kFormatRows[] = {
    GLIMMARK_NAME_ROW(ImageFormat, UNKNOWN),
    GLIMMARK_NAME_ROW(ImageFormat, R),
    GLIMMARK_NAME_ROW(ImageFormat, RG),
    GLIMMARK_NAME_ROW(ImageFormat, RGB),
    GLIMMARK_NAME_ROW(ImageFormat, BGR),
    GLIMMARK_NAME_ROW(ImageFormat, RGBA),
    GLIMMARK_NAME_ROW(ImageFormat, BGRA),
    GLIMMARK_NAME_ROW(ImageFormat, BC1),
    GLIMMARK_NAME_ROW(ImageFormat, BC2),
    GLIMMARK_NAME_ROW(ImageFormat, BC3),
    GLIMMARK_NAME_ROW(ImageFormat, BC4),
    GLIMMARK_NAME_ROW(ImageFormat, BC4S),
    GLIMMARK_NAME_ROW(ImageFormat, BC5),
    GLIMMARK_NAME_ROW(ImageFormat, BC5S),
    GLIMMARK_NAME_ROW(ImageFormat, BC6),
    GLIMMARK_NAME_ROW(ImageFormat, BC6S),
    GLIMMARK_NAME_ROW(ImageFormat, BC7),
    GLIMMARK_NAME_ROW(ImageFormat, PVRTC1_2BPP_RGB),
    GLIMMARK_NAME_ROW(ImageFormat, PVRTC1_2BPP_RGBA),
    GLIMMARK_NAME_ROW(ImageFormat, PVRTC1_4BPP_RGB),
    GLIMMARK_NAME_ROW(ImageFormat, PVRTC1_4BPP_RGBA),
    GLIMMARK_NAME_ROW(ImageFormat, EAC_R),
    GLIMMARK_NAME_ROW(ImageFormat, EAC_R_S),
    GLIMMARK_NAME_ROW(ImageFormat, EAC_RG),
    GLIMMARK_NAME_ROW(ImageFormat, EAC_RG_S),
    GLIMMARK_NAME_ROW(ImageFormat, ETC2_RGB),
    GLIMMARK_NAME_ROW(ImageFormat, ETC2_RGBA),
    GLIMMARK_NAME_ROW(ImageFormat, R5G6B5),
    GLIMMARK_NAME_ROW(ImageFormat, R4G4B4A4),
    GLIMMARK_NAME_ROW(ImageFormat, R5G5B5A1),
    GLIMMARK_NAME_ROW(ImageFormat, R11G11B10),
    GLIMMARK_NAME_ROW(ImageFormat, ASTC4x4),
    GLIMMARK_NAME_ROW(ImageFormat, ASTC5x4),
    GLIMMARK_NAME_ROW(ImageFormat, ASTC5x5),
    GLIMMARK_NAME_ROW(ImageFormat, ASTC6x5),
    GLIMMARK_NAME_ROW(ImageFormat, ASTC6x6),
    GLIMMARK_NAME_ROW(ImageFormat, ASTC8x6),
    GLIMMARK_NAME_ROW(ImageFormat, ASTC10x5),
    GLIMMARK_NAME_ROW(ImageFormat, ASTC10x6),
    GLIMMARK_NAME_ROW(ImageFormat, ASTC8x8),
    GLIMMARK_NAME_ROW(ImageFormat, ASTC10x8),
    GLIMMARK_NAME_ROW(ImageFormat, ASTC10x10),
    GLIMMARK_NAME_ROW(ImageFormat, ASTC12x10),
    GLIMMARK_NAME_ROW(ImageFormat, ASTC12x12),
};

inline constexpr NameRow<ImageDataType> kDataTypeRows[] = {
    GLIMMARK_NAME_ROW(ImageDataType, UNKNOWN),      GLIMMARK_NAME_ROW(ImageDataType, UNSIGNED_BYTE),
    GLIMMARK_NAME_ROW(ImageDataType, SIGNED_BYTE),  GLIMMARK_NAME_ROW(ImageDataType, UNSIGNED_SHORT),
    GLIMMARK_NAME_ROW(ImageDataType, SIGNED_SHORT), GLIMMARK_NAME_ROW(ImageDataType, UNSIGNED_HALF),
    GLIMMARK_NAME_ROW(ImageDataType, SIGNED_HALF),  GLIMMARK_NAME_ROW(ImageDataType, UNSIGNED_FLOAT),
    GLIMMARK_NAME_ROW(ImageDataType, SIGNED_FLOAT),
};

#undef GLIMMARK_NAME_ROW

// A missing or swapped row shifts the values away from their positions: without the BC2 row,
// position 8 would hold BC3, whose value is 9, and the check fails.
template <typename Enum, size_t N>
constexpr bool rowsFollowEnum(const NameRow<Enum> (&rows)[N])
{
    for (size_t i = 0; i < N; ++i)
        if (uint32_t(rows[i].value) != i)
            return false;
    return true;
}

// Copies the names in row order, so after the order check the name of value v sits at index v.
template <typename Enum, size_t N>
constexpr std::array<const char*, N> namesOf(const NameRow<Enum> (&rows)[N])
{
    std::array<const char*, N> names{};
    for (size_t i = 0; i < N; ++i)
        names[i] = rows[i].name;
    return names;
}

// The size check catches a missing or extra row, the order check catches a misplaced one, and the
// count check catches an enumerator appended without raising the count.
static_assert(std::size(kFormatRows) == kImageFormatCount, "one name per ImageFormat");
static_assert(rowsFollowEnum(kFormatRows), "ImageFormat names must be in enumerator order");
static_assert(uint32_t(ImageFormat::ASTC12x12) + 1 == kImageFormatCount, "kImageFormatCount is stale");
static_assert(std::size(kDataTypeRows) == kImageDataTypeCount, "one name per ImageDataType");
static_assert(rowsFollowEnum(kDataTypeRows), "ImageDataType names must be in enumerator order");
static_assert(uint32_t(ImageDataType::SIGNED_FLOAT) + 1 == kImageDataTypeCount, "kImageDataTypeCount is stale");

}  // namespace image_format_detail

// The texts that messages print, indexed by the value.
inline constexpr std::array<const char*, kImageFormatCount> imageFormatNames =
    image_format_detail::namesOf(image_format_detail::kFormatRows);
inline constexpr std::array<const char*, kImageDataTypeCount> imageDataTypeNames =
    image_format_detail::namesOf(image_format_detail::kDataTypeRows);

// The name of a value; "INVALID" for a value outside the enumeration.
constexpr const char* getImageFormatName(ImageFormat format)
{
    // The bound handles values cast from a file's numbers: ImageFormat(44) gives "INVALID" instead
    // of reading past the array.
    return uint32_t(format) < kImageFormatCount ? imageFormatNames[uint32_t(format)] : "INVALID";
}

constexpr const char* getImageDataTypeName(ImageDataType type)
{
    // ImageDataType(9) and above give "INVALID".
    return uint32_t(type) < kImageDataTypeCount ? imageDataTypeNames[uint32_t(type)] : "INVALID";
}

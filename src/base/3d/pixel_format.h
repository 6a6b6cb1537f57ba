// The pixel-format vocabulary: the exact memory layout of texels or compressed
// blocks, with one constant row per format.
//
// The table is constant data: any thread may read it at any time. Index it only
// through getPixelFormatInfo (or after isValidPixelFormat) when the value comes
// from outside our own code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// In the float names the number is the total bits of a texel: PF_FLOAT_R16,
// PF_FLOAT_RG32 and PF_FLOAT_RGBA64 hold half floats; PF_FLOAT_R32, PF_FLOAT_RG64,
// PF_FLOAT_RGB96 and PF_FLOAT_RGBA128 hold 32-bit floats.
enum PixelFormat : uint32_t {
    // Its row is all zeros (no bytes, channels or flags), and getPixelFormatInfo returns that row
    // for any value past the last enumerator, so such input sizes to 0 instead of reading outside
    // the table.
    PF_UNKNOWN = 0,
    // Values must stay consecutive from 0 in this order: the table is indexed by value, and
    // rowsFollowEnum fails the build if any row sits at a position other than its enumerator's
    // value.
    PF_BYTE_R8 = 1,
    PF_BYTE_RG16 = 2,
    PF_BYTE_RGB24 = 3,
    PF_BYTE_BGR24 = 4,
    PF_BYTE_RGBA32 = 5,
    PF_BYTE_BGRA32 = 6,
    // From here through PF_BC7_A every row has texelSize 0 and the compressed flag, so sizes come
    // from the block rules in pixel_format_util.cpp rather than from a texel size.
    PF_BC1 = 7,
    PF_BC1_A = 8,
    PF_BC2 = 9,
    PF_BC3 = 10,
    PF_BC4 = 11,
    PF_BC4S = 12,
    PF_BC5 = 13,
    PF_BC5S = 14,
    PF_BC6 = 15,
    PF_BC6S = 16,
    PF_BC7 = 17,
    PF_BC7_A = 18,
    PF_FLOAT_R16 = 19,
    PF_FLOAT_RGBA64 = 20,
    PF_FLOAT_R11G11B10 = 21,
    PF_FLOAT_R32 = 22,
    PF_FLOAT_RG64 = 23,
    // Numbered after PF_FLOAT_RG64 although its texel is half the size (4 bytes against 8): the
    // order of values says nothing about sizes, so read them from the table.
    PF_FLOAT_RG32 = 24,
    PF_FLOAT_RGB96 = 25,
    PF_FLOAT_RGBA128 = 26,
    PF_DEPTH16 = 27,
    PF_DEPTH24 = 28,
    PF_DEPTH32 = 29,
    PF_A1R5G5B5 = 30,
    PF_R10G10B10A2 = 31,
    PF_BYTE_R8_UINT = 32,
    PF_BYTE_RG16_UINT = 33,
    PF_BYTE_RGBA32_UINT = 34,
    PF_SHORT_R16_UINT = 35,
    PF_SHORT_RG32_UINT = 36,
    PF_SHORT_RGB48_UINT = 37,
    PF_SHORT_RGBA64_UINT = 38,
    PF_INT_R32_SINT = 39,
    PF_INT_R32_UINT = 40,
    PF_INT_RG64_SINT = 41,
    PF_INT_RG64_UINT = 42,
    PF_INT_RGBA128_SINT = 43,
    PF_INT_RGBA128_UINT = 44,
    // The four PVRTC1 formats carry the compressed flag; their block rules also have a 32-byte
    // floor, applied in getMemorySize64.
    PF_PVRTC1_2BPP_RGB = 45,
    PF_PVRTC1_2BPP_RGBA = 46,
    PF_PVRTC1_4BPP_RGB = 47,
    PF_PVRTC1_4BPP_RGBA = 48,
    PF_EAC_R = 49,
    PF_EAC_R_S = 50,
    PF_EAC_RG = 51,
    PF_EAC_RG_S = 52,
    PF_ETC2_RGB = 53,
    PF_ETC2_RGBA = 54,
    PF_R5G5B5A1 = 55,
    PF_R5G6B5 = 56,
    PF_R4G4B4A4 = 57,
    PF_ASTC4x4 = 58,
    PF_ASTC5x4 = 59,
    PF_ASTC5x5 = 60,
    PF_ASTC6x5 = 61,
    PF_ASTC6x6 = 62,
    PF_ASTC8x6 = 63,
    PF_ASTC10x5 = 64,
    // The last enumerator: a static_assert checks kPixelFormatCount against its value plus one, so
    // a new format goes after it, with the count raised and a row appended to kRows.
    PF_ASTC10x6 = 65,
    PF_ASTC8x8 = 66,
    PF_ASTC10x8 = 67,
    PF_ASTC10x10 = 68,
    PF_ASTC12x10 = 69,
    PF_ASTC12x12 = 70,
    PF_ASTC4x4_ALPHA = 71,
    PF_ASTC5x4_ALPHA = 72,
    PF_ASTC5x5_ALPHA = 73,
    PF_ASTC6x5_ALPHA = 74,
    PF_ASTC6x6_ALPHA = 75,
    PF_ASTC8x6_ALPHA = 76,
    PF_ASTC10x5_ALPHA = 77,
    PF_ASTC10x6_ALPHA = 78,
    PF_ASTC8x8_ALPHA = 79,
    PF_ASTC10x8_ALPHA = 80,
    PF_ASTC10x10_ALPHA = 81,
    PF_ASTC12x10_ALPHA = 82,
    PF_ASTC12x12_ALPHA = 83,
};

// Size of the table and the bound of isValidPixelFormat; three static_asserts tie it to the last
// enumerator and to the number of rows.
constexpr uint32_t kPixelFormatCount = 84;

// Bits of PixelFormatInfo::flags. Only PF_FLAG_COMPRESSED drives behaviour; the
// others describe the format.
constexpr uint8_t PF_FLAG_ALPHA = 0x01;
// isCompressedPixelFormat and getMemorySize64 test this bit; set together with a zero texelSize,
// it means the size comes from a block rule.
constexpr uint8_t PF_FLAG_COMPRESSED = 0x02;
constexpr uint8_t PF_FLAG_FLOAT = 0x04;
constexpr uint8_t PF_FLAG_SHORT = 0x08;  // 16-bit integer components
constexpr uint8_t PF_FLAG_INT = 0x10;    // 32-bit integer components
constexpr uint8_t PF_FLAG_DEPTH = 0x20;
// Bit 0x40 is left unassigned.
constexpr uint8_t PF_FLAG_SIGNED = 0x80;

// One row of the table: the bytes a texel takes, what its bits describe and how many components it
// has; name points to the string literal made from the enumerator.
struct PixelFormatInfo {
    const char* name;    // the enumerator's own name
    uint32_t texelSize;  // bytes of one texel; 0 for block formats
    // An OR of PF_FLAG_* bits; for example PF_INT_RGBA128_SINT holds alpha, int and signed: 0x01 |
    // 0x10 | 0x80 = 0x91.
    uint8_t flags;
    // Component count, independent of the size: PF_BC1 gives 3 and PF_BC1_A gives 4, both with
    // texelSize 0.
    uint32_t channels;
};

namespace pixel_format_detail {

// Pairs each row with its enumerator so that the order can be checked at compile time; buildTable
// keeps only the info.
struct Row {
    PixelFormat format;
    PixelFormatInfo info;
};

// Short aliases, each equal to exactly one PF_FLAG_* constant, to keep the table's flag column
// narrow.
constexpr uint8_t A = PF_FLAG_ALPHA;
constexpr uint8_t C = PF_FLAG_COMPRESSED;
constexpr uint8_t F = PF_FLAG_FLOAT;
constexpr uint8_t SH = PF_FLAG_SHORT;
constexpr uint8_t I = PF_FLAG_INT;
constexpr uint8_t D = PF_FLAG_DEPTH;
constexpr uint8_t S = PF_FLAG_SIGNED;

// Takes the columns in table order (bytes, channels, flags) but fills PixelFormatInfo in field
// order (name, texelSize, flags, channels); #format turns the enumerator into its name, and the
// cast brings the int result of OR-ing aliases back to uint8_t.
#define GLIMMARK_PF_ROW(format, bytes, channels, flags)                      \
    Row                                                                      \
    {                                                                        \
        format, PixelFormatInfo { #format, bytes, uint8_t(flags), channels } \
    }

// clang-format off
inline constexpr Row kRows[] = {
    //              format                  bytes ch  flags
    GLIMMARK_PF_ROW(PF_UNKNOWN,              0,  0,  0),
    GLIMMARK_PF_ROW(PF_BYTE_R8,              1,  1,  0),
    GLIMMARK_PF_ROW(PF_BYTE_RG16,            2,  2,  0),
    GLIMMARK_PF_ROW(PF_BYTE_RGB24,           3,  3,  0),
    GLIMMARK_PF_ROW(PF_BYTE_BGR24,           3,  3,  0),
    GLIMMARK_PF_ROW(PF_BYTE_RGBA32,          4,  4,  A),
    GLIMMARK_PF_ROW(PF_BYTE_BGRA32,          4,  4,  A),
    GLIMMARK_PF_ROW(PF_BC1,                  0,  3,  C),
    GLIMMARK_PF_ROW(PF_BC1_A,                0,  4,  A | C),
    GLIMMARK_PF_ROW(PF_BC2,                  0,  4,  A | C),
    GLIMMARK_PF_ROW(PF_BC3,                  0,  4,  A | C),
    GLIMMARK_PF_ROW(PF_BC4,                  0,  1,  C),
    GLIMMARK_PF_ROW(PF_BC4S,                 0,  1,  C | S),
    GLIMMARK_PF_ROW(PF_BC5,                  0,  2,  C),
    GLIMMARK_PF_ROW(PF_BC5S,                 0,  2,  C | S),
    GLIMMARK_PF_ROW(PF_BC6,                  0,  4,  C | F),
    GLIMMARK_PF_ROW(PF_BC6S,                 0,  4,  C | F | S),
    GLIMMARK_PF_ROW(PF_BC7,                  0,  3,  C),
    GLIMMARK_PF_ROW(PF_BC7_A,                0,  4,  A | C),
    GLIMMARK_PF_ROW(PF_FLOAT_R16,            2,  1,  F),
    GLIMMARK_PF_ROW(PF_FLOAT_RGBA64,         8,  4,  A | F),
    GLIMMARK_PF_ROW(PF_FLOAT_R11G11B10,      4,  3,  F),
    GLIMMARK_PF_ROW(PF_FLOAT_R32,            4,  1,  F),
    GLIMMARK_PF_ROW(PF_FLOAT_RG64,           8,  2,  F),
    GLIMMARK_PF_ROW(PF_FLOAT_RG32,           4,  2,  F),
    GLIMMARK_PF_ROW(PF_FLOAT_RGB96,         12,  3,  F),
    GLIMMARK_PF_ROW(PF_FLOAT_RGBA128,       16,  4,  A | F),
    GLIMMARK_PF_ROW(PF_DEPTH16,              2,  1,  D),
    GLIMMARK_PF_ROW(PF_DEPTH24,              4,  1,  D),
    GLIMMARK_PF_ROW(PF_DEPTH32,              4,  1,  D),
    GLIMMARK_PF_ROW(PF_A1R5G5B5,             2,  4,  A),
    GLIMMARK_PF_ROW(PF_R10G10B10A2,          4,  4,  A),
    GLIMMARK_PF_ROW(PF_BYTE_R8_UINT,         1,  1,  0),
    GLIMMARK_PF_ROW(PF_BYTE_RG16_UINT,       2,  2,  0),
    GLIMMARK_PF_ROW(PF_BYTE_RGBA32_UINT,     4,  4,  A),
    GLIMMARK_PF_ROW(PF_SHORT_R16_UINT,       2,  1,  SH),
    GLIMMARK_PF_ROW(PF_SHORT_RG32_UINT,      4,  2,  SH),
    GLIMMARK_PF_ROW(PF_SHORT_RGB48_UINT,     6,  3,  SH),
    GLIMMARK_PF_ROW(PF_SHORT_RGBA64_UINT,    8,  4,  A | SH),
    GLIMMARK_PF_ROW(PF_INT_R32_SINT,         4,  1,  I | S),
    GLIMMARK_PF_ROW(PF_INT_R32_UINT,         4,  1,  I),
    GLIMMARK_PF_ROW(PF_INT_RG64_SINT,        8,  2,  I | S),
    GLIMMARK_PF_ROW(PF_INT_RG64_UINT,        8,  2,  I),
    GLIMMARK_PF_ROW(PF_INT_RGBA128_SINT,    16,  4,  A | I | S),
    GLIMMARK_PF_ROW(PF_INT_RGBA128_UINT,    16,  4,  A | I),
    GLIMMARK_PF_ROW(PF_PVRTC1_2BPP_RGB,      0,  3,  C),
    GLIMMARK_PF_ROW(PF_PVRTC1_2BPP_RGBA,     0,  4,  A | C),
    GLIMMARK_PF_ROW(PF_PVRTC1_4BPP_RGB,      0,  3,  C),
    GLIMMARK_PF_ROW(PF_PVRTC1_4BPP_RGBA,     0,  4,  A | C),
    GLIMMARK_PF_ROW(PF_EAC_R,                0,  1,  C),
    GLIMMARK_PF_ROW(PF_EAC_R_S,              0,  1,  C | S),
    GLIMMARK_PF_ROW(PF_EAC_RG,               0,  2,  C),
    GLIMMARK_PF_ROW(PF_EAC_RG_S,             0,  2,  C | S),
    GLIMMARK_PF_ROW(PF_ETC2_RGB,             0,  3,  C),
    GLIMMARK_PF_ROW(PF_ETC2_RGBA,            0,  4,  A | C),
    GLIMMARK_PF_ROW(PF_R5G5B5A1,             2,  4,  A),
    GLIMMARK_PF_ROW(PF_R5G6B5,               2,  3,  0),
    GLIMMARK_PF_ROW(PF_R4G4B4A4,             2,  4,  A),
    GLIMMARK_PF_ROW(PF_ASTC4x4,              0,  3,  C),
    GLIMMARK_PF_ROW(PF_ASTC5x4,              0,  3,  C),
    GLIMMARK_PF_ROW(PF_ASTC5x5,              0,  3,  C),
    GLIMMARK_PF_ROW(PF_ASTC6x5,              0,  3,  C),
    GLIMMARK_PF_ROW(PF_ASTC6x6,              0,  3,  C),
    GLIMMARK_PF_ROW(PF_ASTC8x6,              0,  3,  C),
    GLIMMARK_PF_ROW(PF_ASTC10x5,             0,  3,  C),
    GLIMMARK_PF_ROW(PF_ASTC10x6,             0,  3,  C),
    GLIMMARK_PF_ROW(PF_ASTC8x8,              0,  3,  C),
    GLIMMARK_PF_ROW(PF_ASTC10x8,             0,  3,  C),
    GLIMMARK_PF_ROW(PF_ASTC10x10,            0,  3,  C),
    GLIMMARK_PF_ROW(PF_ASTC12x10,            0,  3,  C),
    GLIMMARK_PF_ROW(PF_ASTC12x12,            0,  3,  C),
    GLIMMARK_PF_ROW(PF_ASTC4x4_ALPHA,        0,  4,  A | C),
    GLIMMARK_PF_ROW(PF_ASTC5x4_ALPHA,        0,  4,  A | C),
    GLIMMARK_PF_ROW(PF_ASTC5x5_ALPHA,        0,  4,  A | C),
    GLIMMARK_PF_ROW(PF_ASTC6x5_ALPHA,        0,  4,  A | C),
    GLIMMARK_PF_ROW(PF_ASTC6x6_ALPHA,        0,  4,  A | C),
    GLIMMARK_PF_ROW(PF_ASTC8x6_ALPHA,        0,  4,  A | C),
    GLIMMARK_PF_ROW(PF_ASTC10x5_ALPHA,       0,  4,  A | C),
    GLIMMARK_PF_ROW(PF_ASTC10x6_ALPHA,       0,  4,  A | C),
    GLIMMARK_PF_ROW(PF_ASTC8x8_ALPHA,        0,  4,  A | C),
    GLIMMARK_PF_ROW(PF_ASTC10x8_ALPHA,       0,  4,  A | C),
    GLIMMARK_PF_ROW(PF_ASTC10x10_ALPHA,      0,  4,  A | C),
    GLIMMARK_PF_ROW(PF_ASTC12x10_ALPHA,      0,  4,  A | C),
    GLIMMARK_PF_ROW(PF_ASTC12x12_ALPHA,      0,  4,  A | C),
};
// clang-format on

#undef GLIMMARK_PF_ROW

// True only when each row's format equals its position, which is what lets pixelFormatTable be
// indexed by a PixelFormat value; returns false at the first row out of place.
constexpr bool rowsFollowEnum()
{
    for (size_t i = 0; i < std::size(kRows); ++i)
        if (kRows[i].format != i)
            return false;
    return true;
}
// Together with the order check below, a missing or extra row fails the build here instead of
// shifting every later format onto the wrong row.
static_assert(std::size(kRows) == kPixelFormatCount, "one row per PixelFormat");
static_assert(rowsFollowEnum(), "rows must be in enumerator order");
// Holds only while PF_ASTC12x12_ALPHA is the last enumerator; a later one needs this check, the
// count and kRows updated together.
static_assert(PF_ASTC12x12_ALPHA + 1 == kPixelFormatCount, "kPixelFormatCount is stale");

// Copies the info of row i to slot i, dropping the format column, which the assertions above
// already proved equal to i.
constexpr std::array<PixelFormatInfo, kPixelFormatCount> buildTable()
{
    std::array<PixelFormatInfo, kPixelFormatCount> table{};
    for (size_t i = 0; i < table.size(); ++i)
        table[i] = kRows[i].info;
    return table;
}

}  // namespace pixel_format_detail

// Indexed by PixelFormat.
inline constexpr std::array<PixelFormatInfo, kPixelFormatCount> pixelFormatTable = pixel_format_detail::buildTable();

// Takes a raw uint32_t so that a value read from a file can be checked before it is treated as a
// PixelFormat: 83 is valid, 84 and above are not.
constexpr bool isValidPixelFormat(uint32_t format) { return format < kPixelFormatCount; }

// The row of format; the PF_UNKNOWN row for a value outside the enumeration.
constexpr const PixelFormatInfo& getPixelFormatInfo(PixelFormat format)
{
    // For example a value of 200 reads the PF_UNKNOWN row, whose texelSize 0 and empty flags make
    // getMemorySize64 return 0.
    return pixelFormatTable[isValidPixelFormat(format) ? format : PF_UNKNOWN];
}

// The enumerator's name; "INVALID" for a value outside the enumeration, so that
// a message can always print it.
constexpr const char* getPixelFormatName(PixelFormat format)
{
    // Unlike getPixelFormatInfo, an out-of-range value does not fall back to the PF_UNKNOWN row's
    // name, so a message can tell an unlisted value from PF_UNKNOWN itself.
    return isValidPixelFormat(format) ? pixelFormatTable[format].name : "INVALID";
}

constexpr bool isCompressedPixelFormat(PixelFormat format)
{
    // False for out-of-range values, since they read the PF_UNKNOWN row, whose flags are 0.
    return (getPixelFormatInfo(format).flags & PF_FLAG_COMPRESSED) != 0;
}

/*
 * Computes the byte size of an image level and picks the PixelFormat for an image, using only
 * constant tables and no shared mutable state. Sizes come from getMemorySize64. Uncompressed
 * formats multiply the texel count by components and component bytes, R11G11B10 takes four bytes a
 * texel, and block formats are sized per slice by PixelFormatUtil through kBlockFormats.
 * getMemorySize narrows that result to 32 bits. selectPixelFormat matches ASTC footprints first,
 * then scans kSelections in order for the first row whose channels, format and type match. Invalid
 * input reports a precondition or logs an error and yields 0 or PF_UNKNOWN.
 */
#include "base/2d/image_util.h"

#include "base/3d/pixel_format_util.h"
#include "base/bytes/size_math.h"
#include "base/log/log.h"
#include "base/log/precondition.h"

namespace {

// Passed with __LINE__ to each reportPrecondition below, to locate the failing check.
constexpr const char* kSourceFile = "src/base/2d/image_util.cpp";

// The block formats size a slice like the pixel format of the same blocks; BC1
// to BC7 take at least one block per slice.
struct BlockFormat {
    ImageFormat format;
    // The pixel format whose per-slice size PixelFormatUtil computes for this image format.
    PixelFormat blocks;
    // When set, a slice that sizes to 0 takes the size PixelFormatUtil gives a 1 x 1 image
    // instead; only the ten BC rows set it.
    bool atLeastOneBlock;
};

// clang-format off
constexpr BlockFormat kBlockFormats[] = {
    {ImageFormat::BC1,              PF_BC1,              true},
    {ImageFormat::BC2,              PF_BC2,              true},
    {ImageFormat::BC3,              PF_BC3,              true},
    {ImageFormat::BC4,              PF_BC4,              true},
    {ImageFormat::BC4S,             PF_BC4S,             true},
    {ImageFormat::BC5,              PF_BC5,              true},
    {ImageFormat::BC5S,             PF_BC5S,             true},
    {ImageFormat::BC6,              PF_BC6,              true},
    {ImageFormat::BC6S,             PF_BC6S,             true},
    {ImageFormat::BC7,              PF_BC7,              true},
    {ImageFormat::PVRTC1_2BPP_RGB,  PF_PVRTC1_2BPP_RGB,  false},
    {ImageFormat::PVRTC1_2BPP_RGBA, PF_PVRTC1_2BPP_RGBA, false},
    {ImageFormat::PVRTC1_4BPP_RGB,  PF_PVRTC1_4BPP_RGB,  false},
    {ImageFormat::PVRTC1_4BPP_RGBA, PF_PVRTC1_4BPP_RGBA, false},
    {ImageFormat::EAC_R,            PF_EAC_R,            false},
    {ImageFormat::EAC_R_S,          PF_EAC_R_S,          false},
    {ImageFormat::EAC_RG,           PF_EAC_RG,           false},
    {ImageFormat::EAC_RG_S,         PF_EAC_RG_S,         false},
    {ImageFormat::ETC2_RGB,         PF_ETC2_RGB,         false},
    {ImageFormat::ETC2_RGBA,        PF_ETC2_RGBA,        false},
    {ImageFormat::ASTC4x4,          PF_ASTC4x4,          false},
    {ImageFormat::ASTC5x4,          PF_ASTC5x4,          false},
    {ImageFormat::ASTC5x5,          PF_ASTC5x5,          false},
    {ImageFormat::ASTC6x5,          PF_ASTC6x5,          false},
    {ImageFormat::ASTC6x6,          PF_ASTC6x6,          false},
    {ImageFormat::ASTC8x6,          PF_ASTC8x6,          false},
    {ImageFormat::ASTC10x5,         PF_ASTC10x5,         false},
    {ImageFormat::ASTC10x6,         PF_ASTC10x6,         false},
    {ImageFormat::ASTC8x8,          PF_ASTC8x8,          false},
    {ImageFormat::ASTC10x8,         PF_ASTC10x8,         false},
    {ImageFormat::ASTC10x10,        PF_ASTC10x10,        false},
    {ImageFormat::ASTC12x10,        PF_ASTC12x10,        false},
    {ImageFormat::ASTC12x12,        PF_ASTC12x12,        false},
};
// clang-format on

const BlockFormat* findBlockFormat(ImageFormat format)
{
    // Linear scan of the 33 rows. It returns nullptr for any unlisted format, which
    // getMemorySize64 treats as not a block format.
    for (const BlockFormat& row : kBlockFormats)
        if (row.format == format)
            return &row;
    return nullptr;
}

}  // namespace

uint32_t getFormatComponents(ImageFormat format)
{
    // getMemorySize64 takes a nonzero result as the uncompressed path, so a format added here
    // leaves the R11G11B10 and block paths.
    switch (format) {
    case ImageFormat::R: return 1;
    case ImageFormat::RG: return 2;
    case ImageFormat::RGB:
    case ImageFormat::BGR: return 3;
    case ImageFormat::RGBA:
    case ImageFormat::BGRA: return 4;
    default: return 0;
    }
}

namespace {

// An ASTC footprint with its opaque and alpha pixel formats. Footprints are
// chosen before the channel count is looked at.
struct AstcFormat {
    ImageFormat format;
    // Chosen for every channel count other than 4, including counts outside 1 to 4.
    PixelFormat opaque;
    // Chosen only when the channel count is exactly 4.
    PixelFormat alpha;
};

// clang-format off
constexpr AstcFormat kAstcFormats[] = {
    {ImageFormat::ASTC4x4,   PF_ASTC4x4,   PF_ASTC4x4_ALPHA},
    {ImageFormat::ASTC5x4,   PF_ASTC5x4,   PF_ASTC5x4_ALPHA},
    {ImageFormat::ASTC5x5,   PF_ASTC5x5,   PF_ASTC5x5_ALPHA},
    {ImageFormat::ASTC6x5,   PF_ASTC6x5,   PF_ASTC6x5_ALPHA},
    {ImageFormat::ASTC6x6,   PF_ASTC6x6,   PF_ASTC6x6_ALPHA},
    {ImageFormat::ASTC8x6,   PF_ASTC8x6,   PF_ASTC8x6_ALPHA},
    {ImageFormat::ASTC10x5,  PF_ASTC10x5,  PF_ASTC10x5_ALPHA},
    {ImageFormat::ASTC10x6,  PF_ASTC10x6,  PF_ASTC10x6_ALPHA},
    {ImageFormat::ASTC8x8,   PF_ASTC8x8,   PF_ASTC8x8_ALPHA},
    {ImageFormat::ASTC10x8,  PF_ASTC10x8,  PF_ASTC10x8_ALPHA},
    {ImageFormat::ASTC10x10, PF_ASTC10x10, PF_ASTC10x10_ALPHA},
    {ImageFormat::ASTC12x10, PF_ASTC12x10, PF_ASTC12x10_ALPHA},
    {ImageFormat::ASTC12x12, PF_ASTC12x12, PF_ASTC12x12_ALPHA},
};
// clang-format on

// The channel count and format decide; a type of UNKNOWN in a row means that the
// type is not tested.
struct Selection {
    // Must equal the caller's count exactly; there is no range matching.
    uint32_t channels;
    ImageFormat format;
    // kAnyType here makes the row apply whatever type the caller passes.
    ImageDataType type;
    PixelFormat result;
};

// UNKNOWN doubles as the wildcard, so a caller passing UNKNOWN matches only wildcard rows.
constexpr ImageDataType kAnyType = ImageDataType::UNKNOWN;

// clang-format off
constexpr Selection kSelections[] = {
    {4, ImageFormat::RGBA,             ImageDataType::UNSIGNED_BYTE,  PF_BYTE_RGBA32},
    {4, ImageFormat::RGBA,             ImageDataType::SIGNED_HALF,    PF_FLOAT_RGBA64},
    {4, ImageFormat::RGBA,             ImageDataType::SIGNED_FLOAT,   PF_FLOAT_RGBA128},
    {4, ImageFormat::BGRA,             ImageDataType::UNSIGNED_BYTE,  PF_BYTE_BGRA32},
    {4, ImageFormat::BC1,              kAnyType,                      PF_BC1_A},
    {4, ImageFormat::BC2,              kAnyType,                      PF_BC2},
    {4, ImageFormat::BC3,              kAnyType,                      PF_BC3},
    {4, ImageFormat::BC7,              kAnyType,                      PF_BC7_A},
    {4, ImageFormat::PVRTC1_2BPP_RGBA, kAnyType,                      PF_PVRTC1_2BPP_RGBA},
    {4, ImageFormat::PVRTC1_4BPP_RGBA, kAnyType,                      PF_PVRTC1_4BPP_RGBA},
    {4, ImageFormat::ETC2_RGBA,        kAnyType,                      PF_ETC2_RGBA},
    {4, ImageFormat::R4G4B4A4,         kAnyType,                      PF_R4G4B4A4},
    {4, ImageFormat::R5G5B5A1,         kAnyType,                      PF_R5G5B5A1},
    {3, ImageFormat::RGB,              ImageDataType::UNSIGNED_BYTE,  PF_BYTE_RGB24},
    {3, ImageFormat::RGB,              ImageDataType::SIGNED_FLOAT,   PF_FLOAT_RGB96},
    {3, ImageFormat::BGR,              kAnyType,                      PF_BYTE_BGR24},
    {3, ImageFormat::BC1,              kAnyType,                      PF_BC1},
    {3, ImageFormat::BC6,              kAnyType,                      PF_BC6},
    {3, ImageFormat::BC6S,             kAnyType,                      PF_BC6S},
    {3, ImageFormat::BC7,              kAnyType,                      PF_BC7},
    {3, ImageFormat::PVRTC1_2BPP_RGB,  kAnyType,                      PF_PVRTC1_2BPP_RGB},
    {3, ImageFormat::PVRTC1_4BPP_RGB,  kAnyType,                      PF_PVRTC1_4BPP_RGB},
    {3, ImageFormat::ETC2_RGB,         kAnyType,                      PF_ETC2_RGB},
    {3, ImageFormat::R5G6B5,           kAnyType,                      PF_R5G6B5},
    {3, ImageFormat::R11G11B10,        ImageDataType::UNSIGNED_FLOAT, PF_FLOAT_R11G11B10},
    {2, ImageFormat::RG,               kAnyType,                      PF_BYTE_RG16},
    {2, ImageFormat::BC5,              kAnyType,                      PF_BC5},
    {2, ImageFormat::BC5S,             kAnyType,                      PF_BC5S},
    {2, ImageFormat::EAC_RG,           kAnyType,                      PF_EAC_RG},
    {2, ImageFormat::EAC_RG_S,         kAnyType,                      PF_EAC_RG_S},
    {1, ImageFormat::R,                kAnyType,                      PF_BYTE_R8},
    {1, ImageFormat::BC4,              kAnyType,                      PF_BC4},
    {1, ImageFormat::BC4S,             kAnyType,                      PF_BC4S},
    {1, ImageFormat::EAC_R,            kAnyType,                      PF_EAC_R},
    {1, ImageFormat::EAC_R_S,          kAnyType,                      PF_EAC_R_S},
};
// clang-format on

}  // namespace

uint32_t ImageUtil::getTypeMemorySize(ImageDataType type)
{
    // A value outside the enumeration skips every case, as UNKNOWN does, and reaches the
    // precondition report.
    switch (type) {
    case ImageDataType::UNSIGNED_BYTE:
    case ImageDataType::SIGNED_BYTE: return 1;
    case ImageDataType::UNSIGNED_SHORT:
    case ImageDataType::SIGNED_SHORT:
    case ImageDataType::UNSIGNED_HALF:
    case ImageDataType::SIGNED_HALF: return 2;
    case ImageDataType::UNSIGNED_FLOAT:
    case ImageDataType::SIGNED_FLOAT: return 4;
    case ImageDataType::UNKNOWN: break;
    }
    reportPrecondition("ImageUtil::getTypeMemorySize: invalid type", kSourceFile, __LINE__);
    return 0;
}

uint64_t ImageUtil::getMemorySize64(uint32_t width, uint32_t height, uint32_t depth, ImageFormat format,
                                    ImageDataType type)
{
    // Texel count first: 1024 x 1024 x 6 gives 6291456. mulSaturated keeps an oversized extent
    // from wrapping to a small size, saturating at UINT64_MAX as declared.
    const uint64_t texels = mulSaturated(mulSaturated(width, height), depth);
    // Nonzero only for R, RG, RGB, BGR, RGBA and BGRA.
    if (const uint32_t components = getFormatComponents(format)) {
        // An invalid type reports a precondition and gives 0, so the whole size becomes 0.
        const uint32_t componentSize = getTypeMemorySize(type);
        // Bytes per texel are at most 4 x 4 = 16, so only the texel multiply can overflow. For
        // example, 256 x 256 x 1 RGBA with SIGNED_HALF gives 65536 x 8 = 524288.
        return mulSaturated(texels, uint64_t(components) * componentSize);
    }
    // One 32-bit word per texel, whatever the type argument says.
    if (format == ImageFormat::R11G11B10)
        return mulSaturated(texels, 4);

    if (const BlockFormat* block = findBlockFormat(format)) {
        // Size of one width x height slice of blocks; depth is applied afterwards.
        uint64_t slice = PixelFormatUtil::getMemorySize64(width, height, block->blocks);
        // Only BC rows take the fallback. A 0 slice is replaced by the 1 x 1 size, so a BC level
        // is never sized as empty per slice.
        if (block->atLeastOneBlock && slice == 0)
            slice = PixelFormatUtil::getMemorySize64(1, 1, block->blocks);
        // Every depth slice holds its own slice of blocks.
        return mulSaturated(slice, depth);
    }
    // Reached by UNKNOWN and by any format that is neither one of the six uncompressed formats,
    // nor R11G11B10, nor in kBlockFormats.
    reportPrecondition("ImageUtil::getMemorySize: invalid pixel format", kSourceFile, __LINE__);
    return 0;
}

uint32_t ImageUtil::getMemorySize(uint32_t width, uint32_t height, uint32_t depth, ImageFormat format,
                                  ImageDataType type)
{
    // The 64-bit call has already reported any bad format or type.
    const uint64_t size = getMemorySize64(width, height, depth, format, type);
    // A 0 return is ambiguous to callers. It follows a report here or in getMemorySize64, or a
    // zero extent on the uncompressed paths.
    if (!fitsSize32(size)) {
        reportPrecondition("ImageUtil::getMemorySize: image too large", kSourceFile, __LINE__);
        return 0;
    }
    return uint32_t(size);
}

PixelFormat selectPixelFormat(uint32_t channels, ImageFormat format, ImageDataType type)
{
    // ASTC footprints are matched before the channel range check, so they never log. Exactly 4
    // channels give the alpha format; any other count, 0 included, gives the opaque one.
    for (const AstcFormat& astc : kAstcFormats)
        if (astc.format == format)
            return channels == 4 ? astc.alpha : astc.opaque;

    // Counts outside 1 to 4 are refused before the scan, so the switch below only ever sees 1 to
    // 4.
    if (channels < 1 || channels > 4) {
        Log::getInstance().error("Error: Texture %s invalid number of channels (%u).\n", "", channels);
        return PF_UNKNOWN;
    }
    // The first match wins, so a typed row must precede a kAnyType row of the same channels and
    // format. For example, 4 channels and BC1 give PF_BC1_A, and 3 channels give PF_BC1. 3
    // channels with RGB and SIGNED_HALF match no row and reach the error below.
    for (const Selection& row : kSelections) {
        if (row.channels == channels && row.format == format && (row.type == kAnyType || row.type == type))
            return row.result;
    }
    Log& log = Log::getInstance();
    // Both names are resolved once for whichever per-channel message is logged.
    const char* formatName = getImageFormatName(format);
    const char* typeName = getImageDataTypeName(type);
    switch (channels) {
    case 1: log.error("Error: Texture %s invalid 1-channel format %s with type %s.\n", "", formatName, typeName); break;
    case 2: log.error("Error: Texture %s invalid 2-channel format %s with type %s.\n", "", formatName, typeName); break;
    case 3: log.error("Error: Texture %s invalid 3-channel format %s with type %s.\n", "", formatName, typeName); break;
    // After the range check only 4 channels can reach here.
    default:
        log.error("Error: Texture %s invalid 4-channel format %s with type %s.\n", "", formatName, typeName);
        break;
    }
    return PF_UNKNOWN;
}

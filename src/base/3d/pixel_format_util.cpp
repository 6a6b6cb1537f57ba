/*
 * Computes the byte size of a width x height image in any PixelFormat. Uncompressed formats
 * multiply the table's texelSize by both sides. Compressed formats look up a block rule, round
 * each side up to whole blocks, multiply by the block size and raise the result to a floor.
 * Products saturate instead of wrapping, and getMemorySize narrows the 64-bit size to 32 bits,
 * reporting a precondition and returning 0 when it does not fit.
 */
#include "base/3d/pixel_format_util.h"

#include "base/bytes/size_math.h"
#include "base/log/precondition.h"

namespace {

constexpr const char* kSourceFile = "src/base/3d/pixel_format_util.cpp";

// The block rule of a compressed format: blocks of blockWidth x blockHeight
// texels of blockBytes each, and at least minimumBytes in all.
struct BlockRule {
    uint32_t blockWidth;
    uint32_t blockHeight;
    uint32_t blockBytes;
    uint32_t minimumBytes;
};

// False, with rule untouched, for any format without a case, which includes every uncompressed
// format and PF_UNKNOWN.
bool getBlockRule(PixelFormat format, BlockRule& rule)
{
    switch (format) {
    case PF_BC1:
    case PF_BC1_A:
    case PF_BC4:
    case PF_BC4S:
    case PF_EAC_R:
    case PF_EAC_R_S:
    // For example a 64x64 PF_BC1 image is 16 x 16 blocks of 8 bytes: 2048 bytes.
    case PF_ETC2_RGB: rule = {4, 4, 8, 0}; return true;
    case PF_BC2:
    case PF_BC3:
    case PF_BC5:
    case PF_BC5S:
    case PF_BC6:
    case PF_BC6S:
    case PF_BC7:
    case PF_BC7_A:
    case PF_EAC_RG:
    case PF_EAC_RG_S:
    case PF_ETC2_RGBA:
    case PF_ASTC4x4:
    case PF_ASTC4x4_ALPHA: rule = {4, 4, 16, 0}; return true;
    // 8x4 blocks of 8 bytes: (width raised to a multiple of 8) x ceil(height / 4).
    case PF_PVRTC1_2BPP_RGB:
    case PF_PVRTC1_2BPP_RGBA: rule = {8, 4, 8, 32}; return true;
    case PF_PVRTC1_4BPP_RGB:
    // For example a 4x4 image is one 8-byte block, raised to the 32-byte floor; 16x16 is 16
    // blocks, 128 bytes.
    case PF_PVRTC1_4BPP_RGBA: rule = {4, 4, 8, 32}; return true;
    case PF_ASTC5x4:
    case PF_ASTC5x4_ALPHA: rule = {5, 4, 16, 0}; return true;
    case PF_ASTC5x5:
    case PF_ASTC5x5_ALPHA: rule = {5, 5, 16, 0}; return true;
    case PF_ASTC6x5:
    case PF_ASTC6x5_ALPHA: rule = {6, 5, 16, 0}; return true;
    case PF_ASTC6x6:
    case PF_ASTC6x6_ALPHA: rule = {6, 6, 16, 0}; return true;
    case PF_ASTC8x6:
    case PF_ASTC8x6_ALPHA: rule = {8, 6, 16, 0}; return true;
    case PF_ASTC10x5:
    case PF_ASTC10x5_ALPHA: rule = {10, 5, 16, 0}; return true;
    case PF_ASTC10x6:
    case PF_ASTC10x6_ALPHA: rule = {10, 6, 16, 0}; return true;
    case PF_ASTC8x8:
    case PF_ASTC8x8_ALPHA: rule = {8, 8, 16, 0}; return true;
    case PF_ASTC10x8:
    case PF_ASTC10x8_ALPHA: rule = {10, 8, 16, 0}; return true;
    case PF_ASTC10x10:
    case PF_ASTC10x10_ALPHA: rule = {10, 10, 16, 0}; return true;
    case PF_ASTC12x10:
    case PF_ASTC12x10_ALPHA: rule = {12, 10, 16, 0}; return true;
    case PF_ASTC12x12:
    case PF_ASTC12x12_ALPHA: rule = {12, 12, 16, 0}; return true;
    default: return false;
    }
}

}  // namespace

uint64_t PixelFormatUtil::getMemorySize64(uint32_t width, uint32_t height, PixelFormat format)
{
    const PixelFormatInfo& info = getPixelFormatInfo(format);
    if ((info.flags & PF_FLAG_COMPRESSED) == 0)
        return mulSaturated(mulSaturated(info.texelSize, width), height);

    BlockRule rule;
    if (!getBlockRule(format, rule)) {
        reportPrecondition("PixelFormatUtil::getMemorySize: invalid compressed pixel format", kSourceFile, __LINE__);
        return 0;
    }
    // The block count fits (at most 2^60), but 16 bytes times it may not.
    const uint64_t bytes =
        mulSaturated(ceilDiv(width, rule.blockWidth) * ceilDiv(height, rule.blockHeight), rule.blockBytes);
    return bytes < rule.minimumBytes ? rule.minimumBytes : bytes;
}

uint32_t PixelFormatUtil::getMemorySize(uint32_t width, uint32_t height, PixelFormat format)
{
    const uint64_t size = getMemorySize64(width, height, format);
    // For example a 16384 x 16384 PF_FLOAT_RGBA128 image needs 2^32 bytes, one more than 32 bits
    // hold.
    if (!fitsSize32(size)) {
        reportPrecondition("PixelFormatUtil::getMemorySize: image too large", kSourceFile, __LINE__);
        return 0;
    }
    return uint32_t(size);
}

/*
 * Checks an image's data layout and holds helpers that the image readers and writers share:
 * allocation that yields null instead of throwing, an in-place vertical flip, and one-line error
 * reports. computeImageLayout clears the layout, rejects zero sizes, unusable format and type
 * pairs and mip counts beyond the full chain, then adds the level sizes in 64 bits and multiplies
 * them by the slice count, requiring every result to fit in 32 bits. checkImageForWriting adds a
 * writer's shape rules on top of it and compares dataSize with the computed total. flipImageLevels
 * walks the data in the slice and level order that the layout describes.
 */
#include "base/2d/image_layout.h"

#include <cstdarg>
#include <new>

#include "base/2d/image_util.h"
#include "base/3d/image_flip.h"
#include "base/bytes/size_math.h"
#include "base/io/file.h"
#include "base/log/log.h"

namespace {

// A format for which getFormatComponents returns 0 is accepted with any type, UNKNOWN included. A
// format with components needs a type inside the enumeration.
bool isValidFormatAndType(ImageFormat format, ImageDataType type)
{
    if (format == ImageFormat::UNKNOWN || uint32_t(format) >= kImageFormatCount)
        return false;
    // The 16-bit packed formats have no level size: their images would hold no bytes.
    if (format == ImageFormat::R5G6B5 || format == ImageFormat::R4G4B4A4 || format == ImageFormat::R5G5B5A1)
        return false;
    if (getFormatComponents(format) == 0)
        return true;
    return type != ImageDataType::UNKNOWN && uint32_t(type) < kImageDataTypeCount;
}

// 1 + floor(log2(largest)) for largest >= 1.
uint32_t fullChainLevels(uint32_t largest) { return 32 - uint32_t(__builtin_clz(largest)); }

}  // namespace

bool computeImageLayout(const ImageDescriptor& descriptor, ImageLayout& layout)
{
    return computeImageLayout(descriptor, descriptor.format, descriptor.dataType, layout);
}

bool computeImageLayout(const ImageDescriptor& descriptor, ImageFormat format, ImageDataType type, ImageLayout& layout)
{
    // Cleared first, so a failing call leaves a zeroed layout rather than values from an earlier
    // call.
    layout = ImageLayout();
    const uint32_t width = descriptor.width;
    const uint32_t height = descriptor.height;
    const uint32_t depth = descriptor.depth;
    // Also keeps fullChainLevels away from 0, for which __builtin_clz is undefined.
    if (width == 0 || height == 0 || depth == 0 || descriptor.layers == 0)
        return false;
    if (!isValidFormatAndType(format, type))
        return false;

    uint32_t largest = width > height ? width : height;
    largest = largest > depth ? largest : depth;
    // note: compared before adding 1, so a mipCount of UINT32_MAX cannot wrap.
    if (descriptor.mipCount >= fullChainLevels(largest))
        return false;
    const uint32_t levelCount = descriptor.mipCount + 1;  // at most 32

    // A cube counts six slices per layer: one cube with layers 1 gives 6.
    const uint64_t slices = mulSaturated(descriptor.imageType == IMAGE_CUBE ? 6 : 1, descriptor.layers);
    uint64_t chain = 0;
    for (uint32_t level = 0; level < levelCount; ++level) {
        const uint64_t size =
            ImageUtil::getMemorySize64(mipLevelDimension(width, level), mipLevelDimension(height, level),
                                       mipLevelDimension(depth, level), format, type);
        if (size == 0 || !fitsSize32(size))
            return false;
        layout.levelSizes[level] = uint32_t(size);
        chain += size;  // at most 32 sizes below 2^32: no overflow
    }
    const uint64_t total = mulSaturated(chain, slices);
    // slices is checked as well because it is narrowed into sliceCount, and a saturated product
    // would not fit in 32 bits.
    if (!fitsSize32(chain) || !fitsSize32(total) || !fitsSize32(slices))
        return false;

    layout.width = width;
    layout.height = height;
    layout.depth = depth;
    layout.levelCount = levelCount;
    layout.sliceCount = uint32_t(slices);
    layout.chainSize = uint32_t(chain);
    layout.totalSize = uint32_t(total);
    return true;
}

bool checkImageForWriting(const ImageDescriptor& descriptor, ImageFormat format, ImageDataType type,
                          ImageLayout& layout)
{
    // Shape rules that computeImageLayout itself leaves open: extra layers or depth on the wrong
    // image type would be written but not read back the same way.
    if (descriptor.imageType != IMAGE_2D_ARRAY && descriptor.layers != 1)
        return false;
    if (descriptor.imageType != IMAGE_3D && descriptor.depth != 1)
        return false;
    const uint32_t components = getFormatComponents(format);
    // A component count of 0 skips the channel test.
    if (components != 0 && components != descriptor.channels)
        return false;
    return computeImageLayout(descriptor, format, type, layout) && descriptor.data != nullptr &&
           descriptor.dataSize == layout.totalSize;
}

std::unique_ptr<uint8_t[]> allocateImageData(uint64_t size)
{
    // On a platform whose size_t is narrower than 64 bits, a size taken from a file could be
    // truncated; it yields null instead. The nothrow new likewise gives null when memory runs out.
    if (size > SIZE_MAX)
        return nullptr;
    return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size_t(size)]);
}

void flipImageLevels(uint8_t* data, const ImageLayout& layout, ImageFormat format)
{
    uint8_t* level = data;
    // Slice-major order: each slice's whole chain comes before the next slice, and the pointer
    // advances by each level's size.
    for (uint32_t slice = 0; slice < layout.sliceCount; ++slice) {
        for (uint32_t l = 0; l < layout.levelCount; ++l) {
            flipImageVertically(level, layout.levelSizes[l], layout.levelWidth(l), layout.levelHeight(l),
                                layout.levelDepth(l), format);
            level += layout.levelSizes[l];
        }
    }
}

bool reportWriteFailure(const AtomicFileWriter& writer, const char* kind)
{
    Log::getInstance().error("Error: Can't save %s file '%s': %s.\n", kind, writer.getTargetPath().c_str(),
                             writer.getFailure().c_str());
    return false;
}

bool reportReadFailure(bool quiet, const char* format, ...)
{
    // A quiet call returns before va_start, so nothing is formatted.
    if (quiet)
        return false;
    va_list args;
    va_start(args, format);
    Log::getInstance().errorV(format, args);
    va_end(args);
    return false;
}

#include "base/2d/image_descriptor.h"

#include <utility>

#include "base/2d/image_util.h"
#include "base/bytes/size_math.h"
#include "base/log/precondition.h"

namespace {

constexpr const char* kSourceFile = "src/base/2d/image_descriptor.cpp";

// max(1, size >> level), also for levels of 32 and more.
uint32_t levelDimension(uint32_t size, uint32_t level)
{
    const uint32_t shifted = level < 32 ? size >> level : 0;
    return shifted > 0 ? shifted : 1;
}

}  // namespace

uint32_t ImageDescriptor::getMipChainSize(uint32_t levelCount) const
{
    uint64_t total = 0;
    for (uint32_t level = 0; level < levelCount; ++level) {
        const uint32_t w = levelDimension(width, level);
        const uint32_t h = levelDimension(height, level);
        const uint32_t d = levelDimension(depth, level);
        const uint64_t size = ImageUtil::getMemorySize64(w, h, d, format, dataType);
        if (w == 1 && h == 1 && d == 1) {
            // Every further level is 1 x 1 x 1 too: count them at once rather than
            // walking up to four billion of them.
            total = addSaturated(total, mulSaturated(size, levelCount - level));
            break;
        }
        total = addSaturated(total, size);
    }
    if (!fitsSize32(total)) {
        reportPrecondition("ImageDescriptor::getMipChainSize: image too large", kSourceFile, __LINE__);
        return 0;
    }
    return uint32_t(total);
}

void LoadedImage::assign(ImageDescriptor& source)
{
    width = source.width;
    height = source.height;
    depth = source.depth;
    layers = source.layers;
    mipCount = source.mipCount;
    channels = source.channels;
    dataType = source.dataType;
    imageType = source.imageType;
    format = source.format;
    dataSize = source.dataSize;
    isTextureFile = source.isTextureFile;
    keepTopMip = source.keepTopMip;
    data = std::move(source.data);  // releases the block held so far
    source.dataSize = 0;
}

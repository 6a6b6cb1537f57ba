#include "app/glimmark/convert/stored_levels.h"

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/2d/image_util.h"
#include "base/3d/half_float_truncating.h"
#include "base/3d/pixel_format_util.h"
#include "base/bytes/little_endian.h"
#include "base/bytes/size_math.h"
#include "base/log/log.h"
#include "base/thread/parallel_for.h"

namespace {

// Components below this many are stored on the calling thread alone.
constexpr uint64_t kComponentsPerThread = 1u << 16;

// Single precision throughout, as every build computes it. In single precision
// 1.055 - 0.055 is 0.99999994, so the curve alone ends a hair under 1 at 1.0
// and at the float just above it: 1.0 and above encode to at least 1.0, so
// that white and opaque alpha stay whole in every storage type.
float encodeSrgb(float x)
{
    if (x <= 0.0031308f)
        return 12.92f * x;
    const float encoded = 1.055f * std::pow(x, 0.41666666f) - 0.055f;
    return x >= 1.0f ? std::max(encoded, 1.0f) : encoded;
}

// Clamped to 0..1 and scaled in single precision, then rounding is added and
// the sum truncated toward zero. NaN stores 0, which is what the truncating
// conversion of the hardware gives too.
template <typename T>
T storeUnorm(float x, float scale, float rounding)
{
    if (!(x > 0.0f))
        return 0;
    if (x >= 1.0f)
        return T(scale);
    return T(x * scale + rounding);
}

// Linear values truncate, and their round trip from an integer source is exact.
// sRGB-encoded values round to nearest: decoded and encoded again in single
// precision, a source integer lands a hair above or below itself, and
// truncation would store a quarter of them one step too low.
constexpr float kLinearRounding = 0.0f;
constexpr float kSrgbRounding = 0.5f;

template <typename T>
void storeComponent(uint8_t* destination, T value)
{
    std::memcpy(destination, &value, sizeof(T));
}

// Stores components [begin, end) of source.
void storeRange(const float* source, uint8_t* destination, uint64_t begin, uint64_t end, ImageDataType type, bool srgb)
{
    const float rounding = srgb ? kSrgbRounding : kLinearRounding;
    switch (type) {
    case ImageDataType::UNSIGNED_BYTE:
        for (uint64_t i = begin; i < end; ++i) {
            const float x = source[i];
            destination[i] = storeUnorm<uint8_t>(srgb ? encodeSrgb(x) : x, 255.0f, rounding);
        }
        break;
    case ImageDataType::UNSIGNED_SHORT:
        for (uint64_t i = begin; i < end; ++i) {
            const float x = source[i];
            storeComponent(destination + i * 2, storeUnorm<uint16_t>(srgb ? encodeSrgb(x) : x, 65535.0f, rounding));
        }
        break;
    case ImageDataType::SIGNED_HALF:
        for (uint64_t i = begin; i < end; ++i) {
            const float x = source[i];
            storeComponent(destination + i * 2, floatToHalf(srgb ? encodeSrgb(x) : x));
        }
        break;
    case ImageDataType::SIGNED_FLOAT:
        for (uint64_t i = begin; i < end; ++i) {
            const float x = source[i];
            storeComponent(destination + i * 4, srgb ? encodeSrgb(x) : x);
        }
        break;
    default: break;
    }
}

// Writes distance values [begin, end), clamped to 0..1 and never sRGB-encoded,
// into one channel of four-component texels.
void mergeDistanceRange(const float* distances, uint8_t* destination, uint64_t begin, uint64_t end, ImageDataType type,
                        uint32_t channel, uint32_t componentSize)
{
    for (uint64_t t = begin; t < end; ++t) {
        const float v = std::min(std::max(distances[t], 0.0f), 1.0f);
        uint8_t* component = destination + (t * 4 + channel) * componentSize;
        switch (type) {
        case ImageDataType::UNSIGNED_BYTE: *component = storeUnorm<uint8_t>(v, 255.0f, kLinearRounding); break;
        case ImageDataType::UNSIGNED_SHORT:
            storeComponent(component, storeUnorm<uint16_t>(v, 65535.0f, kLinearRounding));
            break;
        case ImageDataType::SIGNED_HALF: storeComponent(component, floatToHalf(v)); break;
        case ImageDataType::SIGNED_FLOAT: storeComponent(component, v); break;
        default: break;
        }
    }
}

}  // namespace

uint64_t ConversionLevels::getLevelSize(const ImageLevel& level) const
{
    return uint64_t(level.width) * level.height * 4 * ImageUtil::getTypeMemorySize(storageType);
}

uint64_t ConversionLevels::getPayloadSize() const
{
    uint64_t size = 0;
    for (const ImageLevel& level : levels)
        size = addSaturated(size, PixelFormatUtil::getMemorySize64(level.width, level.height, pixelFormat));
    return size;
}

bool encodeLevels(const ConversionLevels& levels, uint64_t payloadSize, std::unique_ptr<uint8_t[]>& payload)
{
    payload.reset(new uint8_t[payloadSize > 0 ? payloadSize : 1]);
    uint64_t offset = 0;
    for (const ImageLevel& level : levels.levels) {
        std::unique_ptr<uint8_t[]> converted;
        uint32_t size = 0;
        if (!levels.converter->convert(level.data, levels.storageType, level.width, level.height, levels.pixelFormat,
                                       levels.quality, levels.alpha, converted, size))
            return false;
        if (size > payloadSize - offset) {
            Log::getInstance().error(
                "Internal Error: A converted level of %ux%u took %u bytes, more than its format "
                "allows.\n",
                level.width, level.height, size);
            return false;
        }
        std::memcpy(payload.get() + offset, converted.get(), size);
        offset += size;
    }
    if (offset != payloadSize) {
        Log::getInstance().error("Internal Error: The converted levels took %llu bytes, not %llu.\n",
                                 (unsigned long long)offset, (unsigned long long)payloadSize);
        return false;
    }
    return true;
}

void storeConvertedLevels(const FloatImageSet& set, ConversionLevels& levels, bool srgb, uint32_t skippedLevels,
                          uint32_t sourceChannels)
{
    const ImageDataType type = levels.storageType;
    const uint32_t componentSize = ImageUtil::getTypeMemorySize(type);
    if (componentSize == 0)
        return;
    const bool mergeDistances = !set.distanceFields.empty() && set.distanceFields.size() == set.images.size();
    const uint32_t distanceChannel = sourceChannels == 1 ? 0 : 3;

    for (size_t index = 0; index < set.images.size(); ++index) {
        const FloatImage& image = *set.images[index];
        // note: records and the hash read four components per texel, as preparation leaves them.
        if (image.channels != 4)
            continue;
        const uint64_t texels = mipChainTexelCount(image.width, image.height, image.depth, image.mipCount);
        // No larger than the float chain the image already holds in memory.
        const uint64_t components = texels * image.channels;
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[components * componentSize]);
        const float* source = image.data.get();
        uint8_t* destination = buffer.get();
        parallelFor(components, kComponentsPerThread,
                    [&](uint64_t begin, uint64_t end) { storeRange(source, destination, begin, end, type, srgb); });

        if (mergeDistances) {
            const float* distances = set.distanceFields[index]->data.get();
            parallelFor(texels, kComponentsPerThread / 4, [&](uint64_t begin, uint64_t end) {
                mergeDistanceRange(distances, destination, begin, end, type, distanceChannel, componentSize);
            });
        }

        // The records walk the chain; the skipped levels only move the position.
        const uint64_t sliceTexelSize = uint64_t(image.channels) * componentSize;
        const uint8_t* position = destination;
        const uint32_t levelCount = image.mipCount + 1;
        const uint32_t skipped = std::min(skippedLevels, levelCount);
        for (uint32_t level = 0; level < levelCount; ++level) {
            const uint32_t width = mipDimension(image.width, level);
            const uint32_t height = mipDimension(image.height, level);
            const uint32_t depth = mipDimension(image.depth, level);
            const uint64_t sliceSize = uint64_t(width) * height * sliceTexelSize;
            for (uint32_t slice = 0; slice < depth; ++slice) {
                if (level >= skipped)
                    levels.levels.push_back(ImageLevel{position, width, height});
                position += sliceSize;
            }
        }
        levels.buffers.push_back(std::move(buffer));
    }
}

TextureHash computeTextureHash(const ConversionLevels& levels, const ImageDescriptor& descriptor)
{
    CryptoPP::Weak1::MD5 md5;
    for (const ImageLevel& level : levels.levels) {
        // Fed in pieces: CryptoPP's length argument is a size_t, the slices may be large.
        uint64_t remaining = levels.getLevelSize(level);
        const uint8_t* data = level.data;
        while (remaining > 0) {
            const size_t piece = size_t(std::min<uint64_t>(remaining, uint64_t(1) << 30));
            md5.Update(data, piece);
            data += piece;
            remaining -= piece;
        }
    }
    const uint32_t words[10] = {
        1,
        descriptor.width,
        descriptor.height,
        descriptor.depth,
        descriptor.channels,
        descriptor.mipCount,
        uint32_t(descriptor.imageType),
        uint32_t(levels.storageType),
        uint32_t(levels.pixelFormat),
        uint32_t(levels.quality),
    };
    uint8_t block[40];
    for (size_t i = 0; i < 10; ++i)
        storeU32(block + i * 4, words[i]);
    md5.Update(block, sizeof(block));

    TextureHash hash;
    static_assert(CryptoPP::Weak1::MD5::DIGESTSIZE == std::tuple_size<TextureHash>::value, "MD5 digest size");
    md5.Final(hash.data());
    return hash;
}

std::string makeTextureCacheKey(int32_t architecture, const TextureHash& hash)
{
    char digest[33];
    std::snprintf(digest, sizeof(digest), "%08x%08x%08x%08x", unsigned(loadU32(hash.data())),
                  unsigned(loadU32(hash.data() + 4)), unsigned(loadU32(hash.data() + 8)),
                  unsigned(loadU32(hash.data() + 12)));
    char key[256];
    std::snprintf(key, sizeof(key), "%d_%s", int(architecture), digest);
    return key;
}

// Small builders for the preparation tests: loaded images from typed values,
// float images, and a thread-count guard.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "app/glimmark/prepare/float_image.h"
#include "base/2d/image_descriptor.h"
#include "base/thread/parallel_for.h"

namespace prepare_test {

// A loaded image over a copy of values (their bytes as stored); dataSize is the
// values' byte size.
template <typename T>
LoadedImage makeImage(uint32_t width, uint32_t height, uint32_t channels, ImageFormat format, ImageDataType type,
                      const std::vector<T>& values, uint32_t mipCount = 0, ImageType imageType = IMAGE_2D)
{
    ImageDescriptor descriptor;
    descriptor.width = width;
    descriptor.height = height;
    descriptor.mipCount = mipCount;
    descriptor.channels = channels;
    descriptor.format = format;
    descriptor.dataType = type;
    descriptor.imageType = imageType;
    descriptor.dataSize = uint32_t(values.size() * sizeof(T));
    descriptor.data.reset(new uint8_t[descriptor.dataSize + 1]);
    if (!values.empty())
        std::memcpy(descriptor.data.get(), values.data(), descriptor.dataSize);
    LoadedImage image;
    image.assign(descriptor);
    return image;
}

// An 8-bit image of the given size (chain included) filled with fill.
inline LoadedImage makeFilledImage(uint32_t width, uint32_t height, uint32_t channels, ImageFormat format, uint8_t fill,
                                   uint32_t mipCount = 0)
{
    const uint64_t texels = mipChainTexelCount(width, height, 1, mipCount);
    return makeImage(width, height, channels, format, ImageDataType::UNSIGNED_BYTE,
                     std::vector<uint8_t>(size_t(texels * channels), fill), mipCount);
}

inline std::unique_ptr<FloatImage> makeFloatImage(uint32_t width, uint32_t height, uint32_t depth, uint32_t channels,
                                                  uint32_t mipCount, const std::vector<float>& values)
{
    auto image = std::make_unique<FloatImage>();
    image->width = width;
    image->height = height;
    image->depth = depth;
    image->channels = channels;
    image->mipCount = mipCount;
    image->data.reset(new float[values.size() + 1]);
    std::memcpy(image->data.get(), values.data(), values.size() * sizeof(float));
    return image;
}

inline std::vector<float> randomFloats(size_t count, uint32_t seed, float lo = 0.0f, float hi = 1.0f)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> distribution(lo, hi);
    std::vector<float> values(count);
    for (float& v : values)
        v = distribution(random);
    return values;
}

inline std::vector<float> imageValues(const FloatImage& image)
{
    return std::vector<float>(image.data.get(), image.data.get() + getFloatCount(image));
}

// Bitwise equality, so NaNs and signed zeros count.
inline bool sameBits(const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

inline uint32_t bitsOf(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

// Sets the parallel thread limit for its lifetime.
class ThreadLimit {
public:
    explicit ThreadLimit(uint32_t threads) { setParallelThreadLimit(threads); }
    ~ThreadLimit() { setParallelThreadLimit(0); }
    ThreadLimit(const ThreadLimit&) = delete;
    ThreadLimit& operator=(const ThreadLimit&) = delete;
};

// Runs make once on one thread and once on eight, and answers both results.
template <typename Make>
auto onOneAndManyThreads(Make make)
{
    setParallelThreadLimit(1);
    auto one = make();
    setParallelThreadLimit(8);
    auto many = make();
    setParallelThreadLimit(0);
    return std::make_pair(std::move(one), std::move(many));
}

}  // namespace prepare_test

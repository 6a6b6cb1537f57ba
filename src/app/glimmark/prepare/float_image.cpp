/*
 * Turns loaded images (8-bit, 16-bit, half or float components, optionally sRGB-decoded) into
 * FloatImage mip chains held as one float array, levels packed one after another with channels
 * interleaved per texel. The texel-count and offset helpers define that layout, and every float
 * allocation first passes a process-wide byte limit kept in an atomic. expandToRGBA relies on the
 * bgrOrder flag that toFloatImage records, and resets it after swapping. Two list reshapers work
 * on LoadedImage vectors: cube maps and arrays are split into separate 2D faces, and a list of 2D
 * slices is joined into one 3D volume, with labels kept in step.
 */
#include "app/glimmark/prepare/float_image.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#include "base/2d/image_util.h"
#include "base/3d/half_float_truncating.h"
#include "base/bytes/size_math.h"
#include "base/log/log.h"
#include "base/thread/parallel_for.h"

namespace {

// Eight GiB, which also replaces a limit of 0 passed to setFloatImageByteLimit.
constexpr uint64_t kDefaultFloatImageByteLimit = uint64_t(8) << 30;

// Relaxed ordering is enough because the limit is a single value read on its own, with no other
// data published alongside it.
std::atomic<uint64_t> floatImageByteLimit{kDefaultFloatImageByteLimit};

// Elementwise passes: below this many values a thread costs more than it saves.
constexpr uint64_t kValuesPerThread = uint64_t(1) << 16;

// Decoded values of every 8-bit, 16-bit and half input, so that a conversion
// costs a lookup instead of a powf. Each entry is the formula's own result,
// so the table gives the same bits as the formula.
struct SrgbTables {
    // One entry per byte value, indexed directly by the stored byte.
    float unorm8[256];
    // Indexed by the 16-bit unsigned value read from the image.
    float unorm16[65536];
    // Indexed by the raw half bit pattern, so every pattern, including infinities and NaNs, has an
    // entry.
    float half[65536];

    // Costs about 131 thousand decodeSrgb calls, which is why it is built only on first use by an
    // sRGB conversion.
    SrgbTables()
    {
        for (uint32_t v = 0; v < 256; ++v)
            unorm8[v] = decodeSrgb(float(v) / 255.0f);
        for (uint32_t v = 0; v < 65536; ++v) {
            unorm16[v] = decodeSrgb(float(v) / 65535.0f);
            half[v] = decodeSrgb(halfToFloat(uint16_t(v)));
        }
    }
};

const SrgbTables& srgbTables()
{
    // A function-local static is initialised once even when several threads call this at the same
    // time.
    static const SrgbTables* const tables = new SrgbTables();  // built once, never freed: read at exit too
    return *tables;
}

// Bytes of one stored component of the data types the float conversion reads;
// 0 for the types it turns into 0.0 without reading.
uint32_t readableComponentSize(ImageDataType type)
{
    // Only these four types are read; any other type yields 0, so toFloatImage needs no source
    // bytes for it and fills zeros.
    switch (type) {
    case ImageDataType::UNSIGNED_BYTE: return 1;
    case ImageDataType::UNSIGNED_SHORT:
    case ImageDataType::SIGNED_HALF: return 2;
    case ImageDataType::SIGNED_FLOAT: return 4;
    default: return 0;
    }
}

// memcpy reads the two bytes at any alignment, since source + 2 * i need not be aligned for
// uint16_t.
uint16_t load16(const uint8_t* p)
{
    uint16_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// Converts components [begin, end) of source into out.
void convertComponents(const uint8_t* source, ImageDataType type, bool srgb, uint64_t begin, uint64_t end, float* out)
{
    switch (type) {
    case ImageDataType::UNSIGNED_BYTE:
        if (srgb) {
            const float* table = srgbTables().unorm8;
            for (uint64_t i = begin; i < end; ++i)
                out[i] = table[source[i]];
        } else {
            for (uint64_t i = begin; i < end; ++i)
                out[i] = float(source[i]) / 255.0f;
        }
        break;
    case ImageDataType::UNSIGNED_SHORT:
        if (srgb) {
            const float* table = srgbTables().unorm16;
            for (uint64_t i = begin; i < end; ++i)
                out[i] = table[load16(source + 2 * i)];
        } else {
            for (uint64_t i = begin; i < end; ++i)
                out[i] = float(load16(source + 2 * i)) / 65535.0f;
        }
        break;
    case ImageDataType::SIGNED_HALF:
        if (srgb) {
            const float* table = srgbTables().half;
            for (uint64_t i = begin; i < end; ++i)
                out[i] = table[load16(source + 2 * i)];
        } else {
            for (uint64_t i = begin; i < end; ++i)
                out[i] = halfToFloat(load16(source + 2 * i));
        }
        break;
    case ImageDataType::SIGNED_FLOAT:
        // Float input is copied bit for bit, then decoded in place only when srgb is set.
        std::memcpy(out + begin, source + 4 * begin, size_t(end - begin) * 4);
        if (srgb)
            for (uint64_t i = begin; i < end; ++i)
                out[i] = decodeSrgb(out[i]);
        break;
    // Unreadable types give zeros, matching the 0 bytes toFloatImage asked for.
    default: std::fill(out + begin, out + end, 0.0f); break;
    }
}

// Bytes of levels 0 to mipCount of one face or layer, saturating.
uint64_t chainByteSize(const LoadedImage& image)
{
    // Sums levels 0 through mipCount inclusive; mulSaturated and addSaturated cap at the maximum
    // rather than wrapping, so a huge chain fails the size check instead of passing it.
    uint64_t total = 0;
    for (uint32_t level = 0;; ++level) {
        const uint32_t w = mipDimension(image.width, level);
        const uint32_t h = mipDimension(image.height, level);
        const uint32_t d = mipDimension(image.depth, level);
        const uint64_t size = ImageUtil::getMemorySize64(w, h, d, image.format, image.dataType);
        // Example: if level 2 is 1 x 1 x 1 and mipCount is 5, levels 2 to 5 remain, so size is
        // added mipCount - level + 1 = 4 times.
        if (w == 1 && h == 1 && d == 1) {
            // Every further level is 1 x 1 x 1 too.
            return addSaturated(total, mulSaturated(size, uint64_t(image.mipCount) - level + 1));
        }
        total = addSaturated(total, size);
        // mipCount is the index of the last level, so the chain has mipCount + 1 levels.
        if (level == image.mipCount)
            return total;
    }
}

std::unique_ptr<uint8_t[]> allocateBytes(uint64_t size)
{
    // At least one byte is requested, so a zero-size image still gets a non-null buffer and is not
    // reported as out of memory.
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[size_t(std::max<uint64_t>(size, 1))]);
    if (!bytes)
        Log::getInstance().error("Error: Out of memory: an image of %llu bytes cannot be allocated.\n",
                                 static_cast<unsigned long long>(size));
    return bytes;
}

}  // namespace

// Saturating products make an absurd size come out as the maximum, which checkFloatCount then
// rejects.
uint64_t mipLevelTexelCount(uint32_t width, uint32_t height, uint32_t depth, uint32_t level)
{
    return mulSaturated(mulSaturated(mipDimension(width, level), mipDimension(height, level)),
                        mipDimension(depth, level));
}

uint64_t nextMipTexelCount(uint32_t width, uint32_t height, uint32_t depth)
{
    return mipLevelTexelCount(width, height, depth, 1);
}

// Sum of the texel counts of levels 0 to level - 1. Example 4 x 4 x 1, level 3: 16 + 4 = 20 after
// levels 0 and 1, then level 2 holds one texel, so the result is 20 + (3 - 2) = 21.
uint64_t mipLevelTexelOffset(uint32_t width, uint32_t height, uint32_t depth, uint32_t level)
{
    uint64_t total = 0;
    for (uint32_t i = 0; i < level; ++i) {
        const uint64_t texels = mipLevelTexelCount(width, height, depth, i);
        if (texels == 1) {
            // Every further level holds one texel too.
            return addSaturated(total, uint64_t(level) - i);
        }
        total = addSaturated(total, texels);
    }
    return total;
}

// The offset of level mipCount plus that level's own size, covering levels 0 to mipCount.
uint64_t mipChainTexelCount(uint32_t width, uint32_t height, uint32_t depth, uint32_t mipCount)
{
    return addSaturated(mipLevelTexelOffset(width, height, depth, mipCount),
                        mipLevelTexelCount(width, height, depth, mipCount));
}

uint64_t getFloatCount(const FloatImage& image)
{
    // Channels are interleaved, so the float count is the chain's texel count times channels.
    return mulSaturated(mipChainTexelCount(image.width, image.height, image.depth, image.mipCount), image.channels);
}

uint64_t getLevelTexelCount(const FloatImage& image, uint32_t level)
{
    return mipLevelTexelCount(image.width, image.height, image.depth, level);
}

float* getLevelData(FloatImage& image, uint32_t level)
{
    // Every level is packed right after the previous one, so its texel offset scaled by channels
    // gives its first float.
    return image.data.get() + mipLevelTexelOffset(image.width, image.height, image.depth, level) * image.channels;
}

const float* getLevelData(const FloatImage& image, uint32_t level)
{
    return image.data.get() + mipLevelTexelOffset(image.width, image.height, image.depth, level) * image.channels;
}

uint64_t getFloatImageByteLimit() { return floatImageByteLimit.load(std::memory_order_relaxed); }

void setFloatImageByteLimit(uint64_t bytes)
{
    // Zero means "no limit set" and restores the default.
    floatImageByteLimit.store(bytes != 0 ? bytes : kDefaultFloatImageByteLimit, std::memory_order_relaxed);
}

bool checkFloatCount(uint64_t floatCount, const std::string& label)
{
    const uint64_t bytes = mulSaturated(floatCount, sizeof(float));
    const uint64_t limit = getFloatImageByteLimit();
    // The SIZE_MAX test matters where size_t is 32 bits and a count under the limit still could
    // not be allocated.
    if (bytes <= limit && bytes <= uint64_t(SIZE_MAX))
        return true;
    if (label.empty()) {
        Log::getInstance().error(
            "Error: Image too large: its float mip chain needs %llu bytes, more than the "
            "limit of %llu.\n",
            static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(limit));
    } else {
        Log::getInstance().error(
            "Error: Image too large: its float mip chain needs %llu bytes, more than the "
            "limit of %llu. (%s)\n",
            static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(limit), label.c_str());
    }
    return false;
}

std::unique_ptr<float[]> allocateFloats(uint64_t floatCount)
{
    if (!checkFloatCount(floatCount))
        return nullptr;
    // As in allocateBytes, a count of zero still yields a one-element buffer rather than failure.
    std::unique_ptr<float[]> data(new (std::nothrow) float[size_t(std::max<uint64_t>(floatCount, 1))]);
    if (!data)
        Log::getInstance().error("Error: Out of memory: a float image of %llu bytes cannot be allocated.\n",
                                 static_cast<unsigned long long>(floatCount * sizeof(float)));
    return data;
}

std::unique_ptr<FloatImage> createFloatImage(uint32_t width, uint32_t height, uint32_t depth, uint32_t mipCount,
                                             uint32_t channels)
{
    auto image = std::make_unique<FloatImage>();
    image->width = width;
    image->height = height;
    image->depth = depth;
    image->mipCount = mipCount;
    image->channels = channels;
    // The floats are left uninitialised; callers must write every value before reading.
    image->data = allocateFloats(getFloatCount(*image));
    if (!image->data)
        return nullptr;
    return image;
}

void copyFloats(float* destination, const float* source, uint64_t count)
{
    // Each worker copies its own disjoint [begin, end) range, so no synchronisation is needed.
    parallelFor(count, kValuesPerThread, [&](uint64_t begin, uint64_t end) {
        std::memcpy(destination + begin, source + begin, size_t(end - begin) * sizeof(float));
    });
}

// The sRGB transfer curve: linear below 0.04045, power 2.4 above. The tables above store this
// function's own results.
float decodeSrgb(float x)
{
    if (x <= 0.04045f)
        return x / 12.92f;
    return powf((x + 0.055f) / 1.055f, 2.4f);
}

std::unique_ptr<FloatImage> toFloatImage(const LoadedImage& image, bool srgb)
{
    auto result = std::make_unique<FloatImage>();
    result->width = image.width;
    result->height = image.height;
    // A depth of 0 is treated as a single slice, so texel counts are never zero for that reason.
    result->depth = std::max<uint32_t>(1, image.depth);
    result->mipCount = image.mipCount;
    result->channels = image.channels;
    // Records whether the source was normalized integers, information the float values alone no
    // longer carry.
    result->unormSource =
        image.dataType == ImageDataType::UNSIGNED_BYTE || image.dataType == ImageDataType::UNSIGNED_SHORT;
    result->bgrOrder = image.format == ImageFormat::BGR || image.format == ImageFormat::BGRA;

    const uint64_t floatCount = getFloatCount(*result);
    // For types that readableComponentSize maps to 0, bytesNeeded is 0 and the data-size check is
    // skipped, since nothing is read.
    const uint64_t bytesNeeded = mulSaturated(floatCount, readableComponentSize(image.dataType));
    // Rejects short input before allocating, so convertComponents never reads past the loaded
    // bytes.
    if (bytesNeeded > 0 && (!image.data || bytesNeeded > image.dataSize)) {
        Log::getInstance().error("Error: Image data holds %u bytes, fewer than the %llu its mip chain needs.\n",
                                 image.data ? image.dataSize : 0u, static_cast<unsigned long long>(bytesNeeded));
        return nullptr;
    }
    result->data = allocateFloats(floatCount);
    if (!result->data)
        return nullptr;

    if (srgb)
        srgbTables();  // built before the threads start, not by each of them
    const uint8_t* source = image.data.get();
    float* out = result->data.get();
    parallelFor(floatCount, kValuesPerThread, [&](uint64_t begin, uint64_t end) {
        convertComponents(source, image.dataType, srgb, begin, end, out);
    });
    return result;
}

bool expandToRGBA(FloatImage& image)
{
    const uint64_t texels = mipChainTexelCount(image.width, image.height, image.depth, image.mipCount);
    const uint32_t channels = image.channels;
    // Red and blue are swapped once here; clearing bgrOrder afterwards keeps a second call from
    // swapping them back.
    const bool swap = image.bgrOrder != 0;
    if (channels == 4) {
        // Already four per texel: only the order may change, in place.
        if (swap) {
            float* data = image.data.get();
            // The grain is divided by 4 because each texel here is four values.
            parallelFor(texels, kValuesPerThread / 4, [&](uint64_t begin, uint64_t end) {
                for (uint64_t t = begin; t < end; ++t)
                    std::swap(data[4 * t], data[4 * t + 2]);
            });
        }
        image.bgrOrder = 0;
        return true;
    }

    std::unique_ptr<float[]> expanded = allocateFloats(mulSaturated(texels, 4));
    if (!expanded)
        return false;
    const float* source = image.data.get();
    float* out = expanded.get();
    // Channels past the fourth are dropped; missing ones keep the defaults, so two channels (a, b)
    // become (a, b, 0, 1).
    const uint32_t copied = std::min<uint32_t>(channels, 4);
    parallelFor(texels, kValuesPerThread / 4, [&](uint64_t begin, uint64_t end) {
        for (uint64_t t = begin; t < end; ++t) {
            float texel[4] = {0.0f, 0.0f, 0.0f, 1.0f};
            for (uint32_t c = 0; c < copied; ++c)
                texel[c] = source[t * channels + c];
            if (swap)
                std::swap(texel[0], texel[2]);
            std::memcpy(out + 4 * t, texel, sizeof(texel));
        }
    });
    // The old buffer is replaced only after the new one is filled; if allocation fails the image
    // is left unchanged.
    image.data = std::move(expanded);
    image.channels = 4;
    image.bgrOrder = 0;
    return true;
}

bool splitIntoFaces(std::vector<LoadedImage>& images, std::vector<std::string>& labels)
{
    if (images.empty())
        return true;
    const LoadedImage& source = images[0];
    // Other image types stay as a single entry and count as success.
    if (source.imageType != IMAGE_CUBE && source.imageType != IMAGE_2D_ARRAY)
        return true;

    // A cube has six faces; an array has one face per layer.
    const uint32_t faceCount = source.imageType == IMAGE_CUBE ? 6 : source.layers;
    const uint64_t faceBytes = chainByteSize(source);
    const uint64_t totalBytes = mulSaturated(faceBytes, faceCount);
    // Faces are cut at faceBytes strides from one buffer, so the whole run must fit in dataSize
    // before any copy.
    if (faceCount == 0 || faceBytes == 0 || !source.data || totalBytes > source.dataSize) {
        Log::getInstance().error(
            "Error: Image data holds %u bytes, fewer than the %llu its %u faces or layers "
            "need.\n",
            source.data ? source.dataSize : 0u, static_cast<unsigned long long>(totalBytes), faceCount);
        return false;
    }

    std::vector<LoadedImage> faces(faceCount);
    for (uint32_t face = 0; face < faceCount; ++face) {
        ImageDescriptor descriptor;
        // Returning here leaves images and labels untouched, because they are only replaced after
        // every face is built.
        descriptor.data = allocateBytes(faceBytes);
        if (!descriptor.data)
            return false;
        std::memcpy(descriptor.data.get(), source.data.get() + face * faceBytes, size_t(faceBytes));
        descriptor.width = source.width;
        descriptor.height = source.height;
        descriptor.depth = source.depth;
        descriptor.layers = 1;
        descriptor.mipCount = source.mipCount;
        descriptor.channels = source.channels;
        descriptor.dataType = source.dataType;
        descriptor.format = source.format;
        descriptor.imageType = IMAGE_2D;
        descriptor.origin = 0;
        descriptor.isTextureFile = source.isTextureFile;
        descriptor.keepTopMip = source.keepTopMip;
        descriptor.dataSize = uint32_t(faceBytes);  // at most the source's 32-bit dataSize
        faces[face].assign(descriptor);
    }
    // The first label is copied before images is reassigned and then repeated for each face,
    // keeping labels the same length as images.
    const std::string label = labels.empty() ? std::string() : labels[0];
    images = std::move(faces);
    labels.assign(faceCount, label);
    return true;
}

bool assemble3dTexture(std::vector<LoadedImage>& images, std::vector<std::string>& labels, const std::string& passLabel)
{
    if (images.empty())
        return true;
    // A lone 3D image is already a volume and passes through as is.
    if (images.size() == 1 && images[0].imageType == IMAGE_3D)
        return true;

    const LoadedImage& first = images[0];
    for (const LoadedImage& image : images) {
        if (image.format != first.format) {
            Log::getInstance().error(
                "Error%s: 3d texture must not be constructed from 2d images with different pixel formats.\n",
                passLabel.c_str());
            return false;
        }
    }
    // Only the first image's mipCount is checked; the slices are joined as single levels.
    if (first.mipCount > 0) {
        Log::getInstance().error(
            "Error%s: 3d texture must not be constructed from multiple 2d images with attached mipmaps.\n",
            passLabel.c_str());
        return false;
    }

    // Slice size is taken from the first image with depth 1, and each slice must hold at least
    // that many bytes.
    const uint64_t sliceBytes = ImageUtil::getMemorySize64(first.width, first.height, 1, first.format, first.dataType);
    for (const LoadedImage& image : images) {
        // Every slice is read at the first image's size.
        if (image.width != first.width || image.height != first.height || image.dataType != first.dataType ||
            image.channels != first.channels || !image.data || sliceBytes > image.dataSize) {
            Log::getInstance().error("Error%s: The source images have different dimensions.\n", passLabel.c_str());
            return false;
        }
    }
    const uint64_t totalBytes = mulSaturated(sliceBytes, images.size());
    // The volume's dataSize is 32 bits, so the joined bytes must fit in it.
    if (!fitsSize32(totalBytes) || images.size() > UINT32_MAX) {
        Log::getInstance().error("Error%s: 3d texture of %zu slices of %llu bytes is too large.\n", passLabel.c_str(),
                                 images.size(), static_cast<unsigned long long>(sliceBytes));
        return false;
    }
    std::unique_ptr<uint8_t[]> data = allocateBytes(totalBytes);
    if (!data)
        return false;
    for (size_t i = 0; i < images.size(); ++i)
        std::memcpy(data.get() + i * sliceBytes, images[i].data.get(), size_t(sliceBytes));

    LoadedImage volume;
    volume.mipCount = first.mipCount;
    volume.width = first.width;
    volume.height = first.height;
    volume.depth = uint32_t(images.size());
    volume.channels = first.channels;
    volume.layers = first.layers;
    volume.data = std::move(data);
    volume.dataSize = uint32_t(totalBytes);
    volume.isTextureFile = first.isTextureFile;
    volume.keepTopMip = first.keepTopMip;
    volume.format = first.format;
    volume.dataType = first.dataType;
    volume.imageType = IMAGE_3D;

    // Afterwards images holds one volume and labels one entry, the first label or an empty one.
    const std::string label = labels.empty() ? std::string() : labels[0];
    images.clear();
    images.push_back(std::move(volume));
    labels.assign(1, label);
    return true;
}

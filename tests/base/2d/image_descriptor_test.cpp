/*
 * Pins down the ownership and sizing rules of ImageDescriptor and LoadedImage. Neither type
 * copies, and both move. Defaults hold no block. LoadedImage::assign takes a descriptor's block
 * over. getMipChainSize sums the mip levels in 32 bits and answers 0 with a precondition report
 * when the total does not fit. Each case gives its expected byte count worked out level by level.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <type_traits>
#include <utility>

#include "base/2d/image_descriptor.h"
#include "base/log/precondition_expect.h"
#include "support/test_support.h"

namespace {

using testing_support::CapturingLogSink;

// A copy would leave two owners of one pixel block; these asserts turn an added copy operation
// into a build error.
static_assert(!std::is_copy_constructible_v<ImageDescriptor> && !std::is_copy_assignable_v<ImageDescriptor>,
              "a descriptor's block has one owner");
static_assert(!std::is_copy_constructible_v<LoadedImage> && !std::is_copy_assignable_v<LoadedImage>,
              "an image's block has one owner");
static_assert(std::is_nothrow_move_constructible_v<ImageDescriptor> && std::is_nothrow_move_assignable_v<LoadedImage>,
              "records move");

TEST(ImageRecords, DefaultsOwnNothing)
{
    // Depth and layers default to 1, not 0, so a default record counts as one slice of one layer.
    // mipCount defaults to 0.
    const ImageDescriptor descriptor;
    EXPECT_EQ(descriptor.width, 0u);
    EXPECT_EQ(descriptor.height, 0u);
    EXPECT_EQ(descriptor.depth, 1u);
    EXPECT_EQ(descriptor.layers, 1u);
    EXPECT_EQ(descriptor.mipCount, 0u);
    EXPECT_EQ(descriptor.channels, 0u);
    EXPECT_EQ(descriptor.dataType, ImageDataType::UNKNOWN);
    EXPECT_EQ(descriptor.imageType, IMAGE_2D);
    EXPECT_EQ(descriptor.dataSize, 0u);
    EXPECT_EQ(descriptor.data, nullptr);
    for (uint8_t byte : descriptor.sourceHash)
        EXPECT_EQ(byte, 0);
    EXPECT_EQ(descriptor.format, ImageFormat::UNKNOWN);
    EXPECT_EQ(descriptor.origin, 0u);
    EXPECT_EQ(descriptor.isTextureFile, 0);
    EXPECT_EQ(descriptor.keepTopMip, 0);
    EXPECT_EQ(descriptor.hasSourceHash, 0);

    const LoadedImage image;
    EXPECT_EQ(image.data, nullptr);
    EXPECT_FALSE(image.ownsData());
    EXPECT_EQ(image.dataSize, 0u);
    EXPECT_EQ(image.width, 0u);
    EXPECT_EQ(image.mipCount, 0u);
    EXPECT_EQ(image.format, ImageFormat::UNKNOWN);
    EXPECT_EQ(image.dataType, ImageDataType::UNKNOWN);
    EXPECT_EQ(image.imageType, IMAGE_2D);
}

ImageDescriptor makeDescriptor(uint32_t width, uint32_t height, uint8_t fill)
{
    // Fills a BGRA byte image with fill, fill + 1, ... (wrapping at 256) and sets every flag, so
    // the image that takes it over shows each field carried across.
    ImageDescriptor descriptor;
    descriptor.width = width;
    descriptor.height = height;
    descriptor.mipCount = 2;
    descriptor.channels = 4;
    descriptor.dataType = ImageDataType::UNSIGNED_BYTE;
    descriptor.imageType = IMAGE_2D_ARRAY;
    descriptor.layers = 3;
    descriptor.format = ImageFormat::BGRA;
    descriptor.origin = 1;
    descriptor.isTextureFile = 1;
    descriptor.keepTopMip = 1;
    descriptor.hasSourceHash = 1;
    descriptor.dataSize = width * height * 4;
    descriptor.data.reset(new uint8_t[descriptor.dataSize]);
    for (uint32_t i = 0; i < descriptor.dataSize; ++i)
        descriptor.data[i] = uint8_t(fill + i);
    return descriptor;
}

// The sanitizer build's leak check sees a block that assign fails to release.
TEST(ImageRecords, AssignTakesTheBlockOverAndReleasesTheOldOne)
{
    LoadedImage image;
    ImageDescriptor first = makeDescriptor(2, 2, 10);
    image.assign(first);
    ImageDescriptor second = makeDescriptor(3, 1, 50);
    const uint8_t* block = second.data.get();
    image.assign(second);

    EXPECT_EQ(image.data.get(), block);  // taken over, not copied
    EXPECT_TRUE(image.ownsData());
    // assign empties the source: its pointer becomes null and its size 0.
    EXPECT_EQ(second.data, nullptr);
    EXPECT_EQ(second.dataSize, 0u);
    // 50 is second's fill value, so byte 0 shows the image now holds the new block.
    EXPECT_EQ(image.data[0], 50);
    // 3 x 1 texels x 4 bytes = 12.
    EXPECT_EQ(image.dataSize, 12u);
    EXPECT_EQ(image.width, 3u);
    EXPECT_EQ(image.height, 1u);
    EXPECT_EQ(image.depth, 1u);
    EXPECT_EQ(image.layers, 3u);
    EXPECT_EQ(image.mipCount, 2u);
    EXPECT_EQ(image.channels, 4u);
    EXPECT_EQ(image.dataType, ImageDataType::UNSIGNED_BYTE);
    EXPECT_EQ(image.imageType, IMAGE_2D_ARRAY);
    EXPECT_EQ(image.format, ImageFormat::BGRA);
    EXPECT_EQ(image.isTextureFile, 1);
    EXPECT_EQ(image.keepTopMip, 1);

    // A descriptor without data leaves an image that holds none.
    ImageDescriptor empty;
    image.assign(empty);
    EXPECT_EQ(image.data, nullptr);
    EXPECT_FALSE(image.ownsData());

    LoadedImage moved;
    ImageDescriptor third = makeDescriptor(1, 1, 7);
    image.assign(third);
    // The block follows a move assignment; 7 is third's first byte.
    moved = std::move(image);
    EXPECT_EQ(moved.data[0], 7);
}

TEST(ImageRecords, MipChainSizes)
{
    struct Case {
        uint32_t width, height, depth;
        ImageFormat format;
        ImageDataType type;
        uint32_t levels;
        uint32_t bytes;
    };
    using F = ImageFormat;
    using T = ImageDataType;
    // Expected sizes, level by level. A 256 x 128 RGBA image is 131072 bytes, then 128 x 64 gives
    // 32768 and 64 x 32 gives 8192. BC1 takes 8 bytes per 4 x 4 block. An 8 x 8 x 8 BC1 volume is
    // 4 blocks x 8 slices = 256 bytes, then 4 x 4 x 4 is 32 and 2 x 2 x 2 is 16. A level count of
    // 0 sums to 0. 0xFFFFFFFF levels of a one-byte texel still fit in 32 bits.
    static const Case kCases[] = {
        {256, 128, 1, F::RGBA, T::UNSIGNED_BYTE, 3, 131072 + 32768 + 8192},
        {4, 4, 1, F::BC1, T::UNSIGNED_BYTE, 3, 24},  // 2x2 and 1x1 take a block each
        {8, 8, 8, F::R, T::UNSIGNED_BYTE, 2, 512 + 64},
        {16, 16, 1, F::RGBA, T::UNSIGNED_BYTE, 5, 1024 + 256 + 64 + 16 + 4},
        {16, 16, 1, F::RGBA, T::UNSIGNED_BYTE, 0, 0},
        {8, 8, 8, F::BC1, T::UNSIGNED_BYTE, 3, 256 + 32 + 16},  // a slice of blocks per depth slice
        {1, 1, 1, F::R, T::UNSIGNED_BYTE, 40, 40},              // levels beyond 32 stay 1x1x1
        {1, 1, 1, F::R, T::UNSIGNED_BYTE, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {1u << 31, 1, 1, F::R, T::UNSIGNED_BYTE, 32, 0xFFFFFFFFu},  // 2^31 + 2^30 + ... + 1
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(getImageFormatName(c.format)) + " " + std::to_string(c.width) + "x" +
                     std::to_string(c.height) + "x" + std::to_string(c.depth) + " levels " + std::to_string(c.levels));
        ImageDescriptor descriptor;
        descriptor.width = c.width;
        descriptor.height = c.height;
        descriptor.depth = c.depth;
        descriptor.format = c.format;
        descriptor.dataType = c.type;
        CapturingLogSink sink;
        EXPECT_EQ(descriptor.getMipChainSize(c.levels), c.bytes);
        // A size that fits must log nothing.
        EXPECT_TRUE(sink.lines.empty()) << sink.all();
    }
}

TEST(ImageRecords, MipChainsBeyond32BitsAreRefused)
{
    struct Case {
        uint32_t width, height;
        uint32_t levels;
    };
    // A 1 x 1 RGBA image over 0xFFFFFFFF levels needs 4 x (2^32 - 1) bytes. 32768 x 32768 RGBA is
    // 2^32 bytes at level 0 alone. 65536 x 65536 is 2^34.
    static const Case kCases[] = {
        {1, 1, 0xFFFFFFFFu},  // four bytes a level
        {32768, 32768, 2},    // 2^32 + 2^30
        {65536, 65536, 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " levels " + std::to_string(c.levels));
        ImageDescriptor descriptor;
        descriptor.width = c.width;
        descriptor.height = c.height;
        descriptor.format = ImageFormat::RGBA;
        descriptor.dataType = ImageDataType::UNSIGNED_BYTE;
        CapturingLogSink sink;
        // Overflow returns 0 and reports the precondition with its message and source file.
        EXPECT_EQ(descriptor.getMipChainSize(c.levels), 0u);
        expectPreconditionReports(sink, "ImageDescriptor::getMipChainSize: image too large",
                                  "src/base/2d/image_descriptor.cpp");
    }
}

}  // namespace

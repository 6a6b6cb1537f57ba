/*
 * Tests how loaded images become float mip chains and how image lists are reshaped before that.
 * The texel-count helpers must count in 64 bits and saturate rather than wrap. toFloatImage is
 * checked for each data type's range, sRGB decoding, whole-chain copying, source flags, refusals
 * of short data and oversized chains, and identical bits on one or many threads. expandToRGBA,
 * splitIntoFaces and assemble3dTexture are checked on their outputs and on refusals that log and
 * leave their inputs unchanged. The byte limit set by setFloatImageByteLimit is global, so each
 * test that sets it resets it to 0 afterwards.
 */
#include "app/glimmark/prepare/float_image.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/3d/half_float_truncating.h"
#include "prepare_test_util.h"
#include "support/test_support.h"

namespace {

using namespace prepare_test;
using testing_support::CapturingLogSink;

// The decoding curve written out here, apart from the code under test.
float srgbFormula(float x)
{
    // Linear segment up to 0.04045, power curve above it; 10/255 ≈ 0.0392 takes the linear branch.
    if (x <= 0.04045f)
        return x / 12.92f;
    return powf((x + 0.055f) / 1.055f, 2.4f);
}

TEST(FloatImageSizes, CountsAreSixtyFourBit)
{
    // 65536 × 65536 is 2^32 texels, one more than a 32-bit count can hold.
    EXPECT_EQ(mipLevelTexelCount(65536, 65536, 1, 0), uint64_t(1) << 32);
    // Halving 131072 × 131072 × 2 gives 65536 × 65536 × 1, again 2^32 texels.
    EXPECT_EQ(nextMipTexelCount(131072, 131072, 2), uint64_t(1) << 32);
    // Sizes never drop below 1, so a 1 × 1 × 1 level stays one texel.
    EXPECT_EQ(nextMipTexelCount(1, 1, 1), 1u);
    // Halving rounds down: 5 × 3 becomes 2 × 1.
    EXPECT_EQ(nextMipTexelCount(5, 3, 1), 2u);
    // 8 x 4: 32 + 8 + 2 + 1, then one texel for each further level.
    EXPECT_EQ(mipChainTexelCount(8, 4, 1, 3), 43u);
    // Ten levels below level 0 add seven one-texel levels beyond the 43 counted through level 3:
    // 43 + 7 = 50.
    EXPECT_EQ(mipChainTexelCount(8, 4, 1, 10), 50u);
    // UINT32_MAX levels below a single texel make 2^32 one-texel levels, a sum past 32 bits.
    EXPECT_EQ(mipChainTexelCount(1, 1, 1, UINT32_MAX), uint64_t(1) << 32);
    // Level 2 of an 8 × 8 × 8 volume starts after level 0 (512 texels) and level 1 (64 texels).
    EXPECT_EQ(mipLevelTexelOffset(8, 8, 8, 2), 512u + 64u);
    EXPECT_EQ(mipChainTexelCount(UINT32_MAX, UINT32_MAX, UINT32_MAX, 0), UINT64_MAX);  // saturates, never wraps
}

TEST(ToFloatImage, EveryDataTypeMapsToItsRange)
{
    struct Case {
        const char* name;
        LoadedImage image;
        std::vector<float> expected;
    };
    const uint16_t halfNan = 0x7E01, halfInf = 0xFC00, halfDenormal = 0x0001, halfMinusHalf = 0xB800;
    std::vector<Case> cases;
    // Unsigned bytes are divided by 255, so 255 gives exactly 1 and 128 gives 128/255.
    cases.push_back(
        {"ubyte",
         makeImage(2, 1, 2, ImageFormat::RG, ImageDataType::UNSIGNED_BYTE, std::vector<uint8_t>{0, 255, 128, 1}),
         {0.0f, 1.0f, 128.0f / 255.0f, 1.0f / 255.0f}});
    // Unsigned shorts are divided by 65535.
    cases.push_back(
        {"ushort",
         makeImage(1, 1, 2, ImageFormat::RG, ImageDataType::UNSIGNED_SHORT, std::vector<uint16_t>{65535, 32768}),
         {1.0f, 32768.0f / 65535.0f}});
    // The NaN is expected as halfToFloat gives it and is compared by bits, so conversion must keep
    // those exact bits; the smallest denormal becomes 2^-24.
    cases.push_back({"half",
                     makeImage(4, 1, 1, ImageFormat::R, ImageDataType::SIGNED_HALF,
                               std::vector<uint16_t>{halfMinusHalf, halfInf, halfDenormal, halfNan}),
                     {-0.5f, -std::numeric_limits<float>::infinity(), std::ldexp(1.0f, -24), halfToFloat(halfNan)}});
    // Float data passes through unclamped, values below 0 and far above 1 included.
    cases.push_back(
        {"float",
         makeImage(1, 1, 3, ImageFormat::RGB, ImageDataType::SIGNED_FLOAT, std::vector<float>{-2.5f, 70000.0f, 0.25f}),
         {-2.5f, 70000.0f, 0.25f}});
    // A signed byte source still yields an image, with every value 0.
    cases.push_back({"signed byte reads as zero",
                     makeImage(2, 1, 1, ImageFormat::R, ImageDataType::SIGNED_BYTE, std::vector<uint8_t>{7, 9}),
                     {0.0f, 0.0f}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // false turns sRGB decoding off, so the raw range mapping alone is checked.
        std::unique_ptr<FloatImage> f = toFloatImage(c.image, false);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->channels, c.image.channels);
        // sameBits is used rather than ==, which a NaN never passes.
        EXPECT_TRUE(sameBits(imageValues(*f), c.expected));
    }
}

TEST(ToFloatImage, SrgbDecodesEveryComponentAlphaIncluded)
{
    // Texel 0 is (255, 128, 10, 128) and texel 1 is (0, 0, 0, 255).
    const LoadedImage image = makeImage(2, 1, 4, ImageFormat::RGBA, ImageDataType::UNSIGNED_BYTE,
                                        std::vector<uint8_t>{255, 128, 10, 128, 0, 0, 0, 255});
    std::unique_ptr<FloatImage> f = toFloatImage(image, true);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->data[0], 1.0f);
    // 128/255 ≈ 0.502 is above the threshold: ((0.502 + 0.055) / 1.055)^2.4 ≈ 0.2159.
    EXPECT_NEAR(f->data[1], 0.2159f, 1e-4);
    EXPECT_EQ(f->data[3], f->data[1]) << "alpha is decoded like colour";
    // 10/255 falls on the linear segment, so the result is an exact division by 12.92.
    EXPECT_EQ(f->data[2], (10.0f / 255.0f) / 12.92f);
    // Texel 1's alpha is 255, which decodes to exactly 1.
    EXPECT_EQ(f->data[7], 1.0f);

    // Float sources: negative values stay linear, NaN stays NaN.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const LoadedImage floats =
        makeImage(3, 1, 1, ImageFormat::R, ImageDataType::SIGNED_FLOAT, std::vector<float>{-0.5f, nan, 4.0f});
    std::unique_ptr<FloatImage> g = toFloatImage(floats, true);
    ASSERT_NE(g, nullptr);
    // A negative value is below the threshold, so it takes the linear branch too.
    EXPECT_EQ(g->data[0], -0.5f / 12.92f);
    EXPECT_TRUE(std::isnan(g->data[1]));
    // Values above 1 go through the power curve, not a clamp.
    EXPECT_EQ(g->data[2], srgbFormula(4.0f));
}

// The lookup tables behind the integer and half decoding must give the
// formula's bits for every input.
TEST(ToFloatImage, SrgbTablesMatchTheFormulaForEveryInput)
{
    // Every byte and every 16-bit pattern once, laid out as 16 × 16 and 256 × 256 images of
    // exactly 256 and 65536 texels.
    std::vector<uint8_t> bytes(256);
    std::vector<uint16_t> shorts(65536);
    for (uint32_t v = 0; v < 256; ++v)
        bytes[v] = uint8_t(v);
    for (uint32_t v = 0; v < 65536; ++v)
        shorts[v] = uint16_t(v);

    std::unique_ptr<FloatImage> f8 =
        toFloatImage(makeImage(16, 16, 1, ImageFormat::R, ImageDataType::UNSIGNED_BYTE, bytes), true);
    std::unique_ptr<FloatImage> f16 =
        toFloatImage(makeImage(256, 256, 1, ImageFormat::R, ImageDataType::UNSIGNED_SHORT, shorts), true);
    // The same shorts read as half bit patterns cover every half, infinities and NaNs included.
    std::unique_ptr<FloatImage> fh =
        toFloatImage(makeImage(256, 256, 1, ImageFormat::R, ImageDataType::SIGNED_HALF, shorts), true);
    ASSERT_TRUE(f8 && f16 && fh);
    for (uint32_t v = 0; v < 256; ++v)
        ASSERT_EQ(bitsOf(f8->data[v]), bitsOf(srgbFormula(float(v) / 255.0f))) << v;
    for (uint32_t v = 0; v < 65536; ++v) {
        ASSERT_EQ(bitsOf(f16->data[v]), bitsOf(srgbFormula(float(v) / 65535.0f))) << v;
        ASSERT_EQ(bitsOf(fh->data[v]), bitsOf(srgbFormula(halfToFloat(uint16_t(v))))) << v;
    }
}

TEST(ToFloatImage, TakesTheWholeChainAndTheSourceFlags)
{
    // 4 x 2 with two levels below: 8 + 2 + 1 texels of three components.
    std::vector<uint16_t> values(33);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = uint16_t(i * 1000);
    const LoadedImage image =
        makeImage(4, 2, 3, ImageFormat::BGR, ImageDataType::UNSIGNED_SHORT, values, /*mipCount*/ 2);
    std::unique_ptr<FloatImage> f = toFloatImage(image, false);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->width, 4u);
    EXPECT_EQ(f->height, 2u);
    EXPECT_EQ(f->depth, 1u);
    EXPECT_EQ(f->mipCount, 2u);
    // An unsigned short source is marked as unorm, and BGR order is recorded rather than swapped
    // here.
    EXPECT_EQ(f->unormSource, 1);
    EXPECT_EQ(f->bgrOrder, 1);
    ASSERT_EQ(getFloatCount(*f), 33u);
    EXPECT_EQ(f->data[32], 32000.0f / 65535.0f);
    // Level 2 starts after (8 + 2) texels of three floats, at float 30.
    EXPECT_EQ(getLevelData(*f, 2), f->data.get() + 30);

    const LoadedImage halves =
        makeImage(1, 1, 4, ImageFormat::RGBA, ImageDataType::SIGNED_HALF, std::vector<uint16_t>(4, 0));
    std::unique_ptr<FloatImage> h = toFloatImage(halves, false);
    ASSERT_NE(h, nullptr);
    // A half RGBA source sets neither flag.
    EXPECT_EQ(h->unormSource, 0);
    EXPECT_EQ(h->bgrOrder, 0);
}

// A record whose data is shorter than its size says is refused, never read past.
TEST(ToFloatImage, RefusesDataShorterThanTheChain)
{
    CapturingLogSink log;
    // Two levels below a 4 × 4 RGBA8 image need (16 + 4 + 1) × 4 = 84 bytes; only 64 are given.
    LoadedImage image = makeImage(4, 4, 4, ImageFormat::RGBA, ImageDataType::UNSIGNED_BYTE, std::vector<uint8_t>(64, 1),
                                  /*mipCount*/ 2);
    EXPECT_EQ(toFloatImage(image, false), nullptr);
    EXPECT_TRUE(log.contains("Error: Image data holds 64 bytes, fewer than the 84 its mip chain needs.\n"));
}

// A chain over the memory limit is refused before anything is allocated.
TEST(ToFloatImage, RefusesAChainOverTheMemoryLimit)
{
    CapturingLogSink log;
    // A 16 × 16 single-channel chain is 256 floats, 1024 bytes, over the limit of 1000.
    setFloatImageByteLimit(1000);
    const LoadedImage image = makeFilledImage(16, 16, 1, ImageFormat::R, 7);
    EXPECT_EQ(toFloatImage(image, false), nullptr);
    // 250 floats are exactly 1000 bytes and pass; 251 are 1004 bytes and are refused, so the limit
    // itself is allowed.
    EXPECT_EQ(allocateFloats(251), nullptr);
    EXPECT_NE(allocateFloats(250), nullptr);
    // A limit of 0 lifts the cap, as the last conversion shows; leaving it set would affect later
    // tests.
    setFloatImageByteLimit(0);
    EXPECT_TRUE(
        log.contains("Error: Image too large: its float mip chain needs 1024 bytes, more than the limit "
                     "of 1000.\n"));
    EXPECT_NE(toFloatImage(image, false), nullptr);
}

TEST(ToFloatImage, SameBytesOnOneAndManyThreads)
{
    std::vector<uint8_t> bytes(512 * 300 * 4);
    // A fixed seed keeps the random bytes the same on every run.
    std::mt19937 random(5);
    for (uint8_t& b : bytes)
        b = uint8_t(random());
    const LoadedImage image = makeImage(512, 300, 4, ImageFormat::RGBA, ImageDataType::UNSIGNED_BYTE, bytes);
    // The range −2 to 8 reaches both sRGB branches and values past 1.
    const std::vector<float> halves = randomFloats(256 * 256 * 3, 6, -2.0f, 8.0f);
    const LoadedImage floats = makeImage(256, 256, 3, ImageFormat::RGB, ImageDataType::SIGNED_FLOAT, halves);
    for (const LoadedImage* source : {&image, &floats}) {
        // The same conversion and expansion must give identical bits whether run on one thread or
        // on many.
        auto [one, many] = onOneAndManyThreads([&] {
            std::unique_ptr<FloatImage> f = toFloatImage(*source, true);
            expandToRGBA(*f);
            return imageValues(*f);
        });
        EXPECT_TRUE(sameBits(one, many));
    }
}

TEST(ExpandToRGBA, FillsMissingComponentsAndReordersBlueFirst)
{
    struct Case {
        uint32_t channels;
        uint8_t bgr;
        std::vector<float> in;
        std::vector<float> out;
    };
    // Missing green and blue become 0 and missing alpha becomes 1; with bgr set, the first and
    // third components swap.
    const std::vector<Case> cases = {
        {1, 0, {0.25f, 0.5f}, {0.25f, 0, 0, 1, 0.5f, 0, 0, 1}},
        {2, 0, {0.25f, 0.5f}, {0.25f, 0.5f, 0, 1}},
        {3, 0, {0.1f, 0.2f, 0.3f}, {0.1f, 0.2f, 0.3f, 1}},
        {3, 1, {0.1f, 0.2f, 0.3f}, {0.3f, 0.2f, 0.1f, 1}},
        {4, 1, {0.1f, 0.2f, 0.3f, 0.4f}, {0.3f, 0.2f, 0.1f, 0.4f}},
        {4, 0, {0.1f, 0.2f, 0.3f, 0.4f}, {0.1f, 0.2f, 0.3f, 0.4f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, bgr " << int(c.bgr));
        // The image is one row whose width is the texel count, e.g. two values of one channel make
        // 2 × 1.
        const uint32_t texels = uint32_t(c.in.size() / c.channels);
        std::unique_ptr<FloatImage> f = makeFloatImage(texels, 1, 1, c.channels, 0, c.in);
        f->bgrOrder = c.bgr;
        ASSERT_TRUE(expandToRGBA(*f));
        EXPECT_EQ(f->channels, 4u);
        // The flag is cleared once the swap is done, so a second expansion would not swap again.
        EXPECT_EQ(f->bgrOrder, 0);
        EXPECT_EQ(imageValues(*f), c.out);
    }
}

TEST(ExpandToRGBA, ExpandsEveryLevel)
{
    // 2 × 2 of one channel with one level below: 4 + 1 values.
    std::unique_ptr<FloatImage> f = makeFloatImage(2, 2, 1, 1, 1, {1, 2, 3, 4, 5});
    ASSERT_TRUE(expandToRGBA(*f));
    const std::vector<float> values = imageValues(*f);
    // Five texels of four floats each.
    ASSERT_EQ(values.size(), 20u);
    // Level 1's texel starts at float 16, keeps its value 5 and gains alpha 1 at float 19.
    EXPECT_EQ(values[16], 5.0f);
    EXPECT_EQ(values[19], 1.0f);
}

TEST(SplitIntoFaces, CubeAndArrayBecomeTwoDImagesWithTheFirstLabel)
{
    struct Case {
        ImageType type;
        uint32_t layers;
        uint32_t faces;
    };
    // A cube holds six faces in one layer; an array holds one face per layer.
    for (const Case& c : {Case{IMAGE_CUBE, 1, 6}, Case{IMAGE_2D_ARRAY, 5, 5}}) {
        SCOPED_TRACE(c.faces);
        // 4 x 4 RGBA8 with two levels below: 64 + 16 + 4 bytes per face; each
        // face filled with its index.
        std::vector<uint8_t> bytes;
        for (uint32_t face = 0; face < c.faces; ++face)
            bytes.insert(bytes.end(), 84, uint8_t(face));
        std::vector<LoadedImage> images;
        images.push_back(makeImage(4, 4, 4, ImageFormat::RGBA, ImageDataType::UNSIGNED_BYTE, bytes, 2, c.type));
        images[0].layers = c.layers;
        // keepTopMip must be carried to every face.
        images[0].keepTopMip = 1;
        std::vector<std::string> labels = {"sky.dds"};
        ASSERT_TRUE(splitIntoFaces(images, labels));
        ASSERT_EQ(images.size(), c.faces);
        // Each face gets a copy of the first label.
        EXPECT_EQ(labels, std::vector<std::string>(c.faces, "sky.dds"));
        for (uint32_t face = 0; face < c.faces; ++face) {
            const LoadedImage& image = images[face];
            EXPECT_EQ(image.imageType, IMAGE_2D);
            EXPECT_EQ(image.layers, 1u);
            EXPECT_EQ(image.mipCount, 2u);
            EXPECT_EQ(image.keepTopMip, 1);
            ASSERT_EQ(image.dataSize, 84u);
            EXPECT_EQ(image.data[0], face);
            EXPECT_EQ(image.data[83], face);
        }
    }
}

TEST(SplitIntoFaces, LeavesOtherListsAndRefusesShortData)
{
    std::vector<LoadedImage> images;
    // A plain 2D image is left as it is and still counts as success.
    images.push_back(makeFilledImage(4, 4, 4, ImageFormat::RGBA, 1));
    std::vector<std::string> labels = {"a.png"};
    ASSERT_TRUE(splitIntoFaces(images, labels));
    EXPECT_EQ(images.size(), 1u);

    CapturingLogSink log;
    images.clear();
    // Six 4 × 4 RGBA8 faces need 6 × 64 = 384 bytes; only 320 are given.
    images.push_back(makeImage(4, 4, 4, ImageFormat::RGBA, ImageDataType::UNSIGNED_BYTE, std::vector<uint8_t>(64 * 5),
                               0, IMAGE_CUBE));
    EXPECT_FALSE(splitIntoFaces(images, labels));
    ASSERT_EQ(images.size(), 1u);
    // On refusal the cube is left whole, its type unchanged.
    EXPECT_EQ(images[0].imageType, IMAGE_CUBE);
    EXPECT_TRUE(log.contains("Error: Image data holds 320 bytes, fewer than the 384 its 6 faces or layers need.\n"));
}

TEST(Assemble3dTexture, StacksTwoDImagesIntoAVolume)
{
    std::vector<LoadedImage> images;
    // Image i is filled with value i, so each slice of the volume shows which source it came from.
    for (uint8_t i = 0; i < 3; ++i)
        images.push_back(makeFilledImage(4, 2, 3, ImageFormat::RGB, i));
    std::vector<std::string> labels = {"a.png", "b.png", "c.png"};
    // The third argument is inserted after "Error" in messages; empty here, " (associated normal
    // maps)" below.
    ASSERT_TRUE(assemble3dTexture(images, labels, ""));
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(labels, std::vector<std::string>{"a.png"});
    const LoadedImage& volume = images[0];
    EXPECT_EQ(volume.imageType, IMAGE_3D);
    EXPECT_EQ(volume.depth, 3u);
    EXPECT_EQ(volume.width, 4u);
    // Each 4 × 2 RGB slice is 24 bytes, so slice i starts at byte 24 × i.
    ASSERT_EQ(volume.dataSize, 72u);
    EXPECT_EQ(volume.data[0], 0);
    EXPECT_EQ(volume.data[24], 1);
    EXPECT_EQ(volume.data[71], 2);

    // A single volume is used unchanged.
    ASSERT_TRUE(assemble3dTexture(images, labels, ""));
    EXPECT_EQ(images[0].depth, 3u);
}

TEST(Assemble3dTexture, RefusalsLeaveTheListAlone)
{
    struct Case {
        ImageFormat secondFormat;
        uint32_t mipCount;
        uint32_t secondWidth;
        const char* message;
    };
    const Case cases[] = {
        {ImageFormat::BGR, 0, 4,
         "Error (associated normal maps): 3d texture must not be constructed from 2d images with different pixel "
         "formats.\n"},
        {ImageFormat::RGB, 1, 4,
         "Error (associated normal maps): 3d texture must not be constructed from multiple 2d images with attached "
         "mipmaps.\n"},
        {ImageFormat::RGB, 0, 2, "Error (associated normal maps): The source images have different dimensions.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        CapturingLogSink log;
        std::vector<LoadedImage> images;
        // mipCount 1 on both images triggers the mipmap refusal even though their formats and
        // sizes match.
        images.push_back(makeFilledImage(4, 4, 3, ImageFormat::RGB, 1, c.mipCount));
        images.push_back(makeFilledImage(c.secondWidth, 4, 3, c.secondFormat, 2, c.mipCount));
        std::vector<std::string> labels = {"a", "b"};
        EXPECT_FALSE(assemble3dTexture(images, labels, " (associated normal maps)"));
        // Neither list is shortened when the volume is refused.
        EXPECT_EQ(images.size(), 2u);
        EXPECT_EQ(labels.size(), 2u);
        EXPECT_TRUE(log.contains(c.message)) << log.all();
    }
}

}  // namespace

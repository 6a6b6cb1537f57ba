/*
 * Drives prepareTextureImages end to end through a Preparation holder, which owns the loaded
 * images and labels, points the settings at them and collects the output FloatImageSet. The tests
 * cover the power-of-two rule for mipmaps and the unpacking of mip strips for sources and normal
 * maps. They also cover refusals, which must log one exact line and leave every output list empty.
 * Cube and volume assembly, kept attached levels, downscaling of an image together with its z
 * plane, distance-field planes and bit-identical results on one and on eight threads are covered
 * too.
 */
#include "app/glimmark/prepare/source_preparation.h"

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

// One preparation call over images it owns.
struct Preparation {
    std::vector<LoadedImage> images;
    std::vector<std::string> labels;
    PrepareSettings settings;
    FloatImageSet set;

    // Images and labels stay parallel, so label i names image i in log lines.
    void add(LoadedImage image, const std::string& label)
    {
        images.push_back(std::move(image));
        labels.push_back(label);
    }
    bool run()
    {
        // The settings hold pointers to the vectors themselves and are set only now, so the call
        // sees every image added. The call may also rewrite labels, as the cube test shows.
        settings.images = &images;
        settings.labels = &labels;
        return prepareTextureImages(settings, set);
    }
    // Refusal tests require all three output lists to be empty, not just the images.
    bool setIsEmpty() const { return set.images.empty() && set.distanceFields.empty() && set.normalZ.empty(); }
};

// A float RGBA image whose texel (x, y) holds (x, y, 0.5, 1).
LoadedImage coordinateImage(uint32_t width, uint32_t height)
{
    // Each texel records its own column and row, so after unpacking a test can tell which source
    // texel it came from.
    std::vector<float> values;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            values.insert(values.end(), {float(x), float(y), 0.5f, 1.0f});
    return makeImage(width, height, 4, ImageFormat::RGBA, ImageDataType::SIGNED_FLOAT, values);
}

TEST(PrepareTextureImages, PowerOfTwoOnlyWhenMipsAreWanted)
{
    // A 300-wide image passes with no mipmaps but is refused as soon as one level is to be
    // created.
    for (uint32_t mips : {0u, 1u}) {
        SCOPED_TRACE(mips);
        Preparation p;
        p.add(makeFilledImage(300, 256, 4, ImageFormat::RGBA, 10), "odd.png");
        p.settings.numMipmaps = mips;
        CapturingLogSink log;
        EXPECT_EQ(p.run(), mips == 0);
        if (mips == 0) {
            ASSERT_EQ(p.set.images.size(), 1u);
            EXPECT_EQ(p.set.images[0]->width, 300u);
            EXPECT_EQ(p.set.images[0]->mipCount, 0u);
            EXPECT_EQ(p.set.images[0]->channels, 4u);
        } else {
            EXPECT_EQ(log.all(),
                      "Error: Dimensions must be power of two when mipmaps are present or to be created. (odd.png)\n");
            EXPECT_TRUE(p.setIsEmpty());
        }
    }
}

TEST(PrepareTextureImages, UnpacksAStripAlignedToTheTopOrTheBottom)
{
    for (bool flipped : {false, true}) {
        SCOPED_TRACE(flipped ? "flipped" : "top");
        Preparation p;
        p.add(coordinateImage(480, 256), "strip.png");
        // One flag for the one source marks it as a strip.
        p.settings.inlinedMipmaps = {true};
        p.settings.numMipmaps = 2;
        p.settings.flipped = flipped;
        ASSERT_TRUE(p.run());
        const FloatImage& f = *p.set.images[0];
        // The strip's base is 256 wide. Level 0 fills columns 0 to 255, level 1 (128 wide) columns
        // 256 to 383 and level 2 (64 wide) columns 384 to 447, all within 480.
        EXPECT_EQ(f.width, 256u);
        EXPECT_EQ(f.height, 256u);
        EXPECT_EQ(f.mipCount, 2u);
        // Level k, at column c and row r of the strip; the levels are kept, not regenerated.
        const uint32_t firstColumn[] = {0, 256, 384};
        for (uint32_t k = 0; k <= 2; ++k) {
            const uint32_t size = 256 >> k;
            // Unflipped levels sit at the top of the strip and flipped ones at the bottom, so a
            // flipped 64-row level starts at row 256 - 64 = 192.
            const uint32_t firstRow = flipped ? 256 - size : 0;
            const float* level = getLevelData(f, k);
            // Only the four corner texels of each level are checked.
            for (uint32_t y : {0u, size - 1}) {
                for (uint32_t x : {0u, size - 1}) {
                    const float* texel = level + (uint64_t(y) * size + x) * 4;
                    EXPECT_EQ(texel[0], float(firstColumn[k] + x)) << "level " << k;
                    EXPECT_EQ(texel[1], float(firstRow + y)) << "level " << k;
                }
            }
        }
    }
}

TEST(PrepareTextureImages, NegativeValuesForBc6FailAfterThatImage)
{
    Preparation p;
    // In hdr_a only the first texel's red holds minusHalf; the rest of its 64 halves (4 x 4 texels
    // of 4 channels) are one or 0.
    const uint16_t minusHalf = 0xB800, one = 0x3C00;
    p.add(
        makeImage(4, 4, 4, ImageFormat::RGBA, ImageDataType::SIGNED_HALF,
                  std::vector<uint16_t>{minusHalf, one, one, one, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                        0,         0,   0,   0,   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                        0,         0,   0,   0,   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
        "hdr_a.dds");
    // The second image would report its own negative value if it were prepared.
    p.add(makeImage(4, 4, 4, ImageFormat::RGBA, ImageDataType::SIGNED_HALF, std::vector<uint16_t>(64, minusHalf)),
          "hdr_b.dds");
    p.settings.format = kTargetFormatBc6;
    p.settings.numMipmaps = 2;
    p.settings.textureType = TextureType::TYPE_2D_ARRAY;
    CapturingLogSink log;
    // The error names only hdr_a: preparation stops at the first image with a negative value, and
    // nothing is kept.
    EXPECT_FALSE(p.run());
    EXPECT_EQ(log.all(), "Error: Input image for unsigned BC6 target contains negative float values (hdr_a.dds)\n");
    EXPECT_TRUE(p.setIsEmpty());
}

TEST(PrepareTextureImages, TrivialAlphaWarnsOnlyForIntegerSources)
{
    struct Case {
        LoadedImage (*make)();
        bool warns;
    };
    // Only integer RGBA sources whose every alpha is at the type's maximum warn: 255 for bytes,
    // 65535 for shorts. Float 1.0, an RGB image, or one alpha of 254 in the last texel give no
    // warning.
    const Case cases[] = {
        {[] { return makeFilledImage(4, 4, 4, ImageFormat::RGBA, 255); }, true},
        {[] {
             return makeImage(2, 2, 4, ImageFormat::RGBA, ImageDataType::UNSIGNED_SHORT,
                              std::vector<uint16_t>(16, 65535));
         },
         true},
        {[] {
             return makeImage(2, 2, 4, ImageFormat::RGBA, ImageDataType::SIGNED_FLOAT, std::vector<float>(16, 1.0f));
         },
         false},
        {[] { return makeFilledImage(4, 4, 3, ImageFormat::RGB, 255); }, false},
        {[] {
             std::vector<uint8_t> bytes(64, 255);
             bytes[63] = 254;
             return makeImage(4, 4, 4, ImageFormat::RGBA, ImageDataType::UNSIGNED_BYTE, bytes);
         },
         false},
    };
    for (const Case& c : cases) {
        Preparation p;
        p.add(c.make(), "opaque.png");
        CapturingLogSink log;
        ASSERT_TRUE(p.run());
        EXPECT_EQ(log.all(), c.warns ? "Warning: Image has four channels but alpha is trivial (opaque.png)\n" : "");
    }
}

TEST(PrepareTextureImages, NormalMapPassRegeneratesEveryLevel)
{
    Preparation p;
    // 256 x 128 with two attached levels (garbage); the pass makes 5 levels from level 0.
    std::vector<uint8_t> bytes(size_t(mipChainTexelCount(256, 128, 1, 2)) * 4, 7);
    for (size_t i = 0; i < size_t(256) * 128 * 4; i += 4) {
        bytes[i] = 255;
        bytes[i + 1] = 128;
        bytes[i + 2] = 128;
    }
    p.add(makeImage(256, 128, 4, ImageFormat::RGBA, ImageDataType::UNSIGNED_BYTE, bytes, 2), "n.png");
    p.settings.normalMapPass = true;
    p.settings.numMipmaps = 2;
    p.settings.normalizeImage = true;
    p.settings.normalMapFormat = NormalMapFormat::RGB;
    p.settings.roughnessRequested = true;
    p.settings.passLabel = " (associated normal map)";
    ASSERT_TRUE(p.run());
    const FloatImage& f = *p.set.images[0];
    // Five levels come out although numMipmaps is 2. Level 5 can equal level 0 only if it was
    // filtered from uniform level 0, since the attached levels hold 7s.
    EXPECT_EQ(f.mipCount, 5u);
    EXPECT_TRUE(p.set.normalZ.empty()) << "an rgb map has no z plane";
    const float* level5 = getLevelData(f, 5);
    EXPECT_NEAR(level5[0], f.data[0], 1e-6f) << "filtered from level 0, not from the attached levels";
    // (255, 128, 128) normalizes to about (0.99999, 0.50196, 0.50196), as in the normal-map tests.
    EXPECT_NEAR(f.data[0], 0.99999f, 1e-5f);
}

// A normal map is a strip when the validation of the normal maps finds one and
// its source is a strip: a plain normal map beside a strip source is not
// unpacked (which would read past it), while a normal map whose width is no
// power of two is refused by its size beside a plain source, or when it is no
// strip itself, rather than cut to a base width.
TEST(PrepareTextureImages, NormalMapStripsNeedAStripSourceAndTheShapeOfAStrip)
{
    struct Case {
        uint32_t width;
        std::vector<bool> sourceFlags;
        bool prepared;
    };
    // A 480-wide map beside a strip source is unpacked to 256. 480 beside a plain source, 480 with
    // no flags at all, and 300 even beside a strip source are refused. 256 is accepted either way.
    const Case kCases[] = {
        {256, {true}, true}, {480, {true}, true},  {480, {false}, false},
        {480, {}, false},    {300, {true}, false}, {256, {false}, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.width << " " << c.sourceFlags.size());
        Preparation p;
        p.add(coordinateImage(c.width, 256), "n.png");
        p.settings.normalMapPass = true;
        p.settings.inlinedMipmaps = c.sourceFlags;
        p.settings.numMipmaps = 2;
        p.settings.normalMapFormat = NormalMapFormat::RG;
        p.settings.roughnessRequested = true;
        CapturingLogSink log;
        ASSERT_EQ(p.run(), c.prepared);
        if (!c.prepared) {
            EXPECT_EQ(log.all(),
                      "Error: Dimensions must be power of two when mipmaps are present or to be created. (n.png)\n");
            EXPECT_TRUE(p.setIsEmpty());
            continue;
        }
        EXPECT_EQ(log.all(), "");
        const FloatImage& f = *p.set.images[0];
        EXPECT_EQ(f.width, 256u);
        // Both the image and its rg z plane carry six levels, although numMipmaps is 2.
        EXPECT_EQ(f.mipCount, 6u);
        ASSERT_EQ(p.set.normalZ.size(), 1u);
        EXPECT_EQ(p.set.normalZ[0]->mipCount, 6u);
        // Red holds the source column, so texel 255 of row 0 must read 255.
        EXPECT_EQ(getLevelData(f, 0)[4 * 255], 255.0f) << "level 0 is the strip's left 256 columns";
    }
}

// A volume has no strips: slices 48 and 32 texels wide differ in size, even
// though 48 has the shape of a strip on a base of 32; the size is the first
// difference reported, before the channels.
TEST(PrepareTextureImages, NormalMapSlicesOfAVolumeAreNeverStrips)
{
    Preparation p;
    // A 48 x 16 four-channel slice beside a 32 x 16 three-channel one: both size and channels
    // differ.
    p.add(coordinateImage(48, 16), "n0.png");
    p.add(makeFilledImage(32, 16, 3, ImageFormat::RGB, 128), "n1.png");
    p.settings.normalMapPass = true;
    p.settings.textureType = TextureType::TYPE_3D;
    p.settings.passLabel = " (associated normal maps)";
    CapturingLogSink log;
    EXPECT_FALSE(p.run());
    // For these set-wide errors the pass label follows Error, and no image label is added.
    EXPECT_EQ(log.all(), "Error (associated normal maps): The source images have different dimensions.\n");
    EXPECT_TRUE(p.setIsEmpty());
}

TEST(PrepareTextureImages, CubesSplitIntoFacesThatAreNeverStrips)
{
    Preparation p;
    std::vector<uint8_t> bytes;
    // Six 8 x 8 faces are stacked in one buffer, with face f filled with f * 40.
    for (uint8_t face = 0; face < 6; ++face)
        bytes.insert(bytes.end(), 8 * 8 * 4, uint8_t(face * 40));
    p.add(makeImage(8, 8, 4, ImageFormat::RGBA, ImageDataType::UNSIGNED_BYTE, bytes, 0, IMAGE_CUBE), "sky.dds");
    p.settings.textureType = TextureType::CUBE;
    p.settings.numMipmaps = 1;
    // Every face is flagged as a strip, yet each stays 8 wide with one level built.
    p.settings.inlinedMipmaps = {true, true, true, true, true, true};
    ASSERT_TRUE(p.run());
    // The single label is repeated once for each face.
    EXPECT_EQ(p.labels, std::vector<std::string>(6, "sky.dds"));
    ASSERT_EQ(p.set.images.size(), 6u);
    for (uint32_t face = 0; face < 6; ++face) {
        EXPECT_EQ(p.set.images[face]->width, 8u);
        EXPECT_EQ(p.set.images[face]->mipCount, 1u);
        // Bytes are scaled by 1/255 into floats.
        EXPECT_EQ(p.set.images[face]->data[0], float(face * 40) / 255.0f);
    }
}

TEST(PrepareTextureImages, SlicesAssembleIntoAVolumeWithAChain)
{
    Preparation p;
    // Four one-channel 8 x 4 slices, with slice s filled with s * 60.
    for (uint8_t slice = 0; slice < 4; ++slice)
        p.add(makeFilledImage(8, 4, 1, ImageFormat::R, uint8_t(slice * 60)), "slice.png");
    p.settings.textureType = TextureType::TYPE_3D;
    p.settings.numMipmaps = 2;
    ASSERT_TRUE(p.run());
    ASSERT_EQ(p.set.images.size(), 1u);
    const FloatImage& f = *p.set.images[0];
    EXPECT_EQ(f.depth, 4u);
    EXPECT_EQ(f.mipCount, 2u);
    // The one-channel source comes out with four channels, and alpha reads 1.
    EXPECT_EQ(f.channels, 4u);
    // Level 1 (4 x 2 x 2): slice 0 is the mean of slices 0 and 1, front taps first.
    const float back = 60.0f / 255.0f;
    float sum = 0.0f;
    for (float tap : {0.0f, 0.0f, 0.0f, back, back, back, back})
        sum += tap;
    EXPECT_EQ(getLevelData(f, 1)[0], sum * 0.125f);
    EXPECT_EQ(getLevelData(f, 1)[3], 1.0f);
}

TEST(PrepareTextureImages, AttachedLevelsAreKeptInTheSourcePass)
{
    Preparation p;
    // 4 x 4 + 2 x 2 + 1 x 1 bytes; byte 16 is the first texel of level 1.
    std::vector<uint8_t> bytes(16 + 4 + 1, 200);
    bytes[16] = 17;
    p.add(makeImage(4, 4, 1, ImageFormat::R, ImageDataType::UNSIGNED_BYTE, bytes, 2), "mips.dds");
    p.settings.numMipmaps = 2;
    ASSERT_TRUE(p.run());
    // Level 1 is read as stored, not filtered from the 200s of level 0.
    EXPECT_EQ(getLevelData(*p.set.images[0], 1)[0], 17.0f / 255.0f);
}

TEST(PrepareTextureImages, DownscalesTheImageAndItsZPlane)
{
    Preparation p;
    p.add(makeFilledImage(64, 32, 4, ImageFormat::RGBA, 128), "n.png");
    DownscalePlan plan;
    // The plan takes 64 x 32 down to 32 x 16, the size expected below.
    ASSERT_TRUE(planDownscale(1, 2.0f, 64, 32, plan));
    p.settings.downscalePlan = &plan;
    p.settings.numMipmaps = 3;
    // An rg format with normalizeMipmaps makes a z plane, which must be downscaled along with the
    // image.
    p.settings.normalMapFormat = NormalMapFormat::RG;
    p.settings.normalizeMipmaps = true;
    ASSERT_TRUE(p.run());
    ASSERT_EQ(p.set.normalZ.size(), 1u);
    for (const FloatImage* f : {p.set.images[0].get(), p.set.normalZ[0].get()}) {
        EXPECT_EQ(f->width, 32u);
        EXPECT_EQ(f->height, 16u);
        EXPECT_EQ(f->mipCount, 3u);
    }
}

TEST(PrepareTextureImages, RefusalsLeaveTheSetEmpty)
{
    struct Case {
        const char* name;
        void (*setUp)(Preparation&);
        const char* error;
    };
    // Each setUp lambda captures nothing, so it converts to the function pointer the case holds.
    const Case cases[] = {
        {"different sizes",
         [](Preparation& p) {
             p.add(makeFilledImage(4, 4, 4, ImageFormat::RGBA, 1), "a.png");
             p.add(makeFilledImage(8, 4, 4, ImageFormat::RGBA, 1), "b.png");
             p.settings.textureType = TextureType::TYPE_2D_ARRAY;
             p.settings.passLabel = " (associated normal maps)";
         },
         "Error (associated normal maps): The source images have different dimensions.\n"},
        {"zero size",
         [](Preparation& p) {
             // The element type is named because an empty braced list gives nothing to deduce
             // from.
             p.add(makeImage<uint8_t>(0, 4, 4, ImageFormat::RGBA, ImageDataType::UNSIGNED_BYTE, {}), "z.png");
         },
         "Error: Input image has zero size: 0 x 4 x 1 texels, 1 layers. (z.png)\n"},
        {"channels unlike the format",
         [](Preparation& p) {
             LoadedImage image = makeFilledImage(4, 4, 3, ImageFormat::RGB, 1);
             // A field is changed after building, so the image contradicts its own format.
             image.channels = 4;
             p.add(std::move(image), "c.png");
         },
         "Error: Input image has 4 channels but its pixel format RGB has 3. (c.png)\n"},
        {"block format",
         [](Preparation& p) {
             LoadedImage image = makeFilledImage(4, 4, 4, ImageFormat::RGBA, 1);
             image.format = ImageFormat::BC3;
             p.add(std::move(image), "b.dds");
         },
         "Error: Input image has compressed pixel format (BCx).\n"},
        {"signed bytes",
         [](Preparation& p) {
             LoadedImage image = makeFilledImage(4, 4, 4, ImageFormat::RGBA, 1);
             image.dataType = ImageDataType::SIGNED_BYTE;
             p.add(std::move(image), "s.dds");
         },
         "Error: Input images with signed integer data type are not supported. (s.dds)\n"},
        {"distance field on two channels",
         [](Preparation& p) {
             p.add(makeFilledImage(4, 4, 2, ImageFormat::RG, 1), "d.png");
             p.settings.signedDistanceWidth = 4.0f;
         },
         "Error: Distance field computation requires one or four channels to be present. (d.png)\n"},
        {"infinite distance width",
         [](Preparation& p) {
             p.add(makeFilledImage(4, 4, 1, ImageFormat::R, 1), "d.png");
             p.settings.signedDistanceWidth = std::numeric_limits<float>::infinity();
         },
         "Error: Distance field width must be a finite number. (d.png)\n"},
        {"NaN threshold",
         [](Preparation& p) {
             p.add(makeFilledImage(4, 4, 1, ImageFormat::R, 1), "t.png");
             p.settings.mipmapAlphaBoost = true;
             p.settings.mipmapAlphaBoostThresholds = {0.5f, std::numeric_limits<float>::quiet_NaN()};
         },
         "Error: Mipmap alpha boost thresholds must be finite numbers.\n"},
        {"alpha boost on a volume",
         [](Preparation& p) {
             p.add(makeFilledImage(4, 4, 4, ImageFormat::RGBA, 1), "v1.png");
             p.add(makeFilledImage(4, 4, 4, ImageFormat::RGBA, 1), "v2.png");
             p.settings.textureType = TextureType::TYPE_3D;
             p.settings.mipmapAlphaBoost = true;
         },
         "Error: Distance field computation is not supported for 3d textures. (v1.png)\n"},
        {"volume of different formats",
         [](Preparation& p) {
             p.add(makeFilledImage(4, 4, 3, ImageFormat::RGB, 1), "v1.png");
             p.add(makeFilledImage(4, 4, 3, ImageFormat::BGR, 1), "v2.png");
             p.settings.textureType = TextureType::TYPE_3D;
         },
         "Error: 3d texture must not be constructed from 2d images with different pixel formats.\n"},
        // Refused before anything is allocated: 64 x 64 x 4 floats with six levels.
        {"over the memory limit",
         [](Preparation& p) {
             p.add(makeFilledImage(64, 64, 1, ImageFormat::R, 1), "big.png");
             p.settings.numMipmaps = 6;
             // 64 x 64 with six levels has 4096 + 1024 + 256 + 64 + 16 + 4 + 1 = 5461 texels. At
             // 16 bytes a texel (four floats) that is 87376 bytes, over the 65536 limit set here.
             setFloatImageByteLimit(64 * 64 * 16);
         },
         "Error: Image too large: its float mip chain needs 87376 bytes, more than the limit of 65536. (big.png)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Preparation p;
        c.setUp(p);
        CapturingLogSink log;
        EXPECT_FALSE(p.run());
        // The limit is reset right after the call, so later cases and tests run without it.
        setFloatImageByteLimit(0);
        EXPECT_EQ(log.all(), c.error);
        EXPECT_TRUE(p.setIsEmpty());
    }
}

TEST(PrepareTextureImages, DistanceFieldsAndCoverageMakeOnePlaneEach)
{
    Preparation p;
    // A disc of alpha on 32 x 32.
    std::vector<uint8_t> bytes(32 * 32 * 4, 255);
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 32; ++x) {
            const float dx = float(x) - 15.5f, dy = float(y) - 15.5f;
            bytes[(y * 32 + x) * 4 + 3] = dx * dx + dy * dy < 100.0f ? 255 : 0;
        }
    p.add(makeImage(32, 32, 4, ImageFormat::RGBA, ImageDataType::UNSIGNED_BYTE, bytes), "disc.png");
    p.settings.numMipmaps = 3;
    p.settings.signedDistanceWidth = 4.0f;
    p.settings.mipmapAlphaBoost = true;
    ASSERT_TRUE(p.run());
    ASSERT_EQ(p.set.images.size(), 1u);
    // One field plane per image, at full size, with one channel and its own three-level chain.
    ASSERT_EQ(p.set.distanceFields.size(), 1u);
    const FloatImage& field = *p.set.distanceFields[0];
    EXPECT_EQ(field.width, 32u);
    EXPECT_EQ(field.height, 32u);
    EXPECT_EQ(field.mipCount, 3u);
    EXPECT_EQ(field.channels, 1u);
    // Level 0 is the full-resolution plane: inside the disc above 0.5, outside below.
    const float* level0 = getLevelData(field, 0);
    // Texel (16, 16) lies at the centre of the disc, and texel (0, 0) in the corner far outside
    // it.
    EXPECT_GT(level0[16 * 32 + 16], 0.5f);
    EXPECT_LT(level0[0], 0.5f);
}

TEST(PrepareTextureImages, SameBytesOnOneAndManyThreads)
{
    // Random bytes from a fixed seed, so both runs see the same input.
    std::vector<uint8_t> bytes(256 * 128 * 4);
    std::mt19937 random(11);
    for (uint8_t& b : bytes)
        b = uint8_t(random());
    auto [one, many] = onOneAndManyThreads([&] {
        Preparation p;
        // Every option is enabled at once, so the output of each enabled step enters the
        // comparison.
        p.add(makeImage(256, 128, 4, ImageFormat::BGRA, ImageDataType::UNSIGNED_BYTE, bytes), "noise.png");
        p.settings.srgb = true;
        p.settings.numMipmaps = 5;
        p.settings.normalizeImage = true;
        p.settings.normalizeMipmaps = true;
        p.settings.normalMapFormat = NormalMapFormat::RGB;
        p.settings.signedDistanceWidth = 3.0f;
        p.settings.mipmapAlphaBoost = true;
        p.settings.mipmapAlphaBoostThresholds = {0.3f, 0.7f};
        EXPECT_TRUE(p.run());
        std::vector<float> all = imageValues(*p.set.images[0]);
        const std::vector<float> field = imageValues(*p.set.distanceFields[0]);
        all.insert(all.end(), field.begin(), field.end());
        return all;
    });
    // The image and its distance field are compared together, bit for bit.
    EXPECT_TRUE(sameBits(one, many));
}

}  // namespace

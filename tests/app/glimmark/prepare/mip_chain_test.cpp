#include "app/glimmark/prepare/mip_chain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "prepare_test_util.h"
#include "support/test_support.h"

namespace {

using namespace prepare_test;
using testing_support::CapturingLogSink;

TEST(PlanDownscale, StepsOfEachFactor)
{
    struct Case {
        uint32_t halvings;
        float factor;
        uint32_t width, height;
        std::vector<uint32_t> widths, heights;
    };
    const Case cases[] = {
        {0, 1.0f, 512, 512, {}, {}},
        {0, 1.5f, 100, 60, {64}, {40}},
        {1, 2.0f, 6, 6, {4}, {4}},
        {0, 3.0f, 512, 512, {340, 168}, {340, 168}},
        {2, 4.0f, 512, 512, {256, 128}, {256, 128}},
        {1, 2.0f, 4, 4, {4}, {4}},      // a halving step from 4 x 4 stays 4 x 4
        {0, 2.0f, 64, 32, {32}, {16}},  // not counted as a halving: one remainder step
        {0, 0.5f, 64, 32, {}, {}},
        {31, 2147483648.0f, UINT32_MAX, 8, std::vector<uint32_t>(31), std::vector<uint32_t>(31, 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "factor " << c.factor << " halvings " << c.halvings);
        DownscalePlan plan;
        ASSERT_TRUE(planDownscale(c.halvings, c.factor, c.width, c.height, plan));
        if (c.widths.size() == 31) {
            ASSERT_EQ(plan.widths.size(), 31u);
            EXPECT_EQ(plan.widths.front(), 2147483644u);
            EXPECT_EQ(plan.widths.back(), 4u);
        } else {
            EXPECT_EQ(plan.widths, c.widths);
        }
        EXPECT_EQ(plan.heights, c.heights);
    }

    DownscalePlan plan;
    ASSERT_TRUE(planDownscale(1, 2.0f, 64, 64, plan));
    ASSERT_TRUE(planDownscale(1, 2.0f, 32, 32, plan));
    EXPECT_EQ(plan.widths, (std::vector<uint32_t>{32, 16})) << "steps are appended";
}

// Non-finite factors and factors of more than 31 halvings are refused before
// any loop or shift (an infinite factor would halve forever).
TEST(PlanDownscale, RefusesNonFiniteAndHugeFactors)
{
    struct Case {
        uint32_t halvings;
        float factor;
        const char* error;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {0, inf, "Error: Downscale factor must be a finite number.\n"},
        {0, -inf, "Error: Downscale factor must be a finite number.\n"},
        {0, std::numeric_limits<float>::quiet_NaN(), "Error: Downscale factor must be a finite number.\n"},
        {32, 4294967296.0f, "Error: Downscale factor halves the image 32 times, more than 31.\n"},
        {0, 1e30f, "Error: Downscale factor halves the image 99 times, more than 31.\n"},
        {0, std::numeric_limits<float>::max(), "Error: Downscale factor halves the image 127 times, more than 31.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        DownscalePlan plan;
        plan.widths = {8};
        plan.heights = {8};
        CapturingLogSink log;
        EXPECT_FALSE(planDownscale(c.halvings, c.factor, 256, 256, plan));
        EXPECT_EQ(log.all(), c.error);
        EXPECT_EQ(plan.widths.size(), 1u);
    }
}

TEST(ResampleBilinear, EqualSizesReturnTheSource)
{
    const std::vector<float> source = randomFloats(13 * 7 * 3, 1);
    std::vector<float> out(source.size());
    resampleBilinear(source.data(), 13, 7, 3, out.data(), 13, 7);
    EXPECT_TRUE(sameBits(out, source));
}

TEST(ResampleBilinear, HalfTexelCentredAndClampedAtTheEdges)
{
    // Upscaling a row of two: the positions 0.25, 0.75, 1.25 and 1.75 of the
    // output centres, clamped to the first and last texel centre.
    const std::vector<float> row = {0.0f, 1.0f};
    std::vector<float> out(4);
    resampleBilinear(row.data(), 2, 1, 1, out.data(), 4, 1);
    EXPECT_EQ(out, (std::vector<float>{0.0f, 0.25f, 0.75f, 1.0f}));

    // Halving averages each 2 x 2 block.
    const std::vector<float> block = {1, 3, 5, 7, 1, 3, 5, 7, 9, 11, 13, 15, 9, 11, 13, 15};
    std::vector<float> half(4);
    resampleBilinear(block.data(), 4, 4, 1, half.data(), 2, 2);
    EXPECT_EQ(half, (std::vector<float>{2, 6, 10, 14}));

    // A destination of zero size writes nothing.
    std::vector<float> untouched = {42.0f};
    resampleBilinear(block.data(), 4, 4, 1, untouched.data(), 0, 3);
    EXPECT_EQ(untouched[0], 42.0f);
}

// With 6317 texels scaled to 18951 the accumulated position of the last
// output column lands past the last source texel (6317.02); the first tap is
// clamped like the second, so nothing is read past the row.
TEST(ResampleBilinear, AccumulatedPositionsNeverReadPastTheSource)
{
    const uint32_t sourceSize = 6317, destinationSize = 18951;
    std::vector<float> source(sourceSize, 0.25f);
    source.back() = 0.75f;
    for (bool vertical : {false, true}) {
        SCOPED_TRACE(vertical ? "rows" : "columns");
        std::vector<float> out(destinationSize, -1.0f);
        if (vertical)
            resampleBilinear(source.data(), 1, sourceSize, 1, out.data(), 1, destinationSize);
        else
            resampleBilinear(source.data(), sourceSize, 1, 1, out.data(), destinationSize, 1);
        EXPECT_NEAR(out.back(), 0.75f, 1e-6f);
        EXPECT_NEAR(out.front(), 0.25f, 1e-6f);
    }
}

// The mapping written out here, apart from the code under test: positions
// grown by repeated addition of the step, the fraction taken from the truncated
// position, both taps kept inside the source, and the four products added as
// c S(x0, y1) + a S(x1, y1) + (e S(x0, y0) + b S(x1, y0)).
std::vector<float> bilinearFormula(const std::vector<float>& source, uint32_t sourceWidth, uint32_t sourceHeight,
                                   uint32_t channels, uint32_t width, uint32_t height)
{
    std::vector<float> out(size_t(width) * height * channels);
    const float scaleX = float(sourceWidth) / float(width);
    const float scaleY = float(sourceHeight) / float(height);
    float py = 0.5f * scaleY;
    for (uint32_t y = 0; y < height; ++y, py += scaleY) {
        const float sy = std::max(0.0f, py - 0.5f);
        const uint32_t y0 = uint32_t(sy);
        const float fy = sy - float(y0);
        const uint32_t y1 = std::min(sourceHeight - 1, y0 + 1);
        float px = 0.5f * scaleX;
        for (uint32_t x = 0; x < width; ++x, px += scaleX) {
            const float sx = std::max(0.0f, px - 0.5f);
            const uint32_t x0 = uint32_t(sx);
            const float fx = sx - float(x0);
            const uint32_t x1 = std::min(sourceWidth - 1, x0 + 1);
            const float a = fx * fy, b = fx - a, c = fy - a, e = 1.0f - fx - fy + a;
            const auto at = [&](uint32_t column, uint32_t row, uint32_t k) {
                return source[(size_t(std::min(row, sourceHeight - 1)) * sourceWidth +
                               std::min(column, sourceWidth - 1)) *
                                  channels +
                              k];
            };
            for (uint32_t k = 0; k < channels; ++k)
                out[(size_t(y) * width + x) * channels + k] =
                    c * at(x0, y1, k) + a * at(x1, y1, k) + (e * at(x0, y0, k) + b * at(x1, y0, k));
        }
    }
    return out;
}

// Bit for bit, with steps that are not exact in binary: a product (i + 0.5) *
// step in place of the accumulated position, or another grouping of the
// products, changes the last bits. 6317 -> 18951 and 7865 -> 23566 drift
// past the last texel: the taps are clamped, the fraction is not.
TEST(ResampleBilinear, MatchesTheWrittenOutMappingBitForBit)
{
    struct Case {
        uint32_t sourceWidth, sourceHeight, channels, width, height;
    };
    const Case cases[] = {
        {37, 23, 3, 13, 29},    {300, 260, 4, 228, 200}, {5, 7, 2, 4, 4},        {6317, 1, 1, 18951, 1},
        {1, 6317, 1, 1, 18951}, {7865, 2, 1, 23566, 1},  {2, 7865, 1, 1, 23566},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sourceWidth << " x " << c.sourceHeight << " -> " << c.width << " x "
                                        << c.height);
        const std::vector<float> source =
            randomFloats(size_t(c.sourceWidth) * c.sourceHeight * c.channels, c.sourceWidth, -1.0f, 2.0f);
        std::vector<float> out(size_t(c.width) * c.height * c.channels);
        resampleBilinear(source.data(), c.sourceWidth, c.sourceHeight, c.channels, out.data(), c.width, c.height);
        EXPECT_TRUE(
            sameBits(out, bilinearFormula(source, c.sourceWidth, c.sourceHeight, c.channels, c.width, c.height)));
    }
}

TEST(ResampleMipChain, ResamplesEveryLevelThroughEveryStep)
{
    // 16 x 8 with three levels below, constant per level.
    std::vector<float> values;
    for (uint32_t level = 0; level <= 3; ++level)
        values.insert(values.end(), mipLevelTexelCount(16, 8, 1, level) * 2, float(level + 1));
    std::unique_ptr<FloatImage> image = makeFloatImage(16, 8, 1, 2, 3, values);
    DownscalePlan plan;
    ASSERT_TRUE(planDownscale(0, 1.5f, 16, 8, plan));  // 8 x 4 (10.67 rounds to 11, down to 8)
    ASSERT_TRUE(planDownscale(1, 2.0f, 12, 4, plan));  // 4 x 4
    ASSERT_TRUE(resampleMipChain(*image, plan));
    EXPECT_EQ(image->width, 4u);
    EXPECT_EQ(image->height, 4u);
    EXPECT_EQ(image->mipCount, 3u);
    const std::vector<float> out = imageValues(*image);
    ASSERT_EQ(out.size(), (16u + 4u + 1u + 1u) * 2u);
    for (uint32_t level = 0; level <= 3; ++level) {
        const uint64_t begin = mipLevelTexelOffset(4, 4, 1, level) * 2;
        for (uint64_t i = begin; i < begin + mipLevelTexelCount(4, 4, 1, level) * 2; ++i)
            ASSERT_EQ(out[i], float(level + 1)) << "level " << level;
    }
}

TEST(DownsampleBox, MeansOfEachBlock)
{
    struct Case {
        const char* name;
        uint32_t width, height, depth, channels;
        std::vector<float> in, out;
    };
    std::vector<float> depth5(4 * 2 * 5);  // 4 x 2 x 5: slice z holds 10 z + column
    for (uint32_t z = 0; z < 5; ++z)
        for (uint32_t i = 0; i < 8; ++i)
            depth5[z * 8 + i] = float(10 * z + (i % 4));
    const Case cases[] = {
        {"1 x 1", 1, 1, 1, 2, {0.3f, 0.7f}, {0.3f, 0.7f}},
        {"4 x 1", 4, 1, 1, 1, {1, 3, 5, 9}, {2, 7}},
        {"5 x 3: the last column and row unused",
         5,
         3,
         1,
         1,
         {1, 3, 5, 7, 100, 1, 3, 5, 7, 100, 100, 100, 100, 100, 100},
         {2, 6}},
        {"1 x 4", 1, 4, 1, 1, {1, 3, 5, 9}, {2, 7}},
        // Slice pairs 0-1 and 2-3; slice 4 unused.
        {"4 x 2 x 5", 4, 2, 5, 1, depth5, {5.5f, 7.5f, 25.5f, 27.5f}},
        // Taps added in row order: ((1e8 + 1) - 1e8) + 1 = 1, not 2.
        {"summation order", 2, 2, 1, 1, {1e8f, 1.0f, -1e8f, 1.0f}, {0.25f}},
        // Front slice first: (((1e8 + 1) - 1e8) + 1) + 1 + 1 + 1 + 1 = 5.
        {"summation order in volumes", 2, 2, 2, 1, {1e8f, 1.0f, -1e8f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f}, {0.625f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> out(c.out.size() + 1, -7.0f);
        downsampleBox(out.data(), c.in.data(), c.width, c.height, c.depth, c.channels);
        EXPECT_EQ(out.back(), -7.0f) << "wrote past the level below";
        out.pop_back();
        EXPECT_EQ(out, c.out);
    }
}

TEST(BuildMipChain, RegeneratesEveryLevelFromLevelZero)
{
    // 8 x 8 with six levels below, the levels below level 0 garbage.
    std::vector<float> values(mipChainTexelCount(8, 8, 1, 6), 99.0f);
    for (uint32_t i = 0; i < 64; ++i)
        values[i] = float(i % 8);
    std::unique_ptr<FloatImage> image = makeFloatImage(8, 8, 1, 1, 6, values);
    ASSERT_TRUE(buildMipChain(*image, 3));
    EXPECT_EQ(image->mipCount, 3u);
    const std::vector<float> out = imageValues(*image);
    ASSERT_EQ(out.size(), 64u + 16u + 4u + 1u);
    EXPECT_EQ(std::vector<float>(out.begin() + 64, out.begin() + 68), (std::vector<float>{0.5f, 2.5f, 4.5f, 6.5f}));
    EXPECT_EQ(std::vector<float>(out.begin() + 80, out.begin() + 82), (std::vector<float>{1.5f, 5.5f}));
    EXPECT_EQ(out.back(), 3.5f);

    ASSERT_TRUE(buildMipChain(*image, 0));
    EXPECT_EQ(image->mipCount, 0u);
    EXPECT_EQ(getFloatCount(*image), 64u);
}

TEST(BuildMipChain, OddSizesAndVolumes)
{
    std::unique_ptr<FloatImage> image = makeFloatImage(7, 5, 3, 4, 0, randomFloats(7 * 5 * 3 * 4, 2));
    ASSERT_TRUE(buildMipChain(*image, 4));
    // 7x5x3, 3x2x1, 1x1x1, 1x1x1, 1x1x1
    EXPECT_EQ(getFloatCount(*image), (105u + 6u + 3u) * 4u);
    // Level 1 is a volume step (depth 3 uses slices 0 and 1); level 2 filters a
    // single slice in 2D.
    const float* level1 = getLevelData(*image, 1);
    const float* level2 = getLevelData(*image, 2);
    EXPECT_EQ(level2[0], (((level1[0] + level1[4]) + level1[12]) + level1[16]) * 0.25f);
    EXPECT_NEAR(getLevelData(*image, 4)[3], level2[3], 1e-6f);
}

TEST(BuildMipChain, RenormalisesEachLevelBeforeTheNext)
{
    // A float "rgb" map of vectors at right angles: the box filter shortens them.
    std::vector<float> values;
    for (uint32_t i = 0; i < 16; ++i) {
        const bool across = (i + i / 4) % 2 == 0;
        values.insert(values.end(), {across ? 1.0f : 0.0f, across ? 0.0f : 1.0f, 0.0f, 0.5f});
    }
    std::unique_ptr<FloatImage> image = makeFloatImage(4, 4, 1, 4, 0, values);
    ASSERT_TRUE(buildMipChain(*image, 2, true, NormalMapFormat::RGB));
    for (uint32_t level = 1; level <= 2; ++level) {
        const float* texel = getLevelData(*image, level);
        EXPECT_NEAR(std::sqrt(texel[0] * texel[0] + texel[1] * texel[1] + texel[2] * texel[2]), 1.0f, 1e-6f);
        EXPECT_EQ(texel[3], 0.5f);
    }

    // "rg": the z plane's level is rescaled together with the map's.
    std::unique_ptr<FloatImage> rg =
        makeFloatImage(2, 2, 1, 4, 0, {0.6f, 0, 0, 1, 0, 0.6f, 0, 1, 0.6f, 0, 0, 1, 0, 0.6f, 0, 1});
    std::unique_ptr<FloatImage> z = makeFloatImage(2, 2, 1, 1, 0, {0.8f, 0.8f, 0.8f, 0.8f});
    ASSERT_TRUE(buildMipChain(*z, 1));
    ASSERT_TRUE(buildMipChain(*rg, 1, true, NormalMapFormat::RG, z.get()));
    const float* texel = getLevelData(*rg, 1);
    const float zLevel = getLevelData(*z, 1)[0];
    EXPECT_NEAR(texel[0] * texel[0] + texel[1] * texel[1] + zLevel * zLevel, 1.0f, 1e-6f);
    EXPECT_GT(zLevel, 0.8f);

    // A plane without the levels is refused, not read past.
    std::unique_ptr<FloatImage> bare = makeFloatImage(2, 2, 1, 1, 0, {1, 1, 1, 1});
    CapturingLogSink log;
    EXPECT_FALSE(buildMipChain(*rg, 1, true, NormalMapFormat::RG, bare.get()));
    EXPECT_EQ(rg->mipCount, 1u);
    EXPECT_TRUE(log.contains("Internal Error: The normal z plane does not match its normal map's levels.\n"));
}

TEST(BuildMipChain, RefusesAChainOverTheMemoryLimit)
{
    std::unique_ptr<FloatImage> image = makeFloatImage(16, 16, 1, 4, 0, randomFloats(16 * 16 * 4, 3));
    CapturingLogSink log;
    setFloatImageByteLimit(16 * 16 * 16);
    EXPECT_FALSE(buildMipChain(*image, 4));
    setFloatImageByteLimit(0);
    EXPECT_EQ(image->mipCount, 0u);
    EXPECT_TRUE(log.contains("Error: Image too large"));
}

TEST(MipChainThreads, SameBytesOnOneAndManyThreads)
{
    const std::vector<float> values = randomFloats(300 * 260 * 4, 4, -1.0f, 2.0f);
    auto [one, many] = onOneAndManyThreads([&] {
        std::unique_ptr<FloatImage> image = makeFloatImage(300, 260, 1, 4, 0, values);
        DownscalePlan plan;
        planDownscale(0, 1.3f, 300, 260, plan);
        resampleMipChain(*image, plan);
        buildMipChain(*image, 6, true, NormalMapFormat::RGB);
        std::unique_ptr<FloatImage> volume = makeFloatImage(64, 48, 32, 2, 0, randomFloats(64 * 48 * 32 * 2, 5));
        buildMipChain(*volume, 5);
        std::vector<float> all = imageValues(*image);
        const std::vector<float> more = imageValues(*volume);
        all.insert(all.end(), more.begin(), more.end());
        return all;
    });
    EXPECT_TRUE(sameBits(one, many));
}

}  // namespace

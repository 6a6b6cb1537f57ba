#include "app/glimmark/prepare/distance_field.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <random>

#include "app/glimmark/prepare/distance_field_detail.h"
#include "app/glimmark/prepare/mip_chain.h"
#include "base/thread/parallel_for.h"
#include "coverage_fixtures.h"
#include "support/test_support.h"

namespace {

using namespace coverage_fixtures;

// Coverage 1 left of `edge`, 0.5 in column `edge`, 0 right of it.
std::vector<float> verticalEdge(uint32_t width, uint32_t height, uint32_t edge)
{
    std::vector<float> coverage(uint64_t(width) * height);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            coverage[uint64_t(y) * width + x] = x < edge ? 1.0f : (x == edge ? 0.5f : 0.0f);
        }
    }
    return coverage;
}

std::vector<float> signedDistances(const std::vector<float>& coverage, uint32_t width, uint32_t height)
{
    std::vector<float> result(coverage.size());
    computeSignedDistances(coverage.data(), width, height, result.data());
    return result;
}

struct UniformCase {
    uint32_t width, height;
    float coverage, expected;
};

// Empty and full images: every texel takes the candidate through an uncovered
// neighbour (10000) in place of its start value (100000). A level one texel
// high has no rows to sweep and keeps its start value.
TEST(ComputeSignedDistances, UniformImages)
{
    const std::vector<UniformCase> cases = {
        {2, 2, 0.0f, 10000.0f},   {2, 2, 1.0f, -10000.0f},  {17, 9, 0.0f, 10000.0f},
        {9, 17, 1.0f, -10000.0f}, {1, 7, 0.0f, 10000.0f},   {1, 7, 1.0f, -10000.0f},
        {7, 1, 0.0f, 100000.0f},  {7, 1, 1.0f, -100000.0f}, {1, 1, 0.0f, 100000.0f},
    };
    for (const UniformCase& test : cases) {
        SCOPED_TRACE(std::to_string(test.width) + "x" + std::to_string(test.height) + " coverage " +
                     std::to_string(test.coverage));
        const std::vector<float> coverage(uint64_t(test.width) * test.height, test.coverage);
        for (float d : signedDistances(coverage, test.width, test.height))
            ASSERT_EQ(d, test.expected);
    }
}

// An edge through the centres of column 8 is at distance 0 there, k texels
// outside at column 8 + k and -k inside at 8 - k; also on levels two texels high
// and one texel wide (the edge runs across), and on a level wider than 16-bit
// offsets reach, where the candidate through an uncovered texel (10000) caps
// the distance.
TEST(ComputeSignedDistances, DistancesFromAStraightEdgeAreWholeTexels)
{
    for (const auto& size : std::vector<std::pair<uint32_t, uint32_t>>{{20, 6}, {20, 2}, {40000, 2}}) {
        const uint32_t width = size.first, height = size.second;
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        const std::vector<float> d = signedDistances(verticalEdge(width, height, 8), width, height);
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x) {
                ASSERT_EQ(d[uint64_t(y) * width + x], std::min(float(x) - 8.0f, 10000.0f)) << x << "," << y;
            }
        }
    }
    // The same edge across a column one texel wide.
    std::vector<float> column(20);
    for (uint32_t y = 0; y < 20; ++y)
        column[y] = y < 8 ? 1.0f : (y == 8 ? 0.5f : 0.0f);
    const std::vector<float> d = signedDistances(column, 1, 20);
    for (uint32_t y = 0; y < 20; ++y)
        EXPECT_EQ(d[y], float(y) - 8.0f) << y;
}

// One row: nothing is swept, but the signs still tell inside from outside.
TEST(ComputeSignedDistances, OneTexelHighLevelsKeepTheirSigns)
{
    const std::vector<float> d = signedDistances(verticalEdge(12, 1, 5), 12, 1);
    for (uint32_t x = 0; x < 12; ++x) {
        const float sign = x < 5 ? -1.0f : (x == 5 ? 0.0f : 1.0f);
        EXPECT_EQ(d[x] < 0.0f ? -1.0f : (d[x] == 0.0f ? 0.0f : 1.0f), sign) << x;
    }
}

std::vector<float> binaryFoliage(uint32_t side, uint32_t seed)
{
    std::vector<float> mask = foliageMask(side, side, seed);
    for (float& v : mask)
        v = v >= 0.5f ? 1.0f : 0.0f;
    return mask;
}

// Stored as 1 - (W + d) / 2W, the field is above 0.5 exactly inside the shape.
TEST(BuildDistanceFieldMips, AFieldThresholdedAtOneHalfGivesBackItsMask)
{
    const uint32_t side = 128;
    const std::vector<float> mask = binaryFoliage(side, 21);
    auto image = makeImage(side, side, 4, 7);
    for (uint64_t i = 0; i < mask.size(); ++i)
        image->data[i * 4 + 3] = mask[i];
    boxFilterChain(*image);
    for (bool hasLevels : {false, true}) {
        SCOPED_TRACE(hasLevels ? "from the image's levels" : "from the reference");
        auto field = buildDistanceFieldMips(*image, *image, nullptr, 4.0f, 3, hasLevels);
        ASSERT_NE(field, nullptr);
        for (uint64_t i = 0; i < mask.size(); ++i)
            ASSERT_EQ(field->data[i] > 0.5f, mask[i] == 1.0f) << i;
    }
}

TEST(BuildDistanceFieldMips, MapsDistancesWithTheWidthOfEachLevel)
{
    // Level 0 holds the edge at column 8 of 32; level 1 at column 4 of 16.
    auto image = makeImage(32, 4, 4, 1);
    const std::vector<float> level0 = verticalEdge(32, 4, 8);
    const std::vector<float> level1 = verticalEdge(16, 2, 4);
    for (uint64_t i = 0; i < level0.size(); ++i)
        image->data[i * 4 + 3] = level0[i];
    for (uint64_t i = 0; i < level1.size(); ++i)
        getLevelData(*image, 1)[i * 4 + 3] = level1[i];
    auto field = buildDistanceFieldMips(*image, *image, nullptr, 8.0f, 3, true);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->mipCount, 1u);
    EXPECT_EQ(field->channels, 1u);
    EXPECT_EQ(field->unormSource, 1);
    EXPECT_EQ(field->data[8], 0.5f);    // d = 0
    EXPECT_EQ(field->data[0], 1.0f);    // d = -8 with W = 8
    EXPECT_EQ(field->data[12], 0.25f);  // d = +4
    const float* one = getLevelData(*field, 1);
    EXPECT_EQ(one[4], 0.5f);
    EXPECT_EQ(one[6], 0.25f);  // d = +2 with W = 4
    EXPECT_EQ(one[0], 1.0f);   // d = -4
}

TEST(DownsampleDistanceField, BlocksOnTheEdgeEstimateAndOthersSearchTheirRing)
{
    const uint32_t side = 8;
    std::vector<float> coverage(side * side, 0.0f);
    std::vector<float> distances(side * side, -10.0f);
    // Block (0, 0) fully covered; one ring texel (3, 1) much nearer the edge.
    for (uint32_t i : {0u, 1u, 8u, 9u})
        coverage[i] = 1.0f;
    distances[1 * side + 3] = -1.0f;
    // Block (1, 1) half covered.
    for (uint32_t i : {18u, 19u, 26u, 27u})
        coverage[i] = 0.5f;
    std::vector<float> result(16);
    downsampleDistanceField(coverage.data(), distances.data(), side, side, 2, result.data());
    EXPECT_EQ(result[0], (-1.0f - std::sqrt(2.5f * 2.5f + 0.5f * 0.5f)) * 0.5f);
    EXPECT_EQ(result[5], 0.0f);
    // An empty block away from everything: the smallest d + r of its ring, where
    // every d is -10 and the nearest ring texels are 1.5 texels from the centre.
    EXPECT_EQ(result[15], (-10.0f + std::sqrt(1.5f * 1.5f + 0.5f * 0.5f)) * 0.5f);

    std::vector<float> copy(side * side);
    downsampleDistanceField(coverage.data(), distances.data(), side, side, 1, copy.data());
    EXPECT_TRUE(sameBits(copy.data(), distances.data(), copy.size()));
}

// The level-0 factor exists only when both sides halve to the image's; every
// other reference is resampled to the image's level sizes, without a hang and
// without a read past the field.
TEST(BuildDistanceFieldMips, AReferenceThatDoesNotHalveToTheImageIsResampled)
{
    struct Case {
        uint32_t referenceWidth, referenceHeight, width, height, mipCount;
    };
    const std::vector<Case> cases = {
        {64, 64, 32, 16, 3},  // heights halve to the image's, widths then differ
        {60, 60, 40, 40, 2},  // a factor of 1.5
        {2, 2, 4, 4, 2},      // a reference smaller than the image
        {64, 16, 32, 8, 5},   // a power of two, but levels beyond the reference's height
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(std::to_string(test.referenceWidth) + "x" + std::to_string(test.referenceHeight) + " to " +
                     std::to_string(test.width) + "x" + std::to_string(test.height));
        auto reference = makeImage(test.referenceWidth, test.referenceHeight, 4);
        for (uint64_t i = 0; i < uint64_t(test.referenceWidth) * test.referenceHeight; ++i) {
            reference->data[i * 4 + 3] = 1.0f;  // fully covered: the field is -10000 everywhere
        }
        auto image = makeImage(test.width, test.height, 4, test.mipCount);
        auto field = buildDistanceFieldMips(*image, *reference, nullptr, 2.0f, 3, false);
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->width, test.width);
        EXPECT_EQ(field->height, test.height);
        EXPECT_EQ(field->mipCount, test.mipCount);
        for (uint64_t i = 0; i < chainTexels(test.width, test.height, test.mipCount); ++i) {
            ASSERT_TRUE(std::isfinite(field->data[i])) << i;
            ASSERT_GT(field->data[i], 1.0f) << i;  // deep inside, beyond the width
        }
    }
}

// Levels no power of two reaches are the mip-chain's bilinear resampling of
// the mapped full-resolution plane, bit for bit.
TEST(BuildDistanceFieldMips, ResampledLevelsAreTheBilinearResamplingOfThePlane)
{
    struct Case {
        uint32_t referenceWidth, referenceHeight, width, height, mipCount;
    };
    const std::vector<Case> cases = {
        {60, 44, 40, 28, 5},      // factors of 1.5 and 1.57
        {64, 64, 32, 16, 4},      // sides that halve by different factors
        {5, 3, 12, 8, 3},         // a reference smaller than the image
        {700, 500, 300, 212, 2},  // level 0 split over several threads
    };
    std::mt19937 random(17);
    std::uniform_real_distribution<float> values(-1.0f, 2.0f);
    for (const Case& test : cases) {
        SCOPED_TRACE(std::to_string(test.referenceWidth) + "x" + std::to_string(test.referenceHeight) + " to " +
                     std::to_string(test.width) + "x" + std::to_string(test.height));
        auto reference = makeImage(test.referenceWidth, test.referenceHeight, 4);
        std::vector<float> plane(uint64_t(test.referenceWidth) * test.referenceHeight);
        for (float& value : plane)
            value = values(random);
        auto image = makeImage(test.width, test.height, 4, test.mipCount);
        auto field = buildDistanceFieldMips(*image, *reference, plane.data(), 2.0f, 3, false);
        ASSERT_NE(field, nullptr);
        for (uint32_t level = 0; level <= test.mipCount; ++level) {
            const uint32_t width = mipDimension(test.width, level), height = mipDimension(test.height, level);
            std::vector<float> expected(uint64_t(width) * height);
            resampleBilinear(plane.data(), test.referenceWidth, test.referenceHeight, 1, expected.data(), width,
                             height);
            EXPECT_TRUE(sameBits(getLevelData(*field, level), expected.data(), expected.size())) << level;
        }
    }
}

TEST(BuildDistanceFieldMips, PowerOfTwoLevelsComeFromTheFullResolutionField)
{
    const uint32_t side = 64;
    const std::vector<float> mask = binaryFoliage(side, 5);
    auto reference = makeImage(side, side, 4);
    for (uint64_t i = 0; i < mask.size(); ++i)
        reference->data[i * 4 + 3] = mask[i];
    std::vector<float> distances = signedDistances(mask, side, side);
    std::vector<float> plane(distances.size());
    for (uint64_t i = 0; i < plane.size(); ++i)
        plane[i] = 1.0f - (4.0f + distances[i]) / (2.0f * 4.0f);

    // The image was downscaled twice: level 0 is the reference's field reduced by
    // 4 and mapped with W / 4; level 1 by 8 with W / 8.
    // The raw distances are read back from the plane.
    auto image = makeImage(16, 16, 4, 1);
    auto field = buildDistanceFieldMips(*image, *reference, plane.data(), 4.0f, 3, false);
    ASSERT_NE(field, nullptr);
    std::vector<float> unmapped(plane.size());
    for (uint64_t i = 0; i < plane.size(); ++i)
        unmapped[i] = -((plane[i] - 1.0f) * 2.0f * 4.0f + 4.0f);
    std::vector<float> expected(16 * 16 + 8 * 8);
    downsampleDistanceField(mask.data(), unmapped.data(), side, side, 4, expected.data());
    downsampleDistanceField(mask.data(), unmapped.data(), side, side, 8, expected.data() + 256);
    for (uint64_t i = 0; i < expected.size(); ++i) {
        const float W = i < 256 ? 1.0f : 0.5f;
        EXPECT_EQ(field->data[i], 1.0f - (W + expected[i]) / (2.0f * W)) << i;
    }
    // Without a downscale, level 0 is the plane itself.
    auto same = makeImage(side, side, 4, 0);
    auto direct = buildDistanceFieldMips(*same, *reference, plane.data(), 4.0f, 3, false);
    ASSERT_NE(direct, nullptr);
    EXPECT_TRUE(sameBits(direct->data.get(), plane.data(), plane.size()));
}

TEST(BuildDistanceFieldMips, RefusesAWidthThatIsNotAFinitePositiveNumber)
{
    auto image = makeImage(8, 8, 4, 3);
    for (float W : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 0.0f, -2.0f}) {
        testing_support::CapturingLogSink log;
        EXPECT_EQ(buildDistanceFieldMips(*image, *image, nullptr, W, 3, true), nullptr) << W;
        EXPECT_EQ(log.all(), "Error: Distance field width must be a finite positive number.\n");
    }
}

TEST(BuildDistanceFieldMips, LevelsDownToOneTexelFromTheImagesOwnLevels)
{
    auto image = makeImage(16, 4, 4, 4);  // 16x4, 8x2, 4x1, 2x1, 1x1
    const std::vector<float> mask = verticalEdge(16, 4, 6);
    for (uint64_t i = 0; i < mask.size(); ++i)
        image->data[i * 4 + 3] = mask[i];
    boxFilterChain(*image);
    auto field = buildDistanceFieldMips(*image, *image, nullptr, 4.0f, 3, true);
    ASSERT_NE(field, nullptr);
    for (uint64_t i = 0; i < chainTexels(16, 4, 4); ++i)
        ASSERT_FALSE(std::isnan(field->data[i])) << i;
}

// A soft disc at a random place; noisy, with texels of random coverage, a few
// values outside 0..1 and NaN.
std::vector<float> randomCoverage(std::mt19937& random, uint32_t width, uint32_t height, bool noisy = true)
{
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const float cx = unit(random) * float(width), cy = unit(random) * float(height);
    const float radius = 1.0f + unit(random) * float(std::max(width, height)) * 0.5f;
    std::vector<float> coverage(uint64_t(width) * height);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const float d = std::hypot(float(x) - cx, float(y) - cy) - radius;
            float v = std::min(1.0f, std::max(0.0f, 0.5f - d));
            const float roll = noisy ? unit(random) : 1.0f;
            if (roll < 0.05f)
                v = unit(random);
            else if (roll < 0.06f)
                v = unit(random) * 3.0f - 1.0f;
            else if (roll < 0.062f)
                v = std::numeric_limits<float>::quiet_NaN();
            coverage[uint64_t(y) * width + x] = v;
        }
    }
    return coverage;
}

TEST(DistanceField, ShortcutsGiveTheBitsOfThePlainForms)
{
    std::mt19937 random(99);
    const std::vector<std::pair<uint32_t, uint32_t>> sizes = {{1, 1}, {1, 9},   {9, 1},   {2, 2},
                                                              {3, 7}, {33, 17}, {128, 96}};
    for (const auto& size : sizes) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(std::to_string(size.first) + "x" + std::to_string(size.second));
            std::vector<float> fast = randomCoverage(random, size.first, size.second);
            std::vector<float> plain = fast;
            computeDistanceField(size.first, size.second, fast.data());
            computeDistanceFieldPlain(size.first, size.second, plain.data());
            ASSERT_TRUE(sameBits(fast.data(), plain.data(), fast.size()));
        }
    }
    // A cut-out whose sweeps take several iterations.
    std::vector<float> fast = foliageMask(256, 256, 13);
    std::vector<float> plain = fast;
    computeDistanceField(256, 256, fast.data());
    computeDistanceFieldPlain(256, 256, plain.data());
    EXPECT_TRUE(sameBits(fast.data(), plain.data(), fast.size()));

    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const std::vector<std::pair<uint32_t, uint32_t>> fieldSizes = {{64, 64}, {37, 29}, {100, 9}, {16, 48}};
    for (const auto& size : fieldSizes) {
        const uint64_t count = uint64_t(size.first) * size.second;
        // Blocks fully inside or outside search their ring, the others estimate.
        std::vector<float> coverage = randomCoverage(random, size.first, size.second, false);
        std::vector<float> distances(count);
        for (float& d : distances)
            d = unit(random) * 40.0f - 20.0f;
        for (uint32_t factor : {2u, 3u, 4u, 5u, 8u, 16u}) {
            SCOPED_TRACE(std::to_string(size.first) + "x" + std::to_string(size.second) + " by " +
                         std::to_string(factor));
            const uint64_t out = uint64_t(size.first / factor) * (size.second / factor);
            std::vector<float> fast(out + 1, -1.0f), plain(out + 1, -1.0f);
            downsampleDistanceField(coverage.data(), distances.data(), size.first, size.second, factor, fast.data());
            downsampleDistanceFieldPlain(coverage.data(), distances.data(), size.first, size.second, factor,
                                         plain.data());
            ASSERT_TRUE(sameBits(fast.data(), plain.data(), fast.size()));
        }
    }
}

TEST(DistanceField, GivesTheSameBitsOnOneThreadAndOnAll)
{
    const uint32_t side = 256;
    const std::vector<float> mask = foliageMask(side, side, 9);
    auto image = makeImage(side, side, 4, 8);
    for (uint64_t i = 0; i < mask.size(); ++i)
        image->data[i * 4 + 3] = mask[i];
    boxFilterChain(*image);
    auto small = makeImage(side / 4, side / 4, 4, 6);
    std::vector<float> results[2][3];
    for (uint32_t limit : {1u, 0u}) {
        setParallelThreadLimit(limit);
        std::vector<float>* out = results[limit == 0];
        out[0] = signedDistances(mask, side, side);
        auto withLevels = buildDistanceFieldMips(*image, *image, nullptr, 8.0f, 3, true);
        out[1].assign(withLevels->data.get(), withLevels->data.get() + chainTexels(side, side, 8));
        auto fromReference = buildDistanceFieldMips(*small, *image, nullptr, 8.0f, 3, false);
        out[2].assign(fromReference->data.get(), fromReference->data.get() + chainTexels(side / 4, side / 4, 6));
    }
    setParallelThreadLimit(0);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(results[0][i].size(), results[1][i].size());
        EXPECT_TRUE(sameBits(results[0][i].data(), results[1][i].data(), results[0][i].size())) << i;
    }
}

}  // namespace

/*
 * Tests the alpha-coverage code that keeps cut-out textures from thinning across mip levels.
 * extractChannel pulls one channel into a plane, planCoverageRanges turns sorted thresholds into a
 * breadth-first tree of nodes, each with a value interval, computeAlphaCoverage gives the share of
 * texels (in bilinear mode, of 16 points per 2 x 2 cell) whose scaled value exceeds a threshold,
 * and findAlphaScale searches for the scale that meets a target. preserveAlphaCoverage scales each
 * level per node so its coverage matches the reference's level 0. Most tests compare the fast
 * paths bit for bit against plain scans written out here.
 */
#include "app/glimmark/prepare/alpha_coverage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "app/glimmark/prepare/alpha_coverage_detail.h"
#include "base/thread/parallel_for.h"
#include "coverage_fixtures.h"
#include "support/test_support.h"

namespace {

using namespace coverage_fixtures;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(ExtractChannel, CopiesOneComponentOrZerosWhenTheStrideHasNoSuchChannel)
{
    const std::vector<float> texels = {0.1f, 0.2f, 0.3f, 0.4f, 1.1f, 1.2f, 1.3f, 1.4f, 2.1f, 2.2f, 2.3f, 2.4f};
    // The arguments read as plane, width, height, values per texel and channel: three texels of
    // four values each, channel 3, give each texel's last value.
    auto alpha = extractChannel(texels.data(), 3, 1, 4, 3);
    EXPECT_EQ(alpha[0], 0.4f);
    EXPECT_EQ(alpha[1], 1.4f);
    EXPECT_EQ(alpha[2], 2.4f);
    // With one value per texel, channel 3 does not exist, so all 3 x 4 entries come back as zero.
    auto missing = extractChannel(texels.data(), 3, 4, 1, 3);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(missing[i], 0.0f) << i;
}

struct TreeCase {
    std::vector<float> sorted;
    // threshold, lo, hi of each node in the order made
    std::vector<std::vector<float>> nodes;
};

TEST(CoverageTree, TheMedianThresholdGovernsAllValuesAndEachSideHalvesTheInterval)
{
    // The root takes the value at index (n - 1) / 2, which is 0.3 both of {0.3, 0.6} and of the
    // five values. Nodes follow breadth-first, and each child gets half its parent's interval
    // whatever the thresholds: in the last case 0.1 gets 0..0.5 and 0.4 gets 0.5..1, then 0.2
    // under 0.1 gets 0.25..0.5 and 0.5 under 0.4 gets 0.75..1.
    const std::vector<TreeCase> cases = {
        {{0.5f}, {{0.5f, 0.0f, 1.0f}}},
        {{0.2f, 0.5f, 0.8f}, {{0.5f, 0.0f, 1.0f}, {0.2f, 0.0f, 0.5f}, {0.8f, 0.5f, 1.0f}}},
        {{0.3f, 0.6f}, {{0.3f, 0.0f, 1.0f}, {0.6f, 0.5f, 1.0f}}},
        {{0.1f, 0.2f, 0.3f, 0.4f, 0.5f},
         {{0.3f, 0.0f, 1.0f}, {0.1f, 0.0f, 0.5f}, {0.4f, 0.5f, 1.0f}, {0.2f, 0.25f, 0.5f}, {0.5f, 0.75f, 1.0f}}},
    };
    for (const TreeCase& test : cases) {
        const std::vector<CoverageRange> nodes = planCoverageRanges(test.sorted);
        ASSERT_EQ(nodes.size(), test.nodes.size());
        for (size_t i = 0; i < nodes.size(); ++i) {
            SCOPED_TRACE("node " + std::to_string(i) + " of " + std::to_string(test.sorted.size()));
            EXPECT_EQ(nodes[i].threshold, test.nodes[i][0]);
            EXPECT_EQ(nodes[i].lo, test.nodes[i][1]);
            EXPECT_EQ(nodes[i].hi, test.nodes[i][2]);
        }
    }
}

// lo and hi bound the values the scale applies to; a NaN expected marks a level with nothing to
// count.
struct CoverageCase {
    const char* name;
    std::vector<float> values;
    uint32_t width, height;
    float scale, threshold;
    bool bilinear;
    float lo, hi;
    float expected;
};

TEST(ComputeAlphaCoverage, CountsScaledValuesPerTexelOrAtSixteenPointsPerCell)
{
    // After the plane come width, height, scale, threshold, bilinear, lo and hi. Only values in
    // [lo, hi) are scaled, then clamped to lo..hi: in "clamped to hi" 0.8 becomes 3.2, is clamped
    // to 1.0 and counts above 0.99, while 0.3 lies outside 0.5..1 and stays, so 1 of 2 counts. In
    // "one is outside [0, 1)" the 1.0 is not below hi, so scale 0 leaves it and it counts.
    const std::vector<CoverageCase> cases = {
        {"plain half", {0, 1, 0, 1}, 2, 2, 1.0f, 0.5f, false, 0, 1, 0.5f},
        {"bilinear columns", {0, 1, 0, 1}, 2, 2, 1.0f, 0.5f, true, 0, 1, 0.5f},
        // Only the bottom-right corner set: wr * o > 0.5 at 3 of the 16 points.
        {"bilinear corner", {0, 0, 0, 1}, 2, 2, 1.0f, 0.5f, true, 0, 1, 3.0f / 16.0f},
        {"plain corner", {0, 0, 0, 1}, 2, 2, 1.0f, 0.5f, false, 0, 1, 0.25f},
        {"equal is not above", {0.5f, 0.5f}, 2, 1, 1.0f, 0.5f, false, 0, 1, 0.0f},
        {"scaled into coverage", {0.4f, 0.4f, 0.4f, 0.4f}, 2, 2, 1.5f, 0.5f, false, 0, 1, 1.0f},
        {"outside the range unscaled", {0.4f, 0.4f, 0.4f, 0.4f}, 2, 2, 1.5f, 0.5f, false, 0, 0.3f, 0.0f},
        {"clamped to hi", {0.8f, 0.3f}, 2, 1, 4.0f, 0.99f, false, 0.5f, 1.0f, 0.5f},
        {"clamped to lo", {0.6f, 0.6f}, 2, 1, 0.0f, 0.55f, false, 0.5f, 1.0f, 0.0f},
        {"one is outside [0, 1)", {1.0f, 0.2f}, 2, 1, 0.0f, 0.5f, false, 0, 1, 0.5f},
        {"NaN never counts", {kNaN, 0.9f}, 2, 1, 1.0f, 0.5f, false, 0, 1, 0.5f},
        {"one texel wide has no cells", {0.9f, 0.9f, 0.9f}, 1, 3, 1.0f, 0.5f, true, 0, 1, kNaN},
        {"one texel high has no cells", {0.9f, 0.9f, 0.9f}, 3, 1, 1.0f, 0.5f, true, 0, 1, kNaN},
    };
    for (const CoverageCase& test : cases) {
        SCOPED_TRACE(test.name);
        const float plain = computeAlphaCoverage(test.values.data(), test.width, test.height, test.scale,
                                                 test.threshold, test.bilinear, test.lo, test.hi);
        CoverageCounter counter(test.values.data(), test.width, test.height, test.threshold, test.bilinear, test.lo,
                                test.hi);
        const float fast = counter.coverage(test.scale);
        // A NaN expectation is checked with isnan, since NaN never compares equal.
        if (std::isnan(test.expected)) {
            EXPECT_TRUE(std::isnan(plain));
            EXPECT_TRUE(std::isnan(fast));
        } else {
            EXPECT_EQ(plain, test.expected);
            EXPECT_EQ(fast, test.expected);
        }
    }
}

// One cell's 16 samples, one at a time in the order of the formula, against the
// count the coverage of a 2 x 2 plane makes of them.
TEST(ComputeAlphaCoverage, ACellsSamplesAreItsWeightedCornersOneByOne)
{
    std::mt19937 random(5);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int i = 0; i < 2000; ++i) {
        const float tl = unit(random), tr = unit(random), bl = unit(random), br = unit(random);
        // Thresholds at a sample now and then, where one rounding decides.
        const float wr0 = 0.375f, o0 = 0.625f;
        // On even rounds the threshold is the sample at wr = 0.375, o = 0.625, computed with the
        // very expression of the loop below, so that point ties with the threshold and must not
        // count; the coverage has to round its sum the same way to agree.
        const float threshold =
            i % 2 ? unit(random)
                  : tr * wr0 * (1.0f - o0) + tl * (1.0f - wr0) * (1.0f - o0) + bl * (1.0f - wr0) * o0 + br * wr0 * o0;
        uint32_t expected = 0;
        // The 16 points sit at 1/8, 3/8, 5/8 and 7/8 across and down the cell; r weighs the top
        // corners and wl the left ones.
        for (float o : {0.125f, 0.375f, 0.625f, 0.875f}) {
            for (float wr : {0.125f, 0.375f, 0.625f, 0.875f}) {
                const float r = 1.0f - o, wl = 1.0f - wr;
                const float sample = tr * wr * r + tl * wl * r + bl * wl * o + br * wr * o;
                expected += sample > threshold ? 1 : 0;
            }
        }
        const std::vector<float> plane = {tl, tr, bl, br};
        ASSERT_EQ(computeAlphaCoverage(plane.data(), 2, 2, 1.0f, threshold, true, 0.0f, 1.0f), float(expected) / 16.0f)
            << i;
    }
}

// Beyond 2^24 texels a float running total stops counting; the counts are exact.
TEST(ComputeAlphaCoverage, CountsExactlyBeyondTheFloatMantissa)
{
    // 4097 x 4097 = 16,785,409 texels, just above 2^24 = 16,777,216, where adding 1 to a float
    // total no longer changes it.
    const uint32_t side = 4097;  // 16,785,409 texels
    const uint64_t count = uint64_t(side) * side;
    std::vector<float> values(count, 1.0f);
    EXPECT_EQ(computeAlphaCoverage(values.data(), side, side, 1.0f, 0.5f, false, 0.0f, 1.0f), 1.0f);
    EXPECT_EQ(CoverageCounter(values.data(), side, side, 0.5f, false, 0.0f, 1.0f).coverage(1.0f), 1.0f);
    EXPECT_EQ(CoverageCounter(values.data(), side, side, 0.5f, true, 0.0f, 1.0f).coverage(1.0f), 1.0f);
    // Every third texel from index 0 drops below the threshold: ceil(16,785,409 / 3) of them.
    for (uint64_t i = 0; i < count; i += 3)
        values[i] = 0.25f;  // 5,595,137 uncovered
    // The share is worked out in double and rounded to float once, which is what an exact count
    // gives.
    const float expected = float(double(count - 5595137) / double(count));
    EXPECT_EQ(computeAlphaCoverage(values.data(), side, side, 1.0f, 0.5f, false, 0.0f, 1.0f), expected);
    EXPECT_EQ(CoverageCounter(values.data(), side, side, 0.5f, false, 0.0f, 1.0f).coverage(1.0f), expected);
}

// mode / 2 in the random-plane test picks these in order: 0 any, 1 finite, 2 unit.
enum class ValueSet { any, finite, unit };

// Values that stress the sorted search and the cell shortcuts: exact 0 and 1,
// signed zeros, values within a few units in the last place of the threshold;
// values outside 0..1 unless `unit`; NaN and infinities in `any`.
std::vector<float> stressValues(std::mt19937& random, uint64_t count, float threshold, ValueSet set)
{
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::uniform_int_distribution<int> kind(0, 11);
    std::uniform_int_distribution<int> unitKind(0, 4);
    std::vector<float> values(count);
    for (float& v : values) {
        int k = kind(random);
        // Outside `any`, a draw of NaN (5) or an infinity (7) is redrawn from kinds 0 to 4, and
        // for `unit` so is a value that may lie outside 0..1 (6).
        if ((set != ValueSet::any && (k == 5 || k == 7)) || (set == ValueSet::unit && k == 6))
            k = unitKind(random);
        switch (k) {
        case 0: v = 0.0f; break;
        case 1: v = 1.0f; break;
        case 2: v = -0.0f; break;
        // One float above the threshold when a second draw is below 6, half of 0..11; otherwise
        // one float below.
        case 3: v = std::nextafter(threshold, kind(random) < 6 ? 2.0f : -1.0f); break;
        case 4: v = threshold; break;
        case 5: v = kNaN; break;
        // Spread over -1..2, so about two thirds of these land outside 0..1.
        case 6: v = unit(random) * 3.0f - 1.0f; break;
        case 7: v = kind(random) == 0 ? kInf : -kInf; break;
        // Multiples of 1/16, from 0 up to 15/16.
        case 8: v = std::floor(unit(random) * 16.0f) / 16.0f; break;
        default: v = unit(random); break;
        }
    }
    return values;
}

TEST(CoverageCounter, GivesTheBitsOfThePlainScanOnRandomPlanes)
{
    std::mt19937 random(1234);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    // The sizes include single rows and columns, which have no bilinear cells, and the ranges
    // include a reversed one (0.7, 0.2) and a NaN lo, so the NaN and empty outcomes must match
    // too.
    const std::vector<std::pair<uint32_t, uint32_t>> sizes = {{1, 1}, {1, 9},   {9, 1},    {2, 2},
                                                              {3, 5}, {64, 64}, {257, 130}};
    const std::vector<std::pair<float, float>> ranges = {{0.0f, 1.0f},  {0.0f, 0.5f}, {0.5f, 1.0f}, {0.25f, 0.5f},
                                                         {-1.0f, 2.0f}, {0.7f, 0.2f}, {kNaN, 1.0f}};
    for (const auto& size : sizes) {
        for (const auto& range : ranges) {
            for (int mode = 0; mode < 6; ++mode) {
                const bool bilinear = mode % 2 != 0;
                const ValueSet set = ValueSet(mode / 2);
                const float threshold = unit(random);
                const std::vector<float> values =
                    stressValues(random, uint64_t(size.first) * size.second, threshold, set);
                SCOPED_TRACE(std::to_string(size.first) + "x" + std::to_string(size.second) + " range " +
                             std::to_string(range.first) + ".." + std::to_string(range.second) +
                             (bilinear ? " bilinear" : " plain") + " value set " + std::to_string(mode / 2));
                // One counter per plane, queried at many scales including 0 and -1; each result is
                // held to the plain scan with sameBits, not with ==.
                CoverageCounter counter(values.data(), size.first, size.second, threshold, bilinear, range.first,
                                        range.second);
                std::vector<float> scales = {0.0f, 1.0f, 4.0f, 0.5f, 2.0f, 1.0f / 3.0f, -1.0f};
                for (int i = 0; i < 40; ++i)
                    scales.push_back(unit(random) * 4.0f);
                for (float scale : scales) {
                    const float plain = computeAlphaCoverage(values.data(), size.first, size.second, scale, threshold,
                                                             bilinear, range.first, range.second);
                    ASSERT_TRUE(sameBits(counter.coverage(scale), plain)) << "scale " << scale;
                }
                const float target = unit(random);
                // The scale search is checked as well: findAlphaScale against findAlphaScaleWith
                // driven by the plain scan, at a random target.
                const float plainScale = findAlphaScaleWith(
                    [&](float scale) {
                        return computeAlphaCoverage(values.data(), size.first, size.second, scale, threshold, bilinear,
                                                    range.first, range.second);
                    },
                    target);
                EXPECT_TRUE(sameBits(findAlphaScale(values.data(), size.first, size.second, target, threshold, bilinear,
                                                    range.first, range.second),
                                     plainScale));
            }
        }
    }
}

// Near-threshold corners on a smooth ramp: the cells the shortcut must not take.
TEST(CoverageCounter, BilinearShortcutMatchesTheScanAtTheThreshold)
{
    const uint32_t width = 200, height = 3;
    std::vector<float> values(uint64_t(width) * height);
    // Start 200 floats below 0.5; each row then climbs one float per texel plus one more after
    // each odd x, 300 floats over 200 texels, so every row crosses 0.5 with neighbouring corners a
    // float or two apart.
    float v = 0.5f;
    for (uint32_t i = 0; i < width; ++i)
        v = std::nextafter(v, 0.0f);
    for (uint32_t y = 0; y < height; ++y) {
        float w = v;
        for (uint32_t x = 0; x < width; ++x) {
            values[y * width + x] = w;
            w = std::nextafter(w, 1.0f);
            if (x % 2)
                w = std::nextafter(w, 1.0f);
        }
    }
    // Scale 1 and the floats on either side of it.
    for (float scale : {1.0f, std::nextafter(1.0f, 2.0f), std::nextafter(1.0f, 0.0f)}) {
        CoverageCounter counter(values.data(), width, height, 0.5f, true, 0.0f, 1.0f);
        EXPECT_TRUE(sameBits(counter.coverage(scale),
                             computeAlphaCoverage(values.data(), width, height, scale, 0.5f, true, 0.0f, 1.0f)));
    }
}

TEST(FindAlphaScale, StopsAtOnceWhenTheCoverageIsAlreadyTheTarget)
{
    const std::vector<float> values = {0.2f, 0.7f, 0.3f, 0.9f};
    // Two of the four values exceed 0.5, so the coverage of 0.5 already equals the target and the
    // search returns 1 without moving.
    EXPECT_EQ(findAlphaScale(values.data(), 2, 2, 0.5f, 0.5f, false, 0.0f, 1.0f), 1.0f);
    // A level one texel wide has a NaN coverage in bilinear mode: scale 1.
    EXPECT_EQ(findAlphaScale(values.data(), 1, 4, 0.9f, 0.5f, true, 0.0f, 1.0f), 1.0f);
    // Everything must be covered: the search climbs towards the upper bound.
    const float scale = findAlphaScale(values.data(), 2, 2, 1.0f, 0.5f, false, 0.0f, 1.0f);
    // Full coverage needs 0.2 scaled above the threshold, that is a scale over 2.5.
    EXPECT_GT(scale * 0.2f, 0.5f);
}

std::unique_ptr<FloatImage> foliageImage(uint32_t side, uint32_t levels, uint32_t seed)
{
    auto image = makeImage(side, side, 4, levels);
    const std::vector<float> alpha = foliageMask(side, side, seed);
    for (uint64_t i = 0; i < alpha.size(); ++i) {
        image->data[i * 4 + 0] = 0.25f;
        image->data[i * 4 + 1] = 0.5f;
        image->data[i * 4 + 2] = 0.125f;
        image->data[i * 4 + 3] = alpha[i];
    }
    boxFilterChain(*image);
    return image;
}

std::unique_ptr<FloatImage> levelZeroCopy(const FloatImage& image)
{
    auto copy = makeImage(image.width, image.height, image.channels);
    std::memcpy(copy->data.get(), image.data.get(), uint64_t(image.width) * image.height * image.channels * 4);
    return copy;
}

float levelCoverage(const FloatImage& image, uint32_t level, float threshold, bool bilinear)
{
    const uint32_t width = mipDimension(image.width, level), height = mipDimension(image.height, level);
    auto alpha = extractChannel(getLevelData(image, level), width, height, 4, 3);
    return computeAlphaCoverage(alpha.get(), width, height, 1.0f, threshold, bilinear, 0.0f, 1.0f);
}

// Box filtering thins a foliage cut-out level by level; preservation brings each
// level's coverage back to the reference's within what 15 bisection steps reach.
// The median threshold governs every value and is always kept; a threshold
// below or above it moves only the values of its half, which is enough on this
// mask for {0.2, 0.5, 0.8} but not for 0.6 of {0.3, 0.6}, where the values the
// median 0.3 scaled below 0.5 are out of its reach.
TEST(PreserveAlphaCoverage, KeepsTheCoverageOfAFoliageMaskAcrossLevels)
{
    struct Case {
        std::vector<float> thresholds;
        std::vector<float> kept;  // thresholds whose coverage is held
    };
    const std::vector<Case> cases = {
        {{}, {0.5f}}, {{0.5f}, {0.5f}}, {{0.3f, 0.6f}, {0.3f}}, {{0.8f, 0.2f, 0.5f}, {0.2f, 0.5f, 0.8f}}};
    for (const Case& test : cases) {
        const std::vector<float>& thresholds = test.thresholds;
        SCOPED_TRACE(std::to_string(thresholds.size()) + " thresholds");
        // image is preserved against its own level-0 copy; before is an identical untouched image
        // that shows how much the box filter lost.
        auto image = foliageImage(256, 8, 7);
        auto reference = levelZeroCopy(*image);
        // With no thresholds, preservation works in bilinear mode around 0.5, as the kept list
        // {0.5} of the first case shows.
        const bool bilinear = thresholds.empty();
        auto before = foliageImage(256, 8, 7);
        preserveAlphaCoverage(*image, *reference, 3, thresholds);
        for (float threshold : test.kept) {
            const float target = levelCoverage(*reference, 0, threshold, bilinear);
            for (uint32_t level = 1; level <= 5; ++level) {  // down to 8 x 8
                SCOPED_TRACE("threshold " + std::to_string(threshold) + " level " + std::to_string(level));
                const float kept = levelCoverage(*image, level, threshold, bilinear);
                const float lost = levelCoverage(*before, level, threshold, bilinear);
                EXPECT_NEAR(kept, target, 0.02f);
                // Preservation must never leave a level further from the target than the
                // unpreserved filter did.
                EXPECT_LE(std::fabs(kept - target), std::fabs(lost - target));
            }
        }
        // Colour stays, an alpha of 1.0 stays, and no alpha leaves 0..1.
        for (uint64_t i = 0; i < chainTexels(256, 256, 8); ++i) {
            ASSERT_EQ(image->data[i * 4], 0.25f);
            ASSERT_EQ(image->data[i * 4 + 2], 0.125f);
            const float alpha = image->data[i * 4 + 3];
            ASSERT_TRUE(alpha >= 0.0f && alpha <= 1.0f) << i;
            // An alpha of exactly 1.0 lies outside every node's range, whose top is excluded, so
            // no scale may move it.
            if (before->data[i * 4 + 3] == 1.0f) {
                ASSERT_EQ(alpha, 1.0f) << i;
            }
        }
    }
}

// The preservation step by step as the algorithm states it: every level and
// node searched through the plain scan of an extracted plane, then scaled.
void preservePlainly(FloatImage& image, const FloatImage& reference, uint32_t channel,
                     const std::vector<float>& thresholds)
{
    const bool bilinear = thresholds.empty();
    // No thresholds means bilinear mode with the single threshold 0.5; thresholds are sorted
    // before the tree is planned.
    std::vector<float> sorted = bilinear ? std::vector<float>{0.5f} : thresholds;
    std::sort(sorted.begin(), sorted.end());
    std::vector<CoverageRange> nodes = planCoverageRanges(sorted);
    auto referencePlane =
        extractChannel(reference.data.get(), reference.width, reference.height, reference.channels, channel);
    for (CoverageRange& node : nodes) {
        // Each node's target is the reference plane's coverage at scale 1 over the full 0..1
        // range, not just over the node's own interval.
        node.targetCoverage = computeAlphaCoverage(referencePlane.get(), reference.width, reference.height, 1.0f,
                                                   node.threshold, bilinear, 0.0f, 1.0f);
    }
    // When the image is its own reference, level 0 is the target itself and is skipped; a separate
    // reference has level 0 searched too.
    for (uint32_t level = (&image == &reference) ? 1 : 0; level <= image.mipCount; ++level) {
        const uint32_t width = mipDimension(image.width, level), height = mipDimension(image.height, level);
        float* data = getLevelData(image, level);
        for (const CoverageRange& node : nodes) {
            // The plane is extracted anew for every node, because the node before has already
            // rescaled values of this level.
            auto plane = extractChannel(data, width, height, image.channels, channel);
            const float scale = findAlphaScaleWith(
                [&](float s) {
                    return computeAlphaCoverage(plane.get(), width, height, s, node.threshold, bilinear, node.lo,
                                                node.hi);
                },
                node.targetCoverage);
            for (uint64_t i = 0; i < uint64_t(width) * height; ++i) {
                float& v = data[i * image.channels + channel];
                // Only values in the node's [lo, hi) are scaled, and the product is clamped back
                // into lo..hi, so a value never leaves its node's interval and 1.0 is never moved.
                if (node.lo <= v && v < node.hi) {
                    const float product = v * scale;
                    v = product < node.lo ? node.lo : (product < node.hi ? product : node.hi);
                }
            }
        }
    }
}

TEST(PreserveAlphaCoverage, GivesTheBitsOfThePlainSteps)
{
    const std::vector<std::vector<float>> thresholdLists = {{}, {0.5f}, {0.3f, 0.6f}, {0.8f, 0.2f, 0.5f}};
    for (const std::vector<float>& thresholds : thresholdLists) {
        for (bool ownReference : {false, true}) {
            // The single-channel image holds only the foliage image's alpha, so the channel
            // searched is always the last one.
            for (uint32_t channels : {1u, 4u}) {
                SCOPED_TRACE(std::to_string(thresholds.size()) + " thresholds, " + std::to_string(channels) +
                             " channels" + (ownReference ? ", own reference" : ""));
                auto fast = foliageImage(128, 7, 19);
                if (channels == 1) {
                    auto alpha = makeImage(128, 128, 1, 7);
                    for (uint64_t i = 0; i < chainTexels(128, 128, 7); ++i)
                        alpha->data[i] = fast->data[i * 4 + 3];
                    fast = std::move(alpha);
                }
                auto plain = makeImage(128, 128, channels, 7);
                std::memcpy(plain->data.get(), fast->data.get(), chainTexels(128, 128, 7) * channels * 4);
                // A reference other than the image: level 0 thinned, so that it is searched too.
                auto reference = levelZeroCopy(*fast);
                // channels - 1 is the alpha in both layouts; thinning it by 0.8 makes the image's
                // level 0 differ from the reference.
                for (uint64_t i = 0; i < 128 * 128; ++i)
                    reference->data[i * channels + channels - 1] *= 0.8f;
                const uint32_t channel = channels - 1;
                preserveAlphaCoverage(*fast, ownReference ? *fast : *reference, channel, thresholds);
                preservePlainly(*plain, ownReference ? *plain : *reference, channel, thresholds);
                EXPECT_TRUE(sameBits(fast->data.get(), plain->data.get(), chainTexels(128, 128, 7) * channels));
            }
        }
    }
}

TEST(PreserveAlphaCoverage, AnImageThatIsItsOwnReferenceKeepsLevelZero)
{
    auto image = foliageImage(64, 6, 3);
    auto original = foliageImage(64, 6, 3);
    preserveAlphaCoverage(*image, *image, 3, {0.5f});
    // Level 0 is the first 64 x 64 x 4 values and must keep every bit; level 1 starts right after
    // them and must differ.
    EXPECT_TRUE(sameBits(image->data.get(), original->data.get(), 64 * 64 * 4));
    EXPECT_FALSE(sameBits(getLevelData(*image, 1), getLevelData(*original, 1), 32 * 32 * 4));

    // A separate reference whose coverage differs rescales level 0 as well.
    auto thinner = levelZeroCopy(*original);
    for (uint64_t i = 0; i < 64 * 64; ++i)
        thinner->data[i * 4 + 3] *= 0.5f;
    auto other = foliageImage(64, 6, 3);
    preserveAlphaCoverage(*other, *thinner, 3, {0.5f});
    EXPECT_FALSE(sameBits(other->data.get(), original->data.get(), 64 * 64 * 4));
}

TEST(PreserveAlphaCoverage, OneTexelWideLevelsKeepTheirValuesInBilinearMode)
{
    auto image = makeImage(1, 16, 1, 4);
    // Values i % 7 / 7 spread over 0..6/7. Every level of this 1 x 16 image is one texel wide, so
    // its bilinear coverage is NaN, the search keeps scale 1 and nothing changes.
    for (uint64_t i = 0; i < chainTexels(1, 16, 4); ++i)
        image->data[i] = float(i % 7) / 7.0f;
    auto original = makeImage(1, 16, 1, 4);
    std::memcpy(original->data.get(), image->data.get(), chainTexels(1, 16, 4) * 4);
    auto reference = makeImage(8, 8, 1);
    for (uint64_t i = 0; i < 64; ++i)
        reference->data[i] = float(i % 3) / 2.0f;
    preserveAlphaCoverage(*image, *reference, 0, {});
    EXPECT_TRUE(sameBits(image->data.get(), original->data.get(), chainTexels(1, 16, 4)));
}

TEST(PreserveAlphaCoverage, GivesTheSameBitsOnOneThreadAndOnAll)
{
    for (const std::vector<float>& thresholds : {std::vector<float>{}, std::vector<float>{0.3f, 0.5f, 0.7f}}) {
        std::unique_ptr<FloatImage> results[2];
        // Limit 1 runs on one thread and 0 on all, as the test's name has it; results[limit == 0]
        // keeps them at index 0 and 1.
        for (uint32_t limit : {1u, 0u}) {
            setParallelThreadLimit(limit);
            auto image = foliageImage(512, 9, 11);
            auto reference = levelZeroCopy(*image);
            for (uint64_t i = 0; i < 512 * 512; ++i)
                reference->data[i * 4 + 3] *= 0.9f;
            preserveAlphaCoverage(*image, *reference, 3, thresholds);
            results[limit == 0] = std::move(image);
        }
        // The limit goes back to 0, the value of the second pass, so later tests are not left on
        // one thread.
        setParallelThreadLimit(0);
        EXPECT_TRUE(sameBits(results[0]->data.get(), results[1]->data.get(), chainTexels(512, 512, 9) * 4));
    }
}

TEST(PreserveAlphaCoverage, NonFiniteThresholdsAreRefusedAndNeverUsed)
{
    testing_support::CapturingLogSink log;
    EXPECT_TRUE(checkAlphaCoverageThresholds({}));
    EXPECT_TRUE(checkAlphaCoverageThresholds({0.2f, 0.7f}));
    EXPECT_EQ(log.all(), "");
    // NaN and each infinity must each give exactly one error line, cleared between rounds.
    for (float bad : {kNaN, kInf, -kInf}) {
        log.lines.clear();
        EXPECT_FALSE(checkAlphaCoverageThresholds({0.5f, bad}));
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].level, LogLevel::error);
        EXPECT_EQ(log.lines[0].text, "Error: Mipmap alpha boost thresholds must be finite numbers.\n");
    }
    // Should one slip through, it is passed over rather than sorted.
    auto withNaN = foliageImage(64, 6, 5);
    auto plain = foliageImage(64, 6, 5);
    auto reference = levelZeroCopy(*plain);
    // Same image, same reference: the list with NaN and infinity must give the bits of {0.5}
    // alone.
    preserveAlphaCoverage(*withNaN, *reference, 3, {kNaN, 0.5f, kInf});
    preserveAlphaCoverage(*plain, *reference, 3, {0.5f});
    EXPECT_TRUE(sameBits(withNaN->data.get(), plain->data.get(), chainTexels(64, 64, 6) * 4));
}

TEST(PreserveAlphaCoverage, AChannelTheImageLacksChangesNothing)
{
    // The image has one channel but channel 3 is asked for; although the reference's 0.9 differs
    // from 0.3, every value must stay.
    auto image = makeImage(8, 8, 1, 3);
    for (uint64_t i = 0; i < chainTexels(8, 8, 3); ++i)
        image->data[i] = 0.3f;
    auto reference = makeImage(8, 8, 4);
    for (uint64_t i = 0; i < 64 * 4; ++i)
        reference->data[i] = 0.9f;
    preserveAlphaCoverage(*image, *reference, 3, {0.5f});
    for (uint64_t i = 0; i < chainTexels(8, 8, 3); ++i)
        EXPECT_EQ(image->data[i], 0.3f);
}

}  // namespace

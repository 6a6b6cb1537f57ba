/*
 * Exercises applyRoughnessCorrection, which makes the chosen channel of a source mip chain rougher
 * (lower) wherever the paired normal-map level holds shortened, averaged normals. The tests check
 * which normal-map level each source level is paired with by size. They check that each refusal
 * logs one line and leaves the source untouched, and they cover per-texel edge cases such as
 * zero-length normals or NaN values. They also cover the closed-form value on a bumpy map, where z
 * comes from for two-component maps, and equal bits on one thread and on all.
 */
#include "app/glimmark/prepare/roughness_correction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/thread/parallel_for.h"
#include "coverage_fixtures.h"
#include "support/test_support.h"

namespace {

using namespace coverage_fixtures;

constexpr NormalMapFormat kRg = NormalMapFormat::RG;
constexpr NormalMapFormat kRgb = NormalMapFormat::RGB;
constexpr RoughnessChannel kChannelR = RoughnessChannel::R;
constexpr RoughnessChannel kChannelA = RoughnessChannel::A;

// A float normal map whose every texel is (x, y, z, 1).
std::unique_ptr<FloatImage> normalMapOf(uint32_t width, uint32_t height, uint32_t mipCount, float x, float y, float z)
{
    // Fills every level of the chain, so each source level has a uniform normal to pair with.
    auto image = makeImage(width, height, 4, mipCount);
    for (uint64_t i = 0; i < chainTexels(width, height, mipCount); ++i) {
        image->data[i * 4 + 0] = x;
        image->data[i * 4 + 1] = y;
        image->data[i * 4 + 2] = z;
        image->data[i * 4 + 3] = 1.0f;
    }
    return image;
}

std::unique_ptr<FloatImage> sourceOf(uint32_t width, uint32_t height, uint32_t mipCount, float value)
{
    auto image = makeImage(width, height, 4, mipCount);
    // All four channels of every level take the value, so a change on any channel of any level is
    // seen.
    for (uint64_t i = 0; i < chainTexels(width, height, mipCount) * 4; ++i)
        image->data[i] = value;
    return image;
}

// The comparison is exact over all four channels of one level, so a value off by even one rounding
// step counts as changed.
bool levelUnchanged(const FloatImage& image, uint32_t level, float value)
{
    const uint64_t count = uint64_t(mipDimension(image.width, level)) * mipDimension(image.height, level) * 4;
    const float* data = getLevelData(image, level);
    for (uint64_t i = 0; i < count; ++i) {
        if (data[i] != value)
            return false;
    }
    return true;
}

// pairedNormalLevel is indexed by source level. Source level 0 is -1 in every case, because no
// case here corrects level 0 of the source.
struct PairingCase {
    const char* name;
    uint32_t sourceWidth, sourceHeight, sourceMips;
    uint32_t normalWidth, normalHeight, normalMips;
    // normal-map level paired with each source level (-1: not corrected)
    std::vector<int> pairedNormalLevel;
    const char* log;
};

// Only one normal-map level is shortened at a time (the others are unit
// normals, which change nothing), so the source level that changes names the
// pairing.
TEST(ApplyRoughnessCorrection, PairsLevelsOfTheSameSize)
{
    const std::string mismatch =
        "Warning: Dimension mismatch during roughness correction, proceeding with appropriate scaling.\n";
    // With a 512 source and a 256 normal map, source level 1 (256) pairs with normal level 0. With
    // a 512 normal map and a 256 source, source level 1 (128) pairs with normal level 2. A
    // normal-map level with no source level of its size, such as level 0 in the equal case,
    // changes nothing.
    const std::vector<PairingCase> cases = {
        {"equal sizes", 256, 256, 6, 256, 256, 6, {-1, 1, 2, 3, 4, 5, 6}, ""},
        {"larger source", 512, 512, 7, 256, 256, 6, {-1, 0, 1, 2, 3, 4, 5, 6}, mismatch.c_str()},
        {"larger normal map", 256, 256, 6, 512, 512, 7, {-1, 2, 3, 4, 5, 6, 7}, mismatch.c_str()},
        {"source of one level", 64, 64, 0, 64, 64, 3, {-1}, ""},
    };
    for (const PairingCase& test : cases) {
        SCOPED_TRACE(test.name);
        // x = y = 0 with z = 0.5 gives length 0.5 on the shortened level only; the unit normals
        // (0, 0, 1) on the other levels need no correction.
        for (uint32_t shortened = 0; shortened <= test.normalMips; ++shortened) {
            auto normal = normalMapOf(test.normalWidth, test.normalHeight, test.normalMips, 0.0f, 0.0f, 1.0f);
            const uint64_t count =
                uint64_t(mipDimension(test.normalWidth, shortened)) * mipDimension(test.normalHeight, shortened);
            for (uint64_t i = 0; i < count; ++i)
                getLevelData(*normal, shortened)[i * 4 + 2] = 0.5f;
            auto source = sourceOf(test.sourceWidth, test.sourceHeight, test.sourceMips, 0.75f);
            testing_support::CapturingLogSink log;
            // No z plane and an rgb format, so z is read from component 2.
            ASSERT_TRUE(applyRoughnessCorrection(*source, *normal, nullptr, kRgb, kChannelR));
            EXPECT_EQ(log.all(), test.log);
            for (uint32_t level = 0; level <= test.sourceMips; ++level) {
                const bool corrected = test.pairedNormalLevel[level] == int(shortened);
                EXPECT_EQ(levelUnchanged(*source, level, 0.75f), !corrected)
                    << "source level " << level << ", shortened normal level " << shortened;
            }
        }
    }
}

struct RefusalCase {
    const char* name;
    uint32_t sourceWidth, sourceHeight, sourceMips;
    uint32_t normalWidth, normalHeight, normalMips;
    RoughnessChannel channel;
    bool result;
    const char* log;
};

TEST(ApplyRoughnessCorrection, RefusalsChangeNothing)
{
    const std::vector<RefusalCase> cases = {
        {"normal map narrower than the smallest source level", 256, 256, 2, 16, 16, 2, kChannelR, false,
         "Error: Failed to do roughness correction (normal map image is too small).\n"},
        {"normal map without levels down to the source", 256, 256, 6, 512, 512, 0, kChannelR, false,
         "Error: Failed to do roughness correction (normal map has not enough mipmaps).\n"},
        {"different aspect", 256, 128, 6, 256, 256, 6, kChannelR, true,
         "Warning: Failed to do roughness correction (aspect ratio mismatch), disabling roughness correction.\n"},
        {"fewer normal-map levels", 256, 256, 6, 256, 256, 3, kChannelR, false,
         "Error: Failed to do roughness correction (normal map has too few mipmaps).\n"},
        {"channel below r", 256, 256, 6, 256, 256, 6, RoughnessChannel::NONE, false,
         "Internal Error: Failed to do roughness correction (invalid channel).\n"},
        {"channel above a", 256, 256, 6, 256, 256, 6, RoughnessChannel(6), false,
         "Internal Error: Failed to do roughness correction (invalid channel).\n"},
    };
    for (const RefusalCase& test : cases) {
        SCOPED_TRACE(test.name);
        // The normal (0.3, 0, 0.3) has length about 0.42, so any correction that ran would alter
        // the source; the unchanged checks show that none was applied. Only the aspect mismatch
        // returns true, with a warning; the other refusals return false.
        auto normal = normalMapOf(test.normalWidth, test.normalHeight, test.normalMips, 0.3f, 0.0f, 0.3f);
        auto source = sourceOf(test.sourceWidth, test.sourceHeight, test.sourceMips, 0.75f);
        testing_support::CapturingLogSink log;
        EXPECT_EQ(applyRoughnessCorrection(*source, *normal, nullptr, kRgb, test.channel), test.result);
        EXPECT_EQ(log.all(), test.log);
        for (uint32_t level = 0; level <= test.sourceMips; ++level)
            EXPECT_TRUE(levelUnchanged(*source, level, 0.75f));
    }
}

struct TexelCase {
    const char* name;
    float x, y, z;  // as stored
    bool unorm;
    float value;
    float expected;  // NaN: unchanged up to rounding
};

TEST(ApplyRoughnessCorrection, PerTexel)
{
    const float kSame = std::numeric_limits<float>::quiet_NaN();
    // (128, 128, 255) unpacks to (1/255, 1/255, 1), a length just over 1. It is treated as unit
    // length, so the value stays.
    const std::vector<TexelCase> cases = {
        {"unit normal", 0.6f, 0.0f, 0.8f, false, 0.3f, kSame},
        {"8-bit (128, 128, 255) is about unit length", 128 / 255.0f, 128 / 255.0f, 1.0f, true, 0.6f, kSame},
        {"smoothness 0 stays 0", 0.2f, 0.0f, 0.2f, false, 0.0f, 0.0f},
        // A vanishing average normal has no variance estimate: the limit is 0.
        {"zero-length normal", 0.0f, 0.0f, 0.0f, false, 0.7f, 0.0f},
        {"zero-length normal, smoothness 0", 0.0f, 0.0f, 0.0f, false, 0.0f, 0.0f},
        {"zero-length 8-bit normal", 0.5f, 0.5f, 0.5f, true, 1.0f, 0.0f},
        {"tiny normal", 1e-30f, 0.0f, 0.0f, false, 0.5f, 0.0f},
        {"NaN value", 0.0f, 0.0f, 1.0f, false, std::numeric_limits<float>::quiet_NaN(), 0.0f},
    };
    for (const TexelCase& test : cases) {
        SCOPED_TRACE(test.name);
        // An 8 x 8 chain of three levels; the check reads texel 0 of level 1, the first level that
        // is corrected.
        auto normal = normalMapOf(8, 8, 3, test.x, test.y, test.z);
        normal->unormSource = test.unorm ? 1 : 0;
        auto source = sourceOf(8, 8, 3, test.value);
        ASSERT_TRUE(applyRoughnessCorrection(*source, *normal, nullptr, kRgb, kChannelR));
        const float corrected = getLevelData(*source, 1)[0];
        if (std::isnan(test.expected))
            EXPECT_NEAR(corrected, test.value, 1e-6f);
        else
            EXPECT_EQ(corrected, test.expected);
        // Even a NaN input value must come out as a number; that case expects 0.
        EXPECT_FALSE(std::isnan(corrected));
    }
}

// Averaged normals shorten and make a rougher (lower) value, as the variance
// form of the correction says: a2' = (a2 + 2h(1 - a2)) / (1 + 2h(1 - a2)).
TEST(ApplyRoughnessCorrection, BumpyNormalMapsRoughenTheLowerLevels)
{
    // Fixed seeds keep the expected means reproducible.
    std::mt19937 random(17);
    std::normal_distribution<float> slope(0.0f, 0.6f);
    // A 64 x 64 map with four further levels; only level 0 is written here, and boxFilterChain
    // derives the rest.
    auto normal = makeImage(64, 64, 4, 4);  // down to 4 x 4
    for (uint64_t i = 0; i < 64 * 64; ++i) {
        // Each slope pair becomes a unit normal tilted away from +z, which is then packed as (n +
        // 1) / 2.
        const float x = slope(random), y = slope(random), length = std::sqrt(x * x + y * y + 1.0f);
        // stored as 8-bit-style unorm values
        normal->data[i * 4 + 0] = (x / length + 1.0f) * 0.5f;
        normal->data[i * 4 + 1] = (y / length + 1.0f) * 0.5f;
        normal->data[i * 4 + 2] = (1.0f / length + 1.0f) * 0.5f;
        normal->data[i * 4 + 3] = 1.0f;
    }
    normal->unormSource = 1;
    boxFilterChain(*normal);
    auto source = sourceOf(64, 64, 4, 0.8f);
    ASSERT_TRUE(applyRoughnessCorrection(*source, *normal, nullptr, kRgb, kChannelA));
    EXPECT_TRUE(levelUnchanged(*source, 0, 0.8f));
    double previousMean = 0.8;
    for (uint32_t level = 1; level <= 4; ++level) {
        const uint64_t count = uint64_t(mipDimension(64, level)) * mipDimension(64, level);
        double mean = 0.0;
        for (uint64_t i = 0; i < count; ++i) {
            const float* n = getLevelData(*normal, level) + i * 4;
            // The expected value is recomputed from the filtered normal. It is unpacked, its
            // length is clamped to 1, and h = (1 - len) / len less a 4e-5 margin is floored at 0,
            // so near-unit normals give h = 0.
            const double x = 2.0 * n[0] - 1.0, y = 2.0 * n[1] - 1.0, z = 2.0 * n[2] - 1.0;
            const double len = std::min(1.0, std::sqrt(x * x + y * y + z * z));
            const double h = std::max(0.0, (1.0 - len) / len - 4e-5);
            // Smoothness 0.8 gives a2 = (1 - 0.8)^4 = 0.0016. With h = 0 the formula returns
            // 0.0016, and 1 - 0.0016^0.25 = 0.8 again.
            const double a2 = std::pow(1.0 - 0.8, 4.0);
            const double a2Corrected = (a2 + 2.0 * h * (1.0 - a2)) / (1.0 + 2.0 * h * (1.0 - a2));
            const float* texel = getLevelData(*source, level) + i * 4;
            ASSERT_NEAR(texel[3], 1.0 - std::pow(a2Corrected, 0.25), 2e-5) << "level " << level << " texel " << i;
            // The correction may only roughen: no texel ends above its input, up to 1e-6.
            ASSERT_LE(texel[3], 0.8f + 1e-6f);
            EXPECT_EQ(texel[0], 0.8f);  // other channels untouched
            EXPECT_EQ(texel[2], 0.8f);
            mean += texel[3];
        }
        mean /= double(count);
        // Averaging more random normals shortens them more, until their mean dominates.
        EXPECT_LT(mean, 0.7) << "level " << level;
        // The mean may rise by at most 0.005 from one level to the next.
        EXPECT_LT(mean, previousMean + 0.005) << "level " << level;
        previousMean = mean;
    }

    // A flat map box-filters to unit normals at every level: nothing changes.
    auto flat = normalMapOf(64, 64, 4, 0.5f, 0.5f, 1.0f);
    flat->unormSource = 1;
    auto smooth = sourceOf(64, 64, 4, 0.8f);
    ASSERT_TRUE(applyRoughnessCorrection(*smooth, *flat, nullptr, kRgb, kChannelA));
    for (uint32_t level = 0; level <= 4; ++level) {
        for (uint64_t i = 0; i < uint64_t(mipDimension(64, level)) * mipDimension(64, level); ++i) {
            EXPECT_NEAR(getLevelData(*smooth, level)[i * 4 + 3], 0.8f, 1e-6f);
        }
    }
}

// An "rg" map takes z from its plane (never unpacked); without a plane, or for
// an "rgb" map, component 2 is used.
TEST(ApplyRoughnessCorrection, TwoComponentMapsTakeZFromTheirPlane)
{
    // This unpacks to (0, 0, 0), a zero-length normal that corrects to 0 unless a z of 1 from the
    // plane replaces component 2.
    auto normal = normalMapOf(8, 8, 3, 0.5f, 0.5f, 0.5f);  // packed (0, 0, 0)
    normal->unormSource = 1;
    auto plane = makeImage(8, 8, 1, 3);
    for (uint64_t i = 0; i < chainTexels(8, 8, 3); ++i)
        plane->data[i] = 1.0f;
    struct Case {
        NormalMapFormat format;
        const FloatImage* z;
        float expected;
    };
    // rg with the plane gives (0, 0, 1), a unit normal, so 0.6 stays. rg without a plane and rgb
    // with one both read component 2, the zero-length case, and give 0.
    for (const Case& test : {Case{kRg, plane.get(), 0.6f}, Case{kRg, nullptr, 0.0f}, Case{kRgb, plane.get(), 0.0f}}) {
        auto source = sourceOf(8, 8, 3, 0.6f);
        ASSERT_TRUE(applyRoughnessCorrection(*source, *normal, test.z, test.format, kChannelR));
        // Level 3 is the single 1 x 1 texel of the 8 x 8 chain.
        EXPECT_NEAR(getLevelData(*source, 3)[0], test.expected, 1e-6f)
            << int32_t(test.format) << (test.z ? " plane" : "");
    }
}

TEST(ApplyRoughnessCorrection, GivesTheSameBitsOnOneThreadAndOnAll)
{
    std::mt19937 random(3);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    auto normal = makeImage(512, 512, 4, 7);
    for (uint64_t i = 0; i < 512 * 512 * 4; ++i)
        normal->data[i] = unit(random);
    normal->unormSource = 1;
    boxFilterChain(*normal);
    std::unique_ptr<FloatImage> results[2];
    // Limit 1 runs first, then 0 for all threads; results[0] holds the one-thread run and
    // results[1] the other.
    for (uint32_t limit : {1u, 0u}) {
        setParallelThreadLimit(limit);
        auto source = makeImage(512, 512, 4, 7);
        // A fresh engine with the same seed gives both runs identical source values.
        std::mt19937 values(5);
        for (uint64_t i = 0; i < chainTexels(512, 512, 7) * 4; ++i)
            source->data[i] = unit(values);
        ASSERT_TRUE(applyRoughnessCorrection(*source, *normal, nullptr, kRgb, kChannelA));
        results[limit == 0] = std::move(source);
    }
    // Restores the unlimited setting so later tests are not held to one thread.
    setParallelThreadLimit(0);
    EXPECT_TRUE(sameBits(results[0]->data.get(), results[1]->data.get(), chainTexels(512, 512, 7) * 4));
}

}  // namespace

/*
 * Checks normalizeNormals and computeNormalZ on hand-made texels. 8-bit sources are unpacked from
 * [0, 1] to [-1, 1] before the length is taken and packed back afterwards. A two-component map
 * gets its z from a separate plane. Both functions must give bit-identical results on one thread
 * and on eight.
 */
#include "app/glimmark/prepare/normal_map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "prepare_test_util.h"

namespace {

using namespace prepare_test;

TEST(NormalizeNormals, RgbTexels)
{
    struct Case {
        const char* name;
        std::vector<float> in;
        bool unorm;
        std::vector<float> out;
        float tolerance;
    };
    // The 8-bit value 128 as a unorm float unpacks to 2 * 128/255 - 1 = 1/255, about 0.0039. For
    // (128, 128, 128) the unit vector is 1/sqrt(3) = 0.57735 per component, which packs back as
    // 0.57735 * 0.5 + 0.5 = 0.78868.
    const float n8 = 128.0f / 255.0f;
    const Case cases[] = {
        // Unpacked (1, 0.0039, 0.0039): length^2 about 1.00003.
        {"8-bit (255, 128, 128)", {1.0f, n8, n8, 0.25f}, true, {0.99999f, 0.50196f, 0.50196f, 0.25f}, 1e-5f},
        // Unpacked length^2 about 0.000046, above 1e-6: the unit vector along (1, 1, 1).
        {"8-bit (128, 128, 128)", {n8, n8, n8, 1.0f}, true, {0.78868f, 0.78868f, 0.78868f, 1.0f}, 1e-5f},
        {"float zero vector stays", {0.0f, 0.0f, 0.0f, 0.5f}, false, {0.0f, 0.0f, 0.0f, 0.5f}, 0.0f},
        {"float (3, 0, 4)", {3.0f, 0.0f, 4.0f, 7.0f}, false, {0.6f, 0.0f, 0.8f, 7.0f}, 1e-7f},
        {"tiny vector left as it is", {0.0005f, 0.0f, 0.0f, 1.0f}, false, {0.0005f, 0.0f, 0.0f, 1.0f}, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> values = c.in;
        // One texel at a time; an rgb map takes no z plane, so nullptr is passed.
        normalizeNormals(values.data(), 1, c.unorm, NormalMapFormat::RGB, nullptr);
        for (size_t i = 0; i < 4; ++i)
            EXPECT_NEAR(values[i], c.out[i], c.tolerance) << i;
        // Alpha is compared exactly, not within the case's tolerance.
        EXPECT_EQ(values[3], c.in[3]) << "alpha untouched";
    }
}

TEST(NormalizeNormals, RgWithItsZPlane)
{
    // Packed (0.8, 0.5) of an 8-bit map: unpacked (0.6, 0), with z 0.4.
    std::vector<float> values = {0.8f, 0.5f, 0.33f, 0.9f};
    std::vector<float> z = {0.4f};
    // Unpacked x = 2 * 0.8 - 1 = 0.6 and y = 2 * 0.5 - 1 = 0. The length sqrt(0.52) is about
    // 0.721, so x becomes about 0.832 and packs to about 0.916, while y stays 0.5 and component 2
    // is left alone for this format.
    normalizeNormals(values.data(), 1, true, NormalMapFormat::RG, z.data());
    const float length = std::sqrt(0.6f * 0.6f + 0.4f * 0.4f);
    EXPECT_NEAR(values[0], (0.6f / length) * 0.5f + 0.5f, 1e-6f);
    EXPECT_NEAR(values[1], 0.5f, 1e-6f);
    EXPECT_NEAR(z[0], 0.4f / length, 1e-6f);  // z is never packed
    EXPECT_EQ(values[2], 0.33f);
    EXPECT_EQ(values[3], 0.9f);

    // Without z values, or with an unknown format, nothing changes.
    std::vector<float> untouched = {3.0f, 4.0f, 5.0f, 6.0f};
    normalizeNormals(untouched.data(), 1, false, NormalMapFormat::RG, nullptr);
    normalizeNormals(untouched.data(), 1, false, NormalMapFormat::UNSET, nullptr);
    EXPECT_EQ(untouched, (std::vector<float>{3.0f, 4.0f, 5.0f, 6.0f}));
}

TEST(ComputeNormalZ, ReconstructsZOfLevelZero)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Float source: (0, 0) gives 1, (0.8, 0.8) gives 1 - 1.28 < 0, so 0; NaN stays NaN.
    std::unique_ptr<FloatImage> map =
        makeFloatImage(3, 1, 1, 4, 1, {0.0f, 0.0f, 9, 9, 0.8f, 0.8f, 9, 9, nan, 0.0f, 9, 9, 5, 5, 5, 5, 5, 5, 5, 5});
    // Only level 0 is reconstructed, so the 5s of the map's second level must not reach the
    // result, which holds three floats and no chain.
    std::unique_ptr<FloatImage> z = computeNormalZ(*map, NormalMapFormat::RG);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->width, 3u);
    EXPECT_EQ(z->height, 1u);
    EXPECT_EQ(z->mipCount, 0u);
    EXPECT_EQ(z->channels, 1u);
    EXPECT_EQ(z->unormSource, 0);
    ASSERT_EQ(getFloatCount(*z), 3u);
    EXPECT_EQ(z->data[0], 1.0f);
    EXPECT_EQ(z->data[1], 0.0f);
    EXPECT_TRUE(std::isnan(z->data[2]));

    // Packed 8-bit components are unpacked first: (0.5, 0.5) is (0, 0).
    map->unormSource = 1;
    map->data[0] = map->data[1] = 0.5f;
    z = computeNormalZ(*map, NormalMapFormat::RG);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->data[0], 1.0f);

    EXPECT_EQ(computeNormalZ(*map, NormalMapFormat::RGB), nullptr) << "an rgb map has no z plane";
}

TEST(NormalMapThreads, SameBytesOnOneAndManyThreads)
{
    const std::vector<float> values = randomFloats(256 * 200 * 4, 8);
    // The lambda rebuilds its inputs on every call, because both normalizeNormals calls change the
    // map in place.
    auto [one, many] = onOneAndManyThreads([&] {
        std::unique_ptr<FloatImage> map = makeFloatImage(256, 200, 1, 4, 0, values);
        map->unormSource = 1;
        std::unique_ptr<FloatImage> z = computeNormalZ(*map, NormalMapFormat::RG);
        normalizeNormals(map->data.get(), 256 * 200, true, NormalMapFormat::RG, z->data.get());
        normalizeNormals(map->data.get(), 256 * 200, true, NormalMapFormat::RGB, nullptr);
        std::vector<float> all = imageValues(*map);
        const std::vector<float> zs = imageValues(*z);
        all.insert(all.end(), zs.begin(), zs.end());
        return all;
    });
    EXPECT_TRUE(sameBits(one, many));
}

}  // namespace

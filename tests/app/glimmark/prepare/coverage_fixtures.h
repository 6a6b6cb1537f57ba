// Float images for the coverage, distance-field and roughness tests: chains
// built by a plain box filter, a foliage-like alpha mask, bit comparison.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "app/glimmark/prepare/float_image.h"

namespace coverage_fixtures {

// Texels of a 2D chain with `mipCount` levels below level 0.
inline uint64_t chainTexels(uint32_t width, uint32_t height, uint32_t mipCount)
{
    return mipChainTexelCount(width, height, 1, mipCount);
}

// A 2D image with `mipCount` levels below level 0, all zero.
inline std::unique_ptr<FloatImage> makeImage(uint32_t width, uint32_t height, uint32_t channels, uint32_t mipCount = 0)
{
    auto image = std::make_unique<FloatImage>();
    image->width = width;
    image->height = height;
    image->channels = channels;
    image->mipCount = mipCount;
    image->data.reset(new float[chainTexels(width, height, mipCount) * channels]());
    return image;
}

// Levels 1 to mipCount made from level 0 by 2 x 2 means (a stand-in for the
// mip-chain builder, enough to make realistic levels).
inline void boxFilterChain(FloatImage& image)
{
    for (uint32_t level = 1; level <= image.mipCount; ++level) {
        const uint32_t sw = mipDimension(image.width, level - 1), sh = mipDimension(image.height, level - 1);
        const uint32_t dw = mipDimension(image.width, level), dh = mipDimension(image.height, level);
        const float* source = getLevelData(image, level - 1);
        float* target = getLevelData(image, level);
        for (uint32_t y = 0; y < dh; ++y) {
            for (uint32_t x = 0; x < dw; ++x) {
                const uint32_t x0 = 2 * x, x1 = std::min(2 * x + 1, sw - 1);
                const uint32_t y0 = 2 * y, y1 = std::min(2 * y + 1, sh - 1);
                for (uint32_t c = 0; c < image.channels; ++c) {
                    auto at = [&](uint32_t sx, uint32_t sy) {
                        return source[(uint64_t(sy) * sw + sx) * image.channels + c];
                    };
                    target[(uint64_t(y) * dw + x) * image.channels + c] =
                        (at(x0, y0) + at(x1, y0) + at(x0, y1) + at(x1, y1)) * 0.25f;
                }
            }
        }
    }
}

// Leaves: 300 rotated ellipses scattered with holes between them, sized with
// the image; alpha is the fraction of a texel's 4 x 4 subsamples inside a leaf,
// so edges are antialiased as in a painted cut-out.
inline std::vector<float> foliageMask(uint32_t width, uint32_t height, uint32_t seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<uint16_t> inside(uint64_t(width) * height, 0);  // one bit per subsample
    for (uint32_t leaf = 0; leaf < 300; ++leaf) {
        const float angle = unit(random) * 3.14159265f;
        const float a = (0.02f + 0.05f * unit(random)) * float(width);
        const float b = a * (0.2f + 0.25f * unit(random));
        const float cx = unit(random) * float(width), cy = unit(random) * float(height);
        const float cosAngle = std::cos(angle), sinAngle = std::sin(angle);
        const int64_t x0 = std::max<int64_t>(0, int64_t(cx - a) - 1);
        const int64_t x1 = std::min<int64_t>(width - 1, int64_t(cx + a) + 1);
        const int64_t y0 = std::max<int64_t>(0, int64_t(cy - a) - 1);
        const int64_t y1 = std::min<int64_t>(height - 1, int64_t(cy + a) + 1);
        for (int64_t y = y0; y <= y1; ++y) {
            for (int64_t x = x0; x <= x1; ++x) {
                uint16_t bits = 0;
                for (uint32_t s = 0; s < 16; ++s) {
                    const float dx = float(x) + (float(s % 4) + 0.5f) * 0.25f - cx;
                    const float dy = float(y) + (float(s / 4) + 0.5f) * 0.25f - cy;
                    const float u = (dx * cosAngle + dy * sinAngle) / a;
                    const float v = (dy * cosAngle - dx * sinAngle) / b;
                    if (u * u + v * v <= 1.0f)
                        bits = uint16_t(bits | (1u << s));
                }
                inside[uint64_t(y) * width + uint64_t(x)] |= bits;
            }
        }
    }
    std::vector<float> alpha(inside.size());
    for (uint64_t i = 0; i < inside.size(); ++i)
        alpha[i] = float(__builtin_popcount(inside[i])) / 16.0f;
    return alpha;
}

inline bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

inline bool sameBits(const float* a, const float* b, uint64_t count)
{
    return std::memcmp(a, b, count * sizeof(float)) == 0;
}

}  // namespace coverage_fixtures

// Level sizes and positions inside a FloatImage chain, in 64-bit texel counts.
// The chain must already exist in memory, so its counts cannot overflow 64 bits.
#pragma once

#include <algorithm>
#include <cstdint>

#include "app/glimmark/prepare/float_image.h"

namespace chain_levels {

// max(1, size >> level); shifts of 32 or more give 1 rather than undefined behaviour.
inline uint32_t levelSize(uint32_t size, uint32_t level) { return level >= 32 ? 1u : std::max(1u, size >> level); }

inline uint64_t levelTexelCount(uint32_t width, uint32_t height, uint32_t depth, uint32_t level)
{
    return uint64_t(levelSize(width, level)) * levelSize(height, level) * levelSize(depth, level);
}

inline uint64_t levelTexelCount(const FloatImage& image, uint32_t level)
{
    return levelTexelCount(image.width, image.height, image.depth, level);
}

// Texels of the levels above `level`.
inline uint64_t levelTexelOffset(const FloatImage& image, uint32_t level)
{
    uint64_t offset = 0;
    for (uint32_t i = 0; i < level; ++i) offset += levelTexelCount(image, i);
    return offset;
}

}  // namespace chain_levels

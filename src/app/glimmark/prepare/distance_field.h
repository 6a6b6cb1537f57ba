// Signed distance fields of an alpha or coverage channel.
#pragma once

#include <cstdint>
#include <memory>

#include "app/glimmark/prepare/float_image.h"

// Copies coverage into result, then computeDistanceField on it.
void computeSignedDistances(const float* coverage, uint32_t width, uint32_t height, float* result);

// In: coverage 0..1; out: signed distances in texels, positive outside the
// shape, negative inside.
void computeDistanceField(uint32_t width, uint32_t height, float* values);

// result has (width / factor) x (height / factor) values.
void downsampleDistanceField(const float* coverage, const float* distances, uint32_t width, uint32_t height,
                             uint32_t factor, float* result);

// The distance-field image of `image` (four channels, chain built) from the
// full-resolution `reference`; plane, when given, holds the field already
// computed at the reference's size. Null after a logged error (a width W that
// is not finite and positive).
// With hasLevels each level's field comes from that level's own coverage.
// Without, every level comes from the reference's full-resolution field,
// reduced by the power of two that takes both its sides to the level's, or
// resampled to the level's size where no such power exists.
// The outside and inside transforms, and the levels, run on separate threads;
// the results do not depend on the thread count.
std::unique_ptr<FloatImage> buildDistanceFieldMips(const FloatImage& image, const FloatImage& reference,
                                                   const float* plane, float W, uint32_t channel, bool hasLevels);

// Signed distance fields of an alpha or coverage channel.
#pragma once

#include <cstdint>
#include <memory>

#include "app/glimmark/prepare/float_image.h"

// Copies coverage into result, then computeDistanceField on it.
void computeSignedDistances(const float* coverage, uint32_t width, uint32_t height, float* result);

// In: coverage 0..1; out: signed distances in texels.
void computeDistanceField(uint32_t width, uint32_t height, float* values);

// result has (width / factor) x (height / factor) values.
void downsampleDistanceField(const float* coverage, const float* distances, uint32_t width, uint32_t height,
                             uint32_t factor, float* result);

// The distance-field image of `image` (four channels, chain built) from the
// full-resolution `reference`; plane, when given, holds the field already
// computed at the reference's size. Null after a logged error.
std::unique_ptr<FloatImage> buildDistanceFieldMips(const FloatImage& image, const FloatImage& reference,
                                                   const float* plane, float W, uint32_t channel, bool hasLevels);

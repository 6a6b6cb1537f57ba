// Alpha-test coverage preservation across mip levels.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "app/glimmark/prepare/float_image.h"

// Component `channel` of each texel of a width x height level whose texels are
// `stride` floats apart; all zeros when channel >= stride.
std::unique_ptr<float[]> extractChannel(const float* source, uint32_t width, uint32_t height, uint32_t stride,
                                        uint32_t channel);

// The covered fraction (0..1) of values scaled by `scale` against `threshold`.
float computeAlphaCoverage(const float* values, uint32_t width, uint32_t height, float scale, float threshold,
                           bool bilinear, float lo, float hi);

// The scale that brings the coverage of values closest to targetCoverage.
float findAlphaScale(const float* values, uint32_t width, uint32_t height, float targetCoverage, float threshold,
                     bool bilinear, float lo, float hi);

// Rescales `channel` of the image's levels below level 0 in place so that each
// keeps the coverage that `reference` has at level 0, for every threshold.
void preserveAlphaCoverage(FloatImage& image, const FloatImage& reference, uint32_t channel,
                           const std::vector<float>& thresholds);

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

// False, after an error line, when a threshold is not a finite number (NaN or an
// infinity, as a settings text such as "nan" reads); preserveAlphaCoverage
// passes over such thresholds, so callers check them first.
bool checkAlphaCoverageThresholds(const std::vector<float>& thresholds);

// Rescales `channel` of the image's levels below level 0 in place so that each
// keeps the coverage that `reference` has at level 0, for every threshold.
// An empty threshold list means 0.5, measured between texel centres (bilinear);
// given thresholds are measured per texel. Level 0 is rescaled too unless the
// image is its own reference. 2D images only.
void preserveAlphaCoverage(FloatImage& image, const FloatImage& reference, uint32_t channel,
                           const std::vector<float>& thresholds);

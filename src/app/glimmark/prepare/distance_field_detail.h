// The plain forms of the distance transform and of the field reduction,
// without their shortcuts (repeated candidates passed over, ring distances
// computed once per place); tests and the benchmark hold the fast forms to
// their bits.
#pragma once

#include <cstdint>

void computeDistanceFieldPlain(uint32_t width, uint32_t height, float* values);

void downsampleDistanceFieldPlain(const float* coverage, const float* distances, uint32_t width, uint32_t height,
                                  uint32_t factor, float* result);

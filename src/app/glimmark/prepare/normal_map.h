// Float images as fields of tangent-space normal vectors: "rgb" maps hold x, y
// and z in the first three components, "rg" maps x and y, with z implied. Texels
// are four floats apart; the fourth component is never touched.
// With unormSource a stored component c means the coordinate 2c - 1.
#pragma once

#include <cstdint>
#include <memory>

#include "app/glimmark/prepare/float_image.h"
#include "app/glimmark/job/texture_job.h"

// The z of every level-0 texel of a four-channel "rg" map, sqrt(max(0, 1 - x^2
// - y^2)), as a one-channel plane of the image's size with no levels below.
// Null for any other format, and after a logged allocation failure.
std::unique_ptr<FloatImage> computeNormalZ(const FloatImage& image, NormalMapFormat normalMapFormat);

// Rescales texelCount vectors (four floats apart) to unit length in place;
// vectors with a squared length of 1e-6 or less are left as they are. For an
// "rg" map the z values come from and go back to zValues (never packed);
// without them, or for another format, nothing changes.
void normalizeNormals(float* values, uint64_t texelCount, bool unormSource, NormalMapFormat normalMapFormat,
                      float* zValues);

// Roughness correction of one channel from the normal map's variance.
#pragma once

#include <cstdint>

#include "app/glimmark/prepare/float_image.h"
#include "app/glimmark/job/texture_job.h"

// An RG normal map takes z from normalZ when given. roughnessChannel: R to A.
// Changes that channel of source in place; false after a logged error.
bool applyRoughnessCorrection(FloatImage& source, const FloatImage& normalMap, const FloatImage* normalZ,
                              NormalMapFormat normalMapFormat, RoughnessChannel roughnessChannel);

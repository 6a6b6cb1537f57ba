// Roughness from normal variance: box-filtered normals shorten where their
// directions differ, and the shortening estimates the variance of the normals
// (M. Toksvig, "Mipmapping Normal Maps", journal of graphics tools 10(3), 2005),
// which widens the specular lobe. With r = 1 - smoothness and a2 = r^4, the
// corrected a2' = (a2 + 2h(1 - a2)) / (1 + 2h(1 - a2)), per texel.
#include "app/glimmark/prepare/roughness_correction.h"

#include <algorithm>
#include <cmath>

#include "base/log/log.h"
#include "base/thread/parallel_for.h"

namespace {

constexpr uint64_t kTexelsPerTask = 1u << 15;

// Halvings of `size` until it is no greater than `limit`; at most 32, as the
// value reaches 0.
uint32_t halvingsToReach(uint32_t size, uint32_t limit)
{
    uint32_t halvings = 0;
    for (uint32_t value = size; value > limit; value >>= 1)
        ++halvings;
    return halvings;
}

// The corrected channel value for a normal of (unpacked) components x, y, z.
inline float correctedValue(float s, float x, float y, float z)
{
    const float length = std::sqrt(x * x + y * y + z * z);
    const float len = length < 1.0f ? length : 1.0f;
    const float h = std::max(0.0f, (1.0f - len) / len - 4e-5f);
    const float r = 1.0f - s;
    const float a2 = (r * r) * (r * r);
    const float k = 2.0f * h * (a2 - 1.0f);
    // A vanishing normal (h infinite, or k overflowing) leaves the formula
    // without a number; its limit is full roughness, 0.
    if (std::isinf(k) || std::isinf(h))
        return 0.0f;
    const float a2Corrected = (k - a2) / (k - 1.0f);
    const float value = 1.0f - std::pow(a2Corrected, 0.25f);
    // Clamped to 0..1, a NaN (from a NaN value) to 0.
    return std::min(1.0f, std::max(0.0f, value));
}

}  // namespace

bool applyRoughnessCorrection(FloatImage& source, const FloatImage& normalMap, const FloatImage* normalZ,
                              NormalMapFormat normalMapFormat, RoughnessChannel roughnessChannel)
{
    Log& log = Log::getInstance();
    const uint64_t sourceLevels = uint64_t(source.mipCount) + 1;
    const uint64_t normalLevels = uint64_t(normalMap.mipCount) + 1;

    const uint32_t i = halvingsToReach(source.width, normalMap.width);
    if (i >= sourceLevels) {
        log.error("Error: Failed to do roughness correction (normal map image is too small).\n");
        return false;
    }
    const uint32_t t = halvingsToReach(normalMap.width, source.width);
    if (t >= normalLevels) {
        log.error("Error: Failed to do roughness correction (normal map has not enough mipmaps).\n");
        return false;
    }
    const bool mismatch = i != 0 || t != 0;
    // The source's level 0 is never changed.
    const uint32_t sourceStart = i == 0 ? 1 : i;
    const uint32_t normalStart = i == 0 ? t + 1 : 0;
    if (mipDimension(source.width, sourceStart) != mipDimension(normalMap.width, normalStart) ||
        mipDimension(source.height, sourceStart) != mipDimension(normalMap.height, normalStart)) {
        log.warning(
            "Warning: Failed to do roughness correction (aspect ratio mismatch), disabling roughness "
            "correction.\n");
        return true;
    }
    const int64_t sourceCount = int64_t(sourceLevels) - int64_t(sourceStart);
    const int64_t normalCount = int64_t(normalLevels) - int64_t(normalStart);
    if (sourceCount > normalCount) {
        log.error("Error: Failed to do roughness correction (normal map has too few mipmaps).\n");
        return false;
    }
    if (mismatch) {
        log.warning(
            "Warning: Dimension mismatch during roughness correction, proceeding with appropriate "
            "scaling.\n");
    }
    const int32_t channel = int32_t(roughnessChannel) - int32_t(RoughnessChannel::R);
    if (channel < 0 || roughnessChannel > RoughnessChannel::A || uint32_t(channel) >= source.channels) {
        log.error("Internal Error: Failed to do roughness correction (invalid channel).\n");
        return false;
    }
    const uint32_t component = uint32_t(channel);
    const bool useZ = normalMapFormat == NormalMapFormat::RG && normalZ != nullptr;

    // Paired levels have equal widths and heights; a depth or a z plane that
    // does not follow the normal map would pair texels of different levels.
    for (int64_t k = 0; k < sourceCount; ++k) {
        const uint32_t sourceLevel = uint32_t(sourceStart + k);
        const uint32_t normalLevel = uint32_t(normalStart + k);
        const uint64_t texels = getLevelTexelCount(source, sourceLevel);
        if (normalMap.channels < 3 || getLevelTexelCount(normalMap, normalLevel) != texels ||
            (useZ && (normalZ->channels != 1 || normalZ->mipCount < normalLevel ||
                      getLevelTexelCount(*normalZ, normalLevel) != texels))) {
            log.error("Internal Error: Failed to do roughness correction (normal map levels do not match).\n");
            return false;
        }
    }

    const bool unorm = normalMap.unormSource != 0;
    for (int64_t k = 0; k < sourceCount; ++k) {
        const uint32_t sourceLevel = uint32_t(sourceStart + k);
        const uint32_t normalLevel = uint32_t(normalStart + k);
        const uint64_t texels = getLevelTexelCount(source, sourceLevel);
        float* values = getLevelData(source, sourceLevel);
        const float* normals = getLevelData(normalMap, normalLevel);
        const float* z = useZ ? getLevelData(*normalZ, normalLevel) : nullptr;
        parallelFor(texels, kTexelsPerTask, [&](uint64_t begin, uint64_t end) {
            for (uint64_t texel = begin; texel < end; ++texel) {
                const float* n = normals + texel * normalMap.channels;
                float nx = n[0], ny = n[1], nz = n[2];
                if (unorm) {
                    nx = (nx + nx) - 1.0f;
                    ny = (ny + ny) - 1.0f;
                    nz = (nz + nz) - 1.0f;
                }
                if (z)
                    nz = z[texel];  // the plane holds z itself, never packed
                float& s = values[texel * source.channels + component];
                s = correctedValue(s, nx, ny, nz);
            }
        });
    }
    return true;
}

/*
 * Works out the implied z of "rg" normal maps and rescales normal vectors to unit length in place.
 * Both passes split their texels over the processors in blocks of kTexelsPerThread. When the image
 * came from a unorm source, stored components are unpacked as 2c - 1 before the arithmetic and
 * packed back afterwards. The z values in the plane are always plain coordinates. The plane that
 * computeNormalZ returns is the zValues that normalizeNormals reads and rewrites for each level of
 * an "rg" map.
 */
#include "app/glimmark/prepare/normal_map.h"

#include <algorithm>
#include <cmath>

#include "base/log/log.h"
#include "base/thread/parallel_for.h"

namespace {

constexpr uint64_t kTexelsPerThread = uint64_t(1) << 14;

// Same arithmetic as the roughness correction's unpacking, so both read identical coordinates; for
// example, 0.75 gives 0.5.
float unpack(float c) { return (c + c) - 1.0f; }

// The factor that brings a vector to unit length; 1 for vectors whose squared
// length is 1e-6 or less, which are left as they are.
float unitScale(float x, float y, float z)
{
    // The sum is grouped explicitly so every texel rounds in the same order.
    const float lengthSquared = (x * x + y * y) + z * z;
    // For example, (0.6, 0.8, 0) has a squared length of 1 and gets a factor of 1. A zero vector
    // keeps a factor of 1 instead of dividing by zero.
    return lengthSquared > 1e-6f ? 1.0f / std::sqrt(lengthSquared) : 1.0f;
}

}  // namespace

std::unique_ptr<FloatImage> computeNormalZ(const FloatImage& image, NormalMapFormat normalMapFormat)
{
    // "rgb" maps store z themselves, so no plane is needed; prepareImage accepts this null for any
    // format but "rg".
    if (normalMapFormat != NormalMapFormat::RG)
        return nullptr;
    if (image.channels != 4) {
        Log::getInstance().error("Internal Error: Normal z needs a four-channel image, not %u channels.\n",
                                 image.channels);
        return nullptr;
    }
    // One channel and no levels below level 0; further levels come from resampleMipChain and
    // buildMipChain.
    std::unique_ptr<FloatImage> plane = createFloatImage(image.width, image.height, image.depth, 0, 1);
    if (!plane)
        return nullptr;
    const uint64_t texels = mipLevelTexelCount(image.width, image.height, image.depth, 0);

    const float* source = image.data.get();
    float* z = plane->data.get();
    const bool unorm = image.unormSource != 0;
    parallelFor(texels, kTexelsPerThread, [&](uint64_t begin, uint64_t end) {
        for (uint64_t t = begin; t < end; ++t) {
            float x = source[4 * t];
            float y = source[4 * t + 1];
            if (unorm) {
                x = unpack(x);
                y = unpack(y);
            }
            // For example, x = 0.6 and y = 0.8 give s = 0 and z = 0. Pairs with x² + y² above 1
            // make s negative, and the clamp turns that into z = 0.
            const float s = (1.0f - x * x) - y * y;
            z[t] = std::sqrt(std::max(s, 0.0f));  // a NaN s stays NaN
        }
    });
    return plane;
}

void normalizeNormals(float* values, uint64_t texelCount, bool unormSource, NormalMapFormat normalMapFormat,
                      float* zValues)
{
    if (normalMapFormat == NormalMapFormat::RGB) {
        parallelFor(texelCount, kTexelsPerThread, [&](uint64_t begin, uint64_t end) {
            for (uint64_t t = begin; t < end; ++t) {
                float* v = values + 4 * t;
                float x = v[0], y = v[1], z = v[2];
                if (unormSource) {
                    x = unpack(x);
                    y = unpack(y);
                    z = unpack(z);
                }
                const float f = unitScale(x, y, z);
                x *= f;
                y *= f;
                z *= f;
                // Packs back into 0..1 only when the source was unpacked above.
                if (unormSource) {
                    x = (x + 1.0f) * 0.5f;
                    y = (y + 1.0f) * 0.5f;
                    z = (z + 1.0f) * 0.5f;
                }
                v[0] = x;
                v[1] = y;
                v[2] = z;
            }
        });
    } else if (normalMapFormat == NormalMapFormat::RG && zValues) {
        parallelFor(texelCount, kTexelsPerThread, [&](uint64_t begin, uint64_t end) {
            for (uint64_t t = begin; t < end; ++t) {
                float* v = values + 4 * t;
                // The plane's z is never unpacked, matching how computeNormalZ stored it.
                float x = v[0], y = v[1], z = zValues[t];
                if (unormSource) {
                    x = unpack(x);
                    y = unpack(y);
                }
                const float f = unitScale(x, y, z);
                x *= f;
                y *= f;
                z *= f;
                if (unormSource) {
                    x = x * 0.5f + 0.5f;
                    y = y * 0.5f + 0.5f;
                }
                v[0] = x;
                v[1] = y;
                // z goes back to the plane unpacked, so the next level filtered from it stays
                // consistent.
                zValues[t] = z;
            }
        });
    }
}

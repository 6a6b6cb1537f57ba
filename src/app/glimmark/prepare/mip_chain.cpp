/*
 * Plans and applies the downscale and mip generation of a FloatImage. planDownscale turns a
 * halving count or a factor into a list of level-0 sizes, each a multiple of 4 and at least 4.
 * resampleMipChain then resamples every level of the chain bilinearly to each planned size in
 * turn. buildMipChain rebuilds the levels below level 0 by 2x2 (or 2x2x2) box averaging, and can
 * renormalize normal maps level by level. Work inside one level is split by rows through
 * parallelFor, and each output value is summed in a fixed order.
 */
#include "app/glimmark/prepare/mip_chain.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "app/glimmark/prepare/normal_map.h"
#include "base/bytes/size_math.h"
#include "base/log/log.h"
#include "base/thread/parallel_for.h"

namespace {

// Below this many output values a thread costs more than it saves.
constexpr uint64_t kValuesPerThread = uint64_t(1) << 15;

// Rows handed to one parallelFor chunk, so that a chunk holds about kValuesPerThread floats: a
// 4096-texel RGBA row (16384 floats) gives 2 rows, and any row of 32768 floats or more gives 1.
uint64_t rowsPerThread(uint64_t valuesPerRow)
{
    return std::max<uint64_t>(1, kValuesPerThread / std::max<uint64_t>(1, valuesPerRow));
}

// A planned size: a multiple of 4, at least 4.
uint32_t toPlannedSize(uint32_t size) { return std::max<uint32_t>(4, size & ~3u); }

// value + 0.5 truncated, for a non-negative value; saturates instead of overflowing.
uint32_t roundToSize(float value)
{
    const float rounded = value + 0.5f;
    // Values at or above 2^32 after rounding clamp to UINT32_MAX rather than wrapping.
    return rounded < 4294967296.0f ? uint32_t(rounded) : UINT32_MAX;
}

// The most halvings planDownscale accepts, whether passed in or counted from the factor.
constexpr uint32_t kMaxHalvings = 31;

// Source taps and weight of one output row or column of the bilinear resampler.
struct Tap {
    uint32_t first;   // x0 or y0
    uint32_t second;  // x1 or y1
    float fraction;   // fx or fy
};

// The taps of every output position: the position starts at half a step and
// grows by repeated addition; both taps stay inside the source.
std::vector<Tap> bilinearTaps(uint32_t sourceSize, uint32_t destinationSize)
{
    // Example: source 8 and destination 4 give scale 2, positions 1, 3, 5, 7 and taps (0,1),
    // (2,3), (4,5), (6,7), each with fraction 0.5.
    std::vector<Tap> taps(destinationSize);
    const float scale = float(sourceSize) / float(destinationSize);
    float position = 0.5f * scale;
    for (uint32_t i = 0; i < destinationSize; ++i) {
        const float s = std::max(0.0f, position - 0.5f);
        const uint32_t whole = s < 4294967296.0f ? uint32_t(s) : UINT32_MAX;
        const float fraction = s - float(whole);
        // When upscaling, the last positions can pass the final texel; both taps then clamp to
        // sourceSize - 1, so the fraction weighs two equal samples.
        const uint32_t first = std::min(whole, sourceSize - 1);
        taps[i] = {first, std::min(sourceSize - 1, first + 1), fraction};
        position += scale;
    }
    return taps;
}

}  // namespace

// A nonzero halvings wins and the factor is then ignored. Steps are appended to plan and never
// cleared, and only on success, so a failed call leaves plan as it was.
bool planDownscale(uint32_t halvings, float factor, uint32_t width, uint32_t height, DownscalePlan& plan)
{
    Log& log = Log::getInstance();
    if (!std::isfinite(factor)) {
        log.error("Error: Downscale factor must be a finite number.\n");
        return false;
    }
    if (halvings > kMaxHalvings) {
        log.error("Error: Downscale factor halves the image %u times, more than 31.\n", halvings);
        return false;
    }
    DownscalePlan steps;
    if (halvings == 0) {
        // A factor of 1 plans nothing. So do factors below 1, as neither the loop nor the single
        // resize below runs for them.
        if (factor == 1.0f)
            return true;
        // Finite, so at most 127 halvings: the loop ends.
        while (factor > 2.0f) {
            factor *= 0.5f;
            ++halvings;
        }
        if (halvings > kMaxHalvings) {
            log.error("Error: Downscale factor halves the image %u times, more than 31.\n", halvings);
            return false;
        }
        // The factor left over, in (1, 2], becomes one resize step before the halvings. Example:
        // factor 6 on width 1000 becomes 1.5 after two halvings, then 1000 / 1.5 rounds to 667 and
        // plans as 664, then 332 and 164.
        if (factor > 1.0f) {
            width = toPlannedSize(roundToSize(float(width) / factor));
            height = toPlannedSize(roundToSize(float(height) / factor));
            steps.widths.push_back(width);
            steps.heights.push_back(height);
        }
    }
    for (uint32_t i = 0; i < halvings; ++i) {
        // Each halving floors to a multiple of 4, so 166 plans as 164, and sizes never fall below
        // 4.
        width = toPlannedSize(width >> 1);
        height = toPlannedSize(height >> 1);
        steps.widths.push_back(width);
        steps.heights.push_back(height);
    }
    plan.widths.insert(plan.widths.end(), steps.widths.begin(), steps.widths.end());
    plan.heights.insert(plan.heights.end(), steps.heights.begin(), steps.heights.end());
    return true;
}

void resampleBilinear(const float* source, uint32_t sourceWidth, uint32_t sourceHeight, uint32_t channels,
                      float* destination, uint32_t destinationWidth, uint32_t destinationHeight)
{
    // An empty destination or zero channels writes nothing; an empty source fills the destination
    // with zeros.
    if (destinationWidth == 0 || destinationHeight == 0 || channels == 0)
        return;
    if (sourceWidth == 0 || sourceHeight == 0) {
        std::fill(destination, destination + uint64_t(destinationWidth) * destinationHeight * channels, 0.0f);
        return;
    }
    // Taps are computed once per axis and shared by every row chunk.
    const std::vector<Tap> columns = bilinearTaps(sourceWidth, destinationWidth);
    const std::vector<Tap> rows = bilinearTaps(sourceHeight, destinationHeight);
    const uint64_t sourceRow = uint64_t(sourceWidth) * channels;
    const uint64_t destinationRow = uint64_t(destinationWidth) * channels;

    parallelFor(destinationHeight, rowsPerThread(destinationRow), [&](uint64_t begin, uint64_t end) {
        for (uint64_t y = begin; y < end; ++y) {
            const Tap& row = rows[y];
            const float fy = row.fraction;
            const float* row0 = source + row.first * sourceRow;
            const float* row1 = source + row.second * sourceRow;
            float* out = destination + y * destinationRow;
            for (uint32_t x = 0; x < destinationWidth; ++x) {
                const Tap& column = columns[x];
                const float fx = column.fraction;
                // The four bilinear weights, (1-fx)(1-fy), fx(1-fy), (1-fx)fy and fx*fy, are
                // rewritten around a = fx*fy so that each needs one subtraction.
                const float a = fx * fy;
                const float b = fx - a;
                const float c = fy - a;
                const float e = ((1.0f - fx) - fy) + a;
                const float* s00 = row0 + uint64_t(column.first) * channels;
                const float* s10 = row0 + uint64_t(column.second) * channels;
                const float* s01 = row1 + uint64_t(column.first) * channels;
                const float* s11 = row1 + uint64_t(column.second) * channels;
                // The two partial sums and their order are fixed, so every output value is the
                // same whatever the thread split.
                for (uint32_t k = 0; k < channels; ++k)
                    out[uint64_t(x) * channels + k] = (c * s01[k] + a * s11[k]) + (e * s00[k] + b * s10[k]);
            }
        }
    });
}

// Steps run in plan order, each resampling the result of the previous one. Depth and mipCount stay
// as they are, and every level and depth slice is resampled from its own old level rather than
// rebuilt.
bool resampleMipChain(FloatImage& image, const DownscalePlan& plan)
{
    const size_t steps = std::min(plan.widths.size(), plan.heights.size());
    const uint32_t channels = image.channels;
    for (size_t step = 0; step < steps; ++step) {
        const uint32_t width = plan.widths[step];
        const uint32_t height = plan.heights[step];
        std::unique_ptr<float[]> resampled =
            allocateFloats(mulSaturated(mipChainTexelCount(width, height, image.depth, image.mipCount), channels));
        if (!resampled)
            return false;
        // Level k of the new chain measures mipDimension of the planned size, so it is resampled
        // from the old level k of matching rank.
        for (uint32_t level = 0; level <= image.mipCount; ++level) {
            const uint32_t sourceWidth = mipDimension(image.width, level);
            const uint32_t sourceHeight = mipDimension(image.height, level);
            const uint32_t destinationWidth = mipDimension(width, level);
            const uint32_t destinationHeight = mipDimension(height, level);
            const float* source = getLevelData(image, level);
            float* destination = resampled.get() + mipLevelTexelOffset(width, height, image.depth, level) * channels;
            const uint64_t sourceSlice = uint64_t(sourceWidth) * sourceHeight * channels;
            const uint64_t destinationSlice = uint64_t(destinationWidth) * destinationHeight * channels;
            for (uint32_t z = 0; z < mipDimension(image.depth, level); ++z) {
                resampleBilinear(source + z * sourceSlice, sourceWidth, sourceHeight, channels,
                                 destination + z * destinationSlice, destinationWidth, destinationHeight);
            }
        }
        // The image takes each step's chain at once. If a later allocation fails, the steps
        // already done stay applied.
        image.data = std::move(resampled);
        image.width = width;
        image.height = height;
    }
    return true;
}

// Writes the next level down of one level, slice by slice. Odd sizes drop the last column, row or
// slice: width 5 gives 2 output texels, from columns 0-1 and 2-3.
void downsampleBox(float* destination, const float* source, uint32_t width, uint32_t height, uint32_t depth,
                   uint32_t channels)
{
    const uint32_t outWidth = mipDimension(width, 1);
    const uint32_t outHeight = mipDimension(height, 1);
    const uint32_t outDepth = mipDimension(depth, 1);
    const uint64_t rowStride = uint64_t(width) * channels;
    const uint64_t sliceStride = rowStride * height;
    const uint64_t outRow = uint64_t(outWidth) * channels;
    const bool volume = depth >= 2;

    // One task per output row of every output slice.
    parallelFor(uint64_t(outDepth) * outHeight, rowsPerThread(outRow), [&](uint64_t begin, uint64_t end) {
        for (uint64_t task = begin; task < end; ++task) {
            // Output rows are stored slice after slice, so the task index also gives the row's
            // offset in the destination.
            const uint64_t z = task / outHeight;
            const uint64_t y = task % outHeight;
            const uint64_t y0 = 2 * y;
            // A dimension of 1 repeats the same row (or column below), so the average covers one
            // texel twice instead of reading past the level.
            const uint64_t y1 = height > 1 ? y0 + 1 : y0;
            float* out = destination + task * outRow;
            if (!volume) {
                const float* r0 = source + y0 * rowStride;
                const float* r1 = source + y1 * rowStride;
                for (uint64_t x = 0; x < outWidth; ++x) {
                    const uint64_t x0 = 2 * x * channels;
                    const uint64_t x1 = width > 1 ? x0 + channels : x0;
                    for (uint32_t k = 0; k < channels; ++k)
                        out[x * channels + k] = (((r0[x0 + k] + r0[x1 + k]) + r1[x0 + k]) + r1[x1 + k]) * 0.25f;
                }
            } else {
                // Only reached with depth >= 2. Output slice z averages source slices 2z and 2z+1,
                // which always exist because outDepth is depth >> 1.
                const float* front = source + 2 * z * sliceStride;
                const float* back = front + sliceStride;
                const float* f0 = front + y0 * rowStride;
                const float* f1 = front + y1 * rowStride;
                const float* b0 = back + y0 * rowStride;
                const float* b1 = back + y1 * rowStride;
                for (uint64_t x = 0; x < outWidth; ++x) {
                    const uint64_t x0 = 2 * x * channels;
                    const uint64_t x1 = width > 1 ? x0 + channels : x0;
                    for (uint32_t k = 0; k < channels; ++k) {
                        float sum = f0[x0 + k];
                        sum += f0[x1 + k];
                        sum += f1[x0 + k];
                        sum += f1[x1 + k];
                        sum += b0[x0 + k];
                        sum += b0[x1 + k];
                        sum += b1[x0 + k];
                        sum += b1[x1 + k];
                        out[x * channels + k] = sum * 0.125f;
                    }
                }
            }
        }
    });
}

// Replaces any existing mips with `levels` new levels built from level 0. On failure the image is
// unchanged, because its data is swapped only at the end.
bool buildMipChain(FloatImage& image, uint32_t levels, bool renormalize, NormalMapFormat normalMapFormat,
                   FloatImage* zPlane)
{
    const uint32_t channels = image.channels;
    float* zData = nullptr;
    if (renormalize && zPlane) {
        // The plane's level k must stand where the image's level k does.
        if (zPlane->width != image.width || zPlane->height != image.height || zPlane->depth != image.depth ||
            zPlane->mipCount < levels || zPlane->channels != 1 || !zPlane->data) {
            Log::getInstance().error("Internal Error: The normal z plane does not match its normal map's levels.\n");
            return false;
        }
        zData = zPlane->data.get();
    }
    std::unique_ptr<float[]> chain =
        allocateFloats(mulSaturated(mipChainTexelCount(image.width, image.height, image.depth, levels), channels));
    if (!chain)
        return false;
    // Only level 0 is kept from the old data; the old lower levels are discarded.
    copyFloats(chain.get(), image.data.get(), mipLevelTexelCount(image.width, image.height, image.depth, 0) * channels);

    for (uint32_t k = 1; k <= levels; ++k) {
        const uint64_t above = mipLevelTexelOffset(image.width, image.height, image.depth, k - 1);
        const uint64_t here = mipLevelTexelOffset(image.width, image.height, image.depth, k);
        float* level = chain.get() + here * channels;
        // Level k is averaged from level k-1 of the new chain, after that level was renormalized,
        // so the levels must be built in order.
        downsampleBox(level, chain.get() + above * channels, mipDimension(image.width, k - 1),
                      mipDimension(image.height, k - 1), mipDimension(image.depth, k - 1), channels);
        // Renormalizing needs four channels and is skipped otherwise. Level 0 is never
        // renormalized here, and the z plane is addressed in texels because it has one channel.
        if (renormalize && channels == 4) {
            normalizeNormals(level, mipLevelTexelCount(image.width, image.height, image.depth, k),
                             image.unormSource != 0, normalMapFormat, zData ? zData + here : nullptr);
        }
    }
    image.data = std::move(chain);
    image.mipCount = levels;
    return true;
}

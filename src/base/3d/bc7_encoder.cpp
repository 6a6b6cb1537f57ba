// BC7 block encoder: modes 6 and 1, with the partition estimate and the bit writer the BC7 kit shares.
#include "base/3d/bc7_encoder.h"

#include <cmath>
#include <cstring>

#include "base/3d/bc7_encoder_internal.h"
#include "base/3d/bc7_tables.h"
#include "base/3d/bc_decode.h"
#include "base/3d/line_fit.h"

namespace {

// The float nearest 1/255.
constexpr float kInv255 = 0.003921569f;

// Per selector, for interpolation weight w = W / 64: w^2, w(1 - w), (1 - w)^2
// (each rounded to six decimals) and w.
const float bc7FloatWeightsMode1[8][4] = {
    {0.0f, 0.0f, 1.0f, 0.0f},                      // 0
    {0.019775f, 0.12085f, 0.738525f, 0.140625f},   // 9
    {0.079102f, 0.202148f, 0.516602f, 0.28125f},   // 18
    {0.177979f, 0.243896f, 0.334229f, 0.421875f},  // 27
    {0.334229f, 0.243896f, 0.177979f, 0.578125f},  // 37
    {0.516602f, 0.202148f, 0.079102f, 0.71875f},   // 46
    {0.738525f, 0.12085f, 0.019775f, 0.859375f},   // 55
    {1.0f, 0.0f, 0.0f, 1.0f},                      // 64
};
// Two-bit selectors, for the weights 0, 21, 43 and 64, in the layout of the three-bit table above.
// fitEndpoints sums column 0 into s2, column 1 into s1 and column 2 into s0, and uses column 3 as
// w. Row 0 therefore ties selector 0 wholly to the second endpoint it solves for.
const float bc7FloatWeights2[4][4] = {
    {0.0f, 0.0f, 1.0f, 0.0f},                      // 0
    {0.107666f, 0.220459f, 0.451416f, 0.328125f},  // 21
    {0.451416f, 0.220459f, 0.107666f, 0.671875f},  // 43
    {1.0f, 0.0f, 0.0f, 1.0f},                      // 64
};
// The four-bit selectors, in the same layout. bc7FloatWeightTable hands out the three tables for
// index bits 2, 3 and 4.
const float bc7FloatWeightsMode6[16][4] = {
    {0.0f, 0.0f, 1.0f, 0.0f},                      // 0
    {0.003906f, 0.058594f, 0.878906f, 0.0625f},    // 4
    {0.019775f, 0.12085f, 0.738525f, 0.140625f},   // 9
    {0.04126f, 0.161865f, 0.63501f, 0.203125f},    // 13
    {0.070557f, 0.195068f, 0.539307f, 0.265625f},  // 17
    {0.107666f, 0.220459f, 0.451416f, 0.328125f},  // 21
    {0.165039f, 0.241211f, 0.352539f, 0.40625f},   // 26
    {0.219727f, 0.249023f, 0.282227f, 0.46875f},   // 30
    {0.282227f, 0.249023f, 0.219727f, 0.53125f},   // 34
    {0.352539f, 0.241211f, 0.165039f, 0.59375f},   // 38
    {0.451416f, 0.220459f, 0.107666f, 0.671875f},  // 43
    {0.539307f, 0.195068f, 0.070557f, 0.734375f},  // 47
    {0.63501f, 0.161865f, 0.04126f, 0.796875f},    // 51
    {0.738525f, 0.12085f, 0.019775f, 0.859375f},   // 55
    {0.878906f, 0.058594f, 0.003906f, 0.9375f},    // 60
    {1.0f, 0.0f, 0.0f, 1.0f},                      // 64
};

// The order in which the mode-1 estimate visits the two-subset partitions;
// position 34 holds the checkerboard, partition 34.
const uint8_t bc7PartitionSearchOrder[64] = {
    0,  13, 1,  2,  15, 14, 10, 16, 3,  23, 26, 6,  7,  21, 19, 29,  // 0-15
    8,  4,  9,  20, 5,  31, 22, 17, 18, 11, 12, 30, 24, 25, 28, 27,  // 16-31
    32, 33, 34, 45, 46, 51, 49, 50, 48, 38, 39, 37, 53, 52, 54, 36,  // 32-47
    57, 58, 55, 41, 40, 42, 43, 59, 44, 56, 47, 35, 60, 63, 62, 61,  // 48-63
};

// Indexed by partition 0 to 34: bit k + 1 set tries the partition when partition
// k won the first 14 positions. Only positions 14 to 34 consult it.
const uint32_t bc7PartitionPredictors[35] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x00000106, 0xFFFFFFFF,  // 0-6
    0xFFFFFFFF, 0xFFFFFFFF, 0x00010104, 0xFFFFFFFF, 0xFFFFFFFF, 0x00014100, 0xFFFFFFFF,  // 7-13
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x0000C000, 0x00414000, 0x01024000,  // 14-20
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x01028006, 0xFFFFFFFF, 0xFFFFFFFF,  // 21-27
    0xFFFFFFFF, 0xFFFFFFFF, 0x0003C000, 0xFFFFFFFF, 0xFFFFFFFF, 0x0900001E, 0x0803C800,  // 28-34
};

// Positions 0 to 13 of the search order always run. When estimateBC7Mode1Partition finishes
// position 13 (one below this), the partition that won them becomes the key into
// bc7PartitionPredictors.
constexpr uint32_t kFilterFirstPosition = 14;
// This is used both as a position and as a partition number. That works because
// bc7PartitionSearchOrder[34] is 34. After this position the filter no longer applies.
constexpr uint32_t kCheckerboardPosition = 34;

// A code of bits bits widened to 8 by replicating its top bits.
uint32_t widenCode(uint32_t code, uint32_t bits)
{
    const uint32_t x = code << (8 - bits);
    return x | (x >> bits);
}

// For every 8-bit value and p-bit, searches all 64 x 64 pairs of six-bit codes. Each code takes
// the p-bit as its low bit and is widened from 7 bits. The pair is interpolated at weight 18/64,
// and the pair with the least squared error wins. That is 256 x 2 x 4096 trials, run once through
// bc7Mode1OptimalEndpoints.
void buildMode1OptimalEndpoints(Bc7Mode1EndpointTable& table)
{
    for (uint32_t v = 0; v < 256; ++v) {
        for (uint32_t p = 0; p < 2; ++p) {
            uint32_t bestError = UINT32_MAX;
            Bc7OptimalEndpoint best = {};
            for (uint32_t low = 0; low < 64; ++low) {
                const uint32_t low8 = widenCode(low * 2 + p, 7);
                for (uint32_t high = 0; high < 64; ++high) {
                    const uint32_t high8 = widenCode(high * 2 + p, 7);
                    // Since 46 + 18 = 64, this is the entry at weight 18. It is rounded as
                    // estimateSubset and evaluateBC7Solution round their palettes, so the table's
                    // error matches what those palettes give.
                    const int32_t color = int32_t((46 * low8 + 18 * high8 + 32) / 64);
                    // The error is at most 255 squared, 65025, so it fits the 16-bit field it is
                    // stored in.
                    const uint32_t error = uint32_t((color - int32_t(v)) * (color - int32_t(v)));
                    // A strict less-than: on ties the lowest low code is kept, then the lowest
                    // high code.
                    if (error < bestError) {
                        bestError = error;
                        best = {uint16_t(error), uint8_t(low), uint8_t(high)};
                    }
                }
            }
            // The table is indexed by [8-bit value][p-bit].
            table[v][p] = best;
        }
    }
}

float clamp01(float x)
{
    // note: a NaN fails both tests and becomes 0.
    if (!(x > 0.0f))
        return 0.0f;
    return x < 1.0f ? x : 1.0f;
}

// The product is formed in int32_t. For differences of 8-bit channels it is at most 65025.
uint32_t squaredDifference(int32_t a, int32_t b) { return uint32_t((a - b) * (a - b)); }

// Error of a palette entry against a texel by the solution's rules: the colour
// distance, plus the weighted alpha difference with alpha.
uint64_t entryError(const Bc7Color& entry, const Bc7Color& texel, const Bc7SubsetParams& params)
{
    // computeBC7ColorDistance reads only the three colour channels. Alpha is therefore added here
    // on its own and never enters the perceptual transform.
    uint64_t error = computeBC7ColorDistance(entry, texel, params.perceptual != 0, params.channelWeights);
    if (params.hasAlpha)
        error += uint64_t(params.channelWeights[3]) * squaredDifference(entry.c[3], texel.c[3]);
    return error;
}

// Error of a texel set on a palette of indexBits between its per-channel
// minimum and maximum, selectors by projection on the box diagonal; stops
// summing once the sum exceeds errorBound.
uint64_t estimateSubset(uint32_t texelCount, const Bc7Color* texels, uint32_t indexBits, bool withAlpha,
                        bool perceptual, const uint32_t* channelWeights, uint64_t errorBound)
{
    // Without alpha, the box's alpha is 0 at both ends. axis[3] is then 0, and the projections
    // ignore the fourth channel.
    const int channels = withAlpha ? 4 : 3;
    // low starts at the top of each channel and high at 0. An empty texel set leaves the box
    // inverted, but the loops below then add nothing, so an empty subset costs 0.
    Bc7Color low = {{255, 255, 255, uint8_t(withAlpha ? 255 : 0)}};
    Bc7Color high = {{0, 0, 0, 0}};
    for (uint32_t i = 0; i < texelCount; ++i) {
        for (int c = 0; c < channels; ++c) {
            low.c[c] = std::min(low.c[c], texels[i].c[c]);
            high.c[c] = std::max(high.c[c], texels[i].c[c]);
        }
    }
    // The palette arrays hold 16 entries, so indexBits must be at most 4. bc7WeightTable supplies
    // each selector's weight in 64ths.
    const int n = 1 << indexBits;
    const uint8_t* weights = bc7WeightTable(indexBits);
    Bc7Color palette[16];
    palette[0] = low;
    palette[n - 1] = high;
    // Interior entries use (low * (64 - w) + high * w + 32) / 64. Without alpha, the fourth byte
    // is set to 0 so that no entry holds an unset byte.
    for (int i = 1; i < n - 1; ++i) {
        const uint32_t w = weights[i];
        for (int c = 0; c < channels; ++c)
            palette[i].c[c] = uint8_t((low.c[c] * (64 - w) + high.c[c] * w + 32) / 64);
        if (!withAlpha)
            palette[i].c[3] = 0;
    }
    // This is the diagonal of the box from low to high. A dot product along it is at most 4 x 255
    // x 255, well within int32_t.
    int32_t axis[4] = {high.c[0] - low.c[0], high.c[1] - low.c[1], high.c[2] - low.c[2], 0};
    if (withAlpha)
        axis[3] = high.c[3] - low.c[3];
    auto dotAxis = [&axis](const Bc7Color& color) {
        return color.c[0] * axis[0] + color.c[1] * axis[1] + color.c[2] * axis[2] + color.c[3] * axis[3];
    };
    int32_t dots[16];
    for (int i = 0; i < n; ++i)
        dots[i] = dotAxis(palette[i]);
    // Each threshold is the midpoint, rounded up, between the projections of two consecutive
    // entries. The weights rise with the selector, so the thresholds never fall.
    int32_t thresholds[15];
    for (int i = 0; i < n - 1; ++i)
        thresholds[i] = (dots[i] + dots[i + 1] + 1) / 2;
    uint64_t total = 0;
    for (uint32_t i = 0; i < texelCount; ++i) {
        const int32_t d = dotAxis(texels[i]);
        int selector = 0;
        // The number of thresholds a texel reaches is its selector. Example: four entries project
        // to 0, 100, 200 and 300, giving thresholds 50, 150 and 250. A texel projecting to 160
        // reaches two of them and gets selector 2.
        for (int t = 0; t < n - 1; ++t)
            selector += d >= thresholds[t] ? 1 : 0;
        total += computeBC7ColorDistance(palette[selector], texels[i], perceptual, channelWeights);
        if (withAlpha)
            total += uint64_t(channelWeights[3]) * squaredDifference(palette[selector].c[3], texels[i].c[3]);
        // Once past errorBound, the partial sum is returned. It is only known to exceed the bound,
        // and callers use it only in comparisons against that bound.
        if (total > errorBound)
            break;
    }
    return total;
}

// Least squares of value = (1 - w) second + w first over the texels, per channel.
void fitEndpoints(int channels, uint32_t texelCount, const uint8_t* selectors, const float* floatWeights, float* first,
                  float* second, const Bc7Color* texels)
{
    // These are the normal equations. s2, s1 and s0 sum w^2, w(1 - w) and (1 - w)^2 over the
    // texels' selectors. x1 sums w times the value, and x0, formed below as sum minus x1, sums (1
    // - w) times the value.
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f;
    float x1[4] = {}, sum[4] = {};
    for (uint32_t i = 0; i < texelCount; ++i) {
        const float* w = floatWeights + 4 * selectors[i];
        s2 += w[0];
        s1 += w[1];
        s0 += w[2];
        for (int c = 0; c < channels; ++c) {
            x1[c] += w[3] * float(texels[i].c[c]);
            sum[c] += float(texels[i].c[c]);
        }
    }
    // d is the determinant. When every texel carries the same weight it is 0 in exact arithmetic,
    // and a d of exactly 0 gives endpoints of 0 instead of a division by zero.
    float d = s0 * s2 - s1 * s1;
    d = d != 0.0f ? 1.0f / d : 0.0f;
    for (int c = 0; c < channels; ++c) {
        const float x0 = sum[c] - x1[c];
        first[c] = (s0 * x1[c] - s1 * x0) * d;
        second[c] = (s2 * x0 - s1 * x1[c]) * d;
    }
}

// Fits on the given selectors and quantises the fitted pair (first endpoint as low).
uint64_t refitAndQuantize(uint32_t mode, const uint8_t* selectors, const Bc7SubsetParams& params,
                          Bc7SubsetResult& result)
{
    // The fit works in 0 to 255, while quantizeBC7Endpoints takes 0 to 1. The RGB fit sets alpha
    // to 255, which scales to about 1 and is held at 1 by clamp01.
    float first[4], second[4];
    if (params.hasAlpha)
        fitBC7EndpointsRGBA(params.texelCount, selectors, params.floatWeights, first, second, params.texels);
    else
        fitBC7EndpointsRGB(params.texelCount, selectors, params.floatWeights, first, second, params.texels);
    for (int c = 0; c < 4; ++c) {
        first[c] *= kInv255;
        second[c] *= kInv255;
    }
    // The return is the best error held in result. It is lower than before only when this refit
    // improved on it.
    return quantizeBC7Endpoints(mode, first, second, params, result);
}

// The principal axis of the centred texels; zero when there is none.
void principalAxis(const Bc7SubsetParams& params, const float* centre, float* axis)
{
    // centre is subtracted from every texel, so the axis is the main direction of the texels'
    // spread about it.
    const uint32_t n = params.texelCount;
    const auto channel = [&params](uint32_t i, uint32_t c) { return float(params.texels[i].c[c]); };
    auto length2 = [](const float* v) { return v[0] * v[0] + v[1] * v[1] + v[2] * v[2] + v[3] * v[3]; };
    if (params.hasAlpha) {
        // One pass: each texel's share of the covariance times a direction, the
        // first texel's own and then the normalised sum so far.
        axis[0] = axis[1] = axis[2] = axis[3] = 0.0f;
        for (uint32_t i = 0; i < n; ++i) {
            float c[4], dir[4];
            for (uint32_t k = 0; k < 4; ++k)
                c[k] = channel(i, k) - centre[k];
            // The first texel has no sum yet, so its own centred vector seeds the direction. A
            // zero direction stays unnormalised and contributes nothing.
            std::memcpy(dir, i == 0 ? c : axis, sizeof(dir));
            const float len2 = length2(dir);
            if (len2 != 0.0f) {
                const float inv = 1.0f / std::sqrt(len2);
                for (float& v : dir)
                    v *= inv;
            }
            // Adds c times (c · dir). This is the texel's term of the covariance matrix applied to
            // dir.
            for (int k = 0; k < 4; ++k) {
                float dot = 0.0f;
                for (int j = 0; j < 4; ++j)
                    dot += c[j] * c[k] * dir[j];
                axis[k] += dot;
            }
        }
        // If all texels sit at the centre, axis stays zero, and the guard keeps it zero instead of
        // dividing by zero. compressBC7ColorCell then uses its fixed fallback direction.
        const float len2 = length2(axis);
        if (len2 != 0.0f) {
            const float inv = 1.0f / std::sqrt(len2);
            for (int k = 0; k < 4; ++k)
                axis[k] *= inv;
        }
        return;
    }
    // Without alpha, the 3 x 3 covariance comes from the line-fit helpers. The start vector {0.9,
    // 1.0, 0.7} takes three steps and is then normalised, and the fourth component is set to 0.
    float covariance[kLineFitCovarianceSize<3>];
    lineFitCovariance<3>(n, channel, centre, covariance);
    float v[3] = {0.9f, 1.0f, 0.7f};
    for (int step = 0; step < 3; ++step)
        lineFitScaledStep<3>(covariance, v);  // a vanishing step leaves v unscaled, and the iteration goes on
    lineFitNormalise<3>(v);
    axis[0] = v[0];
    axis[1] = v[1];
    axis[2] = v[2];
    axis[3] = 0.0f;
}

}  // namespace

// The first call builds the table. Every later call returns the same table.
const Bc7Mode1EndpointTable& bc7Mode1OptimalEndpoints()
{
    // note: the language guarantees one build, before any thread reads the table.
    struct Holder {
        Holder() { buildMode1OptimalEndpoints(table); }
        Bc7Mode1EndpointTable table;
    };
    static const Holder holder;
    return holder.table;
}

// Only index widths 2, 3 and 4 have a float table. Any other width gives null, which fitEndpoints
// would read through.
const float* bc7FloatWeightTable(uint32_t indexBits)
{
    switch (indexBits) {
    case 2: return &bc7FloatWeights2[0][0];
    case 3: return &bc7FloatWeightsMode1[0][0];
    case 4: return &bc7FloatWeightsMode6[0][0];
    default: return nullptr;
    }
}

// Fills only the fields derived from the mode, plus the channel weights. texelCount, texels and
// perceptual are set by the caller afterwards, as encodeBC7OpaqueBlock and encodeBC7Block do.
void setupBC7SubsetParams(uint32_t mode, bool hasAlpha, const Bc7EncoderParams& settings, Bc7SubsetParams& params)
{
    // mode & 7 keeps the index inside the eight-row mode table.
    const Bc7ModeInfo& info = bc7ModeInfos[mode & 7];
    params.selectorCount = 1u << info.indexBits;
    params.weights = bc7WeightTable(info.indexBits);
    params.floatWeights = bc7FloatWeightTable(info.indexBits);
    // endpointBits counts the component bits alone. quantizeBC7Endpoints and evaluateBC7Solution
    // add any p-bit below them as an extra low bit.
    params.endpointBits = info.componentBits[0];
    std::memcpy(params.channelWeights, settings.channelWeights, sizeof(params.channelWeights));
    params.hasAlpha = hasAlpha ? 1 : 0;
    params.hasPBits = info.pBits != 0 ? 1 : 0;
    // When a mode's p-bit count equals its subset count, both ends of a subset share one p-bit.
    // Otherwise each endpoint has its own.
    params.sharedPBit = info.pBits == info.subsets ? 1 : 0;
    // Mode 6 stores alpha even for an opaque block; only p-bits of 1 decode it as 255.
    params.opaqueAlpha = !hasAlpha && info.componentBits[3] != 0 ? 1 : 0;
}

void splitBC7Texels(const Bc7Color* texels, uint32_t subsets, uint32_t partition, Bc7Color (&out)[3][16],
                    uint8_t (&positions)[3][16], uint32_t (&counts)[3])
{
    counts[0] = counts[1] = counts[2] = 0;
    // (subsets - 1) % 3 and partition & 63 keep both indices inside the partition table for any
    // argument.
    const uint8_t* table = bc7PartitionTable[(subsets - 1) % 3][partition & 63];
    for (uint32_t i = 0; i < 16; ++i) {
        const uint32_t s = table[i];
        // positions keeps each texel's place in the block, so selectors found per subset can be
        // scattered back, as encodeBC7OpaqueBlock does. The counts end as the subset sizes and sum
        // to 16.
        positions[s][counts[s]] = uint8_t(i);
        out[s][counts[s]++] = texels[i];
    }
}

uint32_t computeBC7ColorDistance(const Bc7Color& a, const Bc7Color& b, bool perceptual, const uint32_t* channelWeights)
{
    const int32_t dr = int32_t(a.c[0]) - int32_t(b.c[0]);
    const int32_t dg = int32_t(a.c[1]) - int32_t(b.c[1]);
    const int32_t db = int32_t(a.c[2]) - int32_t(b.c[2]);
    if (!perceptual)
        return channelWeights[0] * uint32_t(dr * dr) + channelWeights[1] * uint32_t(dg * dg) +
               channelWeights[2] * uint32_t(db * db);
    // The luma weights 109, 366 and 37 add up to 512, so dl is 512 times the weighted luma
    // difference. After the shift by 8, l is twice that difference. Example: a difference of 10 in
    // all three channels gives dl 5120, l 20 and cr = cb = 0, so a grey shift is charged to luma
    // alone.
    const int32_t dl = 109 * dr + 366 * dg + 37 * db;  // difference of the lumas
    const int32_t l = dl >> 8;
    // cr and cb are twice the red and blue differences minus twice the luma difference, on the
    // same scale as l. In this branch, channelWeights weight luma and the two chroma terms, not R,
    // G and B.
    const int32_t cr = (dr * 512 - dl) >> 8;
    const int32_t cb = (db * 512 - dl) >> 8;
    return channelWeights[0] * uint32_t(l * l) + channelWeights[1] * uint32_t(cr * cr) +
           channelWeights[2] * uint32_t(cb * cb);
}

uint64_t estimateBC7SubsetError(uint32_t texelCount, const Bc7Color* texels, bool perceptual,
                                const uint32_t* channelWeights, uint64_t errorBound)
{
    // This is the mode-1 estimate: three-bit selectors, colour only, with the caller's perceptual
    // choice.
    return estimateSubset(texelCount, texels, 3, false, perceptual, channelWeights, errorBound);
}

uint64_t estimateBC7PartitionError(const Bc7Color* texels, uint32_t subsets, uint32_t partition, uint32_t indexBits,
                                   bool withAlpha, const uint32_t* channelWeights, uint64_t errorBound)
{
    Bc7Color split[3][16];
    uint8_t positions[3][16];
    uint32_t counts[3];
    splitBC7Texels(texels, subsets, partition, split, positions, counts);
    uint64_t total = 0;
    // The loop stops once the bound is passed. errorBound - total cannot wrap, because total is at
    // most errorBound whenever it is formed. These estimates always use the non-perceptual
    // distance.
    for (uint32_t k = 0; k < subsets && total <= errorBound; ++k)
        total += estimateSubset(counts[k], split[k], indexBits, withAlpha, false, channelWeights, errorBound - total);
    return total;
}

uint32_t estimateBC7Mode1Partition(const Bc7Color* texels, const Bc7EncoderParams& settings,
                                   const uint32_t* channelWeights)
{
    // With maxPartitionsMode1 at 0 or 1, only partition 0 is possible, so no search runs.
    const uint32_t tries = std::min<uint32_t>(settings.maxPartitionsMode1, 64);
    if (tries <= 1)
        return 0;
    uint64_t bestError = UINT64_MAX;
    uint32_t bestPartition = 0;
    uint32_t key = 0;
    // An estimate of 0 cannot be beaten, so the search ends there.
    for (uint32_t i = 0; i < tries && bestError != 0; ++i) {
        const uint32_t d = bc7PartitionSearchOrder[i];
        // With the filter on, a partition whose predictor lacks bit key + 1 is skipped. key is at
        // most 26, the largest partition among the first 14 positions, so the shift stays below
        // 32. Skipping the checkerboard ends the search.
        if (settings.mode1PartitionFilterbank && i >= kFilterFirstPosition && i <= kCheckerboardPosition &&
            (bc7PartitionPredictors[d] & (1u << (key + 1))) == 0) {
            if (i == kCheckerboardPosition)
                break;
            continue;
        }
        Bc7Color subsets[3][16];
        uint8_t positions[3][16];
        uint32_t counts[3];
        splitBC7Texels(texels, 2, d, subsets, positions, counts);
        const bool perceptual = settings.perceptual != 0;
        // Each subset's estimate stops once it passes the best so far, and the second subset is
        // skipped when the first already passes it. Because the test is strict, ties keep the
        // earlier partition.
        uint64_t total = estimateBC7SubsetError(counts[0], subsets[0], perceptual, channelWeights, bestError);
        if (total < bestError)
            total += estimateBC7SubsetError(counts[1], subsets[1], perceptual, channelWeights, bestError);
        if (total < bestError) {
            bestError = total;
            bestPartition = d;
        }
        // Once the checkerboard has been tried, the search goes on to positions 35 to 63 only if
        // the checkerboard is the best so far.
        if (d == kCheckerboardPosition && bestPartition != kCheckerboardPosition)
            break;
        // key takes the winner of the first 14 positions. With fewer tries the filter is never
        // reached, so key is not needed.
        if (i == kFilterFirstPosition - 1)
            key = bestPartition;
    }
    return bestPartition;
}

void fitBC7EndpointsRGBA(uint32_t texelCount, const uint8_t* selectors, const float* floatWeights, float* first,
                         float* second, const Bc7Color* texels)
{
    fitEndpoints(4, texelCount, selectors, floatWeights, first, second, texels);
}

void fitBC7EndpointsRGB(uint32_t texelCount, const uint8_t* selectors, const float* floatWeights, float* first,
                        float* second, const Bc7Color* texels)
{
    fitEndpoints(3, texelCount, selectors, floatWeights, first, second, texels);
    // The RGB fit leaves the fourth channel untouched. Both ends get alpha 255, the opaque value.
    first[3] = 255.0f;
    second[3] = 255.0f;
}

uint64_t evaluateBC7Solution(const Bc7Color& low, const Bc7Color& high, const uint32_t* pBits,
                             const Bc7SubsetParams& params, Bc7SubsetResult& result)
{
    const uint32_t n = params.selectorCount;
    // With p-bits, the code gains a low bit before it is widened to 8 bits. Example: six-bit code
    // 32 with p-bit 1 becomes 65, which widens from 7 bits to 130 | 1 = 131. A 7-bit code plus
    // p-bit is already 8 bits and stays unchanged.
    const uint32_t bits = params.endpointBits + (params.hasPBits ? 1 : 0);
    const uint32_t lowP = params.hasPBits ? pBits[0] : 0;
    // With a shared p-bit, both ends take pBits[0].
    const uint32_t highP = params.hasPBits ? (params.sharedPBit ? pBits[0] : pBits[1]) : 0;
    Bc7Color low8, high8;
    for (int c = 0; c < 4; ++c) {
        const uint32_t lowCode = params.hasPBits ? (uint32_t(low.c[c]) << 1) | lowP : low.c[c];
        const uint32_t highCode = params.hasPBits ? (uint32_t(high.c[c]) << 1) | highP : high.c[c];
        low8.c[c] = uint8_t(widenCode(lowCode, bits));
        high8.c[c] = uint8_t(widenCode(highCode, bits));
    }
    const int channels = params.hasAlpha ? 4 : 3;
    Bc7Color palette[16];
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t w = params.weights[i];
        for (int c = 0; c < 4; ++c)
            palette[i].c[c] = c < channels ? uint8_t((low8.c[c] * (64 - w) + high8.c[c] * w + 32) / 64) : 255;
    }
    uint64_t total = 0;
    // In perceptual mode, every entry is tried for every texel, and the first entry with the least
    // error is kept.
    if (params.perceptual) {
        for (uint32_t t = 0; t < params.texelCount; ++t) {
            uint64_t best = UINT64_MAX;
            uint32_t bestSelector = 0;
            for (uint32_t i = 0; i < n; ++i) {
                const uint64_t error = entryError(palette[i], params.texels[t], params);
                if (error < best) {
                    best = error;
                    bestSelector = i;
                }
            }
            result.selectors[t] = uint8_t(bestSelector);
            total += best;
        }
    } else {
        int32_t d[4] = {};
        int32_t length2 = 0;
        for (int c = 0; c < channels; ++c) {
            d[c] = int32_t(high8.c[c]) - int32_t(low8.c[c]);
            length2 += d[c] * d[c];
        }
        // The small constant keeps f finite when both ends widen to the same colour. In that case
        // dot is 0 and every texel gets selector 1 or 0, which hold the same colour.
        const float f = float(n) / (float(length2) + 0.00000125f);
        for (uint32_t t = 0; t < params.texelCount; ++t) {
            const Bc7Color& texel = params.texels[t];
            int32_t dot = 0;
            for (int c = 0; c < channels; ++c)
                dot += (int32_t(texel.c[c]) - int32_t(low8.c[c])) * d[c];
            // s estimates the upper of the two entries around the texel. It is clamped to 1
            // through n - 1, so selector - 1 always exists. Example: n = 8 and a texel halfway
            // along give s = 4.5, so entries 4 and 3 are compared.
            const float s = float(dot) * f + 0.5f;
            uint32_t selector = s < 1.0f ? 1 : (s >= float(n - 1) ? n - 1 : uint32_t(s));
            const uint64_t error = entryError(palette[selector], texel, params);
            const uint64_t errorBelow = entryError(palette[selector - 1], texel, params);
            uint64_t chosen = error;
            // The entry below replaces the estimate only when strictly better.
            if (errorBelow < error) {
                --selector;
                chosen = errorBelow;
            }
            result.selectors[t] = uint8_t(selector);
            total += chosen;
        }
    }
    // On a strict improvement only, the endpoints, p-bits and a copy of the selectors are kept.
    // The return is this trial's total either way, and result.selectors always holds this trial's
    // selectors.
    if (total < result.bestError) {
        result.bestError = total;
        result.low = low;
        result.high = high;
        result.pBits[0] = pBits[0];
        result.pBits[1] = pBits[1];
        // bestSelectors and selectors must each hold texelCount bytes.
        std::memcpy(result.bestSelectors, result.selectors, params.texelCount);
    }
    return total;
}

uint64_t quantizeBC7Endpoints(uint32_t mode, const float* lowIn, const float* highIn, const Bc7SubsetParams& params,
                              Bc7SubsetResult& result)
{
    float low[4], high[4];
    for (int c = 0; c < 4; ++c) {
        // Inputs are expected in 0 to 1. Values outside that range, and NaN, become 0 or 1 first.
        low[c] = clamp01(lowIn[c]);
        high[c] = clamp01(highIn[c]);
    }
    const uint32_t eb = params.endpointBits;
    const int channels = params.hasAlpha ? 4 : 3;
    Bc7Color lowCode = {}, highCode = {};
    uint32_t pBits[2] = {0, 0};
    if (!params.hasPBits) {
        // Without p-bits, each value rounds to the nearest of the 2^eb codes. After the clamp, the
        // rounded value never exceeds scale.
        const float scale = float((1u << eb) - 1);
        for (int c = 0; c < 4; ++c) {
            lowCode.c[c] = uint8_t(std::min<float>(std::floor(low[c] * scale + 0.5f), scale));
            highCode.c[c] = uint8_t(std::min<float>(std::floor(high[c] * scale + 0.5f), scale));
        }
    } else {
        // With p-bits, scale counts every (eb + 1)-bit code, whose low bit is the p-bit.
        const int32_t scale = int32_t((1u << (eb + 1)) - 1);
        // The code of x with p-bit p, p included as its low bit.
        auto code = [scale](float x, int32_t p) {
            // Rounds x * scale to the nearest code with low bit p, then clamps it to [p, scale - 1
            // + p]. Example with eb = 6: scale is 127, and x = 0.5 gives 63.5. That becomes 64 for
            // p = 0 and 63 for p = 1, the two codes beside it.
            const int32_t v = p + 2 * int32_t((x * float(scale) - float(p) + 1.0f) / 2.0f);
            return std::min(std::max(v, p), scale - 1 + p);
        };
        auto value8 = [eb](int32_t c) {
            // Widens the (eb + 1)-bit code to 8 bits as widenCode does. With eb = 6, 64 becomes
            // 129 and 63 becomes 126.
            const uint32_t x = uint32_t(c) << (7 - eb);
            return float(x | (x >> (eb + 1)));
        };
        int32_t codes[2][2][4];  // [p][low, high][channel]
        for (int32_t p = 0; p < 2; ++p) {
            for (int c = 0; c < 4; ++c) {
                codes[p][0][c] = code(low[c], p);
                codes[p][1][c] = code(high[c], p);
            }
        }
        // opaqueAlpha limits both ends to p = 1.
        const int32_t firstP = params.opaqueAlpha ? 1 : 0;
        uint32_t chosen[2] = {uint32_t(firstP), uint32_t(firstP)};  // p of low, p of high
        // Each endpoint picks its own p-bit: the one whose widened codes lie nearest its values,
        // measured in 8-bit units. Ties keep the first p tried.
        if (!params.sharedPBit) {
            float bestLow = 1e9f, bestHigh = 1e9f;
            for (int32_t p = firstP; p < 2; ++p) {
                float lowError = 0.0f, highError = 0.0f;
                for (int c = 0; c < channels; ++c) {
                    const float dl = value8(codes[p][0][c]) - low[c] * 255.0f;
                    const float dh = value8(codes[p][1][c]) - high[c] * 255.0f;
                    lowError += dl * dl;
                    highError += dh * dh;
                }
                if (lowError < bestLow) {
                    bestLow = lowError;
                    chosen[0] = uint32_t(p);
                }
                if (highError < bestHigh) {
                    bestHigh = highError;
                    chosen[1] = uint32_t(p);
                }
            }
        } else {
            // A shared p-bit must suit both ends, so their squared errors are added, here in
            // 0-to-1 units.
            float best = 1e9f;
            for (int32_t p = firstP; p < 2; ++p) {
                float error = 0.0f;
                for (int c = 0; c < channels; ++c) {
                    const float dl = value8(codes[p][0][c]) * kInv255 - low[c];
                    const float dh = value8(codes[p][1][c]) * kInv255 - high[c];
                    error += dl * dl + dh * dh;
                }
                if (error < best) {
                    best = error;
                    chosen[0] = chosen[1] = uint32_t(p);
                }
            }
        }
        for (int c = 0; c < 4; ++c) {
            // The shift drops the p-bit and leaves eb-bit codes. The p-bits go separately into
            // pBits.
            lowCode.c[c] = uint8_t(codes[chosen[0]][0][c] >> 1);
            highCode.c[c] = uint8_t(codes[chosen[1]][1][c] >> 1);
        }
        pBits[0] = chosen[0];
        pBits[1] = chosen[1];
    }
    // Only the colour channels are adjusted. Example with top 63: two codes of 40 move low down to
    // 39, and two codes of 10 move high up to 11.
    if (mode == 1) {
        // Equal codes for different values waste the pair: move one code apart.
        const uint32_t top = (1u << eb) - 1;
        for (int c = 0; c < 3; ++c) {
            if (lowCode.c[c] != highCode.c[c] || low[c] == high[c])
                continue;
            if (lowCode.c[c] > top / 2)
                --lowCode.c[c];
            else if (highCode.c[c] < top)
                ++highCode.c[c];
            else if (lowCode.c[c] > 0)
                --lowCode.c[c];
        }
    }
    // The same codes and p-bits as the stored best would score the same, so the stored error
    // returns without evaluation. UINT64_MAX means nothing is stored yet.
    if (result.bestError != UINT64_MAX && std::memcmp(lowCode.c, result.low.c, 4) == 0 &&
        std::memcmp(highCode.c, result.high.c, 4) == 0 && pBits[0] == result.pBits[0] && pBits[1] == result.pBits[1])
        return result.bestError;
    evaluateBC7Solution(lowCode, highCode, pBits, params, result);
    // Returns the best error so far, not this pair's, so callers see a drop only when this pair
    // won.
    return result.bestError;
}

uint64_t encodeBC7Mode1SingleColor(const Bc7SubsetParams& params, Bc7SubsetResult& result, uint32_t r, uint32_t g,
                                   uint32_t b, uint8_t* selectors)
{
    const Bc7Mode1EndpointTable& table = bc7Mode1OptimalEndpoints();
    const uint32_t rgb[3] = {r & 255, g & 255, b & 255};
    uint32_t errors[2] = {0, 0};
    for (uint32_t p = 0; p < 2; ++p) {
        // Each p-bit's cost is the sum of the three channels' table errors. Ties choose p-bit 0.
        for (uint32_t v : rgb)
            errors[p] += table[v][p].error;
    }
    const uint32_t p = errors[1] < errors[0] ? 1 : 0;
    Bc7Color color;
    for (int c = 0; c < 3; ++c) {
        const Bc7OptimalEndpoint& entry = table[rgb[c]][p];
        result.low.c[c] = entry.low;
        result.high.c[c] = entry.high;
        const uint32_t low8 = widenCode(entry.low * 2u + p, 7);
        const uint32_t high8 = widenCode(entry.high * 2u + p, 7);
        // This is the colour the chosen codes give at weight 18/64, the weight the table was built
        // for.
        color.c[c] = uint8_t((46 * low8 + 18 * high8 + 32) / 64);
    }
    result.low.c[3] = 0;
    result.high.c[3] = 0;
    color.c[3] = 255;
    result.pBits[0] = p;
    // pBits[1] is set to 0. When the p-bit is shared, only pBits[0] is read.
    result.pBits[1] = 0;
    // Every texel takes selector 2. The error is then measured against the real texels, not taken
    // from the table, so texels that differ from the single colour are charged in full.
    std::memset(selectors, 2, params.texelCount);
    uint64_t total = 0;
    for (uint32_t i = 0; i < params.texelCount; ++i)
        total += computeBC7ColorDistance(color, params.texels[i], params.perceptual != 0, params.channelWeights);
    // Unlike evaluateBC7Solution, this overwrites bestError unconditionally. That is why
    // compressBC7ColorCell calls it on a copy once a result exists.
    result.bestError = total;
    return total;
}

uint64_t compressBC7ColorCell(uint32_t mode, const Bc7SubsetParams& params, Bc7SubsetResult& result,
                              const Bc7EncoderParams& settings)
{
    const uint32_t count = params.texelCount;
    const Bc7Color* texels = params.texels;
    // UINT64_MAX marks result as empty, which the shortcut in quantizeBC7Endpoints depends on.
    result.bestError = UINT64_MAX;
    if (mode == 1) {
        // In mode 1, a cell whose texels all share one RGB value goes straight to the table and
        // skips the fit. Alpha is not compared.
        bool single = true;
        for (uint32_t i = 1; i < count && single; ++i)
            single = std::memcmp(texels[i].c, texels[0].c, 3) == 0;
        if (single)
            return encodeBC7Mode1SingleColor(params, result, texels[0].c[0], texels[0].c[1], texels[0].c[2],
                                             result.bestSelectors);
    }

    float sum[4], centre[4], mean[4];
    lineFitMean<4>(
        count, [texels](uint32_t i, uint32_t c) { return float(texels[i].c[c]); }, LineFitMean::quotient, sum, centre);
    // mean is in 0 to 1. centre is what principalAxis and the projections below subtract from the
    // texels.
    const float meanScale = kInv255 / float(count);
    for (int c = 0; c < 4; ++c)
        mean[c] = clamp01(sum[c] * meanScale);

    float axis[4];
    principalAxis(params, centre, axis);
    // A squared length under 0.5 means the axis is missing. The fallback is the grey diagonal, or
    // the luma weights when perceptual, with an alpha part only when alpha counts, normalised to
    // unit length.
    if (axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2] + axis[3] * axis[3] < 0.5f) {
        const float alpha = params.hasAlpha ? 1.0f : 0.0f;
        const float fallback[2][4] = {{1.0f, 1.0f, 1.0f, alpha},
                                      {0.213f, 0.715f, 0.072f, params.hasAlpha ? 0.715f : 0.0f}};
        const float* v = fallback[params.perceptual ? 1 : 0];
        const float inv = 1.0f / std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2] + v[3] * v[3]);
        for (int c = 0; c < 4; ++c)
            axis[c] = v[c] * inv;
    }

    // Projects each texel on the axis. The least and greatest projections, scaled to 0-to-1 units,
    // move the mean along the axis to give the two ends.
    float least = 1e9f, greatest = -1e9f;
    for (uint32_t i = 0; i < count; ++i) {
        float t = 0.0f;
        for (int c = 0; c < 4; ++c)
            t += (float(texels[i].c[c]) - centre[c]) * axis[c];
        least = std::min(least, t);
        greatest = std::max(greatest, t);
    }
    least *= kInv255;
    greatest *= kInv255;
    float low[4], high[4];
    for (int c = 0; c < 4; ++c) {
        low[c] = clamp01(mean[c] + axis[c] * least);
        high[c] = clamp01(mean[c] + axis[c] * greatest);
    }
    // Orders the ends so that low has the smaller component sum. On equal sums the order is kept.
    if (low[0] + low[1] + low[2] + low[3] > high[0] + high[1] + high[2] + high[3]) {
        for (int c = 0; c < 4; ++c)
            std::swap(low[c], high[c]);
    }

    // An error of 0 cannot improve, so each later stage also returns as soon as it reaches 0.
    if (quantizeBC7Endpoints(mode, low, high, params, result) == 0)
        return 0;
    // Each refit uses the best selectors so far. The loop stops at the first refit that does not
    // lower the best error.
    if (settings.tryLeastSquares) {
        for (uint32_t iteration = 0; iteration < settings.refineIterations; ++iteration) {
            const uint64_t before = result.bestError;
            if (refitAndQuantize(mode, result.bestSelectors, params, result) == 0)
                return 0;
            if (result.bestError >= before)
                break;
        }
    }

    // Rule 0 raises every texel on the lowest selector by one, rule 1 lowers every texel on the
    // highest by one, and rule 2 does both. A texel on both, which happens when all share one
    // selector, is only raised. result keeps whichever variant scores best.
    if (settings.uberLevel > 0) {
        const uint32_t n = params.selectorCount;
        uint8_t original[16], variant[16];
        std::memcpy(original, result.bestSelectors, count);
        uint32_t minS = n - 1, maxS = 0;
        for (uint32_t i = 0; i < count; ++i) {
            minS = std::min<uint32_t>(minS, original[i]);
            maxS = std::max<uint32_t>(maxS, original[i]);
        }
        for (int rule = 0; rule < 3; ++rule) {
            for (uint32_t i = 0; i < count; ++i) {
                const uint32_t s = original[i];
                uint32_t v = s;
                if (rule != 1 && s == minS) {
                    if (s < n - 1)
                        v = s + 1;
                } else if (rule != 0 && s == maxS && s > 0) {
                    v = s - 1;
                }
                variant[i] = uint8_t(v);
            }
            if (refitAndQuantize(mode, variant, params, result) == 0)
                return 0;
        }

        // Stretch or squeeze the selector range over a small grid of offsets.
        if (settings.uberLevel >= 2 && result.bestError > uint64_t(count) * 56 / 16) {
            // Example: uberLevel 2 or 3 gives q = 1, so lo runs from -1 to 1 and hi from top - 1
            // to top + 1. That is eight remaps besides the identity; uberLevel 5 gives q = 3 and
            // 24 remaps.
            const int32_t q = settings.uberLevel >= 4 ? int32_t(settings.uberLevel) - 2 : 1;
            const int32_t top = int32_t(n) - 1;
            for (int32_t lo = -q; lo <= 1; ++lo) {
                for (int32_t hi = top - 1; hi <= top + q; ++hi) {
                    if (lo == 0 && hi == top)
                        continue;
                    const float inv = 1.0f / float(hi - lo);
                    for (uint32_t i = 0; i < count; ++i) {
                        // Maps lo to 0 and hi to top, with rounding and clamping. Example with n =
                        // 8, lo = -1 and hi = 7: selector 0 becomes round(7/8) = 1, and 7 stays 7.
                        const float v = std::floor(float((int32_t(original[i]) - lo) * top) * inv + 0.5f);
                        variant[i] = uint8_t(v < 0.0f ? 0 : (v > float(top) ? top : int32_t(v)));
                    }
                    if (refitAndQuantize(mode, variant, params, result) == 0)
                        return 0;
                }
            }
        }
    }

    // Mode 1 also tries a single colour at the rounded mean, on a copy because
    // encodeBC7Mode1SingleColor overwrites bestError. The copy replaces result only when strictly
    // better, and its selectors, written into result.selectors, become the best ones.
    if (mode == 1) {
        Bc7SubsetResult trial = result;
        const uint32_t r = uint32_t(mean[0] * 255.0f + 0.5f);
        const uint32_t g = uint32_t(mean[1] * 255.0f + 0.5f);
        const uint32_t b = uint32_t(mean[2] * 255.0f + 0.5f);
        if (encodeBC7Mode1SingleColor(params, trial, r, g, b, result.selectors) < result.bestError) {
            result = trial;
            std::memcpy(result.bestSelectors, result.selectors, count);
        }
    }
    return result.bestError;
}

namespace {

// Inverts the selectors (of bits bits) of the texels for which inSubset holds.
template <typename InSubset>
void invertSelectors(uint8_t* selectors, uint32_t bits, InSubset inSubset)
{
    // top - s mirrors a selector; for four bits, 12 becomes 3. With the endpoints swapped to
    // match, each texel keeps its colour.
    const uint32_t top = (1u << bits) - 1;
    for (uint32_t i = 0; i < 16; ++i) {
        if (inSubset(i))
            selectors[i] = uint8_t(top - selectors[i]);
    }
}

// Modes 4 and 5: colour and the separate channel each keep their own anchor bit clear.
void fillSeparateChannelFields(const Bc7ModeInfo& info, const Bc7BlockResult& result, Bc7BlockFields& fields)
{
    // The roles swap only in a mode that stores the index-selector bit. Colour then takes the
    // secondary index width and alpha the primary.
    const bool colorSecondary = result.indexSelector != 0 && info.indexSelectorBits != 0;
    const uint32_t colorBits = colorSecondary ? info.secondaryIndexBits : info.indexBits;
    const uint32_t alphaBits = colorSecondary ? info.indexBits : info.secondaryIndexBits;
    uint8_t color[16], alpha[16];
    std::memcpy(color, result.selectors, 16);
    std::memcpy(alpha, result.alphaSelectors, 16);
    Bc7Color low = result.low[0], high = result.high[0];
    // Texel 0 is the anchor of both index sets. A set whose anchor has its top bit set is
    // mirrored, and the matching ends are swapped: the colour channels for the colour set, alpha
    // alone for the alpha set.
    if (color[0] > ((1u << colorBits) - 1) / 2) {
        invertSelectors(color, colorBits, [](uint32_t) { return true; });
        for (int c = 0; c < 3; ++c)
            std::swap(low.c[c], high.c[c]);
    }
    if (alpha[0] > ((1u << alphaBits) - 1) / 2) {
        invertSelectors(alpha, alphaBits, [](uint32_t) { return true; });
        std::swap(low.c[3], high.c[3]);
    }
    fields.rotation = uint8_t(result.rotation & 3);
    fields.indexSelector = uint8_t(colorSecondary ? 1 : 0);
    // fields.indices always holds the set stored at the primary width, whichever channel it
    // serves.
    std::memcpy(fields.indices, colorSecondary ? alpha : color, 16);
    std::memcpy(fields.secondaryIndices, colorSecondary ? color : alpha, 16);
    std::memcpy(fields.endpoints[0], low.c, 4);
    std::memcpy(fields.endpoints[1], high.c, 4);
}

}  // namespace

void encodeBC7BlockBits(uint8_t* block, const Bc7BlockResult& result)
{
    const uint32_t mode = result.mode & 7;
    const Bc7ModeInfo& info = bc7ModeInfos[mode];
    Bc7BlockFields fields;
    fields.mode = uint8_t(mode);
    if (info.secondaryIndexBits != 0) {
        fillSeparateChannelFields(info, result, fields);
        packBC7Block(block, fields);
        return;
    }
    const uint32_t subsets = info.subsets;
    // The partition is masked to the mode's partition bits. A mode without partition bits uses
    // partition 0.
    const uint32_t partition = info.partitionBits != 0 ? (result.partition & ((1u << info.partitionBits) - 1)) : 0;
    const uint8_t* subsetOf = bc7PartitionTable[subsets - 1][partition];
    const uint32_t top = (1u << info.indexBits) - 1;
    fields.partition = uint8_t(partition);
    std::memcpy(fields.indices, result.selectors, 16);
    uint32_t pBits[3][2];
    std::memcpy(pBits, result.pBits, sizeof(pBits));
    for (uint32_t k = 0; k < subsets; ++k) {
        Bc7Color low = result.low[k], high = result.high[k];
        const uint32_t anchor = bc7AnchorTexel(subsets, partition, k);
        // The anchor's top index bit is not stored: keep it clear by exchanging the ends.
        if (fields.indices[anchor] > top / 2) {
            invertSelectors(fields.indices, info.indexBits, [&](uint32_t i) { return subsetOf[i] == k; });
            std::swap(low, high);
            // With two p-bits per subset, the p-bits travel with their endpoints. A p-bit shared
            // by both ends needs no swap.
            if (info.pBits == 2 * info.subsets)
                std::swap(pBits[k][0], pBits[k][1]);
        }
        std::memcpy(fields.endpoints[2 * k], low.c, 4);
        std::memcpy(fields.endpoints[2 * k + 1], high.c, 4);
    }
    // With one p-bit per subset, the first of each pair is packed. With two per subset, both are
    // packed in endpoint order.
    if (info.pBits == info.subsets) {
        for (uint32_t k = 0; k < subsets; ++k)
            fields.pBits[k] = uint8_t(pBits[k][0]);
    } else if (info.pBits != 0) {
        for (uint32_t k = 0; k < subsets; ++k) {
            fields.pBits[2 * k] = uint8_t(pBits[k][0]);
            fields.pBits[2 * k + 1] = uint8_t(pBits[k][1]);
        }
    }
    packBC7Block(block, fields);
}

uint64_t encodeBC7Mode6(const Bc7SubsetParams& params, const Bc7EncoderParams& settings, Bc7BlockResult& blockResult)
{
    uint8_t best[16], work[16];
    Bc7SubsetResult result;
    result.bestSelectors = best;
    result.selectors = work;
    // compressBC7ColorCell leaves the endpoints and p-bits in result and the best selectors in
    // best. blockResult is reset, so the fields this mode does not set keep their defaults.
    const uint64_t error = compressBC7ColorCell(6, params, result, settings);
    blockResult = Bc7BlockResult();
    blockResult.mode = 6;
    std::memcpy(blockResult.selectors, best, 16);
    blockResult.low[0] = result.low;
    blockResult.high[0] = result.high;
    blockResult.pBits[0][0] = result.pBits[0];
    blockResult.pBits[0][1] = result.pBits[1];
    return error;
}

void encodeBC7OpaqueBlock(uint8_t* block, const Bc7Color* texels, const Bc7EncoderParams& settings,
                          Bc7SubsetParams& params)
{
    setupBC7SubsetParams(6, false, settings, params);
    params.texelCount = 16;
    params.texels = texels;
    params.perceptual = settings.perceptual;
    Bc7BlockResult blockResult;
    const uint64_t error6 = encodeBC7Mode6(params, settings, blockResult);

    // Mode 1 is tried only when mode 6 was not exact and the settings allow partitions.
    if (error6 > 0 && settings.maxPartitionsMode1 > 0) {
        const uint32_t partition = estimateBC7Mode1Partition(texels, settings, params.channelWeights);
        // setupBC7SubsetParams keeps the perceptual value set above. texelCount and texels are
        // switched for each subset below.
        setupBC7SubsetParams(1, false, settings, params);
        Bc7Color subsets[3][16];
        uint8_t positions[3][16];
        uint32_t counts[3];
        splitBC7Texels(texels, 2, partition, subsets, positions, counts);
        uint8_t best1[2][16], work1[2][16];
        Bc7SubsetResult results1[2];
        uint64_t total = 0;
        // The second subset is compressed only while the total has not passed mode 6's error.
        for (uint32_t k = 0; k < 2 && total <= error6; ++k) {
            params.texelCount = counts[k];
            params.texels = subsets[k];
            results1[k].bestSelectors = best1[k];
            results1[k].selectors = work1[k];
            total += compressBC7ColorCell(1, params, results1[k], settings);
            if (k == 0 && total > error6)
                total = UINT64_MAX;
        }
        // Mode 1 replaces mode 6 only with a strictly lower total. Its selectors return to their
        // block positions through positions.
        if (total < error6) {
            blockResult.mode = 1;
            blockResult.partition = partition;
            for (uint32_t k = 0; k < 2; ++k) {
                for (uint32_t i = 0; i < counts[k]; ++i)
                    blockResult.selectors[positions[k][i]] = best1[k][i];
                blockResult.low[k] = results1[k].low;
                blockResult.high[k] = results1[k].high;
                blockResult.pBits[k][0] = results1[k].pBits[0];
                blockResult.pBits[k][1] = results1[k].pBits[1];
            }
        }
    }
    encodeBC7BlockBits(block, blockResult);
}

void encodeBC7Block(const uint8_t* texels, uint8_t* block)
{
    // Builds the mode-1 table before any encoding starts.
    bc7Mode1OptimalEndpoints();
    const Bc7EncoderParams settings;
    Bc7Color colors[16];
    // texels is read as 16 Bc7Color values, sizeof(colors) bytes, with alpha in the fourth byte of
    // each, as the opacity test reads it.
    std::memcpy(colors, texels, sizeof(colors));
    Bc7SubsetParams params;
    bool opaque = true;
    for (const Bc7Color& color : colors)
        opaque = opaque && color.c[3] == 255;
    // A block whose alphas are all 255 takes the opaque path, which can also try mode 1. Any other
    // block is encoded in mode 6 with alpha and the non-perceptual distance.
    if (opaque) {
        encodeBC7OpaqueBlock(block, colors, settings, params);
        return;
    }
    setupBC7SubsetParams(6, true, settings, params);
    params.texelCount = 16;
    params.texels = colors;
    params.perceptual = 0;
    Bc7BlockResult blockResult;
    encodeBC7Mode6(params, settings, blockResult);
    encodeBC7BlockBits(block, blockResult);
}

#include "kits/bc7_kit.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/3d/bc7_encoder.h"
#include "base/3d/bc7_tables.h"
#include "base/log/log.h"
#include "kits/bc7_fit.h"
#include "kits/kit_rows.h"
#include "kits/kit_simd.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// The converter's profiles, fields in record order.
// modes 0/2, 1/3(7), 4/5, 6 | refinement per mode 0-7 | skip mode 2 |
// fast-skip modes 1, 3, 7 | first channel of modes 4/5 | channel refinement | channels
constexpr Bc7KitSettings kProfiles[8] = {
    {{0, 0, 0, 1}, {2, 2, 2, 1, 2, 2, 1, 0}, 1, 3, 1, 0, 0, 0, 3},     // ultra-fast
    {{0, 1, 0, 1}, {2, 2, 2, 1, 2, 2, 2, 0}, 1, 12, 4, 0, 0, 0, 3},    // fast
    {{1, 1, 1, 1}, {2, 2, 2, 2, 2, 2, 2, 0}, 1, 12, 8, 0, 0, 2, 3},    // basic
    {{1, 1, 1, 1}, {4, 4, 4, 4, 4, 4, 4, 0}, 0, 64, 64, 0, 0, 4, 3},   // slow
    {{0, 0, 1, 1}, {2, 1, 2, 1, 1, 1, 2, 2}, 1, 0, 0, 4, 3, 1, 4},     // alpha ultra-fast
    {{0, 1, 1, 1}, {2, 1, 2, 1, 2, 2, 2, 2}, 1, 4, 4, 8, 3, 2, 4},     // alpha fast
    {{1, 1, 1, 1}, {2, 2, 2, 2, 2, 2, 2, 2}, 1, 12, 8, 8, 0, 2, 4},    // alpha basic
    {{1, 1, 1, 1}, {4, 4, 4, 4, 4, 4, 4, 4}, 0, 64, 64, 64, 0, 4, 4},  // alpha slow
};

void applyProfile(Bc7KitSettings& settings, int index)
{
    std::memset(&settings, 0, sizeof(settings));
    settings = kProfiles[index];
}

uint32_t clampCount(int32_t value, uint32_t limit)
{
    return value < 1 ? 1 : std::min<uint32_t>(uint32_t(value), limit);
}

// The fit's effort for a refinement count: that many least-squares refits, each
// count from 1 on with the selector perturbations.
Bc7FitEffort fitEffort(int32_t refine)
{
    Bc7FitEffort effort;
    effort.refits = refine > 0 ? uint32_t(refine) : 0;
    effort.perturb = refine >= 1;
    return effort;
}

// A subset of mode `mode`: alpha counts with hasAlpha; without it, stored alpha
// bits must decode as 255.
Bc7FitMode fitMode(uint32_t mode, bool hasAlpha)
{
    const Bc7ModeInfo& info = bc7ModeInfos[mode];
    Bc7FitMode m;
    m.selectorCount = 1u << info.indexBits;
    m.weights = bc7WeightTable(info.indexBits);
    m.endpointBits = info.componentBits[0];
    m.pBits = info.pBits == 0 ? 0 : info.pBits == info.subsets ? 2 : 1;
    m.opaqueAlpha = !hasAlpha && info.componentBits[3] != 0;
    m.channels = hasAlpha ? 4 : 3;
    return m;
}

// The estimated error of a partition: each subset on a palette of indexBits
// between its per-channel minimum and maximum (alpha included with withAlpha),
// each texel on the entry its place along the palette's axis gives. The block
// encoder's estimate (estimateBC7PartitionError, unit weights) in one pass over
// the block.
uint64_t estimatePartition(const Bc7Color* texels, uint32_t subsets, uint32_t partition, uint32_t indexBits,
                           bool withAlpha)
{
    const uint8_t* table = bc7PartitionTable[subsets - 1][partition];
    const uint32_t channels = withAlpha ? 4 : 3;
    uint32_t low[3][4], high[3][4];
    for (uint32_t k = 0; k < subsets; ++k) {
        for (uint32_t c = 0; c < 4; ++c) {
            low[k][c] = c < channels ? 255 : 0;
            high[k][c] = 0;
        }
    }
    for (uint32_t i = 0; i < 16; ++i) {
        uint32_t* lo = low[table[i]];
        uint32_t* hi = high[table[i]];
        for (uint32_t c = 0; c < channels; ++c) {
            lo[c] = std::min<uint32_t>(lo[c], texels[i].c[c]);
            hi[c] = std::max<uint32_t>(hi[c], texels[i].c[c]);
        }
    }
    const uint32_t n = 1u << indexBits;
    const uint8_t* weights = bc7WeightTable(indexBits);
    uint32_t palette[3][16][4], axis[3][4];
    int32_t thresholds[3][16];
    for (uint32_t k = 0; k < subsets; ++k) {
        int32_t dots[16];
        for (uint32_t c = 0; c < 4; ++c)
            axis[k][c] = c < channels ? high[k][c] - low[k][c] : 0;
        for (uint32_t e = 0; e < n; ++e) {
            const uint32_t w = weights[e];
            uint32_t dot = 0;
            for (uint32_t c = 0; c < 4; ++c) {
                const uint32_t v = (low[k][c] * (64 - w) + high[k][c] * w + 32) >> 6;  // the ends exactly
                palette[k][e][c] = v;
                dot += v * axis[k][c];
            }
            dots[e] = int32_t(dot);
        }
        for (uint32_t e = 0; e + 1 < n; ++e)
            thresholds[k][e] = (dots[e] + dots[e + 1] + 1) / 2;
        thresholds[k][n - 1] = INT32_MAX;
    }
    uint64_t total = 0;
    for (uint32_t i = 0; i < 16; ++i) {
        const uint32_t k = table[i];
        int32_t dot = 0;
        for (uint32_t c = 0; c < 4; ++c)
            dot += int32_t(texels[i].c[c] * axis[k][c]);
        // The number of thresholds the texel reaches, by halving (they rise).
        uint32_t selector = 0;
        for (uint32_t step = n / 2; step > 0; step /= 2) {
            if (dot >= thresholds[k][selector + step - 1])
                selector += step;
        }
        for (uint32_t c = 0; c < channels; ++c) {
            const int32_t d = int32_t(palette[k][selector][c]) - int32_t(texels[i].c[c]);
            total += uint64_t(d * d);
        }
    }
    return total;
}

// How far texels lie from their best line, from the covariance `c` of n
// channels (n up to 4): its trace less its largest eigenvalue. The eigenvalue
// is taken as trace(C^8)^(1/8), at most a few percent above it, so the result
// is a little under the distance.
double lineResidual(const double (&c)[4][4], uint32_t n)
{
    double trace = 0.0;
    for (uint32_t a = 0; a < n; ++a)
        trace += c[a][a];
    if (!(trace > 0.0))
        return 0.0;
    // C / trace squared twice: the eigenvalues' fourth powers, at most 1.
    double m[4][4] = {};
    for (uint32_t a = 0; a < n; ++a) {
        for (uint32_t b = 0; b < n; ++b)
            m[a][b] = c[a][b] / trace;
    }
    for (int square = 0; square < 2; ++square) {
        double next[4][4] = {};
        for (uint32_t a = 0; a < n; ++a) {
            for (uint32_t b = 0; b < n; ++b) {
                for (uint32_t k = 0; k < n; ++k)
                    next[a][b] += m[a][k] * m[k][b];
            }
        }
        std::memcpy(m, next, sizeof(m));
    }
    double eighth = 0.0;  // trace(C^8) / trace^8: the sum of squares of C^4's entries
    for (uint32_t a = 0; a < n; ++a) {
        for (uint32_t b = 0; b < n; ++b)
            eighth += m[a][b] * m[a][b];
    }
    return std::max(0.0, trace * (1.0 - std::sqrt(std::sqrt(std::sqrt(eighth)))));
}

// The squared step per texel the rules below allow for: with every texel near
// its line the quantisation decides, not the distance.
constexpr double kStepAllowance = 16.0;

#if defined(__x86_64__)
// The partition tables turned: for each texel, its subset in every partition,
// so that a vector holds eight partitions.
struct SubsetLanes {
    uint8_t id[2][16][64];  // [subsets - 2][texel][partition]
    SubsetLanes()
    {
        for (uint32_t s = 0; s < 2; ++s) {
            for (uint32_t i = 0; i < 16; ++i) {
                for (uint32_t p = 0; p < 64; ++p)
                    id[s][i][p] = bc7PartitionTable[s + 1][p][i];
            }
        }
    }
};

const SubsetLanes& subsetLanes()
{
    static const SubsetLanes lanes;
    return lanes;
}

// Per lane: a0 in subset 0, a1 in subset 1, a2 in subset 2 (with three).
__attribute__((target("avx2"))) inline __m256i pickLane(__m256i a0, __m256i a1, __m256i a2, __m256i is1, __m256i is2,
                                                        bool three)
{
    const __m256i v = _mm256_blendv_epi8(a0, a1, is1);
    return three ? _mm256_blendv_epi8(v, a2, is2) : v;
}

// estimatePartition for partitions 0 .. partitions - 1 (a multiple of 8), eight
// at a time, one partition per lane: the same integers in the same order.
__attribute__((target("avx2"))) void estimatePartitionsAvx2(const Bc7Color* texels, uint32_t subsets,
                                                            uint32_t partitions, uint32_t indexBits, bool withAlpha,
                                                            uint64_t* estimates)
{
    const uint8_t(*lanes)[64] = subsetLanes().id[subsets - 2];
    const uint32_t channels = withAlpha ? 4 : 3;
    const uint32_t n = 1u << indexBits;
    const uint8_t* weights = bc7WeightTable(indexBits);
    alignas(32) int32_t weightLanes[8] = {};
    for (uint32_t e = 0; e < n; ++e)
        weightLanes[e] = weights[e];
    const __m256i weightVector = _mm256_load_si256(reinterpret_cast<const __m256i*>(weightLanes));
    const __m256i all = _mm256_set1_epi32(255), sixtyFour = _mm256_set1_epi32(64), half = _mm256_set1_epi32(32);
    const __m256i one = _mm256_set1_epi32(1);
    for (uint32_t g = 0; g < partitions; g += 8) {
        __m256i is1[16], is2[16];
        __m256i low[3][4], high[3][4];
        for (uint32_t k = 0; k < subsets; ++k) {
            for (uint32_t c = 0; c < channels; ++c) {
                low[k][c] = all;
                high[k][c] = _mm256_setzero_si256();
            }
        }
        for (uint32_t i = 0; i < 16; ++i) {
            const __m256i id = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&lanes[i][g])));
            is1[i] = _mm256_cmpeq_epi32(id, one);
            is2[i] = _mm256_cmpeq_epi32(id, _mm256_set1_epi32(2));
            const __m256i is0 = _mm256_cmpeq_epi32(id, _mm256_setzero_si256());
            const __m256i in[3] = {is0, is1[i], is2[i]};
            for (uint32_t c = 0; c < channels; ++c) {
                const __m256i t = _mm256_set1_epi32(texels[i].c[c]);
                for (uint32_t k = 0; k < subsets; ++k) {
                    low[k][c] = _mm256_min_epi32(low[k][c], _mm256_or_si256(t, _mm256_andnot_si256(in[k], all)));
                    high[k][c] = _mm256_max_epi32(high[k][c], _mm256_and_si256(t, in[k]));
                }
            }
        }
        __m256i axis[3][4], thresholds[3][15];
        for (uint32_t k = 0; k < subsets; ++k) {
            for (uint32_t c = 0; c < channels; ++c)
                axis[k][c] = _mm256_sub_epi32(high[k][c], low[k][c]);
            __m256i previous = _mm256_setzero_si256();
            for (uint32_t e = 0; e < n; ++e) {
                const __m256i w = _mm256_set1_epi32(weights[e]), w0 = _mm256_set1_epi32(64 - weights[e]);
                __m256i dot = _mm256_setzero_si256();
                for (uint32_t c = 0; c < channels; ++c) {
                    const __m256i v = _mm256_srli_epi32(
                        _mm256_add_epi32(
                            _mm256_add_epi32(_mm256_mullo_epi32(low[k][c], w0), _mm256_mullo_epi32(high[k][c], w)),
                            half),
                        6);
                    dot = _mm256_add_epi32(dot, _mm256_mullo_epi32(v, axis[k][c]));
                }
                if (e > 0)
                    thresholds[k][e - 1] = _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(previous, dot), one), 1);
                previous = dot;
            }
        }
        __m256i total = _mm256_setzero_si256();
        for (uint32_t i = 0; i < 16; ++i) {
            const __m256i s1 = is1[i], s2 = is2[i];
            const bool three = subsets > 2;
            __m256i t[4], lo[4], hi[4];
            __m256i dot = _mm256_setzero_si256();
            for (uint32_t c = 0; c < channels; ++c) {
                t[c] = _mm256_set1_epi32(texels[i].c[c]);
                lo[c] = pickLane(low[0][c], low[1][c], low[subsets - 1][c], s1, s2, three);
                hi[c] = pickLane(high[0][c], high[1][c], high[subsets - 1][c], s1, s2, three);
                dot = _mm256_add_epi32(dot, _mm256_mullo_epi32(t[c], _mm256_sub_epi32(hi[c], lo[c])));
            }
            // The number of thresholds reached: each compare adds -1.
            __m256i selector = _mm256_setzero_si256();
            for (uint32_t e = 0; e + 1 < n; ++e) {
                const __m256i th =
                    pickLane(thresholds[0][e], thresholds[1][e], thresholds[subsets - 1][e], s1, s2, three);
                selector = _mm256_sub_epi32(selector, _mm256_cmpgt_epi32(th, dot));
            }
            selector = _mm256_sub_epi32(_mm256_set1_epi32(int32_t(n - 1)), selector);
            const __m256i w = _mm256_permutevar8x32_epi32(weightVector, selector);
            const __m256i w0 = _mm256_sub_epi32(sixtyFour, w);
            for (uint32_t c = 0; c < channels; ++c) {
                const __m256i v = _mm256_srli_epi32(
                    _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(lo[c], w0), _mm256_mullo_epi32(hi[c], w)),
                                     half),
                    6);
                const __m256i d = _mm256_sub_epi32(v, t[c]);
                total = _mm256_add_epi32(total, _mm256_mullo_epi32(d, d));
            }
        }
        alignas(32) uint32_t sums[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(sums), total);
        for (uint32_t l = 0; l < 8; ++l)
            estimates[g + l] = sums[l];
    }
}
#endif

// The search of one block: the best solution of every mode tried so far.
class BlockSearch {
public:
    BlockSearch(const Bc7KitSettings& settings, const Bc7Color* texels) : settings(settings)
    {
        std::memcpy(this->texels, texels, sizeof(this->texels));
        const bool fourChannels = settings.channels >= 4;
        opaque = true;
        for (Bc7Color& texel : this->texels) {
            if (!fourChannels)
                texel.c[3] = 255;
            opaque = opaque && texel.c[3] == 255;
            alphaPenalty += uint64_t(255 - texel.c[3]) * uint64_t(255 - texel.c[3]);
        }
    }

    void run(uint8_t* block)
    {
        const uint8_t* groups = settings.modeSelection;
        const bool anyGroup = groups[0] || groups[1] || groups[2] || groups[3];
        if (groups[3] || !anyGroup)
            tryMode6();
        // An opaque block is noisy when its distance from one line is two
        // thirds of mode 6's error or more.
        if (opaque && ruling(4) && bestError != UINT64_MAX)
            noisy = residualOfBlock(3) * 1.5 >= double(bestError);
        // Modes 4 and 5, which keep alpha apart, win most blocks with alpha:
        // tried first they bound the partition search.
        const bool separateFirst = trimming(4);
        if (groups[2] && separateFirst)
            trySeparateChannels();
        if (groups[1]) {
            tryPartitioned(1, clampCount(settings.fastSkipThresholdMode1, 64));
            tryPartitioned(3, clampCount(settings.fastSkipThresholdMode3, 64));
            if (settings.channels >= 4 && !opaque)
                tryPartitioned(7, clampCount(settings.fastSkipThresholdMode7, 64));
        }
        if (groups[0]) {
            const uint32_t threeSubsetCandidates =
                std::max<uint32_t>(1, clampCount(settings.fastSkipThresholdMode3, 64) / 4);
            tryPartitioned(0, threeSubsetCandidates);
            if (!settings.skipMode2)
                tryPartitioned(2, threeSubsetCandidates);
        }
        if (groups[2] && !separateFirst)
            trySeparateChannels();
        // With a partition search the winner is worth refining further: one
        // solution against dozens of fits.
        if (groups[1]) {
            const uint32_t reach = trimming(bestMode) ? 2 : 4;
            for (uint32_t k = 0; k < bestParts; ++k) {
                stretchBc7Subset(parts[k].texels, parts[k].mode, reach, parts[k].result);
                polishBc7Subset(parts[k].texels, parts[k].mode, 3, parts[k].result);
            }
        }
        encodeBC7BlockBits(block, blockResult());
    }

private:
    void tryMode6()
    {
        Part part;
        part.texels.count = 16;
        std::memcpy(part.texels.rgba, texels, sizeof(part.texels.rgba));
        part.mode = fitMode(6, !opaque);
        uint64_t error = fitBc7Subset(part.texels, part.mode, fitEffort(settings.refineIterations[6]), part.result);
        if (polishing(6))
            error = polish(part.texels, part.mode, part.result);
        if (error < bestError) {
            bestError = error;
            bestMode = 6;
            bestPartition = 0;
            bestParts = 1;
            parts[0] = part;
        }
    }

    // Modes 0, 1, 2, 3 and 7: of the `candidates` partitions with the best
    // estimates, the best fullFits(candidates) fitted in full.
    void tryPartitioned(uint32_t mode, uint32_t candidates)
    {
        const Bc7ModeInfo& info = bc7ModeInfos[mode];
        const bool hasAlpha = info.componentBits[3] != 0 && !opaque;
        // Modes without alpha decode 255: the distance of the texels' alpha to it comes first.
        const uint64_t base = hasAlpha ? 0 : alphaPenalty;
        if (base >= bestError)
            return;
        const uint32_t partitions = 1u << info.partitionBits;
        const uint32_t count = std::min(fullFits(candidates), partitions);
        const Bc7FitMode fit = fitMode(mode, hasAlpha);
        const Bc7FitEffort full = fitEffort(settings.refineIterations[mode]);
        const uint8_t* order = ranking(mode, hasAlpha);
        bool out[64] = {};
        if (ruling(mode))
            ruleOutNoisyPartitions(info.subsets, order, count, hasAlpha ? 4 : 3, bestError - base, out);
        for (uint32_t c = 0; c < count; ++c) {
            if (!out[c])
                fitPartition(mode, order[c], base, bestError, fit, full, true);
        }
    }

    // A block far from any line (noise): when even the partition whose subsets
    // lie nearest their lines keeps two thirds of the error to beat in that
    // distance, a fit's error is mostly that distance, and partitions more
    // than a step per texel farther are not fitted.
    void ruleOutNoisyPartitions(uint32_t subsets, const uint8_t* order, uint32_t count, uint32_t channels,
                                uint64_t toBeat, bool* out)
    {
        // No partition lies farther from its lines than the whole block from
        // one, and lineResidual falls short of a distance by under a tenth: a
        // block that fails the test whole fails it split.
        if (residualOfBlock(channels) * 1.65 < double(toBeat))
            return;
        // The nearest only comes nearer: the test fails for good at the first
        // partition that fails it, usually the first of the ranking when the
        // block has structure.
        double residual[64], least = 0.0;
        for (uint32_t c = 0; c < count; ++c) {
            residual[c] = partitionResidual(subsets, order[c], channels);
            least = c == 0 ? residual[c] : std::min(least, residual[c]);
            if (least * 1.5 < double(toBeat))
                return;
        }
        for (uint32_t c = 0; c < count; ++c)
            out[c] = residual[c] > least + kStepAllowance;
    }

    // The whole block's distance from its line, worked out once.
    double residualOfBlock(uint32_t channels)
    {
        double& whole = blockResidual[channels == 4 ? 1 : 0];
        if (whole < 0.0)
            whole = partitionResidual(1, 0, channels);
        return whole;
    }

    // The subsets' distances to their lines over the first `channels` channels.
    double partitionResidual(uint32_t subsets, uint32_t partition, uint32_t channelCount) const
    {
        const uint32_t channels = std::min<uint32_t>(channelCount, 4);
        const uint8_t* table = bc7PartitionTable[subsets - 1][partition];
        double total = 0.0;
        for (uint32_t k = 0; k < subsets; ++k) {
            double covariance[4][4];
            if (subsetCovariance(table, k, channels, covariance) >= 2)
                total += lineResidual(covariance, channels);
        }
        return total;
    }

    // The covariance (unnormalised) of the texels in subset k of a partition
    // table over the first `channels` channels (at most 4); returns how many
    // texels the subset has. Integer sums: exact whatever the order.
    uint32_t subsetCovariance(const uint8_t* table, uint32_t k, uint32_t channels, double (&covariance)[4][4]) const
    {
        uint32_t count = 0, sum[4] = {}, products[4][4] = {};
        for (uint32_t i = 0; i < 16; ++i) {
            if (table[i] != k)
                continue;
            ++count;
            for (uint32_t a = 0; a < channels; ++a) {
                sum[a] += texels[i].c[a];
                for (uint32_t b = a; b < channels; ++b)
                    products[a][b] += uint32_t(texels[i].c[a]) * texels[i].c[b];
            }
        }
        std::memset(covariance, 0, sizeof(covariance));
        for (uint32_t a = 0; a < channels && count > 0; ++a) {
            for (uint32_t b = a; b < channels; ++b) {
                covariance[a][b] = covariance[b][a] =
                    double(products[a][b]) - double(sum[a]) * double(sum[b]) / double(count);
            }
        }
        return count;
    }

    // Partitions fitted in full of `candidates` asked for: all up to 8, then one
    // more for every 14 beyond (64 give 12).
    static uint32_t fullFits(uint32_t candidates) { return candidates <= 8 ? candidates : 8 + (candidates - 8) / 14; }

    // The partitions of a mode in order of their estimated error (ties by
    // number): each subset on a palette between its per-channel extremes. The
    // two-subset modes share one order (worked out once per block with mode 1's
    // 3-bit palette); modes 0 and 2 have their own.
    const uint8_t* ranking(uint32_t mode, bool withAlpha)
    {
        const Bc7ModeInfo& info = bc7ModeInfos[mode];
        const uint32_t slot = info.subsets == 2 ? 0 : mode == 0 ? 1 : 2;
        Ranking& r = rankings[slot][withAlpha ? 1 : 0];
        if (r.ready)
            return r.order;
        const uint32_t partitions = 1u << info.partitionBits;
        const uint32_t indexBits = info.subsets == 2 ? 3 : info.indexBits;
        uint64_t estimates[64];
        uint32_t order[64];
        estimatePartitions(info.subsets, partitions, indexBits, withAlpha, estimates);
        for (uint32_t p = 0; p < partitions; ++p)
            order[p] = p;
        std::sort(order, order + partitions, [&estimates](uint32_t a, uint32_t b) {
            return estimates[a] != estimates[b] ? estimates[a] < estimates[b] : a < b;
        });
        for (uint32_t p = 0; p < partitions; ++p)
            r.order[p] = uint8_t(order[p]);
        r.ready = true;
        return r.order;
    }

    void estimatePartitions(uint32_t subsets, uint32_t partitions, uint32_t indexBits, bool withAlpha,
                            uint64_t* estimates) const
    {
#if defined(__x86_64__)
        if (kitSimd() == KitSimd::avx2 && partitions % 8 == 0) {
            estimatePartitionsAvx2(texels, subsets, partitions, indexBits, withAlpha, estimates);
            return;
        }
#endif
        for (uint32_t p = 0; p < partitions; ++p)
            estimates[p] = estimatePartition(texels, subsets, p, indexBits, withAlpha);
    }

    // Four channels at a mode's slow refinement count: alpha adds a mode (7) and
    // a rotation to the search, which these pay for. Rotations and partitions
    // are ruled out on the texels' distances to their lines, which costs no
    // measurable quality anywhere; blocks with alpha, and noisy opaque ones,
    // also try modes 4 and 5 first and stretch the winner half as far, which
    // would cost smooth opaque blocks a little.
    bool ruling(uint32_t mode) const { return settings.channels >= 4 && polishing(mode); }
    bool trimming(uint32_t mode) const { return ruling(mode) && (!opaque || noisy); }

    // At the slow refinement counts every fit of a mode that comes within a
    // sixteenth of the bound is polished (one round) before it is judged:
    // polishing may bring it below.
    bool polishing(uint32_t mode) const { return settings.refineIterations[mode] >= 4; }

    // One round of selector stretching and of polishing.
    static uint64_t polish(const Bc7FitTexels& texels, const Bc7FitMode& mode, Bc7FitResult& result)
    {
        stretchBc7Subset(texels, mode, 1, result);
        return polishBc7Subset(texels, mode, 1, result);
    }

    // At the slow refinement counts, a fit whose first quantisation comes out
    // above one and a half times what it may still add to stay in the running
    // rarely refines down to it: it stops there.
    static uint64_t giveUpAbove(uint64_t budget) { return budget > UINT64_MAX / 2 ? UINT64_MAX : budget + budget / 2; }

    uint64_t nearBound(uint64_t bound, uint32_t mode) const
    {
        if (!polishing(mode) || bound > UINT64_MAX - (bound >> 4))
            return bound;
        return bound + (bound >> 4);
    }

    // Fits one partition; below bound, and with keep, keeps it as the best
    // solution. Returns its error (at least bound when it stopped early).
    uint64_t fitPartition(uint32_t mode, uint32_t partition, uint64_t base, uint64_t bound, const Bc7FitMode& fit,
                          const Bc7FitEffort& effort, bool keep)
    {
        const Bc7ModeInfo& info = bc7ModeInfos[mode];
        const uint8_t* table = bc7PartitionTable[info.subsets - 1][partition];
        Part split[3];
        for (uint32_t i = 0; i < 16; ++i) {
            Part& subset = split[table[i]];
            subset.positions[subset.texels.count] = uint8_t(i);
            std::memcpy(subset.texels.rgba[subset.texels.count++], texels[i].c, 4);
        }
        // The largest subsets first: the sum reaches the bound soonest, and the
        // order cannot change a sum that stays below it.
        uint32_t order[3] = {0, 1, 2};
        for (uint32_t i = 1; i < info.subsets; ++i) {
            for (uint32_t j = i; j > 0 && split[order[j]].texels.count > split[order[j - 1]].texels.count; --j)
                std::swap(order[j], order[j - 1]);
        }
        const uint64_t reach = nearBound(bound, mode);
        uint64_t total = base;
        for (uint32_t k = 0; k < info.subsets && total < reach; ++k) {
            Bc7FitEffort bounded = effort;
            if (polishing(mode))
                bounded.giveUpAbove = giveUpAbove(reach - total);
            total += fitBc7Subset(split[order[k]].texels, fit, bounded, split[order[k]].result);
        }
        if (total >= reach)
            return total;
        if (polishing(mode)) {
            total = base;
            for (uint32_t k = 0; k < info.subsets; ++k)
                total += polish(split[k].texels, fit, split[k].result);
        }
        if (total >= bound || !keep)
            return total;
        bestError = total;
        bestMode = mode;
        bestPartition = partition;
        bestParts = info.subsets;
        for (uint32_t k = 0; k < info.subsets; ++k) {
            parts[k] = split[k];
            parts[k].mode = fit;
        }
        return total;
    }

    void trySeparateChannels()
    {
        rankRotations();
        trySeparateChannel(4);
        trySeparateChannel(5);
    }

    // A rotation whose colour channels lie more than a quarter farther from
    // their line than the best rotation's (plus a squared step per texel, for
    // blocks near their lines, where the quantisation decides) is not fitted:
    // its colour fit comes out worse.
    void rankRotations()
    {
        if (!ruling(4) && !ruling(5))
            return;
        double covariance[4][4];
        subsetCovariance(bc7PartitionTable[0][0], 0, 4, covariance);
        double residual[4], least = 0.0;
        for (uint32_t dropped = 0; dropped < 4; ++dropped) {
            double colour[4][4] = {};
            for (uint32_t a = 0, i = 0; a < 4; ++a) {
                if (a == dropped)
                    continue;
                for (uint32_t b = 0, j = 0; b < 4; ++b) {
                    if (b != dropped)
                        colour[i][j++] = covariance[a][b];
                }
                ++i;
            }
            residual[dropped] = lineResidual(colour, 3);
            least = dropped == 0 ? residual[dropped] : std::min(least, residual[dropped]);
        }
        for (uint32_t c = 0; c < 4; ++c)
            rotationOut[c] = residual[c] > least * 1.25 + kStepAllowance;
    }

    void trySeparateChannel(uint32_t mode)
    {
        const Bc7ModeInfo& info = bc7ModeInfos[mode];
        const uint32_t lastChannel = settings.channels >= 4 ? 3 : 2;
        for (int32_t channel = std::max(settings.mode45Channel0, 0); channel <= int32_t(lastChannel) && bestError > 0;
             ++channel) {
            if (rotationOut[channel] && ruling(mode))
                continue;
            // Colour: the three other channels; the separate one alone, in red.
            Bc7FitTexels color, scalar;
            color.count = scalar.count = 16;
            for (uint32_t i = 0; i < 16; ++i) {
                Bc7Color c = texels[i];
                std::swap(c.c[channel], c.c[3]);
                std::memcpy(color.rgba[i], c.c, 4);
                scalar.rgba[i][0] = c.c[3];
            }
            const uint32_t selectorsTried = info.indexSelectorBits != 0 ? 2 : 1;
            for (uint32_t selector = 0; selector < selectorsTried; ++selector) {
                const uint32_t colorBits = selector != 0 ? info.secondaryIndexBits : info.indexBits;
                const uint32_t scalarBits = selector != 0 ? info.indexBits : info.secondaryIndexBits;
                Bc7FitMode colorMode;
                colorMode.selectorCount = 1u << colorBits;
                colorMode.weights = bc7WeightTable(colorBits);
                colorMode.endpointBits = info.componentBits[0];
                colorMode.channels = 3;
                Bc7FitMode scalarMode = colorMode;
                scalarMode.selectorCount = 1u << scalarBits;
                scalarMode.weights = bc7WeightTable(scalarBits);
                scalarMode.endpointBits = info.componentBits[3];
                scalarMode.channels = 1;
                Part colorPart, scalarPart;
                colorPart.texels = color;
                colorPart.mode = colorMode;
                const uint64_t reach = nearBound(bestError, mode);
                Bc7FitEffort colorEffort = fitEffort(settings.refineIterations[mode]);
                if (polishing(mode))
                    colorEffort.giveUpAbove = giveUpAbove(reach);
                uint64_t colorError = fitBc7Subset(color, colorMode, colorEffort, colorPart.result);
                if (colorError >= reach)
                    continue;
                if (polishing(mode))
                    colorError = polish(color, colorMode, colorPart.result);
                if (colorError >= bestError)
                    continue;
                scalarPart.texels = scalar;
                scalarPart.mode = scalarMode;
                uint64_t scalarError =
                    fitBc7Subset(scalar, scalarMode, fitEffort(settings.refineIterationsChannel), scalarPart.result);
                if (polishing(mode))
                    scalarError = polish(scalar, scalarMode, scalarPart.result);
                const uint64_t total = colorError + scalarError;
                if (total >= bestError)
                    continue;
                bestError = total;
                bestMode = mode;
                bestRotation = channel < 3 ? uint32_t(channel) + 1 : 0;
                bestIndexSelector = selector;
                bestParts = 2;
                parts[0] = colorPart;
                parts[1] = scalarPart;
            }
        }
    }

    // The best solution as the bit writer takes it.
    Bc7BlockResult blockResult() const
    {
        Bc7BlockResult out;
        out.mode = bestMode;
        out.partition = bestPartition;
        if (bestMode == 4 || bestMode == 5) {
            out.rotation = bestRotation;
            out.indexSelector = bestIndexSelector;
            std::memcpy(out.selectors, parts[0].result.selectors, 16);
            std::memcpy(out.alphaSelectors, parts[1].result.selectors, 16);
            std::memcpy(out.low[0].c, parts[0].result.low, 4);
            std::memcpy(out.high[0].c, parts[0].result.high, 4);
            out.low[0].c[3] = parts[1].result.low[0];
            out.high[0].c[3] = parts[1].result.high[0];
            return out;
        }
        for (uint32_t k = 0; k < bestParts; ++k) {
            const Part& part = parts[k];
            for (uint32_t i = 0; i < part.texels.count; ++i)
                out.selectors[bestParts == 1 ? i : part.positions[i]] = part.result.selectors[i];
            std::memcpy(out.low[k].c, part.result.low, 4);
            std::memcpy(out.high[k].c, part.result.high, 4);
            out.pBits[k][0] = part.result.pBits[0];
            out.pBits[k][1] = part.result.pBits[1];
        }
        return out;
    }

    // One subset of the solution: its texels, how they are stored, the fit.
    struct Part {
        Bc7FitTexels texels;
        Bc7FitMode mode;
        Bc7FitResult result;
        uint8_t positions[16];
    };
    Part parts[3];
    uint32_t bestParts = 0;
    uint32_t bestMode = 6, bestPartition = 0, bestRotation = 0, bestIndexSelector = 0;

    struct Ranking {
        bool ready = false;
        uint8_t order[64];
    };
    Ranking rankings[3][2];  // [modes 1, 3 and 7; mode 0; mode 2][with alpha]

    const Bc7KitSettings& settings;
    Bc7Color texels[16];
    bool opaque = true;
    uint64_t alphaPenalty = 0;
    uint64_t bestError = UINT64_MAX;
    bool rotationOut[4] = {};                // separate channels not worth fitting in modes 4 and 5
    bool noisy = false;                      // opaque, and far from any line
    double blockResidual[2] = {-1.0, -1.0};  // the whole block's distance, three channels and four; -1 not yet
};

}  // namespace

void bc7KitProfileUltraFast(Bc7KitSettings& settings) { applyProfile(settings, 0); }
void bc7KitProfileFast(Bc7KitSettings& settings) { applyProfile(settings, 1); }
void bc7KitProfileBasic(Bc7KitSettings& settings) { applyProfile(settings, 2); }
void bc7KitProfileSlow(Bc7KitSettings& settings) { applyProfile(settings, 3); }
void bc7KitProfileAlphaUltraFast(Bc7KitSettings& settings) { applyProfile(settings, 4); }
void bc7KitProfileAlphaFast(Bc7KitSettings& settings) { applyProfile(settings, 5); }
void bc7KitProfileAlphaBasic(Bc7KitSettings& settings) { applyProfile(settings, 6); }
void bc7KitProfileAlphaSlow(Bc7KitSettings& settings) { applyProfile(settings, 7); }

uint32_t bc7KitBlocksSize(int32_t width, int32_t height)
{
    if (width < 1 || height < 1)
        return 0;
    const uint64_t bytes = ((uint64_t(width) + 3) / 4) * ((uint64_t(height) + 3) / 4) * 16;
    return bytes > UINT32_MAX ? 0 : uint32_t(bytes);
}

namespace {

bool checkSurface(const Bc7KitSurface& surface, const uint8_t* blocks)
{
    if (surface.texels == nullptr || blocks == nullptr) {
        Log::getInstance().error("Error: BC7 encoder: no surface or no block buffer.\n");
        return false;
    }
    if (bc7KitBlocksSize(surface.width, surface.height) == 0 || int64_t(surface.stride) < int64_t(surface.width) * 4) {
        Log::getInstance().error("Error: BC7 encoder: surface of %d x %d texels with a stride of %d bytes refused.\n",
                                 int(surface.width), int(surface.height), int(surface.stride));
        return false;
    }
    return true;
}

// One row of blocks, edge texels repeated where the surface ends.
void compressBlockRow(const Bc7KitSurface& surface, uint32_t by, uint8_t* blocks, const Bc7KitSettings& settings)
{
    const uint32_t width = uint32_t(surface.width), height = uint32_t(surface.height);
    const uint32_t blocksWide = (width + 3) / 4;
    uint8_t* out = blocks + uint64_t(by) * blocksWide * 16;
    for (uint32_t bx = 0; bx < blocksWide; ++bx, out += 16) {
        Bc7Color tile[16];
        for (uint32_t j = 0; j < 4; ++j) {
            const uint32_t y = std::min(by * 4 + j, height - 1);
            const uint8_t* row = surface.texels + uint64_t(y) * uint32_t(surface.stride);
            for (uint32_t i = 0; i < 4; ++i)
                std::memcpy(tile[j * 4 + i].c, row + uint64_t(std::min(bx * 4 + i, width - 1)) * 4, 4);
        }
        BlockSearch(settings, tile).run(out);
    }
}

// Below this many blocks another thread is not worth starting.
constexpr uint64_t kMinBlocksPerThread = 64;

}  // namespace

bool bc7KitCompressBlocks(const Bc7KitSurface& surface, uint8_t* blocks, const Bc7KitSettings& settings)
{
    if (!checkSurface(surface, blocks))
        return false;
    const uint32_t blocksHigh = (uint32_t(surface.height) + 3) / 4;
    for (uint32_t by = 0; by < blocksHigh; ++by)
        compressBlockRow(surface, by, blocks, settings);
    return true;
}

bool bc7KitCompressBlocksParallel(const Bc7KitSurface& surface, uint8_t* blocks, const Bc7KitSettings& settings,
                                  uint32_t threadCount)
{
    if (!checkSurface(surface, blocks))
        return false;
    const uint32_t blocksWide = (uint32_t(surface.width) + 3) / 4, blocksHigh = (uint32_t(surface.height) + 3) / 4;
    forEachBlockRow(blocksHigh, blocksWide, threadCount, kMinBlocksPerThread,
                    [&](uint32_t by) { compressBlockRow(surface, by, blocks, settings); });
    return true;
}

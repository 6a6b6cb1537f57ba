#include "kits/bc7_kit.h"

#include <algorithm>
#include <cstring>

#include "base/3d/bc7_encoder.h"
#include "base/3d/bc7_tables.h"
#include "base/log/log.h"
#include "kits/kit_rows.h"

namespace {

// The converter's profiles, fields in record order.
// modes 0/2, 1/3(7), 4/5, 6 | refinement per mode 0-7 | skip mode 2 |
// fast-skip modes 1, 3, 7 | first channel of modes 4/5 | channel refinement | channels
constexpr Bc7KitSettings kProfiles[8] = {
    {{0, 0, 0, 1}, {2, 2, 2, 1, 2, 2, 1, 0}, 1, 3, 1, 0, 0, 0, 3},    // ultra-fast
    {{0, 1, 0, 1}, {2, 2, 2, 1, 2, 2, 2, 0}, 1, 12, 4, 0, 0, 0, 3},   // fast
    {{1, 1, 1, 1}, {2, 2, 2, 2, 2, 2, 2, 0}, 1, 12, 8, 0, 0, 2, 3},   // basic
    {{1, 1, 1, 1}, {4, 4, 4, 4, 4, 4, 4, 0}, 0, 64, 64, 0, 0, 4, 3},  // slow
    {{0, 0, 1, 1}, {2, 1, 2, 1, 1, 1, 2, 2}, 1, 0, 0, 4, 3, 1, 4},    // alpha ultra-fast
    {{0, 1, 1, 1}, {2, 1, 2, 1, 2, 2, 2, 2}, 1, 4, 4, 8, 3, 2, 4},    // alpha fast
    {{1, 1, 1, 1}, {2, 2, 2, 2, 2, 2, 2, 2}, 1, 12, 8, 8, 0, 2, 4},   // alpha basic
    {{1, 1, 1, 1}, {4, 4, 4, 4, 4, 4, 4, 4}, 0, 64, 64, 64, 0, 4, 4}, // alpha slow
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

// Fitting settings for a refinement count: that many least-squares refits, each
// count from 1 on with the cheap selector perturbations (their grid search costs
// three times the time for a few hundredths of a dB).
Bc7EncoderParams fitSettings(int32_t refine)
{
    Bc7EncoderParams settings;
    settings.tryLeastSquares = refine > 0 ? 1 : 0;
    settings.refineIterations = refine > 0 ? uint32_t(refine) : 0;
    settings.uberLevel = refine >= 1 ? 1 : 0;
    return settings;
}

constexpr uint32_t kUnitWeights[4] = {1, 1, 1, 1};

// Partitions given the full fit when more are asked for.
constexpr uint32_t kFullFits = 8;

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
        if (groups[1]) {
            tryPartitioned(1, clampCount(settings.fastSkipThresholdMode1, 64));
            tryPartitioned(3, clampCount(settings.fastSkipThresholdMode3, 64));
            if (settings.channels >= 4 && !opaque)
                tryPartitioned(7, clampCount(settings.fastSkipThresholdMode7, 64));
        }
        if (groups[0]) {
            const uint32_t threeSubsetCandidates = std::max<uint32_t>(1, clampCount(settings.fastSkipThresholdMode3, 64) / 4);
            tryPartitioned(0, threeSubsetCandidates);
            if (!settings.skipMode2)
                tryPartitioned(2, threeSubsetCandidates);
        }
        if (groups[2]) {
            trySeparateChannel(4);
            trySeparateChannel(5);
        }
        encodeBC7BlockBits(block, best);
    }

private:
    // Fills params for the mode with the kit's channel weights.
    void setup(uint32_t mode, bool hasAlpha, const Bc7EncoderParams& fit, Bc7SubsetParams& params) const
    {
        setupBC7SubsetParams(mode, hasAlpha, fit, params);
        // Stored alpha bits of an opaque block must decode as 255.
        params.opaqueAlpha = !hasAlpha && bc7ModeInfos[mode].componentBits[3] != 0 ? 1 : 0;
    }

    void tryMode6()
    {
        const Bc7EncoderParams fit = fitSettings(settings.refineIterations[6]);
        Bc7SubsetParams params;
        setup(6, !opaque, fit, params);
        params.texelCount = 16;
        params.texels = texels;
        uint8_t selectors[16], work[16];
        Bc7SubsetResult result;
        result.bestSelectors = selectors;
        result.selectors = work;
        const uint64_t error = compressBC7ColorCell(6, params, result, fit);
        if (error < bestError) {
            bestError = error;
            best = Bc7BlockResult();
            best.mode = 6;
            std::memcpy(best.selectors, selectors, 16);
            best.low[0] = result.low;
            best.high[0] = result.high;
            best.pBits[0][0] = result.pBits[0];
            best.pBits[0][1] = result.pBits[1];
        }
    }

    // Modes 0, 1, 2, 3 and 7: the best `candidates` partitions by estimate, fitted in full.
    void tryPartitioned(uint32_t mode, uint32_t candidates)
    {
        const Bc7ModeInfo& info = bc7ModeInfos[mode];
        const bool hasAlpha = info.componentBits[3] != 0 && !opaque;
        // Modes without alpha decode 255: the distance of the texels' alpha to it comes first.
        const uint64_t base = hasAlpha ? 0 : alphaPenalty;
        if (base >= bestError)
            return;
        const uint32_t partitions = 1u << info.partitionBits;
        uint32_t order[64];
        uint32_t count = std::min(candidates, partitions);
        if (count == partitions) {
            for (uint32_t p = 0; p < partitions; ++p)
                order[p] = p;
        } else {
            uint64_t estimates[64];
            for (uint32_t p = 0; p < partitions; ++p) {
                order[p] = p;
                estimates[p] = estimateBC7PartitionError(texels, info.subsets, p, info.indexBits, hasAlpha,
                                                         kUnitWeights, UINT64_MAX);
            }
            std::partial_sort(order, order + count, order + partitions, [&estimates](uint32_t a, uint32_t b) {
                return estimates[a] != estimates[b] ? estimates[a] < estimates[b] : a < b;
            });
        }

        const Bc7EncoderParams fit = fitSettings(settings.refineIterations[mode]);
        Bc7SubsetParams params;
        setup(mode, hasAlpha, fit, params);
        if (count > kFullFits) {
            // Many candidates: a quick fit of each, then the full fit of the best few.
            Bc7EncoderParams quick;
            quick.uberLevel = 0;
            uint64_t quickErrors[64];
            for (uint32_t c = 0; c < count; ++c)
                quickErrors[order[c]] = fitPartition(mode, order[c], base, UINT64_MAX, quick, params, nullptr);
            std::partial_sort(order, order + kFullFits, order + count, [&quickErrors](uint32_t a, uint32_t b) {
                return quickErrors[a] != quickErrors[b] ? quickErrors[a] < quickErrors[b] : a < b;
            });
            count = kFullFits;
        }
        for (uint32_t c = 0; c < count; ++c)
            fitPartition(mode, order[c], base, bestError, fit, params, &best);
    }

    // Fits one partition; below bound, and with out, keeps it as the best
    // solution. Returns its error (at least bound when it stopped early).
    uint64_t fitPartition(uint32_t mode, uint32_t partition, uint64_t base, uint64_t bound,
                          const Bc7EncoderParams& fit, Bc7SubsetParams& params, Bc7BlockResult* out)
    {
        const Bc7ModeInfo& info = bc7ModeInfos[mode];
        Bc7Color split[3][16];
        uint8_t positions[3][16];
        uint32_t counts[3];
        splitBC7Texels(texels, info.subsets, partition, split, positions, counts);
        uint8_t selectors[3][16], work[16];
        Bc7SubsetResult results[3];
        uint64_t total = base;
        for (uint32_t k = 0; k < info.subsets && total < bound; ++k) {
            params.texelCount = counts[k];
            params.texels = split[k];
            results[k].bestSelectors = selectors[k];
            results[k].selectors = work;
            total += compressBC7ColorCell(mode, params, results[k], fit);
        }
        if (total >= bound || out == nullptr)
            return total;
        bestError = total;
        *out = Bc7BlockResult();
        out->mode = mode;
        out->partition = partition;
        for (uint32_t k = 0; k < info.subsets; ++k) {
            for (uint32_t i = 0; i < counts[k]; ++i)
                out->selectors[positions[k][i]] = selectors[k][i];
            out->low[k] = results[k].low;
            out->high[k] = results[k].high;
            out->pBits[k][0] = results[k].pBits[0];
            out->pBits[k][1] = results[k].pBits[1];
        }
        return total;
    }

    // One part of a mode-4 or mode-5 block: colour (three channels) or the
    // separate channel (spread over red, green and blue, weighed in red only).
    struct Part {
        uint64_t error = UINT64_MAX;
        Bc7Color low = {}, high = {};
        uint8_t selectors[16] = {};
    };

    void fitPart(uint32_t mode, uint32_t indexBits, bool separate, const Bc7Color* partTexels, Part& part) const
    {
        const Bc7ModeInfo& info = bc7ModeInfos[mode];
        const Bc7EncoderParams fit =
            fitSettings(separate ? settings.refineIterationsChannel : settings.refineIterations[mode]);
        Bc7SubsetParams params;
        setup(mode, false, fit, params);
        params.selectorCount = 1u << indexBits;
        params.weights = bc7WeightTable(indexBits);
        params.floatWeights = bc7FloatWeightTable(indexBits);
        if (separate) {
            params.endpointBits = info.componentBits[3];
            params.channelWeights[1] = params.channelWeights[2] = 0;
        }
        params.texelCount = 16;
        params.texels = partTexels;
        uint8_t work[16];
        Bc7SubsetResult result;
        result.bestSelectors = part.selectors;
        result.selectors = work;
        part.error = compressBC7ColorCell(mode, params, result, fit);
        part.low = result.low;
        part.high = result.high;
    }

    void trySeparateChannel(uint32_t mode)
    {
        const Bc7ModeInfo& info = bc7ModeInfos[mode];
        const uint32_t lastChannel = settings.channels >= 4 ? 3 : 2;
        for (int32_t channel = std::max(settings.mode45Channel0, 0); channel <= int32_t(lastChannel); ++channel) {
            Bc7Color color[16], scalar[16];
            for (uint32_t i = 0; i < 16; ++i) {
                color[i] = texels[i];
                std::swap(color[i].c[channel], color[i].c[3]);
                const uint8_t v = color[i].c[3];
                scalar[i] = {{v, v, v, 255}};
            }
            const uint32_t selectorsTried = info.indexSelectorBits != 0 ? 2 : 1;
            for (uint32_t selector = 0; selector < selectorsTried; ++selector) {
                const uint32_t colorBits = selector != 0 ? info.secondaryIndexBits : info.indexBits;
                const uint32_t scalarBits = selector != 0 ? info.indexBits : info.secondaryIndexBits;
                Part colorPart, scalarPart;
                fitPart(mode, colorBits, false, color, colorPart);
                if (colorPart.error >= bestError)
                    continue;
                fitPart(mode, scalarBits, true, scalar, scalarPart);
                const uint64_t total = colorPart.error + scalarPart.error;
                if (total >= bestError)
                    continue;
                bestError = total;
                best = Bc7BlockResult();
                best.mode = mode;
                best.rotation = channel < 3 ? uint32_t(channel) + 1 : 0;
                best.indexSelector = selector;
                std::memcpy(best.selectors, colorPart.selectors, 16);
                std::memcpy(best.alphaSelectors, scalarPart.selectors, 16);
                best.low[0] = colorPart.low;
                best.high[0] = colorPart.high;
                best.low[0].c[3] = scalarPart.low.c[0];
                best.high[0].c[3] = scalarPart.high.c[0];
            }
        }
    }

    const Bc7KitSettings& settings;
    Bc7Color texels[16];
    bool opaque = true;
    uint64_t alphaPenalty = 0;
    uint64_t bestError = UINT64_MAX;
    Bc7BlockResult best;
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
    bc7Mode1OptimalEndpoints();  // the one-time table, before the first block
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
    bc7Mode1OptimalEndpoints();
    const uint32_t blocksWide = (uint32_t(surface.width) + 3) / 4, blocksHigh = (uint32_t(surface.height) + 3) / 4;
    forEachBlockRow(blocksHigh, blocksWide, threadCount, kMinBlocksPerThread,
                    [&](uint32_t by) { compressBlockRow(surface, by, blocks, settings); });
    return true;
}

#include "app/glimmark/convert/payload_check.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "app/glimmark/convert/astc_converter.h"
#include "base/3d/bc_decode.h"
#include "base/3d/pixel_format_util.h"
#include "base/bytes/size_math.h"
#include "base/thread/parallel_for.h"
#include "kits/bc6h.h"

namespace {

constexpr uint32_t kRgb = 0x7;
constexpr uint32_t kRgba = 0xF;
constexpr uint32_t kMaxBlockTexels = 36;
constexpr uint64_t kMinBlocksPerThread = 1024;

// What a compressed format keeps and how coarse it is at best.
//
// floor: squared error allowed per compared value on top of the whole
// texture's block-mean bound, in 8-bit steps (BC6H: steps of the half-float
// line the decoder interpolates on), a few times what honest encoders give on
// flat textures.
//
// blockFactor, blockFloor: one block may not exceed blockFactor times its own
// block-mean error plus blockFloor per compared value. The whole-texture sum
// dilutes damage to a small area (a patch, a few garbage blocks, a shifted
// edge); the bound per block does not. Both follow from the honest payloads of
// 200 real textures and the flat, noisy and HDR fixtures at the fastest and
// the best quality (bench/README.md). BC1 and BC3 colour at the fastest
// setting (a range fit with perceptual weights) reach 6 times the block mean
// on blocks of one colour and two outliers of another hue: factor 12, floor
// 64. ASTC 6x6 at the fastest setting reaches 12 times on a few blocks and
// leaves a few nearly flat blocks 12 steps rms off (19 times their mean-colour
// error): factor 12, floor 256. BC4, BC5
// and BC7 stay within the block mean plus 1 per value: factor 2, floor 16 (a
// 4-step rms). BC6H stays within it plus 6 line steps squared: factor 2, floor
// 1024 (32 steps, about 2 % of a value). A flattened payload (every block its
// mean) passes by design: its error is the block-mean error.
struct FormatRule {
    PixelFormat format;
    PixelFormat decodeAs;  // the block decoder's format
    uint32_t blockSide;
    uint32_t channels;   // compared components, bit c for component c
    bool alphaOfTarget;  // alpha compared too when the target has it
    double floor;
    double blockFactor;
    double blockFloor;
};

// clang-format off
constexpr FormatRule kRules[] = {
    //                                        side channels alpha floor   block factor, floor
    {PF_BC1,            PF_BC1,            4, kRgb,  false, 64.0,   12.0, 64.0},
    {PF_BC3,            PF_BC3,            4, kRgba, false, 64.0,   12.0, 64.0},
    {PF_BC4,            PF_BC4,            4, 0x1,   false, 16.0,   2.0, 16.0},
    {PF_BC4S,           PF_BC4,            4, 0x1,   false, 16.0,   2.0, 16.0},  // the same blocks, read as signed
    {PF_BC5,            PF_BC5,            4, 0x3,   false, 16.0,   2.0, 16.0},
    {PF_BC5S,           PF_BC5,            4, 0x3,   false, 16.0,   2.0, 16.0},
    {PF_BC6,            PF_BC6,            4, kRgb,  false, 4096.0, 2.0, 1024.0},
    {PF_BC7,            PF_BC7,            4, kRgb,  true,  16.0,   2.0, 16.0},
    {PF_BC7_A,          PF_BC7_A,          4, kRgb,  true,  16.0,   2.0, 16.0},
    {PF_ASTC6x6,        PF_ASTC6x6,        6, kRgb,  true,  64.0,   12.0, 256.0},
    {PF_ASTC6x6_ALPHA,  PF_ASTC6x6_ALPHA,  6, kRgb,  true,  64.0,   12.0, 256.0},
};
// clang-format on

// ASTC with alpha, on a block whose texels are all opaque: factor 4. A busy
// square of another texture pasted over busy opaque texels errs by a few times
// the mean-colour error of the blocks it covers: factor 12 let it through, and
// the brown square of the tests (6.7 times) is refused up to factor 5.5.
// Factor 2 refused honest payloads of opaque pictures with flat areas and
// hard-edged details at the fastest setting, where the encoder may return a
// flat block crossed by a thin line darkened as a whole, 2.8 times its
// mean-colour error off. Honest payloads of the real textures, with alpha added
// too, stay within 0.32 of this bound; a few such pictures still exceed it, as
// no factor both passes them and refuses the square (bench/README.md).
constexpr double kOpaqueAstcBlockFactor = 4.0;

const FormatRule* findRule(PixelFormat format)
{
    for (const FormatRule& rule : kRules) {
        if (rule.format == format)
            return &rule;
    }
    return nullptr;
}

bool exactMatch(const ConversionLevels& levels, const uint8_t* payload, uint64_t size, PayloadMeasure& measure)
{
    measure.exact = true;
    std::unique_ptr<uint8_t[]> own;
    if (!encodeLevels(levels, size, own))
        return false;
    measure.error = std::memcmp(own.get(), payload, size) == 0 ? 0 : 1;
    for (const ImageLevel& level : levels.levels)
        measure.values += uint64_t(level.width) * level.height * 4;
    return true;
}

// One level's sums by block row, added in row order so that the result does
// not depend on the thread count.
struct RowSums {
    double error = 0;
    double blockMean = 0;
    double weight = 0;  // compared values, each counted by its weight
    double worstBlockError = 0;
    double worstBlockBound = 1;
};

// Keeps the block whose error comes closest to (or goes furthest over) its bound.
void keepWorstBlock(double error, double bound, double& worstError, double& worstBound)
{
    if (error * worstBound > worstError * bound) {
        worstError = error;
        worstBound = bound;
    }
}

class LevelMeasure {
public:
    LevelMeasure(const ConversionLevels& levels, const ImageLevel& level, const FormatRule& rule, uint32_t channels,
                 const uint8_t* blocks)
        : levels(levels), level(level), rule(rule), channels(channels), blocks(blocks)
    {
    }

    // Adds the level to measure; false when it cannot be decoded.
    bool run(PayloadMeasure& measure)
    {
        const uint32_t side = rule.blockSide;
        across = uint32_t(ceilDiv(level.width, side));
        blockSize = PixelFormatUtil::getMemorySize(side, side, levels.pixelFormat);
        const uint64_t down = ceilDiv(level.height, side);
        if (isAstc()) {
            decoded.reset(new uint8_t[size_t(level.width) * level.height * 4]);
            const uint64_t size = PixelFormatUtil::getMemorySize64(level.width, level.height, levels.pixelFormat);
            if (!decodeASTCToMemory(blocks, uint32_t(size), level.width, level.height, levels.pixelFormat,
                                    decoded.get()))
                return false;
        }
        std::vector<RowSums> rows(static_cast<size_t>(down));
        parallelFor(down, std::max<uint64_t>(1, kMinBlocksPerThread / across), [&](uint64_t begin, uint64_t end) {
            for (uint64_t by = begin; by < end; ++by)
                rows[by] = measureRow(uint32_t(by));
        });
        double weight = 0;
        for (const RowSums& row : rows) {
            measure.error += row.error;
            measure.blockMean += row.blockMean;
            weight += row.weight;
            keepWorstBlock(row.worstBlockError, row.worstBlockBound, measure.worstBlockError, measure.worstBlockBound);
        }
        uint32_t kept = 0;
        for (uint32_t c = 0; c < 4; ++c)
            kept += (channels >> c) & 1;
        measure.values += uint64_t(level.width) * level.height * kept;
        measure.floor += weight * rule.floor;
        return true;
    }

private:
    bool isAstc() const { return rule.blockSide == 6; }
    bool isBc6() const { return rule.decodeAs == PF_BC6; }

    // The stored value of component c of texel (x, y), on the scale the format is decoded to.
    int32_t stored(uint32_t x, uint32_t y, uint32_t c) const
    {
        const uint64_t index = (uint64_t(y) * level.width + x) * 4 + c;
        if (isBc6()) {
            uint16_t half;
            std::memcpy(&half, level.data + index * 2, sizeof(half));
            return bc6hHalfToLine(half, false);
        }
        return level.data[index];
    }

    // The decoded texels of one block, texel i at column i % side, row i / side.
    void decodeBlock(uint32_t bx, uint32_t by, int32_t (*tile)[4]) const
    {
        const uint32_t side = rule.blockSide;
        if (isAstc()) {
            for (uint32_t i = 0; i < side * side; ++i) {
                const uint32_t x = std::min(bx * side + i % side, level.width - 1);
                const uint32_t y = std::min(by * side + i / side, level.height - 1);
                const uint8_t* texel = decoded.get() + (size_t(y) * level.width + x) * 4;
                for (uint32_t c = 0; c < 4; ++c)
                    tile[i][c] = texel[c];
            }
            return;
        }
        const uint8_t* block = blocks + (uint64_t(by) * across + bx) * blockSize;
        if (isBc6()) {
            uint16_t texels[48];
            decodeBc6hBlock(block, false, texels);
            for (uint32_t i = 0; i < 16; ++i) {
                for (uint32_t c = 0; c < 3; ++c)
                    tile[i][c] = bc6hHalfToLine(texels[i * 3 + c], false);
                tile[i][3] = 0;
            }
            return;
        }
        uint8_t texels[64];
        decodeBCBlock(block, rule.decodeAs, texels);
        for (uint32_t i = 0; i < 16; ++i) {
            for (uint32_t c = 0; c < 4; ++c)
                tile[i][c] = texels[i * 4 + c];
        }
    }

    // ASTC with alpha weighs colour by the alpha around each texel: colour under
    // transparent texels is free to be anything. The same weight here, from the
    // mean alpha of the 3 x 3 texels around (the encoder's radius of 1).
    double colourWeight(uint32_t x, uint32_t y) const
    {
        uint32_t sum = 0;
        uint32_t count = 0;
        for (uint32_t sy = y > 0 ? y - 1 : 0; sy <= std::min(y + 1, level.height - 1); ++sy) {
            for (uint32_t sx = x > 0 ? x - 1 : 0; sx <= std::min(x + 1, level.width - 1); ++sx) {
                sum += level.data[(uint64_t(sy) * level.width + sx) * 4 + 3];
                ++count;
            }
        }
        return double(sum) / (255.0 * count);
    }

    // One channel of one block: its weighted error and the error of its weighted mean.
    struct Moments {
        double weight = 0;
        double sum = 0;
        double sumOfSquares = 0;
        double error = 0;
        void add(double w, double value, double difference)
        {
            weight += w;
            sum += w * value;
            sumOfSquares += w * value * value;
            error += w * difference * difference;
        }
        double meanError() const { return weight > 0 ? std::max(0.0, sumOfSquares - sum * sum / weight) : 0.0; }
    };

    RowSums measureRow(uint32_t by) const
    {
        const uint32_t side = rule.blockSide;
        const uint32_t rows = std::min(side, level.height - by * side);
        const bool weighted = isAstc() && levels.alpha;
        RowSums sums;
        int32_t tile[kMaxBlockTexels][4];
        double weights[kMaxBlockTexels];
        // The bound per block weighs colour by the texel's own alpha: the
        // encoder may give a block that is (nearly) transparent any colour at
        // all (it writes such blocks as constant transparent black), which the
        // weights of the 3 x 3 texels around still count at its edges.
        double seen[kMaxBlockTexels];
        for (uint32_t bx = 0; bx < across; ++bx) {
            decodeBlock(bx, by, tile);
            const uint32_t columns = std::min(side, level.width - bx * side);
            bool opaque = true;
            for (uint32_t y = 0; y < rows; ++y) {
                for (uint32_t x = 0; x < columns; ++x) {
                    const uint32_t i = y * side + x;
                    weights[i] = weighted ? colourWeight(bx * side + x, by * side + y) : 1.0;
                    seen[i] = weighted ? stored(bx * side + x, by * side + y, 3) / 255.0 : 1.0;
                    opaque = opaque && seen[i] == 1.0;
                }
            }
            double blockError = 0;  // for the block's own bound, over its channels
            double blockMean = 0;
            double blockWeight = 0;
            for (uint32_t c = 0; c < 4; ++c) {
                if (((channels >> c) & 1) == 0)
                    continue;
                const bool colour = c < 3;
                Moments all;
                Moments own;
                for (uint32_t y = 0; y < rows; ++y) {
                    for (uint32_t x = 0; x < columns; ++x) {
                        const uint32_t i = y * side + x;
                        const double value = stored(bx * side + x, by * side + y, c);
                        const double difference = tile[i][c] - value;
                        all.add(colour ? weights[i] : 1.0, value, difference);
                        if (weighted)
                            own.add(colour ? seen[i] : 1.0, value, difference);
                    }
                }
                sums.error += all.error;
                sums.weight += all.weight;
                sums.blockMean += all.meanError();
                const Moments& forBlock = weighted ? own : all;
                blockError += forBlock.error;
                blockMean += forBlock.meanError();
                blockWeight += forBlock.weight;
            }
            const double factor = weighted && opaque ? kOpaqueAstcBlockFactor : rule.blockFactor;
            keepWorstBlock(blockError, factor * blockMean + rule.blockFloor * blockWeight, sums.worstBlockError,
                           sums.worstBlockBound);
        }
        return sums;
    }

    const ConversionLevels& levels;
    const ImageLevel& level;
    const FormatRule& rule;
    const uint32_t channels;
    const uint8_t* blocks;
    uint32_t across = 0;
    uint32_t blockSize = 0;
    std::unique_ptr<uint8_t[]> decoded;  // ASTC: the whole level
};

}  // namespace

bool measurePayload(const ConversionLevels& levels, const uint8_t* payload, uint64_t size, PayloadMeasure& measure)
{
    measure = PayloadMeasure();
    if (payload == nullptr || levels.converter == nullptr)
        return false;
    if (levels.getPayloadSize() != size)
        return false;
    if (!isCompressedPixelFormat(levels.pixelFormat))
        return exactMatch(levels, payload, size, measure);

    const FormatRule* rule = findRule(levels.pixelFormat);
    const ImageDataType wanted =
        rule != nullptr && rule->decodeAs == PF_BC6 ? ImageDataType::SIGNED_HALF : ImageDataType::UNSIGNED_BYTE;
    if (rule == nullptr || levels.storageType != wanted)
        return false;
    const uint32_t channels = rule->alphaOfTarget && levels.alpha ? kRgba : rule->channels;
    uint64_t offset = 0;
    for (const ImageLevel& level : levels.levels) {
        if (level.width == 0 || level.height == 0)
            continue;
        LevelMeasure one(levels, level, *rule, channels, payload + offset);
        if (!one.run(measure))
            return false;
        offset += PixelFormatUtil::getMemorySize64(level.width, level.height, levels.pixelFormat);
    }
    return true;
}

bool isPayloadOfLevels(const ConversionLevels& levels, const uint8_t* payload, uint64_t size)
{
    PayloadMeasure measure;
    return measurePayload(levels, payload, size, measure) && measure.passes();
}

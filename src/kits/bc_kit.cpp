#include "kits/bc_kit.h"

#include <squish.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kits/bc4.h"
#include "kits/bc6h.h"
#include "kits/half_float_nearest_even.h"
#include "kits/kit_rows.h"

namespace {

// Settings by the options' speed (0 best .. 2 fastest); any other speed is the fastest.
// The quality figure changes nothing: the speed alone chooses.
struct SpeedSetting {
    int squishFit;             // BC1 and BC3 colour
    uint32_t bc4Effort;        // BC4, BC5 and BC3 alpha (bc4.h)
    uint32_t bc6hPartitions;   // two-region shapes tried per BC6H block
    uint32_t bc6hRefinements;  // BC6H endpoint refits
};
constexpr SpeedSetting kSpeedSettings[] = {
    // libsquish colour fit   BC4 effort  BC6H shapes, refits
    {squish::kColourClusterFit, 2, 6, 2},  // 0: best
    {squish::kColourClusterFit, 1, 4, 1},  // 1: fast
    {squish::kColourRangeFit, 0, 2, 0},    // 2: fastest
};
constexpr int32_t kSpeedCount = int32_t(sizeof(kSpeedSettings) / sizeof(kSpeedSettings[0]));
static_assert(kSpeedCount == 3, "one row per kit speed");

const SpeedSetting& speedSetting(int32_t speed)
{
    return kSpeedSettings[(speed >= 0 && speed < kSpeedCount) ? speed : kSpeedCount - 1];
}

// Bytes of one 4 x 4 block, or 0 for formats that are not made of blocks.
uint32_t blockBytes(int32_t format)
{
    switch (format) {
    case BCKIT_FORMAT_BC1:
    case BCKIT_FORMAT_BC4:
    case BCKIT_FORMAT_BC4_S: return 8;
    case BCKIT_FORMAT_BC3:
    case BCKIT_FORMAT_BC5:
    case BCKIT_FORMAT_BC5_S:
    case BCKIT_FORMAT_BC6H:
    case BCKIT_FORMAT_BC6H_SF:
    case BCKIT_FORMAT_BC7: return 16;
    default: return 0;
    }
}

uint32_t texelBytes(int32_t format)
{
    switch (format) {
    case BCKIT_FORMAT_RGBA_8888: return 4;
    case BCKIT_FORMAT_RGBA_16F: return 8;
    default: return 0;
    }
}

// Everything a band of block rows needs; read-only while threads run.
struct Job {
    const uint8_t* source;
    uint64_t pitch;
    bool halfSource;
    uint32_t width;
    uint32_t height;
    int32_t format;
    uint32_t blockBytes;
    uint32_t blocksWide;
    int squishFlags;
    Bc4EncodeSettings bc4;
    Bc6hEncodeSettings bc6h;
    uint8_t* destination;
};

uint8_t halfToUnorm8(uint16_t h)
{
    const float f = halfToFloat(h);
    if (!(f > 0.0f))
        return 0;  // negatives and NaN
    if (f >= 1.0f)
        return 255;
    return uint8_t(f * 255.0f + 0.5f);
}

// Calls texel(t, source texel) for the 16 texels of block (bx, by), repeating the
// edge texels where the block passes the image's edge; returns the mask of the
// texels that exist.
template <typename TexelFn>
uint32_t forEachBlockTexel(const Job& job, uint32_t bx, uint32_t by, TexelFn texel)
{
    const uint64_t texelSize = job.halfSource ? 8 : 4;
    uint32_t mask = 0;
    for (uint32_t j = 0; j < 4; ++j) {
        const uint32_t y = std::min(by * 4 + j, job.height - 1);
        const uint8_t* row = job.source + uint64_t(y) * job.pitch;
        for (uint32_t i = 0; i < 4; ++i) {
            texel(j * 4 + i, row + std::min(bx * 4 + i, job.width - 1) * texelSize);
            if (bx * 4 + i < job.width && by * 4 + j < job.height)
                mask |= 1u << (j * 4 + i);
        }
    }
    return mask;
}

// Block (bx, by) as 16 RGBA8 texels.
uint32_t gatherBlock8(const Job& job, uint32_t bx, uint32_t by, uint8_t rgba[64])
{
    return forEachBlockTexel(job, bx, by, [&](uint32_t t, const uint8_t* texel) {
        if (!job.halfSource) {
            std::memcpy(rgba + t * 4, texel, 4);
            return;
        }
        for (uint32_t c = 0; c < 4; ++c) {
            uint16_t h;
            std::memcpy(&h, texel + c * 2, 2);
            rgba[t * 4 + c] = halfToUnorm8(h);
        }
    });
}

// A byte to a signed byte: 0..255 spans -1..1, -127..127 stored.
uint8_t unormToSnorm8(uint8_t v)
{
    const int32_t n = (2 * int32_t(v) - 255) * 127;
    return uint8_t(int8_t(n >= 0 ? (n + 127) / 255 : -((127 - n) / 255)));
}

// A half to a signed byte: -1..1 (beyond clamped, NaN 0) times 127, rounded.
uint8_t halfToSnorm8(uint16_t h)
{
    const float f = halfToFloat(h);
    if (!(f == f))
        return 0;
    return uint8_t(int8_t(std::lround(std::clamp(f, -1.0f, 1.0f) * 127.0f)));
}

// One channel of block (bx, by) into a BC4 block; signed formats read the
// source as -1..1.
void encodeChannel(const Job& job, uint32_t bx, uint32_t by, uint32_t channel, uint8_t* out)
{
    uint8_t values[16];
    const bool isSigned = job.bc4.isSigned;
    const uint32_t mask = forEachBlockTexel(job, bx, by, [&](uint32_t t, const uint8_t* texel) {
        if (!job.halfSource) {
            values[t] = isSigned ? unormToSnorm8(texel[channel]) : texel[channel];
            return;
        }
        uint16_t h;
        std::memcpy(&h, texel + channel * 2, 2);
        values[t] = isSigned ? halfToSnorm8(h) : halfToUnorm8(h);
    });
    encodeBc4Block(values, mask, job.bc4, out);
}

// BC1 and BC3 colour through libsquish; BC3 alpha, BC4 and BC5 through our own encoder.
void encodeLdrBlock(const Job& job, uint32_t bx, uint32_t by, uint8_t* out)
{
    switch (job.format) {
    case BCKIT_FORMAT_BC4:
    case BCKIT_FORMAT_BC4_S: encodeChannel(job, bx, by, 0, out); return;
    case BCKIT_FORMAT_BC5:
    case BCKIT_FORMAT_BC5_S:
        encodeChannel(job, bx, by, 0, out);
        encodeChannel(job, bx, by, 1, out + 8);
        return;
    default: break;
    }
    uint8_t rgba[64];
    const uint32_t mask = gatherBlock8(job, bx, by, rgba);
    if (job.format == BCKIT_FORMAT_BC1) {
        for (uint32_t t = 0; t < 16; ++t)
            rgba[t * 4 + 3] = 255;
    }
    squish::CompressMasked(rgba, int(mask), out, job.squishFlags);
    if (job.format == BCKIT_FORMAT_BC3)
        encodeChannel(job, bx, by, 3, out);
}

// BC6H takes half floats; bytes enter as value / 255.
void encodeBc6hTile(const Job& job, uint32_t bx, uint32_t by, uint8_t* out)
{
    uint16_t texels[48];
    const uint32_t mask = forEachBlockTexel(job, bx, by, [&](uint32_t t, const uint8_t* texel) {
        if (job.halfSource) {
            std::memcpy(texels + t * 3, texel, 6);
            return;
        }
        for (uint32_t c = 0; c < 3; ++c)
            texels[t * 3 + c] = kitFloatToHalf(float(texel[c]) / 255.0f);
    });
    encodeBc6hBlock(texels, mask, job.bc6h, out);
}

void encodeRows(const Job& job, uint32_t firstBlockRow, uint32_t endBlockRow)
{
    const bool bc6h = job.format == BCKIT_FORMAT_BC6H || job.format == BCKIT_FORMAT_BC6H_SF;
    for (uint32_t by = firstBlockRow; by < endBlockRow; ++by) {
        uint8_t* out = job.destination + uint64_t(by) * job.blocksWide * job.blockBytes;
        for (uint32_t bx = 0; bx < job.blocksWide; ++bx, out += job.blockBytes) {
            if (bc6h) {
                encodeBc6hTile(job, bx, by, out);
            } else {
                encodeLdrBlock(job, bx, by, out);
            }
        }
    }
}

// Below this many blocks another thread is not worth starting.
constexpr uint64_t kMinBlocksPerThread = 1024;

}  // namespace

uint32_t bcKitDestinationSize(const BcKitTexture& texture)
{
    if (texture.width == 0 || texture.height == 0)
        return 0;
    uint64_t bytes;
    if (const uint32_t perBlock = blockBytes(texture.format)) {
        bytes = ((uint64_t(texture.width) + 3) / 4) * ((uint64_t(texture.height) + 3) / 4) * perBlock;
    } else if (const uint32_t perTexel = texelBytes(texture.format)) {
        bytes = uint64_t(texture.width) * texture.height * perTexel;  // < 2^67: no overflow
    } else {
        return 0;
    }
    return bytes > UINT32_MAX ? 0 : uint32_t(bytes);
}

int32_t bcKitConvertTexture(const BcKitTexture& source, BcKitTexture& destination, const BcKitOptions& options)
{
    if (source.size != sizeof(BcKitTexture) || destination.size != sizeof(BcKitTexture) ||
        options.size != sizeof(BcKitOptions)) {
        return BCKIT_ERROR_BAD_RECORD;
    }
    if (source.width == 0 || source.height == 0 || source.width != destination.width ||
        source.height != destination.height) {
        return BCKIT_ERROR_BAD_DIMENSIONS;
    }
    const uint32_t sourceTexel = texelBytes(source.format);
    if (sourceTexel == 0)
        return BCKIT_ERROR_UNSUPPORTED_SOURCE;
    int squishFormat = 0;
    switch (destination.format) {
    case BCKIT_FORMAT_BC1: squishFormat = squish::kDxt1; break;
    case BCKIT_FORMAT_BC3: squishFormat = squish::kDxt5; break;
    case BCKIT_FORMAT_BC4:
    case BCKIT_FORMAT_BC4_S:
    case BCKIT_FORMAT_BC5:
    case BCKIT_FORMAT_BC5_S:
    case BCKIT_FORMAT_BC6H:
    case BCKIT_FORMAT_BC6H_SF: break;
    default: return BCKIT_ERROR_UNSUPPORTED_DESTINATION;
    }

    const uint64_t rowBytes = uint64_t(source.width) * sourceTexel;
    if (source.data == nullptr || source.pitch < rowBytes ||
        uint64_t(source.dataSize) < uint64_t(source.pitch) * (source.height - 1) + rowBytes) {
        return BCKIT_ERROR_SOURCE_TOO_SMALL;
    }
    const uint32_t needed = bcKitDestinationSize(destination);
    if (destination.data == nullptr || needed == 0 || destination.dataSize < needed) {
        return BCKIT_ERROR_DESTINATION_TOO_SMALL;
    }

    Job job;
    job.source = source.data;
    job.pitch = source.pitch;
    job.halfSource = source.format == BCKIT_FORMAT_RGBA_16F;
    job.width = source.width;
    job.height = source.height;
    job.format = destination.format;
    job.blockBytes = blockBytes(destination.format);
    job.blocksWide = (source.width + 3) / 4;
    const SpeedSetting& speed = speedSetting(options.speed);
    job.squishFlags = squishFormat | speed.squishFit;
    job.bc4.isSigned = destination.format == BCKIT_FORMAT_BC4_S || destination.format == BCKIT_FORMAT_BC5_S;
    job.bc4.effort = speed.bc4Effort;
    job.bc6h.isSigned = destination.format == BCKIT_FORMAT_BC6H_SF;
    job.bc6h.partitionCandidates = speed.bc6hPartitions;
    job.bc6h.refinements = speed.bc6hRefinements;
    job.destination = destination.data;
    forEachBlockRow((source.height + 3) / 4, job.blocksWide, options.threadCount, kMinBlocksPerThread,
                    [&job](uint32_t row) { encodeRows(job, row, row + 1); });
    return BCKIT_OK;
}

/*
 * Encodes images into ASTC blocks and decodes them back, using the ASTC kit. getASTCBlockSizeIndex
 * maps a pixel format, or its _ALPHA twin, to a footprint. makeParams builds the kit's full
 * parameter set from footprint, preset, alpha flag and input kind, taking its search limits from
 * presetSearch. encodeASTCToMemory checks its arguments and reshapes 16-bit and 32-bit float input
 * into what the kit takes. It then allocates the block buffer and encodes. ASTCConverter::convert
 * maps data type and quality to these arguments and encodes under the process-wide lock. It then
 * copies the malloc'd blocks into a new[] buffer for the caller.
 */
#include "app/glimmark/convert/astc_converter.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "base/bytes/size_math.h"
#include "base/log/log.h"
#include "base/thread/parallel_for.h"
#include "kits/astc_kit.h"
#include "kits/half_float_nearest_even.h"

namespace {

// Block width and height in texels.
struct Footprint {
    int32_t width;
    int32_t height;
};
// By block-size index.
constexpr Footprint kFootprints[] = {
    {4, 4}, {5, 4},  {5, 5},  {6, 5},  {6, 6},   {8, 5},   {8, 6},
    {8, 8}, {10, 5}, {10, 6}, {10, 8}, {10, 10}, {12, 10}, {12, 12},
};
constexpr int32_t kFootprintCount = int32_t(std::size(kFootprints));
static_assert(kFootprintCount == 14, "one row per block-size index");

// The pixel formats in enumeration order, PF_ASTC4x4 .. PF_ASTC12x12 (the
// _ALPHA twins follow in the same order), with their block-size index. 8x5 has
// no pixel format.
constexpr int32_t kIndexOfFormat[] = {0, 1, 2, 3, 4, 6, 8, 9, 7, 10, 11, 12, 13};
// Each non-alpha format from PF_ASTC4x4 to PF_ASTC12x12 needs exactly one table entry.
static_assert(PF_ASTC12x12 - PF_ASTC4x4 + 1 == std::size(kIndexOfFormat), "one index per footprint format");
// getASTCBlockSizeIndex relies on this to map a twin through offset modulo the table size.
static_assert(PF_ASTC4x4_ALPHA - PF_ASTC4x4 == std::size(kIndexOfFormat), "the _ALPHA twins follow in order");

// The search settings of a preset; L = log10(footprint texels).
struct PresetSearch {
    int32_t partitionSearchLimit;
    float blockModeCutoff;
    // In dB; makeParams turns it into texelAvgErrorLimit, but only for 8-bit and 16-bit input.
    float errorLimitDb;
    float partition1To2Limit;
    float lowestCorrelationCutoff;
    int32_t maxIterations;
};

// Example for 6x6: L = log10 36 ≈ 1.556; preset 2 gives max(95 - 54.47, 70 - 29.57) = 40.53 dB,
// preset 0 max(15.53, 23.43) = 23.43 dB. Preset 4 and any out-of-range value take the default row.
PresetSearch presetSearch(int32_t preset, const Footprint& footprint)
{
    // log10 computed as a ratio of natural logarithms in double, then narrowed.
    const float l = float(std::log(double(footprint.width * footprint.height)) / std::log(10.0));
    switch (preset) {
    case 0: return {2, 0.25f, std::max(70.0f - 35.0f * l, 53.0f - 19.0f * l), 1.0f, 0.5f, 1};
    case 1: return {4, 0.50f, 85.0f, 1.0f, 0.5f, 1};
    case 2: return {25, 0.75f, std::max(95.0f - 35.0f * l, 70.0f - 19.0f * l), 1.2f, 0.75f, 2};
    case 3: return {100, 0.95f, std::max(105.0f - 35.0f * l, 77.0f - 19.0f * l), 2.5f, 0.95f, 4};
    default: return {1024, 1.00f, 999.0f, 1000.0f, 0.99f, 4};
    }
}

// Kinds 2 (half) and 3 (32-bit float); kind 3 reaches the kit as halves.
bool isFloatInput(int32_t inputKind) { return inputKind >= 2; }

// Every parameter is set here from the arguments alone, so an encode never
// inherits anything from the one before.
AstcKitParams makeParams(const Footprint& footprint, int32_t preset, bool alphaWeighting, int32_t inputKind)
{
    AstcKitParams p;
    astcKitInitParams(p);
    p.rgbPower = 1.0f;
    p.rgbBaseWeight = 1.0f;
    p.rgbMeanWeight = 0.0f;
    p.rgbStdevWeight = 0.0f;
    p.alphaPower = 1.0f;
    p.alphaBaseWeight = 1.0f;
    p.alphaMeanWeight = 0.0f;
    p.alphaStdevWeight = 0.0f;
    p.rgbMeanAndStdevMixing = 0.0f;
    p.meanStdevRadius = 0;
    p.rgbScaledWithAlpha = false;
    p.alphaRadius = 0;
    p.raNormalAngularScale = false;
    p.blockArtifactSuppression = 0.0f;
    std::fill(std::begin(p.channelWeights), std::end(p.channelWeights), 1.0f);
    p.decodeMode = ASTCKIT_DECODE_LDR_SRGB;
    p.forceHdrRgb = false;
    p.forceHdrAlpha = false;
    // Float input switches to HDR decoding with colour weighted by mean rather than base weight.
    if (isFloatInput(inputKind)) {
        p.rgbPower = 0.75f;
        p.rgbBaseWeight = 0.0f;
        p.rgbMeanWeight = 1.0f;
        p.alphaBaseWeight = 0.05f;
        p.decodeMode = ASTCKIT_DECODE_HDR;
        p.forceHdrRgb = true;
    }
    p.blockWidth = footprint.width;
    p.blockHeight = footprint.height;

    const PresetSearch search = presetSearch(preset, footprint);
    p.preset = preset;
    // Clamped so the kit always searches at least one partitioning.
    p.partitionSearchLimit = std::max<int32_t>(1, search.partitionSearchLimit);
    p.blockModeCutoff = search.blockModeCutoff;
    p.partition1To2Limit = search.partition1To2Limit;
    p.lowestCorrelationCutoff = search.lowestCorrelationCutoff;
    p.maxIterations = search.maxIterations;
    // Alpha weighting scales colour error by the alpha within a radius of 1 texel.
    if (alphaWeighting) {
        p.rgbScaledWithAlpha = true;
        p.alphaRadius = 1;
    }
    // Example: 40.53 dB gives 10^-4.053 × 65535² ≈ 8.85e-5 × 4.29e9 ≈ 3.8e5; float input disables
    // the limit with 0.
    p.texelAvgErrorLimit =
        isFloatInput(inputKind) ? 0.0f : float(std::pow(0.1, double(search.errorLimitDb) * 0.1) * 65535.0 * 65535.0);
    // No weight may fall below a thousandth of the largest; with all weights 1, as set above,
    // nothing changes.
    const float largest = *std::max_element(std::begin(p.channelWeights), std::end(p.channelWeights));
    for (float& weight : p.channelWeights)
        weight = std::max(weight, largest / 1000.0f);
    return p;
}

// Null means std::malloc; read once per encode.
std::atomic<ASTCBlockAllocator> blockAllocator{nullptr};

// Ends the process without running exit handlers or destructors: other threads
// may still be encoding or waiting for the encoder lock.
[[noreturn]] void exitOutOfMemory()
{
    // _exit skips the flushing of stdio, so the message is flushed by hand first.
    std::fputs("Ran out of memory\n", stdout);
    std::fflush(stdout);
    _exit(1);
}

}  // namespace

int32_t getASTCBlockSizeIndex(PixelFormat format)
{
    constexpr uint32_t count = uint32_t(std::size(kIndexOfFormat));
    // The range covers both the plain formats and their twins; e.g. offset 17, a twin, gives 17 %
    // 13 = 4, the same index as offset 4.
    if (format >= PF_ASTC4x4 && format < PF_ASTC4x4 + 2 * count)
        return kIndexOfFormat[(format - PF_ASTC4x4) % count];
    return -1;
}

std::mutex& astcEncoderLock()
{
    // Allocated on the heap and never deleted, so no static destructor runs on it at exit.
    static std::mutex* lock = new std::mutex;  // never destroyed
    return *lock;
}

void setASTCBlockAllocatorForTesting(ASTCBlockAllocator allocator) { blockAllocator.store(allocator); }

uint8_t* encodeASTCToMemory(const uint8_t* texels, int32_t width, int32_t height, int32_t blockSizeIndex,
                            int32_t preset, bool alphaWeighting, int32_t inputKind, uint8_t*& outBlocks,
                            uint32_t& outSize)
{
    // Cleared first so every early return leaves null and 0 behind.
    outBlocks = nullptr;
    outSize = 0;
    // Preset 4 is accepted here, though ASTCConverter::convert never passes it.
    if (blockSizeIndex < 0 || blockSizeIndex >= kFootprintCount || preset < 0 || preset > 4 || inputKind < 0 ||
        inputKind > 3 || width <= 0 || height <= 0) {
        Log::getInstance().error(
            "Error: Invalid arguments passed to the ASTC encoder (%dx%d, block size %d, preset "
            "%d, input kind %d).\n",
            width, height, blockSizeIndex, preset, inputKind);
        return nullptr;
    }
    const AstcKitParams params = makeParams(kFootprints[blockSizeIndex], preset, alphaWeighting, inputKind);

    const size_t texelCount = size_t(width) * size_t(height);  // < 2^62: no overflow
    AstcKitImage image;
    image.width = uint32_t(width);
    image.height = uint32_t(height);
    // Kind 3 is also marked half float because it is converted to halves below.
    image.halfFloat = isFloatInput(inputKind);
    image.texels = texels;
    std::vector<uint8_t> bytes;
    std::vector<uint16_t> halves;
    // The kit then receives kind 1 as an 8-bit image, with halfFloat still false.
    if (inputKind == 1) {
        // The high byte of each 16-bit component, unrounded.
        bytes.resize(texelCount * 4);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = texels[2 * i + 1];
        image.texels = bytes.data();
    } else if (inputKind == 3) {
        halves.resize(texelCount * 4);
        for (size_t i = 0; i < halves.size(); ++i) {
            float value;
            // memcpy reads each float without assuming the byte buffer is aligned for float.
            std::memcpy(&value, texels + 4 * i, sizeof(value));
            halves[i] = kitFloatToHalf(value);
        }
        image.texels = halves.data();
    }

    const size_t size = astcKitBlocksSize(image.width, image.height, params);
    // The size must fit in 32 bits because it is returned through outSize.
    if (!fitsSize32(size)) {
        Log::getInstance().error("Error: Image too large for the ASTC encoder (%dx%d).\n", width, height);
        return nullptr;
    }
    const ASTCBlockAllocator allocate = blockAllocator.load();
    uint8_t* blocks = static_cast<uint8_t*>(allocate != nullptr ? allocate(size) : std::malloc(size));
    // Never returns: a failed allocation ends the process.
    if (blocks == nullptr)
        exitOutOfMemory();
    if (!astcKitEncode(image, params, getParallelThreadCount(), blocks, size)) {
        // The buffer is released here, so a failed encode leaves nothing allocated.
        std::free(blocks);
        return nullptr;
    }
    outBlocks = blocks;
    outSize = uint32_t(size);
    return blocks;
}

bool decodeASTCToMemory(const uint8_t* blocks, uint32_t size, uint32_t width, uint32_t height, PixelFormat format,
                        uint8_t* texels)
{
    const int32_t blockSizeIndex = getASTCBlockSizeIndex(format);
    if (blockSizeIndex < 0) {
        Log::getInstance().error("Error: Invalid format passed to the ASTC decoder.\n");
        return false;
    }
    // The footprint and decode mode of an 8-bit encode; the search settings do not matter.
    const AstcKitParams params = makeParams(kFootprints[blockSizeIndex], 0, false, 0);
    return astcKitDecode(blocks, size, width, height, params, getParallelThreadCount(), texels);
}

bool ASTCConverter::convert(const uint8_t* data, ImageDataType dataType, uint32_t width, uint32_t height,
                            PixelFormat targetPixelFormat, int32_t quality, bool alpha,
                            std::unique_ptr<uint8_t[]>& outData, uint32_t& outSize)
{
    outData.reset();
    outSize = 0;
    int32_t inputKind;
    // Only these four data types are encoded; any other is rejected with an error line.
    switch (dataType) {
    case ImageDataType::UNSIGNED_BYTE: inputKind = 0; break;
    case ImageDataType::UNSIGNED_SHORT: inputKind = 1; break;
    case ImageDataType::SIGNED_HALF: inputKind = 2; break;
    case ImageDataType::SIGNED_FLOAT: inputKind = 3; break;
    default: Log::getInstance().error("Error: Invalid input datatype passed to ASTC Converter.\n"); return false;
    }
    const int32_t blockSizeIndex = getASTCBlockSizeIndex(targetPixelFormat);
    if (blockSizeIndex < 0) {
        Log::getInstance().error("Error: Invalid format passed to ASTC Converter.\n");
        return false;
    }
    // Example: quality 7 or -1 gives preset 2; preset 4 is never selected through this path.
    const int32_t preset = quality >= 0 && quality <= 3 ? quality : 2;
    // Checked because the encoder takes int32_t sizes.
    if (width > uint32_t(INT32_MAX) || height > uint32_t(INT32_MAX)) {
        Log::getInstance().error("Error: Invalid image size passed to ASTC Converter (%ux%u).\n", width, height);
        return false;
    }

    uint8_t* blocks = nullptr;
    uint32_t size = 0;
    {
        std::lock_guard<std::mutex> guard(astcEncoderLock());
        encodeASTCToMemory(data, int32_t(width), int32_t(height), blockSizeIndex, preset, alpha, inputKind, blocks,
                           size);
    }
    // Every error path of the encode leaves blocks null.
    if (blocks == nullptr)
        return false;
    // Frees the malloc'd kit buffer on every exit from here, including when new throws.
    std::unique_ptr<uint8_t, decltype(&std::free)> kitBlocks(blocks, &std::free);
    // Copied because outData releases with delete[], while the kit buffer must be released with
    // free.
    outData.reset(new uint8_t[size]);
    std::memcpy(outData.get(), blocks, size);
    outSize = size;
    return true;
}

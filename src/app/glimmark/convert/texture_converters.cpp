/*
 * Turns one RGBA level into a target pixel format for two converters. DDSConverter sends BC7
 * targets to the BC7 kit, compressed in bands of block rows over threads, and every other block
 * format to the BC kit. DefaultConverter handles uncompressed targets through a chain of up to
 * three pixel conversions, each run in bands of rows. Quality is mapped through constant tables,
 * and a quality outside 0..3 falls to the fastest row. Each convert clears its outputs first, logs
 * and returns false on refusal, and hands its buffer to the caller only on success.
 */
#include "app/glimmark/convert/texture_converters.h"

#include <algorithm>
#include <atomic>
#include <iterator>

#include "base/2d/image_util.h"
#include "base/3d/pixel_format_util.h"
#include "base/bytes/size_math.h"
#include "base/log/log.h"
#include "base/thread/parallel_for.h"

namespace {

// Below this many 4 x 4 blocks (BC7) or texels (pixel conversions) a band is not
// worth a thread of its own.
constexpr uint64_t kMinBlocksPerThread = 256;
// 65536 texels per band, turned into rows by dividing by the width, so a 1024-wide image gets
// bands of at least 64 rows.
constexpr uint64_t kMinTexelsPerThread = 1 << 16;

// BC7 kit profiles by [alpha][quality]: the kit's ultra-fast, fast, basic and slow.
using Bc7Profile = void (*)(Bc7KitSettings&);
// getBC7Settings picks the row by the alpha flag and the column by quality, using column 0 for an
// unknown quality.
constexpr Bc7Profile kBc7Profiles[2][4] = {
    {bc7KitProfileUltraFast, bc7KitProfileFast, bc7KitProfileBasic, bc7KitProfileSlow},
    {bc7KitProfileAlphaUltraFast, bc7KitProfileAlphaFast, bc7KitProfileAlphaBasic, bc7KitProfileAlphaSlow},
};

// BC kit speed (0 best .. 2 fastest) and quality by converter quality.
struct CmpQuality {
    int32_t speed;
    float quality;
};
// clang-format off
constexpr CmpQuality kCmpQualities[] = {
    // speed  quality     converter quality
    {2,       0.05f},  // 0, and any quality outside 0..3
    {2,       0.3f},   // 1
    {1,       0.6f},   // 2
    {0,       1.0f},   // 3
};
// clang-format on
static_assert(std::size(kCmpQualities) == 4, "one row per converter quality");

// Both table lookups go through this, so a quality of -1 or 7 reads row 0, the fastest setting.
bool isKnownQuality(int32_t quality) { return quality >= 0 && quality <= 3; }

// Signed and unsigned BC4 and BC5, and both BC7 variants, share one kit format each; any other
// target gives UNKNOWN, which convertCMP refuses.
int32_t cmpFormatOf(PixelFormat target)
{
    switch (target) {
    case PF_BC1: return BCKIT_FORMAT_BC1;
    case PF_BC3: return BCKIT_FORMAT_BC3;
    case PF_BC4:
    case PF_BC4S: return BCKIT_FORMAT_BC4;  // signed targets: the same blocks, read as signed
    case PF_BC5:
    case PF_BC5S: return BCKIT_FORMAT_BC5;
    case PF_BC6: return BCKIT_FORMAT_BC6H;
    case PF_BC7:
    case PF_BC7_A: return BCKIT_FORMAT_BC7;
    default: return BCKIT_FORMAT_UNKNOWN;
    }
}

// The step formats from source to target, the target last.
struct Chain {
    // Three steps are enough for the longest chain buildChain makes: SHORT_RGBA64_UINT to BGR24
    // goes through RGBA32, then RGB24, then BGR24.
    PixelFormat steps[3];
    uint32_t count = 0;
    void add(PixelFormat format) { steps[count++] = format; }
};

// Builds the chain, or logs why the pair is refused and returns false.
bool buildChain(PixelFormat source, PixelFormat target, Chain& chain)
{
    if (target == source) {
        chain.add(target);  // a plain copy
        return true;
    }
    switch (target) {
    case PF_BYTE_R8:
    case PF_BYTE_RG16:
    case PF_BYTE_RGB24:
    case PF_BYTE_BGR24:
    case PF_BYTE_RGBA32:
    case PF_BYTE_BGRA32:
        if (source == PF_FLOAT_RGBA128) {
            Log::getInstance().error(
                "Error: The DefaultConverter class does not support converting from float formats to int "
                "formats.\n");
            return false;
        }
        // A 16-bit integer source is first narrowed to RGBA32; for example, SHORT_RGBA64_UINT to
        // R8 becomes RGBA32, then R8.
        if (source == PF_SHORT_RGBA64_UINT && target != PF_BYTE_RGBA32)
            chain.add(PF_BYTE_RGBA32);
        // BGR24 is reached through RGB24 except from half floats, which go straight to it; for
        // example, RGBA32 becomes RGB24, then BGR24.
        if (target == PF_BYTE_BGR24 && source != PF_FLOAT_RGBA64)
            chain.add(PF_BYTE_RGB24);
        chain.add(target);
        return true;
    case PF_FLOAT_RGBA64:
        if (source == PF_FLOAT_RGBA128) {
            Log::getInstance().error(
                "Error: The DefaultConverter class does not support converting from float 32 bit to float 16 "
                "bit formats.\n");
            return false;
        }
        chain.add(target);
        return true;
    case PF_FLOAT_RGBA128:
        if (source == PF_FLOAT_RGBA64) {
            Log::getInstance().error(
                "Error: The DefaultConverter class does not support converting from float 16 bit to float 32 "
                "bit formats.\n");
            return false;
        }
        chain.add(target);
        return true;
    case PF_FLOAT_R11G11B10:
        if (source == PF_BYTE_RGBA32 || source == PF_SHORT_RGBA64_UINT) {
            Log::getInstance().error(
                "Error: The DefaultConverter class does not support converting from int formats to HDR "
                "formats.\n");
            return false;
        }
        // A 32-bit float source goes through half floats first: FLOAT_RGBA128 becomes
        // FLOAT_RGBA64, then R11G11B10.
        if (source == PF_FLOAT_RGBA128)
            chain.add(PF_FLOAT_RGBA64);
        chain.add(target);
        return true;
    default: Log::getInstance().error("Error: Unsupported target format (DefaultConverter).\n"); return false;
    }
}

// Converts rows in bands over threads; each band is an image of its own rows, so
// the bytes are those of one call over the whole image.
bool convertRows(const uint8_t* source, PixelFormat sourceFormat, uint8_t* destination, PixelFormat destinationFormat,
                 uint32_t width, uint32_t height)
{
    // Row sizes are taken for a single row so that each band's start is its first row times the
    // row's bytes, in both buffers.
    const uint64_t sourceRow = PixelFormatUtil::getMemorySize64(width, 1, sourceFormat);
    const uint64_t destinationRow = PixelFormatUtil::getMemorySize64(width, 1, destinationFormat);
    // At width 1024 this gives 64 rows per band; a width above 65536 makes the quotient 0, which
    // is raised to 1.
    const uint64_t minRows = std::max<uint64_t>(1, kMinTexelsPerThread / std::max<uint32_t>(1, width));
    // A failed band does not stop the others; any failure makes the whole call return false.
    std::atomic<bool> failed{false};
    parallelFor(height, minRows, [&](uint64_t begin, uint64_t end) {
        if (!PixelFormatUtil::convertPixelFormat(source + begin * sourceRow, sourceFormat,
                                                 destination + begin * destinationRow, destinationFormat, width,
                                                 uint32_t(end - begin)))
            failed.store(true, std::memory_order_relaxed);
    });
    return !failed.load(std::memory_order_relaxed);
}

}  // namespace

void DDSConverter::getBC7Settings(int32_t quality, bool alpha, Bc7KitSettings& settings)
{
    // The alpha flag picks the table row, so an alpha target gets the kit's alpha profile at the
    // same speed level.
    kBc7Profiles[alpha ? 1 : 0][isKnownQuality(quality) ? quality : 0](settings);
}

BcKitOptions DDSConverter::getCMPOptions(int32_t quality)
{
    const CmpQuality& row = kCmpQualities[isKnownQuality(quality) ? quality : 0];
    BcKitOptions options;
    options.speed = row.speed;
    options.quality = row.quality;
    options.bc7ModeMask = 0xCF;
    options.threadCount = getParallelThreadCount();
    return options;
}

bool DDSConverter::convert(const uint8_t* data, ImageDataType dataType, uint32_t width, uint32_t height,
                           PixelFormat targetPixelFormat, int32_t quality, bool alpha,
                           std::unique_ptr<uint8_t[]>& outData, uint32_t& outSize)
{
    // A false return must leave outData null; both paths below also reset outSize.
    outData.reset();
    // Only the BC7 path uses the alpha flag; the BC kit path takes no alpha argument.
    if (targetPixelFormat == PF_BC7 || targetPixelFormat == PF_BC7_A)
        return convertISPC(data, dataType, width, height, targetPixelFormat, quality, alpha, outData, outSize);
    return convertCMP(data, dataType, width, height, targetPixelFormat, quality, outData, outSize);
}

// The messages of both converters name the kits as "DDS Generator (ISPC)" and
// "DDS Converter (CMP)": users and their log filters know them by that text, so
// it stays as it stands.
bool DDSConverter::convertISPC(const uint8_t* data, ImageDataType dataType, uint32_t width, uint32_t height,
                               PixelFormat targetPixelFormat, int32_t quality, bool alpha,
                               std::unique_ptr<uint8_t[]>& outData, uint32_t& outSize)
{
    outData.reset();
    outSize = 0;
    if (dataType != ImageDataType::UNSIGNED_BYTE) {
        Log::getInstance().error("Error: Invalid input datatype passed to DDS Generator (ISPC).\n");
        return false;
    }
    if (targetPixelFormat != PF_BC7 && targetPixelFormat != PF_BC7_A) {
        Log::getInstance().error("Error: Invalid format passed to DDS Generator (ISPC).\n");
        return false;
    }
    Bc7KitSettings settings;
    getBC7Settings(quality, alpha, settings);

    // The kit takes signed 32-bit sides and row strides.
    const uint64_t size = PixelFormatUtil::getMemorySize64(width, height, targetPixelFormat);
    // The stride of width times 4 is stored as int32, hence the INT32_MAX / 4 cap; the whole block
    // size must fit the 32-bit outSize, and zero sides are refused.
    if (width == 0 || height == 0 || width > uint32_t(INT32_MAX / 4) || height > uint32_t(INT32_MAX) ||
        !fitsSize32(size)) {
        Log::getInstance().error("Error: Invalid image size passed to DDS Generator (ISPC) (%ux%u).\n", width, height);
        return false;
    }
    std::unique_ptr<uint8_t[]> blocks(new uint8_t[size_t(size)]);

    // Bands of block rows; the kit repeats the edge texels of partial blocks
    // itself, so the level is never copied. A band's last partial row of blocks
    // can only be the image's last.
    const uint32_t blocksWide = uint32_t(ceilDiv(width, 4));
    // Block rows are the unit of the bands; a height of 10 gives 3 block rows, the last covering
    // only 2 texel rows.
    const uint64_t blocksHigh = ceilDiv(height, 4);
    const uint64_t stride = uint64_t(width) * 4;
    std::atomic<bool> failed{false};
    // Each band gets at least 256 blocks' worth of rows: at width 64 (16 blocks wide) that is 16
    // block rows, and beyond 1024 texels wide the quotient 0 is raised to 1.
    parallelFor(blocksHigh, std::max<uint64_t>(1, kMinBlocksPerThread / blocksWide), [&](uint64_t begin, uint64_t end) {
        Bc7KitSurface surface;
        surface.texels = data + begin * 4 * stride;
        surface.width = int32_t(width);
        // The band's height in texels is clipped at the image: with height 10, band [2,3) starts
        // at row 8 and is 2 rows high.
        surface.height = int32_t(std::min<uint64_t>(end * 4, height) - begin * 4);
        surface.stride = int32_t(stride);
        // Each block row is blocksWide blocks of 16 bytes, so bands write ranges of the buffer
        // that do not overlap.
        if (!bc7KitCompressBlocks(surface, blocks.get() + begin * blocksWide * 16, settings))
            failed.store(true, std::memory_order_relaxed);
    });
    if (failed.load(std::memory_order_relaxed)) {
        Log::getInstance().error("Error: DDS Generator (ISPC) failed (%ux%u).\n", width, height);
        return false;
    }
    // The buffer leaves this function only here; on failure it is freed on return.
    outData = std::move(blocks);
    outSize = uint32_t(size);
    return true;
}

bool DDSConverter::convertCMP(const uint8_t* data, ImageDataType dataType, uint32_t width, uint32_t height,
                              PixelFormat targetPixelFormat, int32_t quality, std::unique_ptr<uint8_t[]>& outData,
                              uint32_t& outSize)
{
    outData.reset();
    outSize = 0;
    // Only 8-bit and half-float inputs are accepted; UNSIGNED_SHORT and SIGNED_FLOAT are refused.
    int32_t sourceFormat;
    if (dataType == ImageDataType::UNSIGNED_BYTE) {
        sourceFormat = BCKIT_FORMAT_RGBA_8888;
    } else if (dataType == ImageDataType::SIGNED_HALF) {
        sourceFormat = BCKIT_FORMAT_RGBA_16F;
    } else {
        Log::getInstance().error("Error: Invalid input datatype passed to DDS Converter (CMP).\n");
        return false;
    }
    const int32_t destinationFormat = cmpFormatOf(targetPixelFormat);
    if (destinationFormat == BCKIT_FORMAT_UNKNOWN) {
        Log::getInstance().error("Error: Invalid format passed to DDS Converter (CMP).\n");
        return false;
    }
    const BcKitOptions options = getCMPOptions(quality);

    // The kit's records hold 32-bit sizes.
    const uint64_t pitch = mulSaturated(uint64_t(width) * 4, ImageUtil::getTypeMemorySize(dataType));
    const uint64_t dataSize = mulSaturated(pitch, height);
    if (!fitsSize32(dataSize)) {
        Log::getInstance().error("Error: Invalid image size passed to DDS Converter (CMP) (%ux%u).\n", width, height);
        return false;
    }
    BcKitTexture source;
    source.width = width;
    source.height = height;
    source.pitch = uint32_t(pitch);
    source.format = sourceFormat;
    source.dataSize = uint32_t(dataSize);
    source.data = const_cast<uint8_t*>(data);  // the kit only reads a source
    BcKitTexture destination;
    destination.width = width;
    destination.height = height;
    destination.format = destinationFormat;

    // The kit computes the destination size from the format and sides set just above, so those
    // must be filled in before this call.
    const uint32_t size = bcKitDestinationSize(destination);
    std::unique_ptr<uint8_t[]> blocks(new uint8_t[size]);
    destination.data = blocks.get();
    destination.dataSize = size;
    // Any code other than BCKIT_OK is logged, and the blocks are freed on return.
    const int32_t code = bcKitConvertTexture(source, destination, options);
    if (code != BCKIT_OK) {
        Log::getInstance().error("Error: DDS converter (CMP) failed (error code: %d)\n", int(code));
        return false;
    }
    outData = std::move(blocks);
    outSize = size;
    return true;
}

bool DefaultConverter::convert(const uint8_t* data, ImageDataType dataType, uint32_t width, uint32_t height,
                               PixelFormat targetPixelFormat, int32_t /*quality*/, bool /*alpha*/,
                               std::unique_ptr<uint8_t[]>& outData, uint32_t& outSize)
{
    outData.reset();
    outSize = 0;
    // The source layout is always four components, so the data type alone picks the matching
    // four-channel pixel format.
    PixelFormat format;
    switch (dataType) {
    case ImageDataType::UNSIGNED_BYTE: format = PF_BYTE_RGBA32; break;
    case ImageDataType::UNSIGNED_SHORT: format = PF_SHORT_RGBA64_UINT; break;
    case ImageDataType::SIGNED_HALF: format = PF_FLOAT_RGBA64; break;
    case ImageDataType::SIGNED_FLOAT: format = PF_FLOAT_RGBA128; break;
    default: Log::getInstance().error("Error: Invalid input datatype passed to Default Converter.\n"); return false;
    }
    Chain chain;
    if (!buildChain(format, targetPixelFormat, chain))
        return false;

    // Every step is checked before anything is allocated: a step the pixel
    // conversions cannot make fails here instead of leaving a buffer unwritten.
    PixelFormat from = format;
    // from follows the previous step, so each pair is checked as it will be converted; a step to
    // the same format, the plain copy, skips the support test.
    for (uint32_t i = 0; i < chain.count; ++i) {
        const PixelFormat to = chain.steps[i];
        if (to != from && !PixelFormatUtil::isConversionSupported(from, to)) {
            Log::getInstance().error("Error: The DefaultConverter class does not support converting from %s to %s.\n",
                                     getPixelFormatName(from), getPixelFormatName(to));
            return false;
        }
        // Every intermediate buffer as well as the target must fit 32 bits, because the loop below
        // sizes them with the 32-bit getMemorySize.
        if (!fitsSize32(PixelFormatUtil::getMemorySize64(width, height, to))) {
            Log::getInstance().error("Error: Image too large for the DefaultConverter class (%ux%u %s).\n", width,
                                     height, getPixelFormatName(to));
            return false;
        }
        from = to;
    }

    std::unique_ptr<uint8_t[]> current;
    const uint8_t* source = data;
    uint32_t size = 0;
    // Each step reads the previous step's buffer, starting with the caller's data; assigning
    // current frees the buffer of the step before.
    for (uint32_t i = 0; i < chain.count; ++i) {
        const PixelFormat to = chain.steps[i];
        size = PixelFormatUtil::getMemorySize(width, height, to);
        std::unique_ptr<uint8_t[]> next(new uint8_t[size]);
        // format still holds the previous step's format here, and is advanced only after the step
        // succeeds.
        if (!convertRows(source, format, next.get(), to, width, height)) {
            Log::getInstance().error("Error: The DefaultConverter class failed to convert from %s to %s.\n",
                                     getPixelFormatName(format), getPixelFormatName(to));
            return false;
        }
        current = std::move(next);
        source = current.get();
        format = to;
    }
    // size is that of the last step, so outSize is the byte size of the level in the target
    // format.
    outData = std::move(current);
    outSize = size;
    return true;
}

#include "kits/astc_kit.h"

#include <astcenc.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "base/log/log.h"
#include "base/thread/parallel_for.h"

// How the classic parameters land in astcenc_config:
//
//   classic parameter               astcenc_config
//   -----------------------------   ------------------------------------------------
//   blockWidth, blockHeight          block_x, block_y (block_z 1)
//   preset 0/1/2/3/4                 astcenc_config_init quality fastest/fast/medium/
//                                    thorough/exhaustive: the knobs the classic set
//                                    lacks (candidate limits, MSE overshoots, 3-partition
//                                    early out)
//   partitionSearchLimit             tune_2partition_index_limit (<= 1024); the 3- and
//                                    4-partition limits stay the preset's, which
//                                    libastcenc scales to the footprint
//   (all partition counts searched)  tune_partition_count_limit 4
//   blockModeCutoff                  tune_block_mode_limit, in percent
//   texelAvgErrorLimit               tune_db_limit = -10 log10(limit / 65535^2); 0 -> 999
//   partition1To2Limit               tune_2_partition_early_out_limit_factor
//   lowestCorrelationCutoff          tune_2_plane_early_out_limit_correlation
//   maxIterations                    tune_refinement_limit
//   channelWeights x base weights    cw_r/g/b/a_weight (a base weight of 0 with a mean or
//                                    deviation weight counts as 1: libastcenc weighs HDR
//                                    errors in its own way)
//   rgbScaledWithAlpha, alphaRadius  ASTCENC_FLG_USE_ALPHA_WEIGHT, a_scale_radius
//   raNormalAngularScale             ASTCENC_FLG_MAP_NORMAL
//   decodeMode, forceHdr*            profile: LDR_SRGB, LDR, HDR_RGB_LDR_A or HDR
//   powers, mean/deviation weights,  no counterpart: libastcenc computes its own
//   mixing, radius, artifact         error weighting
//   suppression
//   (none)                           tune_refinement_mse_overshoot: always 10 (below)
//
// libastcenc 4.2 keeps the refinement MSE overshoot of an earlier encode for later
// ones in the process: with the presets' own values (3.5 fast, 10 thorough) the
// blocks of a texture would depend on what was encoded before it. One value for
// every configuration keeps every encode the same whatever ran earlier; 10 is the
// thorough presets' value.
namespace {

struct PresetRow {
    float quality;  // astcenc_config_init quality
};
// const, not constexpr: the kit declares its presets "static const float", which
// clang does not take in a constant expression.
const PresetRow kPresets[] = {
    {ASTCENC_PRE_FASTEST},     // 0
    {ASTCENC_PRE_FAST},        // 1
    {ASTCENC_PRE_MEDIUM},      // 2
    {ASTCENC_PRE_THOROUGH},    // 3
    {ASTCENC_PRE_EXHAUSTIVE},  // 4
};
static_assert(sizeof(kPresets) / sizeof(kPresets[0]) == 5, "one row per preset");

constexpr unsigned kMaxPartitionings = 1024;  // partitionings per partition count in ASTC
constexpr float kNoErrorLimitDb = 999.0f;
constexpr float kRefinementMseOvershoot = 10.0f;

float channelWeight(float base, float mean, float stdev)
{
    if (base > 0.0f)
        return base;
    return (mean > 0.0f || stdev > 0.0f) ? 1.0f : 0.0f;
}

astcenc_profile profileOf(const AstcKitParams& p)
{
    switch (p.decodeMode) {
    case ASTCKIT_DECODE_LDR_SRGB: return ASTCENC_PRF_LDR_SRGB;
    case ASTCKIT_DECODE_LDR: return ASTCENC_PRF_LDR;
    default: return p.forceHdrAlpha ? ASTCENC_PRF_HDR : ASTCENC_PRF_HDR_RGB_LDR_A;
    }
}

bool failed(astcenc_error status)
{
    if (status == ASTCENC_SUCCESS)
        return false;
    Log::getInstance().error("Error: ASTC encoder: %s\n", astcenc_get_error_string(status));
    return true;
}

bool makeConfig(const AstcKitParams& p, astcenc_config& config)
{
    if (p.preset < 0 || p.preset > 4) {
        Log::getInstance().error("Error: ASTC encoder: preset %d is not 0 to 4.\n", int(p.preset));
        return false;
    }
    if (p.blockWidth <= 0 || p.blockHeight <= 0) {
        Log::getInstance().error("Error: ASTC encoder: block size %dx%d is not an ASTC footprint.\n", int(p.blockWidth),
                                 int(p.blockHeight));
        return false;
    }
    unsigned flags = 0;
    if (p.rgbScaledWithAlpha)
        flags |= ASTCENC_FLG_USE_ALPHA_WEIGHT;
    if (p.raNormalAngularScale)
        flags |= ASTCENC_FLG_MAP_NORMAL;
    std::memset(&config, 0, sizeof(config));
    if (failed(astcenc_config_init(profileOf(p), unsigned(p.blockWidth), unsigned(p.blockHeight), 1,
                                   kPresets[p.preset].quality, flags, &config))) {
        return false;
    }
    const unsigned partitionings = unsigned(std::clamp<int32_t>(p.partitionSearchLimit, 1, kMaxPartitionings));
    config.tune_partition_count_limit = 4;
    config.tune_2partition_index_limit = partitionings;
    config.tune_block_mode_limit = unsigned(std::clamp(std::lround(p.blockModeCutoff * 100.0f), 1L, 100L));
    config.tune_refinement_limit = unsigned(std::max<int32_t>(1, p.maxIterations));
    config.tune_db_limit = p.texelAvgErrorLimit > 0.0f
                               ? float(-10.0 * std::log10(double(p.texelAvgErrorLimit) / (65535.0 * 65535.0)))
                               : kNoErrorLimitDb;
    config.tune_2_partition_early_out_limit_factor = p.partition1To2Limit;
    config.tune_2_plane_early_out_limit_correlation = p.lowestCorrelationCutoff;
    config.tune_refinement_mse_overshoot = kRefinementMseOvershoot;
    const float rgb = channelWeight(p.rgbBaseWeight, p.rgbMeanWeight, p.rgbStdevWeight);
    const float alpha = channelWeight(p.alphaBaseWeight, p.alphaMeanWeight, p.alphaStdevWeight);
    config.cw_r_weight = p.channelWeights[0] * rgb;
    config.cw_g_weight = p.channelWeights[1] * rgb;
    config.cw_b_weight = p.channelWeights[2] * rgb;
    config.cw_a_weight = p.channelWeights[3] * alpha;
    if (p.rgbScaledWithAlpha)
        config.a_scale_radius = unsigned(std::max<int32_t>(0, p.alphaRadius));
    return true;
}

using ContextPtr = std::unique_ptr<astcenc_context, decltype(&astcenc_context_free)>;

struct CachedContext {
    astcenc_config config;
    unsigned threads;
    ContextPtr context{nullptr, &astcenc_context_free};
    uint64_t lastUse = 0;
};

// Contexts by configuration and thread count; the lock is held across a whole encode.
struct ContextCache {
    static constexpr size_t kCapacity = 4;
    std::mutex lock;
    std::vector<CachedContext> entries;
    uint64_t uses = 0;

    // Returns the context for config, allocating it (and evicting the least
    // recently used one) when none matches. Call with the lock held.
    astcenc_context* get(const astcenc_config& config, unsigned threads)
    {
        ++uses;
        for (CachedContext& e : entries) {
            if (e.threads == threads && std::memcmp(&e.config, &config, sizeof(config)) == 0) {
                e.lastUse = uses;
                return e.context.get();
            }
        }
        astcenc_context* raw = nullptr;
        if (failed(astcenc_context_alloc(&config, threads, &raw)))
            return nullptr;
        ContextPtr context(raw, &astcenc_context_free);
        if (entries.size() == kCapacity) {
            entries.erase(
                std::min_element(entries.begin(), entries.end(),
                                 [](const CachedContext& a, const CachedContext& b) { return a.lastUse < b.lastUse; }));
        }
        entries.emplace_back();
        CachedContext& e = entries.back();
        e.config = config;
        e.threads = threads;
        e.context = std::move(context);
        e.lastUse = uses;
        return raw;
    }
};

ContextCache& contextCache()
{
    static ContextCache* cache = new ContextCache;  // lives until exit; threads may encode late
    return *cache;
}

// Decoding contexts apart, so that checking a texture never evicts an encoder's.
ContextCache& decodeContextCache()
{
    static ContextCache* cache = new ContextCache;  // lives until exit, as the encoders'
    return *cache;
}

}  // namespace

void astcKitInitParams(AstcKitParams& params) { params = AstcKitParams(); }

size_t astcKitBlocksSize(uint32_t width, uint32_t height, const AstcKitParams& params)
{
    if (width == 0 || height == 0 || params.blockWidth <= 0 || params.blockHeight <= 0)
        return 0;
    const uint64_t across = (uint64_t(width) + uint64_t(params.blockWidth) - 1) / uint64_t(params.blockWidth);
    const uint64_t down = (uint64_t(height) + uint64_t(params.blockHeight) - 1) / uint64_t(params.blockHeight);
    return size_t(across * down * 16);  // < 2^68 / 16: no overflow on 64-bit
}

bool astcKitEncode(const AstcKitImage& image, const AstcKitParams& params, uint32_t threadCount, uint8_t* out,
                   size_t outSize)
{
    const size_t needed = astcKitBlocksSize(image.width, image.height, params);
    if (image.texels == nullptr || out == nullptr || needed == 0 || outSize < needed) {
        Log::getInstance().error("Error: ASTC encoder: no image or output buffer too small.\n");
        return false;
    }
    astcenc_config config;
    if (!makeConfig(params, config))
        return false;
    const unsigned threads = std::max(1u, threadCount);

    ContextCache& cache = contextCache();
    std::lock_guard<std::mutex> guard(cache.lock);
    astcenc_context* context = cache.get(config, threads);
    if (context == nullptr)
        return false;

    void* slices[1] = {const_cast<void*>(image.texels)};
    astcenc_image kitImage;
    kitImage.dim_x = image.width;
    kitImage.dim_y = image.height;
    kitImage.dim_z = 1;
    kitImage.data_type = image.halfFloat ? ASTCENC_TYPE_F16 : ASTCENC_TYPE_U8;
    kitImage.data = slices;
    const astcenc_swizzle identity{ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};

    // Every thread joins the same encode: libastcenc hands out blocks to whoever
    // asks, so a thread index run on the calling thread (a thread that could not
    // start) just finds the work done or does it itself.
    std::vector<astcenc_error> results(threads, ASTCENC_SUCCESS);
    parallelFor(threads, 1, [&](uint64_t begin, uint64_t end) {
        for (uint64_t index = begin; index < end; ++index)
            results[index] = astcenc_compress_image(context, &kitImage, &identity, out, outSize, unsigned(index));
    });
    const astcenc_error reset = astcenc_compress_reset(context);
    for (astcenc_error status : results) {
        if (failed(status))
            return false;
    }
    return !failed(reset);
}

bool astcKitDecode(const uint8_t* blocks, size_t size, uint32_t width, uint32_t height, const AstcKitParams& params,
                   uint32_t threadCount, uint8_t* out)
{
    const size_t needed = astcKitBlocksSize(width, height, params);
    if (blocks == nullptr || out == nullptr || needed == 0 || size < needed ||
        params.decodeMode == ASTCKIT_DECODE_HDR) {
        Log::getInstance().error("Error: ASTC decoder: no blocks, too few of them or an HDR decode mode.\n");
        return false;
    }
    astcenc_config config;
    std::memset(&config, 0, sizeof(config));
    if (failed(astcenc_config_init(profileOf(params), unsigned(params.blockWidth), unsigned(params.blockHeight), 1,
                                   ASTCENC_PRE_FASTEST, ASTCENC_FLG_DECOMPRESS_ONLY, &config)))
        return false;
    const unsigned threads = std::max(1u, threadCount);

    ContextCache& cache = decodeContextCache();
    std::lock_guard<std::mutex> guard(cache.lock);
    astcenc_context* context = cache.get(config, threads);
    if (context == nullptr)
        return false;

    void* slices[1] = {out};
    astcenc_image kitImage;
    kitImage.dim_x = width;
    kitImage.dim_y = height;
    kitImage.dim_z = 1;
    kitImage.data_type = ASTCENC_TYPE_U8;
    kitImage.data = slices;
    const astcenc_swizzle identity{ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};

    // As for encoding: every thread joins the one decode.
    std::vector<astcenc_error> results(threads, ASTCENC_SUCCESS);
    parallelFor(threads, 1, [&](uint64_t begin, uint64_t end) {
        for (uint64_t index = begin; index < end; ++index)
            results[index] = astcenc_decompress_image(context, blocks, needed, &kitImage, &identity, unsigned(index));
    });
    const astcenc_error reset = astcenc_decompress_reset(context);
    for (astcenc_error status : results) {
        if (failed(status))
            return false;
    }
    return !failed(reset);
}

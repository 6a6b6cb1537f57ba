// ASTC compression kit: ASTC blocks of one 2D image held in memory.
//
// What it provides: the encoder ASTCConverter drives, fed the error-weighting
// and search parameters of the classic (1.x) encoder parameter set, a decode
// mode and a thread count.
//   - astcKitInitParams(params): the parameter defaults;
//   - astcKitBlocksSize(width, height, params): bytes of the blocks;
//   - astcKitEncode(image, params, threads, out, size): the blocks, or an
//     "Error: ..." line and false;
//   - astcKitDecode(blocks, size, width, height, params, threads, out): the
//     8-bit texels of LDR blocks, or an "Error: ..." line and false.
// How: over libastcenc 4.2. The parameters map onto astcenc_config (table in
// astc_kit.cpp); the kit runs `threadCount` threads of its own over one
// libastcenc context (through parallelFor: at most the process's thread limit,
// and a thread that cannot start leaves its share to the others and the calling
// thread), so the blocks are the same for any thread count. The
// classic encoder's table set-up, image border and border fill, per-texel
// averages and variances are work libastcenc does inside its encode, so they
// have no calls here.
//
// Contexts are kept for reuse (their set-up costs more than a small level's
// encode) and guarded by the kit's own lock, which is held across a whole encode:
// encodes of the process run one after another, each with all its threads.
//
// Errors: false, and an "Error: ..." line in the log (the caller has no message
// of its own for a failed encode).
#pragma once

#include <cstddef>
#include <cstdint>

enum AstcKitDecodeMode : int32_t {
    ASTCKIT_DECODE_LDR_SRGB = 0,
    ASTCKIT_DECODE_LDR = 1,
    ASTCKIT_DECODE_HDR = 2,
};

// The classic encoder's parameters, with its names and meaning. Fields without a
// counterpart in libastcenc 4.2 are kept so that callers set the whole record; the
// table in astc_kit.cpp says which.
struct AstcKitParams {
    int32_t blockWidth = 4;  // footprint in texels: 4x4 .. 12x12, the 2D footprints of ASTC
    int32_t blockHeight = 4;
    int32_t preset = 2;  // 0 fastest .. 4 most thorough: libastcenc's own search knobs

    // Error weighting.
    float rgbPower = 1.0f;
    float rgbBaseWeight = 1.0f;
    float rgbMeanWeight = 0.0f;
    float rgbStdevWeight = 0.0f;
    float alphaPower = 1.0f;
    float alphaBaseWeight = 1.0f;
    float alphaMeanWeight = 0.0f;
    float alphaStdevWeight = 0.0f;
    float rgbMeanAndStdevMixing = 0.0f;
    int32_t meanStdevRadius = 0;
    bool rgbScaledWithAlpha = false;    // scale the RGB error by the texel's alpha
    int32_t alphaRadius = 0;            // neighbourhood of that alpha, in texels
    bool raNormalAngularScale = false;  // normal map in R and A
    float blockArtifactSuppression = 0.0f;
    float channelWeights[4] = {1.0f, 1.0f, 1.0f, 1.0f};

    // Search limits.
    int32_t partitionSearchLimit = 25;      // partitionings tried per partition count, >= 1
    float blockModeCutoff = 0.75f;          // share of block modes tried, 0..1
    float texelAvgErrorLimit = 0.0f;        // stop when a block's mean squared error is below; 0: never
    float partition1To2Limit = 1.2f;        // try two partitions unless one was this close
    float lowestCorrelationCutoff = 0.75f;  // try two planes below this channel correlation
    int32_t maxIterations = 2;              // refinement passes, >= 1

    AstcKitDecodeMode decodeMode = ASTCKIT_DECODE_LDR_SRGB;
    bool forceHdrRgb = false;    // HDR mode only: RGB endpoints always HDR
    bool forceHdrAlpha = false;  // HDR mode only: alpha endpoints always HDR
};

// Texels R, G, B, A, rows packed, first row first.
struct AstcKitImage {
    uint32_t width = 0;
    uint32_t height = 0;
    bool halfFloat = false;        // false: 8-bit components; true: half-float bits
    const void* texels = nullptr;  // width x height x 4 components
};

void astcKitInitParams(AstcKitParams& params);

// ceil(width / block width) x ceil(height / block height) x 16; 0 for a zero or
// negative size.
size_t astcKitBlocksSize(uint32_t width, uint32_t height, const AstcKitParams& params);

// Encodes image into out (astcKitBlocksSize bytes), blocks in row order, top
// row first. threadCount 0 means one thread. A libastcenc failure is logged as
// "Error: ..." and returns false; out is then undefined.
bool astcKitEncode(const AstcKitImage& image, const AstcKitParams& params, uint32_t threadCount, uint8_t* out,
                   size_t outSize);

// Decodes blocks as astcKitEncode writes them (astcKitBlocksSize bytes at
// least) into width x height texels of four 8-bit components, with the
// footprint and decode mode of params (LDR modes only; the other fields are
// ignored). Decoding contexts are kept and locked apart from the encoder's.
// threadCount 0 means one thread. A failure is logged as "Error: ..." and
// returns false; out is then undefined.
bool astcKitDecode(const uint8_t* blocks, size_t size, uint32_t width, uint32_t height, const AstcKitParams& params,
                   uint32_t threadCount, uint8_t* out);

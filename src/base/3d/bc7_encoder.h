// BC7 block encoder: one 4 x 4 block of RGBA8 texels into modes 6 and 1.
//
// Deterministic (the same texels always give the same block) and thread-safe:
// everything lives on the calling thread except bc7Mode1OptimalEndpoints, which
// is built exactly once on first use and read-only afterwards. No call needs a
// set-up call before it.
//
// The search is written over Bc7SubsetParams (texel set, selector count,
// weights, endpoint bits, p-bit rules), so every mode reuses the fitting,
// quantisation and refinement: the BC7 kit (kits/bc7_kit.h) drives all eight
// modes through setupBC7SubsetParams, splitBC7Texels, estimateBC7PartitionError,
// compressBC7ColorCell and encodeBC7BlockBits. The steps of the search itself
// are the encoder's own: bc7_encoder_internal.h.
#pragma once

#include <cstdint>

struct Bc7Color {
    uint8_t c[4];  // red, green, blue, alpha
};

// Encoder settings; encodeBC7Block uses these defaults on every call.
struct Bc7EncoderParams {
    uint32_t maxPartitionsMode1 = 64;  // entries of the search order the mode-1 estimate may try
    uint32_t channelWeights[4] = {1, 1, 1, 1};
    uint32_t uberLevel = 4;  // depth of the selector-perturbation refinement
    uint8_t perceptual = 0;  // measure colour error in luma and chroma
    uint8_t tryLeastSquares = 1;
    uint8_t mode1PartitionFilterbank = 1;  // prune partition candidates with the predictor masks
    uint32_t refineIterations = 1;         // least-squares refits while they improve (with tryLeastSquares)
};

// One texel set to be encoded in one mode.
struct Bc7SubsetParams {
    uint32_t texelCount = 0;
    const Bc7Color* texels = nullptr;
    uint32_t selectorCount = 0;           // 16 for mode 6, 8 for mode 1
    const uint8_t* weights = nullptr;     // the mode's interpolation weights in 1/64
    const float* floatWeights = nullptr;  // per selector: w^2, w(1 - w), (1 - w)^2, w
    uint32_t endpointBits = 0;            // without the p-bit: 7 for mode 6, 6 for mode 1
    uint32_t channelWeights[4] = {1, 1, 1, 1};
    uint8_t hasAlpha = 0;
    uint8_t hasPBits = 0;
    uint8_t sharedPBit = 0;  // one p-bit for both endpoints (mode 1), else one each
    uint8_t perceptual = 0;
    uint8_t opaqueAlpha = 0;  // without hasAlpha: p-bits 1 only, so stored alpha bits decode as 255
};

// The best solution so far of one texel set.
struct Bc7SubsetResult {
    uint64_t bestError = UINT64_MAX;  // all ones until a solution is accepted
    Bc7Color low = {};                // endpoint codes without the p-bit
    Bc7Color high = {};
    uint32_t pBits[2] = {};            // low's and high's; the shared p-bit is pBits[0]
    uint8_t* bestSelectors = nullptr;  // one per texel
    uint8_t* selectors = nullptr;      // working selectors, one per texel
};

// What encodeBC7BlockBits writes.
struct Bc7BlockResult {
    uint32_t mode = 0;
    uint32_t partition = 0;
    uint8_t selectors[16] = {};  // colour selectors
    Bc7Color low[3] = {};        // modes 4 and 5: colour codes in R, G, B, the separate channel's in A
    Bc7Color high[3] = {};
    uint32_t pBits[3][2] = {};  // per subset: low endpoint's, high endpoint's
    // Modes 4 and 5 only.
    uint32_t rotation = 0;            // 1 to 3: R, G or B exchanged with A
    uint32_t indexSelector = 0;       // mode 4: 1 gives colour the 3-bit indices
    uint8_t alphaSelectors[16] = {};  // the separate channel's selectors
};

struct Bc7OptimalEndpoint {
    uint16_t error;
    uint8_t low;
    uint8_t high;
};

// [value][p-bit]: the 6-bit endpoint codes whose mode-1 colour at selector 2
// comes nearest to the 8-bit value. Built on first call, exactly once.
using Bc7Mode1EndpointTable = Bc7OptimalEndpoint[256][2];
const Bc7Mode1EndpointTable& bc7Mode1OptimalEndpoints();

// texels: 16 RGBA8 texels (64 bytes), row by row from the top; block: 16 bytes out.
void encodeBC7Block(const uint8_t* texels, uint8_t* block);

// All 16 texels of params in mode 6, as the block result; returns the error.
uint64_t encodeBC7Mode6(const Bc7SubsetParams& params, const Bc7EncoderParams& settings, Bc7BlockResult& blockResult);

// The search for one texel set in mode 1 or 6; returns the best error.
uint64_t compressBC7ColorCell(uint32_t mode, const Bc7SubsetParams& params, Bc7SubsetResult& result,
                              const Bc7EncoderParams& settings);

// Fills the mode's selector count, weights, endpoint bits and p-bit rules, with
// the channel weights of settings; texels, counts and perceptual stay as they are.
// Without hasAlpha, a mode that stores alpha gets opaqueAlpha.
void setupBC7SubsetParams(uint32_t mode, bool hasAlpha, const Bc7EncoderParams& settings, Bc7SubsetParams& params);

// Per selector w^2, w(1 - w), (1 - w)^2 and w for 2-, 3- or 4-bit indices; null otherwise.
const float* bc7FloatWeightTable(uint32_t indexBits);

// Splits 16 texels by a partition of a subsets-subset mode (1 to 3), in texel
// order, remembering each texel's position.
void splitBC7Texels(const Bc7Color* texels, uint32_t subsets, uint32_t partition, Bc7Color (&out)[3][16],
                    uint8_t (&positions)[3][16], uint32_t (&counts)[3]);

// Estimated error of a partition: each subset on a palette of indexBits between
// its per-channel minimum and maximum, alpha included with withAlpha; stops once
// the sum exceeds errorBound.
uint64_t estimateBC7PartitionError(const Bc7Color* texels, uint32_t subsets, uint32_t partition, uint32_t indexBits,
                                   bool withAlpha, const uint32_t* channelWeights, uint64_t errorBound);

void encodeBC7BlockBits(uint8_t* block, const Bc7BlockResult& result);

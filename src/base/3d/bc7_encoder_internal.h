// The BC7 block encoder's search, for bc7_encoder.cpp only: its settings and
// records, the mode-6 and opaque-block encoders, the partition and subset
// estimates, endpoint quantisation and evaluation, the least-squares fit, the
// mode-1 single-colour path and the colour distance. Callers outside the
// encoder use bc7_encoder.h.
#pragma once

#include <cstdint>

#include "base/3d/bc7_encoder.h"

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

// Mode 6, then mode 1, keeping the better; for blocks whose alpha is all 255.
void encodeBC7OpaqueBlock(uint8_t* block, const Bc7Color* texels, const Bc7EncoderParams& settings,
                          Bc7SubsetParams& params);

// The two-subset partition for mode 1, from a cheap estimate of each candidate.
uint32_t estimateBC7Mode1Partition(const Bc7Color* texels, const Bc7EncoderParams& settings,
                                   const uint32_t* channelWeights);

// Estimated error of a texel set on a 3-bit palette between its per-channel
// minimum and maximum; stops summing once the sum exceeds errorBound.
uint64_t estimateBC7SubsetError(uint32_t texelCount, const Bc7Color* texels, bool perceptual,
                                const uint32_t* channelWeights, uint64_t errorBound);

// Quantises a pair of endpoints (four floats in 0..1 each), choosing the p-bits,
// and evaluates the result; returns the best error so far.
uint64_t quantizeBC7Endpoints(uint32_t mode, const float* low, const float* high, const Bc7SubsetParams& params,
                              Bc7SubsetResult& result);

// Chooses the selectors of one quantised solution; keeps it in result when it
// beats the best. Returns the error of this solution.
uint64_t evaluateBC7Solution(const Bc7Color& low, const Bc7Color& high, const uint32_t* pBits,
                             const Bc7SubsetParams& params, Bc7SubsetResult& result);

// Least-squares endpoints on the 0..255 scale for fixed selectors: first is the
// end selector count - 1 reproduces, second the end selector 0 reproduces. The
// RGB variant sets both alphas to 255.
void fitBC7EndpointsRGBA(uint32_t texelCount, const uint8_t* selectors, const float* floatWeights, float* first,
                         float* second, const Bc7Color* texels);
void fitBC7EndpointsRGB(uint32_t texelCount, const uint8_t* selectors, const float* floatWeights, float* first,
                        float* second, const Bc7Color* texels);

// One colour in mode 1 from bc7Mode1OptimalEndpoints, every selector 2.
uint64_t encodeBC7Mode1SingleColor(const Bc7SubsetParams& params, Bc7SubsetResult& result, uint32_t r, uint32_t g,
                                   uint32_t b, uint8_t* selectors);

// Weighted squared difference of R, G and B; a is the palette colour, b the texel.
uint32_t computeBC7ColorDistance(const Bc7Color& a, const Bc7Color& b, bool perceptual, const uint32_t* channelWeights);

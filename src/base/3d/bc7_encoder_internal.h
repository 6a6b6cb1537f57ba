// The steps of the BC7 block encoder's search, for bc7_encoder.cpp and its
// tests only: the opaque-block encoder, the partition and subset estimates,
// endpoint quantisation and evaluation, the least-squares fit, the mode-1
// single-colour path and the colour distance. Callers outside the encoder use
// bc7_encoder.h.
#pragma once

#include <cstdint>

#include "base/3d/bc7_encoder.h"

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

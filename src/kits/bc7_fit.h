// BC7 kit internals: the fit of one subset of texels in one mode's terms.
//
// The BC7 kit (bc7_kit.h) splits a block by partition and fits each subset
// here: a principal axis through the texels gives the first endpoints, each
// pair of endpoints is quantised to the mode's codes and p-bits and every texel
// takes its nearest palette colour; least-squares refits and small
// perturbations of the selectors follow while they improve. The palette and
// nearest-colour search run in AVX2, the quantisation and the least-squares
// sums in SSE2, where kitSimd() allows, otherwise in plain C++: every path finds
// the same colours (their errors are sums of squares of integers, exact in
// either form) and computes the same floats in the same order, so the blocks
// do not depend on the processor. One fit keeps to the path it started on.
#pragma once

#include <cstdint>

// How one subset is stored in a mode.
struct Bc7FitMode {
    uint32_t selectorCount = 8;        // 4, 8 or 16
    const uint8_t* weights = nullptr;  // interpolation weights in 1/64, one per selector
    uint32_t endpointBits = 6;         // bits of each code, without the p-bit
    uint32_t pBits = 0;                // 0 none, 1 one per endpoint, 2 one shared by both
    bool opaqueAlpha = false;          // p-bits 1 only, so that alpha codes of all ones decode as 255
    uint32_t channels = 3;             // 1 (red only), 3 (RGB) or 4 (RGBA) count in the error
};

// Texels of one subset, RGBA, at most 16.
struct Bc7FitTexels {
    uint32_t count = 0;
    uint8_t rgba[16][4] = {};
};

struct Bc7FitResult {
    uint64_t error = UINT64_MAX;        // squared error over the counted channels
    uint8_t low[4] = {}, high[4] = {};  // codes without the p-bit
    uint32_t pBits[2] = {};             // low's and high's (equal when shared)
    uint8_t selectors[16] = {};
};

struct Bc7FitEffort {
    uint32_t refits = 1;  // least-squares refits while they improve (0: the axis alone)
    bool perturb = true;  // try the selector perturbations after the refits
    // Above this error after the first quantisation the fit stops there: the
    // refinements would not bring it low enough to matter.
    uint64_t giveUpAbove = UINT64_MAX;
};

// Fits texels in mode; returns result.error.
uint64_t fitBc7Subset(const Bc7FitTexels& texels, const Bc7FitMode& mode, const Bc7FitEffort& effort,
                      Bc7FitResult& result);

// Improves a fit: moves single codes of result's endpoints by one, flips its
// p-bits and refits to the selectors that gives, keeping whatever lowers the
// error, for at most `passes` rounds while they improve; returns result.error.
uint64_t polishBc7Subset(const Bc7FitTexels& texels, const Bc7FitMode& mode, uint32_t passes, Bc7FitResult& result);

// Improves a fit by stretching its selectors: with the ends of their range
// taken as lo in -reach .. 1 and hi in N - 2 .. N - 1 + reach, each selector s
// becomes round((s - lo) (N - 1) / (hi - lo)), clamped, and the endpoints are
// refitted to that; keeps whatever lowers the error; returns result.error.
uint64_t stretchBc7Subset(const Bc7FitTexels& texels, const Bc7FitMode& mode, uint32_t reach, Bc7FitResult& result);


/*
 * Fits one subset of a BC7 block: endpoint codes, p-bits and per-texel selectors whose decoded
 * palette gives the smallest summed squared error against the texels. fitBc7Subset starts from the
 * ends of the texels' principal axis, then alternates least-squares refits on the chosen selectors
 * with quantisation, and can optionally perturb selectors and p-bits. polishBc7Subset and
 * stretchBc7Subset improve an existing result, by nudging codes or by remapping selectors. Each
 * entry point copies the texels into a Prepared laid out for the path kitSimd reports. A Fitter
 * over that Prepared keeps the best codes in the caller's Bc7FitResult and replaces them only on a
 * strictly lower error. The SSE2 and AVX2 paths repeat the plain arithmetic exactly, so every path
 * picks the same codes and selectors.
 */
#include "kits/bc7_fit.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/3d/line_fit.h"
#include "kits/kit_simd.h"

namespace {

// A code of `bits` bits widened to 8 by repeating its top bits.
uint32_t widen(uint32_t code, uint32_t bits)
{
    // Worked: 5-bit code 16 gives x = 128, and 128 | 4 = 132; code 31 gives 248 | 7 = 255.
    const uint32_t x = code << (8 - bits);
    return x | (x >> bits);
}

// The palette of a pair of codes: selectorCount colours, channel-major, of the
// counted channels only.
struct Palette {
    // value[c][k] is channel c of selector k's colour. Entries past selectorCount and past the
    // counted channels are left unset and never read.
    uint8_t value[4][16];
};

// Endpoint codes per channel at endpointBits precision, without the p-bit. pBits[0] belongs to low
// and pBits[1] to high, each 0 or 1.
struct Codes {
    uint8_t low[4], high[4];
    uint32_t pBits[2];
};

// With the selector count known to the compiler, the loops become vector code.
template <uint32_t N>
void makePaletteOf(const Bc7FitMode& mode, const Codes& codes, Palette& palette)
{
    // A p-bit becomes the lowest bit of the full code, so a 6-bit code with a p-bit widens as a
    // 7-bit value.
    const uint32_t bits = mode.endpointBits + (mode.pBits ? 1 : 0);
    for (uint32_t c = 0; c < mode.channels; ++c) {
        const uint32_t lowCode = mode.pBits ? (uint32_t(codes.low[c]) << 1) | codes.pBits[0] : codes.low[c];
        const uint32_t highCode = mode.pBits ? (uint32_t(codes.high[c]) << 1) | codes.pBits[1] : codes.high[c];
        const uint32_t low8 = widen(lowCode, bits), high8 = widen(highCode, bits);
        for (uint32_t k = 0; k < N; ++k) {
            const uint32_t w = mode.weights[k];
            // Weights run from 0 to 64. For example low8 0, high8 255 and w 21 give (5355 + 32) >>
            // 6 = 84.
            palette.value[c][k] = uint8_t((low8 * (64 - w) + high8 * w + 32) >> 6);
        }
    }
}

void makePalette(const Bc7FitMode& mode, const Codes& codes, Palette& palette)
{
    // Any selector count other than 4 or 8 takes the 16-entry loop.
    switch (mode.selectorCount) {
    case 4: makePaletteOf<4>(mode, codes, palette); break;
    case 8: makePaletteOf<8>(mode, codes, palette); break;
    default: makePaletteOf<16>(mode, codes, palette); break;
    }
}

// The texels channel-major, as floats for the vector search.
struct Prepared {
    // Texels in the subset, at most 16. Only the first count rows of rgba and texel are
    // meaningful.
    uint32_t count;
    uint32_t channels;
    KitSimd simd;  // the path the floats below were prepared for; the fit keeps to it
    uint8_t rgba[16][4];
    // Filled by prepareAvx2 only. It holds channel c of texel i, with the lanes past count padded.
    alignas(32) float value[4][16];
    alignas(32) float counted[16];   // 1 for a texel, 0 for padding
    // Only the first count rows are filled. The vector refit loads them whole.
    alignas(16) float texel[16][4];  // the texels as floats, texel-major (SSE2 and up)
};

// The nearest palette colours of codes: selectors and the error. weights holds
// 64 - w and w per selector, zero past the count.
using EvaluateFn = uint64_t (*)(const Prepared&, const Bc7FitMode&, const uint16_t (*weights)[16], const Codes&,
                                uint8_t* selectors);
using PrepareFn = void (*)(Prepared&);

// The plain path reads rgba directly, so nothing is converted.
void preparePlain(Prepared&) {}

#if defined(__x86_64__)
// Zero-extends each texel's four bytes to 32-bit lanes and converts them to floats. Rows past
// count stay unset.
void prepareSse2(Prepared& t)
{
    const __m128i zero = _mm_setzero_si128();
    for (uint32_t i = 0; i < t.count; ++i) {
        int32_t packed;
        std::memcpy(&packed, t.rgba[i], 4);
        const __m128i bytes = _mm_cvtsi32_si128(packed);
        _mm_store_ps(t.texel[i], _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(bytes, zero), zero)));
    }
}
#endif

// Nearest palette colour of each texel, the lowest selector on a tie; returns the
// sum of the squared errors.
uint64_t selectPlain(const Prepared& t, const Palette& palette, uint32_t selectorCount, uint8_t* selectors)
{
    uint64_t total = 0;
    for (uint32_t i = 0; i < t.count; ++i) {
        // best starts at UINT32_MAX, so selector 0 always replaces it. The strict < keeps the
        // earlier selector when errors are equal.
        uint32_t best = UINT32_MAX, chosen = 0;
        for (uint32_t k = 0; k < selectorCount; ++k) {
            uint32_t e = 0;
            for (uint32_t c = 0; c < t.channels; ++c) {
                const int32_t d = int32_t(t.rgba[i][c]) - int32_t(palette.value[c][k]);
                e += uint32_t(d * d);
            }
            if (e < best) {
                best = e;
                chosen = k;
            }
        }
        selectors[i] = uint8_t(chosen);
        total += best;
    }
    return total;
}

#if defined(__x86_64__)
// The same over eight texels at a time, the palette as floats. Errors are sums
// of squares of integers below 2^24, exact in floats, so this finds what the
// plain search finds.
template <uint32_t Channels>
__attribute__((target("avx2"))) uint64_t selectAvx2Of(const Prepared& t, const float (*palette)[16],
                                                      uint32_t selectorCount, uint8_t* selectors)
{
    // Worked: 9 texels give 2 groups, the second holding one real texel and seven padding lanes.
    const uint32_t groups = (t.count + 7) / 8;
    float total = 0.0f;
    for (uint32_t g = 0; g < groups; ++g) {
        __m256 value[Channels];
        for (uint32_t c = 0; c < Channels; ++c)
            value[c] = _mm256_load_ps(&t.value[c][g * 8]);
        // 1e30 exceeds any error, which is at most 4 × 255² = 260100, so selector 0 always wins
        // the first compare.
        __m256 best = _mm256_set1_ps(1e30f);
        __m256i chosen = _mm256_setzero_si256();
        for (uint32_t k = 0; k < selectorCount; ++k) {
            __m256 e = _mm256_setzero_ps();
            for (uint32_t c = 0; c < Channels; ++c) {
                const __m256 d = _mm256_sub_ps(value[c], _mm256_broadcast_ss(&palette[c][k]));
                e = _mm256_add_ps(e, _mm256_mul_ps(d, d));
            }
            // The ordered strict less-than leaves chosen unchanged on a tie, which matches
            // selectPlain's lowest-selector rule; min then keeps the smaller error.
            const __m256 better = _mm256_cmp_ps(e, best, _CMP_LT_OQ);
            best = _mm256_min_ps(e, best);
            chosen = _mm256_blendv_epi8(chosen, _mm256_set1_epi32(int(k)), _mm256_castps_si256(better));
        }
        // Selectors are below 16: the low byte of each lane.
        const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(chosen), _mm256_extracti128_si256(chosen, 1));
        alignas(16) uint8_t chosenLanes[16];
        _mm_store_si128(reinterpret_cast<__m128i*>(chosenLanes), _mm_packus_epi16(words, words));
        // Only the real texels' selectors are written, so selectors needs room for count bytes
        // only.
        std::memcpy(selectors + g * 8, chosenLanes, std::min<uint32_t>(8, t.count - g * 8));
        // Padding lanes repeat texel 0 and would add its error again; multiplying by counted
        // zeroes them.
        best = _mm256_mul_ps(best, _mm256_load_ps(&t.counted[g * 8]));
        __m128 sum = _mm_add_ps(_mm256_castps256_ps128(best), _mm256_extractf128_ps(best, 1));
        sum = _mm_add_ps(sum, _mm_movehl_ps(sum, sum));
        sum = _mm_add_ss(sum, _mm_shuffle_ps(sum, sum, 1));
        // The total is at most 16 × 260100 = 4,161,600, below 2^24, so every partial sum is an
        // exact integer and the conversion below is exact.
        total += _mm_cvtss_f32(sum);
    }
    return uint64_t(total);
}

// The palette of codes as floats (16-bit integer arithmetic, exact), then the
// nearest colours.
__attribute__((target("avx2"))) uint64_t evaluateAvx2(const Prepared& t, const Bc7FitMode& mode,
                                                      const uint16_t (*weights)[16], const Codes& codes,
                                                      uint8_t* selectors)
{
    // Bits of the full code, p-bit included, as in makePaletteOf.
    const uint32_t bits = mode.endpointBits + (mode.pBits ? 1 : 0);
    alignas(32) float palette[4][16];
    // These aligned loads need weights on a 16-byte boundary, which Fitter's table provides. Row 0
    // holds 64 − w and row 1 holds w, with eight selectors per register.
    const __m128i w0[2] = {_mm_load_si128(reinterpret_cast<const __m128i*>(&weights[0][0])),
                           _mm_load_si128(reinterpret_cast<const __m128i*>(&weights[0][8]))};
    const __m128i w1[2] = {_mm_load_si128(reinterpret_cast<const __m128i*>(&weights[1][0])),
                           _mm_load_si128(reinterpret_cast<const __m128i*>(&weights[1][8]))};
    // Each lane computes low8 × (64 − w) + high8 × w + 32, at most 255 × 64 + 32 = 16352. So
    // 16-bit products and sums cannot overflow, and the logical shift matches the plain path's >>
    // 6.
    const __m128i half = _mm_set1_epi16(32);
    for (uint32_t c = 0; c < t.channels; ++c) {
        const uint32_t lowCode = mode.pBits ? (uint32_t(codes.low[c]) << 1) | codes.pBits[0] : codes.low[c];
        const uint32_t highCode = mode.pBits ? (uint32_t(codes.high[c]) << 1) | codes.pBits[1] : codes.high[c];
        const __m128i low8 = _mm_set1_epi16(short(widen(lowCode, bits)));
        const __m128i high8 = _mm_set1_epi16(short(widen(highCode, bits)));
        for (uint32_t h = 0; h < 2; ++h) {
            const __m128i v = _mm_srli_epi16(
                _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(low8, w0[h]), _mm_mullo_epi16(high8, w1[h])), half), 6);
            // Selectors past the count have both weights 0, so their palette value is (0 + 32) >>
            // 6 = 0. The search stops at selectorCount and never reads them.
            _mm256_store_ps(&palette[c][h * 8], _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(v)));
        }
    }
    // Channel counts other than 1 and 3 use the four-channel search.
    switch (t.channels) {
    case 1: return selectAvx2Of<1>(t, palette, mode.selectorCount, selectors);
    case 3: return selectAvx2Of<3>(t, palette, mode.selectorCount, selectors);
    default: return selectAvx2Of<4>(t, palette, mode.selectorCount, selectors);
    }
}
#endif

#if defined(__x86_64__)
// The texels as floats, channel-major; lanes past the count repeat texel 0 and
// do not count.
__attribute__((target("avx2"))) void prepareAvx2(Prepared& t)
{
    // The texel-major floats come from the SSE2 preparation, for refit's vector path.
    prepareSse2(t);
    alignas(16) uint8_t channel[4][16];
    for (uint32_t i = 0; i < 16; ++i) {
        // Padding lanes copy texel 0 so that they hold real colours; counted keeps them out of the
        // error.
        const uint32_t source = i < t.count ? i : 0;
        for (uint32_t c = 0; c < 4; ++c)
            channel[c][i] = t.rgba[source][c];
    }
    for (uint32_t c = 0; c < 4; ++c) {
        const __m128i bytes = _mm_load_si128(reinterpret_cast<const __m128i*>(channel[c]));
        _mm256_store_ps(&t.value[c][0], _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes)));
        _mm256_store_ps(&t.value[c][8], _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(bytes, 8))));
    }
    const __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i count = _mm256_set1_epi32(int(t.count));
    const __m256 one = _mm256_set1_ps(1.0f);
    // cmpgt gives all-ones in the lanes whose index is below count, and the and keeps 1.0 there.
    // With count 5, lanes 0 to 4 hold 1 and the rest 0.
    _mm256_store_ps(&t.counted[0], _mm256_and_ps(one, _mm256_castsi256_ps(_mm256_cmpgt_epi32(count, index))));
    _mm256_store_ps(&t.counted[8], _mm256_and_ps(one, _mm256_castsi256_ps(_mm256_cmpgt_epi32(
                                                          count, _mm256_add_epi32(index, _mm256_set1_epi32(8))))));
}
#endif

// Any other path, or a build for another architecture, does nothing beyond the copy made in
// prepare.
PrepareFn choosePrepareFn(KitSimd simd)
{
#if defined(__x86_64__)
    if (simd == KitSimd::avx2)
        return prepareAvx2;
    if (simd == KitSimd::sse2)
        return prepareSse2;
#endif
    return preparePlain;
}

// Builds the palette from mode.weights, so the weight table argument is not needed.
uint64_t evaluatePlain(const Prepared& t, const Bc7FitMode& mode, const uint16_t (*)[16], const Codes& codes,
                       uint8_t* selectors)
{
    Palette palette;
    makePalette(mode, codes, palette);
    return selectPlain(t, palette, mode.selectorCount, selectors);
}

// Only AVX2 has a vector evaluation. SSE2 evaluates with the plain code but still quantises and
// refits with vectors, because Fitter's simd flag covers any non-plain path.
EvaluateFn chooseEvaluateFn(KitSimd simd)
{
#if defined(__x86_64__)
    if (simd == KitSimd::avx2)
        return evaluateAvx2;
#endif
    return evaluatePlain;
}

#if defined(__x86_64__)
// The codes of endpoints for each p-bit from firstP on, four channels at once,
// and their squared errors over the counted channels added in channel order:
// the plain loop's floats exactly.
void quantizeSse2(const float* low, const float* high, float scale, uint32_t firstP, uint32_t top, uint32_t eb,
                  uint32_t channels, uint8_t (*candidate)[2][4], float (*error)[2])
{
    const __m128i topCode = _mm_set1_epi32(int(top));
    // Shifts that widen code × 2 + p from eb + 1 bits to 8, as widen does.
    const __m128i shiftUp = _mm_cvtsi32_si128(int(8 - (eb + 1))), shiftDown = _mm_cvtsi32_si128(int(eb + 1));
    // Clamped to 0..255 as the plain loop does: a NaN or a value not above 0 gives 0.
    __m128 clamped[2], scaled[2];
    for (uint32_t e = 0; e < 2; ++e) {
        clamped[e] = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(e == 0 ? low : high), _mm_setzero_ps()), _mm_set1_ps(255.0f));
        scaled[e] = _mm_mul_ps(clamped[e], _mm_set1_ps(scale));
    }
    for (uint32_t p = firstP; p < 2; ++p) {
        const __m128 pBit = _mm_set1_ps(float(p));
        for (uint32_t e = 0; e < 2; ++e) {
            // Same rounding as the plain loop: half of scaled − p, plus 0.5, truncated. The result
            // is never negative, since scaled ≥ 0 and p ≤ 1.
            const __m128 q = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(scaled[e], pBit), _mm_set1_ps(0.5f)), _mm_set1_ps(0.5f));
            // Codes are small and non-negative: a 16-bit minimum is the 32-bit one.
            const __m128i code = _mm_min_epi16(_mm_cvttps_epi32(q), topCode);
            // Narrows the four 32-bit codes to bytes, one per channel in order, in the low four
            // bytes.
            const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(code, code), code);
            const int32_t packed = _mm_cvtsi128_si32(bytes);
            std::memcpy(candidate[p][e], &packed, 4);
            const __m128i full =
                _mm_sll_epi32(_mm_or_si128(_mm_add_epi32(code, code), _mm_set1_epi32(int(p))), shiftUp);
            const __m128i widened = _mm_or_si128(full, _mm_srl_epi32(full, shiftDown));
            const __m128 d = _mm_sub_ps(_mm_cvtepi32_ps(widened), clamped[e]);
            alignas(16) float squares[4];
            _mm_store_ps(squares, _mm_mul_ps(d, d));
            // Adding in channel order over the counted channels only keeps the float sum identical
            // to the plain loop's.
            float sum = 0.0f;
            for (uint32_t c = 0; c < channels; ++c)
                sum += squares[c];
            error[p][e] = sum;
        }
    }
}
#endif

// The codes nearest to endpoints on the 0..255 scale, with the p-bits that fit
// them best.
Codes quantize(const Bc7FitMode& mode, bool simd, const float* low, const float* high, int forcedP = -1)
{
    Codes codes = {};
    const uint32_t eb = mode.endpointBits;
    const uint32_t top = (1u << eb) - 1;
    // Clamps to 0..hi; a NaN fails x > 0 and becomes 0.
    auto clampTo = [](float x, float hi) { return x > 0.0f ? (x < hi ? x : hi) : 0.0f; };
    if (!mode.pBits) {
        // Worked: with 5-bit codes, value 200 scales to about 24.31, plus 0.5 truncates to 24, and
        // 24 widens to 198.
        const float scale = float(top) / 255.0f;
        for (uint32_t c = 0; c < 4; ++c) {
            // Non-negative: truncation rounds down.
            codes.low[c] = uint8_t(int32_t(clampTo(low[c], 255.0f) * scale + 0.5f));
            codes.high[c] = uint8_t(int32_t(clampTo(high[c], 255.0f) * scale + 0.5f));
        }
        return codes;
    }
    // With p-bit p, the full code is 2 x code + p of eb + 1 bits.
    const float scale = float((1u << (eb + 1)) - 1) / 255.0f;
    uint8_t candidate[2][2][4];  // [p][low, high][channel]
    float error[2][2] = {};      // [p][low, high]
    // With opaqueAlpha only p-bit 1 is computed and chosen. The p-bit 0 candidates and errors stay
    // unset and are never read.
    const uint32_t firstP = mode.opaqueAlpha ? 1 : 0;
#if defined(__x86_64__)
    if (simd) {
        quantizeSse2(low, high, scale, firstP, top, eb, mode.channels, candidate, error);
    } else
#endif
    {
        float clamped[2][4], scaled[2][4];
        for (uint32_t c = 0; c < 4; ++c) {
            clamped[0][c] = clampTo(low[c], 255.0f);
            clamped[1][c] = clampTo(high[c], 255.0f);
            scaled[0][c] = clamped[0][c] * scale;
            scaled[1][c] = clamped[1][c] * scale;
        }
        for (uint32_t p = firstP; p < 2; ++p) {
            for (uint32_t e = 0; e < 2; ++e) {
                for (uint32_t c = 0; c < 4; ++c) {
                    const float v = clamped[e][c];
                    // At least 0 for v >= 0 and p <= 1: truncation rounds down.
                    const int32_t q = int32_t((scaled[e][c] - float(p)) * 0.5f + 0.5f);
                    const uint32_t code = uint32_t(std::min(q, int32_t(top)));
                    candidate[p][e][c] = uint8_t(code);
                    if (c < mode.channels) {
                        const float d = float(widen(code * 2 + p, eb + 1)) - v;
                        error[p][e] += d * d;
                    }
                }
            }
        }
    }
    // forcedP holds low's p-bit in bit 0 and high's in bit 1, so 2 means low 0 and high 1.
    uint32_t chosen[2] = {firstP, firstP};
    if (forcedP >= 0) {
        chosen[0] = uint32_t(forcedP) & 1u;
        chosen[1] = uint32_t(forcedP) >> 1;
    } else if (mode.pBits == 1) {
        for (uint32_t e = 0; e < 2; ++e) {
            if (firstP == 0 && error[1][e] < error[0][e])
                chosen[e] = 1;
        }
    } else if (firstP == 0 && error[1][0] + error[1][1] < error[0][0] + error[0][1]) {
        chosen[0] = chosen[1] = 1;
    }
    std::memcpy(codes.low, candidate[chosen[0]][0], 4);
    std::memcpy(codes.high, candidate[chosen[1]][1], 4);
    codes.pBits[0] = chosen[0];
    codes.pBits[1] = chosen[1];
    return codes;
}

// Keeps the best fit of one subset in the caller's result and tries candidate endpoints against
// it. It holds references to t, mode and result, so they must outlive it.
class Fitter {
public:
    Fitter(const Prepared& t, const Bc7FitMode& mode, Bc7FitResult& result)
        : t(t), mode(mode), result(result), evaluate(chooseEvaluateFn(t.simd)), simd(t.simd != KitSimd::plain)
    {
        // Builds the table evaluateAvx2 reads: 64 − w and w per selector, both 0 past
        // selectorCount, so unused palette lanes come out 0.
        for (uint32_t k = 0; k < 16; ++k) {
            const uint16_t w = k < mode.selectorCount ? mode.weights[k] : 0;
            weights[0][k] = uint16_t(k < mode.selectorCount ? 64 - w : 0);
            weights[1][k] = w;
        }
    }

    // Quantises and evaluates endpoints (0..255 scale); keeps the best.
    void tryEndpoints(const float* low, const float* high)
    {
        if (tryCodes(quantize(mode, simd, low, high))) {
            // The unrounded endpoints of the best fit are kept, so tryOtherPBits can quantise them
            // again with other p-bits.
            std::memcpy(bestLow, low, sizeof(bestLow));
            std::memcpy(bestHigh, high, sizeof(bestHigh));
        }
    }

    // The best endpoints again with every other choice of p-bits.
    void tryOtherPBits()
    {
        // Nothing is tried without p-bits, when opaqueAlpha fixes p-bit 1, or once the error is 0.
        if (!mode.pBits || mode.opaqueAlpha || result.error == 0)
            return;
        // Works on copies, because tryEndpoints overwrites bestLow and bestHigh whenever a choice
        // improves.
        const float low[4] = {bestLow[0], bestLow[1], bestLow[2], bestLow[3]};
        const float high[4] = {bestHigh[0], bestHigh[1], bestHigh[2], bestHigh[3]};
        const uint32_t current = result.pBits[0] | result.pBits[1] << 1;
        // p covers the four low and high combinations. With pBits 2 both ends share one p-bit, so
        // only 0 and 3 are tried; the current choice is skipped too.
        for (int p = 0; p < 4; ++p) {
            if (uint32_t(p) == current || (mode.pBits == 2 && (p == 1 || p == 2)))
                continue;
            tryEndpoints(low, high, p);
        }
    }

    void tryEndpoints(const float* low, const float* high, int forcedP)
    {
        if (tryCodes(quantize(mode, simd, low, high, forcedP))) {
            std::memcpy(bestLow, low, sizeof(bestLow));
            std::memcpy(bestHigh, high, sizeof(bestHigh));
        }
    }

    // True when the codes became the best.
    bool tryCodes(const Codes& codes)
    {
        // Skips evaluating codes identical to the stored best. The UINT64_MAX check ensures that
        // result holds a real fit before comparing.
        if (result.error != UINT64_MAX && std::memcmp(codes.low, result.low, 4) == 0 &&
            std::memcmp(codes.high, result.high, 4) == 0 && codes.pBits[0] == result.pBits[0] &&
            codes.pBits[1] == result.pBits[1])
            return false;  // the best already
        uint8_t selectors[16];
        const uint64_t error = evaluate(t, mode, weights, codes, selectors);
        // The strict < keeps the first fit found at a given error.
        if (error < result.error) {
            result.error = error;
            std::memcpy(result.low, codes.low, 4);
            std::memcpy(result.high, codes.high, 4);
            result.pBits[0] = codes.pBits[0];
            result.pBits[1] = codes.pBits[1];
            // Only count selectors are copied; the rest of result.selectors keep what they held.
            std::memcpy(result.selectors, selectors, t.count);
            return true;
        }
        return false;
    }

    // Least-squares endpoints for selectors, then tried; false when the
    // selectors do not determine both ends.
    bool refit(const uint8_t* selectors)
    {
        // Least squares for texel ≈ v × low + w × high with v = 1 − w. Per channel, the normal
        // equations are [aa ab; ab bb] [low; high] = [at; bt], solved by Cramer's rule below.
        float aa = 0.0f, ab = 0.0f, bb = 0.0f;
        alignas(16) float at[4] = {}, bt[4] = {};
#if defined(__x86_64__)
        if (simd) {
            // The four channels' sums side by side: the same products and sums.
            __m128 atv = _mm_setzero_ps(), btv = _mm_setzero_ps();
            for (uint32_t i = 0; i < t.count; ++i) {
                const float w = float(mode.weights[selectors[i]]) * (1.0f / 64.0f);
                const float v = 1.0f - w;
                aa += v * v;
                ab += v * w;
                bb += w * w;
                // t.texel is filled whenever simd is true, since both vector preparations run
                // prepareSse2.
                const __m128 x = _mm_load_ps(t.texel[i]);
                atv = _mm_add_ps(atv, _mm_mul_ps(_mm_set1_ps(v), x));
                btv = _mm_add_ps(btv, _mm_mul_ps(_mm_set1_ps(w), x));
            }
            _mm_store_ps(at, atv);
            _mm_store_ps(bt, btv);
        } else
#endif
        {
            for (uint32_t i = 0; i < t.count; ++i) {
                const float w = float(mode.weights[selectors[i]]) * (1.0f / 64.0f);
                const float v = 1.0f - w;
                aa += v * v;
                ab += v * w;
                bb += w * w;
                for (uint32_t c = 0; c < 4; ++c) {
                    at[c] += v * float(t.rgba[i][c]);
                    bt[c] += w * float(t.rgba[i][c]);
                }
            }
        }
        const float det = aa * bb - ab * ab;
        // The negated test also rejects a NaN determinant. Worked: if every selector has weight 0,
        // then v = 1, w = 0, bb = ab = 0 and det = 0, leaving high undetermined.
        if (!(std::fabs(det) > 1e-6f))
            return false;
        const float inv = 1.0f / det;
        float low[4], high[4];
        // All four channels are solved even when fewer are counted; quantize's error weighs only
        // the counted ones.
        for (uint32_t c = 0; c < 4; ++c) {
            low[c] = (at[c] * bb - bt[c] * ab) * inv;
            high[c] = (bt[c] * aa - at[c] * ab) * inv;
        }
        tryEndpoints(low, high);
        // Returns true even when the quantised endpoints did not beat the result; callers compare
        // result.error themselves.
        return true;
    }

private:
    const Prepared& t;
    const Bc7FitMode& mode;
    Bc7FitResult& result;
    EvaluateFn evaluate;
    bool simd;
    // Row 0 holds 64 − w and row 1 holds w, per selector. It is aligned for evaluateAvx2's 16-byte
    // loads.
    alignas(16) uint16_t weights[2][16];
    // Set by tryEndpoints on each improvement, and read by tryOtherPBits.
    float bestLow[4] = {}, bestHigh[4] = {};
};

// The texels' principal axis through their mean (power iteration on the
// covariance of the counted channels), and the ends of their spread along it.
void axisEndpoints(const Prepared& t, float* low, float* high)
{
    const auto channel = [&t](uint32_t i, uint32_t c) { return float(t.rgba[i][c]); };
    // Every channel has its mean; only the counted ones spread.
    float sum[4], mean[4];
    lineFitMean<4>(t.count, channel, LineFitMean::reciprocal, sum, mean);
    float cov[kLineFitCovarianceSize<4>];
    lineFitCovariance<4>(t.count, channel, mean, cov, t.channels);
    float axis[4];
    // The power iteration starts along the diagonal of the counted channels; uncounted channels
    // start at 0.
    for (uint32_t c = 0; c < 4; ++c)
        axis[c] = c < t.channels ? 1.0f : 0.0f;
    // At most six steps, stopping early when a step fails.
    for (int iteration = 0; iteration < 6; ++iteration) {
        float before[4];
        std::memcpy(before, axis, sizeof(axis));
        if (!lineFitScaledStep<4>(cov, axis)) {
            std::memcpy(axis, before, sizeof(axis));  // a vanishing step keeps the axis it had
            break;
        }
    }
    lineFitNormalise<4>(axis);
    // Starting both at 0 keeps the mean itself inside the span.
    float least = 0.0f, greatest = 0.0f;
    for (uint32_t i = 0; i < t.count; ++i) {
        float p = 0.0f;
        for (uint32_t c = 0; c < 4; ++c)
            p += (float(t.rgba[i][c]) - mean[c]) * axis[c];
        least = std::min(least, p);
        greatest = std::max(greatest, p);
    }
    // The endpoints may lie outside 0..255; quantize clamps them.
    for (uint32_t c = 0; c < 4; ++c) {
        low[c] = mean[c] + axis[c] * least;
        high[c] = mean[c] + axis[c] * greatest;
    }
}

void prepare(const Bc7FitTexels& texels, const Bc7FitMode& mode, Prepared& t)
{
    t.count = texels.count;
    t.channels = mode.channels;
    t.simd = kitSimd();
    // All 16 texels are copied, but only the first count are meaningful.
    std::memcpy(t.rgba, texels.rgba, sizeof(t.rgba));
    // Runs after rgba is filled, since each conversion reads rgba.
    choosePrepareFn(t.simd)(t);
}

}  // namespace

uint64_t fitBc7Subset(const Bc7FitTexels& texels, const Bc7FitMode& mode, const Bc7FitEffort& effort,
                      Bc7FitResult& result)
{
    // Clears any earlier fit; each improvement then replaces the result.
    result = Bc7FitResult();
    // An empty subset has nothing to fit, so it gets error 0 with the rest of result as reset.
    if (texels.count == 0) {
        result.error = 0;
        return 0;
    }
    Prepared t;
    prepare(texels, mode, t);

    Fitter fitter(t, mode, result);
    float low[4], high[4];
    axisEndpoints(t, low, high);
    fitter.tryEndpoints(low, high);
    // A first fit worse than giveUpAbove skips every further step.
    if (result.error > effort.giveUpAbove)
        return result.error;
    // Each refit solves for endpoints given the current selectors. The loop stops at
    // effort.refits, at error 0, when refit cannot determine both ends, or when the error did not
    // drop.
    for (uint32_t i = 0; i < effort.refits && result.error > 0; ++i) {
        const uint64_t before = result.error;
        uint8_t selectors[16];
        // The copy keeps the selectors fixed while the refit overwrites result.selectors.
        std::memcpy(selectors, result.selectors, t.count);
        if (!fitter.refit(selectors) || result.error >= before)
            break;
    }
    if (effort.perturb && result.error > 0) {
        // Move the lowest selectors up, the highest down, or both, and refit.
        const uint32_t n = mode.selectorCount;
        uint8_t original[16], variant[16];
        std::memcpy(original, result.selectors, t.count);
        // minS and maxS start at opposite ends, so the first texel sets both.
        uint32_t minS = n - 1, maxS = 0;
        for (uint32_t i = 0; i < t.count; ++i) {
            minS = std::min<uint32_t>(minS, original[i]);
            maxS = std::max<uint32_t>(maxS, original[i]);
        }
        // Worked with four selectors {0, 1, 3, 3}: rule 0 gives {1, 1, 3, 3}, rule 1 gives {0, 1,
        // 2, 2} and rule 2 gives {1, 1, 2, 2}. Every rule starts from the same original selectors.
        for (int rule = 0; rule < 3 && result.error > 0; ++rule) {
            for (uint32_t i = 0; i < t.count; ++i) {
                uint32_t s = original[i];
                // When minS equals maxS, rule 2 moves those selectors up only. A selector already
                // at the top, or at 0, stays where it is.
                if (rule != 1 && s == minS) {
                    if (s + 1 < n)
                        ++s;
                } else if (rule != 0 && s == maxS && s > 0) {
                    --s;
                }
                variant[i] = uint8_t(s);
            }
            fitter.refit(variant);
        }
        // Last, the best unrounded endpoints are quantised again under every other p-bit choice.
        fitter.tryOtherPBits();
    }
    return result.error;
}

namespace {

// The endpoint codes and p-bits of a fit, to be varied and tried again.
Codes codesOf(const Bc7FitResult& result)
{
    Codes codes;
    std::memcpy(codes.low, result.low, 4);
    std::memcpy(codes.high, result.high, 4);
    codes.pBits[0] = result.pBits[0];
    codes.pBits[1] = result.pBits[1];
    return codes;
}

}  // namespace

uint64_t polishBc7Subset(const Bc7FitTexels& texels, const Bc7FitMode& mode, uint32_t passes, Bc7FitResult& result)
{
    // Polishing needs an existing fit. With no texels, an exact fit or no fit at all, the error is
    // returned unchanged.
    if (texels.count == 0 || result.error == 0 || result.error == UINT64_MAX)
        return result.error;
    Prepared t;
    prepare(texels, mode, t);
    Fitter fitter(t, mode, result);
    // Codes must stay within 0..top, the range of endpointBits without the p-bit.
    const uint32_t top = (1u << mode.endpointBits) - 1;
    const uint32_t channels = std::min<uint32_t>(mode.channels, 4);
    for (uint32_t pass = 0; pass < passes && result.error > 0; ++pass) {
        const uint64_t before = result.error;
        // Low's code down and up by one, then high's, channel by channel.
        for (uint32_t move = 0; move < 4; ++move) {
            for (uint32_t c = 0; c < channels; ++c) {
                // Move 0 lowers low's code, move 1 raises it, move 2 lowers high's and move 3
                // raises it.
                const int d = (move & 1) ? 1 : -1;
                const int dl = move < 2 ? d : 0;
                const int dh = move < 2 ? 0 : d;
                // Each move starts from the current best, so gains earlier in the pass add up. A
                // 5-bit code already at 31 cannot move up and is skipped.
                Codes codes = codesOf(result);
                const int l = int(codes.low[c]) + dl, h = int(codes.high[c]) + dh;
                if (l < 0 || l > int(top) || h < 0 || h > int(top))
                    continue;
                codes.low[c] = uint8_t(l);
                codes.high[c] = uint8_t(h);
                fitter.tryCodes(codes);
            }
        }
        // The moves change selectors: endpoints fitted to them may do better.
        uint8_t selectors[16];
        std::memcpy(selectors, result.selectors, t.count);
        fitter.refit(selectors);
        if (mode.pBits && !mode.opaqueAlpha) {
            // Bit 0 of flip toggles low's p-bit and bit 1 toggles high's. With pBits 2 only flip
            // 3, both together, keeps them equal.
            for (uint32_t flip = 1; flip <= 3; ++flip) {
                if (mode.pBits == 2 && flip != 3)
                    continue;
                Codes codes = codesOf(result);
                codes.pBits[0] ^= flip & 1u;
                codes.pBits[1] ^= flip >> 1;
                fitter.tryCodes(codes);
            }
        }
        // A pass that found nothing better ends the polishing.
        if (result.error >= before)
            break;
    }
    return result.error;
}

// Remaps the selectors as if the palette ran from selector lo to selector hi, then refits
// endpoints to each remapping; only improvements replace result.
uint64_t stretchBc7Subset(const Bc7FitTexels& texels, const Bc7FitMode& mode, uint32_t reach, Bc7FitResult& result)
{
    if (texels.count == 0 || result.error == 0 || result.error == UINT64_MAX)
        return result.error;
    Prepared t;
    prepare(texels, mode, t);
    Fitter fitter(t, mode, result);
    const int n = int(mode.selectorCount);
    uint8_t original[16];
    std::memcpy(original, result.selectors, t.count);
    // lo runs from −reach to 1 and hi from n − 2 to n − 1 + reach. That gives (reach + 2)² − 1
    // remappings, the identity skipped, so reach 1 tries 8.
    for (int lo = -int(reach); lo <= 1 && result.error > 0; ++lo) {
        for (int hi = n - 2; hi <= n - 1 + int(reach) && result.error > 0; ++hi) {
            if (lo == 0 && hi == n - 1)
                continue;
            uint8_t variant[16];
            for (uint32_t i = 0; i < t.count; ++i) {
                // Rounded (s − lo)(n − 1) / (hi − lo), then clamped; negative quotients truncate
                // toward zero and clamp to 0. With n = 4, lo 1 and hi 2 map {0, 1, 2, 3} to {0, 0,
                // 3, 3}. lo −1 and hi 4 map them to {1, 1, 2, 2}.
                const int s = ((int(original[i]) - lo) * (n - 1) * 2 + (hi - lo)) / (2 * (hi - lo));
                variant[i] = uint8_t(std::min(std::max(s, 0), n - 1));
            }
            // Every variant derives from the original selectors, while the refit keeps whichever
            // endpoints score best.
            fitter.refit(variant);
        }
    }
    return result.error;
}

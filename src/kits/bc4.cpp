#include "kits/bc4.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kits/kit_simd.h"

namespace {

// The search works on unsigned values: signed ones are moved up by 127, which
// keeps every rule (interpolation, rounding, the order of the endpoints) and
// puts the six-value form's ends at 0 and 254.
struct Texels {
    uint8_t value[16];
    uint8_t counted[16];  // 0xFF for a texel that counts, else 0
    uint32_t top;         // 255, or 254 signed
};

// The eight values of the codes of endpoints (a0, a1) in one form.
void makePalette(uint32_t a0, uint32_t a1, bool eight, uint32_t top, uint8_t* p)
{
    p[0] = uint8_t(a0);
    p[1] = uint8_t(a1);
    if (eight) {
        // (k a0 + (7 - k) a1) / 7 never falls halfway: + 3 rounds to nearest.
        for (uint32_t i = 2; i < 8; ++i)
            p[i] = uint8_t(((8 - i) * a0 + (i - 1) * a1 + 3) / 7);
    } else {
        for (uint32_t i = 2; i < 6; ++i)
            p[i] = uint8_t(((6 - i) * a0 + (i - 1) * a1 + 2) / 5);
        p[6] = 0;
        p[7] = uint8_t(top);
    }
}

// The same, in the form a0 > a1 chooses.
void makePalette(uint32_t a0, uint32_t a1, uint32_t top, uint8_t* p) { makePalette(a0, a1, a0 > a1, top, p); }

// The squared error of the texels on the palette of endpoints (a0, a1); with
// codes, also each texel's code (the nearest palette value, the lowest code on a
// tie).
using ErrorFn = uint32_t (*)(const Texels&, uint32_t a0, uint32_t a1, uint8_t* codes);

uint32_t paletteErrorPlain(const Texels& t, uint32_t a0, uint32_t a1, uint8_t* codes)
{
    uint8_t palette[8];
    makePalette(a0, a1, t.top, palette);
    uint32_t total = 0;
    for (uint32_t i = 0; i < 16; ++i) {
        uint32_t best = 256, code = 0;
        for (uint32_t k = 0; k < 8; ++k) {
            const uint32_t d = t.value[i] > palette[k] ? t.value[i] - palette[k] : palette[k] - t.value[i];
            if (d < best) {
                best = d;
                code = k;
            }
        }
        if (codes)
            codes[i] = uint8_t(code);
        best &= t.counted[i];
        total += best * best;
    }
    return total;
}

#if defined(__SSE2__)
// The palette as eight words: (c0 a0 + c1 a1 + bias) / steps, the division as a
// multiplication by 65536 / steps rounded up, exact over the range these sums
// take (at most 7 x 255 + 3).
__m128i paletteSse2(uint32_t a0, uint32_t a1, uint32_t top)
{
    const __m128i e0 = _mm_set1_epi16(int16_t(a0)), e1 = _mm_set1_epi16(int16_t(a1));
    __m128i c0, c1, bias, reciprocal;
    if (a0 > a1) {
        c0 = _mm_setr_epi16(7, 0, 6, 5, 4, 3, 2, 1);
        c1 = _mm_setr_epi16(0, 7, 1, 2, 3, 4, 5, 6);
        bias = _mm_set1_epi16(3);
        reciprocal = _mm_set1_epi16(int16_t(9363));
    } else {
        c0 = _mm_setr_epi16(5, 0, 4, 3, 2, 1, 0, 0);
        c1 = _mm_setr_epi16(0, 5, 1, 2, 3, 4, 0, 0);
        bias = _mm_setr_epi16(2, 2, 2, 2, 2, 2, 2, int16_t(top * 5 + 2));
        reciprocal = _mm_set1_epi16(int16_t(13108));
    }
    const __m128i sum = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(c0, e0), _mm_mullo_epi16(c1, e1)), bias);
    return _mm_mulhi_epu16(sum, reciprocal);
}

uint32_t paletteErrorSse2(const Texels& t, uint32_t a0, uint32_t a1, uint8_t* codes)
{
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.value));
    // Each palette value in both bytes of a word, then each word spread over the register.
    const __m128i words = paletteSse2(a0, a1, t.top);
    const __m128i bytes = _mm_or_si128(words, _mm_slli_epi16(words, 8));
    const __m128i low = _mm_unpacklo_epi16(bytes, bytes), high = _mm_unpackhi_epi16(bytes, bytes);
    const __m128i spread[8] = {
        _mm_shuffle_epi32(low, 0x00),  _mm_shuffle_epi32(low, 0x55),  _mm_shuffle_epi32(low, 0xAA),
        _mm_shuffle_epi32(low, 0xFF),  _mm_shuffle_epi32(high, 0x00), _mm_shuffle_epi32(high, 0x55),
        _mm_shuffle_epi32(high, 0xAA), _mm_shuffle_epi32(high, 0xFF),
    };
    __m128i distance[8];
    __m128i best = _mm_set1_epi8(char(0xFF));
    for (uint32_t k = 0; k < 8; ++k) {
        const __m128i p = spread[k];
        distance[k] = _mm_or_si128(_mm_subs_epu8(v, p), _mm_subs_epu8(p, v));
        best = _mm_min_epu8(best, distance[k]);
    }
    if (codes) {
        __m128i code = _mm_setzero_si128();
        for (uint32_t k = 8; k-- > 0;) {
            const __m128i hit = _mm_cmpeq_epi8(distance[k], best);
            code = _mm_or_si128(_mm_andnot_si128(hit, code), _mm_and_si128(hit, _mm_set1_epi8(char(k))));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(codes), code);
    }
    best = _mm_and_si128(best, _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.counted)));
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = _mm_unpacklo_epi8(best, zero), hi = _mm_unpackhi_epi8(best, zero);
    __m128i sum = _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
    return uint32_t(_mm_cvtsi128_si32(sum));
}
#endif

// The sums of a least-squares fit over the counted texels whose codes `fit`
// marks (0xFF): value = (a x a0 + b x a1) / steps, b the code's steps towards a1
// (code 0: 0, code 1: steps, code k: k - 1), a = steps - b.
struct FitSums {
    int64_t aa, ab, bb, av, bv;
};

FitSums fitSumsPlain(const Texels& t, const uint8_t* codes, bool eight)
{
    const int64_t steps = eight ? 7 : 5;
    FitSums s = {0, 0, 0, 0, 0};
    for (uint32_t i = 0; i < 16; ++i) {
        const uint32_t code = codes[i];
        if (!t.counted[i] || (!eight && code >= 6))
            continue;
        const int64_t b = code == 0 ? 0 : code == 1 ? steps : int64_t(code) - 1;
        const int64_t a = steps - b, v = t.value[i];
        s.aa += a * a;
        s.ab += a * b;
        s.bb += b * b;
        s.av += a * v;
        s.bv += b * v;
    }
    return s;
}

#if defined(__SSE2__)
int64_t horizontalSum(__m128i x)
{
    x = _mm_add_epi32(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(1, 0, 3, 2)));
    x = _mm_add_epi32(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(x);
}

FitSums fitSumsSse2(const Texels& t, const uint8_t* codes, bool eight)
{
    const __m128i code = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes));
    const __m128i steps = _mm_set1_epi8(char(eight ? 7 : 5));
    // Texels that take part: counted, and in the six-value form not on codes 6 and 7.
    __m128i use = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.counted));
    if (!eight)
        use = _mm_and_si128(use, _mm_cmplt_epi8(code, _mm_set1_epi8(6)));
    const __m128i isZero = _mm_cmpeq_epi8(code, _mm_setzero_si128());
    const __m128i isOne = _mm_cmpeq_epi8(code, _mm_set1_epi8(1));
    __m128i b = _mm_sub_epi8(code, _mm_set1_epi8(1));
    b = _mm_andnot_si128(isZero, b);
    b = _mm_or_si128(_mm_andnot_si128(isOne, b), _mm_and_si128(isOne, steps));
    const __m128i a = _mm_and_si128(_mm_sub_epi8(steps, b), use);
    b = _mm_and_si128(b, use);
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.value));
    const __m128i zero = _mm_setzero_si128();
    const __m128i a0 = _mm_unpacklo_epi8(a, zero), a1 = _mm_unpackhi_epi8(a, zero);
    const __m128i b0 = _mm_unpacklo_epi8(b, zero), b1 = _mm_unpackhi_epi8(b, zero);
    const __m128i v0 = _mm_unpacklo_epi8(v, zero), v1 = _mm_unpackhi_epi8(v, zero);
    FitSums s;
    s.aa = horizontalSum(_mm_add_epi32(_mm_madd_epi16(a0, a0), _mm_madd_epi16(a1, a1)));
    s.ab = horizontalSum(_mm_add_epi32(_mm_madd_epi16(a0, b0), _mm_madd_epi16(a1, b1)));
    s.bb = horizontalSum(_mm_add_epi32(_mm_madd_epi16(b0, b0), _mm_madd_epi16(b1, b1)));
    s.av = horizontalSum(_mm_add_epi32(_mm_madd_epi16(a0, v0), _mm_madd_epi16(a1, v1)));
    s.bv = horizontalSum(_mm_add_epi32(_mm_madd_epi16(b0, v0), _mm_madd_epi16(b1, v1)));
    return s;
}
#endif

using FitSumsFn = FitSums (*)(const Texels&, const uint8_t* codes, bool eight);

FitSumsFn chooseFitSumsFn()
{
#if defined(__SSE2__)
    if (kitSimd() != KitSimd::plain)
        return fitSumsSse2;
#endif
    return fitSumsPlain;
}

ErrorFn chooseErrorFn()
{
#if defined(__SSE2__)
    if (kitSimd() != KitSimd::plain)
        return paletteErrorSse2;
#endif
    return paletteErrorPlain;
}

struct Ranges {
    uint8_t lo, hi, innerLo, innerHi;  // a range with lo > hi is empty
};

Ranges rangesPlain(const Texels& t)
{
    Ranges r = {255, 0, 255, 0};
    for (uint32_t i = 0; i < 16; ++i) {
        if (!t.counted[i])
            continue;
        const uint8_t v = t.value[i];
        r.lo = std::min(r.lo, v);
        r.hi = std::max(r.hi, v);
        if (v != 0 && v != t.top) {
            r.innerLo = std::min(r.innerLo, v);
            r.innerHi = std::max(r.innerHi, v);
        }
    }
    return r;
}

#if defined(__SSE2__)
uint8_t horizontalMin(__m128i x)
{
    x = _mm_min_epu8(x, _mm_srli_si128(x, 8));
    x = _mm_min_epu8(x, _mm_srli_si128(x, 4));
    x = _mm_min_epu8(x, _mm_srli_si128(x, 2));
    x = _mm_min_epu8(x, _mm_srli_si128(x, 1));
    return uint8_t(_mm_cvtsi128_si32(x));
}

uint8_t horizontalMax(__m128i x)
{
    x = _mm_max_epu8(x, _mm_srli_si128(x, 8));
    x = _mm_max_epu8(x, _mm_srli_si128(x, 4));
    x = _mm_max_epu8(x, _mm_srli_si128(x, 2));
    x = _mm_max_epu8(x, _mm_srli_si128(x, 1));
    return uint8_t(_mm_cvtsi128_si32(x));
}

Ranges rangesSse2(const Texels& t)
{
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.value));
    const __m128i counted = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.counted));
    const __m128i ends =
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_setzero_si128()), _mm_cmpeq_epi8(v, _mm_set1_epi8(char(t.top))));
    const __m128i inner = _mm_andnot_si128(ends, counted);
    const __m128i all = _mm_set1_epi8(char(0xFF));
    Ranges r;
    r.lo = horizontalMin(_mm_or_si128(v, _mm_xor_si128(counted, all)));
    r.hi = horizontalMax(_mm_and_si128(v, counted));
    r.innerLo = horizontalMin(_mm_or_si128(v, _mm_xor_si128(inner, all)));
    r.innerHi = horizontalMax(_mm_and_si128(v, inner));
    return r;
}
#endif

Ranges (*chooseRangesFn())(const Texels&)
{
#if defined(__SSE2__)
    if (kitSimd() != KitSimd::plain)
        return rangesSse2;
#endif
    return rangesPlain;
}

// How far a search goes: the pairs within `radius` of the start, least-squares
// refits (each trying the four pairs around the fitted endpoints), then steps
// of one to the 4 or 8 neighbouring pairs while they improve.
struct Plan {
    uint32_t radius;
    uint32_t refits;
    uint32_t neighbours;  // 0: no steps
};

class Search {
public:
    explicit Search(const Texels& texels) : t(texels), error(chooseErrorFn()), fitSums(chooseFitSumsFn()) {}

    // Error of endpoints (a0, a1); the best pair so far is kept (the first of equals).
    uint32_t tryPair(uint32_t a0, uint32_t a1)
    {
        const uint32_t e = error(t, a0, a1, nullptr);
        if (e < bestError) {
            bestError = e;
            best0 = a0;
            best1 = a1;
        }
        return e;
    }

    // Searches one form (eight values: a0 > a1; six: a0 <= a1) from the pair (a0, a1).
    void searchForm(uint32_t a0, uint32_t a1, bool eight, const Plan& plan)
    {
        Point point{a0, a1, UINT32_MAX};
        const int r = int(plan.radius);
        for (int d0 = -r; d0 <= r; ++d0) {
            for (int d1 = -r; d1 <= r; ++d1)
                tryPoint(int(a0) + d0, int(a1) + d1, eight, point);
        }
        if (point.error == UINT32_MAX)
            return;
        for (uint32_t i = 0; i < plan.refits && point.error > 0; ++i) {
            int f0, f1;
            if (!leastSquares(point.a0, point.a1, eight, f0, f1))
                break;
            const Point before = point;
            for (int d0 = 0; d0 < 2; ++d0) {
                for (int d1 = 0; d1 < 2; ++d1)
                    tryPoint(f0 + d0, f1 + d1, eight, point);
            }
            if (point.error >= before.error)
                break;
        }
        // Steps in pairs of opposites: the opposite of the last step leads back to
        // a pair already beaten, so it is not tried again.
        static const int steps[8][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {-1, -1}, {1, -1}, {-1, 1}};
        uint32_t back = 8;
        for (uint32_t moves = 0; plan.neighbours != 0 && moves < 64 && point.error > 0; ++moves) {
            const Point before = point;
            for (uint32_t k = 0; k < plan.neighbours; ++k) {
                if (k != back)
                    tryPoint(int(before.a0) + steps[k][0], int(before.a1) + steps[k][1], eight, point);
            }
            if (point.error >= before.error)
                break;
            back = 8;
            for (uint32_t k = 0; k < plan.neighbours; ++k) {
                if (int(point.a0) == int(before.a0) + steps[k][0] && int(point.a1) == int(before.a1) + steps[k][1])
                    back = k ^ 1u;
            }
        }
    }

    uint32_t bestError = UINT32_MAX;
    uint32_t best0 = 0, best1 = 0;

private:
    struct Point {
        uint32_t a0, a1;
        uint32_t error;
    };

    // Tries (a0, a1) when it is a pair of the form; keeps it in point when better.
    void tryPoint(int a0, int a1, bool eight, Point& point)
    {
        if (a0 < 0 || a1 < 0 || a0 > int(t.top) || a1 > int(t.top) || (a0 > a1) != eight)
            return;
        if (uint32_t(a0) == point.a0 && uint32_t(a1) == point.a1 && point.error != UINT32_MAX)
            return;  // known already
        const uint32_t e = tryPair(uint32_t(a0), uint32_t(a1));
        if (e < point.error)
            point = {uint32_t(a0), uint32_t(a1), e};
    }

    // Least-squares endpoints for the codes the pair (a0, a1) gives the texels,
    // rounded down; false when the codes do not determine both.
    bool leastSquares(uint32_t a0, uint32_t a1, bool eight, int& f0, int& f1) const
    {
        uint8_t codes[16];
        error(t, a0, a1, codes);
        // Integer sums, so that the fit is exact and the same everywhere.
        const int64_t steps = eight ? 7 : 5;
        const FitSums sums = fitSums(t, codes, eight);
        const int64_t aa = sums.aa, ab = sums.ab, bb = sums.bb, av = sums.av, bv = sums.bv;
        const int64_t det = aa * bb - ab * ab;
        if (det <= 0)
            return false;
        auto floorDiv = [](int64_t n, int64_t d) { return n >= 0 ? n / d : -((-n + d - 1) / d); };
        const int64_t limit = int64_t(t.top) + 1;
        f0 = int(std::clamp<int64_t>(floorDiv(steps * (av * bb - bv * ab), det), -1, limit));
        f1 = int(std::clamp<int64_t>(floorDiv(steps * (bv * aa - av * ab), det), -1, limit));
        return true;
    }

    const Texels& t;
    ErrorFn error;
    FitSumsFn fitSums;
};

// By effort: the eight-value form's plan, the six-value form's (for blocks that
// reach an end of the range; the others try its start pairs only).
const Plan kPlans[3][2] = {
    {{0, 0, 0}, {0, 0, 0}},
    {{0, 1, 0}, {0, 1, 0}},
    {{0, 2, 4}, {0, 2, 4}},
};

}  // namespace

uint32_t encodeBc4Block(const uint8_t* values, uint32_t texelMask, const Bc4EncodeSettings& settings, uint8_t* block)
{
    const uint32_t mask = (texelMask & 0xFFFFu) ? (texelMask & 0xFFFFu) : 0xFFFFu;
    Texels t;
    t.top = settings.isSigned ? 254 : 255;
    for (uint32_t i = 0; i < 16; ++i) {
        t.value[i] = settings.isSigned ? uint8_t(std::max<int32_t>(int8_t(values[i]), -127) + 127) : values[i];
        t.counted[i] = uint8_t(0u - ((mask >> i) & 1u));
    }
    // Ranges of the counted texels, with and without the six-value form's ends.
    const Ranges r = chooseRangesFn()(t);
    const uint32_t lo = r.lo, hi = r.hi, innerLo = r.innerLo, innerHi = r.innerHi;

    Search search(t);
    const Plan* plans = kPlans[std::min<uint32_t>(settings.effort, 2)];
    if (lo == hi) {
        search.tryPair(lo, lo);  // six-value form, every texel on the first endpoint
    } else {
        search.searchForm(hi, lo, true, plans[0]);
        // The six-value form gains on blocks whose values reach an end of the
        // range, which its last two codes hold exactly.
        const Plan startOnly = {0, 0, 0};
        const bool reachesEnd = innerLo != lo || innerHi != hi;
        if (search.bestError > 0)
            search.searchForm(lo, hi, false, reachesEnd ? plans[1] : startOnly);
        if (search.bestError > 0 && reachesEnd) {
            if (innerLo <= innerHi)
                search.searchForm(innerLo, innerHi, false, plans[1]);
            else
                search.tryPair(0, 0);  // only the ends of the range
        }
    }

    uint8_t codes[16];
    chooseErrorFn()(t, search.best0, search.best1, codes);
    const uint8_t shift = settings.isSigned ? 127 : 0;
    block[0] = uint8_t(search.best0 - shift);
    block[1] = uint8_t(search.best1 - shift);
    uint64_t bits = 0;
    for (uint32_t i = 0; i < 16; ++i)
        bits |= uint64_t(codes[i]) << (3 * i);
    for (uint32_t b = 0; b < 6; ++b)
        block[2 + b] = uint8_t(bits >> (8 * b));
    return search.bestError;
}

void decodeBc4BlockExact(const uint8_t* block, bool isSigned, uint8_t* values)
{
    const uint32_t shift = isSigned ? 127 : 0;
    auto unsignedOf = [&](uint8_t stored) {
        return isSigned ? uint32_t(std::max<int32_t>(int8_t(stored), -127) + 127) : uint32_t(stored);
    };
    // The form follows the stored bytes: signed -128 and -127 decode alike but order apart.
    const bool eight = isSigned ? int8_t(block[0]) > int8_t(block[1]) : block[0] > block[1];
    uint8_t palette[8];
    makePalette(unsignedOf(block[0]), unsignedOf(block[1]), eight, isSigned ? 254 : 255, palette);
    uint64_t bits = 0;
    for (uint32_t b = 0; b < 6; ++b)
        bits |= uint64_t(block[2 + b]) << (8 * b);
    for (uint32_t i = 0; i < 16; ++i)
        values[i] = uint8_t(palette[(bits >> (3 * i)) & 7u] - shift);
}

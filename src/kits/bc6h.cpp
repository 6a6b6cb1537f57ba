#include "kits/bc6h.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/3d/bc7_tables.h"
#include "base/3d/line_fit.h"
#include "kits/kit_simd.h"

namespace {

// The fourteen modes: mode value and its bit count, the mode's shape, and where
// each endpoint bit sits in the block after the mode bits ("g2:4" is bit 4 of
// green of endpoint 2; "r0:0-9" bits 0 up to 9 in that order; "r0:15-10" bits 15
// down to 10).
struct ModeRow {
    uint8_t value;
    uint8_t valueBits;
    Bc6hModeInfo info;
    const char* layout;
};

const ModeRow kModes[14] = {
    {0x00,
     2,
     {2, true, 10, {5, 5, 5}, 3},
     "g2:4 b2:4 b3:4 r0:0-9 g0:0-9 b0:0-9 r1:0-4 g3:4 g2:0-3 g1:0-4 b3:0 g3:0-3 b1:0-4 b3:1 b2:0-3 r2:0-4 b3:2 "
     "r3:0-4 b3:3"},
    {0x01,
     2,
     {2, true, 7, {6, 6, 6}, 3},
     "g2:5 g3:4 g3:5 r0:0-6 b3:0 b3:1 b2:4 g0:0-6 b2:5 b3:2 g2:4 b0:0-6 b3:3 b3:5 b3:4 r1:0-5 g2:0-3 g1:0-5 "
     "g3:0-3 b1:0-5 b2:0-3 r2:0-5 r3:0-5"},
    {0x02,
     5,
     {2, true, 11, {5, 4, 4}, 3},
     "r0:0-9 g0:0-9 b0:0-9 r1:0-4 r0:10 g2:0-3 g1:0-3 g0:10 b3:0 g3:0-3 b1:0-3 b0:10 b3:1 b2:0-3 r2:0-4 b3:2 "
     "r3:0-4 b3:3"},
    {0x06,
     5,
     {2, true, 11, {4, 5, 4}, 3},
     "r0:0-9 g0:0-9 b0:0-9 r1:0-3 r0:10 g3:4 g2:0-3 g1:0-4 g0:10 g3:0-3 b1:0-3 b0:10 b3:1 b2:0-3 r2:0-3 b3:0 "
     "b3:2 r3:0-3 g2:4 b3:3"},
    {0x0A,
     5,
     {2, true, 11, {4, 4, 5}, 3},
     "r0:0-9 g0:0-9 b0:0-9 r1:0-3 r0:10 b2:4 g2:0-3 g1:0-3 g0:10 b3:0 g3:0-3 b1:0-4 b0:10 b2:0-3 r2:0-3 b3:1 "
     "b3:2 r3:0-3 b3:4 b3:3"},
    {0x0E,
     5,
     {2, true, 9, {5, 5, 5}, 3},
     "r0:0-8 b2:4 g0:0-8 g2:4 b0:0-8 b3:4 r1:0-4 g3:4 g2:0-3 g1:0-4 b3:0 g3:0-3 b1:0-4 b3:1 b2:0-3 r2:0-4 b3:2 "
     "r3:0-4 b3:3"},
    {0x12,
     5,
     {2, true, 8, {6, 5, 5}, 3},
     "r0:0-7 g3:4 b2:4 g0:0-7 b3:2 g2:4 b0:0-7 b3:3 b3:4 r1:0-5 g2:0-3 g1:0-4 b3:0 g3:0-3 b1:0-4 b3:1 b2:0-3 "
     "r2:0-5 r3:0-5"},
    {0x16,
     5,
     {2, true, 8, {5, 6, 5}, 3},
     "r0:0-7 b3:0 b2:4 g0:0-7 g2:5 g2:4 b0:0-7 g3:5 b3:4 r1:0-4 g3:4 g2:0-3 g1:0-5 g3:0-3 b1:0-4 b3:1 b2:0-3 "
     "r2:0-4 b3:2 r3:0-4 b3:3"},
    {0x1A,
     5,
     {2, true, 8, {5, 5, 6}, 3},
     "r0:0-7 b3:1 b2:4 g0:0-7 b2:5 g2:4 b0:0-7 b3:5 b3:4 r1:0-4 g3:4 g2:0-3 g1:0-4 b3:0 g3:0-3 b1:0-5 b2:0-3 "
     "r2:0-4 b3:2 r3:0-4 b3:3"},
    {0x1E,
     5,
     {2, false, 6, {6, 6, 6}, 3},
     "r0:0-5 g3:4 b3:0 b3:1 b2:4 g0:0-5 g2:5 b2:5 b3:2 g2:4 b0:0-5 g3:5 b3:3 b3:5 b3:4 r1:0-5 g2:0-3 g1:0-5 "
     "g3:0-3 b1:0-5 b2:0-3 r2:0-5 r3:0-5"},
    {0x03, 5, {1, false, 10, {10, 10, 10}, 4}, "r0:0-9 g0:0-9 b0:0-9 r1:0-9 g1:0-9 b1:0-9"},
    {0x07, 5, {1, true, 11, {9, 9, 9}, 4}, "r0:0-9 g0:0-9 b0:0-9 r1:0-8 r0:10 g1:0-8 g0:10 b1:0-8 b0:10"},
    {0x0B, 5, {1, true, 12, {8, 8, 8}, 4}, "r0:0-9 g0:0-9 b0:0-9 r1:0-7 r0:11-10 g1:0-7 g0:11-10 b1:0-7 b0:11-10"},
    {0x0F, 5, {1, true, 16, {4, 4, 4}, 4}, "r0:0-9 g0:0-9 b0:0-9 r1:0-3 r0:15-10 g1:0-3 g0:15-10 b1:0-3 b0:15-10"},
};

constexpr uint32_t kHeaderBits[3] = {0, 65, 77};  // mode and endpoint bits by region count

struct BitRef {
    uint8_t field;  // endpoint * 3 + component
    uint8_t bit;
};

struct Layout {
    BitRef bits[75];
    uint32_t count;
};

// Parses the layout strings once; the counts are checked against the block size.
const Layout* layouts()
{
    static const struct Table {
        Layout modes[14];
        Table()
        {
            for (uint32_t m = 0; m < 14; ++m) {
                Layout& layout = modes[m];
                layout.count = 0;
                const char* p = kModes[m].layout;
                while (*p) {
                    while (*p == ' ')
                        ++p;
                    const uint32_t component = *p == 'r' ? 0 : *p == 'g' ? 1 : 2;
                    const uint32_t endpoint = uint32_t(p[1] - '0');
                    p += 3;  // "r0:"
                    int32_t first = 0;
                    while (*p >= '0' && *p <= '9')
                        first = first * 10 + (*p++ - '0');
                    int32_t last = first;
                    if (*p == '-') {
                        ++p;
                        last = 0;
                        while (*p >= '0' && *p <= '9')
                            last = last * 10 + (*p++ - '0');
                    }
                    const int32_t step = last >= first ? 1 : -1;
                    for (int32_t b = first;; b += step) {
                        layout.bits[layout.count++] = {uint8_t(endpoint * 3 + component), uint8_t(b)};
                        if (b == last)
                            break;
                    }
                }
            }
        }
    } table;
    return table.modes;
}

uint32_t readBits(const uint8_t* block, uint32_t& position, uint32_t count)
{
    uint32_t value = 0;
    for (uint32_t i = 0; i < count; ++i, ++position) {
        value |= uint32_t((block[position >> 3] >> (position & 7)) & 1u) << i;
    }
    return value;
}

void writeBits(uint8_t* block, uint32_t& position, uint32_t count, uint32_t value)
{
    for (uint32_t i = 0; i < count; ++i, ++position) {
        block[position >> 3] = uint8_t(block[position >> 3] | (((value >> i) & 1u) << (position & 7)));
    }
}

int32_t signExtend(uint32_t value, uint32_t bits)
{
    const uint32_t mask = (1u << bits) - 1;
    value &= mask;
    return (value & (1u << (bits - 1))) ? int32_t(value) - int32_t(1u << bits) : int32_t(value);
}

bool isAnchor(const Bc6hModeInfo& info, uint32_t partition, uint32_t texel)
{
    return texel == 0 || (info.regions == 2 && texel == bc7AnchorTable2[partition & 31]);
}

uint32_t regionOf(const Bc6hModeInfo& info, uint32_t partition, uint32_t texel)
{
    return info.regions == 2 ? bc7PartitionTable[1][partition & 31][texel] : 0;
}

// Endpoints in the quantised domain (signed values for signed blocks).
void resolveEndpoints(const Bc6hBlockFields& fields, bool isSigned, int32_t out[4][3])
{
    const Bc6hModeInfo& info = bc6hModeInfo(fields.mode);
    const uint32_t bits = info.endpointBits;
    const uint32_t mask = bits >= 32 ? ~0u : (1u << bits) - 1;
    for (uint32_t e = 0; e < 2u * info.regions; ++e) {
        for (uint32_t c = 0; c < 3; ++c) {
            uint32_t value;
            if (e == 0 || !info.transformed) {
                value = fields.endpoints[e][c] & mask;
            } else {
                const int32_t delta = signExtend(fields.endpoints[e][c], info.deltaBits[c]);
                value = uint32_t(int32_t(fields.endpoints[0][c]) + delta) & mask;
            }
            out[e][c] = isSigned ? signExtend(value, bits) : int32_t(value);
        }
    }
}

int32_t unquantize(int32_t q, uint32_t bits, bool isSigned)
{
    if (!isSigned) {
        if (bits >= 15)
            return q;
        if (q == 0)
            return 0;
        if (q == int32_t((1u << bits) - 1))
            return 0xFFFF;
        return int32_t(((uint32_t(q) << 16) + 0x8000u) >> bits);
    }
    if (bits >= 16)
        return q;
    const bool negative = q < 0;
    const int32_t magnitude = negative ? -q : q;
    int32_t value;
    if (magnitude == 0) {
        value = 0;
    } else if (magnitude >= int32_t((1u << (bits - 1)) - 1)) {
        value = 0x7FFF;
    } else {
        value = int32_t(((uint32_t(magnitude) << 15) + 0x4000u) >> (bits - 1));
    }
    return negative ? -value : value;
}

// Interpolated, unquantised value to half-float bits.
uint16_t finish(int32_t value, bool isSigned)
{
    if (!isSigned)
        return uint16_t((value * 31) >> 6);
    return value < 0 ? uint16_t((((-value) * 31) >> 5) | 0x8000) : uint16_t((value * 31) >> 5);
}

const uint8_t* weightsOf(const Bc6hModeInfo& info) { return info.indexBits == 3 ? bc7Weights3 : bc7Weights4; }

// Colours of every index of each region, as half-float bits.
void palette(const Bc6hBlockFields& fields, bool isSigned, uint16_t out[2][16][3])
{
    const Bc6hModeInfo& info = bc6hModeInfo(fields.mode);
    int32_t endpoints[4][3];
    resolveEndpoints(fields, isSigned, endpoints);
    const uint8_t* weights = weightsOf(info);
    const uint32_t levels = 1u << info.indexBits;
    for (uint32_t r = 0; r < info.regions; ++r) {
        int32_t a[3], b[3];
        for (uint32_t c = 0; c < 3; ++c) {
            a[c] = unquantize(endpoints[2 * r][c], info.endpointBits, isSigned);
            b[c] = unquantize(endpoints[2 * r + 1][c], info.endpointBits, isSigned);
        }
        for (uint32_t k = 0; k < levels; ++k) {
            const int32_t w = weights[k];
            for (uint32_t c = 0; c < 3; ++c) {
                out[r][k][c] = finish(((64 - w) * a[c] + w * b[c] + 32) >> 6, isSigned);
            }
        }
    }
}

}  // namespace

const Bc6hModeInfo& bc6hModeInfo(uint32_t mode) { return kModes[(mode >= 1 && mode <= 14) ? mode - 1 : 0].info; }

uint32_t bc6hBlockMode(const uint8_t* block)
{
    const uint32_t value = (block[0] & 3u) < 2 ? (block[0] & 3u) : (block[0] & 0x1Fu);
    for (uint32_t m = 0; m < 14; ++m) {
        if (kModes[m].value == value)
            return m + 1;
    }
    return 0;
}

bool unpackBc6hBlock(const uint8_t* block, Bc6hBlockFields& fields)
{
    const uint32_t mode = bc6hBlockMode(block);
    if (mode == 0)
        return false;
    const ModeRow& row = kModes[mode - 1];
    const Layout& layout = layouts()[mode - 1];
    Bc6hBlockFields out;
    out.mode = uint8_t(mode);
    uint32_t position = row.valueBits;
    for (uint32_t i = 0; i < layout.count; ++i) {
        const BitRef ref = layout.bits[i];
        out.endpoints[ref.field / 3][ref.field % 3] =
            uint16_t(out.endpoints[ref.field / 3][ref.field % 3] | (readBits(block, position, 1) << ref.bit));
    }
    if (row.info.regions == 2)
        out.partition = uint8_t(readBits(block, position, 5));
    for (uint32_t t = 0; t < 16; ++t) {
        out.indices[t] =
            uint8_t(readBits(block, position, row.info.indexBits - (isAnchor(row.info, out.partition, t) ? 1 : 0)));
    }
    fields = out;
    return true;
}

void packBc6hBlock(uint8_t* block, const Bc6hBlockFields& fields)
{
    const uint32_t mode = (fields.mode >= 1 && fields.mode <= 14) ? fields.mode : 1;
    const ModeRow& row = kModes[mode - 1];
    const Layout& layout = layouts()[mode - 1];
    std::memset(block, 0, 16);
    uint32_t position = 0;
    writeBits(block, position, row.valueBits, row.value);
    for (uint32_t i = 0; i < layout.count; ++i) {
        const BitRef ref = layout.bits[i];
        writeBits(block, position, 1, uint32_t(fields.endpoints[ref.field / 3][ref.field % 3] >> ref.bit));
    }
    if (row.info.regions == 2)
        writeBits(block, position, 5, fields.partition);
    for (uint32_t t = 0; t < 16; ++t) {
        writeBits(block, position, row.info.indexBits - (isAnchor(row.info, fields.partition, t) ? 1 : 0),
                  fields.indices[t]);
    }
}

void decodeBc6hBlock(const uint8_t* block, bool isSigned, uint16_t* texels)
{
    Bc6hBlockFields fields;
    if (!unpackBc6hBlock(block, fields)) {
        std::memset(texels, 0, 16 * 3 * sizeof(uint16_t));
        return;
    }
    const Bc6hModeInfo& info = bc6hModeInfo(fields.mode);
    uint16_t colours[2][16][3];
    palette(fields, isSigned, colours);
    const uint32_t levelMask = (1u << info.indexBits) - 1;
    for (uint32_t t = 0; t < 16; ++t) {
        const uint16_t* colour = colours[regionOf(info, fields.partition, t)][fields.indices[t] & levelMask];
        std::memcpy(texels + t * 3, colour, 3 * sizeof(uint16_t));
    }
}

int32_t bc6hHalfToLine(uint16_t h, bool isSigned)
{
    int32_t magnitude = h & 0x7FFF;
    if (magnitude > 0x7C00)
        return 0;
    if (magnitude == 0x7C00)
        magnitude = 0x7BFF;
    if (h & 0x8000)
        return isSigned ? -magnitude : 0;
    return magnitude;
}

// ---- Encoder ------------------------------------------------------------------
namespace {

struct Block {
    bool isSigned;
    bool avx2;  // the index search's path (kitSimd)
    uint32_t mask;
    alignas(16) int32_t line[3][16];  // targets, half bits as signed integers, component first
    float x[16][3];                   // the same in the unquantised domain the endpoints live in
};

// The covariance's principal axis by eight unit steps of power iteration from
// the grey diagonal (unit length, or zero for a single colour); returns its
// eigenvalue.
float principalAxis(const float cov[6], float axis[3])
{
    axis[0] = axis[1] = axis[2] = 1.0f / std::sqrt(3.0f);
    return lineFitUnitSteps<3>(cov, 8, axis);
}

// Least-squares line through the texels of `texels` (a bit mask): both ends in the
// unquantised domain, the end nearer `anchor` first.
void fitLine(const Block& b, uint32_t texels, uint32_t anchor, float ends[2][3])
{
    uint8_t members[16];
    uint32_t n = 0;
    for (uint32_t t = 0; t < 16; ++t) {
        if (texels & (1u << t))
            members[n++] = uint8_t(t);
    }
    if (n == 0) {
        std::memset(ends, 0, sizeof(float) * 6);
        return;
    }
    const auto channel = [&b, &members](uint32_t i, uint32_t c) { return b.x[members[i]][c]; };
    float sum[3], mean[3], cov[kLineFitCovarianceSize<3>], axis[3];
    lineFitMean<3>(n, channel, LineFitMean::quotient, sum, mean);
    lineFitCovariance<3>(n, channel, mean, cov);
    principalAxis(cov, axis);
    float lo = 0.0f, hi = 0.0f;
    for (uint32_t i = 0; i < n; ++i) {
        const float* x = b.x[members[i]];
        const float p = (x[0] - mean[0]) * axis[0] + (x[1] - mean[1]) * axis[1] + (x[2] - mean[2]) * axis[2];
        lo = std::min(lo, p);
        hi = std::max(hi, p);
    }
    for (uint32_t c = 0; c < 3; ++c) {
        ends[0][c] = mean[c] + lo * axis[c];
        ends[1][c] = mean[c] + hi * axis[c];
    }
    // The anchor texel must take a low index: its end goes first.
    if (texels & (1u << anchor)) {
        float d0 = 0.0f, d1 = 0.0f;
        for (uint32_t c = 0; c < 3; ++c) {
            d0 += (b.x[anchor][c] - ends[0][c]) * (b.x[anchor][c] - ends[0][c]);
            d1 += (b.x[anchor][c] - ends[1][c]) * (b.x[anchor][c] - ends[1][c]);
        }
        if (d1 < d0) {
            for (uint32_t c = 0; c < 3; ++c)
                std::swap(ends[0][c], ends[1][c]);
        }
    }
}

// Sums over texels (count, x, y, z, xx, xy, xz, yy, yz, zz) in double, so that
// the sums of a region and of its complement are exact enough to subtract.
struct Moments {
    double v[10] = {};
    void add(const float* x)
    {
        const double a = x[0], b = x[1], c = x[2];
        const double terms[10] = {1.0, a, b, c, a * a, a * b, a * c, b * b, b * c, c * c};
        for (uint32_t i = 0; i < 10; ++i)
            v[i] += terms[i];
    }
};

// The covariance (xx xy xz yy yz zz) of texels with these moments; false (and
// zeros) for fewer than two texels, whose line fits exactly.
bool lineCovariance(const Moments& m, float cov[6])
{
    if (m.v[0] < 2.0) {
        std::fill(cov, cov + 6, 0.0f);
        return false;
    }
    const double n = m.v[0];
    const double mean[3] = {m.v[1] / n, m.v[2] / n, m.v[3] / n};
    cov[0] = float(m.v[4] - mean[0] * m.v[1]);
    cov[1] = float(m.v[5] - mean[0] * m.v[2]);
    cov[2] = float(m.v[6] - mean[0] * m.v[3]);
    cov[3] = float(m.v[7] - mean[1] * m.v[2]);
    cov[4] = float(m.v[8] - mean[1] * m.v[3]);
    cov[5] = float(m.v[9] - mean[2] * m.v[3]);
    return true;
}

#if defined(__x86_64__)
// principalAxis' eigenvalue of eight covariances at once, lane by lane the same
// operations in the same order as lineFitUnitSteps. cov: six rows of `stride` floats.
__attribute__((target("avx2"))) void principalValuesAvx2(const float* cov, uint32_t stride, float* lambda)
{
    __m256 c[6];
    for (uint32_t i = 0; i < 6; ++i)
        c[i] = _mm256_loadu_ps(cov + i * stride);
    __m256 x0 = _mm256_set1_ps(1.0f / std::sqrt(3.0f)), x1 = x0, x2 = x0;
    __m256 length = _mm256_setzero_ps(), zero = _mm256_setzero_ps();
    for (int i = 0; i < 8; ++i) {
        const __m256 a0 =
            _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(c[0], x0), _mm256_mul_ps(c[1], x1)), _mm256_mul_ps(c[2], x2));
        const __m256 a1 =
            _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(c[1], x0), _mm256_mul_ps(c[3], x1)), _mm256_mul_ps(c[4], x2));
        const __m256 a2 =
            _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(c[2], x0), _mm256_mul_ps(c[4], x1)), _mm256_mul_ps(c[5], x2));
        length = _mm256_sqrt_ps(
            _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(a0, a0), _mm256_mul_ps(a1, a1)), _mm256_mul_ps(a2, a2)));
        // A lane whose length reaches 0 has the eigenvalue 0, whatever follows.
        zero = _mm256_or_ps(zero, _mm256_cmp_ps(length, _mm256_setzero_ps(), _CMP_LE_OQ));
        x0 = _mm256_div_ps(a0, length);
        x1 = _mm256_div_ps(a1, length);
        x2 = _mm256_div_ps(a2, length);
    }
    _mm256_storeu_ps(lambda, _mm256_andnot_ps(zero, length));
}
#endif

// How well each partition's shape fits the block before any quantisation: the
// sum of squared distances from the best line through each region.
void shapeErrors(const Block& b, float shape[32])
{
    Moments all;
    for (uint32_t t = 0; t < 16; ++t) {
        if (b.mask & (1u << t))
            all.add(b.x[t]);
    }
    // Lane 2p: the first region of partition p; lane 2p + 1: the second.
    float cov[6][64], lambda[64];
    bool counted[64];
    for (uint32_t p = 0; p < 32; ++p) {
        Moments second;
        for (uint32_t t = 0; t < 16; ++t) {
            if ((b.mask & (1u << t)) && bc7PartitionTable[1][p][t])
                second.add(b.x[t]);
        }
        Moments first;
        for (uint32_t i = 0; i < 10; ++i)
            first.v[i] = all.v[i] - second.v[i];
        const Moments* regions[2] = {&first, &second};
        for (uint32_t r = 0; r < 2; ++r) {
            float c[6];
            counted[2 * p + r] = lineCovariance(*regions[r], c);
            for (uint32_t i = 0; i < 6; ++i)
                cov[i][2 * p + r] = c[i];
        }
    }
#if defined(__x86_64__)
    if (b.avx2) {
        for (uint32_t l = 0; l < 64; l += 8)
            principalValuesAvx2(&cov[0][l], 64, &lambda[l]);
    } else
#endif
    {
        for (uint32_t l = 0; l < 64; ++l) {
            const float c[6] = {cov[0][l], cov[1][l], cov[2][l], cov[3][l], cov[4][l], cov[5][l]};
            float axis[3];
            lambda[l] = principalAxis(c, axis);
        }
    }
    float residual[64];
    for (uint32_t l = 0; l < 64; ++l)
        residual[l] = counted[l] ? std::max(0.0f, cov[0][l] + cov[3][l] + cov[5][l] - lambda[l]) : 0.0f;
    for (uint32_t p = 0; p < 32; ++p)
        shape[p] = residual[2 * p] + residual[2 * p + 1];
}

// Nearest stored value of x in `bits` of precision.
int32_t quantize(float x, uint32_t bits, bool isSigned)
{
    if (!isSigned) {
        if (bits >= 15)
            return int32_t(std::clamp(std::lround(x), 0L, 65535L));
        const int32_t top = int32_t((1u << bits) - 1);
        const int32_t guess = int32_t(std::floor(x * float(1u << bits) / 65536.0f));
        int32_t best = 0;
        float bestError = 1e30f;
        for (int32_t q = std::max(0, guess - 1); q <= std::min(top, guess + 1); ++q) {
            const float e = std::fabs(float(unquantize(q, bits, false)) - x);
            if (e < bestError) {
                bestError = e;
                best = q;
            }
        }
        return guess > top ? top : best;
    }
    if (bits >= 16)
        return int32_t(std::clamp(std::lround(x), -32767L, 32767L));
    const float magnitude = std::fabs(x);
    const int32_t top = int32_t((1u << (bits - 1)) - 1);
    const int32_t guess = int32_t(std::floor(magnitude * float(1u << (bits - 1)) / 32768.0f));
    int32_t best = 0;
    float bestError = 1e30f;
    for (int32_t q = std::max(0, guess - 1); q <= std::min(top, guess + 1); ++q) {
        const float e = std::fabs(float(unquantize(q, bits, true)) - magnitude);
        if (e < bestError) {
            bestError = e;
            best = q;
        }
    }
    if (guess > top)
        best = top;
    return x < 0.0f ? -best : best;
}

// Stores quantised endpoints in the mode's fields: deltas (wrapped, then clamped
// to their bits) in transformed modes. resolved: the endpoints the decoder makes
// of the fields (those of resolveEndpoints).
void storeEndpoints(const Bc6hModeInfo& info, bool isSigned, const int32_t q[4][3], Bc6hBlockFields& fields,
                    int32_t resolved[4][3])
{
    const uint32_t bits = info.endpointBits;
    const uint32_t mask = bits >= 32 ? ~0u : (1u << bits) - 1;
    for (uint32_t e = 0; e < 2u * info.regions; ++e) {
        for (uint32_t c = 0; c < 3; ++c) {
            uint32_t value;
            if (e == 0 || !info.transformed) {
                value = uint32_t(q[e][c]) & mask;
                fields.endpoints[e][c] = uint16_t(value);
            } else {
                int32_t delta = signExtend(uint32_t(q[e][c] - q[0][c]) & mask, bits);
                const int32_t limit = int32_t(1u << (info.deltaBits[c] - 1));
                delta = std::clamp(delta, -limit, limit - 1);
                // A clamped delta may wrap onto -32768, which a signed 16-bit endpoint
                // decodes as minus infinity: step back inside.
                if (isSigned && bits == 16 && signExtend(uint32_t(q[0][c] + delta) & mask, bits) == -32768) {
                    delta += delta < limit - 1 ? 1 : -1;
                }
                fields.endpoints[e][c] = uint16_t(uint32_t(delta) & ((1u << info.deltaBits[c]) - 1));
                value = uint32_t(q[0][c] + delta) & mask;
            }
            resolved[e][c] = isSigned ? signExtend(value, bits) : int32_t(value);
        }
    }
}

// The fitted ends of one or two regions quantised once per precision: modes of
// the same endpoint bits share them.
class QuantisedEnds {
public:
    QuantisedEnds(const float (*ends)[2][3], uint32_t regions, bool isSigned)
        : ends(ends), regions(regions), isSigned(isSigned)
    {
    }
    const int32_t (*at(uint32_t bits))[3]
    {
        if (!(done & (1u << bits))) {
            for (uint32_t r = 0; r < regions; ++r) {
                for (uint32_t e = 0; e < 2; ++e) {
                    for (uint32_t c = 0; c < 3; ++c)
                        q[bits][2 * r + e][c] = quantize(ends[r][e][c], bits, isSigned);
                }
            }
            done |= 1u << bits;
        }
        return q[bits];
    }

private:
    const float (*ends)[2][3];
    uint32_t regions;
    bool isSigned;
    uint32_t done = 0;
    int32_t q[17][4][3];
};

// For every weight 0..64 in 64ths, the index (of 3 or 4 bits) whose weight is
// nearest, the lower on a tie.
const int32_t* nearestWeightIndex(uint32_t indexBits)
{
    static const struct Tables {
        int32_t table[2][65];
        Tables()
        {
            for (uint32_t bits = 3; bits <= 4; ++bits) {
                const uint8_t* weights = bits == 3 ? bc7Weights3 : bc7Weights4;
                for (int32_t w = 0; w <= 64; ++w) {
                    int32_t best = 0;
                    for (int32_t k = 1; k < (1 << bits); ++k) {
                        if (std::abs(int32_t(weights[k]) - w) < std::abs(int32_t(weights[best]) - w))
                            best = k;
                    }
                    table[bits - 3][w] = best;
                }
            }
        }
    } tables;
    return tables.table[indexBits == 4 ? 1 : 0];
}

// What the index search of one mode, partition and pair of endpoints works from.
struct IndexSearch {
    uint32_t levels;
    const uint8_t* regions;  // region of each texel; null with one region
    uint32_t anchor;         // the second region's anchor texel
    const int32_t* nearest;  // nearestWeightIndex
    // The palette as the half bits the decoder gives, on the line: component
    // first, then region * 16 + index.
    alignas(32) int32_t lines[3][32];
    int64_t direction[2][3];  // last colour minus the first, by region
    double scale[2];          // 64 / squared length of direction, or 0
};

// The interpolated colours, through finish() and bc6hHalfToLine() in one step: they
// stay within 0..0xFFFF (unsigned) or +-0x7FFF (signed).
void paletteLinesPlain(const int32_t a[2][3], const int32_t c1[2][3], uint32_t regions, uint32_t levels,
                       const uint8_t* weights, bool isSigned, int32_t lines[3][32])
{
    for (uint32_t r = 0; r < regions; ++r) {
        for (uint32_t c = 0; c < 3; ++c) {
            for (uint32_t k = 0; k < levels; ++k) {
                const int32_t w = weights[k];
                const int32_t v = ((64 - w) * a[r][c] + w * c1[r][c] + 32) >> 6;
                lines[c][r * 16 + k] = !isSigned ? (v * 31) >> 6
                                       : v < 0   ? -std::min(((-v) * 31) >> 5, 0x7BFF)
                                                 : (v * 31) >> 5;
            }
        }
    }
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void paletteLinesAvx2(const int32_t a[2][3], const int32_t c1[2][3], uint32_t regions,
                                                      uint32_t levels, const uint8_t* weights, bool isSigned,
                                                      int32_t lines[3][32])
{
    for (uint32_t h = 0; h < levels; h += 8) {
        int64_t eight;
        std::memcpy(&eight, weights + h, 8);
        const __m256i w = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(eight));
        const __m256i rest = _mm256_sub_epi32(_mm256_set1_epi32(64), w);
        for (uint32_t r = 0; r < regions; ++r) {
            for (uint32_t c = 0; c < 3; ++c) {
                __m256i v = _mm256_add_epi32(_mm256_mullo_epi32(rest, _mm256_set1_epi32(a[r][c])),
                                             _mm256_mullo_epi32(w, _mm256_set1_epi32(c1[r][c])));
                v = _mm256_srai_epi32(_mm256_add_epi32(v, _mm256_set1_epi32(32)), 6);
                __m256i line;
                if (!isSigned) {
                    line = _mm256_srli_epi32(_mm256_mullo_epi32(v, _mm256_set1_epi32(31)), 6);
                } else {
                    const __m256i magnitude =
                        _mm256_srli_epi32(_mm256_mullo_epi32(_mm256_abs_epi32(v), _mm256_set1_epi32(31)), 5);
                    line = _mm256_sign_epi32(_mm256_min_epi32(magnitude, _mm256_set1_epi32(0x7BFF)), v);
                }
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(&lines[c][r * 16 + h]), line);
            }
        }
    }
}
#endif

void prepareSearch(const Bc6hModeInfo& info, uint32_t partition, const Block& b, const int32_t resolved[4][3],
                   IndexSearch& s)
{
    s.levels = 1u << info.indexBits;
    s.regions = info.regions == 2 ? bc7PartitionTable[1][partition & 31] : nullptr;
    s.anchor = info.regions == 2 ? bc7AnchorTable2[partition & 31] : 0;
    s.nearest = nearestWeightIndex(info.indexBits);
    int32_t a[2][3], c1[2][3];
    for (uint32_t r = 0; r < info.regions; ++r) {
        for (uint32_t c = 0; c < 3; ++c) {
            a[r][c] = unquantize(resolved[2 * r][c], info.endpointBits, b.isSigned);
            c1[r][c] = unquantize(resolved[2 * r + 1][c], info.endpointBits, b.isSigned);
        }
    }
#if defined(__x86_64__)
    if (b.avx2)
        paletteLinesAvx2(a, c1, info.regions, s.levels, weightsOf(info), b.isSigned, s.lines);
    else
#endif
        paletteLinesPlain(a, c1, info.regions, s.levels, weightsOf(info), b.isSigned, s.lines);
    s.scale[1] = 0.0;
    for (uint32_t r = 0; r < info.regions; ++r) {
        int64_t length2 = 0;
        for (uint32_t c = 0; c < 3; ++c) {
            s.direction[r][c] = int64_t(s.lines[c][r * 16 + s.levels - 1]) - s.lines[c][r * 16];
            length2 += s.direction[r][c] * s.direction[r][c];
        }
        s.scale[r] = length2 > 0 ? 64.0 / double(length2) : 0.0;
    }
}

// Picks every texel's index; returns the block's error, or (with the indices
// unfinished) at least bound once the sum reaches it: a result at or above the
// bound is thrown away, so stopping cannot change a block.
//
// The palette lies on the line between its ends (in half bits, up to the
// rounding of the interpolation): each texel's place along it picks the nearest
// weight, then that index and its neighbours are measured exactly. A direction
// of length 0 has scale 0, which places every texel at weight 0.
int64_t searchIndicesPlain(const Block& b, const IndexSearch& s, uint8_t indices[16], int64_t bound)
{
    int64_t total = 0;
    for (uint32_t t = 0; t < 16; ++t) {
        const uint32_t r = s.regions ? s.regions[t] : 0;
        const uint32_t base = r * 16;
        int64_t dot = 0;
        for (uint32_t c = 0; c < 3; ++c)
            dot += (int64_t(b.line[c][t]) - s.lines[c][base]) * s.direction[r][c];
        const double w = double(dot) * s.scale[r] + 0.5;
        const uint32_t top = (t == 0 || (s.regions && t == s.anchor)) ? s.levels / 2 - 1 : s.levels - 1;
        const uint32_t guess = std::min(uint32_t(s.nearest[w <= 0.0 ? 0 : w >= 64.0 ? 64 : int32_t(w)]), top);
        const uint32_t lo = guess > 0 ? guess - 1 : 0, hi = std::min(guess + 1, top);
        int64_t best = INT64_MAX;
        uint32_t bestIndex = 0;
        for (uint32_t k = lo; k <= hi; ++k) {
            int64_t e = 0;
            for (uint32_t c = 0; c < 3; ++c) {
                const int64_t d = int64_t(s.lines[c][base + k]) - b.line[c][t];
                e += d * d;
            }
            if (e < best) {
                best = e;
                bestIndex = k;
            }
        }
        indices[t] = uint8_t(bestIndex);
        if (b.mask & (1u << t))
            total += best;
        if (total >= bound)
            return total;
    }
    return total;
}

#if defined(__x86_64__)
// The same over four texels at a time, stopping after whole groups of four.
// The place along the line is computed in doubles from integers below 2^17, so
// every product and sum is exact, as the plain search's 64-bit integers are;
// the errors are 64-bit integers. The result is the plain search's.
__attribute__((target("avx2"))) int64_t searchIndicesAvx2(const Block& b, const IndexSearch& s, uint8_t indices[16],
                                                          int64_t bound)
{
    // By region: the first colour, the direction and the scale.
    const uint32_t r1 = s.regions ? 1 : 0;
    __m256d first[2][3], direction[2][3], scale[2];
    for (uint32_t r = 0; r < 2; ++r) {
        for (uint32_t c = 0; c < 3; ++c) {
            first[r][c] = _mm256_set1_pd(double(s.lines[c][(r & r1) * 16]));
            direction[r][c] = _mm256_set1_pd(double(s.direction[r & r1][c]));
        }
        scale[r] = _mm256_set1_pd(s.scale[r & r1]);
    }
    static const uint8_t kOneRegion[16] = {};
    const uint8_t* regions = s.regions ? s.regions : kOneRegion;
    const __m128i one = _mm_set1_epi32(1);
    const __m128i top = _mm_set1_epi32(int32_t(s.levels - 1));
    const __m128i anchorTop = _mm_set1_epi32(int32_t(s.levels / 2 - 1));
    const __m128i anchor = _mm_set1_epi32(s.regions ? int32_t(s.anchor) : 0);
    const __m256i laneBits = _mm256_set_epi64x(8, 4, 2, 1);
    const __m256i largest = _mm256_set1_epi64x(INT64_MAX);
    __m256i total = _mm256_setzero_si256();
    for (uint32_t g = 0; g < 4; ++g) {
        const uint32_t t0 = g * 4;
        int32_t four;
        std::memcpy(&four, regions + t0, 4);
        const __m128i region = _mm_cvtepu8_epi32(_mm_cvtsi32_si128(four));
        const __m256i pick = _mm256_cvtepi32_epi64(_mm_cmpgt_epi32(region, _mm_setzero_si128()));
        __m256d dot = _mm256_setzero_pd();
        __m128i target[3];
        for (uint32_t c = 0; c < 3; ++c) {
            target[c] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&b.line[c][t0]));
            const __m256d f = _mm256_blendv_pd(first[0][c], first[1][c], _mm256_castsi256_pd(pick));
            const __m256d d = _mm256_blendv_pd(direction[0][c], direction[1][c], _mm256_castsi256_pd(pick));
            dot = _mm256_add_pd(dot, _mm256_mul_pd(_mm256_sub_pd(_mm256_cvtepi32_pd(target[c]), f), d));
        }
        const __m256d sc = _mm256_blendv_pd(scale[0], scale[1], _mm256_castsi256_pd(pick));
        __m256d w = _mm256_add_pd(_mm256_mul_pd(dot, sc), _mm256_set1_pd(0.5));
        w = _mm256_min_pd(_mm256_max_pd(w, _mm256_setzero_pd()), _mm256_set1_pd(64.0));
        __m128i guess = _mm_i32gather_epi32(s.nearest, _mm256_cvttpd_epi32(w), 4);
        const __m128i texel = _mm_add_epi32(_mm_set1_epi32(int32_t(t0)), _mm_set_epi32(3, 2, 1, 0));
        const __m128i isAnchor =
            _mm_or_si128(_mm_cmpeq_epi32(texel, _mm_setzero_si128()), _mm_cmpeq_epi32(texel, anchor));
        const __m128i laneTop = _mm_blendv_epi8(top, anchorTop, isAnchor);
        guess = _mm_min_epi32(guess, laneTop);
        const __m128i lo = _mm_max_epi32(_mm_sub_epi32(guess, one), _mm_setzero_si128());
        const __m128i hi = _mm_min_epi32(_mm_add_epi32(guess, one), laneTop);
        const __m128i base = _mm_slli_epi32(region, 4);
        // Candidates lo, lo + 1 (always within hi) and lo + 2 (where within hi).
        __m256i best = largest, chosen = _mm256_setzero_si256();
        for (int32_t j = 0; j < 3; ++j) {
            const __m128i k = _mm_min_epi32(_mm_add_epi32(lo, _mm_set1_epi32(j)), hi);
            const __m128i at = _mm_add_epi32(base, k);
            __m256i e = _mm256_setzero_si256();
            for (uint32_t c = 0; c < 3; ++c) {
                const __m128i d = _mm_sub_epi32(_mm_i32gather_epi32(s.lines[c], at, 4), target[c]);
                const __m256i d64 = _mm256_cvtepi32_epi64(d);
                e = _mm256_add_epi64(e, _mm256_mul_epi32(d64, d64));
            }
            if (j == 2) {
                const __m256i beyond = _mm256_cvtepi32_epi64(_mm_cmpgt_epi32(_mm_add_epi32(lo, _mm_set1_epi32(2)), hi));
                e = _mm256_blendv_epi8(e, largest, beyond);
            }
            const __m256i better = _mm256_cmpgt_epi64(best, e);
            best = _mm256_blendv_epi8(best, e, better);
            chosen = _mm256_blendv_epi8(chosen, _mm256_cvtepi32_epi64(k), better);
        }
        // Indices: the low byte of each 64-bit lane.
        const __m256i bytes =
            _mm256_shuffle_epi8(chosen, _mm256_set_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 8, 0,
                                                        -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 8, 0));
        const int32_t low = _mm_cvtsi128_si32(_mm256_castsi256_si128(bytes));
        const int32_t high = _mm_cvtsi128_si32(_mm256_extracti128_si256(bytes, 1));
        indices[t0] = uint8_t(low);
        indices[t0 + 1] = uint8_t(low >> 8);
        indices[t0 + 2] = uint8_t(high);
        indices[t0 + 3] = uint8_t(high >> 8);
        const __m256i counted =
            _mm256_cmpeq_epi64(_mm256_and_si256(_mm256_set1_epi64x(int64_t(b.mask >> t0)), laneBits), laneBits);
        total = _mm256_add_epi64(total, _mm256_and_si256(best, counted));
        alignas(32) int64_t lanes[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), total);
        const int64_t sum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
        if (sum >= bound || g == 3)
            return sum;
    }
    return 0;
}
#endif

int64_t searchIndices(const Block& b, const IndexSearch& s, uint8_t indices[16], int64_t bound)
{
#if defined(__x86_64__)
    if (b.avx2)
        return searchIndicesAvx2(b, s, indices, bound);
#endif
    return searchIndicesPlain(b, s, indices, bound);
}

// Stores the quantised endpoints q in fields (mode and partition set) and picks
// the indices; returns the error as searchIndices does.
int64_t encodeWith(const Block& b, const int32_t q[4][3], Bc6hBlockFields& fields, int64_t bound = INT64_MAX)
{
    const Bc6hModeInfo& info = bc6hModeInfo(fields.mode);
    int32_t resolved[4][3];
    storeEndpoints(info, b.isSigned, q, fields, resolved);
    IndexSearch search;
    prepareSearch(info, fields.partition, b, resolved, search);
    return searchIndices(b, search, fields.indices, bound);
}

// Least-squares ends for the indices in fields; a region whose texels all share
// one weight keeps its ends.
void refitEnds(const Block& b, const Bc6hBlockFields& fields, float ends[2][2][3])
{
    const Bc6hModeInfo& info = bc6hModeInfo(fields.mode);
    const uint8_t* weights = weightsOf(info);
    for (uint32_t r = 0; r < info.regions; ++r) {
        double aa = 0, ab = 0, bb = 0, ax[3] = {0, 0, 0}, bx[3] = {0, 0, 0};
        for (uint32_t t = 0; t < 16; ++t) {
            if (!(b.mask & (1u << t)) || regionOf(info, fields.partition, t) != r)
                continue;
            const double w = weights[fields.indices[t]] / 64.0;
            aa += (1 - w) * (1 - w);
            ab += (1 - w) * w;
            bb += w * w;
            for (uint32_t c = 0; c < 3; ++c) {
                ax[c] += (1 - w) * b.x[t][c];
                bx[c] += w * b.x[t][c];
            }
        }
        const double det = aa * bb - ab * ab;
        if (std::fabs(det) < 1e-9)
            continue;
        for (uint32_t c = 0; c < 3; ++c) {
            ends[r][0][c] = float((ax[c] * bb - bx[c] * ab) / det);
            ends[r][1][c] = float((bx[c] * aa - ax[c] * ab) / det);
        }
    }
}

struct Candidate {
    int64_t error = INT64_MAX;
    Bc6hBlockFields fields;
    float ends[2][2][3] = {};  // the unquantised ends the fields came from
};

// The error above which a mode's start is out of reach of the refinements
// (see encodeBc6hBlock): such a start is neither refined nor the best block.
int64_t reachOf(int64_t bestStart) { return bestStart >= INT64_MAX / 2 - 1 ? INT64_MAX : 2 * bestStart + 2; }

// Encodes with the fitted ends; keeps the result when it is the mode's best so
// far and within reach.
void tryMode(const Block& b, uint32_t mode, uint32_t partition, const float fitted[2][2][3], QuantisedEnds& quantised,
             int64_t reach, Candidate& best)
{
    Bc6hBlockFields fields;
    fields.mode = uint8_t(mode);
    fields.partition = uint8_t(partition);
    const int64_t bound = std::min(best.error, reach);
    const int64_t error = encodeWith(b, quantised.at(bc6hModeInfo(mode).endpointBits), fields, bound);
    if (error < bound) {
        best.error = error;
        best.fields = fields;
        std::memcpy(best.ends, fitted, sizeof(best.ends));
    }
}

// Refits the ends to the chosen indices while that lowers the error.
void refine(const Block& b, uint32_t refinements, Candidate& candidate)
{
    for (uint32_t i = 0; i < refinements && candidate.error > 0; ++i) {
        float ends[2][2][3];
        std::memcpy(ends, candidate.ends, sizeof(ends));
        refitEnds(b, candidate.fields, ends);
        Bc6hBlockFields next = candidate.fields;
        const Bc6hModeInfo& info = bc6hModeInfo(next.mode);
        QuantisedEnds quantised(ends, info.regions, b.isSigned);
        const int64_t error = encodeWith(b, quantised.at(info.endpointBits), next, candidate.error);
        if (error >= candidate.error)
            break;
        candidate.error = error;
        candidate.fields = next;
        std::memcpy(candidate.ends, ends, sizeof(ends));
    }
}

}  // namespace

void encodeBc6hBlock(const uint16_t* texels, uint32_t texelMask, const Bc6hEncodeSettings& settings, uint8_t* block)
{
    Block b;
    b.isSigned = settings.isSigned;
    b.mask = (texelMask & 0xFFFFu) ? (texelMask & 0xFFFFu) : 0xFFFFu;
    const float scale = b.isSigned ? 32.0f / 31.0f : 64.0f / 31.0f;
    b.avx2 = kitSimd() == KitSimd::avx2;
    for (uint32_t t = 0; t < 16; ++t) {
        for (uint32_t c = 0; c < 3; ++c) {
            b.line[c][t] = bc6hHalfToLine(texels[t * 3 + c], b.isSigned);
            b.x[t][c] = float(b.line[c][t]) * scale;
        }
    }
    const uint32_t modes = (settings.modeMask & 0x3FFFu) ? (settings.modeMask & 0x3FFFu) : 0x3FFFu;
    // The best start of each mode, then those within reach refined: the mode
    // that ends best wins.
    Candidate perMode[14];

    // One region.
    float fitted[2][2][3] = {};
    fitLine(b, b.mask, 0, fitted[0]);
    QuantisedEnds single(fitted, 1, b.isSigned);
    // Starts that cannot come within reach are dropped as soon as they pass it:
    // the least start is always kept, and so is every start within reach of it.
    int64_t bestStart = INT64_MAX;
    for (uint32_t mode = 11; mode <= 14; ++mode) {
        if (modes & (1u << (mode - 1))) {
            tryMode(b, mode, 0, fitted, single, reachOf(bestStart), perMode[mode - 1]);
            bestStart = std::min(bestStart, perMode[mode - 1].error);
        }
    }

    // Two regions, over the partitions whose shapes fit best.
    if (modes & 0x3FFu) {
        uint32_t order[32];
        float shape[32];
        shapeErrors(b, shape);
        for (uint32_t p = 0; p < 32; ++p)
            order[p] = p;
        std::stable_sort(order, order + 32, [&](uint32_t a, uint32_t c) { return shape[a] < shape[c]; });
        const uint32_t tries = std::clamp<uint32_t>(settings.partitionCandidates, 1, 32);
        for (uint32_t i = 0; i < tries; ++i) {
            const uint32_t p = order[i];
            uint32_t region[2] = {0, 0};
            for (uint32_t t = 0; t < 16; ++t)
                region[bc7PartitionTable[1][p][t]] |= 1u << t;
            fitLine(b, region[0] & b.mask, 0, fitted[0]);
            fitLine(b, region[1] & b.mask, bc7AnchorTable2[p], fitted[1]);
            QuantisedEnds pair(fitted, 2, b.isSigned);
            for (uint32_t mode = 1; mode <= 10; ++mode) {
                if (modes & (1u << (mode - 1))) {
                    tryMode(b, mode, p, fitted, pair, reachOf(bestStart), perMode[mode - 1]);
                    bestStart = std::min(bestStart, perMode[mode - 1].error);
                }
            }
        }
    }

    // Only the modes whose starts come within twice the best start's error are
    // refined: a refit seldom halves an error.
    Candidate best;
    for (Candidate& candidate : perMode) {
        if (candidate.error == INT64_MAX)
            continue;
        if (candidate.error / 2 <= bestStart)
            refine(b, settings.refinements, candidate);
        if (candidate.error < best.error)
            best = candidate;
    }
    packBc6hBlock(block, best.fields);
}

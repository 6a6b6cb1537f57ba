// The best line through a few points of N channels (the texels of a block or
// of one subset): their mean, their covariance and its principal axis by power
// iteration. The BC7 block encoder, the BC7 kit's fit and the BC6H encoder
// start their endpoints from it.
//
// Plain float arithmetic in a fixed order: the encoders' bytes depend on these
// bits, so a step is never reordered, and a vector path that repeats one keeps
// its order lane by lane. The start vector, the step count and how the mean is
// rounded stay each caller's, because its blocks depend on them. The channel
// loops are unrolled, so that the sums stay in registers. Pure; any thread may
// call.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

// Entries of an N-channel covariance: the upper triangle row by row (xx xy xz
// yy yz zz for three channels, xx xy xz xw yy yz yw zz zw ww for four), sums
// over the points, not divided by their count.
template <uint32_t N>
constexpr uint32_t kLineFitCovarianceSize = (N + 1) * N / 2;

enum class LineFitMean {
    quotient,    // sum / count
    reciprocal,  // sum x (1 / count)
};

// Sums of count (> 0) points, in point order, and their mean; point(i, c) is
// channel c of point i as a float.
template <uint32_t N, typename Point>
inline void lineFitMean(uint32_t count, const Point& point, LineFitMean rule, float (&sum)[N], float (&mean)[N])
{
    float s[N] = {};
    for (uint32_t i = 0; i < count; ++i) {
#pragma GCC unroll 4
        for (uint32_t c = 0; c < N; ++c)
            s[c] += point(i, c);
    }
    const float inverseCount = 1.0f / float(count);
#pragma GCC unroll 4
    for (uint32_t c = 0; c < N; ++c) {
        sum[c] = s[c];
        mean[c] = rule == LineFitMean::quotient ? s[c] / float(count) : s[c] * inverseCount;
    }
}

// The covariance of count points about mean, in point order. Only the first
// `counted` channels spread: the entries of the others stay 0.
template <uint32_t N, typename Point>
inline void lineFitCovariance(uint32_t count, const Point& point, const float* mean,
                              float (&covariance)[kLineFitCovarianceSize<N>], uint32_t counted = N)
{
    float keep[N];
#pragma GCC unroll 4
    for (uint32_t c = 0; c < N; ++c)
        keep[c] = c < counted ? 1.0f : 0.0f;
    float sums[kLineFitCovarianceSize<N>] = {};
    for (uint32_t i = 0; i < count; ++i) {
        float d[N];
#pragma GCC unroll 4
        for (uint32_t c = 0; c < N; ++c)
            d[c] = (point(i, c) - mean[c]) * keep[c];
#pragma GCC unroll 4
        for (uint32_t a = 0; a < N; ++a) {
#pragma GCC unroll 4
            for (uint32_t b = a; b < N; ++b)
                sums[a * (2 * N - a + 1) / 2 + (b - a)] += d[a] * d[b];
        }
    }
#pragma GCC unroll 10
    for (uint32_t k = 0; k < kLineFitCovarianceSize<N>; ++k)
        covariance[k] = sums[k];
}

// The covariance times v, each row summed in channel order.
template <uint32_t N>
inline void lineFitMultiply(const float* covariance, const float* v, float* out)
{
#pragma GCC unroll 4
    for (uint32_t a = 0; a < N; ++a) {
        float row = 0.0f;
#pragma GCC unroll 4
        for (uint32_t b = 0; b < N; ++b) {
            const uint32_t lo = std::min(a, b), hi = std::max(a, b);
            const float entry = covariance[lo * (2 * N - lo + 1) / 2 + (hi - lo)];  // row lo, column hi
            row = b == 0 ? entry * v[0] : row + entry * v[b];
        }
        out[a] = row;
    }
}

// One step of the power iteration: v becomes the covariance times v, scaled so
// that its largest magnitude is 1. When that magnitude is not above 1e-10 the
// product is left unscaled and the step returns false.
template <uint32_t N>
inline bool lineFitScaledStep(const float* covariance, float* v)
{
    float next[N];
    lineFitMultiply<N>(covariance, v, next);
    float largest = 0.0f;
#pragma GCC unroll 4
    for (uint32_t c = 0; c < N; ++c) {
        largest = std::max(largest, std::fabs(next[c]));
        v[c] = next[c];
    }
    if (!(largest > 1e-10f))
        return false;
    const float scale = 1.0f / largest;
#pragma GCC unroll 4
    for (uint32_t c = 0; c < N; ++c)
        v[c] *= scale;
    return true;
}

// v scaled to unit length; the zero vector, and false, when its squared length
// is below 1e-10.
template <uint32_t N>
inline bool lineFitNormalise(float* v)
{
    float length2 = v[0] * v[0];
#pragma GCC unroll 4
    for (uint32_t c = 1; c < N; ++c)
        length2 += v[c] * v[c];
    if (length2 < 1e-10f) {
#pragma GCC unroll 4
        for (uint32_t c = 0; c < N; ++c)
            v[c] = 0.0f;
        return false;
    }
    const float inverseLength = 1.0f / std::sqrt(length2);
#pragma GCC unroll 4
    for (uint32_t c = 0; c < N; ++c)
        v[c] *= inverseLength;
    return true;
}

// `steps` steps of the power iteration from axis, each normalised to unit
// length by division; returns the last length, the principal eigenvalue. A step
// that gives the zero vector (points of one colour) leaves a zero axis and
// returns 0.
template <uint32_t N>
inline float lineFitUnitSteps(const float* covariance, int steps, float* axis)
{
    float length = 0.0f;
    for (int i = 0; i < steps; ++i) {
        float next[N];
        lineFitMultiply<N>(covariance, axis, next);
        float length2 = next[0] * next[0];
#pragma GCC unroll 4
        for (uint32_t c = 1; c < N; ++c)
            length2 += next[c] * next[c];
        length = std::sqrt(length2);
        if (length <= 0.0f) {
#pragma GCC unroll 4
            for (uint32_t c = 0; c < N; ++c)
                axis[c] = 0.0f;
            return 0.0f;
        }
#pragma GCC unroll 4
        for (uint32_t c = 0; c < N; ++c)
            axis[c] = next[c] / length;
    }
    return length;
}

// Smaller versions of a float image: mip chains by repeated 2 x 2 (2 x 2 x 2
// for volumes) box filtering, and downscaling by a plan of bilinear steps.
//
// Results are bit-exact by construction: single precision, the box filter's
// taps added in row order (top left first, front slice first), the bilinear
// positions accumulated by repeated addition. Rows are split over the
// processors; each value keeps its own order of operations.
#pragma once

#include <cstdint>
#include <vector>

#include "app/glimmark/prepare/float_image.h"
#include "app/glimmark/job/texture_job.h"

// The resampling steps of one texture, in order: the size of level 0 after
// each step. Every planned size is a multiple of 4 and at least 4.
struct DownscalePlan {
    std::vector<uint32_t> widths;
    std::vector<uint32_t> heights;
};

// Appends the steps that shrink width x height by factor: a remainder step for
// the part of the factor that is not a power of two, then one halving step per
// halving. halvings: the base-2 logarithm of a power-of-two factor, else 0.
// False after a logged error: a factor that is not finite, or one that would
// halve more than 31 times; the plan is then unchanged.
bool planDownscale(uint32_t halvings, float factor, uint32_t width, uint32_t height, DownscalePlan& plan);

// Resamples every level (and depth slice) of the image through every step of
// the plan. False after a logged allocation failure; the image then keeps the
// steps done so far.
bool resampleMipChain(FloatImage& image, const DownscalePlan& plan);

// One level of interleaved components, rows packed: half-texel-centred
// bilinear, clamped at the edges. Reads at most four source texels per output
// texel, whatever the sizes.
void resampleBilinear(const float* source, uint32_t sourceWidth, uint32_t sourceHeight, uint32_t channels,
                      float* destination, uint32_t destinationWidth, uint32_t destinationHeight);

// Replaces the levels below level 0 by `levels` levels box-filtered from it.
// With renormalize, each new level's normals are rescaled (normal_map.h)
// before the next is filtered from it, an "rg" map's together with the same
// level of zPlane, whose chain must be built first. False after a logged
// error; the image is then unchanged.
bool buildMipChain(FloatImage& image, uint32_t levels, bool renormalize = false,
                   NormalMapFormat normalMapFormat = NormalMapFormat::RGB, FloatImage* zPlane = nullptr);

// The level below a level of width x height x depth texels: the mean of each
// 2 x 2 (depth below 2) or 2 x 2 x 2 block. An odd last column, row or slice is
// not used; along an axis of size 1 the pair is the one texel twice.
void downsampleBox(float* destination, const float* source, uint32_t width, uint32_t height, uint32_t depth,
                   uint32_t channels);

// Alpha-test coverage preservation: each mip level's alpha is scaled until the
// fraction of it above the alpha-test threshold matches the full-resolution
// image (after I. Castaño, "Computing Alpha Mipmaps", 2010), extended to a list
// of thresholds, each owning a halving interval of alpha values.
#include "app/glimmark/prepare/alpha_coverage.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "app/glimmark/prepare/alpha_coverage_detail.h"
#include "base/log/log.h"
#include "base/thread/parallel_for.h"

namespace {

constexpr uint64_t kTexelsPerTask = 1u << 16;

// v * scale clamped to [lo, hi] for a value inside [lo, hi); any other value, NaN
// included, unchanged.
inline float scaledValue(float v, float scale, float lo, float hi)
{
    if (!(lo <= v && v < hi))
        return v;
    const float product = v * scale;
    if (product < lo)
        return lo;
    return product < hi ? product : hi;
}

// Samples of one cell between four texel centres above threshold: 4 x 4 points,
// rows at (l + 0.5) / 4, columns weighting the right corners by 1/8, 3/8, 5/8,
// 7/8. The four columns of a row go through the same operations side by side,
// each exactly as alone (no contraction), so the bits are those of one sample
// at a time.
using Float4 = float __attribute__((vector_size(16)));
using Int4 = int32_t __attribute__((vector_size(16)));

inline uint32_t countCellSamples(float topLeft, float topRight, float bottomLeft, float bottomRight, float threshold)
{
    const Float4 wr = {0.125f, 0.375f, 0.625f, 0.875f};
    const Float4 wl = 1.0f - wr;
    const Float4 tr = topRight * wr, tl = topLeft * wl, bl = bottomLeft * wl, br = bottomRight * wr;
    Int4 above = {0, 0, 0, 0};
    for (uint32_t l = 0; l < 4; ++l) {
        const float o = (float(l) + 0.5f) * 0.25f;
        const float r = 1.0f - o;
        const Float4 sample = tr * r + tl * r + bl * o + br * o;
        above += sample > threshold;  // -1 where above
    }
    return uint32_t(-(above[0] + above[1] + above[2] + above[3]));
}

// Exact integer counts make the fraction independent of how the count was
// split; the double quotient of integers below 2^24 rounds to the same float as
// a float division would.
inline float coverageFraction(uint64_t covered, uint64_t total)
{
    if (total == 0)
        return std::numeric_limits<float>::quiet_NaN();
    return float(double(covered) / double(total));
}

// Counts over ranges of rows on the parallel loop.
uint64_t countRows(uint64_t rows, const std::function<uint64_t(uint64_t row)>& countRow, uint64_t rowWidth)
{
    std::atomic<uint64_t> total{0};
    parallelFor(rows, std::max<uint64_t>(1, kTexelsPerTask / std::max<uint64_t>(1, rowWidth)),
                [&](uint64_t begin, uint64_t end) {
                    uint64_t count = 0;
                    for (uint64_t row = begin; row < end; ++row)
                        count += countRow(row);
                    total.fetch_add(count, std::memory_order_relaxed);
                });
    return total.load();
}

// Samples above threshold in the cells of a width x height plane (both at least
// 2). quick(tl, tr, bl, br) tells a cell's count from its corners (16 or 0) or
// -1 when its samples must be taken one by one from corner(value).
template <typename Quick, typename Corner>
uint64_t countCellRows(const float* plane, uint32_t width, uint32_t height, float threshold, const Quick& quick,
                       const Corner& corner)
{
    return countRows(
        height - 1,
        [&](uint64_t y) {
            const float* top = plane + y * width;
            const float* bottom = top + width;
            const float cellThreshold = threshold;
            const uint32_t cells = width - 1;
            uint64_t samples = 0;
            for (uint32_t x = 0; x < cells; ++x) {
                const float tl = top[x], tr = top[x + 1], bl = bottom[x], br = bottom[x + 1];
                const int side = quick(tl, tr, bl, br);
                if (side >= 0)
                    samples += uint32_t(side);
                else
                    samples += countCellSamples(corner(tl), corner(tr), corner(bl), corner(br), cellThreshold);
            }
            return samples;
        },
        width);
}

// The plain-mode coverage of component `channel` of texels `stride` floats apart,
// read in place.
float texelCoverage(const float* texels, uint32_t width, uint32_t height, uint32_t stride, uint32_t channel,
                    float scale, float threshold, float lo, float hi)
{
    const uint64_t covered = countRows(
        height,
        [&](uint64_t y) {
            const float* row = texels + y * width * stride + channel;
            uint64_t count = 0;
            for (uint64_t x = 0; x < width; ++x) {
                count += scaledValue(row[x * stride], scale, lo, hi) > threshold ? 1 : 0;
            }
            return count;
        },
        width);
    return coverageFraction(covered, uint64_t(width) * height);
}

// Order-preserving map of non-NaN floats onto unsigned keys (-0 sorts just below +0,
// which compares equal to it and scales to the same result).
inline uint32_t sortKey(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits & 0x80000000u) != 0 ? ~bits : (bits | 0x80000000u);
}

inline float keyValue(uint32_t key)
{
    const uint32_t bits = (key & 0x80000000u) != 0 ? (key & 0x7FFFFFFFu) : ~key;
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Least-significant-digit radix sort in three 11-bit passes; a pass whose digit
// is the same for every key is skipped. The result ends up in `keys`.
void radixSort(std::unique_ptr<uint32_t[]>& keys, uint64_t count)
{
    if (count < 2)
        return;
    constexpr uint32_t kBits = 11;
    constexpr uint32_t kBuckets = 1u << kBits;
    std::unique_ptr<uint32_t[]> scratch(new uint32_t[count]);
    std::unique_ptr<uint64_t[]> histograms(new uint64_t[3 * kBuckets]());
    for (uint64_t i = 0; i < count; ++i) {
        const uint32_t key = keys[i];
        ++histograms[key & (kBuckets - 1)];
        ++histograms[kBuckets + ((key >> kBits) & (kBuckets - 1))];
        ++histograms[2 * kBuckets + (key >> (2 * kBits))];
    }
    for (uint32_t pass = 0; pass < 3; ++pass) {
        uint64_t* histogram = histograms.get() + pass * kBuckets;
        const uint32_t shift = pass * kBits;
        if (histogram[(keys[0] >> shift) & (kBuckets - 1)] == count)
            continue;
        uint64_t position = 0;
        for (uint32_t b = 0; b < kBuckets; ++b) {
            const uint64_t n = histogram[b];
            histogram[b] = position;
            position += n;
        }
        const uint32_t* source = keys.get();
        uint32_t* target = scratch.get();
        for (uint64_t i = 0; i < count; ++i) {
            const uint32_t key = source[i];
            target[histogram[(key >> shift) & (kBuckets - 1)]++] = key;
        }
        keys.swap(scratch);
    }
}

// For a non-decreasing map f of the floats: the least value v with f(v) >= bound,
// and the largest with f(v) <= bound, by bisection over the ordered keys of the
// non-NaN floats; NaN when there is none, so that no comparison with it holds.
template <typename Map>
float leastValueScaledTo(float bound, const Map& f)
{
    uint32_t begin = sortKey(-std::numeric_limits<float>::infinity());
    uint32_t end = sortKey(std::numeric_limits<float>::infinity()) + 1;
    if (!(f(keyValue(end - 1)) >= bound))
        return std::numeric_limits<float>::quiet_NaN();
    while (begin < end) {
        const uint32_t mid = begin + (end - begin) / 2;
        if (f(keyValue(mid)) >= bound)
            end = mid;
        else
            begin = mid + 1;
    }
    return keyValue(begin);
}

template <typename Map>
float largestValueScaledTo(float bound, const Map& f)
{
    uint32_t begin = sortKey(-std::numeric_limits<float>::infinity());
    uint32_t end = sortKey(std::numeric_limits<float>::infinity()) + 1;
    if (!(f(keyValue(begin)) <= bound))
        return std::numeric_limits<float>::quiet_NaN();
    // The first key whose value maps above the bound, less one.
    while (begin < end) {
        const uint32_t mid = begin + (end - begin) / 2;
        if (f(keyValue(mid)) > bound)
            end = mid;
        else
            begin = mid + 1;
    }
    return keyValue(begin - 1);
}

// The threshold list used when none is given, built once per process.
const std::vector<float>& defaultThresholds()
{
    static const std::vector<float> thresholds{0.5f};
    return thresholds;
}

}  // namespace

namespace {

void extractChannelInto(const float* source, uint64_t count, uint32_t stride, uint32_t channel, float* out)
{
    if (channel >= stride) {
        std::fill(out, out + count, 0.0f);
        return;
    }
    parallelFor(count, kTexelsPerTask, [&](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i)
            out[i] = source[i * stride + channel];
    });
}

}  // namespace

std::unique_ptr<float[]> extractChannel(const float* source, uint32_t width, uint32_t height, uint32_t stride,
                                        uint32_t channel)
{
    const uint64_t count = uint64_t(width) * height;
    std::unique_ptr<float[]> plane(new float[count]);
    extractChannelInto(source, count, stride, channel, plane.get());
    return plane;
}

float computeAlphaCoverage(const float* values, uint32_t width, uint32_t height, float scale, float threshold,
                           bool bilinear, float lo, float hi)
{
    if (!bilinear)
        return texelCoverage(values, width, height, 1, 0, scale, threshold, lo, hi);
    if (width < 2 || height < 2)
        return std::numeric_limits<float>::quiet_NaN();
    const uint64_t samples = countCellRows(
        values, width, height, threshold, [](float, float, float, float) { return -1; },
        [scale, lo, hi](float v) { return scaledValue(v, scale, lo, hi); });
    return coverageFraction(samples, 16 * uint64_t(width - 1) * (height - 1));
}

CoverageCounter::CoverageCounter(const float* values, uint32_t width, uint32_t height, float threshold, bool bilinear,
                                 float lo, float hi)
    : values(values), width(width), height(height), threshold(threshold), bilinear(bilinear), lo(lo), hi(hi)
{
    if (bilinear) {
        const uint64_t count = uint64_t(width) * height;
        finiteValues = true;
        for (uint64_t i = 0; i < count && finiteValues; ++i)
            finiteValues = std::isfinite(values[i]);
        return;
    }
    const uint64_t count = uint64_t(width) * height;
    uint64_t inRange = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const float v = values[i];
        if (lo <= v && v < hi)
            ++inRange;
        else if (v > threshold)
            ++aboveOutsideRange;
    }
    sortedKeys.reset(new uint32_t[std::max<uint64_t>(1, inRange)]);
    uint32_t* keys = sortedKeys.get();
    for (uint64_t i = 0; i < count; ++i) {
        const float v = values[i];
        if (lo <= v && v < hi)
            *keys++ = sortKey(v);
    }
    sortedCount = inRange;
    radixSort(sortedKeys, sortedCount);
}

CoverageCounter::~CoverageCounter() = default;

uint64_t CoverageCounter::countPlain(float scale) const
{
    // First sorted value whose scaled value passes; every later one passes too.
    uint64_t begin = 0;
    uint64_t end = sortedCount;
    while (begin < end) {
        const uint64_t mid = begin + (end - begin) / 2;
        if (scaledValue(keyValue(sortedKeys[mid]), scale, lo, hi) > threshold)
            end = mid;
        else
            begin = mid + 1;
    }
    return aboveOutsideRange + (sortedCount - begin);
}

float CoverageCounter::coverage(float scale)
{
    if (!bilinear) {
        // The monotony the search relies on holds for scales >= 0 only.
        if (!(scale >= 0.0f))
            return computeAlphaCoverage(values, width, height, scale, threshold, false, lo, hi);
        return coverageFraction(countPlain(scale), uint64_t(width) * height);
    }
    if (width < 2 || height < 2)
        return std::numeric_limits<float>::quiet_NaN();

    // A sample is a convex combination of the corners; its rounding error stays
    // below 5 units in the last place of the largest corner (two products, three
    // sums), plus underflow: 1e-6 of the magnitude and 1e-37. Beyond that margin
    // every sample of the cell falls on the same side of the threshold. For
    // corners in [-1, 1] the margin is below 2e-6: any cell whose least corner
    // reaches `upper` has every sample above the threshold, and any whose
    // largest corner stays at or below `lower` none.
    const double t = threshold;
    float upper = float(t + 2e-6);
    if (double(upper) < t + 2e-6)
        upper = std::nextafter(upper, std::numeric_limits<float>::infinity());
    float lower = float(t - 2e-6);
    if (double(lower) > t - 2e-6)
        lower = std::nextafter(lower, -std::numeric_limits<float>::infinity());
    // 16 (all above), 0 (none) or -1 (to be sampled) for a cell's least and
    // largest scaled corner, both finite.
    auto sideOf = [upper, lower, t](float least, float most) -> int {
        if (least >= -1.0f && most <= 1.0f) {
            if (least >= upper)
                return 16;
            if (most <= lower)
                return 0;
            return -1;
        }
        const double margin = 1e-6 * std::max(std::fabs(double(least)), std::fabs(double(most))) + 1e-37;
        if (double(least) - margin > t)
            return 16;
        if (double(most) + margin <= t)
            return 0;
        return -1;
    };

    if (finiteValues && scale >= 0.0f) {
        // Scaling is then non-decreasing in the value: a cell's least and
        // largest scaled corners are its least and largest values scaled, and
        // the tests on them become tests on the values against bounds found once.
        const float low = lo, high = hi;
        auto scaled = [scale, low, high](float v) { return scaledValue(v, scale, low, high); };
        const float allAboveFrom = leastValueScaledTo(std::max(upper, -1.0f), scaled);
        const float allAboveTo = largestValueScaledTo(1.0f, scaled);
        const float noneFrom = leastValueScaledTo(-1.0f, scaled);
        const float noneTo = largestValueScaledTo(std::min(lower, 1.0f), scaled);
        const uint64_t samples = countCellRows(
            values, width, height, threshold,
            [&](float tl, float tr, float bl, float br) {
                const float least = std::min(std::min(tl, tr), std::min(bl, br));
                const float most = std::max(std::max(tl, tr), std::max(bl, br));
                if (least >= allAboveFrom && most <= allAboveTo)
                    return 16;
                if (most <= noneTo && least >= noneFrom)
                    return 0;
                return sideOf(scaled(least), scaled(most));
            },
            scaled);
        return coverageFraction(samples, 16 * uint64_t(width - 1) * (height - 1));
    }

    // Otherwise each texel's scaled value once (a texel is a corner of up to
    // four cells), the cells with a NaN or an infinity sampled one by one.
    const uint64_t count = uint64_t(width) * height;
    if (!scaledPlane)
        scaledPlane.reset(new float[count]);
    float* scaledValues = scaledPlane.get();
    parallelFor(count, kTexelsPerTask, [&, scale](uint64_t begin, uint64_t end) {
        const float* in = values;
        const float low = lo, high = hi;
        for (uint64_t i = begin; i < end; ++i)
            scaledValues[i] = scaledValue(in[i], scale, low, high);
    });
    const uint64_t samples = countCellRows(
        scaledValues, width, height, threshold,
        [&](float tl, float tr, float bl, float br) {
            if (!(std::isfinite(tl) && std::isfinite(tr) && std::isfinite(bl) && std::isfinite(br)))
                return -1;
            return sideOf(std::min(std::min(tl, tr), std::min(bl, br)), std::max(std::max(tl, tr), std::max(bl, br)));
        },
        [](float v) { return v; });
    return coverageFraction(samples, 16 * uint64_t(width - 1) * (height - 1));
}

float findAlphaScaleWith(const std::function<float(float)>& coverageAt, float targetCoverage)
{
    float scale = 1.0f;
    float lower = 0.0f;
    float upper = 4.0f;
    float bestScale = 1.0f;
    float bestError = FLT_MAX;
    for (uint32_t step = 0; step < 15; ++step) {
        const float coverage = coverageAt(scale);
        const float error = std::fabs(coverage - targetCoverage);
        if (error < bestError) {
            bestError = error;
            bestScale = scale;
        }
        if (targetCoverage > coverage)
            lower = scale;
        else if (coverage > targetCoverage)
            upper = scale;
        else
            break;  // equal, or a NaN on either side
        scale = (upper + lower) * 0.5f;
    }
    return bestScale;
}

float findAlphaScale(const float* values, uint32_t width, uint32_t height, float targetCoverage, float threshold,
                     bool bilinear, float lo, float hi)
{
    // The first step measures scale 1 and often ends the search (a level that is
    // its own reference, a level already right): one scan, no sort. (Counting
    // between texel centres needs no sort.)
    std::unique_ptr<CoverageCounter> counter;
    if (bilinear)
        counter = std::make_unique<CoverageCounter>(values, width, height, threshold, bilinear, lo, hi);
    return findAlphaScaleWith(
        [&](float scale) {
            if (!counter && scale == 1.0f) {
                return computeAlphaCoverage(values, width, height, scale, threshold, bilinear, lo, hi);
            }
            if (!counter) {
                counter = std::make_unique<CoverageCounter>(values, width, height, threshold, bilinear, lo, hi);
            }
            return counter->coverage(scale);
        },
        targetCoverage);
}

std::vector<CoverageRange> planCoverageRanges(const std::vector<float>& sorted)
{
    std::vector<CoverageRange> nodes;
    if (sorted.empty())
        return nodes;
    nodes.reserve(sorted.size());
    nodes.push_back({0.0f, 1.0f, 0, uint32_t(sorted.size() - 1), 0.0f, 0.0f, 0});
    for (size_t n = 0; n < nodes.size(); ++n) {
        CoverageRange& node = nodes[n];
        node.middle = node.first + (node.last - node.first) / 2;
        node.threshold = sorted[node.middle];
        const float half = (node.hi - node.lo) * 0.5f;
        const CoverageRange current = node;  // appending may move the nodes
        if (current.first < current.middle) {
            nodes.push_back({current.lo, current.lo + half, current.first, current.middle - 1, 0.0f, 0.0f, 0});
        }
        if (current.middle < current.last) {
            nodes.push_back({current.hi - half, current.hi, current.middle + 1, current.last, 0.0f, 0.0f, 0});
        }
    }
    return nodes;
}

bool checkAlphaCoverageThresholds(const std::vector<float>& thresholds)
{
    for (float threshold : thresholds) {
        if (!std::isfinite(threshold)) {
            Log::getInstance().error("Error: Mipmap alpha boost thresholds must be finite numbers.\n");
            return false;
        }
    }
    return true;
}

void preserveAlphaCoverage(FloatImage& image, const FloatImage& reference, uint32_t channel,
                           const std::vector<float>& thresholds)
{
    const bool bilinear = thresholds.empty();
    std::vector<float> sorted;
    for (float threshold : bilinear ? defaultThresholds() : thresholds) {
        // Refused by checkAlphaCoverageThresholds; never let one reach the sort.
        if (std::isfinite(threshold))
            sorted.push_back(threshold);
    }
    std::sort(sorted.begin(), sorted.end());
    // Levels are 2D; a channel the image lacks cannot be written.
    if (sorted.empty() || !image.data || !reference.data || channel >= image.channels || image.depth != 1)
        return;

    // Per-texel coverage reads the channel in place; coverage between texel
    // centres wants a plane of its own.
    std::vector<CoverageRange> nodes = planCoverageRanges(sorted);
    const bool referenceHasChannel = channel < reference.channels;
    std::unique_ptr<float[]> referencePlane;
    if (bilinear || !referenceHasChannel) {
        referencePlane =
            extractChannel(reference.data.get(), reference.width, reference.height, reference.channels, channel);
    }
    for (CoverageRange& node : nodes) {
        if (bilinear) {
            node.targetCoverage = CoverageCounter(referencePlane.get(), reference.width, reference.height,
                                                  node.threshold, true, 0.0f, 1.0f)
                                      .coverage(1.0f);
        } else if (referenceHasChannel) {
            node.targetCoverage = texelCoverage(reference.data.get(), reference.width, reference.height,
                                                reference.channels, channel, 1.0f, node.threshold, 0.0f, 1.0f);
        } else {
            node.targetCoverage = computeAlphaCoverage(referencePlane.get(), reference.width, reference.height, 1.0f,
                                                       node.threshold, false, 0.0f, 1.0f);
        }
    }

    // One plane buffer for every level and node; a one-channel image is its own plane.
    const uint32_t channels = image.channels;
    const bool ownPlane = channels == 1 && channel == 0;
    std::unique_ptr<float[]> planeBuffer;
    if (!ownPlane)
        planeBuffer.reset(new float[uint64_t(image.width) * image.height]);
    for (uint64_t chainLevel = (&image == &reference) ? 1 : 0; chainLevel <= image.mipCount; ++chainLevel) {
        const uint32_t level = uint32_t(chainLevel);
        const uint32_t width = mipDimension(image.width, level);
        const uint32_t height = mipDimension(image.height, level);
        float* levelData = getLevelData(image, level);
        const uint64_t texels = uint64_t(width) * height;
        for (const CoverageRange& node : nodes) {
            // Each node sees the values as the nodes before it left them. The
            // search's first step, at scale 1, often ends it (as for a level that
            // is its own reference); per texel it reads the level in place.
            if (!bilinear) {
                const float coverage =
                    texelCoverage(levelData, width, height, channels, channel, 1.0f, node.threshold, node.lo, node.hi);
                if (!(node.targetCoverage > coverage) && !(coverage > node.targetCoverage))
                    continue;
            }
            const float* plane = levelData;
            if (!ownPlane) {
                extractChannelInto(levelData, texels, channels, channel, planeBuffer.get());
                plane = planeBuffer.get();
            }
            const float scale =
                findAlphaScale(plane, width, height, node.targetCoverage, node.threshold, bilinear, node.lo, node.hi);
            if (scale == 1.0f)
                continue;  // v * 1 leaves every value of [lo, hi) as it is
            parallelFor(texels, kTexelsPerTask, [&](uint64_t begin, uint64_t end) {
                for (uint64_t i = begin; i < end; ++i) {
                    float& value = levelData[i * channels + channel];
                    value = scaledValue(value, scale, node.lo, node.hi);
                }
            });
        }
    }
}

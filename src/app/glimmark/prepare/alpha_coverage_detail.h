// Inside the alpha-coverage preservation: the tree of thresholds and the fast
// form of the coverage search, kept beside the plain rescanning
// computeAlphaCoverage so that tests can hold the two to the same bits.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// One node of the tree of thresholds: the threshold sorted[middle] rescales the
// values in [lo, hi); the node and its descendants cover sorted[first..last].
struct CoverageRange {
    float lo;
    float hi;
    uint32_t first;
    uint32_t last;
    float threshold;
    float targetCoverage;  // the reference's coverage at threshold; 0 until measured
    uint32_t middle;
};

// The nodes for thresholds sorted ascending (at least one), in the order made:
// the median governs [0, 1), the medians of the lower and upper halves the lower
// and upper half of its interval, and so on down.
std::vector<CoverageRange> planCoverageRanges(const std::vector<float>& sorted);

// Answers computeAlphaCoverage(values, width, height, scale, threshold, bilinear,
// lo, hi) for many scales of one plane, bit for bit, without rescanning it:
// - plain mode sorts the values inside [lo, hi) once. For a scale >= 0 the
//   scaled value is non-decreasing in the value, so "scaled value > threshold"
//   holds for a suffix of them, found by binary search with that very
//   comparison; values outside [lo, hi) are counted once.
// - bilinear mode counts a cell's 16 samples at once when its four corners all
//   lie beyond the threshold by more than the samples' rounding error, and
//   evaluates the samples one by one otherwise. Rows are split over threads;
//   the counts are integers, so their order of addition does not matter.
//   With a NaN or an infinity among the values it keeps a plane of scaled
//   values (width x height floats) while it lives.
// The values must outlive the counter and must not change while it is used.
class CoverageCounter {
public:
    CoverageCounter(const float* values, uint32_t width, uint32_t height, float threshold, bool bilinear, float lo,
                    float hi);
    ~CoverageCounter();
    CoverageCounter(const CoverageCounter&) = delete;
    CoverageCounter& operator=(const CoverageCounter&) = delete;

    float coverage(float scale);

private:
    uint64_t countPlain(float scale) const;

    const float* values;
    uint32_t width;
    uint32_t height;
    float threshold;
    bool bilinear;
    float lo;
    float hi;
    // Plain mode: the order-preserving keys of the values inside [lo, hi), sorted.
    std::unique_ptr<uint32_t[]> sortedKeys;
    uint64_t sortedCount = 0;
    uint64_t aboveOutsideRange = 0;  // values outside [lo, hi) above the threshold
    // Bilinear mode: whether every value is finite (then a cell's least and
    // largest scaled corners come from its least and largest values), else the
    // scaled values of the current evaluation.
    bool finiteValues = false;
    std::unique_ptr<float[]> scaledPlane;
};

// The bisection of findAlphaScale over any way of measuring the coverage at a scale.
float findAlphaScaleWith(const std::function<float(float)>& coverageAt, float targetCoverage);

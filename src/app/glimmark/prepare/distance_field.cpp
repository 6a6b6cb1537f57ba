// Signed distance fields by the anti-aliased Euclidean distance transform
// (S. Gustavson and R. Strand, "Anti-aliased Euclidean distance transform",
// Pattern Recognition Letters 32(2), 2011): sub-texel edge distances estimated
// from coverage and its gradient, propagated by 8-neighbour raster sweeps that
// carry each texel's offset to its nearest edge texel.
#include "app/glimmark/prepare/distance_field.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "app/glimmark/prepare/alpha_coverage.h"
#include "app/glimmark/prepare/distance_field_detail.h"
#include "app/glimmark/prepare/mip_chain.h"
#include "base/log/log.h"
#include "base/thread/parallel_for.h"

namespace {

constexpr uint64_t kTexelsPerTask = 1u << 16;

// The distance from a texel centre to an edge of direction (gx, gy) through a
// texel of coverage a; `length` is sqrt(gx * gx + gy * gy).
inline float edgeDistanceWithLength(float gx, float gy, float length, float a)
{
    if (std::fabs(gx) <= 1e-5f || std::fabs(gy) <= 1e-5f)
        return 0.5f - a;
    gx = gx / length;
    gy = gy / length;
    float p = std::fabs(gx);
    float q = std::fabs(gy);
    if (p < q)
        std::swap(p, q);
    const float a1 = 0.5f * q / p;
    if (a < a1)
        return 0.5f * (p + q) - std::sqrt(2.0f * p * q * a);
    if (a < 1.0f - a1)
        return (0.5f - a) * p;
    return std::sqrt(2.0f * p * q * (1.0f - a)) - 0.5f * (p + q);
}

float edgeDistance(float gx, float gy, float a)
{
    if (std::fabs(gx) <= 1e-5f || std::fabs(gy) <= 1e-5f)
        return 0.5f - a;
    return edgeDistanceWithLength(gx, gy, std::sqrt(gx * gx + gy * gy), a);
}

// The unit gradient of the coverage at texel (x, y) when it is an interior edge
// texel (0 < a < 1), from a 3 x 3 Sobel-like stencil weighted by sqrt(2);
// (0, 0) for border texels and texels of coverage 0 or 1. A pure function of
// the coverage, so it is computed where it is needed rather than stored.
void edgeGradient(const float* values, int64_t width, int64_t height, int64_t x, int64_t y, float& gradientX,
                  float& gradientY)
{
    gradientX = 0.0f;
    gradientY = 0.0f;
    if (x < 1 || x >= width - 1 || y < 1 || y >= height - 1)
        return;
    const int64_t i = y * width + x;
    const float a = values[i];
    if (!(a > 0.0f && a < 1.0f))
        return;
    const float s = 1.4142135f;
    const float al = values[i - width - 1], above = values[i - width], ar = values[i - width + 1];
    const float left = values[i - 1], right = values[i + 1];
    const float bl = values[i + width - 1], below = values[i + width], br = values[i + width + 1];
    float gx = (ar + br + s * right) - (al + bl + s * left);
    float gy = (bl + br + s * below) - (al + ar + s * above);
    const float lengthSquared = gx * gx + gy * gy;
    if (lengthSquared > 0.0f) {
        const float length = std::sqrt(lengthSquared);
        gx = gx / length;
        gy = gy / length;
    }
    gradientX = gx;
    gradientY = gy;
}

// The working arrays of one transform, allocated before any thread starts so
// that an allocation failure surfaces on the calling thread. Offsets are 16-bit
// while every side fits them (at most 32768 texels), else 32-bit: the offsets
// and therefore the results are the same, only the memory differs.
struct TransformArrays {
    std::unique_ptr<int16_t[]> offsetX16;
    std::unique_ptr<int16_t[]> offsetY16;
    std::unique_ptr<int32_t[]> offsetX32;
    std::unique_ptr<int32_t[]> offsetY32;
    std::unique_ptr<float[]> distance;
    std::unique_ptr<uint64_t[]> rowStamps;  // 3 per row, see Sweep

    TransformArrays(uint32_t width, uint32_t height)
    {
        const uint64_t count = uint64_t(width) * height;
        rowStamps.reset(new uint64_t[3 * uint64_t(height)]);
        if (width <= 32768 && height <= 32768) {
            offsetX16.reset(new int16_t[count]);
            offsetY16.reset(new int16_t[count]);
        } else {
            offsetX32.reset(new int32_t[count]);
            offsetY32.reset(new int32_t[count]);
        }
        distance.reset(new float[count]);
    }
};

// Signed 64-bit indices throughout: a level one texel wide or high has rows and
// columns "before the first", which unsigned arithmetic would wrap.
// kSkipRepeats passes over work whose outcome is known, to the same result as
// the plain form (false), which does every step as written:
// - a candidate that repeats a texel's own offset (it was computed exactly so);
// - a row whose pass would read nothing that changed since that pass last went
//   over it without changing anything (it would go the same way again); a
//   forward pass reads a row and the one above, a backward pass a row and the
//   one below;
// and reuses an offset's length for its direction.
template <typename Offset, bool kSkipRepeats>
class Sweep {
public:
    Sweep(const float* coverage, int64_t width, int64_t height, Offset* offsetX, Offset* offsetY, float* distance,
          uint64_t* rowStamps)
        : coverage(coverage),
          width(width),
          height(height),
          offsetX(offsetX),
          offsetY(offsetY),
          distance(distance),
          changedAt(rowStamps),
          forwardAt(rowStamps + height),
          backwardAt(rowStamps + 2 * height)
    {
    }

    void run()
    {
        initialise();
        std::fill(changedAt, changedAt + 3 * height, 0);
        do {
            changed = false;
            for (int64_t y = 1; y < height; ++y) {
                if (kSkipRepeats && unchangedSince(forwardAt[y], y, y - 1))
                    continue;
                forwardAt[y] = ++stamp;
                rowChanged = false;
                forwardRow(y);
                if (rowChanged)
                    changedAt[y] = stamp;
            }
            for (int64_t y = height - 2; y >= 0; --y) {
                if (kSkipRepeats && unchangedSince(backwardAt[y], y, y + 1))
                    continue;
                backwardAt[y] = ++stamp;
                rowChanged = false;
                backwardRow(y);
                if (rowChanged)
                    changedAt[y] = stamp;
            }
        } while (changed);
    }

private:
    // Rows `row` and `other` unchanged since a pass went over `row` (at `since`,
    // 0 for never) and changed nothing; a change made by that very pass bears
    // its stamp and keeps the row due.
    bool unchangedSince(uint64_t since, int64_t row, int64_t other) const
    {
        return since != 0 && changedAt[row] < since && changedAt[other] < since;
    }

    void initialise()
    {
        const int64_t count = width * height;
        for (int64_t i = 0; i < count; ++i) {
            offsetX[i] = 0;
            offsetY[i] = 0;
            const float c = coverage[i];
            if (!(c > 0.0f))
                distance[i] = 100000.0f;
            else if (c >= 1.0f)
                distance[i] = 0.0f;
            else
                distance[i] = edgeDistanceAt(i, c);
        }
    }

    // edgeDistance along the coverage gradient at texel i.
    float edgeDistanceAt(int64_t i, float a) const
    {
        float gx, gy;
        edgeGradient(coverage, width, height, i % width, i / width, gx, gy);
        return edgeDistance(gx, gy, a);
    }

    // Texel i takes the nearest edge of neighbour n = i + (dx, dy) when that is
    // nearer than its own by more than 1e-4, which bounds the repetition.
    inline void tryNeighbour(int64_t i, int64_t n, int32_t dx, int32_t dy)
    {
        const int32_t nox = offsetX[n];
        const int32_t noy = offsetY[n];
        // Offsets always lead to a texel of the level: e is n's own nearest edge.
        const int64_t e = n - nox - int64_t(noy) * width;
        const int32_t ox = nox - dx;
        const int32_t oy = noy - dy;
        // The same edge texel by the same offset as i already has: the candidate
        // would be computed exactly as i's distance was, and is not below it.
        // (Offset 0 is excluded: an untouched uncovered texel still holds its
        // start value, above the candidate 10000.)
        if (kSkipRepeats && ox == offsetX[i] && oy == offsetY[i] && (ox | oy) != 0)
            return;
        float a = coverage[e];
        float candidate;
        if (!(a > 0.0f)) {
            candidate = 10000.0f;
        } else {
            if (a > 1.0f)
                a = 1.0f;
            const float fx = float(ox);
            const float fy = float(oy);
            const float length = std::sqrt(fx * fx + fy * fy);
            if (length > 1e-5f) {
                // The offset's length is also the one that normalises its direction.
                candidate =
                    length + (kSkipRepeats ? edgeDistanceWithLength(fx, fy, length, a) : edgeDistance(fx, fy, a));
            } else {
                candidate = length + edgeDistanceAt(e, a);
            }
        }
        if (candidate < distance[i] - 1e-4f) {
            distance[i] = candidate;
            offsetX[i] = Offset(ox);
            offsetY[i] = Offset(oy);
            changed = true;
            rowChanged = true;
        }
    }

    void forwardRow(int64_t y)
    {
        const int64_t row = y * width;
        // First column: up, up-right.
        int64_t i = row;
        if (distance[i] > 0.0f) {
            tryNeighbour(i, i - width, 0, -1);
            if (width > 1)
                tryNeighbour(i, i - width + 1, 1, -1);
        }
        if (width < 2)
            return;
        // Middle: left, up-left, up, up-right.
        for (int64_t x = 1; x < width - 1; ++x) {
            i = row + x;
            if (distance[i] > 0.0f) {
                tryNeighbour(i, i - 1, -1, 0);
                tryNeighbour(i, i - width - 1, -1, -1);
                tryNeighbour(i, i - width, 0, -1);
                tryNeighbour(i, i - width + 1, 1, -1);
            }
        }
        // Last column: left, up-left, up.
        i = row + width - 1;
        if (distance[i] > 0.0f) {
            tryNeighbour(i, i - 1, -1, 0);
            tryNeighbour(i, i - width - 1, -1, -1);
            tryNeighbour(i, i - width, 0, -1);
        }
        // Back along the row: right.
        for (int64_t x = width - 2; x >= 0; --x) {
            i = row + x;
            if (distance[i] > 0.0f)
                tryNeighbour(i, i + 1, 1, 0);
        }
    }

    void backwardRow(int64_t y)
    {
        const int64_t row = y * width;
        // Last column: down, down-left.
        int64_t i = row + width - 1;
        if (distance[i] > 0.0f) {
            tryNeighbour(i, i + width, 0, 1);
            if (width > 1)
                tryNeighbour(i, i + width - 1, -1, 1);
        }
        if (width < 2)
            return;
        // Middle, right to left: right, down-right, down, down-left.
        for (int64_t x = width - 2; x >= 1; --x) {
            i = row + x;
            if (distance[i] > 0.0f) {
                tryNeighbour(i, i + 1, 1, 0);
                tryNeighbour(i, i + width + 1, 1, 1);
                tryNeighbour(i, i + width, 0, 1);
                tryNeighbour(i, i + width - 1, -1, 1);
            }
        }
        // First column: right, down-right, down.
        i = row;
        if (distance[i] > 0.0f) {
            tryNeighbour(i, i + 1, 1, 0);
            tryNeighbour(i, i + width + 1, 1, 1);
            tryNeighbour(i, i + width, 0, 1);
        }
        // Back along the row: left.
        for (int64_t x = 1; x < width; ++x) {
            i = row + x;
            if (distance[i] > 0.0f)
                tryNeighbour(i, i - 1, -1, 0);
        }
    }

    const float* coverage;
    const int64_t width;
    const int64_t height;
    Offset* offsetX;
    Offset* offsetY;
    float* distance;
    uint64_t* changedAt;  // per row: the stamp of the pass that last changed it
    uint64_t* forwardAt;  // per row: the stamp of its last forward pass
    uint64_t* backwardAt;
    uint64_t stamp = 0;
    bool changed = false;
    bool rowChanged = false;
};

// One unsigned transform: distances from every texel to the shape's edge,
// 0 inside the shape; negative results and NaN become 0.
template <bool kSkipRepeats>
void distanceToEdge(const float* coverage, uint32_t width, uint32_t height, TransformArrays& arrays)
{
    if (arrays.offsetX16) {
        Sweep<int16_t, kSkipRepeats>(coverage, width, height, arrays.offsetX16.get(), arrays.offsetY16.get(),
                                     arrays.distance.get(), arrays.rowStamps.get())
            .run();
    } else {
        Sweep<int32_t, kSkipRepeats>(coverage, width, height, arrays.offsetX32.get(), arrays.offsetY32.get(),
                                     arrays.distance.get(), arrays.rowStamps.get())
            .run();
    }
    float* distance = arrays.distance.get();
    const uint64_t count = uint64_t(width) * height;
    for (uint64_t i = 0; i < count; ++i) {
        if (!(distance[i] >= 0.0f))
            distance[i] = 0.0f;
    }
}

template <bool kSkipRepeats>
void signedDistanceField(uint32_t width, uint32_t height, float* values)
{
    const uint64_t count = uint64_t(width) * height;
    if (count == 0)
        return;
    // The outside and inside transforms are independent: one thread each.
    std::unique_ptr<float[]> inverted(new float[count]);
    TransformArrays outside(width, height);
    TransformArrays inside(width, height);
    for (uint64_t i = 0; i < count; ++i)
        inverted[i] = 1.0f - values[i];
    parallelFor(2, 1, [&](uint64_t begin, uint64_t end) {
        for (uint64_t which = begin; which < end; ++which) {
            if (which == 0)
                distanceToEdge<kSkipRepeats>(values, width, height, outside);
            else
                distanceToEdge<kSkipRepeats>(inverted.get(), width, height, inside);
        }
    });
    const float* out = outside.distance.get();
    const float* in = inside.distance.get();
    for (uint64_t i = 0; i < count; ++i)
        values[i] = out[i] - in[i];
}

// Runs tasks of the given costs on up to getParallelThreadCount() threads, each
// thread taking a fixed share (largest task first onto the least loaded thread).
// The tasks write disjoint results, so the sharing changes no value.
void runBalanced(const std::vector<uint64_t>& costs, const std::function<void(uint64_t task)>& run)
{
    const uint64_t threads = std::min<uint64_t>(getParallelThreadCount(), costs.size());
    if (threads == 0)
        return;
    std::vector<uint64_t> order(costs.size());
    for (uint64_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) { return costs[a] > costs[b]; });
    std::vector<std::vector<uint64_t>> shares(threads);
    std::vector<uint64_t> loads(threads, 0);
    for (uint64_t task : order) {
        const uint64_t least = uint64_t(std::min_element(loads.begin(), loads.end()) - loads.begin());
        shares[least].push_back(task);
        loads[least] += std::max<uint64_t>(1, costs[task]);
    }
    parallelFor(threads, 1, [&](uint64_t begin, uint64_t end) {
        for (uint64_t share = begin; share < end; ++share) {
            for (uint64_t task : shares[share])
                run(task);
        }
    });
}

// 1 - (W + d) / (2W): 1 at d = -W, 0.5 on the edge, 0 at d = +W.
inline float mapDistance(float distance, float W) { return 1.0f - (W + distance) / (2.0f * W); }

// The raw distance of a value that mapDistance made with W.
inline float unmapDistance(float value, float W) { return -((value - 1.0f) * 2.0f * W + W); }

// Level sizes of a one-channel field image with the image's width, height and levels.
std::unique_ptr<FloatImage> newFieldImage(const FloatImage& image)
{
    auto field = std::make_unique<FloatImage>();
    field->width = image.width;
    field->height = image.height;
    field->depth = 1;
    field->mipCount = image.mipCount;
    field->channels = 1;
    field->unormSource = 1;
    field->bgrOrder = 0;
    field->data.reset(new float[mipChainTexelCount(image.width, image.height, 1, image.mipCount)]);
    return field;
}

bool checkDistanceFieldWidth(float W)
{
    if (std::isfinite(W) && W > 0.0f)
        return true;
    Log::getInstance().error("Error: Distance field width must be a finite positive number.\n");
    return false;
}

}  // namespace

void computeDistanceField(uint32_t width, uint32_t height, float* values)
{
    signedDistanceField<true>(width, height, values);
}

void computeDistanceFieldPlain(uint32_t width, uint32_t height, float* values)
{
    signedDistanceField<false>(width, height, values);
}

void computeSignedDistances(const float* coverage, uint32_t width, uint32_t height, float* result)
{
    std::memcpy(result, coverage, uint64_t(width) * height * sizeof(float));
    computeDistanceField(width, height, result);
}

namespace {

void reduceField(const float* coverage, const float* distances, uint32_t width, uint32_t height, uint32_t factor,
                 float* result, bool tabulate)
{
    if (factor <= 1) {
        std::memcpy(result, distances, uint64_t(width) * height * sizeof(float));
        return;
    }
    const uint64_t f = factor;
    const uint64_t outWidth = width / f;
    const uint64_t outHeight = height / f;
    if (outWidth == 0 || outHeight == 0)
        return;
    const float meanScale = 1.0f / float(f * f);
    const float factorFloat = float(f);
    const float toOutput = 1.0f / factorFloat;

    // The distance from a block's centre to a ring texel, r = sqrt(dx^2 + dy^2)
    // with dx = (column + 0.5) - (x + 0.5) f, depends on the texel's place
    // relative to the block only, as long as those terms are exact floats: then
    // r is computed once per place, bit for bit as per texel. Rows of the ring
    // above and below the block have f + 8 places, the block's own rows 8
    // (4 left, 4 right).
    const bool exactPlaces =
        tabulate && width < (1u << 23) && height < (1u << 23) &&
        ((f & (f - 1)) == 0 || ((2 * outWidth + 1) * f <= (1u << 24) && (2 * outHeight + 1) * f <= (1u << 24)));
    const uint64_t bandWidth = f + 8;
    std::vector<float> bandR;  // rows -4..-1 then f..f+3, columns -4..f+3
    std::vector<float> sideR;  // rows 0..f-1, columns -4..-1 then f..f+3
    const float halfBlock = 0.5f * factorFloat;
    auto placeR = [&](int64_t k, int64_t j) {
        const float dx = (float(j) + 0.5f) - halfBlock;
        const float dy = (float(k) + 0.5f) - halfBlock;
        return std::sqrt(dx * dx + dy * dy);
    };
    if (exactPlaces) {
        bandR.resize(8 * bandWidth);
        sideR.resize(8 * f);
        for (int64_t band = 0; band < 8; ++band) {
            const int64_t k = band < 4 ? band - 4 : int64_t(f) + band - 4;
            for (int64_t j = -4; j < int64_t(f) + 4; ++j) {
                bandR[uint64_t(band) * bandWidth + uint64_t(j + 4)] = placeR(k, j);
            }
        }
        for (int64_t k = 0; k < int64_t(f); ++k) {
            for (int64_t side = 0; side < 8; ++side) {
                const int64_t j = side < 4 ? side - 4 : int64_t(f) + side - 4;
                sideR[uint64_t(k) * 8 + uint64_t(side)] = placeR(k, j);
            }
        }
    }

    // The ring's texels in rows, each row in one or two runs beside the block,
    // in the order of the plain scan; a run's r comes from the table or is
    // computed per texel.
    auto ringExtreme = [&](uint64_t x, uint64_t y, bool empty) {
        float e = empty ? FLT_MAX : -FLT_MAX;
        const float centreX = (float(x) + 0.5f) * factorFloat;
        const float centreY = (float(y) + 0.5f) * factorFloat;
        const uint64_t blockRow = f * y;
        const uint64_t blockColumn = f * x;
        const uint64_t rowBegin = blockRow >= 4 ? blockRow - 4 : 0;
        const uint64_t rowEnd = std::min<uint64_t>(height, blockRow + f + 4);
        const uint64_t columnBegin = blockColumn >= 4 ? blockColumn - 4 : 0;
        const uint64_t columnEnd = std::min<uint64_t>(width, blockColumn + f + 4);
        for (uint64_t row = rowBegin; row < rowEnd; ++row) {
            const float* line = distances + row * width;
            const bool rowInBlock = row >= blockRow && row < blockRow + f;
            const float dy = (float(row) + 0.5f) - centreY;
            // Runs: [begin, end) and the index of `begin` in the row's places.
            uint64_t runs[2][3];
            uint32_t runCount = 0;
            const float* places = nullptr;
            if (rowInBlock) {
                if (exactPlaces)
                    places = sideR.data() + (row - blockRow) * 8;
                if (columnBegin < blockColumn) {
                    runs[runCount][0] = columnBegin;
                    runs[runCount][1] = blockColumn;
                    runs[runCount][2] = columnBegin + 4 - blockColumn;
                    ++runCount;
                }
                if (blockColumn + f < columnEnd) {
                    runs[runCount][0] = blockColumn + f;
                    runs[runCount][1] = columnEnd;
                    runs[runCount][2] = 4;
                    ++runCount;
                }
            } else {
                if (exactPlaces) {
                    const uint64_t band = row < blockRow ? row + 4 - blockRow : row - blockRow - f + 4;
                    places = bandR.data() + band * bandWidth;
                }
                runs[0][0] = columnBegin;
                runs[0][1] = columnEnd;
                runs[0][2] = columnBegin + 4 - blockColumn;
                runCount = 1;
            }
            for (uint32_t run = 0; run < runCount; ++run) {
                const uint64_t begin = runs[run][0];
                const uint64_t end = runs[run][1];
                if (places) {
                    const float* r = places + runs[run][2];
                    if (empty) {
                        for (uint64_t c = begin; c < end; ++c) {
                            const float v = line[c] + r[c - begin];
                            if (v < e)
                                e = v;
                        }
                    } else {
                        for (uint64_t c = begin; c < end; ++c) {
                            const float v = line[c] - r[c - begin];
                            if (v > e)
                                e = v;
                        }
                    }
                } else {
                    for (uint64_t c = begin; c < end; ++c) {
                        const float dx = (float(c) + 0.5f) - centreX;
                        const float r = std::sqrt(dx * dx + dy * dy);
                        if (empty) {
                            const float v = line[c] + r;
                            if (v < e)
                                e = v;
                        } else {
                            const float v = line[c] - r;
                            if (v > e)
                                e = v;
                        }
                    }
                }
            }
        }
        return e;
    };

    parallelFor(outHeight, std::max<uint64_t>(1, kTexelsPerTask / std::max<uint64_t>(1, outWidth * f * f)),
                [&](uint64_t beginRow, uint64_t endRow) {
                    for (uint64_t y = beginRow; y < endRow; ++y) {
                        for (uint64_t x = 0; x < outWidth; ++x) {
                            float sum = 0.0f;
                            for (uint64_t row = f * y; row < f * y + f; ++row) {
                                const float* line = coverage + row * width;
                                for (uint64_t column = f * x; column < f * x + f; ++column)
                                    sum += line[column];
                            }
                            const float m = sum * meanScale;
                            float e;
                            if (m > 0.0f && m < 1.0f) {
                                e = (factorFloat * 0.5f) * ((1.0f - m) * 2.0f - 1.0f);
                            } else {
                                // Outside (or inside) the shape throughout: the nearest (or
                                // farthest) edge seen from the texels of a 4-texel ring.
                                e = ringExtreme(x, y, std::fabs(m) < 1e-9f);
                            }
                            result[y * outWidth + x] = e * toOutput;
                        }
                    }
                });
}

}  // namespace

void downsampleDistanceField(const float* coverage, const float* distances, uint32_t width, uint32_t height,
                             uint32_t factor, float* result)
{
    reduceField(coverage, distances, width, height, factor, result, true);
}

void downsampleDistanceFieldPlain(const float* coverage, const float* distances, uint32_t width, uint32_t height,
                                  uint32_t factor, float* result)
{
    reduceField(coverage, distances, width, height, factor, result, false);
}

std::unique_ptr<FloatImage> buildDistanceFieldMips(const FloatImage& image, const FloatImage& reference,
                                                   const float* plane, float W, uint32_t channel, bool hasLevels)
{
    if (!checkDistanceFieldWidth(W))
        return nullptr;
    if (!image.data || image.width == 0 || image.height == 0 ||
        (!hasLevels && (!reference.data || reference.width == 0 || reference.height == 0))) {
        Log::getInstance().error("Internal Error: Distance field of an empty image.\n");
        return nullptr;
    }
    std::unique_ptr<FloatImage> field = newFieldImage(image);
    const uint32_t levels = image.mipCount + 1;

    if (hasLevels) {
        // Each level's field from that level's own coverage; levels in parallel,
        // every working array allocated here first.
        std::vector<std::unique_ptr<float[]>> coverage(levels);
        for (uint32_t level = 0; level < levels; ++level) {
            coverage[level] = extractChannel(getLevelData(image, level), mipDimension(image.width, level),
                                             mipDimension(image.height, level), image.channels, channel);
        }
        std::vector<std::unique_ptr<TransformArrays>> outside(levels);
        std::vector<std::unique_ptr<TransformArrays>> inside(levels);
        std::vector<std::unique_ptr<float[]>> inverted(levels);
        for (uint32_t level = 0; level < levels; ++level) {
            const uint32_t width = mipDimension(image.width, level);
            const uint32_t height = mipDimension(image.height, level);
            outside[level] = std::make_unique<TransformArrays>(width, height);
            inside[level] = std::make_unique<TransformArrays>(width, height);
            inverted[level].reset(new float[uint64_t(width) * height]);
        }
        // Two transforms per level, outside and inside, dealt out to the threads
        // by size so that the two of level 0 run side by side.
        std::vector<uint64_t> costs;
        for (uint32_t level = 0; level < levels; ++level) {
            const uint64_t texels = getLevelTexelCount(*field, level);
            costs.push_back(texels);
            costs.push_back(texels);
        }
        runBalanced(costs, [&](uint64_t task) {
            const uint32_t level = uint32_t(task / 2);
            const uint32_t width = mipDimension(image.width, level);
            const uint32_t height = mipDimension(image.height, level);
            if (task % 2 == 0) {
                distanceToEdge<true>(coverage[level].get(), width, height, *outside[level]);
            } else {
                const uint64_t count = uint64_t(width) * height;
                for (uint64_t i = 0; i < count; ++i)
                    inverted[level][i] = 1.0f - coverage[level][i];
                distanceToEdge<true>(inverted[level].get(), width, height, *inside[level]);
            }
        });
        float levelW = W;
        for (uint32_t level = 0; level < levels; ++level, levelW *= 0.5f) {
            const uint64_t count = getLevelTexelCount(*field, level);
            float* out = getLevelData(*field, level);
            const float* outsideDistance = outside[level]->distance.get();
            const float* insideDistance = inside[level]->distance.get();
            for (uint64_t i = 0; i < count; ++i)
                out[i] = mapDistance(outsideDistance[i] - insideDistance[i], levelW);
        }
        return field;
    }

    // Every level from the full-resolution shape of the reference.
    const uint32_t referenceWidth = reference.width;
    const uint32_t referenceHeight = reference.height;
    const uint64_t referenceCount = uint64_t(referenceWidth) * referenceHeight;
    const std::unique_ptr<float[]> coverage =
        extractChannel(reference.data.get(), referenceWidth, referenceHeight, reference.channels, channel);
    std::unique_ptr<float[]> distances(new float[referenceCount]);
    std::unique_ptr<float[]> mapped;
    if (plane) {
        for (uint64_t i = 0; i < referenceCount; ++i)
            distances[i] = unmapDistance(plane[i], W);
    } else {
        computeSignedDistances(coverage.get(), referenceWidth, referenceHeight, distances.get());
        mapped.reset(new float[referenceCount]);
        for (uint64_t i = 0; i < referenceCount; ++i)
            mapped[i] = mapDistance(distances[i], W);
        plane = mapped.get();
    }

    // The level-0 factor: the halvings that take both reference sides to the
    // image's. Without one (a downscale that is no power of two, sizes rounded
    // to multiples of 4, a reference smaller than the image), or for a level
    // the factor cannot reach (a side already 1), the level is resampled from
    // the mapped full-resolution field, whose values do not depend on the scale.
    int32_t halvings = -1;
    for (uint32_t k = 0; k < 32; ++k) {
        if ((referenceWidth >> k) == image.width && (referenceHeight >> k) == image.height) {
            halvings = int32_t(k);
            break;
        }
    }
    float levelW = W;
    for (int32_t k = 0; k < halvings; ++k)
        levelW *= 0.5f;
    for (uint32_t level = 0; level < levels; ++level, levelW *= 0.5f) {
        const uint32_t width = mipDimension(image.width, level);
        const uint32_t height = mipDimension(image.height, level);
        float* out = getLevelData(*field, level);
        const uint64_t count = uint64_t(width) * height;
        const int64_t shift = halvings < 0 ? -1 : int64_t(halvings) + level;
        if (shift == 0) {
            std::memcpy(out, plane, count * sizeof(float));
        } else if (shift > 0 && shift < 32 && (referenceWidth >> shift) == width &&
                   (referenceHeight >> shift) == height) {
            downsampleDistanceField(coverage.get(), distances.get(), referenceWidth, referenceHeight, 1u << shift, out);
            const float mapW = levelW;
            parallelFor(count, kTexelsPerTask, [&](uint64_t begin, uint64_t end) {
                for (uint64_t i = begin; i < end; ++i)
                    out[i] = mapDistance(out[i], mapW);
            });
        } else {
            resampleBilinear(plane, referenceWidth, referenceHeight, 1, out, width, height);
        }
    }
    return field;
}

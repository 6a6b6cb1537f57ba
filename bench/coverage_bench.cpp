// Timing of the coverage stages of the preparation: alpha-coverage
// preservation, signed distance fields and roughness correction, on a
// foliage-like mask at 1024 x 1024 and 4096 x 4096 (or the sizes given), on one
// thread and on all. Each stage's result on all threads must have the bits of
// the one-thread result; a difference marks the row and sets exit code 1.
//
// glimmark_coverage_bench [size ...]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/glimmark/prepare/alpha_coverage.h"
#include "app/glimmark/prepare/alpha_coverage_detail.h"
#include "app/glimmark/prepare/distance_field.h"
#include "app/glimmark/prepare/distance_field_detail.h"
#include "app/glimmark/prepare/roughness_correction.h"
#include "base/thread/parallel_for.h"
// The test fixtures (tests/app/glimmark/prepare): box-filtered chains and the
// foliage-like mask the tests use.
#include "app/glimmark/prepare/coverage_fixtures.h"

namespace {

using namespace coverage_fixtures;

// Counts how many times side can be halved before reaching 1, which is log2 of a power of two; for
// example, 8 gives 3 (8 to 4 to 2 to 1) and 1 gives 0. runSize passes the result as the mip count
// of the full chains.
uint32_t fullChainLevels(uint32_t side)
{
    uint32_t levels = 0;
    while ((side >> (levels + 1)) != 0)
        ++levels;
    return levels;
}

uint64_t chainTexels(uint32_t side, uint32_t mipCount) { return coverage_fixtures::chainTexels(side, side, mipCount); }

std::unique_ptr<FloatImage> makeImage(uint32_t side, uint32_t channels, uint32_t mipCount)
{
    return coverage_fixtures::makeImage(side, side, channels, mipCount);
}

// Makes a new chain of the same shape and copies unormSource and every float of every level, so a
// stage that writes in place can start again from the same input.
std::unique_ptr<FloatImage> copyImage(const FloatImage& image)
{
    auto copy = makeImage(image.width, image.channels, image.mipCount);
    copy->unormSource = image.unormSource;
    std::memcpy(copy->data.get(), image.data.get(), chainTexels(image.width, image.mipCount) * image.channels * 4);
    return copy;
}

// One run of a stage: `prepare` (untimed) makes its inputs, `run` (timed) is
// the call measured, `result` (untimed) gives its output for the comparison.
struct Stage {
    std::function<void()> prepare;
    std::function<void()> run;
    std::function<std::vector<float>()> result;
};

struct Timing {
    double seconds = 0.0;
    std::vector<float> bits;
};

// prepare is optional and may be null. run and result must both be set. Only run falls inside the
// clock.
Timing timeStage(const Stage& stage)
{
    if (stage.prepare)
        stage.prepare();
    const auto start = std::chrono::steady_clock::now();
    stage.run();
    Timing timing;
    timing.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    timing.bits = stage.result();
    return timing;
}

// Set by report on any mismatch and turned into exit code 1 by main. It is never cleared, so one
// differing stage at any size fails the whole run.
bool anyDifference = false;

// Runs the stage twice, first with the thread limit at 1 and then at 0 for all threads. prepare
// runs again before the second timing, so in-place stages start from fresh input. A stage without
// prepare must give the same result from inputs its first run left unchanged.
void report(const char* name, uint32_t side, const Stage& stage)
{
    setParallelThreadLimit(1);
    const Timing one = timeStage(stage);
    setParallelThreadLimit(0);
    const Timing all = timeStage(stage);
    // Compares raw bits, not values: -0.0 against 0.0, or two NaNs with different payloads, count
    // as different.
    const bool same = one.bits.size() == all.bits.size() &&
                      std::memcmp(one.bits.data(), all.bits.data(), one.bits.size() * sizeof(float)) == 0;
    if (!same)
        anyDifference = true;
    std::printf("| %-50s | %4u | %8.3f | %8.3f | %s |\n", name, side, one.seconds, all.seconds,
                same ? "yes" : "DIFFERENT");
    std::fflush(stdout);
}

// Copies every float of every level, not just level 0.
std::vector<float> flatten(const FloatImage& image)
{
    const float* data = image.data.get();
    return std::vector<float>(data, data + chainTexels(image.width, image.mipCount) * image.channels);
}

void runSize(uint32_t side)
{
    // The mask is made from a fixed seed (42), so every run and thread count sees the same input.
    // RGB is a flat 0.5 and alpha carries the mask; the box filter then fills the lower levels.
    const uint32_t mips = fullChainLevels(side);
    const std::vector<float> mask = foliageMask(side, side, 42);
    auto rgba = makeImage(side, 4, mips);
    for (uint64_t i = 0; i < mask.size(); ++i) {
        rgba->data[i * 4] = rgba->data[i * 4 + 1] = rgba->data[i * 4 + 2] = 0.5f;
        rgba->data[i * 4 + 3] = mask[i];
    }
    boxFilterChain(*rgba);

    std::unique_ptr<FloatImage> work;
    // Builds a prepare step that keeps a pointer to the source image and copies it into work on
    // each call. The source must outlive the report call.
    auto workOn = [&work](const FloatImage& image) { return [&work, from = &image] { work = copyImage(*from); }; };
    auto workBits = [&] { return flatten(*work); };
    // The preparation's case: the alpha of an RGBA chain against its level 0.
    auto rgbaReference = makeImage(side, 4, 0);
    // Copies only level 0 (side by side texels, 4 floats each).
    std::memcpy(rgbaReference->data.get(), rgba->data.get(), uint64_t(side) * side * 4 * sizeof(float));
    report("alpha coverage, threshold 0.5", side,
           {workOn(*rgba), [&] { preserveAlphaCoverage(*work, *rgbaReference, 3, {0.5f}); }, workBits});
    // After a downscale by 2: level 0 differs from the reference and is searched too.
    auto halfChain = makeImage(side / 2, 4, mips - 1);
    // Takes the rgba chain with its level 0 dropped: the data starting right after level 0 is laid
    // out as a chain of side/2 with one level fewer.
    std::memcpy(halfChain->data.get(), rgba->data.get() + uint64_t(side) * side * 4,
                chainTexels(side / 2, mips - 1) * 4 * sizeof(float));
    report("alpha coverage, threshold 0.5, image / 2", side,
           {workOn(*halfChain), [&] { preserveAlphaCoverage(*work, *rgbaReference, 3, {0.5f}); }, workBits});
    std::vector<std::unique_ptr<float[]>> alphaPlanes;
    for (uint32_t i = 0; i < mips; ++i) {
        const uint32_t s = mipDimension(side / 2, i);
        // Level i of the half chain starts after the texels of levels 0 to i-1, which is
        // chainTexels through level i minus level i's own s*s texels; level 0 starts at offset 0.
        const uint64_t offset = chainTexels(side / 2, i) - uint64_t(s) * s;
        alphaPlanes.push_back(extractChannel(halfChain->data.get() + offset * 4, s, s, 4, 3));
    }
    const std::unique_ptr<float[]> referenceAlpha = extractChannel(rgbaReference->data.get(), side, side, 4, 3);
    // The searches alone, each level's scale found by `search`.
    std::vector<float> scales;
    using Search = std::function<float(const float* plane, uint32_t side, float target)>;
    auto searches = [&](const Search& search) {
        return [&, search] {
            scales.clear();
            // The coverage target is computed from the reference alpha at scale 1.0 and threshold
            // 0.5 inside the timed call, so its cost counts in both search rows.
            const float target = computeAlphaCoverage(referenceAlpha.get(), side, side, 1.0f, 0.5f, false, 0.0f, 1.0f);
            for (uint32_t i = 0; i < mips; ++i) {
                scales.push_back(search(alphaPlanes[i].get(), mipDimension(side / 2, i), target));
            }
        };
    };
    auto scaleBits = [&] { return scales; };
    // Each search method is only checked against itself across thread counts; the sorted and
    // rescanning searches are not compared with each other.
    report("  its searches alone, sorted", side,
           {nullptr, searches([](const float* plane, uint32_t s, float target) {
                return findAlphaScale(plane, s, s, target, 0.5f, false, 0.0f, 1.0f);
            }),
            scaleBits});
    report("  its searches alone, plain rescans", side,
           {nullptr, searches([](const float* plane, uint32_t s, float target) {
                return findAlphaScaleWith(
                    [&](float scale) { return computeAlphaCoverage(plane, s, s, scale, 0.5f, false, 0.0f, 1.0f); },
                    target);
            }),
            scaleBits});
    report("alpha coverage, default (between centres)", side,
           {workOn(*rgba), [&] { preserveAlphaCoverage(*work, *rgbaReference, 3, {}); }, workBits});
    report("alpha coverage, thresholds 0.25 0.5 0.75", side,
           {workOn(*rgba),
            [&] {
                preserveAlphaCoverage(*work, *rgbaReference, 3, {0.25f, 0.5f, 0.75f});
            },
            workBits});

    // distances is filled here and read later by the plane and the ring reduction, so this stage
    // must stay ahead of them.
    std::vector<float> distances(mask.size());
    report("distance field, full resolution", side,
           {nullptr, [&] { computeSignedDistances(mask.data(), side, side, distances.data()); },
            [&] { return distances; }});
    std::vector<float> plain(mask.size());
    report(
        "distance field, full resolution, plain sweep", side,
        {[&] { plain = mask; }, [&] { computeDistanceFieldPlain(side, side, plain.data()); }, [&] { return plain; }});
    std::vector<float> plane(mask.size());
    for (uint64_t i = 0; i < plane.size(); ++i)
        plane[i] = 1.0f - (8.0f + distances[i]) / 16.0f;
    auto halfImage = makeImage(side / 2, 4, mips - 1);
    // Each build replaces field with the new chain it returns; fieldBits reads whichever build ran
    // last.
    std::unique_ptr<FloatImage> field;
    auto fieldBits = [&] { return flatten(*field); };
    report(
        "distance field levels, from the plane (image / 2)", side,
        {nullptr, [&] { field = buildDistanceFieldMips(*halfImage, *rgba, plane.data(), 8.0f, 3, false); }, fieldBits});
    std::vector<float> reduced(uint64_t(side / 2) * (side / 2));
    report(
        "distance field reduction by 2, plain ring", side,
        {nullptr, [&] { downsampleDistanceFieldPlain(mask.data(), distances.data(), side, side, 2, reduced.data()); },
         [&] { return reduced; }});
    report("distance field levels, from the image's levels", side,
           {nullptr, [&] { field = buildDistanceFieldMips(*rgba, *rgba, nullptr, 8.0f, 3, true); }, fieldBits});

    auto normals = makeImage(side, 4, mips);
    // Fixed seeds give the same normals on every run. Each (x, y, 1) is normalised and mapped from
    // -1..1 to 0..1, and alpha is 1.
    std::mt19937 random(7);
    std::normal_distribution<float> slope(0.0f, 0.5f);
    for (uint64_t i = 0; i < uint64_t(side) * side; ++i) {
        const float x = slope(random), y = slope(random), length = std::sqrt(x * x + y * y + 1.0f);
        normals->data[i * 4] = (x / length + 1.0f) * 0.5f;
        normals->data[i * 4 + 1] = (y / length + 1.0f) * 0.5f;
        normals->data[i * 4 + 2] = (1.0f / length + 1.0f) * 0.5f;
        normals->data[i * 4 + 3] = 1.0f;
    }
    // Set before the box filter so that the lower levels are built with it already in place.
    normals->unormSource = 1;
    boxFilterChain(*normals);
    report("roughness correction", side,
           {workOn(*rgba),
            [&] { applyRoughnessCorrection(*work, *normals, nullptr, NormalMapFormat::RGB, RoughnessChannel::A); },
            workBits});
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<uint32_t> sides;
    for (int i = 1; i < argc; ++i)
        sides.push_back(uint32_t(std::strtoul(argv[i], nullptr, 10)));
    if (sides.empty())
        sides = {1024, 4096};
    // Called before any limit is set, so it prints the count that a limit of 0 uses.
    std::printf("threads: 1 and %u; seconds per stage (best is lower)\n\n", getParallelThreadCount());
    std::printf("| %-50s | %4s | %8s | %8s | %s |\n", "stage", "size", "1 thread", "all", "same bits");
    std::printf("|---|---|---|---|---|\n");
    for (uint32_t side : sides) {
        // side & (side - 1) is zero only for powers of two; for example, 12 & 11 = 8 is rejected.
        // A zero side is caught by side < 8. Rows printed for earlier sizes remain on stdout when
        // a later size fails.
        if (side < 8 || (side & (side - 1)) != 0) {
            std::fprintf(stderr, "Error: sizes must be powers of two from 8 on (%u).\n", side);
            return 1;
        }
        runSize(side);
    }
    return anyDifference ? 1 : 0;
}

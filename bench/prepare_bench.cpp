// Speed of the float-image stages of the source preparation: conversion to
// float (sRGB through lookup tables beside one powf per component), expansion
// to RGBA, box-filtered mip chains (plain and renormalised), bilinear
// downscaling, normal-z planes and renormalisation, and a whole preparation,
// at 1024 x 1024 and 4096 x 4096, on one thread and on all threads.
//
// glimmark_prepare_bench [--size N ...]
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

#include "app/glimmark/prepare/float_image.h"
#include "app/glimmark/prepare/mip_chain.h"
#include "app/glimmark/prepare/normal_map.h"
#include "app/glimmark/prepare/source_preparation.h"
#include "app/glimmark/prepare/source_validation.h"
#include "base/thread/parallel_for.h"

namespace {

// Seconds per call: repeated until 0.3 s have passed (at least once). setUp
// runs before each call, outside the timing.
double timeCall(const std::function<void()>& setUp, const std::function<void()>& call)
{
    using Clock = std::chrono::steady_clock;
    double total = 0.0;
    int runs = 0;
    // Loops until the accumulated call time reaches 0.3 s, but always runs at least once: a call
    // taking 0.08 s runs four times (0.32 s in total), and a call taking 0.5 s runs once.
    while (runs == 0 || total < 0.3) {
        setUp();
        const Clock::time_point start = Clock::now();
        call();
        // Only the call is inside the clock, so the per-run rebuild done by setUp is excluded from
        // the stage's time.
        total += std::chrono::duration<double>(Clock::now() - start).count();
        ++runs;
    }
    return total / runs;
}

LoadedImage makeSource(uint32_t size, uint32_t channels, ImageFormat format, ImageDataType type, uint32_t seed)
{
    // Only UNSIGNED_SHORT gets two bytes per component; every other data type is treated as one
    // byte.
    const uint32_t componentSize = type == ImageDataType::UNSIGNED_SHORT ? 2 : 1;
    ImageDescriptor descriptor;
    descriptor.width = size;
    descriptor.height = size;
    descriptor.channels = channels;
    descriptor.format = format;
    descriptor.dataType = type;
    // The product is computed in uint32_t; the largest default case, 4096 x 4096 x 4 x 2, gives
    // 134,217,728 bytes.
    descriptor.dataSize = size * size * channels * componentSize;
    descriptor.data.reset(new uint8_t[descriptor.dataSize]);
    // A fixed seed per source makes the pixel contents repeat from run to run; each 32-bit draw is
    // cut to its low byte, so 16-bit sources get two random bytes per component.
    std::mt19937 random(seed);
    for (uint32_t i = 0; i < descriptor.dataSize; ++i)
        descriptor.data[i] = uint8_t(random());
    LoadedImage image;
    image.assign(descriptor);
    return image;
}

// The plain form the lookup tables replace: a fresh chain and one powf per
// component, on the calling thread.
std::unique_ptr<float[]> srgbByFormula(const LoadedImage& image)
{
    // The count is multiplied in 64 bits, and data is read one byte per component, so this suits
    // the 8-bit source it is given.
    const uint64_t count = uint64_t(image.width) * image.height * image.channels;
    std::unique_ptr<float[]> out(new float[count]);
    for (uint64_t i = 0; i < count; ++i)
        out[i] = decodeSrgb(float(image.data[i]) / 255.0f);
    return out;
}

struct Stage {
    const char* name;
    std::function<void()> setUp;
    std::function<void()> call;
};

void runSize(uint32_t size)
{
    const LoadedImage rgba8 = makeSource(size, 4, ImageFormat::RGBA, ImageDataType::UNSIGNED_BYTE, 1);
    const LoadedImage rgb8 = makeSource(size, 3, ImageFormat::RGB, ImageDataType::UNSIGNED_BYTE, 2);
    const LoadedImage rgba16 = makeSource(size, 4, ImageFormat::RGBA, ImageDataType::UNSIGNED_SHORT, 3);
    // The same level count feeds both mip chain stages and the full preparation, so their results
    // can be compared.
    const uint32_t levels = countHalvingsAboveFour(size, size);

    std::unique_ptr<FloatImage> work;
    std::unique_ptr<FloatImage> z;
    std::unique_ptr<float[]> plain;
    // The mip, downscale and normal stages change work in place, so each run first rebuilds it
    // from the RGBA8 source in untimed setUp.
    const auto freshFloat = [&] {
        work = toFloatImage(rgba8, false);
        work->unormSource = 1;
    };
    // Expansion needs a fresh three-channel image on every run, because once expanded, work is
    // already RGBA.
    const auto freshRgb = [&] { work = toFloatImage(rgb8, false); };
    const auto nothing = [] {};

    std::vector<Stage> stages = {
        {"to float, RGBA8 linear", nothing, [&] { work = toFloatImage(rgba8, false); }},
        {"to float, RGBA8 sRGB (tables)", nothing, [&] { work = toFloatImage(rgba8, true); }},
        {"to float, RGBA8 sRGB (one powf per component, plain)", nothing, [&] { plain = srgbByFormula(rgba8); }},
        {"to float, RGBA16 sRGB (tables)", nothing, [&] { work = toFloatImage(rgba16, true); }},
        {"expand RGB to RGBA", freshRgb, [&] { expandToRGBA(*work); }},
        {"mip chain (box)", freshFloat, [&] { buildMipChain(*work, levels); }},
        {"mip chain, renormalised rgb", freshFloat, [&] { buildMipChain(*work, levels, true, NormalMapFormat::RGB); }},
        {"downscale by 1.5 (bilinear)", freshFloat,
         [&] {
             DownscalePlan plan;
             // The downscale plan is built inside the timed call, so planning counts toward this
             // stage.
             planDownscale(0, 1.5f, size, size, plan);
             resampleMipChain(*work, plan);
         }},
        {"normal z + rg renormalisation", freshFloat,
         [&] {
             z = computeNormalZ(*work, NormalMapFormat::RG);
             // The pixel count is size squared in 64 bits; the z plane just computed is passed
             // alongside the RG data.
             normalizeNormals(work->data.get(), uint64_t(size) * size, true, NormalMapFormat::RG, z->data.get());
         }},
        {"preparation: RGBA8 sRGB, full chain", nothing,
         [&] {
             // The source is copied into a new descriptor on every run, and that allocation and
             // memcpy are timed as part of the preparation.
             std::vector<LoadedImage> images(1);
             ImageDescriptor copy;
             copy.width = size;
             copy.height = size;
             copy.channels = 4;
             copy.format = ImageFormat::RGBA;
             copy.dataType = ImageDataType::UNSIGNED_BYTE;
             copy.dataSize = rgba8.dataSize;
             copy.data.reset(new uint8_t[copy.dataSize]);
             std::memcpy(copy.data.get(), rgba8.data.get(), copy.dataSize);
             images[0].assign(copy);
             std::vector<std::string> labels = {"bench.png"};
             PrepareSettings settings;
             settings.images = &images;
             settings.labels = &labels;
             settings.srgb = true;
             settings.numMipmaps = levels;
             FloatImageSet set;
             prepareTextureImages(settings, set);
         }},
    };

    std::printf("\n%u x %u (%u threads available)\n", size, size, getParallelThreadCount());
    std::printf("| stage | 1 thread ms | all threads ms | speed-up |\n|---|---|---|---|\n");
    for (const Stage& stage : stages) {
        // Each stage is timed first with the limit at 1 and then with 0, which is the all-threads
        // case in the table.
        setParallelThreadLimit(1);
        const double one = timeCall(stage.setUp, stage.call);
        setParallelThreadLimit(0);
        const double all = timeCall(stage.setUp, stage.call);
        // Speed-up is single-thread time over all-thread time, so 40 ms against 10 ms prints 4.0x.
        std::printf("| %s | %.1f | %.1f | %.1fx |\n", stage.name, one * 1e3, all * 1e3, one / all);
        // Flushing after each row shows results as they finish, since large sizes take long.
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<uint32_t> sizes;
    // Arguments are read in pairs. A pair whose first word is not --size is skipped whole, a
    // trailing unpaired argument is ignored, and a non-numeric size becomes 0 through strtoul.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--size") == 0)
            sizes.push_back(uint32_t(std::strtoul(argv[i + 1], nullptr, 10)));
    }
    // With no usable --size, the two default sizes run.
    if (sizes.empty())
        sizes = {1024, 4096};
    for (uint32_t size : sizes)
        runSize(size);
    return 0;
}

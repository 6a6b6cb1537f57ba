// Speed of convertTexture, one texture at a time, per target format on the dds
// and astc architectures: a cold conversion (no target), a call that finds the
// target up to date by its time, and one that finds it up to date by its hash
// (the source touched, its texels unchanged), with the stages of the cold and
// the hash-skip calls.
//
//   glimmark_convert_bench [--size N] [--only FORMAT] [--arch dds|astc] [--quality 1|2]
//                          [--threads N] [--repeat N]
//
// The source is a photo-like RGBA PNG made here from a fixed seed (default 2048
// texels square, a full mip chain). The remote cache is off: the figures are the
// conversion's own. Each skip is timed --repeat times (default 3) and the best
// run counts; a cold conversion is timed once.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/glimmark/convert/texture_conversion.h"
#include "app/glimmark/job/texture_job.h"
#include "base/2d/image_file.h"
#include "base/io/file.h"
#include "base/log/log.h"
#include "base/thread/parallel_for.h"

namespace {

struct Options {
    uint32_t size = 2048;
    std::string only;
    std::string arch;
    int32_t quality = 2;
    uint32_t threads = 0;
    int repeat = 3;
};

// Deterministic noise (xorshift), the same on every machine.
uint32_t nextRandom(uint32_t& state)
{
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

// Smooth shapes, edges, grain and a soft alpha: what photographs and painted
// textures give the encoders.
std::vector<uint8_t> makeSource(uint32_t size)
{
    std::vector<uint8_t> texels(size_t(size) * size * 4);
    uint32_t state = 12345;
    for (uint32_t y = 0; y < size; ++y) {
        for (uint32_t x = 0; x < size; ++x) {
            const float u = float(x) / float(size), v = float(y) / float(size);
            const float wave =
                0.5f + 0.25f * std::sin(u * 23.0f + std::cos(v * 7.0f) * 3.0f) + 0.2f * std::cos(v * 31.0f - u * 5.0f);
            const bool disc = (u - 0.6f) * (u - 0.6f) + (v - 0.4f) * (v - 0.4f) < 0.05f;
            const float grain = float(nextRandom(state) & 255) / 255.0f - 0.5f;
            float rgb[3] = {wave, 0.3f + 0.6f * v, disc ? 0.9f : 0.2f + 0.5f * u};
            uint8_t* texel = &texels[(size_t(y) * size + x) * 4];
            for (int c = 0; c < 3; ++c) {
                const float value = rgb[c] + 0.06f * grain;
                texel[c] = uint8_t(std::min(255.0f, std::max(0.0f, value * 255.0f)));
            }
            texel[3] =
                uint8_t(std::min(255.0f, std::max(0.0f, (0.5f + 0.7f * std::sin(u * 9.0f + v * 4.0f)) * 255.0f)));
        }
    }
    return texels;
}

double seconds(std::chrono::steady_clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

void touch(const std::string& path, time_t when)
{
    const struct timeval times[2] = {{when, 0}, {when, 0}};
    utimes(path.c_str(), times);
}

time_t modificationTime(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

struct Row {
    std::string arch;
    std::string format;
    bool ok = true;
    double cold = 0, byTime = 0, byHash = 0;
    ConversionStageTimes coldStages, hashStages;
};

TextureJob makeJob(const std::string& source, const std::string& target, int32_t architecture, int32_t format,
                   int32_t quality)
{
    TextureJob job;
    job.sourceFiles = {source};
    job.targetFile = target;
    job.architecture = architecture;
    job.format = format;
    job.quality = TextureQuality(quality);
    job.disableCacheServer = true;
    return job;
}

// The best of repeat calls that must skip; the stages of that call.
double timeSkip(const std::string& source, const std::string& target, int32_t architecture, int32_t format,
                const Options& options, bool touchSource, ConversionStageTimes* stages, bool& ok)
{
    double best = 1e30;
    for (int i = 0; i < options.repeat; ++i) {
        if (touchSource)
            touch(source, modificationTime(target) + 10 + i);
        TextureJob job = makeJob(source, target, architecture, format, options.quality);
        ConversionStageTimes times;
        const auto start = std::chrono::steady_clock::now();
        ok = convertTexture(job, true, &times) && ok;
        const double elapsed = seconds(std::chrono::steady_clock::now() - start);
        if (elapsed < best) {
            best = elapsed;
            if (stages != nullptr)
                *stages = times;
        }
    }
    return best;
}

void printStages(const char* label, const ConversionStageTimes& t)
{
    std::printf(" %s %.3f / %.3f / %.3f / %.3f / %.3f / %.3f |", label, t.load, t.prepare, t.store, t.hash, t.encode,
                t.save);
}

bool parseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--size" && hasValue)
            options.size = uint32_t(std::strtoul(argv[++i], nullptr, 10));
        else if (arg == "--only" && hasValue)
            options.only = argv[++i];
        else if (arg == "--arch" && hasValue)
            options.arch = argv[++i];
        else if (arg == "--quality" && hasValue)
            options.quality = int32_t(std::strtol(argv[++i], nullptr, 10));
        else if (arg == "--threads" && hasValue)
            options.threads = uint32_t(std::strtoul(argv[++i], nullptr, 10));
        else if (arg == "--repeat" && hasValue)
            options.repeat = std::max(1, int(std::strtol(argv[++i], nullptr, 10)));
        else
            return false;
    }
    return options.size >= 4;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: %s [--size N] [--only FORMAT] [--arch dds|astc] [--quality 1|2] "
                     "[--threads N] [--repeat N]\n",
                     argv[0]);
        return 2;
    }
    FileSystem::getInstance().addLoader(std::make_unique<NativeFileLoader>());
    if (options.threads != 0)
        setParallelThreadLimit(options.threads);

    char pattern[] = "/tmp/glimmark-convert-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = std::string(pattern) + "/";
    const std::string source = dir + "source.png";
    {
        ImageDescriptor image;
        image.width = image.height = options.size;
        image.channels = 4;
        image.format = ImageFormat::RGBA;
        image.dataType = ImageDataType::UNSIGNED_BYTE;
        const std::vector<uint8_t> texels = makeSource(options.size);
        image.dataSize = uint32_t(texels.size());
        image.data.reset(new uint8_t[texels.size()]);
        std::memcpy(image.data.get(), texels.data(), texels.size());
        if (!saveImageFile(source, image))
            return 1;
    }

    std::printf("source %ux%u RGBA8 PNG, quality %d, %u threads\n\n", options.size, options.size, options.quality,
                getParallelThreadCount());
    std::printf(
        "| arch | format | cold s | up to date by time s | up to date by hash s | hash skip / cold |"
        " cold stages: load / prepare / store / hash / encode / save s |"
        " hash skip stages s |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    std::fflush(stdout);

    bool allOk = true;
    for (const TextureArchitecture& architecture : textureArchitectures) {
        if (!options.arch.empty() && options.arch != architecture.name)
            continue;
        for (const TargetFormatInfo& format : targetFormats) {
            if (!options.only.empty() && options.only != format.name)
                continue;
            Row row;
            const std::string target = dir + "target_" + format.name + architecture.extension;
            TextureJob job = makeJob(source, target, architecture.id, format.id, options.quality);
            const auto start = std::chrono::steady_clock::now();
            row.ok = convertTexture(job, true, &row.coldStages);
            row.cold = seconds(std::chrono::steady_clock::now() - start);
            // The target is the newest file now: the next calls skip.
            touch(source, modificationTime(target) - 10);
            row.byTime = timeSkip(source, target, architecture.id, format.id, options, false, nullptr, row.ok);
            row.byHash = timeSkip(source, target, architecture.id, format.id, options, true, &row.hashStages, row.ok);
            unlink(target.c_str());
            allOk = allOk && row.ok;

            std::printf("| %s | %s%s | %.3f | %.4f | %.3f | %.3f |", architecture.name, format.name,
                        row.ok ? "" : " FAILED", row.cold, row.byTime, row.byHash, row.byHash / row.cold);
            printStages("", row.coldStages);
            printStages("", row.hashStages);
            std::printf("\n");
            std::fflush(stdout);
        }
    }
    unlink(source.c_str());
    rmdir(pattern);
    return allOk ? 0 : 1;
}

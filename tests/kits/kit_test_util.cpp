/*
 * Builds the inputs and measures that the kit tests share: RGBA8 and half-float fixture images,
 * DDS files wrapped around encoded blocks, one call into the BC kit, and decodes by Pillow or by
 * reference scripts run through Python. makeImage makes every pattern, and its noise depends only
 * on the seed and the row-major texel order. makeHdrImage turns those same bytes into linear half
 * floats over several stops. Decoded RGBA8 bytes come back as plain vectors that psnr8, maxDiff8
 * and alphaWeightedPsnr compare with the source. A ThreadSetting changes process-wide thread
 * settings for as long as it lives.
 */
#include "kits/kit_test_util.h"

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "base/thread/parallel_for.h"
#include "kits/bc_kit.h"
#include "kits/half_float_nearest_even.h"

namespace kit_test {

using testing_support::kPython;
using testing_support::readFile;
using testing_support::runCommand;
using testing_support::shellQuote;
using testing_support::TempDir;
using testing_support::writeFile;

// Both settings are process-wide, so every parallel call made while this object lives runs under
// them.
ThreadSetting::ThreadSetting(uint32_t limit, bool failStarts)
{
    setParallelThreadLimit(limit);
    setParallelThreadStartFailureForTesting(failStarts);
}

ThreadSetting::~ThreadSetting()
{
    // Puts the limit back to 0 (all processors) and lets thread starts succeed again.
    setParallelThreadLimit(0);
    setParallelThreadStartFailureForTesting(false);
}

const ThreadCase kThreadCases[3] = {
    {"all processors", 0, false},
    {"limit 3", 3, false},
    {"no thread starts", 0, true},
};

// Returns "?" for any value outside the five enumerators, which the switch does not cover.
const char* fixtureName(Fixture fixture)
{
    switch (fixture) {
    case Fixture::photo: return "photo";
    case Fixture::gradient: return "gradient";
    case Fixture::cutout: return "cutout";
    case Fixture::normals: return "normals";
    case Fixture::grain: return "grain";
    }
    return "?";
}

namespace {

// Clamps to [0, 1] and rounds to nearest: 0.5 gives 127.5 + 0.5 = 128 after truncation. NaN fails
// the first test and gives 0.
uint8_t toByte(float v)
{
    if (!(v > 0.0f))
        return 0;
    if (v >= 1.0f)
        return 255;
    return uint8_t(v * 255.0f + 0.5f);
}

}  // namespace

std::vector<uint8_t> makeImage(Fixture fixture, uint32_t width, uint32_t height, uint32_t seed)
{
    // Four bytes per texel with rows packed and no padding. The size_t cast keeps width * height
    // from wrapping in 32 bits.
    std::vector<uint8_t> image(size_t(width) * height * 4);
    // Random draws are taken in row-major order, so an image depends only on fixture, size and
    // seed. Grain draws three values per texel, photo and cutout draw one, and gradient and
    // normals draw none.
    Random random(seed);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            // u and v run from 0 to 1 inclusive across the image. A width or height of 1 gives 0
            // throughout rather than a division by zero.
            const float u = float(x) / float(width > 1 ? width - 1 : 1);
            const float v = float(y) / float(height > 1 ? height - 1 : 1);
            float r, g, b, a = 1.0f;
            switch (fixture) {
            case Fixture::gradient:
                r = u;
                g = v;
                b = 0.5f * (u + v);
                a = 1.0f - 0.75f * u * v;
                break;
            case Fixture::normals: {
                // nx and ny each stay within ±0.6, so nx² + ny² is at most 0.72. The max below
                // keeps the square root's argument from going negative, and b holds the remaining
                // unit-vector component mapped from [-1, 1] to [0, 1].
                const float nx = 0.6f * std::sin(float(x) * 0.31f) * std::cos(float(y) * 0.17f);
                const float ny = 0.6f * std::cos(float(x) * 0.13f + float(y) * 0.23f);
                r = 0.5f + 0.5f * nx;
                g = 0.5f + 0.5f * ny;
                b = 0.5f + 0.5f * std::sqrt(std::max(0.0f, 1.0f - nx * nx - ny * ny));
                break;
            }
            case Fixture::grain:
                // Each colour channel takes its own noise draw of ±0.1, so the channels are
                // uncorrelated.
                r = 0.3f + 0.3f * u + 0.2f * (random.unit() - 0.5f);
                g = 0.5f - 0.2f * v + 0.2f * (random.unit() - 0.5f);
                b = 0.4f + 0.2f * (random.unit() - 0.5f);
                a = 0.2f + 0.6f * u;
                break;
            case Fixture::photo:
            case Fixture::cutout:
            default: {
                // The disc is centred at (0.4, 0.55) with radius 0.3, since 0.09 is its square.
                // One noise value is shared by r and g, and b takes half of it.
                const float dx = u - 0.4f, dy = v - 0.55f;
                const bool disc = dx * dx + dy * dy < 0.09f;
                const float noise = (random.unit() - 0.5f) * 0.08f;
                r = (disc ? 0.85f : 0.25f + 0.4f * u) + noise;
                g = (disc ? 0.35f + 0.3f * v : 0.55f + 0.2f * std::sin(u * 9.0f)) + noise;
                b = (disc ? 0.2f : 0.7f - 0.5f * v) + 0.5f * noise;
                if (fixture == Fixture::cutout) {
                    // Cutout alpha is 1 inside the disc and 0 where u < 0.25. Elsewhere it is a
                    // sawtooth of 3u: u = 0.5 gives 0.5 and u = 0.7 gives about 0.1, so hard steps
                    // appear wherever 3u crosses a whole number.
                    a = disc ? 1.0f : (u < 0.25f ? 0.0f : std::fmod(u * 3.0f, 1.0f));
                }
                break;
            }
            }
            uint8_t* t = &image[(size_t(y) * width + x) * 4];
            t[0] = toByte(r);
            t[1] = toByte(g);
            t[2] = toByte(b);
            t[3] = toByte(a);
        }
    }
    return image;
}

std::vector<uint16_t> makeHdrImage(Fixture fixture, uint32_t width, uint32_t height, bool withNegatives, uint32_t seed)
{
    const std::vector<uint8_t> pattern = makeImage(fixture, width, height, seed);
    std::vector<uint16_t> image(pattern.size());
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            // Integer divisions make stops whole steps from -3 to 7. With width 8, x = 7 gives 49
            // / 8 = 6, and with y = 0 that is 6 - 3 = 3, a factor of 8.
            const float stops = float((x * 7) / std::max(1u, width) + (y * 5) / std::max(1u, height)) - 3.0f;
            for (uint32_t c = 0; c < 4; ++c) {
                const size_t i = (size_t(y) * width + x) * 4 + c;
                // Each byte is linearised with a 2.2 power and then scaled by 2^stops.
                float v = std::pow(pattern[i] / 255.0f, 2.2f) * std::exp2(stops);
                if (withNegatives && c == 1)
                    v = v * 2.0f - std::exp2(stops);
                // Alpha gets one fixed half value whatever the pattern's alpha was. Colour goes
                // through kitFloatToHalf.
                image[i] = c == 3 ? 0x3C00 : kitFloatToHalf(v);
            }
        }
    }
    return image;
}

namespace {

// Copies value in the host's byte order into the four bytes at offset, which must lie inside out.
void put32(std::vector<uint8_t>& out, size_t offset, uint32_t value) { std::memcpy(&out[offset], &value, 4); }

}  // namespace

bool writeBlockDds(const std::string& path, uint32_t width, uint32_t height, const char* fourCC, uint32_t dxgiFormat,
                   const std::vector<uint8_t>& blocks)
{
    // With a DXGI format, the 20-byte DX10 extension follows the legacy header, and "DX10" takes
    // the fourCC slot in place of the fourCC argument.
    const size_t headerSize = dxgiFormat ? 148 : 128;
    std::vector<uint8_t> file(headerSize, 0);
    std::memcpy(&file[0], "DDS ", 4);
    put32(file, 4, 124);
    put32(file, 8, 0x1007 | 0x80000);  // caps, height, width, pixel format, linear size
    put32(file, 12, height);
    put32(file, 16, width);
    // The linear-size field holds the byte count of the whole block payload.
    put32(file, 20, uint32_t(blocks.size()));
    put32(file, 28, 1);
    put32(file, 76, 32);
    put32(file, 80, 0x4);  // fourCC
    std::memcpy(&file[84], dxgiFormat ? "DX10" : fourCC, 4);
    put32(file, 108, 0x1000);
    if (dxgiFormat) {
        put32(file, 128, dxgiFormat);
        put32(file, 132, 3);  // 2D texture
        put32(file, 140, 1);  // array size
    }
    // Blocks follow the header unchanged, so their size must already match width, height and
    // format.
    file.insert(file.end(), blocks.begin(), blocks.end());
    return writeFile(path, file.data(), file.size());
}

std::vector<std::vector<uint8_t>> pillowDecode(const std::vector<std::string>& paths)
{
    TempDir dir;
    // Python's own words (no Pillow, a file it cannot read) end up in the failure.
    std::string script =
        "import sys\n"
        "from PIL import Image\n"
        "failed = False\n"
        "for p in sys.argv[1:]:\n"
        "    try:\n"
        "        im = Image.open(p)\n"
        "        im.load()\n"
        "        open(p + '.raw', 'wb').write(im.convert('RGBA').tobytes())\n"
        "    except Exception as e:\n"
        "        print(p + ': ' + repr(e), file=sys.stderr)\n"
        "        failed = True\n"
        "sys.exit(1 if failed else 0)\n";
    // One slot per path, in order. A slot stays empty unless a .raw file for it is read back.
    std::vector<std::vector<uint8_t>> result(paths.size());
    if (!writeFile(dir.file("decode.py"), script)) {
        ADD_FAILURE() << "cannot write the Pillow script in " << dir.path();
        return result;
    }
    // All paths go to a single Python run, each one shell-quoted.
    std::string command = std::string(kPython) + " " + shellQuote(dir.file("decode.py"));
    for (const std::string& p : paths)
        command += " " + shellQuote(p);
    std::string output;
    const int status = runCommand(command, &output);
    // A non-zero status fails the test but does not stop the read-back, so the files that did
    // decode still return texels.
    if (status != 0)
        ADD_FAILURE() << "Pillow (" << kPython << ") did not decode every file, status " << status << ":\n" << output;
    // The script writes each output as the input path plus ".raw", beside the input, so that
    // directory must be writable.
    for (size_t i = 0; i < paths.size(); ++i)
        readFile(paths[i] + ".raw", result[i]);
    return result;
}

BcKitEncoded bcKitEncode(const void* texels, int32_t sourceFormat, uint32_t width, uint32_t height, int32_t format,
                         int32_t speed, uint32_t threads)
{
    // RGBA_16F texels take 8 bytes; every other source format is taken as 4.
    const uint32_t texelSize = sourceFormat == BCKIT_FORMAT_RGBA_16F ? 8 : 4;
    BcKitTexture source;
    source.width = width;
    source.height = height;
    // Rows are packed, so the pitch is exactly width times texel size.
    source.pitch = width * texelSize;
    source.format = sourceFormat;
    source.dataSize = width * height * texelSize;
    source.data = static_cast<uint8_t*>(const_cast<void*>(texels));
    BcKitTexture destination;
    destination.width = width;
    destination.height = height;
    destination.format = format;
    BcKitEncoded out;
    // The kit sizes the block buffer from the destination's width, height and format before its
    // data and dataSize are set.
    out.blocks.resize(bcKitDestinationSize(destination));
    destination.dataSize = uint32_t(out.blocks.size());
    destination.data = out.blocks.data();
    BcKitOptions options;
    options.speed = speed;
    // Speed 0 asks for quality 1.0, and any other speed asks for 0.05.
    options.quality = speed == 0 ? 1.0f : 0.05f;
    options.threadCount = threads;
    // The kit's return code replaces the default of -1.
    out.result = bcKitConvertTexture(source, destination, options);
    return out;
}

std::vector<uint8_t> runReferenceDecoder(const std::string& script, const std::vector<uint8_t>& blocks, bool isSigned)
{
    TempDir dir;
    // A failed write returns empty without adding a test failure. A failing script does add one.
    if (!writeFile(dir.file("blocks.bin"), blocks.data(), blocks.size()))
        return {};
    // Scripts are found in tests/kits of the source tree.
    const std::string path = std::string(GLIMMARK_SOURCE_DIR) + "/tests/kits/" + script;
    std::string output;
    const int status =
        runCommand(std::string(kPython) + " " + shellQuote(path) + " " + shellQuote(dir.file("blocks.bin")) +
                       (isSigned ? " 1 " : " 0 ") + shellQuote(dir.file("out.bin")),
                   &output);
    std::vector<uint8_t> bytes;
    if (status != 0 || !readFile(dir.file("out.bin"), bytes)) {
        ADD_FAILURE() << script << " failed: " << output;
        return {};
    }
    return bytes;
}

double psnr8(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint32_t channelMask)
{
    // Different sizes, empty input, or a mask with no bit among 0 to 3 all give 0.
    if (a.size() != b.size() || a.empty())
        return 0.0;
    double sum = 0.0;
    size_t count = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        // Component i belongs to channel i % 4, so a mask of 0x7 leaves alpha out.
        if (!(channelMask & (1u << (i % 4))))
            continue;
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
        ++count;
    }
    if (count == 0)
        return 0.0;
    // Identical channels give 99 instead of infinity.
    if (sum == 0.0)
        return 99.0;
    // Example: four compared components each off by 1 give sum 4 and count 4, so 10·log10(65025) ≈
    // 48.1 dB.
    return 10.0 * std::log10(255.0 * 255.0 * double(count) / sum);
}

int maxDiff8(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint32_t channelMask)
{
    // 256 is one more than any 8-bit difference can be, so a size mismatch exceeds every
    // tolerance.
    if (a.size() != b.size())
        return 256;
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!(channelMask & (1u << (i % 4))))
            continue;
        worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    }
    return worst;
}

double alphaWeightedPsnr(const std::vector<uint8_t>& decoded, const std::vector<uint8_t>& source)
{
    if (decoded.size() != source.size() || source.empty())
        return 0.0;
    double sum = 0.0;
    for (size_t i = 0; i < source.size(); i += 4) {
        // A source alpha of 0 removes that texel's colour error and 255 counts it fully. Alpha
        // errors always count with weight 1.
        const double weight = source[i + 3] / 255.0;
        for (size_t c = 0; c < 4; ++c) {
            const double d = double(decoded[i + c]) - double(source[i + c]);
            sum += (c == 3 ? 1.0 : weight) * d * d;
        }
    }
    // The mean divides by every component, alpha included, not by the sum of the weights.
    return sum == 0.0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * double(source.size()) / sum);
}

}  // namespace kit_test

/*
 * Checks the ASTC kit against the astcenc command-line tool. converterParams builds kit settings
 * like the converter's presets, and commandOptions turns them into the command's tuning options.
 * Each test encodes the same fixture both ways and compares the block bytes, or compares the
 * quality after the command decodes both. Helpers write TGA, Radiance and .astc files into a
 * TempDir, run the command and strip the 16-byte .astc header. Further tests cover block counts
 * for partial blocks, independence from thread count and limits, and the logged refusals.
 */
#include "kits/astc_kit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "kits/half_float_nearest_even.h"
#include "kits/kit_test_util.h"
#include "support/quality_floors.h"

using namespace kit_test;
using quality_floors::expectQuality;
using testing_support::CapturingLogSink;
using testing_support::readFile;
using testing_support::runCommand;
using testing_support::shellQuote;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// The search settings of the converter's presets, for a footprint.
struct PresetSearch {
    int32_t partitionLimit;
    float blockModeCutoff;
    double db;
    float partition1To2;
    float correlation;
    int32_t iterations;
};

PresetSearch presetSearch(int32_t preset, int32_t blockWidth, int32_t blockHeight)
{
    const float l = float(std::log(double(blockWidth * blockHeight)) / std::log(10.0));
    switch (preset) {
    case 0: return {2, 0.25f, std::max(70.0f - 35.0f * l, 53.0f - 19.0f * l), 1.0f, 0.5f, 1};
    case 3: return {100, 0.95f, std::max(105.0f - 35.0f * l, 77.0f - 19.0f * l), 2.5f, 0.95f, 4};
    default: return {25, 0.75f, std::max(95.0f - 35.0f * l, 70.0f - 19.0f * l), 1.2f, 0.75f, 2};
    }
}

// Starts from the kit's defaults. HDR switches to the HDR decode mode with its own RGB and alpha
// weighting, and alpha turns on scaling RGB error by alpha with a radius of 1.
AstcKitParams converterParams(int32_t preset, int32_t blockWidth, int32_t blockHeight, bool alpha, bool hdr)
{
    AstcKitParams p;
    astcKitInitParams(p);
    p.blockWidth = blockWidth;
    p.blockHeight = blockHeight;
    p.preset = preset;
    if (hdr) {
        p.rgbPower = 0.75f;
        p.rgbBaseWeight = 0.0f;
        p.rgbMeanWeight = 1.0f;
        p.alphaBaseWeight = 0.05f;
        p.decodeMode = ASTCKIT_DECODE_HDR;
        p.forceHdrRgb = true;
    }
    const PresetSearch s = presetSearch(preset, blockWidth, blockHeight);
    p.partitionSearchLimit = s.partitionLimit;
    p.blockModeCutoff = s.blockModeCutoff;
    p.partition1To2Limit = s.partition1To2;
    p.lowestCorrelationCutoff = s.correlation;
    p.maxIterations = s.iterations;
    if (alpha) {
        p.rgbScaledWithAlpha = true;
        p.alphaRadius = 1;
    }
    // Turns dB into an average squared error on a 16-bit scale, 10^(-dB/10) × 65535². For example,
    // 40 dB gives 1e-4 × 4294836225 ≈ 429484. HDR sets 0, which commandOptions turns into -dblimit
    // 999.
    p.texelAvgErrorLimit = hdr ? 0.0f : float(std::pow(0.1, s.db * 0.1) * 65535.0 * 65535.0);
    return p;
}

// The command's tuning options that give the same configuration.
std::string commandOptions(const AstcKitParams& p)
{
    // p.preset indexes these names, so 0 is -fastest and 3 is -thorough.
    const char* presets[] = {"-fastest", "-fast", "-medium", "-thorough", "-exhaustive"};
    char text[512];
    // Inverts the conversion in converterParams. Rounding through float matches the value the kit
    // was given, so 429484 comes back as about 40 dB.
    const double db = p.texelAvgErrorLimit > 0.0f
                          ? double(float(-10.0 * std::log10(double(p.texelAvgErrorLimit) / (65535.0 * 65535.0))))
                          : 999.0;
    // The command has no separate alpha base weight, so it is folded into the alpha channel weight
    // of -cw. A weight of 0 leaves the alpha weight as it is.
    const float alphaWeight = p.alphaBaseWeight > 0.0f ? p.alphaBaseWeight : 1.0f;
    std::snprintf(text, sizeof(text),
                  "%s -partitioncountlimit 4 -2partitionindexlimit %d -3partitionindexlimit %d "
                  "-4partitionindexlimit %d -blockmodelimit %ld -refinementlimit %d -dblimit %.9g "
                  "-2partitionlimitfactor %.9g -2planelimitcorrelation %.9g",
                  presets[p.preset], int(p.partitionSearchLimit), int(p.partitionSearchLimit),
                  int(p.partitionSearchLimit), std::lround(p.blockModeCutoff * 100.0f), int(p.maxIterations), db,
                  double(p.partition1To2Limit), double(p.lowestCorrelationCutoff));
    std::string options = text;
    // std::to_string prints floats with six decimals, for example " -cw 1.000000 2.000000 0.500000
    // 1.000000".
    options += " -cw " + std::to_string(p.channelWeights[0]) + " " + std::to_string(p.channelWeights[1]) + " " +
               std::to_string(p.channelWeights[2]) + " " + std::to_string(p.channelWeights[3] * alphaWeight);
    if (p.rgbScaledWithAlpha)
        options += " -a " + std::to_string(p.alphaRadius);
    return options;
}

// The output is zero-filled and sized by astcKitBlocksSize. On failure the test is marked failed,
// but the buffer is still returned, so the comparison that follows also fails.
std::vector<uint8_t> encodeWithKit(const AstcKitImage& image, const AstcKitParams& params, uint32_t threads)
{
    std::vector<uint8_t> blocks(astcKitBlocksSize(image.width, image.height, params), 0);
    EXPECT_TRUE(astcKitEncode(image, params, threads, blocks.data(), blocks.size()));
    return blocks;
}

// Writes the low 24 bits of v, least significant byte first, as the .astc header stores image
// sizes.
void put24(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
}

// Builds a .astc file: the 4-byte magic, the block width, the block height and a block depth of 1,
// then the x, y and z sizes in 24 bits each. That makes 16 header bytes, followed by the blocks.
std::vector<uint8_t> astcFile(uint32_t width, uint32_t height, const AstcKitParams& p,
                              const std::vector<uint8_t>& blocks)
{
    std::vector<uint8_t> file(16 + blocks.size(), 0);
    const uint32_t magic = 0x5CA1AB13u;
    std::memcpy(&file[0], &magic, 4);
    file[4] = uint8_t(p.blockWidth);
    file[5] = uint8_t(p.blockHeight);
    file[6] = 1;
    put24(&file[7], width);
    put24(&file[10], height);
    put24(&file[13], 1);
    if (!blocks.empty())
        std::memcpy(&file[16], blocks.data(), blocks.size());
    return file;
}

// An uncompressed 32-bit TGA, top row first: the astcenc command reads it as 8-bit RGBA.
bool writeTga(const std::string& path, const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height)
{
    // An 18-byte header with the width and height as little-endian 16-bit values at bytes 12 and
    // 14 and 32 bits per pixel at byte 16. Both sizes must fit in 16 bits.
    std::vector<uint8_t> file(18, 0);
    file[2] = 2;  // true colour
    file[12] = uint8_t(width);
    file[13] = uint8_t(width >> 8);
    file[14] = uint8_t(height);
    file[15] = uint8_t(height >> 8);
    file[16] = 32;
    file[17] = 0x28;  // top-left origin, 8 alpha bits
    // TGA stores each pixel as blue, green, red, alpha, so red and blue swap places.
    for (size_t i = 0; i < rgba.size(); i += 4) {
        const uint8_t bgra[4] = {rgba[i + 2], rgba[i + 1], rgba[i], rgba[i + 3]};
        file.insert(file.end(), bgra, bgra + 4);
    }
    return writeFile(path, file.data(), file.size());
}

// Runs the command with one thread (-j 1) and returns the blocks without the 16-byte header. A
// missing or truncated output gives an empty vector, which then fails the comparison with the
// kit's blocks.
std::vector<uint8_t> commandBlocks(const std::string& mode, const std::string& input, const AstcKitParams& p,
                                   const TempDir& dir)
{
    const std::string output = dir.file("command.astc");
    std::string log;
    const std::string command = "astcenc " + mode + " " + shellQuote(input) + " " + shellQuote(output) + " " +
                                std::to_string(p.blockWidth) + "x" + std::to_string(p.blockHeight) + " " +
                                commandOptions(p) + " -j 1 -silent";
    EXPECT_EQ(runCommand(command, &log), 0) << command << "\n" << log;
    std::vector<uint8_t> file;
    readFile(output, file);
    if (file.size() < 16)
        return {};
    return std::vector<uint8_t>(file.begin() + 16, file.end());
}

// Decodes blocks with the astcenc command to a PNG file.
std::string commandDecode(uint32_t width, uint32_t height, const AstcKitParams& p, const std::vector<uint8_t>& blocks,
                          const std::string& name)
{
    // The kit's blocks get the same header the command writes, so both sets of blocks go through
    // the same decode.
    const std::vector<uint8_t> file = astcFile(width, height, p, blocks);
    writeFile(name + ".astc", file.data(), file.size());
    std::string log;
    EXPECT_EQ(
        runCommand("astcenc -ds " + shellQuote(name + ".astc") + " " + shellQuote(name + ".png") + " -silent", &log), 0)
        << log;
    return name + ".png";
}

}  // namespace

// Both sets of blocks from one run, each with its PSNR after the command decodes it.
struct LdrRun {
    std::vector<uint8_t> ours, command;
    double oursDb = 0.0, commandDb = 0.0;
};

// Encodes the fixture with the kit and with the command given the same settings,
// and decodes both with the command.
LdrRun runLdr(Fixture fixture, uint32_t width, uint32_t height, const AstcKitParams& params)
{
    TempDir dir;
    const std::vector<uint8_t> image = makeImage(fixture, width, height, 3);
    AstcKitImage kitImage;
    kitImage.width = width;
    kitImage.height = height;
    kitImage.texels = image.data();
    LdrRun run;
    run.ours = encodeWithKit(kitImage, params, 1);
    EXPECT_TRUE(writeTga(dir.file("in.tga"), image, width, height));
    run.command = commandBlocks("-cs", dir.file("in.tga"), params, dir);
    // Both sets of blocks are decoded by the same command and read back together, so the two PSNR
    // values differ only by the encoder.
    const auto decoded = pillowDecode({commandDecode(width, height, params, run.ours, dir.file("ours")),
                                       commandDecode(width, height, params, run.command, dir.file("command"))});
    run.oursDb = alphaWeightedPsnr(decoded[0], image);
    run.commandDb = alphaWeightedPsnr(decoded[1], image);
    return run;
}

// The command given the same settings through its tuning options makes the same
// blocks. The kit's one setting without an option (the refinement MSE overshoot,
// see astc_kit.cpp) is the thorough preset's, so these start from that preset.
// Every test here runs after encodes with other settings in the same process:
// the blocks must not depend on them.
TEST(AstcKitTest, SameBlocksAsCommandForSameSettings)
{
    struct Case {
        Fixture fixture;
        int32_t blockWidth, blockHeight;
        float blockModeCutoff;
        double db;
        float partition1To2, correlation;
        int32_t iterations;
        bool alpha;
        float channelWeights[4];
    };
    const Case cases[] = {
        {Fixture::photo, 6, 6, 0.5f, 40.0, 1.0f, 0.5f, 1, false, {1, 1, 1, 1}},
        {Fixture::cutout, 5, 4, 0.9f, 60.0, 2.0f, 0.9f, 3, true, {1, 1, 1, 1}},
        {Fixture::gradient, 4, 4, 0.75f, 50.0, 1.2f, 0.75f, 2, false, {1, 2, 0.5f, 1}},
        {Fixture::normals, 8, 5, 0.3f, 45.0, 1.5f, 0.6f, 2, false, {1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(fixtureName(c.fixture)) + " " + std::to_string(c.blockWidth) + "x" +
                     std::to_string(c.blockHeight));
        // Starts from the thorough preset and then overrides every search setting the command's
        // options carry. A partitionSearchLimit of 40 becomes all three partition index limits.
        AstcKitParams p = converterParams(3, c.blockWidth, c.blockHeight, c.alpha, false);
        p.partitionSearchLimit = 40;
        p.blockModeCutoff = c.blockModeCutoff;
        p.texelAvgErrorLimit = float(std::pow(0.1, c.db * 0.1) * 65535.0 * 65535.0);
        p.partition1To2Limit = c.partition1To2;
        p.lowestCorrelationCutoff = c.correlation;
        p.maxIterations = c.iterations;
        std::memcpy(p.channelWeights, c.channelWeights, sizeof(p.channelWeights));
        // 37x29 is not a multiple of any footprint used here, so the edge blocks are partial.
        const LdrRun run = runLdr(c.fixture, 37, 29, p);
        EXPECT_EQ(run.ours, run.command);
    }
}

// The converter's presets: the command's blocks for the thorough preset; for the
// fastest, whose refinement MSE overshoot the kit replaces, the command's quality
// within 0.05 dB. Decoded by the command above the floor measured for each fixture.
TEST(AstcKitTest, ConverterPresetsMatchCommandQuality)
{
    struct Case {
        Fixture fixture;
        int32_t preset;
        bool alpha;
    };
    const Case cases[] = {
        {Fixture::photo, 0, false}, {Fixture::photo, 3, false},    {Fixture::cutout, 0, true},
        {Fixture::cutout, 3, true}, {Fixture::gradient, 3, false}, {Fixture::normals, 0, false},
    };
    for (const Case& c : cases) {
        const std::string name = std::string(fixtureName(c.fixture)) + " preset " + std::to_string(c.preset);
        SCOPED_TRACE(name);
        // 45x38 leaves partial 6x6 blocks on the right and bottom edges.
        const LdrRun run = runLdr(c.fixture, 45, 38, converterParams(c.preset, 6, 6, c.alpha, false));
        if (c.preset == 3) {
            EXPECT_EQ(run.ours, run.command);
        } else {
            EXPECT_NEAR(run.oursDb, run.commandDb, 0.05);
        }
        expectQuality(run.oursDb, name);
    }
}

// Half floats in HDR mode: the command's blocks (thorough) or quality (fastest).
// The command reads Radiance files, so the image holds
// values that RGBE and half floats both keep exactly (8-bit mantissas).
TEST(AstcKitTest, HdrMatchesCommand)
{
    const uint32_t width = 40, height = 30;
    const std::vector<uint8_t> pattern = makeImage(Fixture::photo, width, height, 6);
    std::string radiance =
        "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(height) + " +X " + std::to_string(width) + "\n";
    std::vector<uint16_t> halves;
    std::vector<float> values;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t* t = &pattern[(size_t(y) * width + x) * 4];
            // The exponent runs from 126 to 139 across the image, and a texel's value is its byte
            // × 2^(exponent − 136). For example, red 128 at exponent 126 is 0.125, and red 255 at
            // exponent 139 is 2040, which fits in a half float.
            const int exponent = 126 + int((x / 5 + y / 3) % 14);                     // 2^-10 .. 2^3 per mantissa step
            // Setting the top bit keeps every red byte at 128 or above.
            uint8_t rgbe[4] = {uint8_t(t[0] | 0x80), t[1], t[2], uint8_t(exponent)};  // not a run marker
            radiance.append(reinterpret_cast<const char*>(rgbe), 4);
            for (int c = 0; c < 3; ++c) {
                // RGBE decoding: byte × 2^(e − 128 − 8). An 8-bit mantissa fits in a half's 11-bit
                // significand, and the EXPECT_EQ below checks that the value survives exactly.
                values.push_back(std::ldexp(float(rgbe[c]), exponent - 136));
                halves.push_back(kitFloatToHalf(values.back()));
                EXPECT_EQ(halfToFloat(halves.back()), values.back());
            }
            // Alpha is 1.0 in half-float encoding for every texel.
            halves.push_back(0x3C00);
        }
    }
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("in.hdr"), radiance));
    AstcKitImage image;
    image.width = width;
    image.height = height;
    image.halfFloat = true;
    image.texels = halves.data();
    // RMS log2 error of blocks decoded by the command into a half-float KTX file.
    auto logError = [&](const AstcKitParams& params, const std::vector<uint8_t>& blocks) {
        const std::vector<uint8_t> file = astcFile(width, height, params, blocks);
        EXPECT_TRUE(writeFile(dir.file("decode.astc"), file.data(), file.size()));
        EXPECT_EQ(runCommand("astcenc -dh " + shellQuote(dir.file("decode.astc")) + " " +
                             shellQuote(dir.file("decode.ktx")) + " -silent"),
                  0);
        std::vector<uint8_t> ktx;
        readFile(dir.file("decode.ktx"), ktx);
        // In a KTX 1 file the 64-byte header ends with the key/value byte count at offset 60, and
        // a 4-byte image size follows the key/value data. Any file too short for these gives 99,
        // far above the limits checked below.
        if (ktx.size() < 68)
            return 99.0;
        uint32_t keyValueBytes, imageBytes;
        std::memcpy(&keyValueBytes, &ktx[60], 4);
        if (size_t(keyValueBytes) + 68 > ktx.size())
            return 99.0;
        std::memcpy(&imageBytes, &ktx[64 + keyValueBytes], 4);
        // The channel count comes from the image size divided by 2 bytes per channel per texel.
        // Fewer than 3 channels cannot hold RGB, so that also gives 99.
        const size_t components = imageBytes / (size_t(width) * height * 2);
        if (components < 3 || 68 + size_t(keyValueBytes) + imageBytes > ktx.size())
            return 99.0;
        double sum = 0.0;
        for (size_t i = 0; i < values.size(); ++i) {
            uint16_t h;
            // Value i is channel i % 3 of texel i / 3. The decoded file may have 4 channels per
            // texel, so the index steps by components.
            std::memcpy(&h, &ktx[68 + keyValueBytes + ((i / 3) * components + i % 3) * 2], 2);
            // Adding 1e-3 keeps log2 finite for channels that are 0.
            const double d = std::log2(double(halfToFloat(h)) + 1e-3) - std::log2(double(values[i]) + 1e-3);
            sum += d * d;
        }
        return std::sqrt(sum / double(values.size()));
    };
    for (int32_t preset : {0, 3}) {
        const AstcKitParams params = converterParams(preset, 6, 6, false, true);
        const std::vector<uint8_t> ours = encodeWithKit(image, params, 2);
        const std::vector<uint8_t> command = commandBlocks("-ch", dir.file("in.hdr"), params, dir);
        const double oursError = logError(params, ours);
        if (preset == 3) {
            EXPECT_EQ(ours, command);
        } else {
            // The refinement MSE overshoot differs (see astc_kit.cpp): the command's
            // quality within 0.05 dB, about 0.6 % of the error.
            const double commandError = logError(params, command);
            // The tolerance scales with the command's own error: 0.6 % of it, roughly the 0.05 dB
            // allowed in the LDR test.
            EXPECT_NEAR(oursError, commandError, commandError * 0.006);
        }
        // Both presets must also stay below a fixed RMS log2 error, the fastest preset with the
        // looser limit.
        EXPECT_LE(oursError, preset == 0 ? 0.2 : 0.16) << "preset " << preset;
    }
}

// Images smaller than a block, or a block and a part: the command's blocks.
TEST(AstcKitTest, PartialBlocksMatchCommand)
{
    // Sizes below one 4x4 block (1 to 3) and one block plus a part (5 to 7).
    const uint32_t sizes[] = {1, 2, 3, 5, 6, 7};
    const AstcKitParams params = converterParams(3, 4, 4, false, false);
    TempDir dir;
    for (uint32_t width : sizes) {
        for (uint32_t height : sizes) {
            const std::vector<uint8_t> image = makeImage(Fixture::photo, width, height, width * 8 + height);
            AstcKitImage kitImage;
            kitImage.width = width;
            kitImage.height = height;
            kitImage.texels = image.data();
            const std::vector<uint8_t> ours = encodeWithKit(kitImage, params, 1);
            // For example, 7x5 rounds up to 2 × 2 blocks of 16 bytes, which is 64 bytes.
            ASSERT_EQ(ours.size(), size_t((width + 3) / 4) * ((height + 3) / 4) * 16);
            ASSERT_TRUE(writeTga(dir.file("in.tga"), image, width, height));
            EXPECT_EQ(ours, commandBlocks("-cs", dir.file("in.tga"), params, dir)) << width << "x" << height;
        }
    }
}

// Same bytes for any thread count, under a thread limit and when no thread can
// start; the encode is repeatable with cached contexts.
TEST(AstcKitTest, ThreadCountDoesNotChangeBlocks)
{
    // 97x71 gives 17 × 12 blocks of 6x6, with partial blocks at the right and bottom.
    const uint32_t width = 97, height = 71;
    const std::vector<uint8_t> image = makeImage(Fixture::cutout, width, height, 4);
    AstcKitImage kitImage;
    kitImage.width = width;
    kitImage.height = height;
    kitImage.texels = image.data();
    for (int32_t preset : {0, 3}) {
        const AstcKitParams params = converterParams(preset, 6, 6, true, false);
        const std::vector<uint8_t> single = encodeWithKit(kitImage, params, 1);
        for (const ThreadCase& c : kThreadCases) {
            // Each thread case stays in force only for the inner loop. The final count of 1
            // repeats the single-thread encode after the multi-thread ones, which checks that
            // cached contexts do not change the blocks.
            ThreadSetting setting(c.limit, c.failStarts);
            for (uint32_t threads : {0u, 2u, 5u, 1u}) {
                EXPECT_EQ(encodeWithKit(kitImage, params, threads), single)
                    << "preset " << preset << ", " << c.name << ", threads " << threads;
            }
        }
    }
}

// Block counts round up for partial blocks.
TEST(AstcKitTest, BlocksSize)
{
    struct Case {
        uint32_t width, height;
        int32_t blockWidth, blockHeight;
        size_t bytes;
    };
    // Rounding up: 1x1 at 6x6 is one block of 16 bytes, 7x7 is 2 × 2 blocks (64), 12x6 is 2 × 1
    // (32), and 13x11 at 12x10 is 2 × 2 (64). A zero image size or block size gives 0.
    const Case cases[] = {
        {1, 1, 6, 6, 16}, {7, 7, 6, 6, 64}, {12, 6, 6, 6, 32}, {13, 11, 12, 10, 64}, {0, 6, 6, 6, 0}, {6, 6, 0, 6, 0},
    };
    for (const Case& c : cases) {
        AstcKitParams p;
        p.blockWidth = c.blockWidth;
        p.blockHeight = c.blockHeight;
        EXPECT_EQ(astcKitBlocksSize(c.width, c.height, p), c.bytes) << c.width << "x" << c.height;
    }
}

// libastcenc's refusals become an "Error: ..." line and false.
TEST(AstcKitTest, ErrorsAreLogged)
{
    const std::vector<uint8_t> image = makeImage(Fixture::photo, 8, 8);
    AstcKitImage kitImage;
    kitImage.width = 8;
    kitImage.height = 8;
    kitImage.texels = image.data();
    struct Case {
        const char* name;
        void (*spoil)(AstcKitParams& p);
        const char* message;
    };
    // A 7x7 footprint is not a valid ASTC 2D footprint, and a zero width is not one either. Both
    // fail inside libastcenc, and only the message prefix is checked. Preset 5 is out of range,
    // and its message names the preset.
    const Case cases[] = {
        {"footprint 7x7", [](AstcKitParams& p) { p.blockWidth = p.blockHeight = 7; }, "Error: ASTC encoder: "},
        {"footprint 0x6", [](AstcKitParams& p) { p.blockWidth = 0; }, "Error: ASTC encoder: "},
        {"preset 5", [](AstcKitParams& p) { p.preset = 5; }, "Error: ASTC encoder: preset 5"},
    };
    for (const Case& c : cases) {
        AstcKitParams p = converterParams(0, 4, 4, false, false);
        c.spoil(p);
        CapturingLogSink sink;
        // 1024 bytes far exceeds the 64 that 8x8 needs at 4x4, so each refusal comes from the
        // settings alone.
        std::vector<uint8_t> out(1024);
        EXPECT_FALSE(astcKitEncode(kitImage, p, 2, out.data(), out.size())) << c.name;
        ASSERT_FALSE(sink.lines.empty()) << c.name;
        EXPECT_EQ(sink.lines[0].text.rfind(c.message, 0), 0u) << sink.lines[0].text;
    }
    CapturingLogSink sink;
    // 15 bytes is less than a single 16-byte block, so valid settings are refused because the
    // output does not fit.
    std::vector<uint8_t> small(15);
    EXPECT_FALSE(astcKitEncode(kitImage, converterParams(0, 4, 4, false, false), 1, small.data(), small.size()));
    EXPECT_TRUE(sink.contains("Error: "));
}

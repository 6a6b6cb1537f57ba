#include "app/glimmark/convert/astc_converter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/glimmark/convert/converter_test_util.h"
#include "base/thread/parallel_for.h"
#include "kits/half_float_nearest_even.h"
#include "kits/kit_test_util.h"
#include "support/quality_floors.h"

using namespace converter_test;
using namespace kit_test;
using quality_floors::expectQuality;
using testing_support::CapturingLogSink;
using testing_support::readFile;
using testing_support::runCommand;
using testing_support::shellQuote;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

Output run(const void* data, ImageDataType type, uint32_t width, uint32_t height, PixelFormat target, int32_t quality,
           bool alpha)
{
    ASTCConverter converter;
    return runConverter(converter, data, type, width, height, target, quality, alpha);
}

Output runBytes(const std::vector<uint8_t>& image, uint32_t width, uint32_t height, PixelFormat target = PF_ASTC6x6,
                int32_t quality = 0, bool alpha = false)
{
    return run(image.data(), ImageDataType::UNSIGNED_BYTE, width, height, target, quality, alpha);
}

struct Footprint {
    PixelFormat format;
    PixelFormat alphaFormat;
    uint32_t width, height;
};
const Footprint kFootprints[] = {
    {PF_ASTC4x4, PF_ASTC4x4_ALPHA, 4, 4},       {PF_ASTC5x4, PF_ASTC5x4_ALPHA, 5, 4},
    {PF_ASTC5x5, PF_ASTC5x5_ALPHA, 5, 5},       {PF_ASTC6x5, PF_ASTC6x5_ALPHA, 6, 5},
    {PF_ASTC6x6, PF_ASTC6x6_ALPHA, 6, 6},       {PF_ASTC8x6, PF_ASTC8x6_ALPHA, 8, 6},
    {PF_ASTC10x5, PF_ASTC10x5_ALPHA, 10, 5},    {PF_ASTC10x6, PF_ASTC10x6_ALPHA, 10, 6},
    {PF_ASTC8x8, PF_ASTC8x8_ALPHA, 8, 8},       {PF_ASTC10x8, PF_ASTC10x8_ALPHA, 10, 8},
    {PF_ASTC10x10, PF_ASTC10x10_ALPHA, 10, 10}, {PF_ASTC12x10, PF_ASTC12x10_ALPHA, 12, 10},
    {PF_ASTC12x12, PF_ASTC12x12_ALPHA, 12, 12},
};

size_t blocksSize(uint32_t width, uint32_t height, uint32_t blockWidth, uint32_t blockHeight)
{
    return size_t((width + blockWidth - 1) / blockWidth) * ((height + blockHeight - 1) / blockHeight) * 16;
}

// An .astc file of the blocks, as the astcenc command reads it.
bool writeAstcFile(const std::string& path, uint32_t width, uint32_t height, uint32_t blockWidth, uint32_t blockHeight,
                   const std::vector<uint8_t>& blocks)
{
    std::vector<uint8_t> file = {0x13, 0xAB, 0xA1, 0x5C, uint8_t(blockWidth), uint8_t(blockHeight), 1};
    for (uint32_t v : {width, height, 1u}) {
        file.push_back(uint8_t(v));
        file.push_back(uint8_t(v >> 8));
        file.push_back(uint8_t(v >> 16));
    }
    file.insert(file.end(), blocks.begin(), blocks.end());
    return writeFile(path, file.data(), file.size());
}

// Decodes LDR blocks with the astcenc command (sRGB decode mode) and reads the
// result with Pillow: RGBA8 texels per file, empty where a tool failed.
struct AstcLevel {
    uint32_t width, height, blockWidth, blockHeight;
    std::vector<uint8_t> blocks;
};
std::vector<std::vector<uint8_t>> decodeLdr(const std::vector<AstcLevel>& levels, const TempDir& dir)
{
    std::vector<std::string> pngs;
    for (size_t i = 0; i < levels.size(); ++i) {
        const AstcLevel& l = levels[i];
        const std::string name = dir.file("ldr" + std::to_string(i));
        EXPECT_TRUE(writeAstcFile(name + ".astc", l.width, l.height, l.blockWidth, l.blockHeight, l.blocks));
        std::string log;
        EXPECT_EQ(runCommand("astcenc -ds " + shellQuote(name + ".astc") + " " + shellQuote(name + ".png") + " -silent",
                             &log),
                  0)
            << log;
        pngs.push_back(name + ".png");
    }
    return pillowDecode(pngs);
}

// Decodes HDR blocks with the astcenc command into a half-float KTX file: RGB
// halves per texel, empty where the tool failed.
std::vector<uint16_t> decodeHdr(const AstcLevel& l, const TempDir& dir)
{
    const std::string name = dir.file("hdr");
    EXPECT_TRUE(writeAstcFile(name + ".astc", l.width, l.height, l.blockWidth, l.blockHeight, l.blocks));
    std::string log;
    EXPECT_EQ(
        runCommand("astcenc -dh " + shellQuote(name + ".astc") + " " + shellQuote(name + ".ktx") + " -silent", &log), 0)
        << log;
    std::vector<uint8_t> ktx;
    readFile(name + ".ktx", ktx);
    // KTX 1: 64-byte header, key/value bytes, then the image size and the texels.
    if (ktx.size() < 68)
        return {};
    uint32_t keyValueBytes, imageBytes;
    std::memcpy(&keyValueBytes, &ktx[60], 4);
    if (size_t(keyValueBytes) + 68 > ktx.size())
        return {};
    std::memcpy(&imageBytes, &ktx[64 + keyValueBytes], 4);
    const size_t texels = size_t(l.width) * l.height;
    const size_t components = imageBytes / (texels * 2);
    if (components < 3 || 68 + size_t(keyValueBytes) + imageBytes > ktx.size())
        return {};
    std::vector<uint16_t> halves(texels * 3);
    for (size_t t = 0; t < texels; ++t)
        std::memcpy(&halves[t * 3], &ktx[68 + keyValueBytes + t * components * 2], 6);
    return halves;
}

// Every ASTC pixel format, and its _ALPHA twin, encodes with its footprint: the
// block count of a level that is no multiple of the footprint, and texels the
// astcenc command decodes within the footprint's error.
TEST(ASTCConverterTest, EveryFootprintDecodesInAstcencWithinItsError)
{
    // On the gradient fixture at the fastest preset, which stops searching near
    // an error limit that falls with the footprint's size.
    const uint32_t width = 27, height = 23;
    const std::vector<uint8_t> image = makeImage(Fixture::gradient, width, height);
    std::vector<AstcLevel> levels;
    for (const Footprint& f : kFootprints) {
        SCOPED_TRACE(getPixelFormatName(f.format));
        const Output opaque = runBytes(image, width, height, f.format, 0, false);
        const Output twin = runBytes(image, width, height, f.alphaFormat, 0, false);
        ASSERT_TRUE(opaque.ok && twin.ok);
        EXPECT_EQ(opaque.bytes.size(), blocksSize(width, height, f.width, f.height));
        EXPECT_EQ(opaque.bytes, twin.bytes);
        levels.push_back({width, height, f.width, f.height, opaque.bytes});
    }
    TempDir dir;
    const auto decoded = decodeLdr(levels, dir);
    for (size_t i = 0; i < levels.size(); ++i) {
        SCOPED_TRACE(getPixelFormatName(kFootprints[i].format));
        expectQuality(psnr8(decoded[i], image, 0xF), getPixelFormatName(kFootprints[i].format));
    }
}

// The 6 x 6 footprint the pipeline uses, from every input type, at both
// qualities the pipeline passes, with and without alpha weighting.
TEST(ASTCConverterTest, SixBySixFromEveryInputTypeDecodesWithinItsError)
{
    struct Case {
        const char* name;
        ImageDataType type;
        int32_t quality;
        bool alpha;
        Fixture fixture;
    };
    const Case cases[] = {
        {"bytes q0", ImageDataType::UNSIGNED_BYTE, 0, false, Fixture::photo},
        {"bytes q3", ImageDataType::UNSIGNED_BYTE, 3, false, Fixture::photo},
        {"bytes alpha q0", ImageDataType::UNSIGNED_BYTE, 0, true, Fixture::cutout},
        {"bytes alpha q3", ImageDataType::UNSIGNED_BYTE, 3, true, Fixture::cutout},
        {"shorts q3", ImageDataType::UNSIGNED_SHORT, 3, true, Fixture::cutout},
    };
    const uint32_t width = 26, height = 15;
    TempDir dir;
    std::vector<AstcLevel> levels;
    std::vector<std::vector<uint8_t>> images;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        images.push_back(makeImage(c.fixture, width, height));
        const std::vector<uint8_t>& image = images.back();
        std::vector<uint16_t> shorts(image.size());
        for (size_t i = 0; i < image.size(); ++i)
            shorts[i] = uint16_t(image[i] * 257);
        const void* data =
            c.type == ImageDataType::UNSIGNED_SHORT ? static_cast<const void*>(shorts.data()) : image.data();
        CapturingLogSink log;
        const Output out =
            run(data, c.type, width, height, c.alpha ? PF_ASTC6x6_ALPHA : PF_ASTC6x6, c.quality, c.alpha);
        ASSERT_TRUE(out.ok) << log.all();
        EXPECT_EQ(log.all(), "");
        EXPECT_EQ(out.bytes.size(), blocksSize(width, height, 6, 6));
        levels.push_back({width, height, 6, 6, out.bytes});
    }
    const auto decoded = decodeLdr(levels, dir);
    for (size_t i = 0; i < levels.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        expectQuality(alphaWeightedPsnr(decoded[i], images[i]), cases[i].name);
    }
}

// Half and float levels encode as HDR: values above 1 survive the round trip.
TEST(ASTCConverterTest, FloatLevelsEncodeAsHdr)
{
    const uint32_t width = 19, height = 13;
    const std::vector<uint8_t> image = makeImage(Fixture::photo, width, height);
    std::vector<float> floats(image.size());
    std::vector<uint16_t> halves(image.size());
    for (size_t i = 0; i < image.size(); ++i) {
        floats[i] = i % 4 == 3 ? 1.0f : float(image[i]) / 255.0f * 8.0f;  // colour 0..8, alpha 1
        halves[i] = kitFloatToHalf(floats[i]);
    }
    TempDir dir;
    for (int32_t quality : {0, 3}) {
        for (bool half : {true, false}) {
            SCOPED_TRACE(std::string(half ? "halves" : "floats") + " quality " + std::to_string(quality));
            const Output out =
                half ? run(halves.data(), ImageDataType::SIGNED_HALF, width, height, PF_ASTC6x6, quality, false)
                     : run(floats.data(), ImageDataType::SIGNED_FLOAT, width, height, PF_ASTC6x6, quality, false);
            ASSERT_TRUE(out.ok);
            const std::vector<uint16_t> decoded = decodeHdr({width, height, 6, 6, out.bytes}, dir);
            ASSERT_EQ(decoded.size(), size_t(width) * height * 3);
            // PSNR of the colour against the peak 8.
            double sum = 0.0;
            float largest = 0.0f;
            for (size_t i = 0; i < decoded.size(); ++i) {
                const float value = halfToFloat(decoded[i]);
                const double d = double(value) - double(floats[i / 3 * 4 + i % 3]);
                sum += d * d;
                largest = std::max(largest, value);
            }
            EXPECT_GT(largest, 6.0f);
            const double db = 10.0 * std::log10(64.0 * double(width * height * 3) / sum);
            expectQuality(db, std::string(half ? "halves" : "floats") + " quality " + std::to_string(quality));
        }
    }
}

TEST(ASTCConverterTest, BlockCountsOfSmallAndPartialLevels)
{
    struct Case {
        uint32_t width, height;
        size_t bytes;
    };
    const Case cases[] = {{1, 1, 16}, {7, 7, 64}, {12, 6, 32}, {6, 13, 48}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const Output out = runBytes(makeImage(Fixture::photo, c.width, c.height), c.width, c.height);
        ASSERT_TRUE(out.ok);
        EXPECT_EQ(out.bytes.size(), c.bytes);
    }
}

// What must give the same blocks, and what must not.
TEST(ASTCConverterTest, SettingsComeFromTheArgumentsAlone)
{
    const uint32_t width = 20, height = 14;
    const std::vector<uint8_t> image = makeImage(Fixture::cutout, width, height);

    // The alpha flag, not the target, switches alpha weighting.
    const Output thorough = runBytes(image, width, height, PF_ASTC6x6, 3, false);
    EXPECT_EQ(runBytes(image, width, height, PF_ASTC6x6_ALPHA, 3, false).bytes, thorough.bytes);
    const Output weighted = runBytes(image, width, height, PF_ASTC6x6, 3, true);
    EXPECT_EQ(runBytes(image, width, height, PF_ASTC6x6_ALPHA, 3, true).bytes, weighted.bytes);
    EXPECT_NE(weighted.bytes, thorough.bytes);

    const Output plain = runBytes(image, width, height, PF_ASTC6x6, 0, false);

    // A quality outside 0..3 is preset 2; the presets differ.
    const Output preset2 = runBytes(image, width, height, PF_ASTC6x6, 2, false);
    EXPECT_EQ(runBytes(image, width, height, PF_ASTC6x6, 7, false).bytes, preset2.bytes);
    EXPECT_EQ(runBytes(image, width, height, PF_ASTC6x6, -1, false).bytes, preset2.bytes);
    EXPECT_NE(preset2.bytes, plain.bytes);

    // A 16-bit component enters as its high byte, unrounded: 0x12FF as 0x12.
    std::vector<uint16_t> shorts(image.size());
    for (size_t i = 0; i < image.size(); ++i)
        shorts[i] = uint16_t(image[i] << 8 | 0xFF);
    EXPECT_EQ(run(shorts.data(), ImageDataType::UNSIGNED_SHORT, width, height, PF_ASTC6x6, 0, false).bytes,
              plain.bytes);

    // A float enters as its half, rounded to nearest: the blocks of those halves.
    std::vector<float> floats(image.size());
    std::vector<uint16_t> halves(image.size());
    for (size_t i = 0; i < image.size(); ++i) {
        floats[i] = float(image[i]) / 255.0f * 3.3f;
        halves[i] = kitFloatToHalf(floats[i]);
    }
    const Output fromHalves = run(halves.data(), ImageDataType::SIGNED_HALF, width, height, PF_ASTC6x6, 0, false);
    EXPECT_EQ(run(floats.data(), ImageDataType::SIGNED_FLOAT, width, height, PF_ASTC6x6, 0, false).bytes,
              fromHalves.bytes);

    // An 8-bit encode after a half one, and a half one after an 8-bit one, each
    // with its own settings.
    EXPECT_EQ(runBytes(image, width, height, PF_ASTC6x6, 0, false).bytes, plain.bytes);
    EXPECT_EQ(run(halves.data(), ImageDataType::SIGNED_HALF, width, height, PF_ASTC6x6, 0, false).bytes,
              fromHalves.bytes);
}

using ASTCConverterThreads = ThreadLimitReset;

TEST_F(ASTCConverterThreads, SameBytesWithOneAndSeveralThreads)
{
    const uint32_t width = 61, height = 47;
    const std::vector<uint8_t> image = makeImage(Fixture::cutout, width, height);
    std::vector<uint16_t> halves(image.size());
    for (size_t i = 0; i < image.size(); ++i)
        halves[i] = kitFloatToHalf(float(image[i]) / 64.0f);
    for (int32_t quality : {0, 3}) {
        SCOPED_TRACE(quality);
        setParallelThreadLimit(1);
        const Output bytesOne = runBytes(image, width, height, PF_ASTC6x6_ALPHA, quality, true);
        const Output halvesOne =
            run(halves.data(), ImageDataType::SIGNED_HALF, width, height, PF_ASTC6x6, quality, false);
        setParallelThreadLimit(4);
        const Output bytesSeveral = runBytes(image, width, height, PF_ASTC6x6_ALPHA, quality, true);
        const Output halvesSeveral =
            run(halves.data(), ImageDataType::SIGNED_HALF, width, height, PF_ASTC6x6, quality, false);
        ASSERT_TRUE(bytesOne.ok && halvesOne.ok && bytesSeveral.ok && halvesSeveral.ok);
        EXPECT_EQ(bytesOne.bytes, bytesSeveral.bytes);
        EXPECT_EQ(halvesOne.bytes, halvesSeveral.bytes);
    }
}

TEST(ASTCConverterTest, RefusalsLogOneLineAndHandNoBufferOver)
{
    const char* const badType = "Error: Invalid input datatype passed to ASTC Converter.\n";
    const char* const badFormat = "Error: Invalid format passed to ASTC Converter.\n";
    ASTCConverter converter;
    expectRefusals(converter,
                   {
                       {ImageDataType::SIGNED_BYTE, PF_ASTC6x6, badType},
                       {ImageDataType::UNSIGNED_HALF, PF_ASTC6x6, badType},
                       {ImageDataType::SIGNED_BYTE, PF_BC7, badType},
                       {ImageDataType::UNSIGNED_BYTE, PF_BC7, badFormat},
                       {ImageDataType::SIGNED_HALF, PF_ETC2_RGB, badFormat},
                       {ImageDataType::UNSIGNED_BYTE, PF_UNKNOWN, badFormat},
                       {ImageDataType::UNSIGNED_BYTE, PF_R4G4B4A4, badFormat},
                   },
                   8, 8);
}

// The entry below the converter: a heap buffer, also handed over in the out
// arguments; arguments outside its tables are refused.
TEST(ASTCConverterTest, EncodeToMemoryHandsOverAHeapBuffer)
{
    const std::vector<uint8_t> image = makeImage(Fixture::photo, 9, 9);
    std::lock_guard<std::mutex> guard(astcEncoderLock());
    uint8_t* blocks = nullptr;
    uint32_t size = 0;
    uint8_t* result = encodeASTCToMemory(image.data(), 9, 9, 13, 0, false, 0, blocks, size);  // 12 x 12
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result, blocks);
    EXPECT_EQ(size, 16u);
    std::free(result);
    CapturingLogSink log;
    for (int32_t index : {-1, 14}) {
        EXPECT_EQ(encodeASTCToMemory(image.data(), 9, 9, index, 0, false, 0, blocks, size), nullptr);
        EXPECT_EQ(blocks, nullptr);
    }
    EXPECT_EQ(encodeASTCToMemory(image.data(), 9, 9, 4, 5, false, 0, blocks, size), nullptr);
    EXPECT_EQ(encodeASTCToMemory(image.data(), 0, 9, 4, 0, false, 0, blocks, size), nullptr);
    ASSERT_EQ(log.lines.size(), 4u);
    for (const auto& line : log.lines)
        EXPECT_EQ(line.text.rfind("Error: ", 0), 0u) << line.text;
}

// Encodes of the process run one after another: while one is under way (held
// in its block allocation), the lock is taken, so any other conversion waits.
std::atomic<bool> encodeEntered{false};
std::atomic<bool> encodeMayGo{false};

void* gatedAllocator(size_t size)
{
    encodeEntered.store(true);
    while (!encodeMayGo.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::malloc(size);
}

TEST(ASTCConverterTest, ConcurrentEncodesWaitForTheEncoderLock)
{
    const std::vector<uint8_t> image = makeImage(Fixture::photo, 8, 8);
    std::atomic<bool> done{false};
    Output out;
    encodeEntered.store(false);
    encodeMayGo.store(false);
    setASTCBlockAllocatorForTesting(gatedAllocator);
    std::thread converter([&] {
        out = runBytes(image, 8, 8);
        done.store(true);
    });
    while (!encodeEntered.load() && !done.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool entered = encodeEntered.load();
    const bool takenElsewhere = entered && astcEncoderLock().try_lock();
    if (takenElsewhere)
        astcEncoderLock().unlock();
    encodeMayGo.store(true);
    converter.join();
    setASTCBlockAllocatorForTesting(nullptr);
    ASSERT_TRUE(entered) << "the conversion ended without an encode";
    EXPECT_FALSE(takenElsewhere) << "another thread took the lock during an encode";
    EXPECT_TRUE(out.ok);
    // Released when the encode ends.
    ASSERT_TRUE(astcEncoderLock().try_lock());
    astcEncoderLock().unlock();
}

void* failingAllocator(size_t) { return nullptr; }

int stdoutFile = -1;
void exitHandler() { (void)!write(stdoutFile, "exit handler ran\n", 17); }

// A block buffer that cannot be allocated ends the process at once with exit
// code 1 and "Ran out of memory\n" on standard output, flushed, and without
// running exit handlers (they would tear down what other threads still use).
TEST(ASTCConverterDeathTest, OutOfMemoryEndsTheProcessWithItsMessage)
{
    GTEST_FLAG_SET(death_test_style, "fast");  // the child writes where this process reads
    TempDir dir;
    const std::string path = dir.file("stdout.txt");
    const std::vector<uint8_t> image = makeImage(Fixture::photo, 13, 7);
    EXPECT_EXIT(
        {
            std::fflush(stdout);
            stdoutFile = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(stdoutFile, 1);
            std::setvbuf(stdout, nullptr, _IOFBF, 4096);  // nothing reaches the file unflushed
            std::atexit(exitHandler);
            setASTCBlockAllocatorForTesting(failingAllocator);
            runBytes(image, 13, 7);
            std::fputs("conversion returned\n", stdout);
            std::exit(2);
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(testing_support::readFileText(path), "Ran out of memory\n");
}

}  // namespace

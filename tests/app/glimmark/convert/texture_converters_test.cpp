/*
 * Checks the two texture converters: DDSConverter, which packs RGBA levels into BC1–BC7 blocks,
 * and DefaultConverter, which turns bytes, shorts, halves or floats into uncompressed pixel
 * formats. Each test builds a fixture image, passes it through run, and judges the bytes against
 * hand-checked values, block counts, exact logged messages, or decodes made by Pillow and by
 * bc_test's BC7 decoder. The quality tests score decodes with PSNR and largest component error.
 * Several tests change the process-wide parallel thread limit between two runs and expect
 * identical bytes, so the limit is state every run of a converter shares.
 */
#include "app/glimmark/convert/texture_converters.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "app/glimmark/convert/converter_test_util.h"
#include "base/3d/bc_decode.h"
#include "base/3d/bc_test_util.h"
#include "base/3d/pixel_format_util.h"
#include "base/thread/parallel_for.h"
#include "kits/half_float_nearest_even.h"
#include "kits/kit_test_util.h"
#include "support/quality_floors.h"

using namespace converter_test;
using namespace kit_test;
using quality_floors::expectQuality;
using testing_support::CapturingLogSink;
using testing_support::TempDir;

namespace {

// Defaults to quality 3 with the alpha flag off, the settings most tests here use.
Output run(ITextureConverter& converter, const void* data, ImageDataType type, uint32_t width, uint32_t height,
           PixelFormat target, int32_t quality = 3, bool alpha = false)
{
    return runConverter(converter, data, type, width, height, target, quality, alpha);
}

// Half floats of value / 255: what the pipeline stores for a float image.
std::vector<uint16_t> toHalves(const std::vector<uint8_t>& image)
{
    // One half per component, so an RGBA8 image gives four halves per texel: 255 becomes 1.0 and 0
    // becomes 0.
    std::vector<uint16_t> halves(image.size());
    for (size_t i = 0; i < image.size(); ++i)
        halves[i] = kitFloatToHalf(float(image[i]) / 255.0f);
    return halves;
}

std::vector<uint8_t> withOpaqueAlpha(std::vector<uint8_t> image)
{
    // Starts at index 3 and steps by 4, touching only the alpha byte of each RGBA8 texel; the
    // image is taken by value, so the caller's copy keeps its alpha.
    for (size_t i = 3; i < image.size(); i += 4)
        image[i] = 255;
    return image;
}

// Pillow shows BC4 as grey and BC5 with blue 0: the channels outside the mask
// are taken from the reference.
std::vector<uint8_t> keepChannels(const std::vector<uint8_t>& decoded, const std::vector<uint8_t>& reference,
                                  uint32_t mask)
{
    // Starting from the reference means the masked-out channels, and any texels past the end of
    // the decode, already match. Bit i % 4 picks the channel: mask 0x3 takes red and green from
    // the decode and blue and alpha from the reference.
    std::vector<uint8_t> out = reference;
    for (size_t i = 0; i < out.size() && i < decoded.size(); ++i) {
        if (mask & (1u << (i % 4)))
            out[i] = decoded[i];
    }
    return out;
}

// Our own BC7 decode of a whole level (width and height multiples of 4).
std::vector<uint8_t> decodeBC7Image(const std::vector<uint8_t>& blocks, uint32_t width, uint32_t height)
{
    // Blocks are stored row-major, 16 bytes each, and each decoded tile holds 4 rows of 16 bytes.
    // For a 12-wide level, block (bx 2, by 1) starts at byte (1 * 3 + 2) * 16 = 80, and its row 0
    // lands at texel row 4, column 8.
    std::vector<uint8_t> texels(size_t(width) * height * 4);
    for (uint32_t by = 0; by < height / 4; ++by) {
        for (uint32_t bx = 0; bx < width / 4; ++bx) {
            const auto tile = bc_test::decodeBC7(&blocks[(size_t(by) * (width / 4) + bx) * 16]);
            for (uint32_t row = 0; row < 4; ++row)
                std::memcpy(&texels[((size_t(by) * 4 + row) * width + bx * 4) * 4], &tile[row * 16], 16);
        }
    }
    return texels;
}

// ---------------------------------------------------------------------------
// DDSConverter

struct BcCase {
    // Label shown by SCOPED_TRACE on failure.
    const char* name;
    PixelFormat target;
    ImageDataType type;
    // Converter quality: 0 is the fastest setting and 3 the slowest in these tables.
    int32_t quality;
    // The alpha flag passed to the converter; set only in the rows that use the cutout fixture.
    bool alpha;
    Fixture fixture;
    const char* fourCC;  // Pillow's legacy header, or null with dxgi
    // Set only in the rows whose fourCC is null, and zero in the others.
    uint32_t dxgi;
    // Mask bits run red, green, blue, alpha: 0x7 is RGB, 0xF RGBA, 0x1 red only, 0x3 red and
    // green.
    uint32_t mask;  // channels the format keeps
    int maxError;   // largest component error, measured, plus a margin
};

// Every target of DDSConverter on a level that is not a multiple of 4 either
// way, decoded by Pillow, against the texels given.
TEST(DDSConverterTest, EveryTargetDecodesInPillowWithinTheFormatsError)
{
    // The error bounds tighten with quality: BC1 goes from 52 at quality 0 to 34 at quality 3, and
    // BC7 from 36 to 16. BC1 is also run from half input, which must meet the same bound as its
    // byte input. The signed BC4 and BC5 targets are written with the unsigned fourCCs, since they
    // produce the unsigned blocks.
    const BcCase cases[] = {
        {"bc1 q0", PF_BC1, ImageDataType::UNSIGNED_BYTE, 0, false, Fixture::photo, "DXT1", 0, 0x7, 52},
        {"bc1 q3", PF_BC1, ImageDataType::UNSIGNED_BYTE, 3, false, Fixture::photo, "DXT1", 0, 0x7, 34},
        {"bc1 half", PF_BC1, ImageDataType::SIGNED_HALF, 3, false, Fixture::photo, "DXT1", 0, 0x7, 34},
        {"bc3 q0", PF_BC3, ImageDataType::UNSIGNED_BYTE, 0, true, Fixture::cutout, "DXT5", 0, 0xF, 52},
        {"bc3 q3", PF_BC3, ImageDataType::UNSIGNED_BYTE, 3, true, Fixture::cutout, "DXT5", 0, 0xF, 34},
        {"bc4", PF_BC4, ImageDataType::UNSIGNED_BYTE, 3, false, Fixture::photo, "ATI1", 0, 0x1, 16},
        {"bc4s", PF_BC4S, ImageDataType::UNSIGNED_BYTE, 0, false, Fixture::photo, "ATI1", 0, 0x1, 16},
        {"bc5", PF_BC5, ImageDataType::UNSIGNED_BYTE, 3, false, Fixture::normals, "ATI2", 0, 0x3, 8},
        {"bc5s", PF_BC5S, ImageDataType::UNSIGNED_BYTE, 0, false, Fixture::normals, "ATI2", 0, 0x3, 8},
        {"bc6 q0", PF_BC6, ImageDataType::SIGNED_HALF, 0, false, Fixture::photo, nullptr, 95, 0x7, 28},
        {"bc6 q3", PF_BC6, ImageDataType::SIGNED_HALF, 3, false, Fixture::photo, nullptr, 95, 0x7, 24},
        {"bc7 q0", PF_BC7, ImageDataType::UNSIGNED_BYTE, 0, false, Fixture::photo, nullptr, 98, 0x7, 36},
        {"bc7 q3", PF_BC7, ImageDataType::UNSIGNED_BYTE, 3, false, Fixture::photo, nullptr, 98, 0x7, 16},
        {"bc7a q0", PF_BC7_A, ImageDataType::UNSIGNED_BYTE, 0, true, Fixture::cutout, nullptr, 98, 0xF, 36},
        {"bc7a q3", PF_BC7_A, ImageDataType::UNSIGNED_BYTE, 3, true, Fixture::cutout, nullptr, 98, 0xF, 26},
    };
    // 29 = 7 * 4 + 1 and 18 = 4 * 4 + 2, so the level covers 8 x 5 blocks. The last block column
    // holds one real texel column, and the last block row holds two real rows.
    const uint32_t width = 29, height = 18;  // partial blocks at the right and the bottom
    TempDir dir;
    std::vector<std::string> paths;
    std::vector<std::vector<uint8_t>> expected;
    DDSConverter converter;
    for (const BcCase& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingLogSink log;
        std::vector<uint8_t> image = makeImage(c.fixture, width, height);
        // Both inputs are built for every case; data then points at the one matching c.type.
        std::vector<uint16_t> halves = toHalves(image);
        const void* data =
            c.type == ImageDataType::SIGNED_HALF ? static_cast<const void*>(halves.data()) : image.data();
        const Output out = run(converter, data, c.type, width, height, c.target, c.quality, c.alpha);
        ASSERT_TRUE(out.ok) << log.all();
        EXPECT_EQ(log.all(), "");
        // Output must be the whole block size for the target, which rounds partial blocks up.
        ASSERT_EQ(out.bytes.size(), PixelFormatUtil::getMemorySize(width, height, c.target));
        // Each result goes to its own numbered file, so one Pillow run can decode them all and
        // decoded[i] still lines up with cases[i].
        paths.push_back(dir.file(std::to_string(paths.size()) + ".dds"));
        ASSERT_TRUE(writeBlockDds(paths.back(), width, height, c.fourCC, c.dxgi, out.bytes));
        // BC1 and the opaque BC7 profile decode with alpha 255.
        expected.push_back(c.mask == 0x7 ? withOpaqueAlpha(image) : image);
    }
    // A single Pillow decode for every file, rather than one per case.
    const auto decoded = pillowDecode(paths);
    for (size_t i = 0; i < paths.size(); ++i) {
        const BcCase& c = cases[i];
        SCOPED_TRACE(c.name);
        ASSERT_EQ(decoded[i].size(), expected[i].size());
        // Opaque formats decode with alpha 255, which the expected texels hold.
        const uint32_t compared = c.mask == 0x7 ? 0xF : c.mask;
        const std::vector<uint8_t> texels = keepChannels(decoded[i], expected[i], compared);
        // PSNR counts only the channels the format keeps, while the largest-error check also
        // covers the alpha of opaque formats, which must be exactly 255.
        expectQuality(psnr8(texels, expected[i], c.mask), c.name);
        EXPECT_LE(maxDiff8(texels, expected[i], compared), c.maxError);
    }
}

// A settings record field by field, in record order.
std::string settingsText(const Bc7KitSettings& s)
{
    // Produces text such as "modes ... | refine ... | ...", so a mismatch in EXPECT_EQ shows which
    // field differs.
    std::string text = "modes";
    for (uint8_t m : s.modeSelection)
        text += " " + std::to_string(m);
    text += " | refine";
    for (int32_t r : s.refineIterations)
        text += " " + std::to_string(r);
    // skipMode2 is cast so the braced list deduces a single int32_t element type.
    for (int32_t v : {int32_t(s.skipMode2), s.fastSkipThresholdMode1, s.fastSkipThresholdMode3,
                      s.fastSkipThresholdMode7, s.mode45Channel0, s.refineIterationsChannel, s.channels})
        text += " | " + std::to_string(v);
    return text;
}

// Each quality takes the kit's own profile, opaque or alpha by the flag; an
// unknown quality the fastest. The eight profiles differ, so a quality given
// another one's profile shows.
TEST(DDSConverterTest, BC7SettingsAreTheKitsProfileForTheQualityAndTheAlphaFlag)
{
    using Profile = void (*)(Bc7KitSettings&);
    // The kit profile functions fill a settings record for an opaque and an alpha encode.
    struct Row {
        int32_t quality;
        Profile opaque, alpha;
    };
    // Qualities -1 and 7 lie outside 0–3 and must fall back to the ultra-fast profiles, as quality
    // 0 does.
    const Row rows[] = {
        {0, bc7KitProfileUltraFast, bc7KitProfileAlphaUltraFast},
        {1, bc7KitProfileFast, bc7KitProfileAlphaFast},
        {2, bc7KitProfileBasic, bc7KitProfileAlphaBasic},
        {3, bc7KitProfileSlow, bc7KitProfileAlphaSlow},
        {-1, bc7KitProfileUltraFast, bc7KitProfileAlphaUltraFast},
        {7, bc7KitProfileUltraFast, bc7KitProfileAlphaUltraFast},
    };
    std::set<std::string> profiles;
    for (const Row& row : rows) {
        for (bool alpha : {false, true}) {
            SCOPED_TRACE("quality " + std::to_string(row.quality) + (alpha ? " alpha" : " opaque"));
            Bc7KitSettings expected, settings;
            // The two records start from different fill bytes. A field that either the profile or
            // getBC7Settings leaves unset therefore keeps a different value in each and shows up
            // in the text.
            std::memset(&expected, 0xCD, sizeof(expected));
            std::memset(&settings, 0xAB, sizeof(settings));
            (alpha ? row.alpha : row.opaque)(expected);
            DDSConverter::getBC7Settings(row.quality, alpha, settings);
            EXPECT_EQ(settingsText(settings), settingsText(expected));
            // Only the expected text goes into the set; rows -1 and 7 repeat quality 0, so they
            // add nothing.
            profiles.insert(settingsText(expected));
        }
    }
    // Four qualities, each opaque and with alpha, give eight distinct profiles.
    EXPECT_EQ(profiles.size(), 8u);
}

TEST(DDSConverterTest, BCKitSpeedAndQualityByConverterQuality)
{
    struct Row {
        int32_t quality;
        int32_t speed;
        float kitQuality;
    };
    // Speed falls from 2 to 0 as quality rises from 0 to 3, and kit quality rises from 0.05 to
    // 1.0. Qualities 4 and -1 take the quality-0 values.
    const Row rows[] = {{0, 2, 0.05f}, {1, 2, 0.3f}, {2, 1, 0.6f}, {3, 0, 1.0f}, {4, 2, 0.05f}, {-1, 2, 0.05f}};
    // The thread limit set here must reach the options as threadCount 3. The checks below are
    // EXPECTs, so the loop always completes and the reset to 0 at the end always runs.
    setParallelThreadLimit(3);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.quality);
        const BcKitOptions options = DDSConverter::getCMPOptions(row.quality);
        EXPECT_EQ(options.size, sizeof(BcKitOptions));
        EXPECT_EQ(options.speed, row.speed);
        // Exact float equality: the expected values are the same literals the options must carry.
        EXPECT_EQ(options.quality, row.kitQuality);
        // The BC7 mode mask does not change with quality.
        EXPECT_EQ(options.bc7ModeMask, 0xCFu);
        EXPECT_EQ(options.threadCount, 3u);
    }
    setParallelThreadLimit(0);
}

// The alpha flag chooses the BC7 profile: PF_BC7_A without it is the opaque
// profile, whose blocks decode with alpha 255.
TEST(DDSConverterTest, BC7ProfileFollowsTheAlphaFlagNotTheTarget)
{
    // Both sides are multiples of 4, giving 3 x 2 whole blocks, so decodeBC7Image covers every
    // texel.
    const uint32_t width = 12, height = 8;
    const std::vector<uint8_t> image = makeImage(Fixture::cutout, width, height);
    DDSConverter converter;
    const Output opaque = run(converter, image.data(), ImageDataType::UNSIGNED_BYTE, width, height, PF_BC7, 0, false);
    const Output opaqueA =
        run(converter, image.data(), ImageDataType::UNSIGNED_BYTE, width, height, PF_BC7_A, 0, false);
    const Output withAlpha = run(converter, image.data(), ImageDataType::UNSIGNED_BYTE, width, height, PF_BC7, 0, true);
    ASSERT_TRUE(opaque.ok && opaqueA.ok && withAlpha.ok);
    // PF_BC7_A without the alpha flag gives the same bytes as PF_BC7, so the flag, not the target,
    // picks the profile.
    EXPECT_EQ(opaque.bytes, opaqueA.bytes);
    EXPECT_NE(opaque.bytes, withAlpha.bytes);
    const std::vector<uint8_t> opaqueTexels = decodeBC7Image(opaqueA.bytes, width, height);
    // Every opaque-profile texel decodes with alpha 255, even though the cutout fixture has alpha
    // that varies.
    for (size_t i = 3; i < opaqueTexels.size(); i += 4)
        ASSERT_EQ(opaqueTexels[i], 255) << "texel " << i / 4;
    // Mask 0x8 scores the alpha channel alone, so the alpha profile must keep the cutout's alpha
    // to at least 30 dB.
    EXPECT_GE(psnr8(decodeBC7Image(withAlpha.bytes, width, height), image, 0x8), 30.0);
}

TEST(DDSConverterTest, BlockCountsOfSmallAndPartialLevels)
{
    struct Case {
        PixelFormat target;
        uint32_t width, height;
        size_t bytes;
    };
    // Bytes are ceil(w / 4) * ceil(h / 4) blocks, at 16 bytes a block for BC3, BC5, BC6 and BC7
    // and 8 for BC1 and BC4. For example, 9 x 5 BC7_A is 3 * 2 * 16 = 96, 7 x 5 BC6 is 2 * 2 * 16
    // = 64, and 6 x 1 BC4 is 2 * 1 * 8 = 16. A 1 x 1 level still needs one whole block.
    const Case cases[] = {
        {PF_BC7, 1, 1, 16}, {PF_BC7, 5, 3, 32}, {PF_BC7, 4, 4, 16}, {PF_BC7_A, 9, 5, 96}, {PF_BC1, 1, 1, 8},
        {PF_BC1, 5, 3, 16}, {PF_BC3, 2, 7, 32}, {PF_BC4, 6, 1, 16}, {PF_BC5, 3, 3, 16},   {PF_BC6, 7, 5, 64},
    };
    DDSConverter converter;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(getPixelFormatName(c.target)) + " " + std::to_string(c.width) + "x" +
                     std::to_string(c.height));
        const std::vector<uint8_t> image = makeImage(Fixture::photo, c.width, c.height);
        const std::vector<uint16_t> halves = toHalves(image);
        // BC6 takes half input; every other target here takes bytes.
        const bool half = c.target == PF_BC6;
        const Output out = run(converter, half ? static_cast<const void*>(halves.data()) : image.data(),
                               half ? ImageDataType::SIGNED_HALF : ImageDataType::UNSIGNED_BYTE, c.width, c.height,
                               c.target, 0, false);
        ASSERT_TRUE(out.ok);
        EXPECT_EQ(out.bytes.size(), c.bytes);
    }
}

// A 1 x 1 level: the one block holds the texel (BC7 and BC1 of a flat colour).
TEST(DDSConverterTest, OneTexelLevelEncodesItsColour)
{
    // Opaque alpha, so BC1 can keep the texel exactly even with the alpha flag set.
    const uint8_t texel[4] = {200, 100, 50, 255};
    DDSConverter converter;
    for (PixelFormat target : {PF_BC7, PF_BC1, PF_BC3}) {
        SCOPED_TRACE(getPixelFormatName(target));
        const Output out = run(converter, texel, ImageDataType::UNSIGNED_BYTE, 1, 1, target, 3, true);
        ASSERT_TRUE(out.ok);
        uint8_t decoded[4];
        if (target == PF_BC7) {
            // The decoder returns the whole 4 x 4 tile, and its first four bytes are texel (0, 0).
            std::memcpy(decoded, bc_test::decodeBC7(out.bytes.data()).data(), 4);
        } else {
            ASSERT_TRUE(decodeBCImage(out.bytes.data(), target, decoded, 1, 1));
        }
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(decoded[c], texel[c], target == PF_BC7 ? 1 : 4) << "component " << c;
    }
}

TEST(DDSConverterTest, SignedBC4AndBC5GiveTheUnsignedBlocks)
{
    const uint32_t width = 10, height = 6;
    const std::vector<uint8_t> image = makeImage(Fixture::normals, width, height);
    DDSConverter converter;
    // At both a fast and a slow quality, the signed targets must produce exactly the unsigned
    // block bytes.
    for (int32_t quality : {0, 3}) {
        const Output bc4 = run(converter, image.data(), ImageDataType::UNSIGNED_BYTE, width, height, PF_BC4, quality);
        const Output bc4s = run(converter, image.data(), ImageDataType::UNSIGNED_BYTE, width, height, PF_BC4S, quality);
        const Output bc5 = run(converter, image.data(), ImageDataType::UNSIGNED_BYTE, width, height, PF_BC5, quality);
        const Output bc5s = run(converter, image.data(), ImageDataType::UNSIGNED_BYTE, width, height, PF_BC5S, quality);
        ASSERT_TRUE(bc4.ok && bc4s.ok && bc5.ok && bc5s.ok);
        EXPECT_EQ(bc4.bytes, bc4s.bytes);
        EXPECT_EQ(bc5.bytes, bc5s.bytes);
    }
}

// Refusals: the data-type test comes first, then the target; one error line,
// no buffer.
TEST(DDSConverterTest, RefusalsLogOneLineAndHandNoBufferOver)
{
    // BC7 targets report through the ISPC message and the other targets through the CMP messages.
    // The row pairing SIGNED_FLOAT with PF_BC1_A gets the data-type message, not the format one,
    // so the data type is checked first.
    const char* const bc7Type = "Error: Invalid input datatype passed to DDS Generator (ISPC).\n";
    const char* const cmpType = "Error: Invalid input datatype passed to DDS Converter (CMP).\n";
    const char* const cmpFormat = "Error: Invalid format passed to DDS Converter (CMP).\n";
    DDSConverter converter;
    expectRefusals(converter,
                   {
                       {ImageDataType::SIGNED_HALF, PF_BC7, bc7Type},
                       {ImageDataType::UNSIGNED_SHORT, PF_BC7_A, bc7Type},
                       {ImageDataType::SIGNED_FLOAT, PF_BC6, cmpType},
                       {ImageDataType::UNSIGNED_SHORT, PF_BC1, cmpType},
                       {ImageDataType::SIGNED_FLOAT, PF_BC1_A, cmpType},  // data type before target
                       {ImageDataType::UNSIGNED_BYTE, PF_BC1_A, cmpFormat},
                       {ImageDataType::UNSIGNED_BYTE, PF_BC2, cmpFormat},
                       {ImageDataType::SIGNED_HALF, PF_BC6S, cmpFormat},
                       {ImageDataType::UNSIGNED_BYTE, PF_BYTE_RGBA32, cmpFormat},
                       {ImageDataType::UNSIGNED_BYTE, PF_ASTC6x6, cmpFormat},
                   },
                   8, 8);
    // 8 x 8 RGBA input filled with 0x40, matching the size given to expectRefusals.
    const std::vector<uint8_t> image(8 * 8 * 4, 0x40);
    // The BC7 path checks its target too when called on its own.
    CapturingLogSink log;
    // out starts null and must stay null after the refusal.
    std::unique_ptr<uint8_t[]> out;
    uint32_t size = 0;
    // Called directly with a BC1 target, the ISPC path refuses it through its own format message
    // instead of passing it on.
    EXPECT_FALSE(converter.convertISPC(image.data(), ImageDataType::UNSIGNED_BYTE, 8, 8, PF_BC1, 0, false, out, size));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(log.all(), "Error: Invalid format passed to DDS Generator (ISPC).\n");
}

// A code the kit returns is passed on in the message and no buffer is handed over
// (an empty level is refused by the kit with its dimension code).
TEST(DDSConverterTest, KitFailureCodeIsReported)
{
    // Eight zero bytes are enough, since a level with a zero side is refused before any texel is
    // read.
    const uint8_t texel[8] = {};
    DDSConverter converter;
    CapturingLogSink log;
    EXPECT_FALSE(run(converter, texel, ImageDataType::UNSIGNED_BYTE, 0, 4, PF_BC1).ok);
    // The message carries the kit's code as a decimal integer.
    EXPECT_EQ(log.all(), "Error: DDS converter (CMP) failed (error code: " +
                             std::to_string(int(BCKIT_ERROR_BAD_DIMENSIONS)) + ")\n");
    CapturingLogSink bc7Log;
    // The BC7 path's refusal of a zero height is checked only for being exactly one line at error
    // level, not for its text.
    EXPECT_FALSE(run(converter, texel, ImageDataType::UNSIGNED_BYTE, 4, 0, PF_BC7).ok);
    ASSERT_EQ(bc7Log.lines.size(), 1u);
    EXPECT_EQ(bc7Log.lines[0].level, LogLevel::error);
}

using DDSConverterThreads = ThreadLimitReset;

// Large enough for several bands of blocks in the BC7 split and the BC kit's.
TEST_F(DDSConverterThreads, SameBytesWithOneAndSeveralThreads)
{
    // 301 x 262 is 76 x 66 blocks, with partial blocks on both edges.
    const uint32_t width = 301, height = 262;
    const std::vector<uint8_t> image = makeImage(Fixture::cutout, width, height);
    const std::vector<uint16_t> halves = toHalves(image);
    DDSConverter converter;
    for (PixelFormat target : {PF_BC1, PF_BC3, PF_BC4, PF_BC5, PF_BC6, PF_BC7, PF_BC7_A}) {
        SCOPED_TRACE(getPixelFormatName(target));
        const bool half = target == PF_BC6;
        const void* data = half ? static_cast<const void*>(halves.data()) : image.data();
        const ImageDataType type = half ? ImageDataType::SIGNED_HALF : ImageDataType::UNSIGNED_BYTE;
        setParallelThreadLimit(1);
        // Alpha is on for every target, so BC7 and BC7_A both use the alpha profile here.
        const Output one = run(converter, data, type, width, height, target, 0, true);
        setParallelThreadLimit(5);
        const Output several = run(converter, data, type, width, height, target, 0, true);
        ASSERT_TRUE(one.ok && several.ok);
        // EXPECT_TRUE on the comparison means a mismatch does not print both whole buffers.
        EXPECT_TRUE(one.bytes == several.bytes);
    }
}

// ---------------------------------------------------------------------------
// DefaultConverter

struct ChainCase {
    const char* name;
    ImageDataType type;
    // Two RGBA texels in the input's data type, so 8 components.
    std::vector<uint8_t> input;  // two texels, a 2 x 1 level
    PixelFormat target;
    // The exact bytes the target format must hold for those two texels.
    std::vector<uint8_t> expected;
};

// Little-endian, low byte first: 0x8080 becomes 0x80, 0x80, and 2570 becomes 0x0A, 0x0A.
std::vector<uint8_t> bytesOf16(std::initializer_list<uint16_t> values)
{
    std::vector<uint8_t> bytes;
    for (uint16_t v : values) {
        bytes.push_back(uint8_t(v));
        bytes.push_back(uint8_t(v >> 8));
    }
    return bytes;
}

std::vector<uint8_t> bytesOfFloats(std::initializer_list<float> values)
{
    // Copies the floats in host byte order, as the converter reads them.
    std::vector<uint8_t> bytes(values.size() * 4);
    std::memcpy(bytes.data(), values.begin(), bytes.size());
    return bytes;
}

std::vector<uint8_t> bytesOf32(std::initializer_list<uint32_t> values)
{
    // Packed 32-bit texels, also in host byte order.
    std::vector<uint8_t> bytes(values.size() * 4);
    std::memcpy(bytes.data(), values.begin(), bytes.size());
    return bytes;
}

// Every chain that converts, texel by texel. Bytes: (10, 20, 30, 40) and (200,
// 150, 100, 250). Shorts: 257 x (10, 20, 30, 40) and (65535, 0x8080, 0, 0x7F7F),
// which round to 255, 128, 0, 127. Halves: (1, 0.5, 0.25, 0) and (2, -1,
// 0.0999755859375, 0.5), truncated to bytes as 255, 127, 63, 0 and 255, 0, 25, 127.
// Floats reach R11G11B10 through truncating halves: 0.7 is half 0x3999.
TEST(DefaultConverterTest, EveryChainGivesTheHandCheckedTexels)
{
    const std::vector<uint8_t> bytes = {10, 20, 30, 40, 200, 150, 100, 250};
    // 2570 is 257 * 10, so the short maps back to the byte 10 exactly.
    const std::vector<uint8_t> shorts = bytesOf16({2570, 5140, 7710, 10280, 65535, 0x8080, 0, 0x7F7F});
    const std::vector<uint8_t> halves = bytesOf16({0x3C00, 0x3800, 0x3400, 0x0000, 0x4000, 0xBC00, 0x2E66, 0x3800});
    // The alpha values 0.75 and 3.0 never reach R11G11B10, which has no alpha channel.
    const std::vector<uint8_t> floats = bytesOfFloats({1.0f, 0.5f, 0.25f, 0.75f, 2.0f, -1.0f, 0.7f, 3.0f});
    const ImageDataType u8 = ImageDataType::UNSIGNED_BYTE, u16 = ImageDataType::UNSIGNED_SHORT,
                        f16 = ImageDataType::SIGNED_HALF, f32 = ImageDataType::SIGNED_FLOAT;
    // The byte targets take channels in order and reorder them for BGR: bytes to R8 keeps the
    // first component of each texel, 10 and 200.
    const ChainCase cases[] = {
        {"bytes to R8", u8, bytes, PF_BYTE_R8, {10, 200}},
        {"bytes to RG16", u8, bytes, PF_BYTE_RG16, {10, 20, 200, 150}},
        {"bytes to RGB24", u8, bytes, PF_BYTE_RGB24, {10, 20, 30, 200, 150, 100}},
        {"bytes to BGR24", u8, bytes, PF_BYTE_BGR24, {30, 20, 10, 100, 150, 200}},
        {"bytes to RGBA32", u8, bytes, PF_BYTE_RGBA32, bytes},
        {"bytes to BGRA32", u8, bytes, PF_BYTE_BGRA32, {30, 20, 10, 40, 100, 150, 200, 250}},
        {"shorts to R8", u16, shorts, PF_BYTE_R8, {10, 255}},
        {"shorts to RG16", u16, shorts, PF_BYTE_RG16, {10, 20, 255, 128}},
        {"shorts to RGB24", u16, shorts, PF_BYTE_RGB24, {10, 20, 30, 255, 128, 0}},
        {"shorts to BGR24", u16, shorts, PF_BYTE_BGR24, {30, 20, 10, 0, 128, 255}},
        {"shorts to RGBA32", u16, shorts, PF_BYTE_RGBA32, {10, 20, 30, 40, 255, 128, 0, 127}},
        {"shorts to BGRA32", u16, shorts, PF_BYTE_BGRA32, {30, 20, 10, 40, 0, 128, 255, 127}},
        {"shorts to RGBA64_UINT", u16, shorts, PF_SHORT_RGBA64_UINT, shorts},
        {"halves to RGB24", f16, halves, PF_BYTE_RGB24, {255, 127, 63, 255, 0, 25}},
        {"halves to RGBA32", f16, halves, PF_BYTE_RGBA32, {255, 127, 63, 0, 255, 0, 25, 127}},
        {"halves to RGBA64", f16, halves, PF_FLOAT_RGBA64, halves},
        // Fields moved from the halves: 0x3C0 | 0x380 << 11 | 0x1A0 << 22; the sign of -1 dropped.
        {"halves to R11G11B10", f16, halves, PF_FLOAT_R11G11B10, bytesOf32({0x681C03C0u, 0x5CDE0400u})},
        {"floats to RGBA128", f32, floats, PF_FLOAT_RGBA128, floats},
        {"floats to R11G11B10", f32, floats, PF_FLOAT_R11G11B10, bytesOf32({0x681C03C0u, 0x731E0400u})},
    };
    DefaultConverter converter;
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingLogSink log;
        // A 2 x 1 level at the default quality and without the alpha flag.
        const Output out = run(converter, c.input.data(), c.type, 2, 1, c.target);
        ASSERT_TRUE(out.ok) << log.all();
        EXPECT_EQ(out.bytes, c.expected);
        EXPECT_EQ(log.all(), "");
    }
}

// Chains it refuses, and chains with a step the pixel conversions cannot make:
// each fails with one error line and hands no buffer over.
TEST(DefaultConverterTest, UnconvertibleChainsFailWithAnErrorLine)
{
    // Each message is compared exactly, newline included.
    const char* const floatToInt =
        "Error: The DefaultConverter class does not support converting from float formats to int formats.\n";
    const char* const to16 =
        "Error: The DefaultConverter class does not support converting from float 32 bit to float 16 bit formats.\n";
    const char* const to32 =
        "Error: The DefaultConverter class does not support converting from float 16 bit to float 32 bit formats.\n";
    const char* const intToHdr =
        "Error: The DefaultConverter class does not support converting from int formats to HDR formats.\n";
    const char* const unsupported = "Error: Unsupported target format (DefaultConverter).\n";
    const ImageDataType u8 = ImageDataType::UNSIGNED_BYTE, u16 = ImageDataType::UNSIGNED_SHORT,
                        f16 = ImageDataType::SIGNED_HALF, f32 = ImageDataType::SIGNED_FLOAT;
    DefaultConverter converter;
    // The named steps show what each input goes through on the way to its target: bytes as
    // PF_BYTE_RGBA32, shorts as PF_SHORT_RGBA64_UINT and halves as PF_FLOAT_RGBA64. From
    // PF_FLOAT_RGBA64 only RGB24 and RGBA32 are made among the byte targets, which is why R8,
    // RG16, BGR24 and BGRA32 from halves fail.
    expectRefusals(
        converter,
        {
            {f32, PF_BYTE_R8, floatToInt},
            {f32, PF_BYTE_BGR24, floatToInt},
            {f32, PF_BYTE_RGBA32, floatToInt},
            {f32, PF_FLOAT_RGBA64, to16},
            {f16, PF_FLOAT_RGBA128, to32},
            {u8, PF_FLOAT_R11G11B10, intToHdr},
            {u16, PF_FLOAT_R11G11B10, intToHdr},
            {u8, PF_BC1, unsupported},
            {f16, PF_BC6, unsupported},
            {u8, PF_ASTC6x6, unsupported},
            {u8, PF_R5G6B5, unsupported},
            {ImageDataType::SIGNED_BYTE, PF_BYTE_RGBA32,
             "Error: Invalid input datatype passed to Default Converter.\n"},
            {ImageDataType::UNKNOWN, PF_BC1, "Error: Invalid input datatype passed to Default Converter.\n"},
            // Steps the pixel conversions do not make.
            {u8, PF_FLOAT_RGBA64,
             "Error: The DefaultConverter class does not support converting from PF_BYTE_RGBA32 to PF_FLOAT_RGBA64.\n"},
            {u8, PF_FLOAT_RGBA128,
             "Error: The DefaultConverter class does not support converting from PF_BYTE_RGBA32 to "
             "PF_FLOAT_RGBA128.\n"},
            {u16, PF_FLOAT_RGBA64,
             "Error: The DefaultConverter class does not support converting from PF_SHORT_RGBA64_UINT to "
             "PF_FLOAT_RGBA64.\n"},
            {f16, PF_BYTE_R8,
             "Error: The DefaultConverter class does not support converting from PF_FLOAT_RGBA64 to PF_BYTE_R8.\n"},
            {f16, PF_BYTE_RG16,
             "Error: The DefaultConverter class does not support converting from PF_FLOAT_RGBA64 to PF_BYTE_RG16.\n"},
            {f16, PF_BYTE_BGR24,
             "Error: The DefaultConverter class does not support converting from PF_FLOAT_RGBA64 to PF_BYTE_BGR24.\n"},
            {f16, PF_BYTE_BGRA32,
             "Error: The DefaultConverter class does not support converting from PF_FLOAT_RGBA64 to PF_BYTE_BGRA32.\n"},
        },
        3, 5);
}

using DefaultConverterThreads = ThreadLimitReset;

// A level split into row bands over threads: the same bytes as on one thread,
// and each texel where the 2 x 1 chains put it (odd sizes, every chain the
// pipeline requests).
TEST_F(DefaultConverterThreads, SameBytesWithOneAndSeveralThreads)
{
    // Odd sizes, so the row bands cannot divide the level evenly.
    const uint32_t width = 517, height = 301;
    const std::vector<uint8_t> image = makeImage(Fixture::photo, width, height);
    const std::vector<uint16_t> halves = toHalves(image);
    // Floats of value / 255, the same scale as the halves.
    std::vector<float> floats(image.size());
    for (size_t i = 0; i < image.size(); ++i)
        floats[i] = float(image[i]) / 255.0f;
    struct Case {
        ImageDataType type;
        const void* data;
        PixelFormat target;
    };
    // Six chains over three input types, named by the test's comment as every chain the pipeline
    // requests.
    const Case cases[] = {
        {ImageDataType::UNSIGNED_BYTE, image.data(), PF_BYTE_BGR24},
        {ImageDataType::UNSIGNED_BYTE, image.data(), PF_BYTE_BGRA32},
        {ImageDataType::UNSIGNED_BYTE, image.data(), PF_BYTE_RGBA32},
        {ImageDataType::SIGNED_HALF, halves.data(), PF_FLOAT_R11G11B10},
        {ImageDataType::SIGNED_HALF, halves.data(), PF_FLOAT_RGBA64},
        {ImageDataType::SIGNED_FLOAT, floats.data(), PF_FLOAT_RGBA128},
    };
    DefaultConverter converter;
    for (const Case& c : cases) {
        SCOPED_TRACE(getPixelFormatName(c.target));
        setParallelThreadLimit(1);
        const Output one = run(converter, c.data, c.type, width, height, c.target);
        setParallelThreadLimit(6);
        const Output several = run(converter, c.data, c.type, width, height, c.target);
        ASSERT_TRUE(one.ok && several.ok);
        // Checks the size before comparing, so two equally wrong outputs cannot pass.
        EXPECT_EQ(one.bytes.size(), PixelFormatUtil::getMemorySize(width, height, c.target));
        EXPECT_TRUE(one.bytes == several.bytes);
        if (c.target == PF_BYTE_BGR24) {
            // Steps by 997 texels to sample across many rows and bands. Each BGR24 texel must hold
            // the source's blue, green and red in that order, dropping alpha.
            for (size_t t = 0; t < size_t(width) * height; t += 997) {
                EXPECT_EQ(several.bytes[t * 3], image[t * 4 + 2]);
                EXPECT_EQ(several.bytes[t * 3 + 1], image[t * 4 + 1]);
                EXPECT_EQ(several.bytes[t * 3 + 2], image[t * 4]);
            }
        }
    }
}

}  // namespace

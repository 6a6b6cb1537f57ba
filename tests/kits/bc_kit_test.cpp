/*
 * Tests the block-compression kit from encode to decode. Fixture images go through bcKitEncode,
 * and the blocks are checked against independent decoders: Pillow reading DDS files, libsquish for
 * BC1 and BC3, decodeBCImage, and a reference script that rounds single-channel blocks exactly.
 * The namespace helpers make those decoders comparable. keepChannels fills the channels a format
 * drops from the source, and referenceDecodeChannels overwrites BC3 alpha and the BC4/BC5 channels
 * with exactly rounded values. Other tests pin exact bytes against libsquish plus encodeBc4Block,
 * thread-count independence, half-float input, destination size arithmetic and the error codes for
 * bad records.
 */
#include "kits/bc_kit.h"

#include <gtest/gtest.h>
#include <squish.h>

#include <cmath>
#include <cstring>

#include "base/3d/bc_decode.h"
#include "kits/bc4.h"
#include "kits/half_float_nearest_even.h"
#include "kits/kit_test_util.h"
#include "support/quality_floors.h"

using namespace kit_test;
using quality_floors::expectQuality;
using testing_support::TempDir;

namespace {

using Encoded = BcKitEncoded;

// Defaults of speed 0 and one thread, so tests compare single-threaded output unless they pass
// otherwise.
Encoded encode(const void* texels, int32_t sourceFormat, uint32_t width, uint32_t height, int32_t format,
               int32_t speed = 0, uint32_t threads = 1)
{
    return bcKitEncode(texels, sourceFormat, width, height, format, speed, threads);
}

Encoded encode8(const std::vector<uint8_t>& image, uint32_t width, uint32_t height, int32_t format, int32_t speed = 0,
                uint32_t threads = 1)
{
    return encode(image.data(), BCKIT_FORMAT_RGBA_8888, width, height, format, speed, threads);
}

// Only BC1 and BC3 map to a libsquish flag; every other format gives 0, and squishDecode is called
// here only for those two.
int squishFlags(int32_t format)
{
    switch (format) {
    case BCKIT_FORMAT_BC1: return squish::kDxt1;
    case BCKIT_FORMAT_BC3: return squish::kDxt5;
    default: return 0;
    }
}

// libsquish's decoder (BC1 and BC3 only: it has none for BC4 and BC5).
std::vector<uint8_t> squishDecode(const std::vector<uint8_t>& blocks, uint32_t width, uint32_t height, int32_t format)
{
    // The output is always RGBA, 4 bytes per texel, whatever the block format.
    std::vector<uint8_t> image(size_t(width) * height * 4);
    squish::DecompressImage(image.data(), int(width), int(height), blocks.data(), squishFlags(format));
    return image;
}

// Our own block decoder.
std::vector<uint8_t> ownDecode(const std::vector<uint8_t>& blocks, uint32_t width, uint32_t height, int32_t format)
{
    // Any format other than BC1, BC3 and BC4 falls to PF_BC5; the callers here pass only the four
    // unsigned formats.
    PixelFormat pixelFormat = format == BCKIT_FORMAT_BC1   ? PF_BC1
                              : format == BCKIT_FORMAT_BC3 ? PF_BC3
                              : format == BCKIT_FORMAT_BC4 ? PF_BC4
                                                           : PF_BC5;
    std::vector<uint8_t> image(size_t(width) * height * 4);
    // EXPECT rather than ASSERT, so a failed decode still returns its buffer and the comparisons
    // after it still report.
    EXPECT_TRUE(decodeBCImage(blocks.data(), pixelFormat, image.data(), width, height));
    return image;
}

// Per format: a name for traces, the FourCC written into the DDS header, and the mask of channels
// that the comparisons check.
struct PillowHeader {
    const char* name;
    const char* fourCC;
    uint32_t channels;  // channels the format keeps, as a mask of RGBA
};

PillowHeader pillowHeader(int32_t format)
{
    switch (format) {
    // Alpha is left out of BC1's mask because BC1 decodes opaque, which
    // RoundTripThroughIndependentDecoders checks on its own.
    case BCKIT_FORMAT_BC1: return {"BC1", "DXT1", 0x7};
    case BCKIT_FORMAT_BC3: return {"BC3", "DXT5", 0xF};
    case BCKIT_FORMAT_BC4: return {"BC4", "ATI1", 0x1};
    // Covers BC5 and any other format.
    default: return {"BC5", "ATI2", 0x3};
    }
}

// Pillow shows BC4 as grey (R in R, G and B) and BC5 with blue 0: puts the kept
// channels back where the source has them and the rest from the reference.
std::vector<uint8_t> keepChannels(const std::vector<uint8_t>& decoded, const std::vector<uint8_t>& reference,
                                  uint32_t channels)
{
    // Starting from the reference makes every channel outside the mask equal to it, so those
    // channels add no error to psnr8 or maxDiff8.
    std::vector<uint8_t> out = reference;
    // i % 4 is the channel of byte i: byte 6 is blue, so it is kept for BC1 (mask 0x7) but taken
    // from the reference for BC5 (mask 0x3). If decoded is shorter than out, the rest of out stays
    // as the reference.
    for (size_t i = 0; i < out.size() && i < decoded.size(); ++i) {
        if (channels & (1u << (i % 4)))
            out[i] = decoded[i];
    }
    return out;
}

// The channels a format keeps in single-channel blocks (BC3 alpha, BC4 red, BC5
// red and green), decoded by the reference decoder (exact rounding) into image;
// signed values are written as their two's-complement bytes.
void referenceDecodeChannels(const std::vector<uint8_t>& blocks, int32_t format, uint32_t width, uint32_t height,
                             std::vector<uint8_t>& image)
{
    const bool isSigned = format == BCKIT_FORMAT_BC4_S || format == BCKIT_FORMAT_BC5_S;
    const bool bc4 = format == BCKIT_FORMAT_BC4 || format == BCKIT_FORMAT_BC4_S;
    // BC4 blocks are 8 bytes. BC3 and BC5 blocks are 16 bytes, made of two 8-byte parts.
    const uint32_t blockBytes = bc4 ? 8 : 16;
    std::vector<uint32_t> channels;  // of each 8-byte part of a block
    // BC3's alpha is in the first 8-byte part, so part 0 feeds channel 3. For BC5, part 0 is red
    // and part 1 is green.
    if (format == BCKIT_FORMAT_BC3)
        channels = {3};
    if (bc4)
        channels = {0};
    if (format == BCKIT_FORMAT_BC5 || format == BCKIT_FORMAT_BC5_S)
        channels = {0, 1};
    // BC1 has no single-channel part, so the image is left as it came.
    if (channels.empty())
        return;
    std::vector<uint8_t> parts;  // the single-channel blocks, channel by channel
    // Parts are grouped by channel: every block's part 0, then every block's part 1. Channel p of
    // block b therefore sits at p * count + b.
    for (size_t p = 0; p < channels.size(); ++p) {
        for (size_t b = 0; b < blocks.size() / blockBytes; ++b) {
            parts.insert(parts.end(), &blocks[b * blockBytes + p * 8], &blocks[b * blockBytes + p * 8 + 8]);
        }
    }
    // The reference returns one byte per texel, 16 per 8-byte part; the assert guards the indexing
    // below.
    const std::vector<uint8_t> decoded = runReferenceDecoder("bc4_reference.py", parts, isSigned);
    ASSERT_EQ(decoded.size(), parts.size() * 2);
    // blocksWide rounds up: a width of 30 gives 8 blocks per row.
    const uint32_t blocksWide = (width + 3) / 4, count = uint32_t(blocks.size() / blockBytes);
    for (size_t p = 0; p < channels.size(); ++p) {
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x) {
                // Example with width 30, x 13, y 6 and p 0: block row 1 and column 3 give block 1
                // * 8 + 3 = 11. The texel within it is (6 % 4) * 4 + 13 % 4 = 9, so the value is
                // decoded[11 * 16 + 9].
                const size_t block = p * count + (y / 4) * blocksWide + x / 4;
                // Only texels inside width by height are written, so the padding texels of edge
                // blocks are ignored.
                image[(size_t(y) * width + x) * 4 + channels[p]] = decoded[block * 16 + (y % 4) * 4 + x % 4];
            }
        }
    }
}

// Expected input for BC1: alpha forced opaque.
std::vector<uint8_t> opaque(std::vector<uint8_t> image)
{
    // Starting at 3 and stepping by 4 touches only the alpha bytes.
    for (size_t i = 3; i < image.size(); i += 4)
        image[i] = 255;
    return image;
}

}  // namespace

// Encode -> decode with Pillow, (BC1, BC3) libsquish and our own decoder; the
// decoders agree, and the quality stays above the floor measured for each
// fixture and setting: colour through Pillow, single-channel blocks through the
// exactly rounding reference decoder (Pillow truncates their interpolation).
TEST(BcKitTest, RoundTripThroughIndependentDecoders)
{
    struct Case {
        int32_t format;
        Fixture fixture;
        int32_t speed;
    };
    const Case cases[] = {
        {BCKIT_FORMAT_BC1, Fixture::photo, 0},    {BCKIT_FORMAT_BC1, Fixture::photo, 2},
        {BCKIT_FORMAT_BC1, Fixture::gradient, 0}, {BCKIT_FORMAT_BC1, Fixture::cutout, 0},
        {BCKIT_FORMAT_BC3, Fixture::cutout, 0},   {BCKIT_FORMAT_BC3, Fixture::cutout, 2},
        {BCKIT_FORMAT_BC3, Fixture::gradient, 0}, {BCKIT_FORMAT_BC4, Fixture::photo, 0},
        {BCKIT_FORMAT_BC4, Fixture::gradient, 2}, {BCKIT_FORMAT_BC5, Fixture::normals, 0},
        {BCKIT_FORMAT_BC5, Fixture::normals, 2},
    };
    // Both sizes are multiples of 4, so every block here is full.
    const uint32_t width = 64, height = 48;
    TempDir dir;
    std::vector<std::string> paths;
    std::vector<std::vector<uint8_t>> sources, blocks;
    // All cases are encoded and written first, so that pillowDecode reads every file in one call;
    // decoded[i] follows the order of paths.
    for (const Case& c : cases) {
        std::vector<uint8_t> image = makeImage(c.fixture, width, height);
        Encoded e = encode8(image, width, height, c.format, c.speed);
        ASSERT_EQ(e.result, BCKIT_OK);
        paths.push_back(dir.file("case" + std::to_string(paths.size()) + ".dds"));
        ASSERT_TRUE(writeBlockDds(paths.back(), width, height, pillowHeader(c.format).fourCC, 0, e.blocks));
        // BC1 is compared with an opaque copy because its output has no transparency.
        sources.push_back(c.format == BCKIT_FORMAT_BC1 ? opaque(image) : image);
        blocks.push_back(e.blocks);
    }
    const auto decoded = pillowDecode(paths);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const std::string name = std::string(pillowHeader(c.format).name) + " " + fixtureName(c.fixture) + " speed " +
                                 std::to_string(c.speed);
        SCOPED_TRACE(name);
        const uint32_t channels = pillowHeader(c.format).channels;
        ASSERT_EQ(decoded[i].size(), sources[i].size());
        const std::vector<uint8_t> pillow = keepChannels(decoded[i], sources[i], channels);
        // For BC1, referenceDecodeChannels does nothing, so quality is measured on Pillow's colour
        // alone.
        std::vector<uint8_t> exact = pillow;
        referenceDecodeChannels(blocks[i], c.format, width, height, exact);
        expectQuality(psnr8(exact, sources[i], channels), name);
        const std::vector<uint8_t> own =
            keepChannels(ownDecode(blocks[i], width, height, c.format), sources[i], channels);
        // Our decoder may differ from Pillow by at most 1 on the kept channels.
        EXPECT_LE(maxDiff8(pillow, own, channels), 1);
        if (c.format == BCKIT_FORMAT_BC1 || c.format == BCKIT_FORMAT_BC3) {
            const std::vector<uint8_t> squished = squishDecode(blocks[i], width, height, c.format);
            // The decoders round the interpolated colours differently by at most 1.
            EXPECT_LE(maxDiff8(pillow, squished, 0xF), 1);
            EXPECT_LE(maxDiff8(own, squished, 0xF), 1);
        }
        if (c.format == BCKIT_FORMAT_BC1) {
            // Mask 0x8 compares alpha only, on Pillow's raw output: every decoded alpha must be
            // 255.
            EXPECT_EQ(maxDiff8(decoded[i], sources[i], 0x8), 0) << "BC1 must decode opaque";
        }
    }
}

// BC1 and BC3 colour are libsquish's: range fit for the fastest speed, cluster
// fit for the others. BC3 alpha is our single-channel encoder's block at the
// speed's effort.
TEST(BcKitTest, SpeedSelectsLibsquishFit)
{
    const uint32_t width = 16, height = 16;
    const std::vector<uint8_t> image = makeImage(Fixture::cutout, width, height);
    for (int32_t speed : {0, 1, 2, 7, -1}) {
        // Speeds 0 and 1 expect cluster fit. Speeds 2, 7 and -1, so out-of-range values too,
        // expect range fit.
        const int fit = (speed == 0 || speed == 1) ? squish::kColourClusterFit : squish::kColourRangeFit;
        // The reference is libsquish's DXT5 output; the loop below then overwrites the alpha half
        // of each 16-byte block.
        std::vector<uint8_t> expected(size_t(squish::GetStorageRequirements(width, height, squish::kDxt5)));
        squish::CompressImage(image.data(), width, height, expected.data(), squish::kDxt5 | fit);
        Bc4EncodeSettings alpha;
        // Alpha effort is 2 at speed 0, 1 at speed 1 and 0 for every other speed.
        alpha.effort = speed == 0 ? 2 : speed == 1 ? 1 : 0;
        for (uint32_t b = 0; b < expected.size() / 16; ++b) {
            uint8_t values[16];
            // A 16-wide image has 4 blocks per row: block 5 gives bx 1 and by 1.
            const uint32_t bx = b % (width / 4), by = b / (width / 4);
            for (uint32_t t = 0; t < 16; ++t)
                values[t] = image[((by * 4 + t / 4) * width + bx * 4 + t % 4) * 4 + 3];
            // Writing at offset b * 16 fills the first 8 bytes of each block, where BC3 keeps
            // alpha.
            encodeBc4Block(values, 0, alpha, &expected[b * 16]);
        }
        // The encoder must match these bytes exactly, not just within a tolerance.
        EXPECT_EQ(encode8(image, width, height, BCKIT_FORMAT_BC3, speed).blocks, expected) << speed;
    }
}

// The signed forms read bytes as -1..1 and half floats as they are: through the
// reference decoder, close to the source at every speed.
TEST(BcKitTest, SignedFormats)
{
    const uint32_t width = 30, height = 22;
    const std::vector<uint8_t> image = makeImage(Fixture::normals, width, height, 4);
    std::vector<uint16_t> halves(image.size());
    for (size_t i = 0; i < image.size(); ++i)
        halves[i] = kitFloatToHalf(float(image[i]) / 127.5f - 1.0f);
    struct Case {
        int32_t format;
        bool halfSource;
        int32_t speed;
    };
    const Case cases[] = {
        {BCKIT_FORMAT_BC4_S, false, 0},
        {BCKIT_FORMAT_BC4_S, true, 2},
        {BCKIT_FORMAT_BC5_S, false, 0},
        {BCKIT_FORMAT_BC5_S, true, 1},
    };
    for (const Case& c : cases) {
        const std::string name = std::string(c.format == BCKIT_FORMAT_BC4_S ? "BC4 signed" : "BC5 signed") +
                                 (c.halfSource ? " from halves" : " from bytes") + " speed " + std::to_string(c.speed);
        const Encoded e = c.halfSource ? encode(halves.data(), BCKIT_FORMAT_RGBA_16F, width, height, c.format, c.speed)
                                       : encode8(image, width, height, c.format, c.speed);
        ASSERT_EQ(e.result, BCKIT_OK) << name;
        std::vector<uint8_t> decoded(image.size(), 0);
        referenceDecodeChannels(e.blocks, c.format, width, height, decoded);
        // BC4_S keeps red only, and BC5_S keeps red and green.
        const uint32_t channels = c.format == BCKIT_FORMAT_BC4_S ? 1 : 2;
        double sum = 0.0;
        for (size_t t = 0; t < size_t(width) * height; ++t) {
            for (uint32_t ch = 0; ch < channels; ++ch) {
                // The same mapping scaled to signed 8-bit: byte 255 expects 127, and byte 0
                // expects -127, a span of 254.
                const double expected = (double(image[t * 4 + ch]) / 127.5 - 1.0) * 127.0;
                // The reference wrote two's-complement bytes, so the cast reads them back as
                // signed values: 0x81 is -127.
                const double d = double(int8_t(decoded[t * 4 + ch])) - expected;
                sum += d * d;
            }
        }
        // Over the kept channels, peak 254.
        expectQuality(10.0 * std::log10(254.0 * 254.0 * double(width) * height * channels / sum), name);
    }
}

// BC1 is opaque however transparent the input: libsquish alone would make these black.
TEST(BcKitTest, Bc1IgnoresAlpha)
{
    std::vector<uint8_t> image = makeImage(Fixture::photo, 8, 8);
    // Every alpha byte is 0, fully transparent.
    for (size_t i = 3; i < image.size(); i += 4)
        image[i] = 0;
    const Encoded e = encode8(image, 8, 8, BCKIT_FORMAT_BC1);
    ASSERT_EQ(e.result, BCKIT_OK);
    // Mask 0x8: libsquish must decode every alpha as 255.
    EXPECT_EQ(maxDiff8(squishDecode(e.blocks, 8, 8, BCKIT_FORMAT_BC1), opaque(image), 0x8), 0);
    // Identical bytes to encoding the opaque copy show that alpha is ignored before compression.
    EXPECT_EQ(e.blocks, encode8(opaque(image), 8, 8, BCKIT_FORMAT_BC1).blocks);
}

// Half floats become 8 bits first: halves holding v / 255 give the bytes v, and
// values outside 0..1 (NaN and infinities too) clamp.
TEST(BcKitTest, HalfSourceConvertsToBytes)
{
    const uint32_t width = 12, height = 8;
    std::vector<uint8_t> image = makeImage(Fixture::cutout, width, height);
    std::vector<uint16_t> halves(image.size());
    for (size_t i = 0; i < image.size(); ++i)
        halves[i] = kitFloatToHalf(float(image[i]) / 255.0f);
    // Out-of-range values in the first texels.
    const uint16_t special[] = {0x7C00, 0xFC00, 0x7E00, 0x4000, 0xBC00, 0x8000, 0x3C00, 0x0001};
    // Index by index, the byte that each special half must become.
    const uint8_t clamped[] = {255, 0, 0, 255, 0, 0, 255, 0};
    for (size_t i = 0; i < std::size(special); ++i) {
        // The special halves replace the first 8 half values, which are the channels of the first
        // two texels. image gets the matching bytes, so both encodings see the same input.
        halves[i] = special[i];
        image[i] = clamped[i];
    }
    for (int32_t format : {BCKIT_FORMAT_BC1, BCKIT_FORMAT_BC3, BCKIT_FORMAT_BC4, BCKIT_FORMAT_BC5}) {
        const Encoded fromHalf = encode(halves.data(), BCKIT_FORMAT_RGBA_16F, width, height, format);
        ASSERT_EQ(fromHalf.result, BCKIT_OK);
        // Each format's blocks must be byte-for-byte those of the 8-bit path.
        EXPECT_EQ(fromHalf.blocks, encode8(image, width, height, format).blocks) << format;
    }
}

// Edge blocks: the texels that exist decode well, whatever the size.
TEST(BcKitTest, PartialBlocks)
{
    const uint32_t sizes[] = {1, 2, 3, 5, 6, 7};
    for (uint32_t width : sizes) {
        for (uint32_t height : sizes) {
            // Colours on one line through RGB, alpha apart: what one block can hold.
            std::vector<uint8_t> image(size_t(width) * height * 4);
            for (uint32_t y = 0; y < height; ++y) {
                for (uint32_t x = 0; x < width; ++x) {
                    uint8_t* t = &image[(size_t(y) * width + x) * 4];
                    const uint32_t s = x + y;
                    t[0] = uint8_t(40 + 9 * s);
                    t[1] = uint8_t(200 - 7 * s);
                    t[2] = 90;
                    t[3] = uint8_t(255 - 23 * y);
                }
            }
            for (int32_t format : {BCKIT_FORMAT_BC1, BCKIT_FORMAT_BC3}) {
                const Encoded e = encode8(image, width, height, format);
                ASSERT_EQ(e.result, BCKIT_OK);
                // Block counts round up on both axes: 5 by 3 gives 2 by 1 blocks, or 16 bytes for
                // BC1.
                ASSERT_EQ(e.blocks.size(),
                          ((width + 3) / 4) * ((height + 3) / 4) * (format == BCKIT_FORMAT_BC1 ? 8u : 16u));
                const std::vector<uint8_t> decoded = squishDecode(e.blocks, width, height, format);
                const std::vector<uint8_t> expected = format == BCKIT_FORMAT_BC1 ? opaque(image) : image;
                // Allows up to 12 on any of the four channels, padding texels excluded by
                // squishDecode's size.
                EXPECT_LE(maxDiff8(decoded, expected, 0xF), 12) << width << "x" << height << " format " << format;
            }
        }
    }
}

// A surface that is not a multiple of 4 either way, read by Pillow for every format.
TEST(BcKitTest, OddSurfaceThroughPillow)
{
    const uint32_t width = 37, height = 22;
    // 37 by 22 gives 10 by 6 blocks, with a partial last column and a partial last row.
    const std::vector<uint8_t> image = makeImage(Fixture::cutout, width, height, 5);
    TempDir dir;
    const int32_t formats[] = {BCKIT_FORMAT_BC1, BCKIT_FORMAT_BC3, BCKIT_FORMAT_BC4, BCKIT_FORMAT_BC5};
    std::vector<std::string> paths;
    std::vector<std::vector<uint8_t>> blocks;
    for (int32_t format : formats) {
        const Encoded e = encode8(image, width, height, format);
        ASSERT_EQ(e.result, BCKIT_OK);
        blocks.push_back(e.blocks);
        paths.push_back(dir.file(std::to_string(format) + ".dds"));
        ASSERT_TRUE(writeBlockDds(paths.back(), width, height, pillowHeader(format).fourCC, 0, e.blocks));
    }
    const auto decoded = pillowDecode(paths);
    for (size_t i = 0; i < std::size(formats); ++i) {
        const uint32_t channels = pillowHeader(formats[i]).channels;
        const std::vector<uint8_t> expected = formats[i] == BCKIT_FORMAT_BC1 ? opaque(image) : image;
        ASSERT_EQ(decoded[i].size(), image.size()) << formats[i];
        const std::vector<uint8_t> pillow = keepChannels(decoded[i], expected, channels);
        // A fixed 30 dB floor here, rather than the per-fixture floors of expectQuality.
        EXPECT_GE(psnr8(pillow, expected, channels), 30.0) << formats[i];
        EXPECT_LE(maxDiff8(pillow, keepChannels(ownDecode(blocks[i], width, height, formats[i]), expected, channels),
                           channels),
                  1)
            << formats[i];
    }
}

// Rows shared among threads give the bytes of one thread, for any thread count,
// under a thread limit, and when no thread can start (the calling thread then
// encodes every row).
TEST(BcKitTest, ThreadsGiveSingleThreadBytes)
{
    // 75 blocks across times 51 down makes 3825.
    const uint32_t width = 300, height = 203;  // 3825 blocks: more than one thread's share
    const std::vector<uint8_t> image = makeImage(Fixture::cutout, width, height, 9);
    for (int32_t format : {BCKIT_FORMAT_BC1, BCKIT_FORMAT_BC3, BCKIT_FORMAT_BC4, BCKIT_FORMAT_BC5}) {
        const Encoded single = encode8(image, width, height, format, 0, 1);
        ASSERT_EQ(single.result, BCKIT_OK);
        for (const ThreadCase& c : kThreadCases) {
            // The case's thread limit and start-failure setting are in effect for the encodes
            // below while setting is in scope.
            ThreadSetting setting(c.limit, c.failStarts);
            // 0, 3, 4 and 64 threads must each reproduce the single-thread bytes exactly.
            for (uint32_t threads : {0u, 3u, 4u, 64u}) {
                const Encoded threaded = encode8(image, width, height, format, 0, threads);
                EXPECT_EQ(threaded.result, BCKIT_OK);
                EXPECT_EQ(threaded.blocks, single.blocks)
                    << "format " << format << ", " << c.name << ", threads " << threads;
            }
        }
    }
}

TEST(BcKitTest, DestinationSize)
{
    struct Case {
        uint32_t width, height;
        int32_t format;
        uint32_t bytes;
    };
    // Worked sizes. BC1 at 5 by 3 is 2 by 1 blocks of 8 bytes, 16. BC4 at 7 by 9 is 2 by 3 blocks
    // of 8, 48. BC6H at 6 by 6 is 2 by 2 blocks of 16, 64. RGBA_16F at 3 by 2 is 6 texels of 8
    // bytes, 48. Zero width gives 0, and so does the unknown format 12345.
    const Case cases[] = {
        {1, 1, BCKIT_FORMAT_BC1, 8},
        {5, 3, BCKIT_FORMAT_BC1, 16},
        {8, 8, BCKIT_FORMAT_BC3, 64},
        {7, 9, BCKIT_FORMAT_BC4, 48},
        {4, 4, BCKIT_FORMAT_BC5, 16},
        {6, 6, BCKIT_FORMAT_BC6H, 64},
        {7, 9, BCKIT_FORMAT_BC4_S, 48},
        {4, 8, BCKIT_FORMAT_BC5_S, 32},
        {6, 6, BCKIT_FORMAT_BC6H_SF, 64},
        {3, 2, BCKIT_FORMAT_RGBA_8888, 24},
        {3, 2, BCKIT_FORMAT_RGBA_16F, 48},
        {0, 4, BCKIT_FORMAT_BC1, 0},
        {4, 4, 12345, 0},
        {65536, 65536, BCKIT_FORMAT_RGBA_16F, 0},
        {65536, 65536, BCKIT_FORMAT_BC1, 0x80000000u},
    };
    for (const Case& c : cases) {
        // Only width, height and format are set; the size is computed from these alone.
        BcKitTexture texture;
        texture.width = c.width;
        texture.height = c.height;
        texture.format = c.format;
        EXPECT_EQ(bcKitDestinationSize(texture), c.bytes) << c.width << "x" << c.height << " " << c.format;
    }
}

// Every bad record is its own non-zero result, logs nothing (the caller reports
// the code) and leaves the destination untouched.
TEST(BcKitTest, BadRecordsFail)
{
    const std::vector<uint8_t> image = makeImage(Fixture::photo, 8, 8);
    struct Case {
        const char* name;
        // Each case spoils one field of an otherwise valid setup and names the code it must
        // return.
        void (*spoil)(BcKitTexture& source, BcKitTexture& destination, BcKitOptions& options);
        int32_t result;
    };
    const Case cases[] = {
        {"source size field", [](BcKitTexture& s, BcKitTexture&, BcKitOptions&) { s.size = 40; },
         BCKIT_ERROR_BAD_RECORD},
        {"destination size field", [](BcKitTexture&, BcKitTexture& d, BcKitOptions&) { d.size = 0; },
         BCKIT_ERROR_BAD_RECORD},
        {"options size field", [](BcKitTexture&, BcKitTexture&, BcKitOptions& o) { o.size = 1512; },
         BCKIT_ERROR_BAD_RECORD},
        {"zero width", [](BcKitTexture& s, BcKitTexture& d, BcKitOptions&) { s.width = d.width = 0; },
         BCKIT_ERROR_BAD_DIMENSIONS},
        {"other height", [](BcKitTexture&, BcKitTexture& d, BcKitOptions&) { d.height = 4; },
         BCKIT_ERROR_BAD_DIMENSIONS},
        {"source format", [](BcKitTexture& s, BcKitTexture&, BcKitOptions&) { s.format = BCKIT_FORMAT_BC1; },
         BCKIT_ERROR_UNSUPPORTED_SOURCE},
        {"destination BC7", [](BcKitTexture&, BcKitTexture& d, BcKitOptions&) { d.format = BCKIT_FORMAT_BC7; },
         BCKIT_ERROR_UNSUPPORTED_DESTINATION},
        {"destination texels", [](BcKitTexture&, BcKitTexture& d, BcKitOptions&) { d.format = BCKIT_FORMAT_RGBA_8888; },
         BCKIT_ERROR_UNSUPPORTED_DESTINATION},
        {"null source", [](BcKitTexture& s, BcKitTexture&, BcKitOptions&) { s.data = nullptr; },
         BCKIT_ERROR_SOURCE_TOO_SMALL},
        {"short pitch", [](BcKitTexture& s, BcKitTexture&, BcKitOptions&) { s.pitch = 28; },
         BCKIT_ERROR_SOURCE_TOO_SMALL},
        {"short source", [](BcKitTexture& s, BcKitTexture&, BcKitOptions&) { s.dataSize = 255; },
         BCKIT_ERROR_SOURCE_TOO_SMALL},
        {"huge pitch", [](BcKitTexture& s, BcKitTexture&, BcKitOptions&) { s.pitch = 0xFFFFFFFFu; },
         BCKIT_ERROR_SOURCE_TOO_SMALL},
        {"null destination", [](BcKitTexture&, BcKitTexture& d, BcKitOptions&) { d.data = nullptr; },
         BCKIT_ERROR_DESTINATION_TOO_SMALL},
        {"short destination", [](BcKitTexture&, BcKitTexture& d, BcKitOptions&) { d.dataSize = 63; },
         BCKIT_ERROR_DESTINATION_TOO_SMALL},
    };
    for (const Case& c : cases) {
        // The valid baseline: an 8 by 8 RGBA_8888 source with pitch 8 * 4 = 32 and 32 * 8 = 256
        // bytes. The destination is BC3, 2 by 2 blocks of 16 bytes, 64.
        BcKitTexture source;
        source.width = source.height = 8;
        source.pitch = 32;
        source.format = BCKIT_FORMAT_RGBA_8888;
        source.dataSize = 256;
        source.data = const_cast<uint8_t*>(image.data());
        // Filled with 0xAB so that any write to the destination shows in the final comparison.
        std::vector<uint8_t> blocks(64, 0xAB);
        BcKitTexture destination;
        destination.width = destination.height = 8;
        destination.format = BCKIT_FORMAT_BC3;
        destination.dataSize = 64;
        destination.data = blocks.data();
        BcKitOptions options;
        c.spoil(source, destination, options);
        // Captures every log line written during the call; the check below expects none.
        testing_support::CapturingLogSink sink;
        EXPECT_EQ(bcKitConvertTexture(source, destination, options), c.result) << c.name;
        EXPECT_TRUE(sink.lines.empty()) << c.name << ": " << sink.all();
        EXPECT_EQ(blocks, std::vector<uint8_t>(64, 0xAB)) << c.name;
    }
}

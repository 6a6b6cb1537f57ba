/*
 * Tests PixelFormatUtil::convertPixelFormat and convertPixels. The main test runs a table of
 * hand-checked cases, one for each supported source and destination pair, and writes through
 * exact-size heap buffers. A further check proves that the table matches isConversionSupported
 * pair for pair. Further tests cover identity copies, clipping of partial edge blocks, refused
 * conversions that log and leave the destination untouched, images too large for 32-bit sizes, and
 * empty block images. The byte helpers build BC1, BC4 and multi-byte inputs in host byte order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/3d/pixel_format_util.h"
#include "base/log/precondition_expect.h"
#include "support/test_support.h"

namespace {

using testing_support::CapturingLogSink;
using Bytes = std::vector<uint8_t>;

// Each value's in-memory bytes are appended, so 16-bit and float texels come out in host byte
// order; inputs and expected outputs are built the same way.
template <typename T>
Bytes bytesOf(std::initializer_list<T> values)
{
    Bytes bytes(values.size() * sizeof(T));
    size_t offset = 0;
    for (T value : values) {
        std::memcpy(bytes.data() + offset, &value, sizeof(T));
        offset += sizeof(T);
    }
    return bytes;
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// A BC1 colour block whose texels all take one index.
Bytes bc1Block(uint16_t colour0, uint16_t colour1, uint32_t index)
{
    Bytes block = bytesOf<uint16_t>({colour0, colour1});
    // Multiplying by 0x55 repeats the 2-bit index in all four fields of a byte (index 3 gives
    // 0xFF, index 2 gives 0xAA), so each of the four row bytes sends its four texels to that
    // index.
    const uint8_t row = uint8_t(index * 0x55);
    block.insert(block.end(), {row, row, row, row});
    return block;
}

// A BC4 block whose texels all take one index.
Bytes bc4Block(uint8_t value0, uint8_t value1, uint64_t index)
{
    Bytes block = {value0, value1};
    // Sixteen 3-bit indices fill 48 bits, written low byte first as the six index bytes after the
    // two endpoints; index 2 puts 010 in every field.
    uint64_t bits = 0;
    for (int i = 0; i < 16; ++i)
        bits |= index << (3 * i);
    for (int i = 0; i < 6; ++i)
        block.push_back(uint8_t(bits >> (8 * i)));
    return block;
}

Bytes concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes repeat(const Bytes& texel, size_t count)
{
    Bytes bytes;
    for (size_t i = 0; i < count; ++i)
        bytes.insert(bytes.end(), texel.begin(), texel.end());
    return bytes;
}

struct ConversionCase {
    PixelFormat source;
    PixelFormat destination;
    uint32_t width, height;
    Bytes input;
    Bytes expected;
};

// One or more cases per pair of the table, with texels checked by hand.
std::vector<ConversionCase> conversionCases()
{
    // With colour0 (0x001F) not above colour1 (0xF800), BC1 decodes in its three-colour mode,
    // whose index 3 is black.
    constexpr uint16_t kBlue = 0x001F, kRed = 0xF800;
    const Bytes opaqueBlackBlock = bc1Block(kBlue, kRed, 3);  // three-colour mode: black
    // The unsigned-short rows agree with value / 257 rounded to nearest: 128 gives 0.498 and so 0,
    // 129 gives 0.502 and so 1, 1000 gives 3.89 and so 4. The float rows agree with clamping to
    // [0, 1] and truncating v x 255: 0.5 gives 127, 0.999 gives 254 and 0.25 gives 63.
    return {
        {PF_BYTE_R8, PF_BYTE_RGBA32, 2, 1, {10, 200}, {10, 0, 0, 255, 200, 0, 0, 255}},
        {PF_BYTE_RG16, PF_BYTE_RGBA32, 2, 1, {1, 2, 3, 4}, {1, 2, 0, 255, 3, 4, 0, 255}},
        {PF_BYTE_RGB24, PF_BYTE_BGR24, 2, 1, {1, 2, 3, 4, 5, 6}, {3, 2, 1, 6, 5, 4}},
        {PF_BYTE_RGB24, PF_BYTE_RGBA32, 2, 1, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 255, 4, 5, 6, 255}},
        {PF_BYTE_RGB24, PF_BYTE_BGRA32, 2, 1, {1, 2, 3, 4, 5, 6}, {3, 2, 1, 255, 6, 5, 4, 255}},
        {PF_BYTE_BGR24, PF_BYTE_RGB24, 2, 1, {1, 2, 3, 4, 5, 6}, {3, 2, 1, 6, 5, 4}},
        {PF_BYTE_BGR24, PF_BYTE_RGBA32, 2, 1, {1, 2, 3, 4, 5, 6}, {3, 2, 1, 255, 6, 5, 4, 255}},
        {PF_BYTE_BGR24, PF_BYTE_BGRA32, 2, 1, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 255, 4, 5, 6, 255}},
        {PF_BYTE_RGBA32, PF_BYTE_R8, 2, 1, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 5}},
        {PF_BYTE_RGBA32, PF_BYTE_RG16, 2, 1, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 5, 6}},
        {PF_BYTE_RGBA32, PF_BYTE_RGB24, 2, 1, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 5, 6, 7}},
        {PF_BYTE_RGBA32, PF_BYTE_BGRA32, 2, 1, {1, 2, 3, 4, 5, 6, 7, 8}, {3, 2, 1, 4, 7, 6, 5, 8}},
        // 5:5:5:1: (8, 16, 253) rounds to (1, 2, 31); alpha is its top bit.
        {PF_BYTE_RGBA32,
         PF_R5G5B5A1,
         4,
         1,
         {255, 255, 255, 255, 128, 128, 128, 127, 0, 0, 0, 128, 8, 16, 253, 0},
         bytesOf<uint16_t>({0xFFFF, 0x8420, 0x0001, 0x08BE})},
        // 5:6:5: green 253 is 63, never 64; alpha is dropped.
        {PF_BYTE_RGBA32,
         PF_R5G6B5,
         4,
         1,
         {255, 255, 255, 255, 128, 128, 128, 127, 0, 253, 0, 0, 3, 1, 4, 9},
         bytesOf<uint16_t>({0xFFFF, 0x8410, 0x07E0, 0x0001})},
        {PF_BYTE_RGBA32,
         PF_R4G4B4A4,
         3,
         1,
         {255, 255, 255, 255, 128, 128, 128, 128, 7, 8, 247, 248},
         bytesOf<uint16_t>({0xFFFF, 0x8888, 0x01FF})},
        {PF_BYTE_BGRA32, PF_BYTE_R8, 2, 1, {1, 2, 3, 4, 5, 6, 7, 8}, {3, 7}},
        {PF_BYTE_BGRA32, PF_BYTE_RGB24, 2, 1, {1, 2, 3, 4, 5, 6, 7, 8}, {3, 2, 1, 7, 6, 5}},
        {PF_BYTE_BGRA32, PF_BYTE_RGBA32, 2, 1, {1, 2, 3, 4, 5, 6, 7, 8}, {3, 2, 1, 4, 7, 6, 5, 8}},
        // Block sources: one block of a 2 x 2 image, clipped to its four texels.
        {PF_BC1, PF_BYTE_RGBA32, 2, 2, opaqueBlackBlock, repeat({0, 0, 0, 255}, 4)},
        {PF_BC1_A, PF_BYTE_RGBA32, 2, 2, opaqueBlackBlock, repeat({0, 0, 0, 0}, 4)},
        // BC2 and BC3 colour blocks have four colours whatever the endpoint order:
        // index 3 is (c0 + 2 c1 + 1) / 3 of blue and red.
        {PF_BC2, PF_BYTE_RGBA32, 2, 2, concat(bytesOf<uint16_t>({0x1111, 0x1111, 0x1111, 0x1111}), opaqueBlackBlock),
         repeat({170, 0, 85, 17}, 4)},
        {PF_BC3, PF_BYTE_RGBA32, 2, 2, concat(bc4Block(255, 0, 2), opaqueBlackBlock), repeat({170, 0, 85, 218}, 4)},
        {PF_BC4, PF_BYTE_RGBA32, 2, 2, bc4Block(0, 255, 2), repeat({50, 50, 50, 255}, 4)},
        {PF_BC5, PF_BYTE_RGBA32, 2, 2, concat(bc4Block(10, 20, 0), bc4Block(200, 0, 0)),
         repeat({10, 200, 200, 255}, 4)},
        // Halves: 1.0, 0.5, 0.25; NaN gives 0, infinities and values above 1 clamp.
        {PF_FLOAT_R16,
         PF_BYTE_RGBA32,
         3,
         1,
         bytesOf<uint16_t>({0x3C00, 0x3800, 0x7E00}),
         {255, 0, 0, 255, 127, 0, 0, 255, 0, 0, 0, 255}},
        {PF_FLOAT_RGBA64,
         PF_BYTE_RGB24,
         2,
         1,
         bytesOf<uint16_t>({0x3C00, 0x3800, 0x0000, 0x3400, 0x7E00, 0xBC00, 0x4000, 0x7C00}),
         {255, 127, 0, 0, 0, 255}},
        {PF_FLOAT_RGBA64,
         PF_BYTE_RGBA32,
         2,
         1,
         bytesOf<uint16_t>({0x3C00, 0x3800, 0x0000, 0x3400, 0x7E00, 0xBC00, 0x4000, 0x7C00}),
         {255, 127, 0, 63, 0, 0, 255, 255}},
        // Bit fields moved: 1.0 gives 0x3C0, 0x3C0, 0x1E0; -2.0 keeps its magnitude.
        {PF_FLOAT_RGBA64, PF_FLOAT_R11G11B10, 2, 1,
         bytesOf<uint16_t>({0x3C00, 0x3C00, 0x3C00, 0x1234, 0xC000, 0x3800, 0x3BFF, 0x3C00}),
         bytesOf<uint32_t>({0x781E03C0u, 0x77DC0400u})},
        {PF_FLOAT_R32,
         PF_BYTE_RGBA32,
         4,
         1,
         bytesOf<float>({0.999f, 1.5f, -0.5f, kNaN}),
         {254, 0, 0, 255, 255, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255}},
        // Two half floats a texel, 4 bytes, as the table sizes the format.
        {PF_FLOAT_RG32,
         PF_BYTE_RGBA32,
         2,
         1,
         bytesOf<uint16_t>({0x3800, 0x3C00, 0xBC00, 0x7E00}),
         {127, 255, 0, 255, 0, 0, 0, 255}},
        {PF_FLOAT_RGB96,
         PF_BYTE_RGBA32,
         2,
         1,
         bytesOf<float>({0.5f, 1.0f, 0.0f, -0.5f, kNaN, 1e30f}),
         {127, 255, 0, 255, 0, 0, 255, 255}},
        {PF_FLOAT_RGB96, PF_FLOAT_RGBA128, 2, 1, bytesOf<float>({0.25f, -3.0f, 7.0f, 1e30f, 0.0f, -0.0f}),
         bytesOf<float>({0.25f, -3.0f, 7.0f, 1.0f, 1e30f, 0.0f, -0.0f, 1.0f})},
        {PF_FLOAT_RGBA128,
         PF_BYTE_RGBA32,
         2,
         1,
         bytesOf<float>({1.0f, 0.5f, 0.999f, 0.0f, kInf, -kInf, kNaN, 0.2f}),
         {255, 127, 254, 0, 255, 0, 0, 51}},
        // The alpha is always half 1.0; the source alpha is not read.
        {PF_FLOAT_RGBA128, PF_FLOAT_RGBA64, 2, 1,
         bytesOf<float>({1.0f, -2.0f, 65536.0f, 0.0f, 1.0f / 3.0f, 5.9604645e-08f, 65520.0f, kNaN}),
         bytesOf<uint16_t>({0x3C00, 0xC000, 0x7C00, 0x3C00, 0x3555, 0x0001, 0x7BFF, 0x3C00})},
        {PF_FLOAT_RGBA128, PF_FLOAT_RGB96, 2, 1, bytesOf<float>({1.0f, 2.0f, 3.0f, 4.0f, -5.0f, 6.0f, 7.0f, 8.0f}),
         bytesOf<float>({1.0f, 2.0f, 3.0f, -5.0f, 6.0f, 7.0f})},
        {PF_SHORT_R16_UINT,
         PF_BYTE_RGBA32,
         5,
         1,
         bytesOf<uint16_t>({0, 128, 129, 32768, 65535}),
         {0, 0, 0, 255, 0, 0, 0, 255, 1, 0, 0, 255, 128, 0, 0, 255, 255, 0, 0, 255}},
        {PF_SHORT_RG32_UINT,
         PF_BYTE_RGBA32,
         2,
         1,
         bytesOf<uint16_t>({0, 65535, 32768, 129}),
         {0, 255, 0, 255, 128, 1, 0, 255}},
        {PF_SHORT_RGB48_UINT,
         PF_BYTE_RGBA32,
         2,
         1,
         bytesOf<uint16_t>({65535, 0, 128, 1000, 2000, 3000}),
         {255, 0, 0, 255, 4, 8, 12, 255}},
        {PF_SHORT_RGBA64_UINT,
         PF_BYTE_RGBA32,
         2,
         1,
         bytesOf<uint16_t>({1, 2, 3, 65535, 65535, 32768, 129, 0}),
         {0, 0, 0, 255, 255, 128, 1, 0}},
    };
}

// An out-of-range format is named INVALID, as the failure log below shows.
std::string pairName(PixelFormat source, PixelFormat destination)
{
    return std::string(getPixelFormatName(source)) + " -> " + getPixelFormatName(destination);
}

TEST(PixelConversion, EveryPairConvertsItsTexels)
{
    for (const ConversionCase& c : conversionCases()) {
        SCOPED_TRACE(pairName(c.source, c.destination));
        // Buffers of exactly the sizes the table gives, so that the sanitizer
        // build sees any access beyond them.
        ASSERT_EQ(c.input.size(), PixelFormatUtil::getMemorySize(c.width, c.height, c.source));
        ASSERT_EQ(c.expected.size(), PixelFormatUtil::getMemorySize(c.width, c.height, c.destination));
        const std::unique_ptr<uint8_t[]> input(new uint8_t[c.input.size()]);
        std::memcpy(input.get(), c.input.data(), c.input.size());
        const std::unique_ptr<uint8_t[]> output(new uint8_t[c.expected.size()]);
        // Filling with 0xCD means any byte the conversion leaves unwritten shows up as a mismatch.
        std::memset(output.get(), 0xCD, c.expected.size());

        // A successful conversion must log nothing at all.
        CapturingLogSink sink;
        EXPECT_TRUE(
            PixelFormatUtil::convertPixelFormat(input.get(), c.source, output.get(), c.destination, c.width, c.height));
        EXPECT_EQ(Bytes(output.get(), output.get() + c.expected.size()), c.expected);
        EXPECT_TRUE(sink.lines.empty()) << sink.all();

        // Refilling keeps the second call from passing on bytes left by the first.
        std::memset(output.get(), 0xCD, c.expected.size());
        EXPECT_TRUE(
            PixelFormatUtil::convertPixels(input.get(), c.source, output.get(), c.destination, c.width, c.height));
        EXPECT_EQ(Bytes(output.get(), output.get() + c.expected.size()), c.expected);
    }
}

TEST(PixelConversion, TheCasesCoverExactlyThePairTable)
{
    // Pairs are stored as plain integers so that the scan over every format index below can look
    // them up.
    std::set<std::pair<uint32_t, uint32_t>> covered;
    for (const ConversionCase& c : conversionCases())
        covered.insert({c.source, c.destination});
    size_t supported = 0;
    // Same-format pairs are scanned too; only pairs that isConversionSupported accepts are
    // counted.
    for (uint32_t s = 0; s < kPixelFormatCount; ++s) {
        for (uint32_t d = 0; d < kPixelFormatCount; ++d) {
            if (!PixelFormatUtil::isConversionSupported(PixelFormat(s), PixelFormat(d)))
                continue;
            ++supported;
            EXPECT_TRUE(covered.count({s, d})) << "no case for " << pairName(PixelFormat(s), PixelFormat(d));
        }
    }
    // Every supported pair must be in covered, so covered also holding 39 pairs means that no case
    // tests an unsupported pair.
    EXPECT_EQ(supported, 39u);
    EXPECT_EQ(covered.size(), 39u);
}

// Identity conversion copies even formats that cannot be decoded, BC7 among them. RGBA32 uses a
// height of 1 so that all three formats span the same 16 bytes.
TEST(PixelConversion, ConvertingToItselfCopiesTheBytes)
{
    const Bytes block = {0x40, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    for (PixelFormat format : {PF_BC7, PF_BYTE_RGBA32, PF_ASTC4x4}) {
        SCOPED_TRACE(getPixelFormatName(format));
        Bytes output(16, 0xCD);
        EXPECT_TRUE(PixelFormatUtil::convertPixelFormat(block.data(), format, output.data(), format, 4,
                                                        format == PF_BYTE_RGBA32 ? 1 : 4));
        EXPECT_EQ(output, block);
    }
}

// A 5 x 6 image needs ceil(5/4) x ceil(6/4) = 2 x 2 blocks, and only the texels inside the image
// are written.
TEST(PixelConversion, PartialEdgeBlocksAreDecodedAndClipped)
{
    // 5 x 6 texels: 2 x 2 blocks, each of its own colour (index 0 of colour0).
    const uint16_t colours[4] = {0xF800, 0x07E0, 0x001F, 0xFFFF};
    Bytes source;
    for (uint16_t colour : colours)
        source = concat(source, bc1Block(colour, 0, 0));
    const uint8_t expected[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
    const uint32_t width = 5, height = 6;
    Bytes output(width * height * 4, 0xCD);
    ASSERT_TRUE(
        PixelFormatUtil::convertPixelFormat(source.data(), PF_BC1, output.data(), PF_BYTE_RGBA32, width, height));
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t* texel = &output[(y * width + x) * 4];
            // Texel (x, y) lies in block (x / 4, y / 4), stored row by row; texel (4, 5) lands in
            // block 3, which is white.
            const uint8_t* colour = expected[(y / 4) * 2 + x / 4];
            EXPECT_EQ(Bytes(texel, texel + 4), Bytes({colour[0], colour[1], colour[2], 255}))
                << "texel " << x << "," << y;
        }
    }
}

// Each refusal must leave all 64 destination bytes at 0xCD and log text that starts with the
// expected report. Compressed destinations report that compression is not supported, and
// undecodable or invalid sources report an unsupported pair.
TEST(PixelConversion, FailuresReportAndLeaveTheDestinationUnwritten)
{
    const Bytes source(64, 0x11);
    struct Case {
        PixelFormat source;
        PixelFormat destination;
        uint32_t width, height;
        std::string log;  // every captured line, joined
    };
    const std::string kReportStart = "Error: PixelFormatUtil::convertPixelFormat: compression not supported \n  ";
    const Case kCases[] = {
        {PF_BYTE_RGBA32, PF_BC1, 4, 4, kReportStart},
        {PF_BYTE_RGBA32, PF_BC7_A, 4, 4, kReportStart},
        {PF_BYTE_R8, PF_BYTE_BGRA32, 4, 4,
         "PixelFormatUtil::convertPixelFormat: conversion from PF_BYTE_R8 to PF_BYTE_BGRA32  currently not "
         "supported\n"},
        {PF_BC7, PF_BYTE_RGBA32, 4, 4,
         "PixelFormatUtil::convertPixelFormat: conversion from PF_BC7 to PF_BYTE_RGBA32  currently not supported\n"},
        {PixelFormat(200), PF_BYTE_RGBA32, 4, 4,
         "PixelFormatUtil::convertPixelFormat: conversion from INVALID to PF_BYTE_RGBA32  currently not supported\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(pairName(c.source, c.destination));
        Bytes output(64, 0xCD);
        CapturingLogSink sink;
        EXPECT_FALSE(PixelFormatUtil::convertPixelFormat(source.data(), c.source, output.data(), c.destination, c.width,
                                                         c.height));
        EXPECT_EQ(output, Bytes(64, 0xCD));
        // Only the start of the log is compared, because the compression report goes on past its
        // expected prefix.
        EXPECT_EQ(sink.all().compare(0, c.log.size(), c.log), 0) << sink.all();
        // Even the line that begins with "Error:" is logged at info level.
        for (const auto& line : sink.lines)
            EXPECT_EQ(line.level, LogLevel::info);
        EXPECT_FALSE(
            PixelFormatUtil::convertPixels(source.data(), c.source, output.data(), c.destination, c.width, c.height));
        EXPECT_EQ(output, Bytes(64, 0xCD));
    }
}

// 65536 x 65536 texels is 2^32, so the size check must reject the call before either null pointer
// is read or written. The cases cover a float source, a byte source, an identity copy and a block
// source.
TEST(PixelConversion, ImagesBeyond32BitSizesAreRefusedBeforeAnyAccess)
{
    // No buffer could hold these: the pointers must never be touched.
    struct Case {
        PixelFormat source;
        PixelFormat destination;
    };
    for (const Case& c : {Case{PF_FLOAT_RGBA128, PF_BYTE_RGBA32}, Case{PF_BYTE_R8, PF_BYTE_RGBA32},
                          Case{PF_FLOAT_RGBA128, PF_FLOAT_RGBA128}, Case{PF_BC1, PF_BYTE_RGBA32}}) {
        SCOPED_TRACE(pairName(c.source, c.destination));
        CapturingLogSink sink;
        EXPECT_FALSE(PixelFormatUtil::convertPixelFormat(nullptr, c.source, nullptr, c.destination, 65536, 65536));
        // The report must carry this message and name the source file given.
        expectPreconditionReports(sink, "PixelFormatUtil::convertPixelFormat: image too large",
                                  "src/base/3d/pixel_conversions.cpp");
        EXPECT_FALSE(PixelFormatUtil::convertPixels(nullptr, c.source, nullptr, c.destination, 65536, 65536));
    }
}

// A width or height of zero gives zero blocks; the call must still fail with a log line and leave
// the destination untouched.
TEST(PixelConversion, EmptyBlockImagesAreRefused)
{
    const Bytes block = bc1Block(0xF800, 0, 0);
    Bytes output(64, 0xCD);
    for (const auto& size : {std::pair<uint32_t, uint32_t>{0, 4}, {4, 0}, {0, 0}}) {
        CapturingLogSink sink;
        EXPECT_FALSE(PixelFormatUtil::convertPixelFormat(block.data(), PF_BC1, output.data(), PF_BYTE_RGBA32,
                                                         size.first, size.second));
        EXPECT_EQ(output, Bytes(64, 0xCD));
        EXPECT_FALSE(sink.lines.empty());
    }
}

}  // namespace

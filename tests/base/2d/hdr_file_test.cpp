/*
 * Checks the Radiance RGBE writer and reader. Floats written by writeHdr must come back from
 * readHdr within the precision of a shared exponent. Scanlines must come out byte for byte in the
 * published run-length scheme, and values RGBE cannot hold must be clamped. Malformed or truncated
 * files must be refused with at most one error line. Helpers build RGB float descriptors, write
 * them into a TempDir and strip the fixed header, so the tests compare texel bytes only. Reads go
 * through readCopy with the name "test.hdr", which is the name the error lines are expected to
 * quote.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/2d/hdr_file.h"
#include "base/2d/image_file_test_util.h"
#include "support/test_support.h"

namespace {

using namespace testing_support;
using image_file_test::listNames;
using image_file_test::readCopy;
using image_file_test::writeFailsBeyondFileSize;

// Header every written file is expected to start with. writtenTexels and smallRleFile append a
// resolution line to it, and the hostile-file offsets are computed from its length, so a change to
// the writer's header text moves all of them.
const std::string kHeader = "#?RADIANCE\n#Made with MORVEX Engine\nFORMAT=32-bit_rle_rgbe\n\n";

// Builds a 3-channel RGB float descriptor that owns a copy of values. dataSize is the byte count
// of values, not width x height x 12, so a short vector gives a descriptor whose size disagrees
// with its dimensions.
ImageDescriptor makeFloatImage(uint32_t width, uint32_t height, const std::vector<float>& values)
{
    ImageDescriptor image;
    image.width = width;
    image.height = height;
    image.channels = 3;
    image.format = ImageFormat::RGB;
    image.dataType = ImageDataType::SIGNED_FLOAT;
    image.dataSize = uint32_t(values.size() * sizeof(float));
    image.data.reset(new uint8_t[image.dataSize]);
    // memcpy is skipped for an empty vector, whose data() may be null. new uint8_t[0] still gives
    // a distinct block.
    if (!values.empty())
        memcpy(image.data.get(), values.data(), image.dataSize);
    return image;
}

std::vector<float> floatsOf(const ImageDescriptor& image)
{
    // Assumes dataSize is a multiple of four, as it is for every float image built or read here.
    std::vector<float> values(image.dataSize / sizeof(float));
    memcpy(values.data(), image.data.get(), image.dataSize);
    return values;
}

// Smooth values over several octaves, with flat stretches that make runs.
std::vector<float> sampleValues(uint32_t width, uint32_t height)
{
    std::vector<float> values;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            // The left half of each row is constant, so the R plane holds a run of width / 2 equal
            // bytes. For example, width 16 gives 8 equal values per row. Scaling by y + 1 keeps
            // the rows distinct.
            const float flat = x < width / 2 ? 0.5f : float(x);
            values.push_back(flat * float(y + 1));
            // G steps through exact powers of two from 2^-4 to 2^4, so the shared exponent changes
            // from texel to texel.
            values.push_back(std::ldexp(1.0f, int(x % 9) - 4));
            // B grows smoothly with x + y, so neighbouring texels differ in their mantissas.
            values.push_back(float(x + y) / 7.0f);
        }
    return values;
}

std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

bool read(const std::vector<uint8_t>& file, ImageDescriptor& image, int flip = 0)
{
    // flip asks the reader for the other row order. The test expects the result's origin to report
    // the order delivered: 1 with flip, 0 without.
    return readCopy(readHdr, file, file.size(), flip, image, "test.hdr");
}

// The bytes written for one image, header stripped.
std::vector<uint8_t> writtenTexels(const ImageDescriptor& image)
{
    TempDir dir;
    std::vector<uint8_t> file;
    EXPECT_TRUE(writeHdr(dir.file("a.hdr"), image));
    EXPECT_TRUE(readFile(dir.file("a.hdr"), file));
    // The resolution line expected for an image is -Y height +X width; for example, a 16 x 5 image
    // gives "-Y 5 +X 16".
    const std::string head =
        kHeader + "-Y " + std::to_string(image.height) + " +X " + std::to_string(image.width) + "\n";
    EXPECT_TRUE(file.size() >= head.size() && std::string(file.begin(), file.begin() + head.size()) == head);
    // std::min keeps the slice in range when the header check has already failed on a short file,
    // so the test reports a mismatch instead of reading out of bounds.
    return std::vector<uint8_t>(file.begin() + std::min(head.size(), file.size()), file.end());
}

TEST(HdrFile, RoundTripsRleAndFlatScanlinesInEitherOrigin)
{
    TempDir dir;
    // Width 4 is below the published scheme's minimum width for run-length scanlines and is
    // written flat; widths 16 and 300 are run-length encoded.
    for (const uint32_t width : {16u, 4u, 300u})
        for (const uint32_t origin : {0u, 1u})
            for (const bool flip : {false, true}) {
                SCOPED_TRACE("width " + std::to_string(width) + " origin " + std::to_string(origin) + " flip " +
                             std::to_string(flip));
                const uint32_t height = 5;
                const std::vector<float> values = sampleValues(width, height);
                ImageDescriptor image = makeFloatImage(width, height, values);
                image.origin = origin;
                ASSERT_TRUE(writeHdr(dir.file("a.hdr"), image));
                std::vector<uint8_t> file;
                ASSERT_TRUE(readFile(dir.file("a.hdr"), file));
                ImageDescriptor back;
                ASSERT_TRUE(read(file, back, flip));
                EXPECT_EQ(back.width, width);
                EXPECT_EQ(back.height, height);
                EXPECT_EQ(back.depth, 1u);
                EXPECT_EQ(back.channels, 3u);
                EXPECT_EQ(back.format, ImageFormat::RGB);
                EXPECT_EQ(back.dataType, ImageDataType::SIGNED_FLOAT);
                // 12 bytes per texel: three 4-byte floats.
                EXPECT_EQ(back.dataSize, width * height * 12);
                EXPECT_EQ(back.origin, flip ? 1u : 0u);
                const std::vector<float> got = floatsOf(back);
                // Memory rows match when the stored and the requested order agree.
                const bool reversed = (origin == 1) != flip;
                for (uint32_t y = 0; y < height; ++y)
                    for (uint32_t x = 0; x < width; ++x) {
                        // When the orders disagree, memory row y holds source row height - 1 - y;
                        // with height 5, row 0 holds source row 4.
                        const float* want = &values[3 * ((reversed ? height - 1 - y : y) * width + x)];
                        const float* have = &got[3 * (y * width + x)];
                        // RGBE keeps 8 bits of the largest component; the others share its exponent.
                        const float tolerance = std::max(want[0], std::max(want[1], want[2])) / 128.0f;
                        for (int c = 0; c < 3; ++c)
                            ASSERT_NEAR(have[c], want[c], tolerance) << "texel " << x << "," << y << " c" << c;
                    }
            }
}

TEST(HdrFile, EncodesRunsShortRunsAndLiteralsAsThePublishedScheme)
{
    // R bytes of a texel (r/256, 0, 0) are r with exponent 128; G and B are 0.
    struct Case {
        const char* name;
        std::vector<uint8_t> red;
        std::vector<uint8_t> redPlane;
    };
    // 200 bytes cycle through the six distinct values 128, 131, 132, 129, 130, 133. No two
    // neighbours match, so the whole plane is literals: a packet of 128 bytes, then one of 72,
    // each headed by its count.
    std::vector<uint8_t> literal(200);
    std::vector<uint8_t> literalPlane = {128};
    for (uint32_t i = 0; i < 200; ++i) {
        literal[i] = uint8_t(128 + (i % 2) * 1 + (i % 3) * 2);
        // The second literal packet's count, 72, goes in just before byte 128.
        if (i == 128)
            literalPlane.push_back(72);
        literalPlane.push_back(literal[i]);
    }
    // Runs are coded as 128 + length followed by the value, and literals as a count followed by
    // the bytes. 300 equal bytes split into runs of 127, 127 and 46, coded 255, 255 and 174. Three
    // differing bytes make a literal of 3, and five 131s make run code 133. The two 135s precede a
    // run of four, so they go out as a run of 2 (130) rather than a literal. The trailing 140 and
    // 141 are a literal of 2.
    const Case cases[] = {
        {"runs of 127, 127 and 46", std::vector<uint8_t>(300, 200), {255, 200, 255, 200, 174, 200}},
        {"literal then run", {129, 130, 130, 131, 131, 131, 131, 131}, {3, 129, 130, 130, 133, 131}},
        {"short run before a run", {135, 135, 133, 133, 133, 133, 140, 141}, {130, 135, 132, 133, 2, 140, 141}},
        {"literal packets of 128 and 72", literal, literalPlane},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t width = uint32_t(c.red.size());
        std::vector<float> values;
        for (uint8_t r : c.red)
            values.insert(values.end(), {float(r) / 256.0f, 0.0f, 0.0f});
        const std::vector<uint8_t> texels = writtenTexels(makeFloatImage(width, 1, values));
        // A run-length scanline opens with 2, 2 and the width big-endian; for example, width 300
        // gives 1, 44.
        std::vector<uint8_t> expected = {2, 2, uint8_t(width >> 8), uint8_t(width & 255)};
        expected.insert(expected.end(), c.redPlane.begin(), c.redPlane.end());
        // G and B are all 0, E all 128: runs of 127 and what remains.
        for (const uint8_t value : {0, 0, 128})
            for (uint32_t left = width; left > 0; left -= std::min(left, 127u))
                if (std::min(left, 127u) >= 4) {
                    expected.insert(expected.end(), {uint8_t(128 + std::min(left, 127u)), value});
                } else {
                    expected.push_back(uint8_t(left));
                    expected.insert(expected.end(), left, value);
                }
        EXPECT_EQ(texels, expected);
    }
}

TEST(HdrFile, EncodesTexelsAndClampsValuesRgbeCannotHold)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float largest = std::numeric_limits<float>::max();
    struct Case {
        float rgb[3];
        uint8_t rgbe[4];
    };
    // 1.0 is 0.5 x 2^1, giving mantissas 128 and exponent 129. 0.5 and 0.25 share exponent 128
    // with mantissas 128 and 64. Zero, negative, NaN, -inf and very small largest components give
    // four zero bytes. A negative or NaN component next to a valid one becomes 0. +inf and the
    // largest float saturate their mantissas to 255 with exponent 255.
    const Case cases[] = {
        {{1.0f, 1.0f, 1.0f}, {128, 128, 128, 129}},
        {{0.0f, 0.0f, 0.0f}, {0, 0, 0, 0}},
        {{1e-33f, 1e-34f, 0.0f}, {0, 0, 0, 0}},
        {{-1.0f, -5.0f, -0.5f}, {0, 0, 0, 0}},
        {{nan, nan, nan}, {0, 0, 0, 0}},
        {{-inf, 0.0f, 0.0f}, {0, 0, 0, 0}},
        {{1.0f, -1.0f, nan}, {128, 0, 0, 129}},
        {{0.5f, 0.25f, 0.0f}, {128, 64, 0, 128}},
        {{inf, 0.0f, 0.0f}, {255, 0, 0, 255}},
        {{largest, largest, 1.0f}, {255, 255, 0, 255}},
    };
    std::vector<float> values;
    for (const Case& c : cases)
        values.insert(values.end(), c.rgb, c.rgb + 3);
    // One texel per row: flat scanlines, so the texel bytes show as they are.
    const uint32_t height = uint32_t(std::size(cases));
    const std::vector<uint8_t> texels = writtenTexels(makeFloatImage(1, height, values));
    // With no scanline header on width-1 rows, each row is exactly four bytes.
    ASSERT_EQ(texels.size(), height * 4u);
    for (uint32_t i = 0; i < height; ++i)
        EXPECT_EQ(std::vector<uint8_t>(texels.begin() + 4 * i, texels.begin() + 4 * i + 4),
                  std::vector<uint8_t>(cases[i].rgbe, cases[i].rgbe + 4))
            << "texel " << i;
}

TEST(HdrFile, ReadsFlatTexelsAfterAHandWrittenHeader)
{
    // A minimal header: the #?RGBE signature followed directly by the resolution line, with no
    // FORMAT line and no blank line.
    std::vector<uint8_t> file = bytesOf("#?RGBE\n-Y 2 +X 3\n");
    for (uint8_t i = 0; i < 6; ++i)
        file.insert(file.end(), {uint8_t(128 + i), 0, 64, uint8_t(i == 5 ? 0 : 129)});
    for (const bool flip : {false, true}) {
        ImageDescriptor image;
        ASSERT_TRUE(read(file, image, flip));
        EXPECT_EQ(image.width, 3u);
        EXPECT_EQ(image.height, 2u);
        const std::vector<float> got = floatsOf(image);
        // Texel k of file row r; flip puts the second file row first.
        for (uint32_t r = 0; r < 2; ++r)
            for (uint32_t k = 0; k < 3; ++k) {
                const uint32_t i = r * 3 + k;
                const float* texel = &got[3 * ((flip ? 1 - r : r) * 3 + k)];
                EXPECT_EQ(texel[0], i == 5 ? 0.0f : float(128 + i) / 128.0f);
                EXPECT_EQ(texel[1], 0.0f);
                EXPECT_EQ(texel[2], i == 5 ? 0.0f : 0.5f);
            }
    }
}

// A 10 x 3 file with run-length scanlines, built by hand.
std::vector<uint8_t> smallRleFile(const std::string& resolution = "-Y 3 +X 10\n")
{
    std::vector<uint8_t> file = bytesOf(kHeader + resolution);
    for (int row = 0; row < 3; ++row) {
        // Scanline header for width 10: 2, 2, high byte 0, low byte 10.
        file.insert(file.end(), {2, 2, 0, 10});
        file.insert(file.end(), {5, 128, 129, 130, 131, 132, 133, 200});  // R: 5 literals, run of 5
        // G, B and E are each one run of 10 (code 138).
        file.insert(file.end(), {138, 7});                                // G
        file.insert(file.end(), {138, 0});                                // B
        // The exponent differs per row (128, 129, 130), so the rows decode at scales 1, 2 and 4.
        file.insert(file.end(), {138, uint8_t(128 + row)});               // E
    }
    return file;
}

TEST(HdrFile, RefusesHostileFilesWithOneErrorLine)
{
    const std::vector<uint8_t> good = smallRleFile();
    {
        ImageDescriptor image;
        ASSERT_TRUE(read(good, image));
        // Texel 29 is the last one in row 2: R mantissa 200 from the run, exponent 130, so 200 /
        // 256 x 4.
        EXPECT_FLOAT_EQ(floatsOf(image)[3 * 29], 200.0f / 256.0f * 4.0f);
    }
    auto withRow0 = [&](size_t offset, std::vector<uint8_t> bytes) {
        std::vector<uint8_t> file = good;
        // start is the offset of row 0's scanline header. Offset 0 is its first 2, offset 2 its
        // width bytes, and offset 4 the R plane's first code byte. Offset 10 is the run code that
        // follows the five literals.
        const size_t start = kHeader.size() + std::string("-Y 3 +X 10\n").size();
        std::copy(bytes.begin(), bytes.end(), file.begin() + start + offset);
        return file;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        bool logs;  // false: not an HDR file at all, refused silently
    };
    // The two silent cases fail HDR recognition itself, like a +X before -Y. Every other case is
    // recognised and must be refused with exactly one error line. For example, 30000 x 30000
    // claims 10.8 GB of floats, 65536 x 65536 is 2^32 texels, and run code 134 asks for 6 texels
    // after 5 literals in a width of 10.
    const Case cases[] = {
        {"no resolution line", bytesOf(kHeader + "+X 10 -Y 3\n"), false},
        {"no width", bytesOf(kHeader + "-Y 3\n"), false},
        {"zero height", smallRleFile("-Y 0 +X 10\n"), true},
        {"zero width", smallRleFile("-Y 3 +X 0\n"), true},
        {"negative width", smallRleFile("-Y 3 +X -10\n"), true},
        {"gigabytes claimed", smallRleFile("-Y 30000 +X 30000\n"), true},
        {"more than 32 bits of texels", smallRleFile("-Y 65536 +X 65536\n"), true},
        {"a number beyond 64 bits", smallRleFile("-Y 3 +X 999999999999999999999999\n"), true},
        {"more rows than data", smallRleFile("-Y 4 +X 10\n"), true},
        {"flat rows beyond the data", bytesOf(kHeader + "-Y 2 +X 3\n" + std::string(20, '\x80')), true},
        {"scanline width differs", withRow0(2, {0, 11}), true},
        {"width high byte 128 or more", withRow0(2, {128, 10}), true},
        {"old-style run-length scanline", withRow0(0, {1, 1, 1, 10}), true},
        {"code byte 0", withRow0(4, {0}), true},
        {"literal past the plane", withRow0(4, {11}), true},
        {"run past the plane", withRow0(4 + 6, {134}), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingLogSink log;
        ImageDescriptor image;
        EXPECT_FALSE(read(c.file, image));
        // A refused read must leave neither a block nor a width behind.
        EXPECT_EQ(image.data, nullptr);
        EXPECT_EQ(image.width, 0u);
        if (c.logs) {
            ASSERT_EQ(log.lines.size(), 1u);
            EXPECT_EQ(log.lines[0].text.rfind("Error: Invalid hdr file 'test.hdr': ", 0), 0u) << log.all();
        } else {
            EXPECT_TRUE(log.lines.empty()) << log.all();
        }
    }
}

TEST(HdrFile, EveryPrefixOfAValidFileIsRefusedCleanly)
{
    // One hand-built file, and one written by writeHdr for a 4 x 2 image. The written one's texels
    // get the known header prepended again below.
    const std::vector<uint8_t> files[] = {smallRleFile(), writtenTexels(makeFloatImage(4, 2, sampleValues(4, 2)))};
    for (const std::vector<uint8_t>& texels : files) {
        // Tells the first array element from the second by address.
        const bool handMade = &texels == &files[0];
        std::vector<uint8_t> file = handMade ? texels : bytesOf(kHeader + "-Y 2 +X 4\n");
        if (!handMade)
            file.insert(file.end(), texels.begin(), texels.end());
        CapturingLogSink log;
        // Tries every size from 0 to the full length. Only the full file may read; each shorter
        // prefix must fail and leave no data. log captures whatever the refusals print.
        for (size_t size = 0; size <= file.size(); ++size) {
            ImageDescriptor image;
            EXPECT_EQ(readCopy(readHdr, file, size, 0, image), size == file.size()) << size;
            EXPECT_EQ(image.data != nullptr, size == file.size());
        }
    }
}

TEST(HdrFile, WriterRefusesOtherDataAndKeepsTheOldTarget)
{
    TempDir dir;
    const std::string target = dir.file("a.hdr");
    ASSERT_TRUE(writeFile(target, "old"));

    // Four descriptors the writer must refuse: byte data, RGBA, 11 floats where 2 x 2 x 3 = 12 are
    // needed, and width 0.
    ImageDescriptor bytes = makeFloatImage(2, 2, std::vector<float>(12, 1.0f));
    bytes.dataType = ImageDataType::UNSIGNED_BYTE;
    ImageDescriptor rgba = makeFloatImage(2, 2, std::vector<float>(12, 1.0f));
    rgba.format = ImageFormat::RGBA;
    ImageDescriptor shortData = makeFloatImage(2, 2, std::vector<float>(11, 1.0f));
    ImageDescriptor noTexels = makeFloatImage(0, 2, {});
    for (const ImageDescriptor* image : {&bytes, &rgba, &shortData, &noTexels}) {
        EXPECT_FALSE(writeHdr(target, *image));
        // Each refusal leaves the existing target's bytes in place.
        EXPECT_EQ(readFileText(target), "old");
    }

    // A write that fails half way leaves the old target and no temporary file.
    const ImageDescriptor large = makeFloatImage(64, 64, sampleValues(64, 64));
    EXPECT_TRUE(writeFailsBeyondFileSize(4096, [&] { return writeHdr(target, large); }));
    EXPECT_EQ(readFileText(target), "old");
    EXPECT_EQ(listNames(dir.path()), std::vector<std::string>{"a.hdr"});
}

}  // namespace

/*
 * Tests for the MX2D container writer and reader. They cover header fields, how mip levels are
 * grouped into up to four segments, whether each segment is stored raw or zlib-compressed, 16-byte
 * padding, refused inputs, round trips over formats, shapes, origins and flips, and interop with
 * astcenc. The helpers at the top parse a written file by fixed offsets: field and segmentSize
 * read little-endian words, segmentsOf walks the segments from offset 80, and inflate undoes zlib.
 * Files are written to a scratch directory by writeToBytes and read back through readCopy with
 * readMx2dImage. CapturingLogSink checks the exact error line that was logged.
 */
#include <gtest/gtest.h>

#include <zlib.h>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/2d/image_file_test_util.h"
#include "base/2d/image_layout.h"
#include "base/2d/mx2d_file.h"
#include "base/bytes/little_endian.h"
#include "support/test_support.h"

namespace {

using namespace image_file_test;
using testing_support::CapturingLogSink;
using testing_support::TempDir;

// File offsets of the header fields.
constexpr uint32_t kVersion = 4, kPayloadSize = 8, kWidth = 12, kHeight = 16, kDepth = 20, kChannels = 24,
                   kMipCount = 26, kLayers = 28, kFlags = 32, kSegments = 36, kHash = 52, kFormatRow = 68, kOrigin = 72,
                   kTypeIndex = 76;

// No bounds check: the caller must hold at least offset + 4 bytes.
uint32_t field(const std::vector<uint8_t>& file, uint32_t offset) { return loadU32(file.data() + offset); }
// The size table is four 32-bit words from kSegments, so slot 2 is read at 44 and slot 3 at 48.
uint32_t segmentSize(const std::vector<uint8_t>& file, uint32_t slot) { return field(file, kSegments + 4 * slot); }

// Returns an empty vector when the write fails, which callers detect with
// ASSERT_FALSE(file.empty()). Calls with the default name overwrite the previous scratch file.
std::vector<uint8_t> writeToBytes(const ImageDescriptor& image, const char* name = "image.ast")
{
    const std::string path = scratchDir().file(name);
    std::vector<uint8_t> bytes;
    if (writeMx2dFile(path, image))
        testing_support::readFile(path, bytes);
    return bytes;
}

// The segments of a file as stored, in file order.
std::vector<std::vector<uint8_t>> segmentsOf(const std::vector<uint8_t>& file)
{
    std::vector<std::vector<uint8_t>> segments;
    // The payload begins right after the 80-byte header.
    size_t offset = 80;
    // A zero size ends the walk, so slots after the first empty one are never read.
    for (uint32_t slot = 0; slot < 4 && segmentSize(file, slot) != 0; ++slot) {
        const uint32_t size = segmentSize(file, slot);
        segments.emplace_back(file.begin() + offset, file.begin() + offset + size);
        // Each segment starts on a 16-byte boundary: an 8-byte segment advances the offset by 16
        // and a 17-byte one by 32.
        offset += (size + 15) / 16 * 16;
    }
    return segments;
}

// Returns empty unless the stream inflates to exactly rawSize bytes. A longer stream does not fit
// the rawSize buffer and fails, and a shorter one fails the size check.
std::vector<uint8_t> inflate(const std::vector<uint8_t>& stored, size_t rawSize)
{
    std::vector<uint8_t> raw(rawSize);
    // uncompress reads the buffer capacity from size and writes the produced length back into it.
    uLongf size = rawSize;
    if (uncompress(raw.data(), &size, stored.data(), stored.size()) != Z_OK || size != rawSize)
        return {};
    return raw;
}

// mips counts levels beyond level 0, so rgba8(8, 8, 0) has one level and rgba8(2048, 4, 11) has
// twelve. seed is forwarded to makeImage, whose bytes these tests treat as noise.
ImageDescriptor rgba8(uint32_t width, uint32_t height, uint32_t mips, uint32_t seed = 1)
{
    return makeImage(ImageFormat::RGBA, ImageDataType::UNSIGNED_BYTE, 4, IMAGE_2D, width, height, 1, 1, mips, seed);
}

TEST(Mx2dHeader, FieldsOfAWrittenFile)
{
    // Two extra mips give three levels, and the segment check below relies on that count.
    ImageDescriptor image =
        makeImage(ImageFormat::BC3, ImageDataType::UNSIGNED_BYTE, 4, IMAGE_2D_ARRAY, 16, 8, 1, 3, 2);
    image.origin = 1;
    image.hasSourceHash = 1;
    // A distinct byte pattern, so a shifted or partial copy at kHash would show.
    for (int i = 0; i < 16; ++i)
        image.sourceHash[i] = uint8_t(i * 3 + 1);
    const std::vector<uint8_t> file = writeToBytes(image);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(std::memcmp(file.data(), "MX2D", 4), 0);
    EXPECT_EQ(field(file, kVersion), 6u);
    EXPECT_EQ(field(file, kWidth), 16u);
    EXPECT_EQ(field(file, kHeight), 8u);
    EXPECT_EQ(field(file, kDepth), 1u);
    EXPECT_EQ(loadU16(file.data() + kChannels), 4u);
    EXPECT_EQ(loadU16(file.data() + kMipCount), 2u);
    EXPECT_EQ(field(file, kLayers), 3u);
    // Only the hash flag is expected; a 2D array sets no cube flag.
    EXPECT_EQ(field(file, kFlags), MX2D_FLAG_HAS_HASH);
    EXPECT_EQ(std::memcmp(file.data() + kHash, image.sourceHash, 16), 0);
    // The row and index values are pinned exactly, so renumbering the writer's tables breaks this
    // test.
    EXPECT_EQ(field(file, kFormatRow), 12u);
    EXPECT_EQ(field(file, kOrigin), 1u);
    EXPECT_EQ(field(file, kTypeIndex), 1u);
    // Each slot counts rounded up to 16 bytes, and empty slots add zero. The payload size
    // therefore includes the last segment's padding.
    uint32_t padded = 0;
    for (uint32_t slot = 0; slot < 4; ++slot)
        padded += (segmentSize(file, slot) + 15) / 16 * 16;
    EXPECT_EQ(field(file, kPayloadSize), padded);
    // The file is the header plus the padded payload, ending with the last segment's padding.
    EXPECT_EQ(file.size(), 80u + padded);

    // Three levels give three segments, smallest level first, each the group's
    // bytes of every layer.
    const ImageLayout layout = layoutOf(image);
    const std::vector<std::vector<uint8_t>> segments = segmentsOf(file);
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(segmentSize(file, 3), 0u);
    for (uint32_t level = 0; level < 3; ++level) {
        // Segments are in reverse level order: level 0 sits in segments[2] and level 2 in
        // segments[0].
        const std::vector<uint8_t>& stored = segments[2 - level];
        // A segment holds this level of each of the three layers back to back, so its raw size is
        // three times the level size.
        const uint32_t rawSize = layout.levelSizes[level] * 3;
        // A segment of exactly the raw size is taken as raw. Any other size must inflate to
        // rawSize, or inflate returns empty and the next ASSERT fails.
        const std::vector<uint8_t> raw = stored.size() == rawSize ? stored : inflate(stored, rawSize);
        ASSERT_EQ(raw.size(), rawSize);
        // Sums the sizes of the lower-index levels to find this level inside one layer's chain;
        // level 2 starts after levelSizes[0] + levelSizes[1].
        uint32_t levelOffset = 0;
        for (uint32_t l = 0; l < level; ++l)
            levelOffset += layout.levelSizes[l];
        // In the image, layers are whole chains chainSize apart; in the segment, they are
        // levelSizes[level] apart.
        for (uint32_t layer = 0; layer < 3; ++layer)
            EXPECT_EQ(std::memcmp(raw.data() + layer * layout.levelSizes[level],
                                  image.data.get() + layer * layout.chainSize + levelOffset, layout.levelSizes[level]),
                      0);
    }
}

TEST(Mx2dSegments, GroupsAndTheirStoredForms)
{
    // One level: one segment in slot 0.
    const std::vector<uint8_t> single = writeToBytes(rgba8(8, 8, 0));
    ASSERT_FALSE(single.empty());
    // 8 x 8 x 4 bytes = 256. The noise does not compress enough, so the stored size equals the raw
    // size.
    EXPECT_EQ(segmentSize(single, 0), 256u);  // noise stays raw
    EXPECT_EQ(segmentSize(single, 1), 0u);

    // Twelve levels: levels 3 to 11 are one group, the first segment of the file.
    const ImageDescriptor chain = rgba8(2048, 4, 11);
    const std::vector<uint8_t> chainFile = writeToBytes(chain);
    ASSERT_FALSE(chainFile.empty());
    const ImageLayout layout = layoutOf(chain);
    uint32_t tail = 0;
    for (uint32_t level = 3; level < 12; ++level)
        tail += layout.levelSizes[level];
    // Equality with the raw sum holds only because the noise stays uncompressed.
    EXPECT_EQ(segmentSize(chainFile, 0), tail);
    EXPECT_EQ(segmentSize(chainFile, 3), layout.levelSizes[0]);

    // 1000 equal bytes compress.
    ImageDescriptor flat = makeImage(ImageFormat::R, ImageDataType::UNSIGNED_BYTE, 1, IMAGE_2D, 1000, 1, 1, 1, 0);
    std::memset(flat.data.get(), 0x5A, 1000);
    const std::vector<uint8_t> flatFile = writeToBytes(flat);
    ASSERT_FALSE(flatFile.empty());
    // The stored form must be far smaller and must inflate back to the same 1000 bytes.
    EXPECT_LT(segmentSize(flatFile, 0), 100u);
    EXPECT_EQ(inflate(segmentsOf(flatFile)[0], 1000), std::vector<uint8_t>(1000, 0x5A));
}

TEST(Mx2dSegments, CompressedOnlyBelowNineTenths)
{
    // 100 bytes whose first k are noise: find the k that compress to 89 and 90 bytes.
    std::vector<uint8_t> noise =
        dataOf(makeImage(ImageFormat::R, ImageDataType::UNSIGNED_BYTE, 1, IMAGE_2D, 100, 1, 1, 1, 0, 5));
    // Counts the k values that hit 89 or 90. The final check then fails instead of passing
    // vacuously if zlib never produces either size.
    int found = 0;
    for (uint32_t k = 0; k <= 100; ++k) {
        std::vector<uint8_t> raw(100, 0);
        std::copy(noise.begin(), noise.begin() + k, raw.begin());
        // compressBound gives the worst-case output size, so compress2 cannot run out of room.
        std::vector<uint8_t> packed(compressBound(100));
        uLongf packedSize = packed.size();
        // The expected stored size of 89 below assumes the writer's deflate of these bytes matches
        // this level-9 result.
        ASSERT_EQ(compress2(packed.data(), &packedSize, raw.data(), 100, 9), Z_OK);
        if (packedSize != 89 && packedSize != 90)
            continue;
        SCOPED_TRACE(packedSize);
        ++found;
        ImageDescriptor image = makeImage(ImageFormat::R, ImageDataType::UNSIGNED_BYTE, 1, IMAGE_2D, 100, 1, 1, 1, 0);
        std::memcpy(image.data.get(), raw.data(), 100);
        const std::vector<uint8_t> file = writeToBytes(image);
        ASSERT_FALSE(file.empty());
        // 89 of 100 is below nine tenths, so the compressed form is stored. 90 is not below, so
        // the raw 100 bytes are kept: the threshold is strict.
        EXPECT_EQ(segmentSize(file, 0), packedSize == 90 ? 100u : 89u);
    }
    EXPECT_GT(found, 0);
}

TEST(Mx2dSegments, PaddingToSixteenBytes)
{
    // R 17 x 1 with two levels: level 1 (8 bytes) first, then level 0 (17 bytes) at 96.
    ImageDescriptor image = makeImage(ImageFormat::R, ImageDataType::UNSIGNED_BYTE, 1, IMAGE_2D, 17, 1, 1, 1, 1, 3);
    const std::vector<uint8_t> file = writeToBytes(image);
    // 80 header bytes + 8 padded to 16 + 17 padded to 32 = 128.
    ASSERT_EQ(file.size(), 80u + 16 + 32);
    EXPECT_EQ(segmentSize(file, 0), 8u);
    EXPECT_EQ(segmentSize(file, 1), 17u);
    EXPECT_EQ(std::memcmp(file.data() + 80, image.data.get() + 17, 8), 0);
    EXPECT_EQ(std::memcmp(file.data() + 96, image.data.get(), 17), 0);
    // The padding after each segment (88 to 95 and 113 to 127) must be zero.
    for (size_t i = 88; i < 96; ++i)
        EXPECT_EQ(file[i], 0);
    for (size_t i = 113; i < 128; ++i)
        EXPECT_EQ(file[i], 0);
}

TEST(Mx2dWriter, FormatRowsAndRefusals)
{
    // An UNKNOWN image is written by its channel count.
    ImageDescriptor unknown = rgba8(4, 4, 0);
    unknown.format = ImageFormat::UNKNOWN;
    unknown.dataType = ImageDataType::UNKNOWN;
    const std::vector<uint8_t> file = writeToBytes(unknown);
    ASSERT_FALSE(file.empty());
    // With format and type both UNKNOWN, the writer still picks a row from the channel count and
    // uses type index 0. The reader maps that row back to RGBA unsigned byte with the bytes
    // unchanged.
    EXPECT_EQ(field(file, kFormatRow), 5u);
    EXPECT_EQ(field(file, kTypeIndex), 0u);
    ImageDescriptor read;
    ASSERT_TRUE(readCopy(readMx2dImage, file, file.size(), 0, read));
    EXPECT_EQ(read.format, ImageFormat::RGBA);
    EXPECT_EQ(read.dataType, ImageDataType::UNSIGNED_BYTE);
    EXPECT_TRUE(dataOf(read) == dataOf(unknown));

    // The refusals below write over an existing file, so the test can check that a failed write
    // leaves the target untouched.
    TempDir dir;
    const std::string path = dir.file("old.ast");
    ASSERT_TRUE(testing_support::writeFile(path, "old target"));
    CapturingLogSink log;
    // No row exists for five channels, so the write fails with a format error.
    unknown.channels = 5;
    EXPECT_FALSE(writeMx2dFile(path, unknown));
    EXPECT_EQ(log.all(), "Error: Failed to save image (texture format not supported)\n");

    ImageDescriptor shortData = rgba8(4, 4, 1);
    // One byte short of what the layout needs.
    shortData.dataSize -= 1;
    ImageDescriptor wrongChannels = rgba8(4, 4, 0);
    wrongChannels.channels = 3;
    ImageDescriptor bc4Channels = makeImage(ImageFormat::BC4, ImageDataType::UNSIGNED_BYTE, 2, IMAGE_2D, 4, 4, 1, 1, 0);
    ImageDescriptor tooManyLevels = rgba8(4, 4, 2);
    // One level more than the data was made for.
    tooManyLevels.mipCount = 3;
    ImageDescriptor cubeLayers =
        makeImage(ImageFormat::RGBA, ImageDataType::UNSIGNED_BYTE, 4, IMAGE_CUBE, 4, 4, 1, 2, 0);
    // The 16-bit packed formats have no size: nothing to write.
    ImageDescriptor packed = rgba8(4, 4, 0);
    packed.format = ImageFormat::R5G6B5;
    packed.channels = 3;
    // The target reads back as "old target" after every refusal, so the writer must not open or
    // replace it before its checks pass.
    for (const ImageDescriptor* image :
         {&shortData, &wrongChannels, &bc4Channels, &tooManyLevels, &cubeLayers, &packed}) {
        EXPECT_FALSE(writeMx2dFile(path, *image));
        EXPECT_EQ(testing_support::readFileText(path), "old target");
    }
    // A path under a directory that does not exist fails the write as well.
    EXPECT_FALSE(writeMx2dFile(dir.file("missing/x.ast"), rgba8(4, 4, 0)));
}

TEST(Mx2dWriter, Extensions)
{
    // Matching ignores case and looks only at the last extension: pvr, etc, ast and dxt pass,
    // while "a.ast.png", a bare "ast", "a.pvrx" and "a.as" fail.
    for (const char* path : {"a.pvr", "a.ETC", "dir/b.ast", "x.AsT", "c.dxt"})
        EXPECT_TRUE(isMx2dExtension(path)) << path;
    for (const char* path : {"a.ast.png", "ast", "a.dds", "a.pvrx", "a.as"})
        EXPECT_FALSE(isMx2dExtension(path)) << path;
}

// flippable tells whether the reader can flip this format vertically. Rows set to false must be
// refused whenever a flip is needed.
struct RoundTripFormat {
    const char* name;
    ImageFormat format;
    ImageDataType type;
    uint32_t channels;
    bool flippable;
};

// Covers plain, packed-float, BC, ETC2 and ASTC formats, including an ASTC row with one channel.
const RoundTripFormat kRoundTripFormats[] = {
    {"rgba8", ImageFormat::RGBA, ImageDataType::UNSIGNED_BYTE, 4, true},
    {"bgr8", ImageFormat::BGR, ImageDataType::UNSIGNED_BYTE, 3, true},
    {"r16", ImageFormat::R, ImageDataType::UNSIGNED_SHORT, 1, true},
    {"rg16f", ImageFormat::RG, ImageDataType::SIGNED_HALF, 2, true},
    {"rgba32f", ImageFormat::RGBA, ImageDataType::SIGNED_FLOAT, 4, true},
    {"r11g11b10", ImageFormat::R11G11B10, ImageDataType::UNSIGNED_HALF, 3, true},
    {"bc1", ImageFormat::BC1, ImageDataType::UNSIGNED_BYTE, 4, true},
    {"bc5s", ImageFormat::BC5S, ImageDataType::UNSIGNED_BYTE, 2, true},
    {"bc6", ImageFormat::BC6, ImageDataType::UNSIGNED_HALF, 3, true},
    {"bc7", ImageFormat::BC7, ImageDataType::UNSIGNED_BYTE, 3, true},
    {"etc2", ImageFormat::ETC2_RGBA, ImageDataType::UNSIGNED_BYTE, 4, false},
    {"astc6x6", ImageFormat::ASTC6x6, ImageDataType::UNSIGNED_BYTE, 3, false},
    {"astc12x12 one channel", ImageFormat::ASTC12x12, ImageDataType::UNSIGNED_BYTE, 1, false},
};

// mips counts extra levels; depth is above 1 only for the volume, and layers above 1 only for the
// array.
struct Shape {
    const char* name;
    ImageType type;
    uint32_t width, height, depth, layers, mips;
};

// The 12 x 8 shapes give widths that are not a power of two.
const Shape kShapes[] = {
    {"2d", IMAGE_2D, 12, 8, 1, 1, 0}, {"2d chain", IMAGE_2D, 32, 8, 1, 1, 5},    {"cube", IMAGE_CUBE, 8, 8, 1, 1, 3},
    {"3d", IMAGE_3D, 8, 8, 4, 1, 3},  {"array", IMAGE_2D_ARRAY, 12, 8, 1, 3, 2},
};

TEST(Mx2dRoundTrip, EveryFormatShapeOriginAndFlip)
{
    // 13 formats, 5 shapes, 2 origins and 2 flips make 260 cases.
    for (const RoundTripFormat& format : kRoundTripFormats) {
        for (const Shape& shape : kShapes) {
            for (const uint32_t origin : {0u, 1u}) {
                for (const int flip : {0, 1}) {
                    SCOPED_TRACE(std::string(format.name) + " " + shape.name + " origin " + std::to_string(origin) +
                                 " flip " + std::to_string(flip));
                    // The seed is 5 or 7, so the two origins use different data.
                    ImageDescriptor image =
                        makeImage(format.format, format.type, format.channels, shape.type, shape.width, shape.height,
                                  shape.depth, shape.layers, shape.mips, origin * 2 + 5);
                    // Compressible bytes in one half, so both stored forms occur.
                    std::memset(image.data.get(), 0x11, image.dataSize / 2);
                    image.origin = origin;
                    // The hash flag follows origin, so both header variants get read.
                    image.hasSourceHash = origin;
                    const std::vector<uint8_t> file = writeToBytes(image);
                    ASSERT_FALSE(file.empty());

                    // The request is inverted for cube maps and volumes.
                    const bool flipped =
                        (origin != uint32_t(flip)) != (shape.type == IMAGE_CUBE || shape.type == IMAGE_3D);
                    CapturingLogSink log;
                    ImageDescriptor read;
                    const bool ok = readCopy(readMx2dImage, file, file.size(), flip, read, "round.ast");
                    // Formats that cannot be flipped must fail with no data and exactly this one
                    // log line.
                    if (flipped && !format.flippable) {
                        EXPECT_FALSE(ok);
                        EXPECT_EQ(read.data, nullptr);
                        EXPECT_EQ(log.all(),
                                  "Error: Failed to load image (vertical flipping for compressed "
                                  "texture not supported)\n");
                        continue;
                    }
                    ASSERT_TRUE(ok) << log.all();
                    EXPECT_TRUE(log.lines.empty());
                    expectSameImage(read, image);
                    // The read image reports the requested origin whether or not its bytes were
                    // flipped.
                    EXPECT_EQ(read.origin, uint32_t(flip));
                    EXPECT_TRUE(dataOf(read) == expectedData(image, flipped));
                }
            }
        }
    }
}

TEST(Mx2dReader, CubeFlagAndVersions)
{
    const ImageDescriptor cube =
        makeImage(ImageFormat::RGBA, ImageDataType::UNSIGNED_BYTE, 4, IMAGE_CUBE, 4, 4, 1, 1, 0);
    const std::vector<uint8_t> file = writeToBytes(cube);
    ASSERT_FALSE(file.empty());
    // A cube is written with a layer count of 1 and marked by the cube flag instead.
    EXPECT_EQ(field(file, kLayers), 1u);
    EXPECT_EQ(field(file, kFlags), MX2D_FLAG_CUBE);

    CapturingLogSink log;
    ImageDescriptor read;
    // The writer emits version 6; version 7 still reads, while version 5 is refused as outdated.
    EXPECT_TRUE(readCopy(readMx2dImage, patched(file, {{kVersion, 7}}), file.size(), 1, read));
    // read = {} clears the descriptor filled by the previous successful read.
    EXPECT_FALSE(readCopy(readMx2dImage, patched(file, {{kVersion, 5}}), file.size(), 1, read = {}, "old.ast"));
    EXPECT_EQ(log.all(), "Error: Outdated mx2d file 'old.ast'\n");
}

TEST(Mx2dReader, EveryPrefixOfAValidFileIsRefused)
{
    ImageDescriptor image =
        makeImage(ImageFormat::BC1, ImageDataType::UNSIGNED_BYTE, 3, IMAGE_2D_ARRAY, 16, 8, 1, 2, 4);
    // Half the data is zeros, so the file mixes compressible and noisy bytes.
    std::memset(image.data.get(), 0, image.dataSize / 2);
    const std::vector<uint8_t> file = writeToBytes(image);
    ASSERT_FALSE(file.empty());
    // The last segment's padding is not needed.
    const size_t needed = file.size() - (16 - segmentsOf(file).back().size() % 16) % 16;
    // Every shorter length must fail with exactly one log line.
    for (size_t size = 0; size < needed; ++size) {
        SCOPED_TRACE(size);
        CapturingLogSink log;
        ImageDescriptor read;
        ASSERT_FALSE(readCopy(readMx2dImage, file, size, 0, read, "cut.ast"));
        EXPECT_EQ(read.data, nullptr);
        ASSERT_EQ(log.lines.size(), 1u);
        // Below 80 bytes not even the header fits, which is reported as an ID mismatch; longer
        // cuts are reported as corrupt.
        EXPECT_EQ(log.lines[0].text, size < 80 ? "Error: Invalid texture file 'cut.ast' (header ID mismatch)\n"
                                               : "Error: Corrupt mx2d file 'cut.ast'.\n");
    }
    ImageDescriptor read;
    // Exactly needed bytes suffice, so the reader does not require the final padding.
    EXPECT_TRUE(readCopy(readMx2dImage, file, needed, 0, read));
}

// A container of one R8 level of width x height whose only segment is `stored`.
std::vector<uint8_t> singleSegmentFile(uint32_t width, uint32_t height, const std::vector<uint8_t>& stored)
{
    std::vector<uint8_t> file(80, 0);
    // Mip count and payload size stay zero from the zero fill, giving one level; the reader still
    // accepts the exact case below. Channels is a 16-bit field, hence the width of 2.
    file = patched(file, {{0, fourCC("MX2D")},
                          {kVersion, 6},
                          {kWidth, width},
                          {kHeight, height},
                          {kDepth, 1},
                          {kChannels, 1, 2},
                          {kLayers, 1},
                          {kSegments, uint32_t(stored.size())},
                          {kFormatRow, 1}});
    // The stored bytes follow the header with no padding.
    file.insert(file.end(), stored.begin(), stored.end());
    return file;
}

std::vector<uint8_t> deflate(const std::vector<uint8_t>& raw)
{
    // compressBound sizes the buffer, and the result is trimmed to the length compress2 reports.
    std::vector<uint8_t> packed(compressBound(raw.size()));
    uLongf size = packed.size();
    compress2(packed.data(), &size, raw.data(), raw.size(), 9);
    packed.resize(size);
    return packed;
}

TEST(Mx2dReader, HostileHeaderFieldsAndSegments)
{
    // Four extra mips give five levels: 16, 8, 4, 2 and 1.
    ImageDescriptor image = rgba8(16, 16, 4);
    std::memset(image.data.get(), 7, 512);
    const std::vector<uint8_t> file = writeToBytes(image);
    ASSERT_FALSE(file.empty());
    const char* corrupt = "Error: Corrupt mx2d file 'bad.ast'.\n";
    const char* channels = "Error: Failed to load image (texture format not recognized)\n";
    const char* format = "Error: Invalid texture file 'bad.ast' (unknown format).\n";
    const char* size = "Error: Failed to decompress image (unexpected buffer size)\n";
    struct Row {
        const char* name;
        std::vector<FieldPatch> patches;
        const char* message;
    };
    // Each row patches a valid file and names the one message expected. Mip count 5 asks for six
    // levels where a 16 x 16 chain stops at five. The 2^32 - 1 size goes into slot 3.
    const Row rows[] = {
        {"huge width", {{kWidth, 0xFFFFFFFF}}, corrupt},
        {"huge both", {{kWidth, 0x10000}, {kHeight, 0x10000}}, corrupt},
        {"zero width", {{kWidth, 0}}, corrupt},
        {"zero height", {{kHeight, 0}}, corrupt},
        {"zero layers", {{kLayers, 0}}, corrupt},
        {"huge layers", {{kLayers, 0xFFFFFFFF}}, corrupt},
        {"huge volume", {{kDepth, 0x40000000}}, corrupt},
        {"mip count 40", {{kMipCount, 40, 2}}, corrupt},
        {"mip count beyond the chain", {{kMipCount, 5, 2}}, corrupt},
        {"channels 0", {{kChannels, 0, 2}}, channels},
        {"channels 3 for rgba", {{kChannels, 3, 2}}, channels},
        {"channels 7", {{kChannels, 7, 2}}, channels},
        {"unknown format row", {{kFormatRow, 0}}, channels},
        {"format row 44", {{kFormatRow, 44}}, format},
        {"type index 9", {{kTypeIndex, 9}}, format},
        {"segment past the end", {{kSegments, 0x10000}}, corrupt},
        {"segment size 2^32 - 1", {{kSegments + 12, 0xFFFFFFFF}}, corrupt},
        {"later segment pushed past the end", {{kSegments, 0xFFFFFFF0}}, corrupt},
        {"packed 16-bit format without a size", {{kFormatRow, 8}}, corrupt},
        {"bigger type than stored", {{kTypeIndex, 8}}, size},
        {"stored size that lies", {{kSegments + 12, 100}}, size},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CapturingLogSink log;
        ImageDescriptor read;
        // patched works on a copy, so each row starts from the same valid file.
        EXPECT_FALSE(readCopy(readMx2dImage, patched(file, row.patches), file.size(), 0, read, "bad.ast"));
        EXPECT_EQ(read.data, nullptr);
        EXPECT_EQ(log.all(), row.message);
    }

    // A zlib bomb: 1 GiB of zeros claimed by a few bytes is refused before any allocation.
    const std::vector<uint8_t> small = deflate(std::vector<uint8_t>(1 << 16, 0));
    const std::vector<uint8_t> bomb = singleSegmentFile(32768, 32768, small);
    // Streams that inflate to more or less than their group are refused too.
    const std::vector<uint8_t> longer = singleSegmentFile(100, 10, deflate(std::vector<uint8_t>(1001, 0)));
    const std::vector<uint8_t> shorter = singleSegmentFile(100, 10, deflate(std::vector<uint8_t>(999, 0)));
    const std::vector<uint8_t> garbage = singleSegmentFile(100, 10, std::vector<uint8_t>(500, 0x33));
    const std::vector<uint8_t> exact = singleSegmentFile(100, 10, deflate(std::vector<uint8_t>(1000, 9)));
    for (const auto* bad : {&bomb, &longer, &shorter, &garbage}) {
        CapturingLogSink log;
        ImageDescriptor read;
        EXPECT_FALSE(readCopy(readMx2dImage, *bad, bad->size(), 0, read, "bad.ast"));
        EXPECT_EQ(read.data, nullptr);
        EXPECT_EQ(log.all(), bad == &bomb ? corrupt : size);
    }
    ImageDescriptor read;
    ASSERT_TRUE(readCopy(readMx2dImage, exact, exact.size(), 0, read));
    // The exact 1000-byte stream must inflate and come back unchanged.
    EXPECT_EQ(dataOf(read), std::vector<uint8_t>(1000, 9));
}

TEST(Mx2dReader, SegmentsAreNeverMissing)
{
    ImageDescriptor image = rgba8(4, 4, 1);
    const ImageLayout layout = layoutOf(image);
    std::vector<uint8_t> output(layout.totalSize);
    // Level 1 comes first, matching the reverse level order of written files; the second pointer
    // is null while its size is not zero.
    const uint8_t* segments[4] = {image.data.get() + layout.levelSizes[0], nullptr, nullptr, nullptr};
    const uint32_t sizes[4] = {layout.levelSizes[1], layout.levelSizes[0], 0, 0};
    CapturingLogSink log;
    EXPECT_FALSE(decompressMx2dSegments(image, output.data(), layout.totalSize, segments, sizes, 2));
    EXPECT_EQ(log.all(), "Error: Failed to decompress image (pSegmentPtrs[i] == NULL)\n");
    segments[1] = image.data.get();
    // Both sizes equal the raw level sizes, so the segments are copied and reassembled in level
    // order, matching the image data.
    EXPECT_TRUE(decompressMx2dSegments(image, output.data(), layout.totalSize, segments, sizes, 2));
    EXPECT_TRUE(output == dataOf(image));
}

// astcenc encodes a picture; the blocks go into a container of three levels;
// Python takes level 0 back out of our file (zlib included), and astcenc decodes
// both: the texels must agree.
TEST(Mx2dInterop, AstcencDecodesThePayloadOfOurContainer)
{
    TempDir dir;
    // Encode mode draws a 40 x 30 picture and has astcenc compress it into 6x6 blocks. Decode mode
    // takes the last non-empty slot as level 0, inflates it when its size differs from the raw
    // block size, wraps it in an .astc header, decodes both files and compares their texels.
    const std::string script = R"(
import struct, subprocess, sys, zlib
from PIL import Image
mode, d = sys.argv[1], sys.argv[2]
if mode == 'encode':
    im = Image.new('RGBA', (40, 30), (30, 60, 90, 255))
    for y in range(30):
        for x in range(20):
            im.putpixel((x, y), (x * 12, y * 8, (x * y) % 256, 255 - x))
    im.save(d + 'in.png')
    subprocess.run(['astcenc', '-cl', d + 'in.png', d + 'in.astc', '6x6', '-fast', '-silent'], check=True)
else:
    f = open(d + 'image.ast', 'rb').read()
    width, height = struct.unpack_from('<II', f, 12)
    sizes = [s for s in struct.unpack_from('<4I', f, 36) if s]
    offset = 80
    for s in sizes[:-1]:
        offset += (s + 15) // 16 * 16
    stored = f[offset:offset + sizes[-1]]
    raw_size = ((width + 5) // 6) * ((height + 5) // 6) * 16
    level0 = stored if len(stored) == raw_size else zlib.decompress(stored)
    header = struct.pack('<I3B', 0x5CA1AB13, 6, 6, 1) + struct.pack('<I', width)[:3] + struct.pack('<I', height)[:3] + struct.pack('<I', 1)[:3]
    open(d + 'out.astc', 'wb').write(header + level0)
    for name in ('in', 'out'):
        subprocess.run(['astcenc', '-dl', d + name + '.astc', d + name + '.png', '-silent'], check=True)
    a = Image.open(d + 'in.png').convert('RGBA').tobytes()
    b = Image.open(d + 'out.png').convert('RGBA').tobytes()
    print('same' if a == b and len(a) == 40 * 30 * 4 else 'different')
)";
    // The script goes to Python through -c, and its mode and directory follow as arguments.
    const std::string run = std::string(testing_support::kPython) + " -c " + testing_support::shellQuote(script);
    std::string output;
    ASSERT_EQ(testing_support::runCommand(run + " encode " + testing_support::shellQuote(dir.path()), &output), 0)
        << output;
    std::vector<uint8_t> astc;
    ASSERT_TRUE(testing_support::readFile(dir.file("in.astc"), astc));
    // The .astc file is a 16-byte header followed by blocks; 40 x 30 in 6x6 blocks is 7 by 5
    // blocks of 16 bytes, 560 bytes.
    ASSERT_EQ(astc.size(), 16u + 7 * 5 * 16);

    // Two extra mips give three levels. Only level 0 is overwritten with astcenc's blocks; the
    // smaller levels keep makeImage's bytes.
    ImageDescriptor image = makeImage(ImageFormat::ASTC6x6, ImageDataType::UNSIGNED_BYTE, 4, IMAGE_2D, 40, 30, 1, 1, 2);
    std::memcpy(image.data.get(), astc.data() + 16, 7 * 5 * 16);
    image.hasSourceHash = 1;
    ASSERT_TRUE(writeMx2dFile(dir.file("image.ast"), image));
    std::vector<uint8_t> file;
    ASSERT_TRUE(testing_support::readFile(dir.file("image.ast"), file));
    // With three levels, level 0 is the last segment, in slot 2.
    EXPECT_LT(segmentSize(file, 2), 7u * 5 * 16) << "level 0 should be stored compressed";

    ASSERT_EQ(testing_support::runCommand(run + " decode " + testing_support::shellQuote(dir.path()), &output), 0)
        << output;
    // The script prints "same" only when both decodes agree on all 40 x 30 x 4 bytes.
    EXPECT_EQ(output, "same\n");
}

}  // namespace

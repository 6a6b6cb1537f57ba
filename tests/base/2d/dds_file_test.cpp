/*
 * Exercises the DDS writer and reader. It covers the header form and fields the writer picks per
 * format, shape and tool mark, and refusals that leave an existing target unchanged. It also
 * covers round trips over shared formats, shapes, mip chains and flips, pixel formats other
 * writers produce, truncated files, out-of-range header fields, and agreement with Pillow's
 * decoding. writeToBytes writes through writeDdsFile to a scratch file and returns its bytes, and
 * reads go through readCopy with a byte vector, a size and a flip flag. Fields are read with field
 * and changed with patched at fixed offsets, so a test can start from a written file and alter one
 * thing.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/2d/dds_file.h"
#include "base/2d/image_file_test_util.h"
#include "base/2d/image_layout.h"
#include "base/3d/bc_test_util.h"
#include "base/bytes/little_endian.h"
#include "support/test_support.h"

namespace {

using namespace image_file_test;
using testing_support::CapturingLogSink;
using testing_support::TempDir;

// File offsets of the fields the tests look at.
constexpr uint32_t kFlags = 8, kHeight = 12, kWidth = 16, kLinearSize = 20, kDepth = 24, kMipMapCount = 28,
                   kMarker = 32, kToolFlags = 40, kHash = 44, kPfFlags = 80, kFourCC = 84, kBitCount = 88, kRMask = 92,
                   kGMask = 96, kBMask = 100, kAMask = 104, kCaps = 108, kCaps2 = 112, kDxgi = 128, kDimension = 132,
                   kMisc = 136, kArraySize = 140;

// Reads the 32-bit value at a byte offset counted from the start of the file, magic included.
// There is no bounds check, so offset + 4 must lie inside the file. From kDxgi on, the offsets lie
// in the 20-byte header that follows the 128-byte main one.
uint32_t field(const std::vector<uint8_t>& file, uint32_t offset) { return loadU32(file.data() + offset); }

// The file writeDdsFile makes of the image.
std::vector<uint8_t> writeToBytes(const ImageDescriptor& image)
{
    // Every call writes the same scratch path, so each result replaces the one before it.
    const std::string path = scratchDir().file("image.dds");
    std::vector<uint8_t> bytes;
    // A refused write leaves bytes empty, which callers take as the write having failed.
    if (writeDdsFile(path, image))
        testing_support::readFile(path, bytes);
    return bytes;
}

size_t errorCount(const CapturingLogSink& log)
{
    // Only error lines count; warnings and other levels are skipped.
    size_t count = 0;
    for (const auto& line : log.lines)
        count += line.level == LogLevel::error;
    return count;
}

// A 256 x 256 BC1 image with 8 levels below the base. mipMapCount 9 counts the base too, and the
// linear size 32768 is the top level alone: 64 x 64 blocks of 8 bytes. Only the 128-byte header
// precedes the data, and the field at 76 is the pixel-format size, 32.
TEST(DdsHeader, Bc1ChainWithLinearSizeAndLegacyFourCC)
{
    const ImageDescriptor image =
        makeImage(ImageFormat::BC1, ImageDataType::UNSIGNED_BYTE, 3, IMAGE_2D, 256, 256, 1, 1, 8);
    const std::vector<uint8_t> file = writeToBytes(image);
    ASSERT_EQ(file.size(), 128u + image.dataSize);
    EXPECT_EQ(std::memcmp(file.data(), "DDS ", 4), 0);
    EXPECT_EQ(field(file, 4), 124u);
    EXPECT_EQ(field(file, kFlags), 0xA1007u);
    EXPECT_EQ(field(file, kLinearSize), 32768u);
    EXPECT_EQ(field(file, kCaps), 0x401000u);
    EXPECT_EQ(field(file, kCaps2), 0u);
    EXPECT_EQ(field(file, kMipMapCount), 9u);
    EXPECT_EQ(field(file, kPfFlags), 0x4u);
    EXPECT_EQ(field(file, kFourCC), fourCC("DXT1"));
    EXPECT_EQ(field(file, kMarker), 0u) << "no tool mark without a flag";
    EXPECT_EQ(field(file, 76), 32u);
}

// One row per header form the writer chooses.
struct HeaderCase {
    const char* name;
    ImageFormat format;
    ImageDataType type;
    uint32_t channels;
    ImageType imageType;
    uint32_t layers;
    uint32_t pfFlags;
    // Four characters for compressed and extended forms, a numeric code in some float rows, and 0
    // when masks and bitCount describe the texels.
    uint32_t fourCC;
    uint32_t dxgi;  // 0: no DX10 header
    // The R, G, B and A masks in that order, matching kRMask to kAMask.
    uint32_t masks[4];
    uint32_t bitCount;
};

const HeaderCase kHeaderCases[] = {
    {"rgba8",
     ImageFormat::RGBA,
     ImageDataType::UNSIGNED_BYTE,
     4,
     IMAGE_2D,
     1,
     0x41,
     0,
     0,
     {0xFF, 0xFF00, 0xFF0000, 0xFF000000},
     32},
    {"rgb8",
     ImageFormat::RGB,
     ImageDataType::UNSIGNED_BYTE,
     3,
     IMAGE_2D,
     1,
     0x40,
     0,
     0,
     {0xFF, 0xFF00, 0xFF0000, 0},
     24},
    {"bgr8 has blue-first masks",
     ImageFormat::BGR,
     ImageDataType::UNSIGNED_BYTE,
     3,
     IMAGE_2D,
     1,
     0x40,
     0,
     0,
     {0xFF0000, 0xFF00, 0xFF, 0},
     24},
    {"bgra8", ImageFormat::BGRA, ImageDataType::UNSIGNED_BYTE, 4, IMAGE_2D, 1, 0x4, fourCC("DX10"), 87, {}, 0},
    {"rgba8 array",
     ImageFormat::RGBA,
     ImageDataType::UNSIGNED_BYTE,
     4,
     IMAGE_2D_ARRAY,
     3,
     0x4,
     fourCC("DX10"),
     28,
     {},
     0},
    {"r8", ImageFormat::R, ImageDataType::UNSIGNED_BYTE, 1, IMAGE_2D, 1, 0x4, fourCC("DX10"), 61, {}, 0},
    {"rg8", ImageFormat::RG, ImageDataType::UNSIGNED_BYTE, 2, IMAGE_2D, 1, 0x4, fourCC("DX10"), 49, {}, 0},
    {"rgba16f", ImageFormat::RGBA, ImageDataType::SIGNED_HALF, 4, IMAGE_2D, 1, 0x4, 113, 0, {}, 0},
    {"rg16f", ImageFormat::RG, ImageDataType::SIGNED_HALF, 2, IMAGE_2D, 1, 0x4, 112, 0, {}, 0},
    {"r16f", ImageFormat::R, ImageDataType::SIGNED_HALF, 1, IMAGE_2D, 1, 0x4, 111, 0, {}, 0},
    {"rgba32f", ImageFormat::RGBA, ImageDataType::SIGNED_FLOAT, 4, IMAGE_2D, 1, 0x4, 116, 0, {}, 0},
    {"r32f", ImageFormat::R, ImageDataType::SIGNED_FLOAT, 1, IMAGE_2D, 1, 0x4, 114, 0, {}, 0},
    {"rg32f array", ImageFormat::RG, ImageDataType::SIGNED_FLOAT, 2, IMAGE_2D_ARRAY, 2, 0x4, fourCC("DX10"), 16, {}, 0},
    {"rgba16f array",
     ImageFormat::RGBA,
     ImageDataType::SIGNED_HALF,
     4,
     IMAGE_2D_ARRAY,
     2,
     0x4,
     fourCC("DX10"),
     10,
     {},
     0},
    {"bc3", ImageFormat::BC3, ImageDataType::UNSIGNED_BYTE, 4, IMAGE_2D, 1, 0x4, fourCC("DXT5"), 0, {}, 0},
    {"bc1 array", ImageFormat::BC1, ImageDataType::UNSIGNED_BYTE, 3, IMAGE_2D_ARRAY, 2, 0x4, fourCC("DX10"), 71, {}, 0},
    {"bc4", ImageFormat::BC4, ImageDataType::UNSIGNED_BYTE, 1, IMAGE_2D, 1, 0x4, fourCC("DX10"), 80, {}, 0},
    {"bc5s", ImageFormat::BC5S, ImageDataType::UNSIGNED_BYTE, 2, IMAGE_2D, 1, 0x4, fourCC("DX10"), 84, {}, 0},
    {"bc6", ImageFormat::BC6, ImageDataType::UNSIGNED_HALF, 3, IMAGE_2D, 1, 0x4, fourCC("DX10"), 95, {}, 0},
    {"bc6s", ImageFormat::BC6S, ImageDataType::SIGNED_HALF, 3, IMAGE_2D, 1, 0x4, fourCC("DX10"), 96, {}, 0},
    {"bc7", ImageFormat::BC7, ImageDataType::UNSIGNED_BYTE, 3, IMAGE_2D, 1, 0x4, fourCC("DX10"), 98, {}, 0},
};

// Each row writes an 8 x 8 image with no extra levels and compares the pixel-format fields. The
// file is 148 bytes of headers plus data with the extended header, and 128 plus data without it.
// The extended header must give dimension 3, no misc flags, the layer count as array size, and 0
// at offset 144.
TEST(DdsHeader, FormsByFormatTypeAndChannels)
{
    for (const HeaderCase& row : kHeaderCases) {
        SCOPED_TRACE(row.name);
        const ImageDescriptor image =
            makeImage(row.format, row.type, row.channels, row.imageType, 8, 8, 1, row.layers, 0);
        const std::vector<uint8_t> file = writeToBytes(image);
        ASSERT_FALSE(file.empty());
        EXPECT_EQ(field(file, kPfFlags), row.pfFlags);
        EXPECT_EQ(field(file, kFourCC), row.fourCC);
        EXPECT_EQ(field(file, kBitCount), row.bitCount);
        EXPECT_EQ(field(file, kRMask), row.masks[0]);
        EXPECT_EQ(field(file, kGMask), row.masks[1]);
        EXPECT_EQ(field(file, kBMask), row.masks[2]);
        EXPECT_EQ(field(file, kAMask), row.masks[3]);
        // row.dxgi doubles as the switch: 0 means the file must have only the main header.
        EXPECT_EQ(file.size(), (row.dxgi ? 148u : 128u) + image.dataSize);
        if (row.dxgi) {
            EXPECT_EQ(field(file, kDxgi), row.dxgi);
            EXPECT_EQ(field(file, kDimension), 3u);
            EXPECT_EQ(field(file, kMisc), 0u);
            EXPECT_EQ(field(file, kArraySize), row.layers);
            EXPECT_EQ(field(file, 144), 0u);
        }
    }
}

// Each row has no DDS form the writer supports, or names an array of a single layer. The target
// holds known text before the loop and must still hold it after every refusal, so a refused write
// may not leave a partial or empty file behind.
TEST(DdsHeader, FormsWithoutDdsEquivalentAreRefusedBeforeTheTargetIsTouched)
{
    struct Refused {
        const char* name;
        ImageFormat format;
        ImageDataType type;
        uint32_t channels;
        ImageType imageType;
        uint32_t layers;
    };
    const Refused rows[] = {
        {"array of one layer", ImageFormat::RGBA, ImageDataType::UNSIGNED_BYTE, 4, IMAGE_2D_ARRAY, 1},
        {"rgb8 array", ImageFormat::RGB, ImageDataType::UNSIGNED_BYTE, 3, IMAGE_2D_ARRAY, 2},
        {"bc2", ImageFormat::BC2, ImageDataType::UNSIGNED_BYTE, 4, IMAGE_2D, 1},
        {"bc4s signed", ImageFormat::BC4S, ImageDataType::SIGNED_BYTE, 1, IMAGE_2D, 1},
        {"astc", ImageFormat::ASTC6x6, ImageDataType::UNSIGNED_BYTE, 4, IMAGE_2D, 1},
        {"rgb32f", ImageFormat::RGB, ImageDataType::SIGNED_FLOAT, 3, IMAGE_2D, 1},
        {"rgba16 integer", ImageFormat::RGBA, ImageDataType::UNSIGNED_SHORT, 4, IMAGE_2D, 1},
        {"r11g11b10", ImageFormat::R11G11B10, ImageDataType::UNSIGNED_HALF, 3, IMAGE_2D, 1},
    };
    TempDir dir;
    const std::string path = dir.file("old.dds");
    ASSERT_TRUE(testing_support::writeFile(path, "old target"));
    for (const Refused& row : rows) {
        SCOPED_TRACE(row.name);
        const ImageDescriptor image =
            makeImage(row.format, row.type, row.channels, row.imageType, 8, 8, 1, row.layers, 0);
        EXPECT_FALSE(writeDdsFile(path, image));
        EXPECT_EQ(testing_support::readFileText(path), "old target");
    }
}

// Each descriptor is changed after makeImage so that its fields no longer match its data. The
// changes are one byte short, no data, four levels over data for three, two channels over RGBA
// bytes, a cube with two layers, and a 2D image with depth 2. Each is refused with one message
// naming the path and leaves the target as it was.
TEST(DdsWriter, DataThatDoesNotMatchItsSizesIsRefusedAndTheOldTargetKept)
{
    TempDir dir;
    const std::string path = dir.file("old.dds");
    ASSERT_TRUE(testing_support::writeFile(path, "old target"));
    CapturingLogSink log;

    ImageDescriptor shortData = makeImage(ImageFormat::RGBA, ImageDataType::UNSIGNED_BYTE, 4, IMAGE_2D, 8, 8, 1, 1, 1);
    shortData.dataSize -= 1;
    ImageDescriptor noData = makeImage(ImageFormat::RGBA, ImageDataType::UNSIGNED_BYTE, 4, IMAGE_2D, 8, 8, 1, 1, 0);
    noData.data.reset();
    ImageDescriptor tooManyLevels =
        makeImage(ImageFormat::RGBA, ImageDataType::UNSIGNED_BYTE, 4, IMAGE_2D, 8, 8, 1, 1, 3);
    tooManyLevels.mipCount = 4;
    ImageDescriptor wrongChannels =
        makeImage(ImageFormat::RGBA, ImageDataType::UNSIGNED_BYTE, 4, IMAGE_2D, 8, 8, 1, 1, 0);
    wrongChannels.channels = 2;  // would be written as RG8 over RGBA bytes
    ImageDescriptor cubeLayers =
        makeImage(ImageFormat::RGBA, ImageDataType::UNSIGNED_BYTE, 4, IMAGE_CUBE, 8, 8, 1, 2, 0);
    ImageDescriptor flatDepth = makeImage(ImageFormat::RGBA, ImageDataType::UNSIGNED_BYTE, 4, IMAGE_2D, 8, 8, 2, 1, 0);
    const std::pair<const char*, const ImageDescriptor*> rows[] = {
        {"data one byte short", &shortData},       {"no data", &noData},
        {"more levels than data", &tooManyLevels}, {"channels not the format's", &wrongChannels},
        {"cube with layers", &cubeLayers},         {"2d with depth", &flatDepth},
    };
    for (const auto& [name, image] : rows) {
        SCOPED_TRACE(name);
        // One sink serves all rows, so it is cleared before each row to compare that row's message
        // alone.
        log.lines.clear();
        EXPECT_FALSE(writeDdsFile(path, *image));
        EXPECT_EQ(testing_support::readFileText(path), "old target");
        EXPECT_EQ(log.all(), "Error: Image data for '" + path + "' does not match its description.\n");
    }

    const ImageDescriptor good = makeImage(ImageFormat::RGBA, ImageDataType::UNSIGNED_BYTE, 4, IMAGE_2D, 8, 8, 1, 1, 0);
    // A path in a directory that does not exist fails. The same image written to the real path
    // succeeds and replaces the old text with a 128-byte header plus data.
    EXPECT_FALSE(writeDdsFile(dir.file("missing/dir/x.dds"), good));
    EXPECT_TRUE(writeDdsFile(path, good));
    std::vector<uint8_t> written;
    ASSERT_TRUE(testing_support::readFile(path, written));
    EXPECT_EQ(written.size(), 128u + good.dataSize);
}

// A cube with keepTopMip and a source hash carries the tool marker, both flags and the 16 hash
// bytes at offset 44. The marker's four bytes read GLMK at offset 32.
TEST(DdsHeader, CubeVolumeAndToolMarks)
{
    ImageDescriptor cube = makeImage(ImageFormat::RGBA, ImageDataType::UNSIGNED_BYTE, 4, IMAGE_CUBE, 8, 8, 1, 1, 3);
    cube.keepTopMip = 1;
    cube.hasSourceHash = 1;
    for (int i = 0; i < 16; ++i)
        cube.sourceHash[i] = uint8_t(0xA0 + i);
    const std::vector<uint8_t> cubeFile = writeToBytes(cube);
    ASSERT_FALSE(cubeFile.empty());
    EXPECT_EQ(field(cubeFile, kCaps), 0x401008u);
    EXPECT_EQ(field(cubeFile, kCaps2), 0xFE00u);
    EXPECT_EQ(field(cubeFile, kMarker), ddsToolMarker);
    EXPECT_EQ(field(cubeFile, kToolFlags), DDS_TOOL_KEEP_TOP_MIP | DDS_TOOL_HAS_HASH);
    EXPECT_EQ(std::memcmp(cubeFile.data() + kHash, cube.sourceHash, 16), 0);
    EXPECT_EQ(std::memcmp(cubeFile.data() + 32, "GLMK", 4), 0);

    // With the DX10 header a cube also carries the header's own cube flag.
    const ImageDescriptor bc7Cube =
        makeImage(ImageFormat::BC7, ImageDataType::UNSIGNED_BYTE, 4, IMAGE_CUBE, 8, 8, 1, 1, 0);
    // A 4-channel BC7 image gets the tool marker with the BC7 alpha flag, even without keepTopMip
    // or a hash.
    const std::vector<uint8_t> bc7File = writeToBytes(bc7Cube);
    ASSERT_FALSE(bc7File.empty());
    EXPECT_EQ(field(bc7File, kCaps2), 0xFE00u);
    EXPECT_EQ(field(bc7File, kMisc), 0x4u);
    EXPECT_EQ(field(bc7File, kArraySize), 1u);
    EXPECT_EQ(field(bc7File, kMarker), ddsToolMarker);
    EXPECT_EQ(field(bc7File, kToolFlags), DDS_TOOL_BC7_ALPHA);

    // A 16 x 16 x 4 BC3 volume with 4 levels below the base is written and read back. Its depth
    // halves per level and stays at 1 once it reaches it: 4, 2, 1, 1, 1.
    const ImageDescriptor volume =
        makeImage(ImageFormat::BC3, ImageDataType::UNSIGNED_BYTE, 4, IMAGE_3D, 16, 16, 4, 1, 4);
    const std::vector<uint8_t> volumeFile = writeToBytes(volume);
    ASSERT_FALSE(volumeFile.empty());
    EXPECT_EQ(field(volumeFile, kDepth), 4u);
    EXPECT_EQ(field(volumeFile, kFlags), 0xA1007u | 0x800000u);
    EXPECT_EQ(field(volumeFile, kCaps), 0x401008u);
    EXPECT_EQ(field(volumeFile, kCaps2), 0x200000u);
    ImageDescriptor read;
    ASSERT_TRUE(readCopy(readDdsImage, volumeFile, volumeFile.size(), 0, read));
    EXPECT_EQ(read.imageType, IMAGE_3D);
    EXPECT_EQ(read.depth, 4u);
    EXPECT_EQ(read.mipCount, 4u);
    const ImageLayout layout = layoutOf(read);
    const uint32_t depths[] = {4, 2, 1, 1, 1};
    for (uint32_t level = 0; level < 5; ++level)
        EXPECT_EQ(layout.levelDepth(level), depths[level]);
    // Block-compressed volume levels: block rows x block columns x depth slices.
    EXPECT_EQ(layout.levelSizes[0], 4u * 4 * 16 * 4);

    // A volume written in the extended form states dimension 4 in that header.
    const ImageDescriptor volumeDx10 =
        makeImage(ImageFormat::BC7, ImageDataType::UNSIGNED_BYTE, 3, IMAGE_3D, 8, 8, 2, 1, 0);
    const std::vector<uint8_t> volumeDx10File = writeToBytes(volumeDx10);
    ASSERT_FALSE(volumeDx10File.empty());
    EXPECT_EQ(field(volumeDx10File, kDimension), 4u);
}

// One row per format and type that the writer and the reader share.
struct RoundTripFormat {
    const char* name;
    ImageFormat format;
    ImageDataType type;
    uint32_t channels;
    bool arrays;  // has a DX10 form, so 2D arrays can be written
};

// Formats that both writeDdsFile and readDdsImage handle. rgb8 and bgr8 have no extended form, so
// the 2D array shape is skipped for them.
const RoundTripFormat kRoundTripFormats[] = {
    {"rgba8", ImageFormat::RGBA, ImageDataType::UNSIGNED_BYTE, 4, true},
    {"bgra8", ImageFormat::BGRA, ImageDataType::UNSIGNED_BYTE, 4, true},
    {"rgb8", ImageFormat::RGB, ImageDataType::UNSIGNED_BYTE, 3, false},
    {"bgr8", ImageFormat::BGR, ImageDataType::UNSIGNED_BYTE, 3, false},
    {"r8", ImageFormat::R, ImageDataType::UNSIGNED_BYTE, 1, true},
    {"rg8", ImageFormat::RG, ImageDataType::UNSIGNED_BYTE, 2, true},
    {"rgba16f", ImageFormat::RGBA, ImageDataType::SIGNED_HALF, 4, true},
    {"rgba32f", ImageFormat::RGBA, ImageDataType::SIGNED_FLOAT, 4, true},
    {"bc1", ImageFormat::BC1, ImageDataType::UNSIGNED_BYTE, 3, true},
    {"bc3", ImageFormat::BC3, ImageDataType::UNSIGNED_BYTE, 4, true},
    {"bc4", ImageFormat::BC4, ImageDataType::UNSIGNED_BYTE, 1, true},
    {"bc5", ImageFormat::BC5, ImageDataType::UNSIGNED_BYTE, 2, true},
    {"bc6", ImageFormat::BC6, ImageDataType::UNSIGNED_HALF, 3, true},
    {"bc6s", ImageFormat::BC6S, ImageDataType::SIGNED_HALF, 3, true},
    {"bc7", ImageFormat::BC7, ImageDataType::UNSIGNED_BYTE, 3, true},
    {"bc7 alpha", ImageFormat::BC7, ImageDataType::UNSIGNED_BYTE, 4, true},
};

struct Shape {
    const char* name;
    ImageType type;
    uint32_t width, height, depth, layers;
};

// Small sizes that give short chains: 12 x 8 is not square, and the volume is 4 deep.
const Shape kShapes[] = {
    {"2d", IMAGE_2D, 12, 8, 1, 1},
    {"cube", IMAGE_CUBE, 8, 8, 1, 1},
    {"3d", IMAGE_3D, 8, 8, 4, 1},
    {"array", IMAGE_2D_ARRAY, 12, 8, 1, 3},
};

// Counts halvings of the largest side down to 1, which is the number of levels below the base in a
// full chain. 12 x 8 gives 12, 6, 3, 1, so 3; 8 x 8 x 4 also gives 3.
uint32_t fullChainMips(const Shape& shape)
{
    uint32_t largest = std::max({shape.width, shape.height, shape.depth});
    uint32_t mips = 0;
    while (largest > 1) {
        largest >>= 1;
        ++mips;
    }
    return mips;
}

// Each usable format and shape is written with no extra levels and with a full chain, using flip 0
// and 1, then read back with the same flip. The image and its flags must come back, origin must
// equal the flip, and the texels must match the expected data, turned over when exactly one of
// flip and a cube or volume shape holds.
TEST(DdsRoundTrip, EveryFormatShapeChainAndFlip)
{
    for (const RoundTripFormat& format : kRoundTripFormats) {
        for (const Shape& shape : kShapes) {
            if (shape.type == IMAGE_2D_ARRAY && !format.arrays)
                continue;
            for (const uint32_t mips : {0u, fullChainMips(shape)}) {
                for (const int flip : {0, 1}) {
                    SCOPED_TRACE(std::string(format.name) + " " + shape.name + " mips " + std::to_string(mips) +
                                 " flip " + std::to_string(flip));
                    ImageDescriptor image =
                        makeImage(format.format, format.type, format.channels, shape.type, shape.width, shape.height,
                                  shape.depth, shape.layers, mips, mips + 7);
                    // Only chained images carry a hash, so half the files get the tool marker from
                    // it and half do not.
                    image.hasSourceHash = mips > 0;
                    image.keepTopMip = flip;
                    const std::vector<uint8_t> file = writeToBytes(image);
                    ASSERT_FALSE(file.empty());

                    CapturingLogSink log;
                    ImageDescriptor read;
                    ASSERT_TRUE(readCopy(readDdsImage, file, file.size(), flip, read, "round.dds"));
                    expectSameImage(read, image);
                    EXPECT_EQ(read.origin, uint32_t(flip));
                    EXPECT_EQ(read.keepTopMip, image.keepTopMip);
                    // Only an unmarked BC7 file leaves its channel count open.
                    const bool marked = image.hasSourceHash || image.keepTopMip || image.channels == 4;
                    // A hash, keepTopMip or a 4-channel BC7 each put the tool marker in the file,
                    // as the header tests show. Only a BC7 read without the marker must warn.
                    EXPECT_EQ(log.contains("has undefined channel count"),
                              format.format == ImageFormat::BC7 && !marked);

                    // Cube faces and volumes are stored the other way up.
                    const bool flipped = (flip == 1) != (shape.type == IMAGE_CUBE || shape.type == IMAGE_3D);
                    // Worked through: a 2D image read with flip 1 is expected turned over, a cube
                    // read with flip 1 is not, and a volume read with flip 0 is.
                    EXPECT_TRUE(dataOf(read) == expectedData(image, flipped));
                }
            }
        }
    }
}

// A file written with keepTopMip reads back with it. With the marker zeroed, the same tool flags
// field is ignored and keepTopMip reads 0.
TEST(DdsReader, ToolFlagsCountOnlyWithTheMarker)
{
    ImageDescriptor image = makeImage(ImageFormat::RGBA, ImageDataType::UNSIGNED_BYTE, 4, IMAGE_2D, 4, 4, 1, 1, 0);
    image.keepTopMip = 1;
    const std::vector<uint8_t> file = writeToBytes(image);
    ASSERT_FALSE(file.empty());
    ImageDescriptor marked;
    ASSERT_TRUE(readCopy(readDdsImage, file, file.size(), 0, marked));
    EXPECT_EQ(marked.keepTopMip, 1);

    ImageDescriptor foreign;
    ASSERT_TRUE(readCopy(readDdsImage, patched(file, {{kMarker, 0}}), file.size(), 0, foreign));
    EXPECT_EQ(foreign.keepTopMip, 0);

    // DDS_TOOL_NO_FLIP, never written by the system, cancels a flip.
    ImageDescriptor noFlip;
    // The file is read with flip 1, yet the texels equal the unflipped source; only origin records
    // the flip.
    ASSERT_TRUE(readCopy(readDdsImage, patched(file, {{kToolFlags, DDS_TOOL_NO_FLIP}}), file.size(), 1, noFlip));
    EXPECT_TRUE(dataOf(noFlip) == dataOf(image));
    EXPECT_EQ(noFlip.origin, 1u);
}

// A 4-channel BC7 file reads back with 4 channels. With the tool flags replaced by the hash flag
// alone, the marker still makes the field count, and the missing alpha flag gives 3 channels with
// no message. With the marker zeroed, the reader assumes 3 channels and logs one warning.
TEST(DdsReader, Bc7ChannelsFollowTheMarks)
{
    const ImageDescriptor alpha = makeImage(ImageFormat::BC7, ImageDataType::UNSIGNED_BYTE, 4, IMAGE_2D, 4, 4, 1, 1, 0);
    const std::vector<uint8_t> file = writeToBytes(alpha);
    ASSERT_FALSE(file.empty());
    CapturingLogSink log;
    ImageDescriptor read;
    ASSERT_TRUE(readCopy(readDdsImage, file, file.size(), 0, read));
    EXPECT_EQ(read.channels, 4u);
    // read = {} clears the first read's descriptor before it is passed again.
    ASSERT_TRUE(readCopy(readDdsImage, patched(file, {{kToolFlags, DDS_TOOL_HAS_HASH}}), file.size(), 0, read = {}));
    EXPECT_EQ(read.channels, 3u);
    EXPECT_TRUE(log.lines.empty());

    ImageDescriptor foreign;
    ASSERT_TRUE(readCopy(readDdsImage, patched(file, {{kMarker, 0}}), file.size(), 0, foreign, "other.dds"));
    EXPECT_EQ(foreign.channels, 3u);
    // The sink spans all three reads, so a single line shows that the marked reads logged nothing.
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].level, LogLevel::warning);
    EXPECT_EQ(log.lines[0].text, "Warning: 'other.dds' (BC7) has undefined channel count, assuming 3 channels.\n");
}

// Reads the file as 'f.dds'. With a message, the read must be refused with
// exactly that log; without one, it must be read with nothing logged. True
// when the file was read.
bool readAs(const std::vector<uint8_t>& file, const char* message, ImageDescriptor& read)
{
    CapturingLogSink log;
    const bool ok = readCopy(readDdsImage, file, file.size(), 0, read, "f.dds");
    if (message) {
        EXPECT_FALSE(ok);
        // A refused read must leave no data in the descriptor.
        EXPECT_EQ(read.data, nullptr);
        EXPECT_EQ(log.all(), message);
        return false;
    }
    EXPECT_TRUE(ok) << log.all();
    EXPECT_TRUE(log.lines.empty()) << log.all();
    return ok;
}

// A header of the legacy form with the given pixel format, 4 x 4, one level.
std::vector<uint8_t> legacyFile(uint32_t pfFlags, uint32_t fourCCCode, uint32_t bitCount, const uint32_t masks[4],
                                uint32_t dataSize)
{
    // All other bytes, the mip count and the data among them, stay zero, so the file describes a
    // single 4 x 4 level.
    std::vector<uint8_t> file(128 + dataSize, 0);
    return patched(file, {{0, fourCC("DDS ")},
                          {4, 124},
                          {kFlags, 0x1007},
                          {kHeight, 4},
                          {kWidth, 4},
                          {76, 32},
                          {kPfFlags, pfFlags},
                          {kFourCC, fourCCCode},
                          {kBitCount, bitCount},
                          {kRMask, masks[0]},
                          {kGMask, masks[1]},
                          {kBMask, masks[2]},
                          {kAMask, masks[3]},
                          {kCaps, 0x1000}});
}

// Each row builds a legacy 4 x 4 file from pixel-format flags, fourCC, bit count and masks as
// other tools write them. It expects either the listed format, channels and data type with nothing
// logged, or a refusal with exactly the listed message.
TEST(DdsReader, ForeignPixelFormats)
{
    struct Row {
        const char* name;
        uint32_t pfFlags, fourCC, bitCount;
        uint32_t masks[4];
        ImageFormat format;  // UNKNOWN: refused with the message
        uint32_t channels;
        ImageDataType type;
        const char* message;
    };
    const uint32_t kDX10 = fourCC("DX10");
    const Row rows[] = {
        {"luminance", 0x20000, 0, 8, {0xFF, 0, 0, 0}, ImageFormat::R, 1, ImageDataType::UNSIGNED_BYTE, nullptr},
        {"alpha-only", 0x2, 0, 8, {0, 0, 0, 0xFF}, ImageFormat::R, 1, ImageDataType::UNSIGNED_BYTE, nullptr},
        {"luminance alpha",
         0x20001,
         0,
         16,
         {0xFF, 0, 0, 0xFF00},
         ImageFormat::RG,
         2,
         ImageDataType::UNSIGNED_BYTE,
         nullptr},
        {"bgra masks",
         0x41,
         0,
         32,
         {0xFF0000, 0xFF00, 0xFF, 0xFF000000},
         ImageFormat::BGRA,
         4,
         ImageDataType::UNSIGNED_BYTE,
         nullptr},
        {"bgr masks",
         0x40,
         0,
         24,
         {0xFF0000, 0xFF00, 0xFF, 0},
         ImageFormat::BGR,
         3,
         ImageDataType::UNSIGNED_BYTE,
         nullptr},
        {"ati1", 0x4, fourCC("ATI1"), 0, {}, ImageFormat::BC4, 1, ImageDataType::UNSIGNED_BYTE, nullptr},
        {"bc4s", 0x4, fourCC("BC4S"), 0, {}, ImageFormat::BC4S, 1, ImageDataType::SIGNED_BYTE, nullptr},
        {"ati2", 0x4, fourCC("ATI2"), 0, {}, ImageFormat::BC5, 2, ImageDataType::UNSIGNED_BYTE, nullptr},
        {"bc5s", 0x4, fourCC("BC5S"), 0, {}, ImageFormat::BC5S, 2, ImageDataType::SIGNED_BYTE, nullptr},
        {"dxt3", 0x4, fourCC("DXT3"), 0, {}, ImageFormat::BC2, 4, ImageDataType::UNSIGNED_BYTE, nullptr},
        {"l16",
         0x20000,
         0,
         16,
         {},
         ImageFormat::UNKNOWN,
         0,
         ImageDataType::UNKNOWN,
         "Error: 'f.dds' has unsupported 1 channel pixel format.\n"},
        {"a8l8 wide",
         0x20001,
         0,
         32,
         {},
         ImageFormat::UNKNOWN,
         0,
         ImageDataType::UNKNOWN,
         "Error: 'f.dds' has unsupported 2 channel pixel format.\n"},
        {"a2r10g10b10",
         0x41,
         0,
         32,
         {0x3FF, 0, 0, 0xC0000000},
         ImageFormat::UNKNOWN,
         0,
         ImageDataType::UNKNOWN,
         "Error: 'f.dds' has unsupported pixel format DDS_A2R10G10B10.\n"},
        {"a1r5g5b5",
         0x41,
         0,
         16,
         {0x7C00, 0, 0x1F, 0x8000},
         ImageFormat::UNKNOWN,
         0,
         ImageDataType::UNKNOWN,
         "Error: 'f.dds' has unsupported pixel format DDS_A1R5G5B5.\n"},
        {"a4r4g4b4",
         0x41,
         0,
         16,
         {0xF00, 0, 0xF, 0xF000},
         ImageFormat::UNKNOWN,
         0,
         ImageDataType::UNKNOWN,
         "Error: 'f.dds' has unsupported pixel format DDS_A4R4G4B4.\n"},
        {"rgba 24",
         0x41,
         0,
         24,
         {},
         ImageFormat::UNKNOWN,
         0,
         ImageDataType::UNKNOWN,
         "Error: 'f.dds' has unsupported pixel format (unknown format).\n"},
        {"x8r8g8b8",
         0x40,
         0,
         32,
         {},
         ImageFormat::UNKNOWN,
         0,
         ImageDataType::UNKNOWN,
         "Error: 'f.dds' has unsupported pixel format DDS_X8R8G8B8.\n"},
        {"r5g6b5",
         0x40,
         0,
         16,
         {},
         ImageFormat::UNKNOWN,
         0,
         ImageDataType::UNKNOWN,
         "Error: 'f.dds' has unsupported pixel format DDS_R5G6B5.\n"},
        {"rgb 8",
         0x40,
         0,
         8,
         {},
         ImageFormat::UNKNOWN,
         0,
         ImageDataType::UNKNOWN,
         "Error: 'f.dds' has unsupported pixel format (Unknow RGB format).\n"},
        {"r16f legacy",
         0x4,
         111,
         0,
         {},
         ImageFormat::UNKNOWN,
         0,
         ImageDataType::UNKNOWN,
         "Error: 'f.dds' has an invalid dxt format, only BC1, BC2 BC3, BC4 and BC5 are support.\n"},
        {"dx10 bc2", 0x4, kDX10, 74, {}, ImageFormat::BC2, 4, ImageDataType::UNSIGNED_BYTE, nullptr},
        {"dx10 r32f", 0x4, kDX10, 41, {}, ImageFormat::R, 1, ImageDataType::SIGNED_FLOAT, nullptr},
        {"dx10 srgb",
         0x4,
         kDX10,
         29,
         {},
         ImageFormat::UNKNOWN,
         0,
         ImageDataType::UNKNOWN,
         "Error: 'f.dds' has an invalid dx10 format.\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // 256 bytes of data cover any row's single 4 x 4 level; bytes past the data are ignored on
        // reading.
        std::vector<uint8_t> file = legacyFile(row.pfFlags, row.fourCC, row.bitCount, row.masks, 256);
        if (row.fourCC == kDX10) {
            // bitCount holds the dxgiFormat of these rows.
            file = patched(file, {{kBitCount, 0}});
            // The 20 zero bytes go in right after the main header and before the data. The
            // extended fields can be patched only once these bytes exist.
            std::vector<uint8_t> dx10(20, 0);
            file.insert(file.begin() + 128, dx10.begin(), dx10.end());
            file = patched(file, {{kDxgi, row.bitCount}, {kDimension, 3}, {kArraySize, 1}});
        }
        ImageDescriptor read;
        if (!readAs(file, row.message, read))
            continue;
        EXPECT_EQ(read.format, row.format);
        EXPECT_EQ(read.channels, row.channels);
        EXPECT_EQ(read.dataType, row.type);
    }
}

// The file holds 84 bytes at 4 bytes per texel: 64 for 4 x 4, 16 for 2 x 2 and 4 for 1 x 1. Only
// the second caps value, which adds one bit to the first, lets mipMapCount count. A count of 3
// there gives 2 levels below the base and all 84 bytes. A count of 0 or 1, or 3 without the bit,
// reads one level of 64 bytes.
TEST(DdsReader, LevelsCountOnlyWithTheMipmapCap)
{
    const uint32_t masks[4] = {0xFF, 0xFF00, 0xFF0000, 0xFF000000};
    const std::vector<uint8_t> file = legacyFile(0x41, 0, 32, masks, 84);  // 4 x 4, 2 x 2 and 1 x 1 RGBA8
    struct Row {
        uint32_t caps, mipMapCount, mipCount;
    };
    for (const Row& row : {Row{0x1000, 3, 0}, Row{0x401000, 3, 2}, Row{0x401000, 0, 0}, Row{0x401000, 1, 0}}) {
        // caps + mipMapCount is only a label, and it differs for every row: 0x1003, 0x401003,
        // 0x401000 and 0x401001.
        SCOPED_TRACE(row.caps + row.mipMapCount);
        ImageDescriptor read;
        ASSERT_TRUE(readCopy(readDdsImage, patched(file, {{kCaps, row.caps}, {kMipMapCount, row.mipMapCount}}),
                             file.size(), 0, read));
        EXPECT_EQ(read.mipCount, row.mipCount);
        EXPECT_EQ(read.dataSize, row.mipCount == 2 ? 84u : 64u);
    }
}

// A legacy BC1 file and an extended-form BC7 file, both 8 x 8 with 3 levels below the base, are
// read at every shorter length. Each read must fail with exactly one error and leave no data in
// the descriptor.
TEST(DdsReader, EveryPrefixOfAValidFileIsRefused)
{
    for (const bool dx10 : {false, true}) {
        const ImageDescriptor image = makeImage(dx10 ? ImageFormat::BC7 : ImageFormat::BC1,
                                                ImageDataType::UNSIGNED_BYTE, 3, IMAGE_2D, 8, 8, 1, 1, 3);
        const std::vector<uint8_t> file = writeToBytes(image);
        ASSERT_FALSE(file.empty());
        for (size_t size = 0; size < file.size(); ++size) {
            SCOPED_TRACE(size);
            CapturingLogSink log;
            ImageDescriptor read;
            ASSERT_FALSE(readCopy(readDdsImage, file, size, 0, read, "cut.dds"));
            EXPECT_EQ(read.data, nullptr);
            ASSERT_EQ(errorCount(log), 1u);
            // The wording tells where the cut fell: under 128 bytes the main header is incomplete,
            // under 148 the extended header is, and otherwise the data is short.
            const char* expected = size < 128           ? "Error: Invalid dds file 'cut.dds'\n"
                                   : dx10 && size < 148 ? "Error: Invalid dx10 dds file 'cut.dds'\n"
                                                        : "Error: Corrupt dds image file 'cut.dds'.\n";
            EXPECT_EQ(log.lines.back().text, expected);
        }
        // Bytes beyond the data are ignored.
        std::vector<uint8_t> longer = file;
        // Five extra 0xEE bytes after the last level must change nothing that is read.
        longer.resize(file.size() + 5, 0xEE);
        ImageDescriptor read;
        EXPECT_TRUE(readCopy(readDdsImage, longer, longer.size(), 0, read));
        EXPECT_TRUE(dataOf(read) == dataOf(image));
    }
}

// An RGBA array of two 8 x 8 layers with 3 levels has the extended header, so array size and
// dimension can be patched as well. Each row sets fields that give a zero size, a chain longer
// than the image allows, or sizes past 32 bits. Each is refused with the one corrupt-file message
// and no data. For example, 8 x 8 has four levels (8, 4, 2, 1), so mipMapCount 5 is too many.
// Likewise, 0x8000 x 0x8000 RGBA texels need 2^32 bytes for level 0 alone.
TEST(DdsReader, HostileHeaderFieldsAreRefusedBeforeAnyAllocation)
{
    const ImageDescriptor image =
        makeImage(ImageFormat::RGBA, ImageDataType::UNSIGNED_BYTE, 4, IMAGE_2D_ARRAY, 8, 8, 1, 2, 3);
    const std::vector<uint8_t> file = writeToBytes(image);
    ASSERT_FALSE(file.empty());
    struct Row {
        const char* name;
        std::vector<FieldPatch> patches;
    };
    const Row rows[] = {
        {"huge width", {{kWidth, 0xFFFFFFFF}}},
        {"huge height", {{kHeight, 0x40000000}}},
        {"huge both", {{kWidth, 0x10000}, {kHeight, 0x10000}}},
        {"zero width", {{kWidth, 0}}},
        {"zero height", {{kHeight, 0}}},
        {"mip count 40", {{kMipMapCount, 40}}},
        {"mip count 32 on a wide image", {{kWidth, 0x80000000}, {kMipMapCount, 32}}},
        {"mip count beyond the chain", {{kMipMapCount, 5}}},
        {"mip count wraps", {{kMipMapCount, 0xFFFFFFFF}}},
        {"huge array", {{kArraySize, 0xFFFFFFFF}}},
        {"array of 2^20", {{kArraySize, 0x100000}}},
        {"huge volume", {{kCaps2, 0x200000}, {kDepth, 0xFFFFFFFF}, {kDimension, 4}, {kArraySize, 1}}},
        {"huge cube",
         {{kCaps, 0x401008},
          {kCaps2, 0xFE00},
          {kWidth, 0x8000},
          {kHeight, 0x8000},
          {kMipMapCount, 1},
          {kArraySize, 1}}},
        {"chain beyond 32 bits", {{kWidth, 0x8000}, {kHeight, 0x8000}, {kMipMapCount, 16}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CapturingLogSink log;
        ImageDescriptor read;
        EXPECT_FALSE(readCopy(readDdsImage, patched(file, row.patches), file.size(), 0, read, "bad.dds"));
        EXPECT_EQ(read.data, nullptr);
        EXPECT_EQ(log.all(), "Error: Corrupt dds image file 'bad.dds'.\n");
    }
}

// What the reader makes of the header's structural fields: it refuses what it
// cannot read soundly and takes what the system's own files and common tools
// write. One row per decision.
TEST(DdsReader, HeaderSanityDecisions)
{
    auto write = [](ImageType type, uint32_t width, uint32_t height, uint32_t depth) {
        // BGRA always has the DX10 header; RGBA has it only as an array.
        return writeToBytes(
            makeImage(ImageFormat::BGRA, ImageDataType::UNSIGNED_BYTE, 4, type, width, height, depth, 1, 0));
    };
    const std::vector<uint8_t> flat = write(IMAGE_2D, 8, 8, 1);
    const std::vector<uint8_t> cube = write(IMAGE_CUBE, 8, 8, 1);
    const std::vector<uint8_t> volume = write(IMAGE_3D, 8, 8, 2);
    const std::vector<uint8_t> wideCube = write(IMAGE_CUBE, 16, 8, 1);
    const std::vector<uint8_t> legacyCube =
        writeToBytes(makeImage(ImageFormat::RGBA, ImageDataType::UNSIGNED_BYTE, 4, IMAGE_CUBE, 8, 8, 1, 1, 0));
    for (const auto* file : {&flat, &cube, &volume, &wideCube, &legacyCube})
        ASSERT_FALSE(file->empty());
    // A zero fourCC means this RGBA cube has no extended header, so only the main header names it
    // a cube.
    ASSERT_EQ(field(legacyCube, kFourCC), 0u);

    struct Row {
        const char* name;
        // Refers to one of the five base files; the patches are applied to a copy.
        const std::vector<uint8_t>& file;
        std::vector<FieldPatch> patches;
        const char* message;  // null: read as the type below
        ImageType type;
        uint32_t layers;
    };
    const Row rows[] = {
        // Every field lies at a fixed place: the structure sizes change nothing.
        {"structure sizes as written", flat, {}, nullptr, IMAGE_2D, 1},
        {"header size 0", flat, {{4, 0}}, nullptr, IMAGE_2D, 1},
        {"pixel format size 0", flat, {{76, 0}}, nullptr, IMAGE_2D, 1},
        // Cube maps: all six faces, or none named (read as six, as older writers meant).
        {"cube with six faces", legacyCube, {}, nullptr, IMAGE_CUBE, 1},
        {"cube bit without face bits", legacyCube, {{kCaps2, 0x200}}, nullptr, IMAGE_CUBE, 1},
        {"cube with five faces",
         legacyCube,
         {{kCaps2, 0x7E00}},
         "Error: 'f.dds' is a cube map without all six faces, which is not supported.\n",
         IMAGE_2D,
         0},
        {"cube with one face",
         legacyCube,
         {{kCaps2, 0x600}},
         "Error: 'f.dds' is a cube map without all six faces, which is not supported.\n",
         IMAGE_2D,
         0},
        {"cube faces not square", wideCube, {}, nullptr, IMAGE_CUBE, 1},
        {"cube in both headers", cube, {}, nullptr, IMAGE_CUBE, 1},
        {"cube without the dx10 cube flag", cube, {{kMisc, 0}}, nullptr, IMAGE_CUBE, 1},
        {"cube named by the dx10 flag alone", cube, {{kCaps, 0x1000}, {kCaps2, 0}}, nullptr, IMAGE_CUBE, 1},
        {"array of cubes",
         cube,
         {{kArraySize, 2}},
         "Error: 'f.dds' is an array of cube maps or volumes, which is not supported.\n",
         IMAGE_2D,
         0},
        // DX10 array size: 1 is a single image, 0 names no image at all.
        {"array size 1", flat, {{kArraySize, 1}}, nullptr, IMAGE_2D, 1},
        {"array size 0", flat, {{kArraySize, 0}}, "Error: 'f.dds' has a dx10 array size of 0.\n", IMAGE_2D, 0},
        // Resource dimension: agrees with the main header, or is left unstated.
        {"2d dimension", flat, {{kDimension, 3}}, nullptr, IMAGE_2D, 1},
        {"dimension unstated", flat, {{kDimension, 0}}, nullptr, IMAGE_2D, 1},
        {"1d dimension of one row", flat, {{kDimension, 2}, {kHeight, 1}}, nullptr, IMAGE_2D, 1},
        {"1d dimension of eight rows",
         flat,
         {{kDimension, 2}},
         "Error: 'f.dds' has a dx10 resource dimension that does not match its header.\n",
         IMAGE_2D,
         0},
        {"3d dimension of a volume", volume, {}, nullptr, IMAGE_3D, 1},
        {"3d dimension without a volume",
         flat,
         {{kDimension, 4}},
         "Error: 'f.dds' has a dx10 resource dimension that does not match its header.\n",
         IMAGE_2D,
         0},
        {"2d dimension of a volume",
         volume,
         {{kDimension, 3}},
         "Error: 'f.dds' has a dx10 resource dimension that does not match its header.\n",
         IMAGE_2D,
         0},
        {"array of volumes",
         volume,
         {{kArraySize, 2}},
         "Error: 'f.dds' is an array of cube maps or volumes, which is not supported.\n",
         IMAGE_2D,
         0},
        {"buffer dimension",
         flat,
         {{kDimension, 1}},
         "Error: 'f.dds' has an unsupported dx10 resource dimension 1.\n",
         IMAGE_2D,
         0},
        {"unknown dimension",
         flat,
         {{kDimension, 5}},
         "Error: 'f.dds' has an unsupported dx10 resource dimension 5.\n",
         IMAGE_2D,
         0},
    };
    // Accepted rows must give the listed type and layer count, the header's width and height as
    // patched, and depth 2 only for the volume.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<uint8_t> file = patched(row.file, row.patches);
        ImageDescriptor read;
        if (!readAs(file, row.message, read))
            continue;
        EXPECT_EQ(read.imageType, row.type);
        EXPECT_EQ(read.layers, row.layers);
        EXPECT_EQ(read.width, field(file, kWidth));
        EXPECT_EQ(read.height, field(file, kHeight));
        EXPECT_EQ(read.depth, row.type == IMAGE_3D ? 2u : 1u);
    }
}

// For each row, a 16 x 8 image with one extra level and a source hash is written. Beside it goes a
// minimal reference file holding only level 0 with the same bytes. Pillow decodes all files in one
// call, and each written file must decode to the same RGBA texels as its reference. The extra
// header fields and the second level must therefore not change what Pillow sees.
TEST(DdsInterop, PillowReadsTheTexelsWeWrite)
{
    struct Row {
        const char* name;
        ImageFormat format;
        ImageDataType type;
        uint32_t channels;
        const char* fourCC;  // of the minimal reference file with the same texels
        uint32_t dxgi;
    };
    const Row rows[] = {
        {"dxt1", ImageFormat::BC1, ImageDataType::UNSIGNED_BYTE, 3, "DXT1", 0},
        {"dxt5", ImageFormat::BC3, ImageDataType::UNSIGNED_BYTE, 4, "DXT5", 0},
        {"dx10 bc5", ImageFormat::BC5, ImageDataType::UNSIGNED_BYTE, 2, "DX10", 83},
        {"dx10 bc6h", ImageFormat::BC6, ImageDataType::UNSIGNED_HALF, 3, "DX10", 95},
        {"dx10 bc7", ImageFormat::BC7, ImageDataType::UNSIGNED_BYTE, 4, "DX10", 98},
        {"rgba8", ImageFormat::RGBA, ImageDataType::UNSIGNED_BYTE, 4, "DX10", 28},
    };
    // For each row, files gets the written file and then its reference, so row i's pair lies at 2i
    // and 2i + 1, and the decoded list keeps that order.
    std::vector<std::vector<uint8_t>> files;
    std::vector<std::vector<uint8_t>> level0;
    for (const Row& row : rows) {
        // Two levels: the reference holds level 0 alone.
        ImageDescriptor image = makeImage(row.format, row.type, row.channels, IMAGE_2D, 16, 8, 1, 1, 1, 99);
        // The lowest set bit of a BC7 block's first byte picks its mode. Keeping the top two bits
        // and setting bit 5 alone gives every block mode 5.
        for (uint32_t block = 0; row.format == ImageFormat::BC7 && block < image.dataSize / 16; ++block)
            image.data[block * 16] = uint8_t((image.data[block * 16] & 0xC0) | 0x20);  // mode 5
        for (uint32_t block = 0; row.format == ImageFormat::BC6 && block < image.dataSize / 16; ++block)
            image.data[block * 16] &= 0xFC;  // mode 1: two subsets, always valid
        image.hasSourceHash = 1;
        files.push_back(writeToBytes(image));
        ASSERT_FALSE(files.back().empty());
        // Level 0 occupies the start of the data, and levelSizes[0] is its length in bytes.
        const uint32_t size0 = layoutOf(image).levelSizes[0];
        level0.emplace_back(image.data.get(), image.data.get() + size0);
        files.push_back(bc_test::makeDds(16, 8, row.fourCC, row.dxgi, level0.back()));
    }
    std::vector<std::vector<uint8_t>> rgba;
    std::string error;
    ASSERT_TRUE(bc_test::decodeWithPillow(files, rgba, error)) << error;
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        ASSERT_EQ(rgba[2 * i].size(), 16u * 8 * 4);
        EXPECT_TRUE(rgba[2 * i] == rgba[2 * i + 1]);
    }
    // Uncompressed texels come back as written.
    EXPECT_TRUE(rgba[2 * (std::size(rows) - 1)] == level0.back());
}

}  // namespace

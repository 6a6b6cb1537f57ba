/*
 * Tests the PNG reader and writer. Generated images of every supported format, sample type and
 * origin are written, read back through readCopy and compared row by row with the expected file
 * order and channel order. The same files are checked against Pillow, and reference files of each
 * colour type are read. Truncated and mutated files must fail with exactly one error line naming
 * the file. Refused or interrupted writes must leave the earlier target untouched.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/2d/image_file_test_util.h"
#include "base/2d/png_file.h"
#include "support/test_support.h"

namespace {

using namespace testing_support;
using image_file_test::listNames;
using image_file_test::makeReferenceFiles;
using image_file_test::readCopy;
using image_file_test::referenceCommand;
using image_file_test::ReferenceFile;
using image_file_test::writeFailsBeyondFileSize;

// R gives 1 channel, RGB and BGR give 3, and any other format falls to 4, including RG and BC1 in
// the writer test.
uint32_t channelsOf(ImageFormat format)
{
    return format == ImageFormat::R ? 1 : (format == ImageFormat::RGB || format == ImageFormat::BGR) ? 3 : 4;
}

// Texels that differ in every channel, row and column, with 16-bit samples
// whose high and low bytes differ.
ImageDescriptor makeImage(uint32_t width, uint32_t height, ImageFormat format, ImageDataType type)
{
    ImageDescriptor image;
    image.width = width;
    image.height = height;
    image.format = format;
    image.dataType = type;
    image.channels = channelsOf(format);
    // Only UNSIGNED_SHORT counts as 2 bytes; every other type, UNSIGNED_HALF included, is sized as
    // 1 byte per sample.
    const uint32_t sampleSize = type == ImageDataType::UNSIGNED_SHORT ? 2 : 1;
    // Rows are tightly packed with no padding, so the row size is width times channels times
    // sample size.
    image.dataSize = width * height * image.channels * sampleSize;
    image.data.reset(new uint8_t[image.dataSize]);
    // Byte i is (i * 37 + i / 7) mod 256: i = 0 gives 0, 1 gives 37, 7 gives 260 mod 256 = 4.
    // Neighbouring bytes differ by 37 or 38, so a swapped byte, channel or row changes the result.
    for (uint32_t i = 0; i < image.dataSize; ++i)
        image.data[i] = uint8_t(i * 37 + i / 7);
    return image;
}

bool read(const std::vector<uint8_t>& file, ImageDescriptor& image, bool flip = false)
{
    // The whole buffer is passed as the size. The name "test.png" is the one the error-message
    // checks below expect.
    return readCopy(readPng, file, file.size(), flip, image, "test.png");
}

std::vector<uint8_t> bytesOf(const ImageDescriptor& image)
{
    return std::vector<uint8_t>(image.data.get(), image.data.get() + image.dataSize);
}

// The memory row y of an image of rowSize-byte rows.
std::vector<uint8_t> rowOf(const std::vector<uint8_t>& texels, uint32_t rowSize, uint32_t y)
{
    // Returns bytes [y * rowSize, (y + 1) * rowSize); y must be below the row count or the
    // iterators run past the end.
    return std::vector<uint8_t>(texels.begin() + y * rowSize, texels.begin() + (y + 1) * rowSize);
}

// The texels as they should read back: blue-first orders swapped to RGB order,
// rows in file order (top first).
std::vector<uint8_t> expectedFileTexels(const ImageDescriptor& image)
{
    const uint32_t sampleSize = image.dataType == ImageDataType::UNSIGNED_SHORT ? 2 : 1;
    const uint32_t texelSize = image.channels * sampleSize;
    const uint32_t rowSize = image.width * texelSize;
    std::vector<uint8_t> texels;
    for (uint32_t y = 0; y < image.height; ++y) {
        // Origin 1 stores rows bottom first, so file row y comes from memory row height - 1 - y.
        // With height 3, file row 0 is memory row 2.
        std::vector<uint8_t> row = rowOf(bytesOf(image), rowSize, image.origin == 1 ? image.height - 1 - y : y);
        // Swaps channel 0 and channel 2 byte by byte. For 16-bit BGR the texel is 6 bytes and
        // channel 2 starts at offset 4, so bytes 0 and 4, then 1 and 5, are exchanged.
        if (image.format == ImageFormat::BGR || image.format == ImageFormat::BGRA)
            for (uint32_t x = 0; x < image.width; ++x)
                for (uint32_t b = 0; b < sampleSize; ++b)
                    std::swap(row[x * texelSize + b], row[x * texelSize + 2 * sampleSize + b]);
        texels.insert(texels.end(), row.begin(), row.end());
    }
    return texels;
}

struct WriteCase {
    ImageFormat format;
    ImageDataType type;
    uint32_t origin;
};

// 5 formats times 2 types times 2 origins gives 20 cases. The Pillow test pairs outputs with
// images by index, so this order must stay fixed.
std::vector<WriteCase> everyWriteCase()
{
    std::vector<WriteCase> cases;
    for (ImageFormat format :
         {ImageFormat::R, ImageFormat::RGB, ImageFormat::BGR, ImageFormat::RGBA, ImageFormat::BGRA})
        for (ImageDataType type : {ImageDataType::UNSIGNED_BYTE, ImageDataType::UNSIGNED_SHORT})
            for (uint32_t origin : {0u, 1u})
                cases.push_back({format, type, origin});
    return cases;
}

// Unique per case, so it serves both as the file name and as the trace label.
std::string nameOf(const WriteCase& c)
{
    return std::string(getImageFormatName(c.format)) + "_" + getImageDataTypeName(c.type) + "_origin" +
           std::to_string(c.origin);
}

TEST(PngFile, RoundTripsEveryFormatTypeAndOrigin)
{
    TempDir dir;
    for (const WriteCase& c : everyWriteCase())
        for (const bool flip : {false, true}) {
            SCOPED_TRACE(nameOf(c) + (flip ? " flip" : ""));
            ImageDescriptor image = makeImage(5, 3, c.format, c.type);
            image.origin = c.origin;
            const std::string path = dir.file(nameOf(c) + ".png");
            ASSERT_TRUE(writePng(path, image));
            std::vector<uint8_t> file;
            ASSERT_TRUE(readFile(path, file));
            ImageDescriptor back;
            ASSERT_TRUE(read(file, back, flip));
            EXPECT_EQ(back.width, 5u);
            EXPECT_EQ(back.height, 3u);
            EXPECT_EQ(back.depth, 1u);
            EXPECT_EQ(back.channels, image.channels);
            // The reader reports formats only by channel count, so BGR and BGRA come back as RGB
            // and RGBA with the channels already swapped.
            EXPECT_EQ(back.format, image.channels == 1   ? ImageFormat::R
                                   : image.channels == 3 ? ImageFormat::RGB
                                                         : ImageFormat::RGBA);
            EXPECT_EQ(back.dataType, c.type);
            // A flip asks for bottom-first rows, which the reader reports as origin 1.
            EXPECT_EQ(back.origin, flip ? 1u : 0u);
            const std::vector<uint8_t> want = expectedFileTexels(image);
            const std::vector<uint8_t> got = bytesOf(back);
            ASSERT_EQ(got.size(), want.size());
            // The height is 3, so each row is a third of the bytes. When flipped, file row y sits
            // at memory row 2 - y.
            const uint32_t rowSize = uint32_t(want.size() / 3);
            for (uint32_t y = 0; y < 3; ++y)
                EXPECT_EQ(rowOf(got, rowSize, flip ? 2 - y : y), rowOf(want, rowSize, y)) << "file row " << y;
        }
}

TEST(PngFile, PillowReadsTheTexelsWeWrite)
{
    TempDir dir;
    // One command decodes all 20 files. Each path is appended quoted, and the output for each is
    // read from its ".png.raw" neighbour.
    std::string command = referenceCommand("decode");
    std::vector<ImageDescriptor> images;
    const std::vector<WriteCase> cases = everyWriteCase();
    for (const WriteCase& c : cases) {
        images.push_back(makeImage(6, 4, c.format, c.type));
        images.back().origin = c.origin;
        ASSERT_TRUE(writePng(dir.file(nameOf(c) + ".png"), images.back()));
        command += " " + shellQuote(dir.file(nameOf(c) + ".png"));
    }
    std::string output;
    ASSERT_EQ(runCommand(command, &output), 0) << output;
    for (size_t i = 0; i < images.size(); ++i) {
        const WriteCase& c = cases[i];
        SCOPED_TRACE(nameOf(c));
        std::vector<uint8_t> pillow;
        ASSERT_TRUE(readFile(dir.file(nameOf(c) + ".png.raw"), pillow));
        std::vector<uint8_t> want = expectedFileTexels(images[i]);
        // Pillow keeps 16 bits for grey only; colour comes as the high bytes.
        if (c.type == ImageDataType::UNSIGNED_SHORT && c.format != ImageFormat::R) {
            // Keeps bytes 1, 3, 5 and so on, one per 16-bit sample, so a 6x4 RGB image's 144
            // expected bytes become 72.
            std::vector<uint8_t> high;
            for (size_t k = 1; k < want.size(); k += 2)
                high.push_back(want[k]);
            want = high;
        }
        EXPECT_EQ(pillow, want) << output;
    }
}

TEST(PngFile, ReadsEveryColourTypeAsTheTransformsSay)
{
    TempDir dir;
    std::vector<ReferenceFile> references;
    std::string output;
    // The count is pinned so that a reference file silently not produced still fails.
    ASSERT_TRUE(makeReferenceFiles("png", "png", dir.path(), references, output)) << output;
    EXPECT_EQ(references.size(), 13u);
    for (const ReferenceFile& reference : references) {
        SCOPED_TRACE(reference.name);
        CapturingLogSink log;
        ImageDescriptor image;
        ASSERT_TRUE(read(reference.file, image));
        // A valid file must read without any log line, libpng warnings included.
        EXPECT_TRUE(log.lines.empty()) << log.all();
        EXPECT_EQ(image.width, reference.width);
        EXPECT_EQ(image.height, reference.height);
        EXPECT_EQ(image.channels, reference.channels);
        // Grey with alpha is described as RGB with two channels.
        EXPECT_EQ(image.format, reference.channels == 1   ? ImageFormat::R
                                : reference.channels == 4 ? ImageFormat::RGBA
                                                          : ImageFormat::RGB);
        EXPECT_EQ(image.dataType,
                  reference.sampleSize == 2 ? ImageDataType::UNSIGNED_SHORT : ImageDataType::UNSIGNED_BYTE);
        EXPECT_EQ(bytesOf(image), reference.texels);
    }
}

// A small valid file of our own.
std::vector<uint8_t> smallFile()
{
    TempDir dir;
    // EXPECT rather than ASSERT because gtest's ASSERT macros need a void function. The header
    // tests depend on this writer output having a tEXt chunk right after the header chunk.
    EXPECT_TRUE(writePng(dir.file("a.png"), makeImage(9, 7, ImageFormat::RGBA, ImageDataType::UNSIGNED_BYTE)));
    std::vector<uint8_t> file;
    EXPECT_TRUE(readFile(dir.file("a.png"), file));
    return file;
}

// Big-endian, as in PNG length and header fields: the value 14 is stored as 00 00 00 0E.
void putBigEndian32(std::vector<uint8_t>& file, size_t offset, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        file[offset + i] = uint8_t(value >> (24 - 8 * i));
}

TEST(PngFile, EveryPrefixOfAValidFileFailsCleanly)
{
    const std::vector<uint8_t> file = smallFile();
    CapturingLogSink log;
    for (size_t size = 0; size <= file.size(); ++size) {
        log.lines.clear();
        ImageDescriptor image;
        // The chunks after the image data are not read.
        const bool whole = size + 12 >= file.size();
        EXPECT_EQ(readCopy(readPng, file, size, false, image, "cut.png"), whole) << size;
        EXPECT_EQ(image.data != nullptr, whole);
        // Below 8 bytes the signature is incomplete, and a non-PNG input logs nothing (see the end
        // of the header test), so no error line is expected there.
        if (!whole && size >= 8) {
            int errors = 0;
            for (const auto& line : log.lines)
                errors += line.level == LogLevel::error;
            EXPECT_EQ(errors, 1) << size << ": " << log.all();
            EXPECT_TRUE(log.contains("'cut.png'")) << log.all();
        }
    }
}

TEST(PngFile, RefusesMutatedHeadersWithOneErrorLine)
{
    const std::vector<uint8_t> good = smallFile();
    // IHDR: length at 8, type at 12, width at 16, height at 20, depth 24, colour type 25, CRC at 29.
    auto mutate = [&](size_t offset, uint32_t value, bool fixCrc) {
        std::vector<uint8_t> file = good;
        putBigEndian32(file, offset, value);
        // Recomputes the CRC-32 (reflected polynomial 0xEDB88320) over bytes 12 to 28, the chunk
        // type plus its 13 data bytes. The complement is stored at 29, so only the intended field
        // is wrong. The mask 0u - (crc & 1) is all ones when the low bit is set.
        if (fixCrc) {
            uint32_t crc = 0xFFFFFFFFu;
            for (size_t i = 12; i < 29; ++i) {
                crc ^= file[i];
                for (int k = 0; k < 8; ++k)
                    crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
            }
            putBigEndian32(file, 29, ~crc);
        }
        return file;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
    };
    // Each 32-bit write at offset 24 also sets the two bytes after the colour type to zero. Writes
    // at offset 33 skip the CRC fix because a chunk's CRC does not cover its length field.
    const Case cases[] = {
        {"zero width", mutate(16, 0, true)},
        {"zero height", mutate(20, 0, true)},
        {"huge width", mutate(16, 0x7FFFFFFF, true)},
        {"huge height", mutate(20, 0x7FFFFFFF, true)},
        {"gigabytes from a few bytes", mutate(16, 30000, true)},
        {"beyond the 32-bit sizes", mutate(16, 0x10000, true)},
        {"bad colour type", mutate(24, 0x08070000, true)},
        {"bad bit depth", mutate(24, 0x05060000, true)},
        {"bit depth not for the colour type", mutate(24, 0x04020000, true)},
        {"bad header CRC", mutate(16, 10, false)},
        {"header chunk not first", mutate(12, 0x49444154, true)},
        {"header chunk length", mutate(8, 14, true)},
        // libpng allocates a text chunk's declared length before it reads it.
        {"text chunk of a gigabyte", mutate(33, 0x482B5220, false)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingLogSink log;
        ImageDescriptor image;
        EXPECT_FALSE(read(c.file, image));
        // A failed read must leave the descriptor untouched, with no data and width 0, so the
        // reader must not fill fields before validation ends.
        EXPECT_EQ(image.data, nullptr);
        EXPECT_EQ(image.width, 0u);
        // libpng's warnings may come first; one error line ends the read.
        std::vector<std::string> errors;
        for (const auto& line : log.lines)
            if (line.level == LogLevel::error)
                errors.push_back(line.text);
        ASSERT_EQ(errors.size(), 1u) << log.all();
        // rfind with position 0 returns 0 only when the text begins with the prefix.
        EXPECT_EQ(errors[0].rfind("Error: Invalid png file 'test.png': ", 0), 0u) << log.all();
    }
    // Not a PNG at all: silent, so the caller's message stands alone.
    CapturingLogSink log;
    ImageDescriptor image;
    // Dropping the first byte breaks the signature, so the read fails before any error is logged.
    const std::vector<uint8_t> other(good.begin() + 1, good.end());
    EXPECT_FALSE(read(other, image));
    EXPECT_TRUE(log.lines.empty());
}

// libpng allocates and clears the length that a chunk declares before it reads
// the chunk: megabytes for a file of a few hundred bytes. A chunk before the
// image data that claims more than the file holds is refused first, in one
// line, with no word from libpng.
TEST(PngFile, AChunkLongerThanTheFileIsRefusedBeforeLibpngReadsIt)
{
    const std::vector<uint8_t> good = smallFile();
    // Pins the writer's layout: the tEXt type sits at bytes 37 to 40, so its length field is at
    // 33. If the chunk order changes, the test stops here rather than mutating the wrong bytes.
    ASSERT_EQ(std::string(good.begin() + 37, good.begin() + 41), "tEXt");
    // The lengths are the whole file's size, which cannot fit after the header, then 16 MiB, then
    // a length far past both. Each must be refused before libpng allocates it.
    for (const uint32_t length : {uint32_t(good.size()), 16u << 20, 0x482B5220u}) {
        SCOPED_TRACE(length);
        std::vector<uint8_t> file = good;
        putBigEndian32(file, 33, length);
        CapturingLogSink log;
        ImageDescriptor image;
        EXPECT_FALSE(read(file, image));
        EXPECT_EQ(image.data, nullptr);
        // Exactly one line, so libpng must not have logged anything before the refusal.
        ASSERT_EQ(log.lines.size(), 1u) << log.all();
        EXPECT_EQ(log.lines[0].text, "Error: Invalid png file 'test.png': a chunk runs past the end of the file.\n");
    }
}

TEST(PngFile, WriterRefusesWhatItCannotWriteAndKeepsTheOldTarget)
{
    TempDir dir;
    const std::string target = dir.file("a.png");
    // Seeding the target with "old" shows whether any refused write touched it.
    ASSERT_TRUE(writeFile(target, "old"));

    struct Case {
        const char* name;
        ImageDescriptor image;
    };
    std::vector<Case> cases;
    // RG has no PNG colour type. channelsOf maps it to 4, so its buffer is sized as 4 channels.
    cases.push_back({"RG", makeImage(4, 4, ImageFormat::RG, ImageDataType::UNSIGNED_BYTE)});
    cases.push_back({"half floats", makeImage(4, 4, ImageFormat::RGBA, ImageDataType::UNSIGNED_HALF)});
    cases.push_back({"block format", makeImage(4, 4, ImageFormat::BC1, ImageDataType::UNSIGNED_BYTE)});
    // Two-channel rows under an RGB colour type would be read as three.
    cases.push_back(
        {"channels below the colour type", makeImage(4, 4, ImageFormat::RGB, ImageDataType::UNSIGNED_BYTE)});
    // The buffer keeps its 48 bytes, but the descriptor now claims 2 channels and 32 bytes.
    cases.back().image.channels = 2;
    cases.back().image.dataSize = 4 * 4 * 2;
    cases.push_back({"data too short", makeImage(4, 4, ImageFormat::RGB, ImageDataType::UNSIGNED_SHORT)});
    // 4 * 4 * 3 * 2 = 96 bytes, so 95 are claimed.
    cases.back().image.dataSize -= 1;
    // A width of 0 gives dataSize 0 and a zero-length array.
    cases.push_back({"no texels", makeImage(0, 4, ImageFormat::R, ImageDataType::UNSIGNED_BYTE)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(writePng(target, c.image));
        EXPECT_EQ(readFileText(target), "old");
    }

    // A write that fails half way leaves the old target and no temporary file.
    ImageDescriptor large = makeImage(300, 300, ImageFormat::RGBA, ImageDataType::UNSIGNED_BYTE);
    // Noise from a linear congruential generator, taking the top byte of each step. It keeps the
    // 360000-byte image from compressing below the 4096-byte limit used next.
    uint32_t noise = 1;
    for (uint32_t i = 0; i < large.dataSize; ++i)
        large.data[i] = uint8_t((noise = noise * 1664525u + 1013904223u) >> 24);
    // The write runs under the helper with a 4096-byte limit. The checks after it require the old
    // text and only a.png in the directory, so a failed write must remove its temporary file.
    EXPECT_TRUE(writeFailsBeyondFileSize(4096, [&] { return writePng(target, large); }));
    EXPECT_EQ(readFileText(target), "old");
    EXPECT_EQ(listNames(dir.path()), std::vector<std::string>{"a.png"});
}

}  // namespace

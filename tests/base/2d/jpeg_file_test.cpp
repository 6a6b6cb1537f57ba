#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "base/2d/image_file_test_util.h"
#include "base/2d/jpeg_file.h"
#include "support/test_support.h"

namespace {

using namespace testing_support;
using image_file_test::listNames;
using image_file_test::makeReferenceFiles;
using image_file_test::readCopy;
using image_file_test::referenceCommand;
using image_file_test::ReferenceFile;
using image_file_test::writeFailsBeyondFileSize;

// A smooth image: JPEG keeps it within a few levels.
ImageDescriptor makeImage(uint32_t width, uint32_t height, uint32_t channels)
{
    ImageDescriptor image;
    image.width = width;
    image.height = height;
    image.channels = channels;
    image.format = channels == 1 ? ImageFormat::R : ImageFormat::RGB;
    image.dataType = ImageDataType::UNSIGNED_BYTE;
    image.dataSize = width * height * channels;
    image.data.reset(new uint8_t[image.dataSize]);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (uint32_t c = 0; c < channels; ++c)
                image.data[(y * width + x) * channels + c] = uint8_t(20 + x * 2 + y * 3 + c * 30);
    return image;
}

std::vector<uint8_t> bytesOf(const ImageDescriptor& image)
{
    return std::vector<uint8_t>(image.data.get(), image.data.get() + image.dataSize);
}

// Texels in file order (top row first).
std::vector<uint8_t> fileOrder(const ImageDescriptor& image, bool bottomFirst)
{
    const size_t rowSize = size_t(image.width) * image.channels;
    std::vector<uint8_t> texels;
    for (uint32_t y = 0; y < image.height; ++y) {
        const uint8_t* row = image.data.get() + (bottomFirst ? image.height - 1 - y : y) * rowSize;
        texels.insert(texels.end(), row, row + rowSize);
    }
    return texels;
}

int largestDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    if (a.size() != b.size())
        return 256;
    int largest = 0;
    for (size_t i = 0; i < a.size(); ++i)
        largest = std::max(largest, std::abs(int(a[i]) - int(b[i])));
    return largest;
}

bool read(const std::vector<uint8_t>& file, ImageDescriptor& image, int flip = 0)
{
    return readCopy(readJpeg, file, file.size(), flip, image, "test.jpg");
}

// Measured on these images at quality 100: grey comes back exact, colour (its
// chroma halved both ways) within 1 level. One level more leaves room for
// another build of the same library.
constexpr int kGreyTolerance = 1;
constexpr int kColourTolerance = 2;

TEST(JpegFile, RoundTripsGreyAndColourInEitherOrigin)
{
    TempDir dir;
    for (const uint32_t channels : {1u, 3u})
        for (const uint32_t origin : {0u, 1u})
            for (const bool flip : {false, true}) {
                SCOPED_TRACE(std::to_string(channels) + " channels, origin " + std::to_string(origin) +
                             (flip ? ", flip" : ""));
                ImageDescriptor image = makeImage(37, 21, channels);
                image.origin = origin;
                const std::vector<uint8_t> before = bytesOf(image);
                ASSERT_TRUE(writeJpeg(dir.file("a.jpg"), image));
                // The caller's rows stay as they were.
                EXPECT_EQ(bytesOf(image), before);
                std::vector<uint8_t> file;
                ASSERT_TRUE(readFile(dir.file("a.jpg"), file));
                ImageDescriptor back;
                CapturingLogSink log;
                ASSERT_TRUE(read(file, back, flip));
                EXPECT_TRUE(log.lines.empty()) << log.all();
                EXPECT_EQ(back.width, 37u);
                EXPECT_EQ(back.height, 21u);
                EXPECT_EQ(back.channels, channels);
                EXPECT_EQ(back.format, channels == 1 ? ImageFormat::R : ImageFormat::RGB);
                EXPECT_EQ(back.dataType, ImageDataType::UNSIGNED_BYTE);
                EXPECT_EQ(back.origin, flip ? 1u : 0u);
                EXPECT_LE(largestDifference(fileOrder(back, flip), fileOrder(image, origin == 1)),
                          channels == 1 ? kGreyTolerance : kColourTolerance);
            }
}

TEST(JpegFile, PillowReadsWhatWeWriteAndWeReadWhatPillowWrites)
{
    TempDir dir;
    const ImageDescriptor grey = makeImage(40, 24, 1);
    const ImageDescriptor colour = makeImage(40, 24, 3);
    ASSERT_TRUE(writeJpeg(dir.file("ours_grey.jpg"), grey));
    ASSERT_TRUE(writeJpeg(dir.file("ours_colour.jpg"), colour));
    std::string output;
    ASSERT_EQ(runCommand(referenceCommand("decode " + shellQuote(dir.file("ours_grey.jpg")) + " " +
                                          shellQuote(dir.file("ours_colour.jpg"))),
                         &output),
              0)
        << output;
    EXPECT_EQ(output, "L 40 24 1\nRGB 40 24 1\n");
    std::vector<uint8_t> pillow;
    ASSERT_TRUE(readFile(dir.file("ours_grey.jpg.raw"), pillow));
    EXPECT_LE(largestDifference(pillow, bytesOf(grey)), kGreyTolerance);
    ASSERT_TRUE(readFile(dir.file("ours_colour.jpg.raw"), pillow));
    EXPECT_LE(largestDifference(pillow, bytesOf(colour)), kColourTolerance);

    // Pillow's own files (grey, colour, progressive, CMYK) decode as Pillow decodes them.
    std::vector<ReferenceFile> references;
    ASSERT_TRUE(makeReferenceFiles("jpeg", "jpg", dir.path(), references, output)) << output;
    EXPECT_EQ(references.size(), 4u);
    for (const ReferenceFile& reference : references) {
        SCOPED_TRACE(reference.name);
        std::vector<uint8_t> want = reference.texels;
        // Pillow inverts the Adobe CMYK that libjpeg hands over as stored.
        if (reference.name == "cmyk")
            for (uint8_t& value : want)
                value = uint8_t(255 - value);
        ImageDescriptor image;
        ASSERT_TRUE(read(reference.file, image));
        EXPECT_EQ(image.width, reference.width);
        EXPECT_EQ(image.height, reference.height);
        EXPECT_EQ(image.channels, reference.channels);
        EXPECT_EQ(image.format, reference.channels == 1   ? ImageFormat::R
                                : reference.channels == 3 ? ImageFormat::RGB
                                                          : ImageFormat::RGBA);
        EXPECT_EQ(bytesOf(image), want);
    }
}

std::vector<uint8_t> smallFile(uint32_t channels = 3)
{
    TempDir dir;
    EXPECT_TRUE(writeJpeg(dir.file("a.jpg"), makeImage(16, 8, channels)));
    std::vector<uint8_t> file;
    EXPECT_TRUE(readFile(dir.file("a.jpg"), file));
    return file;
}

// Offset of the first marker of that code at or after from, at its FF byte.
size_t findMarker(const std::vector<uint8_t>& file, uint8_t code, size_t from = 0)
{
    for (size_t i = from; i + 1 < file.size(); ++i)
        if (file[i] == 0xFF && file[i + 1] == code)
            return i;
    return file.size();
}

int errorLines(const CapturingLogSink& log, const std::string& prefix)
{
    int count = 0;
    for (const auto& line : log.lines)
        count += line.level == LogLevel::error && line.text.rfind(prefix, 0) == 0;
    return count;
}

// Junk before a marker is reported in libjpeg's words, and the image, whole,
// is read as it is.
TEST(JpegFile, OtherWarningsKeepTheirTextAndDoNotFail)
{
    const std::vector<uint8_t> clean = smallFile();
    std::vector<uint8_t> file = clean;
    const size_t end = file.size() - 2;
    ASSERT_EQ(file[end], 0xFF);
    ASSERT_EQ(file[end + 1], 0xD9);
    file.insert(file.begin() + std::ptrdiff_t(end), 16, 0x00);
    CapturingLogSink log;
    ImageDescriptor expected, image;
    ASSERT_TRUE(read(clean, expected));
    ASSERT_TRUE(read(file, image)) << log.all();
    EXPECT_EQ(bytesOf(image), bytesOf(expected));
    ASSERT_EQ(log.lines.size(), 1u) << log.all();
    EXPECT_EQ(log.lines[0].text.rfind("Error: libjpeg Corrupt JPEG data: ", 0), 0u) << log.all();
    EXPECT_NE(log.lines[0].text.find("extraneous bytes before marker 0xd9"), std::string::npos) << log.all();
}

TEST(JpegFile, RefusesMutatedHeadersWithOneErrorLine)
{
    const std::vector<uint8_t> good = smallFile();
    const size_t frame = findMarker(good, 0xC0);  // FF C0, length, precision, height, width, components
    ASSERT_LT(frame + 10, good.size());
    auto mutate = [&](size_t offset, std::vector<uint8_t> bytes) {
        std::vector<uint8_t> file = good;
        std::copy(bytes.begin(), bytes.end(), file.begin() + offset);
        return file;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        const char* reason;
    };
    const Case cases[] = {
        {"gigabytes from a few bytes", mutate(frame + 5, {0x75, 0x30, 0x75, 0x30}), "the file is too short"},
        {"beyond the 32-bit sizes", mutate(frame + 5, {0xFF, 0xDC, 0xFF, 0xDC}), "the image is too large"},
        {"zero height", mutate(frame + 5, {0x00, 0x00}), "Empty JPEG image"},
        {"zero width", mutate(frame + 7, {0x00, 0x00}), "Empty JPEG image"},
        {"12-bit samples", mutate(frame + 4, {12}), "Unsupported JPEG data precision 12"},
        {"no components", mutate(frame + 9, {0}), ""},
        {"not a JPEG", mutate(0, {0x00}), "Not a JPEG file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingLogSink log;
        ImageDescriptor image;
        EXPECT_FALSE(read(c.file, image));
        EXPECT_EQ(image.data, nullptr);
        EXPECT_EQ(image.width, 0u);
        EXPECT_EQ(errorLines(log, std::string("Error: Invalid jpeg file 'test.jpg': ") + c.reason), 1) << log.all();
    }
}

// The progressive reference file that Pillow writes.
std::vector<uint8_t> progressiveFile(const TempDir& dir)
{
    std::vector<ReferenceFile> references;
    std::string output;
    EXPECT_TRUE(makeReferenceFiles("jpeg", "jpg", dir.path(), references, output)) << output;
    std::vector<uint8_t> file;
    EXPECT_TRUE(readFile(dir.file("progressive.jpg"), file));
    return file;
}

TEST(JpegFile, StopsAProgressiveFileWithEndlessScans)
{
    TempDir dir;
    std::vector<uint8_t> file = progressiveFile(dir);
    ASSERT_FALSE(file.empty());
    // Repeat the first scan, header and data, until the file has 1,200 scans.
    const size_t start = findMarker(file, 0xDA);
    size_t end = start + 2;
    while (end + 1 < file.size() && !(file[end] == 0xFF && file[end + 1] != 0 && (file[end + 1] & 0xF8) != 0xD0))
        ++end;
    const std::vector<uint8_t> scan(file.begin() + start, file.begin() + end);
    for (int i = 0; i < 1200; ++i)
        file.insert(file.begin() + start, scan.begin(), scan.end());
    CapturingLogSink log;
    ImageDescriptor image;
    EXPECT_FALSE(read(file, image));
    EXPECT_EQ(errorLines(log, "Error: Invalid jpeg file 'test.jpg': more than 1000 scans"), 1) << log.all();
}

// A file that libjpeg-turbo's cjpeg makes of image (RGB) with options, for
// what neither Pillow nor our writer produce.
std::vector<uint8_t> cjpegFile(const TempDir& dir, const std::string& options, const ImageDescriptor& image)
{
    std::string ppm = "P6\n" + std::to_string(image.width) + " " + std::to_string(image.height) + "\n255\n";
    ppm.append(reinterpret_cast<const char*>(image.data.get()), image.dataSize);
    EXPECT_TRUE(writeFile(dir.file("cjpeg.ppm"), ppm));
    std::string output;
    EXPECT_EQ(runCommand("cjpeg " + options + " -outfile " + shellQuote(dir.file("cjpeg.jpg")) + " " +
                             shellQuote(dir.file("cjpeg.ppm")),
                         &output),
              0)
        << output;
    std::vector<uint8_t> file;
    EXPECT_TRUE(readFile(dir.file("cjpeg.jpg"), file));
    return file;
}

// A solid image with arithmetic coding.
std::vector<uint8_t> arithmeticFile(const TempDir& dir, uint32_t width, uint32_t height)
{
    ImageDescriptor solid = makeImage(width, height, 3);
    for (uint32_t i = 0; i < solid.dataSize; ++i)
        solid.data[i] = "\x5a\x8c\xc8"[i % 3];
    return cjpegFile(dir, "-arithmetic", solid);
}

// Grey noise of ours whose data ends in a stuffed FF 00 pair: its last data
// byte is FF, and the Huffman codes of a noisy image fill most of their bytes.
std::vector<uint8_t> stuffedEndFile(const TempDir& dir)
{
    ImageDescriptor image = makeImage(40, 30, 1);
    std::vector<uint8_t> file;
    for (uint32_t seed = 1; seed < 10000; ++seed) {
        uint32_t noise = seed;
        for (uint32_t i = 0; i < image.dataSize; ++i)
            image.data[i] = uint8_t((noise = noise * 1664525u + 1013904223u) >> 24);
        if (!writeJpeg(dir.file("stuffed.jpg"), image) || !readFile(dir.file("stuffed.jpg"), file))
            break;
        const size_t end = file.size() - 2;
        if (file[end - 2] == 0xFF && file[end - 1] == 0x00)
            return file;
    }
    ADD_FAILURE() << "no noise of ours ends its data in a stuffed FF";
    return file;
}

struct HuffmanFile {
    std::string name;
    std::vector<uint8_t> file;
    size_t padding;  // bytes between the data and the end marker
};

// Files of every Huffman-coded layout: one interleaved scan, restart markers
// after every MCU, one scan per component, progressive scans; and data whose
// last byte is a stuffed FF. Each comes once more as some encoders write it
// when its data ends on a byte boundary: padded with a stuffed FF, FF 00,
// that the decoder never needs.
std::vector<HuffmanFile> huffmanFiles(const TempDir& dir)
{
    const ImageDescriptor image = makeImage(40, 24, 3);
    EXPECT_TRUE(writeFile(dir.file("scans.txt"), "0;\n1;\n2;\n"));
    const std::pair<std::string, std::vector<uint8_t>> files[] = {
        {"ours, colour", smallFile(3)},
        {"ours, grey", smallFile(1)},
        {"ours, noise ending in a stuffed FF", stuffedEndFile(dir)},
        {"restart markers", cjpegFile(dir, "-restart 1B", image)},
        {"restart markers, grey", cjpegFile(dir, "-grayscale -restart 1B", image)},
        {"one scan per component", cjpegFile(dir, "-scans " + shellQuote(dir.file("scans.txt")), image)},
        {"progressive", progressiveFile(dir)},
    };
    std::vector<HuffmanFile> result;
    for (const auto& [name, file] : files) {
        result.push_back({name, file, 0});
        std::vector<uint8_t> padded = file;
        const uint8_t padding[] = {0xFF, 0x00};
        padded.insert(padded.end() - 2, std::begin(padding), std::end(padding));
        result.push_back({name + ", padded", padded, 2});
    }
    return result;
}

// A file cut anywhere before the end of its last scan would decode with the
// missing part grey, or a progressive file's last scans missing: it fails,
// after libjpeg's own warning where it has one.
TEST(JpegFile, EveryPrefixShortOfTheEndMarkerFailsCleanly)
{
    TempDir dir;
    for (const auto& [name, file, padding] : huffmanFiles(dir)) {
        SCOPED_TRACE(name);
        const size_t scanStart = findMarker(file, 0xDA);
        const size_t scanData = scanStart + 2 + ((size_t(file[scanStart + 2]) << 8) | file[scanStart + 3]);
        ASSERT_LT(scanData, file.size());
        ASSERT_EQ(findMarker(file, 0xD9), file.size() - 2);
        CapturingLogSink log;
        for (size_t size = 0; size + 2 + padding < file.size(); ++size) {
            log.lines.clear();
            ImageDescriptor image;
            EXPECT_FALSE(readCopy(readJpeg, file, size, 0, image, "cut.jpg")) << size;
            EXPECT_EQ(image.data, nullptr) << size;
            EXPECT_EQ(errorLines(log, "Error: Invalid jpeg file 'cut.jpg': "), 1) << size << ": " << log.all();
            if (name == "ours, colour" && size >= scanData) {
                EXPECT_EQ(errorLines(log, "Error: libjpeg Corrupt JPEG data: premature end of data segment"), 1)
                    << size << ": " << log.all();
                EXPECT_EQ(errorLines(log, "Error: Invalid jpeg file 'cut.jpg': its data ends early"), 1)
                    << size << ": " << log.all();
            }
        }
    }
}

// Many writers leave out the end-of-image marker. Once every scan has arrived
// nothing else follows it, so such a file reads as the whole one, silently:
// a padded one too, whether it ends in its padding, in part of it, or in none.
TEST(JpegFile, AFileLackingOnlyItsEndMarkerReadsAsTheWholeFile)
{
    TempDir dir;
    for (const auto& [name, file, padding] : huffmanFiles(dir))
        for (size_t missing = 1; missing <= 2 + padding; ++missing)
            for (const bool flip : {false, true}) {
                SCOPED_TRACE(name + ", " + std::to_string(missing) + " bytes missing" + (flip ? ", flip" : ""));
                CapturingLogSink log;
                ImageDescriptor whole, image;
                ASSERT_TRUE(read(file, whole, flip)) << log.all();
                if (padding > 0) {
                    std::vector<uint8_t> unpadded = file;
                    unpadded.erase(unpadded.end() - 2 - std::ptrdiff_t(padding), unpadded.end() - 2);
                    ImageDescriptor original;
                    ASSERT_TRUE(read(unpadded, original, flip)) << log.all();
                    EXPECT_EQ(bytesOf(whole), bytesOf(original));
                }
                ASSERT_TRUE(readCopy(readJpeg, file, file.size() - missing, flip, image, "short.jpg")) << log.all();
                EXPECT_TRUE(log.lines.empty()) << log.all();
                EXPECT_EQ(image.width, whole.width);
                EXPECT_EQ(image.height, whole.height);
                EXPECT_EQ(image.channels, whole.channels);
                EXPECT_EQ(image.format, whole.format);
                EXPECT_EQ(image.origin, whole.origin);
                EXPECT_EQ(bytesOf(image), bytesOf(whole));
            }
}

// A tail overwritten with zeros, its length kept (a preallocated download, a
// file system after a crash): the zeros decode as Huffman codes, often to the
// last block without a warning. Wherever they start, from the first scan's
// data to the file's last byte, the file fails, whether it had its end marker
// or not, and so it does with a padding FF 00 after the zeros; zeros over a
// later scan's header fail it in libjpeg's words. Zeros over the end marker's
// last byte alone leave the data whole and, but for a file padded already, the
// bytes of a padded file lacking its marker: that reads as the whole file.
TEST(JpegFile, AZeroedTailFailsWhereverItStarts)
{
    TempDir dir;
    for (const auto& [name, file, padding] : huffmanFiles(dir)) {
        SCOPED_TRACE(name);
        auto dataOfScan = [&](size_t scanStart) {
            return scanStart + 2 + ((size_t(file[scanStart + 2]) << 8) | file[scanStart + 3]);
        };
        const size_t firstScanData = dataOfScan(findMarker(file, 0xDA));
        size_t lastScan = findMarker(file, 0xDA);
        for (size_t next; (next = findMarker(file, 0xDA, lastScan + 2)) < file.size();)
            lastScan = next;
        const size_t lastScanData = dataOfScan(lastScan);
        ASSERT_LT(lastScanData, file.size());
        ASSERT_EQ(findMarker(file, 0xD9), file.size() - 2);
        CapturingLogSink log;
        ImageDescriptor whole;
        ASSERT_TRUE(read(file, whole)) << log.all();
        const std::pair<size_t, std::vector<uint8_t>> kEndings[] = {
            {file.size(), {}},
            {file.size() - 2, {}},
            {file.size() - 2, {0xFF, 0x00}},
        };
        for (const auto& [length, after] : kEndings)
            for (size_t cut = firstScanData; cut < length; ++cut) {
                std::vector<uint8_t> zeroed(file.begin(), file.begin() + std::ptrdiff_t(length));
                std::fill(zeroed.begin() + std::ptrdiff_t(cut), zeroed.end(), 0);
                if (std::equal(zeroed.begin(), zeroed.end(), file.begin()))
                    continue;  // the zero after a stuffed FF
                zeroed.insert(zeroed.end(), after.begin(), after.end());
                SCOPED_TRACE(std::to_string(length) + ", " + std::to_string(cut) + ", " + std::to_string(after.size()) +
                             " bytes after");
                log.lines.clear();
                ImageDescriptor image;
                const bool ok = readCopy(readJpeg, zeroed, zeroed.size(), 0, image, "zeroed.jpg");
                if (length == file.size() && cut + 1 == length && padding == 0) {
                    EXPECT_TRUE(ok) << log.all();
                    EXPECT_TRUE(log.lines.empty()) << log.all();
                    EXPECT_EQ(bytesOf(image), bytesOf(whole));
                    continue;
                }
                EXPECT_FALSE(ok);
                EXPECT_EQ(image.data, nullptr);
                EXPECT_EQ(errorLines(log, "Error: Invalid jpeg file 'zeroed.jpg': "), 1) << log.all();
                if (cut >= lastScanData) {
                    EXPECT_EQ(errorLines(log, "Error: Invalid jpeg file 'zeroed.jpg': its data ends early"), 1)
                        << log.all();
                }
            }
    }
}

// Whatever follows the data in place of the end marker was never decoded:
// zeros (a tail zeroed or padded past the data) or bytes that libjpeg fetched
// ahead and left unused, without its warning about extraneous bytes. One
// padding FF 00 is let pass, nothing before it and nothing more.
TEST(JpegFile, BytesAfterTheDataOfAFileLackingItsEndMarkerFail)
{
    TempDir dir;
    struct TailCase {
        const char* name;
        std::vector<uint8_t> tail;
    };
    const TailCase kCases[] = {
        {"a zero", {0x00}},
        {"six zeros", std::vector<uint8_t>(6, 0x00)},
        {"2,000 zeros", std::vector<uint8_t>(2000, 0x00)},
        {"zeros, then the marker's FF", {0x00, 0x00, 0xFF}},
        {"a byte of junk", {0x5A}},
        {"junk, then the marker's FF", {0x12, 0x34, 0x56, 0xFF}},
        {"two paddings", {0xFF, 0x00, 0xFF, 0x00}},
        {"junk, then a padding", {0x5A, 0xFF, 0x00}},
        {"a padding, then a zero", {0xFF, 0x00, 0x00}},
    };
    for (const auto& [name, file, padding] : huffmanFiles(dir)) {
        ASSERT_EQ(findMarker(file, 0xD9), file.size() - 2) << name;
        for (const TailCase& item : kCases) {
            SCOPED_TRACE(name + ", " + item.name);
            std::vector<uint8_t> damaged(file.begin(), file.end() - 2);
            damaged.insert(damaged.end(), item.tail.begin(), item.tail.end());
            CapturingLogSink log;
            ImageDescriptor image;
            EXPECT_FALSE(readCopy(readJpeg, damaged, damaged.size(), 0, image, "tail.jpg"));
            EXPECT_EQ(image.data, nullptr);
            EXPECT_EQ(errorLines(log, "Error: Invalid jpeg file 'tail.jpg': its data ends early"), 1) << log.all();
        }
    }
}

TEST(JpegFile, ReadsArithmeticCodingButNotAClaimBeyondItsBound)
{
    TempDir dir;
    const std::vector<uint8_t> file = arithmeticFile(dir, 512, 512);
    const size_t frame = findMarker(file, 0xC9);  // extended sequential, arithmetic
    ASSERT_LT(frame + 10, file.size());
    // Far fewer bytes than the bound of Huffman-coded files allows for its size.
    ASSERT_LT(file.size() * 512, 512u * 512u);

    CapturingLogSink log;
    ImageDescriptor image;
    ASSERT_TRUE(read(file, image)) << log.all();
    EXPECT_TRUE(log.lines.empty()) << log.all();
    EXPECT_EQ(image.width, 512u);
    EXPECT_EQ(image.height, 512u);
    ASSERT_EQ(image.channels, 3u);
    const std::vector<uint8_t> solid = {0x5a, 0x8c, 0xc8};
    int largest = 0;
    for (uint32_t i = 0; i < image.dataSize; ++i)
        largest = std::max(largest, std::abs(int(image.data[i]) - int(solid[i % 3])));
    EXPECT_LE(largest, kColourTolerance);

    // Such files pass whatever their length up to 2048 x 2048 texels: one row
    // more, or the same few bytes claiming 30000 x 30000, are refused before
    // decoding.
    const std::vector<uint8_t> atBound = arithmeticFile(dir, 2048, 2048);
    ASSERT_LT(atBound.size() * 512, 2048u * 2048u);
    auto claiming = [](std::vector<uint8_t> bytes, uint16_t height, uint16_t width) {
        const size_t at = findMarker(bytes, 0xC9) + 5;
        const uint8_t claim[] = {uint8_t(height >> 8), uint8_t(height), uint8_t(width >> 8), uint8_t(width)};
        std::copy(std::begin(claim), std::end(claim), bytes.begin() + std::ptrdiff_t(at));
        return bytes;
    };
    struct ClaimCase {
        const char* name;
        std::vector<uint8_t> file;
        bool reads;
    };
    const ClaimCase kClaims[] = {
        {"2048 x 2048", atBound, true},
        {"2049 rows of 2048", claiming(atBound, 2049, 2048), false},
        {"30000 x 30000", claiming(file, 30000, 30000), false},
    };
    for (const ClaimCase& item : kClaims) {
        SCOPED_TRACE(item.name);
        log.lines.clear();
        ImageDescriptor claimed;
        EXPECT_EQ(read(item.file, claimed), item.reads);
        EXPECT_EQ(claimed.data != nullptr, item.reads);
        EXPECT_EQ(errorLines(log, "Error: Invalid jpeg file 'test.jpg': the file is too short for its size"),
                  item.reads ? 0 : 1)
            << log.all();
    }
}

// Cut between the scans of a progressive file, or inside arithmetic-coded
// data, libjpeg says nothing; the file still fails. Arithmetic decoding reads
// zeros past the data by design, so a cut there cannot be told from a file
// that lacks only its end marker: that one fails too.
TEST(JpegFile, ProgressiveAndArithmeticFilesCutShortFail)
{
    TempDir dir;
    const std::vector<uint8_t> progressive = progressiveFile(dir);
    const size_t firstScan = findMarker(progressive, 0xDA);
    const size_t secondScan = findMarker(progressive, 0xDA, firstScan + 2);
    ASSERT_LT(secondScan, progressive.size());
    const std::vector<uint8_t> arithmetic = arithmeticFile(dir, 64, 64);
    struct CutCase {
        const char* name;
        const std::vector<uint8_t>& file;
        size_t size;
    };
    const CutCase kCases[] = {
        {"progressive, between scans", progressive, secondScan},
        {"progressive, inside its first scan", progressive, (firstScan + secondScan) / 2},
        {"arithmetic", arithmetic, arithmetic.size() - 8},
        {"arithmetic, without its end marker", arithmetic, arithmetic.size() - 2},
        {"arithmetic, without the marker's last byte", arithmetic, arithmetic.size() - 1},
    };
    for (const CutCase& item : kCases) {
        SCOPED_TRACE(item.name);
        CapturingLogSink log;
        ImageDescriptor whole;
        ASSERT_TRUE(read(item.file, whole)) << log.all();
        ImageDescriptor image;
        EXPECT_FALSE(readCopy(readJpeg, item.file, item.size, 0, image, "cut.jpg"));
        EXPECT_EQ(image.data, nullptr);
        EXPECT_EQ(errorLines(log, "Error: Invalid jpeg file 'cut.jpg': its data ends early"), 1) << log.all();
    }
}

// Rows delivered when the last refusal came, through the reader's seam.
struct RefusalRows {
    uint32_t delivered = 0;
    uint32_t height = 0;
    int refusals = 0;
};
RefusalRows refusalRows;

class RefusalWatch {
public:
    RefusalWatch()
    {
        refusalRows = {};
        setJpegRefusalHookForTesting([](uint32_t delivered, uint32_t height) {
            refusalRows = {delivered, height, refusalRows.refusals + 1};
        });
    }
    ~RefusalWatch() { setJpegRefusalHookForTesting(nullptr); }
};

// A file cut short costs the decoding of its data, not of the image it claims:
// libjpeg would go on from zeros or grey to the last row before the refusal.
// Arithmetic-coded data is refused where it runs out; Huffman-coded data once
// its decoder has asked beyond it, or once the scans that arrived leave part of
// the image without data.
TEST(JpegFile, AFileCutShortStopsDecodingWhereItsDataEnds)
{
    TempDir dir;
    ImageDescriptor noise = makeImage(16, 256, 3);
    uint32_t seed = 1;
    for (uint32_t i = 0; i < noise.dataSize; ++i)
        noise.data[i] = uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
    const std::vector<uint8_t> ours = [&] {
        std::vector<uint8_t> file;
        EXPECT_TRUE(writeJpeg(dir.file("ours.jpg"), noise));
        EXPECT_TRUE(readFile(dir.file("ours.jpg"), file));
        return file;
    }();
    EXPECT_TRUE(writeFile(dir.file("scans.txt"), "0;\n1;\n2;\n"));
    const std::vector<uint8_t> arithmetic = cjpegFile(dir, "-arithmetic", noise);
    const std::vector<uint8_t> arithmeticProgressive = cjpegFile(dir, "-arithmetic -progressive", noise);
    const std::vector<uint8_t> progressive = cjpegFile(dir, "-progressive", noise);
    const std::vector<uint8_t> scanPerComponent = cjpegFile(dir, "-scans " + shellQuote(dir.file("scans.txt")), noise);
    // A quarter into the data of the first scan, or where the second begins.
    auto quarterIn = [](const std::vector<uint8_t>& file) {
        const size_t scan = findMarker(file, 0xDA);
        const size_t data = scan + 2 + ((size_t(file[scan + 2]) << 8) | file[scan + 3]);
        return data + (findMarker(file, 0xD9, data) - data) / 4;
    };
    auto secondScan = [](const std::vector<uint8_t>& file) {
        return findMarker(file, 0xDA, findMarker(file, 0xDA) + 2);
    };
    // The shape that fuzzing found: a few hundred bytes of arithmetic-coded data
    // claiming 2032 x 2048 texels, which the bound of such files allows.
    std::vector<uint8_t> claim(arithmetic.begin(), arithmetic.begin() + std::ptrdiff_t(quarterIn(arithmetic)));
    const size_t frame = findMarker(claim, 0xC9);
    ASSERT_LT(frame + 10, claim.size());
    const uint8_t largeClaim[] = {0x08, 0x00, 0x07, 0xF0};  // height, width
    std::copy(std::begin(largeClaim), std::end(largeClaim), claim.begin() + std::ptrdiff_t(frame + 5));

    struct CutCase {
        const char* name;
        const std::vector<uint8_t>& file;
        size_t size;
        uint32_t rowsAtMost;
    };
    const CutCase kCases[] = {
        {"arithmetic, cut in its data", arithmetic, quarterIn(arithmetic), 128},
        {"arithmetic, claiming far more than its data", claim, claim.size(), 128},
        {"arithmetic progressive, cut in its first scan", arithmeticProgressive, quarterIn(arithmeticProgressive), 0},
        {"arithmetic progressive, cut between scans", arithmeticProgressive, secondScan(arithmeticProgressive), 0},
        {"Huffman, cut in its data", ours, quarterIn(ours), 128},
        {"Huffman progressive, cut in its first scan", progressive, quarterIn(progressive), 0},
        {"Huffman progressive, cut between scans", progressive, secondScan(progressive), 0},
        {"one scan per component, cut between scans", scanPerComponent, secondScan(scanPerComponent), 0},
    };
    for (const CutCase& item : kCases) {
        SCOPED_TRACE(item.name);
        ASSERT_LE(item.size, item.file.size());
        CapturingLogSink log;
        RefusalWatch watch;
        ImageDescriptor image;
        EXPECT_FALSE(readCopy(readJpeg, item.file, item.size, 0, image, "cut.jpg"));
        EXPECT_EQ(image.data, nullptr);
        EXPECT_EQ(errorLines(log, "Error: Invalid jpeg file 'cut.jpg': its data ends early"), 1) << log.all();
        ASSERT_EQ(refusalRows.refusals, 1);
        EXPECT_GE(refusalRows.height, 256u);
        EXPECT_LE(refusalRows.delivered, item.rowsAtMost) << "of " << refusalRows.height;
    }
}

TEST(JpegFile, WriterRefusesWhatItCannotWriteAndKeepsTheOldTarget)
{
    TempDir dir;
    const std::string target = dir.file("a.jpg");
    ASSERT_TRUE(writeFile(target, "old"));

    struct Case {
        const char* name;
        ImageDescriptor image;
        bool logs;
    };
    std::vector<Case> cases;
    cases.push_back({"RGBA", makeImage(4, 4, 3), false});
    cases.back().image.format = ImageFormat::RGBA;
    cases.push_back({"BGR", makeImage(4, 4, 3), false});
    cases.back().image.format = ImageFormat::BGR;
    cases.push_back({"16-bit", makeImage(4, 4, 3), true});
    cases.back().image.dataType = ImageDataType::UNSIGNED_SHORT;
    cases.push_back({"floats", makeImage(4, 4, 3), false});
    cases.back().image.dataType = ImageDataType::SIGNED_FLOAT;
    cases.push_back({"channels differ from the format", makeImage(4, 4, 3), true});
    cases.back().image.channels = 4;
    cases.push_back({"data too short", makeImage(4, 4, 1), true});
    cases.back().image.dataSize -= 1;
    cases.push_back({"wider than JPEG allows", makeImage(1, 1, 1), true});
    cases.back().image.width = 70000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingLogSink log;
        EXPECT_FALSE(writeJpeg(target, c.image));
        EXPECT_EQ(readFileText(target), "old");
        EXPECT_EQ(errorLines(log, "Error: Can't save jpeg file '" + target + "': "), c.logs ? 1 : 0) << log.all();
    }

    // A write that fails half way leaves the old target and no temporary file.
    ImageDescriptor large = makeImage(256, 256, 3);
    uint32_t noise = 1;
    for (uint32_t i = 0; i < large.dataSize; ++i)
        large.data[i] = uint8_t((noise = noise * 1664525u + 1013904223u) >> 24);
    EXPECT_TRUE(writeFailsBeyondFileSize(8192, [&] { return writeJpeg(target, large); }));
    EXPECT_EQ(readFileText(target), "old");
    EXPECT_EQ(listNames(dir.path()), std::vector<std::string>{"a.jpg"});
}

}  // namespace

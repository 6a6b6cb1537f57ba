/*
 * Tests the image file front end. detectImageType picks a format from the leading bytes.
 * loadImageFile reads through the FileSystem and lets the content decide. saveImageFile picks a
 * writer by the file name's last extension and replaces the target by way of a temporary file.
 * probeTextureTarget and readTextureHashInfo judge an existing DDS or container target by its
 * fixed header, its marks and its size. Probe and HashInfo capture a call's results together with
 * its log, preloading the hash with 0xEE so untouched output shows. OS-level injection covers open
 * errors, read errors and short reads.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/2d/dds_file.h"
#include "base/2d/image_file.h"
#include "base/2d/image_file_test_util.h"
#include "base/2d/image_layout.h"
#include "base/2d/mx2d_file.h"
#include "base/bytes/little_endian.h"
#include "base/io/file.h"
#include "base/io/file_util.h"
#include "base/platform/os_file.h"
#include "support/foreign_dds.h"
#include "support/test_support.h"

namespace {

using namespace image_file_test;
using testing_support::CapturingLogSink;
using testing_support::TempDir;

// loadImageFile opens through the FileSystem: the local disk is its loader.
class LocalDisk : public ::testing::Environment {
public:
    // Registers a native loader once for the whole run; loadImageFile opens every path through it.
    void SetUp() override { FileSystem::getInstance().addLoader(std::make_unique<NativeFileLoader>()); }
};
// gtest takes ownership of the environment; the constant only makes the registration happen during
// static initialisation.
const ::testing::Environment* const kLocalDisk = ::testing::AddGlobalTestEnvironment(new LocalDisk);

std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

std::vector<uint8_t> withPrefix(const std::vector<uint8_t>& prefix, size_t size, uint8_t fill = 0x20)
{
    // Pads prefix with fill up to size; size must be at least prefix.size().
    std::vector<uint8_t> bytes(size, fill);
    std::copy(prefix.begin(), prefix.end(), bytes.begin());
    return bytes;
}

std::vector<uint8_t> jpegAt(size_t offset, const char* marker, const char* text)
{
    // Builds a 40-byte buffer. It holds the JPEG start bytes FF D8 FF plus E1 (for "E1") or E0 at
    // offset, and four bytes of text at offset + 6. Every other byte is 0x11.
    std::vector<uint8_t> bytes(40, 0x11);
    const uint8_t start[4] = {0xFF, 0xD8, 0xFF, uint8_t(std::strcmp(marker, "E1") == 0 ? 0xE1 : 0xE0)};
    std::memcpy(bytes.data() + offset, start, 4);
    std::memcpy(bytes.data() + offset + 6, text, 4);
    return bytes;
}

TEST(ImageFileDetection, ByContentInOrder)
{
    const std::vector<uint8_t> png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    const std::vector<uint8_t> jfif = jpegAt(0, "E0", "JFIF");
    std::vector<uint8_t> jfifLater = jpegAt(0, "E0", "JFXX");
    // The first marker names JFXX, and a proper JFIF marker follows at offset 10.
    std::memcpy(jfifLater.data() + 10, "\xFF\xD8\xFF\xE0\0\0JFIF", 10);
    struct Row {
        const char* name;
        std::vector<uint8_t> bytes;
        ImageFileType type;
    };
    // A DDS file needs 128 bytes and a container 76. Shorter ones fall to UNKNOWN, or to HDR when
    // HDR text follows the DDS magic. A JPEG marker counts at offset 15 but not at 16, its text
    // must match the marker (JFIF for E0, Exif for E1), and 25 bytes are too few. HDR needs the
    // case-sensitive signature, -Y before +X, and no zero byte on the way.
    const Row rows[] = {
        {"dds", withPrefix(bytesOf("DDS "), 128), IMAGE_FILE_DDS},
        {"dds of 100 bytes", withPrefix(bytesOf("DDS "), 100), IMAGE_FILE_UNKNOWN},
        {"dds of 100 bytes with hdr text", withPrefix(bytesOf("DDS #?RADIANCE\n-Y 2 +X 2\n"), 100), IMAGE_FILE_HDR},
        {"mx2d of 76 bytes", withPrefix(bytesOf("MX2D"), 76), IMAGE_FILE_MX2D},
        {"mx2d of 75 bytes", withPrefix(bytesOf("MX2D"), 75), IMAGE_FILE_UNKNOWN},
        {"dds magic beats mx2d", withPrefix(bytesOf("DDS MX2D"), 200), IMAGE_FILE_DDS},
        {"png", png, IMAGE_FILE_PNG},
        {"png short", std::vector<uint8_t>(png.begin(), png.end() - 1), IMAGE_FILE_UNKNOWN},
        {"jfif at 0", jfif, IMAGE_FILE_JPEG},
        {"exif at 3", jpegAt(3, "E1", "Exif"), IMAGE_FILE_JPEG},
        {"jfif at 15", jpegAt(15, "E0", "JFIF"), IMAGE_FILE_JPEG},
        {"jfif at 16", jpegAt(16, "E0", "JFIF"), IMAGE_FILE_UNKNOWN},
        {"exif marker with jfif text", jpegAt(0, "E1", "JFIF"), IMAGE_FILE_UNKNOWN},
        {"only the first marker is judged", jfifLater, IMAGE_FILE_UNKNOWN},
        {"jpeg of 25 bytes", std::vector<uint8_t>(jfif.begin(), jfif.begin() + 25), IMAGE_FILE_UNKNOWN},
        {"hdr", bytesOf("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 32 +X 64\n"), IMAGE_FILE_HDR},
        {"rgbe signature", bytesOf("#?RGBE\n-Y 1 +X 1\n"), IMAGE_FILE_HDR},
        {"+X before -Y", bytesOf("#?RADIANCE\n\n+X 64 -Y 32\n"), IMAGE_FILE_UNKNOWN},
        {"no signature", bytesOf("FORMAT=32-bit_rle_rgbe\n\n-Y 32 +X 64\n"), IMAGE_FILE_UNKNOWN},
        {"zero byte before -Y", bytesOf(std::string("#?RADIANCE\n\0\n-Y 32 +X 64\n", 25)), IMAGE_FILE_UNKNOWN},
        {"signature is case-sensitive", bytesOf("#?radiance\n-Y 32 +X 64\n"), IMAGE_FILE_UNKNOWN},
        {"short", bytesOf("-Y +X"), IMAGE_FILE_UNKNOWN},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // An exact heap block: the scans never read past the data.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[row.bytes.size()]);
        std::memcpy(copy.get(), row.bytes.data(), row.bytes.size());
        EXPECT_EQ(detectImageType(copy.get(), uint32_t(row.bytes.size())), row.type);
    }
}

TEST(ImageFileLoading, MissingEmptyUnknownAndValidFiles)
{
    TempDir dir;
    CapturingLogSink log;
    // Missing, empty and unrecognised files all give no data and log nothing.
    EXPECT_EQ(loadImageFile(dir.file("missing.dds"), false).data, nullptr);
    ASSERT_TRUE(testing_support::writeFile(dir.file("empty.dds"), ""));
    EXPECT_EQ(loadImageFile(dir.file("empty.dds"), false).data, nullptr);
    ASSERT_TRUE(testing_support::writeFile(dir.file("text.dds"), "just some text"));
    EXPECT_EQ(loadImageFile(dir.file("text.dds"), false).data, nullptr);
    EXPECT_TRUE(log.lines.empty()) << log.all();
    ImageDescriptor unused;
    EXPECT_FALSE(decodeImage("x", reinterpret_cast<const uint8_t*>("text"), 4, false, unused));
    EXPECT_TRUE(log.lines.empty());

    // A container under a .dds name: the content decides.
    ImageDescriptor image =
        makeImage(ImageFormat::BGRA, ImageDataType::UNSIGNED_BYTE, 4, IMAGE_2D_ARRAY, 4, 2, 1, 2, 1);
    image.origin = 1;
    image.keepTopMip = 1;
    image.hasSourceHash = 1;
    ASSERT_TRUE(writeMx2dFile(dir.file("container.dds"), image));
    const LoadedImage loaded = loadImageFile(dir.file("container.dds"), true);
    ASSERT_NE(loaded.data, nullptr) << log.all();
    EXPECT_EQ(loaded.width, 4u);
    EXPECT_EQ(loaded.height, 2u);
    EXPECT_EQ(loaded.depth, 1u);
    EXPECT_EQ(loaded.layers, 2u);
    EXPECT_EQ(loaded.mipCount, 1u);
    EXPECT_EQ(loaded.channels, 4u);
    EXPECT_EQ(loaded.format, ImageFormat::BGRA);
    EXPECT_EQ(loaded.dataType, ImageDataType::UNSIGNED_BYTE);
    EXPECT_EQ(loaded.imageType, IMAGE_2D_ARRAY);
    EXPECT_EQ(loaded.isTextureFile, 1);
    EXPECT_EQ(loaded.keepTopMip, 0) << "the container does not store it";
    ASSERT_EQ(loaded.dataSize, image.dataSize);
    EXPECT_EQ(std::memcmp(loaded.data.get(), image.data.get(), image.dataSize), 0);

    // A refusing reader logs its own error; loadImageFile adds nothing.
    std::vector<uint8_t> file;
    ASSERT_TRUE(testing_support::readFile(dir.file("container.dds"), file));
    // Dropping 20 bytes leaves the container magic intact, so the container reader still runs
    // despite the .ast name and logs its own corruption line.
    file.resize(file.size() - 20);
    ASSERT_TRUE(testing_support::writeFile(dir.file("cut.ast"), file.data(), file.size()));
    EXPECT_EQ(loadImageFile(dir.file("cut.ast"), false).data, nullptr);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].text, "Error: Corrupt mx2d file '" + dir.file("cut.ast") + "'.\n");
}

// The first bytes of the file a save wrote: which writer ran.
std::string savedKind(const std::string& path)
{
    // Names the writer by the saved file's magic; "none" when the file is missing or shorter than
    // 4 bytes.
    std::vector<uint8_t> bytes;
    if (!testing_support::readFile(path, bytes) || bytes.size() < 4)
        return "none";
    if (std::memcmp(bytes.data(), "DDS ", 4) == 0)
        return "dds";
    if (std::memcmp(bytes.data(), "MX2D", 4) == 0)
        return "mx2d";
    if (std::memcmp(bytes.data(), "\x89PNG", 4) == 0)
        return "png";
    if (bytes[0] == 0xFF && bytes[1] == 0xD8)
        return "jpeg";
    if (std::memcmp(bytes.data(), "#?", 2) == 0)
        return "hdr";
    return "other";
}

TEST(ImageFileSaving, WriterChosenByThePath)
{
    TempDir dir;
    // Creates the directories that the nested rows write into. Their names carry image extensions
    // that must be ignored.
    ASSERT_EQ(testing_support::runCommand("mkdir -p " + testing_support::shellQuote(dir.file("maps.png")) + " " +
                                          testing_support::shellQuote(dir.file("out.hdr")) + " " +
                                          testing_support::shellQuote(dir.file("ui.png_parts"))),
              0);
    struct Row {
        const char* name;
        const char* kind;
    };
    // Extensions match regardless of case. .ast, .pvr, .etc and .dxt all go to the container
    // writer.
    const Row rows[] = {
        {"tex.DDS", "dds"},
        {"tex.AST", "mx2d"},
        {"t.pvr", "mx2d"},
        {"t.Etc", "mx2d"},
        {"t.dxt", "mx2d"},
        {"photo.JPG", "jpeg"},
        {"sky.hdr", "hdr"},
        {"a.PNG", "png"},
        // Only the file name's last extension counts, not a folder's or an earlier one.
        {"maps.png/tex.dds", "dds"},
        {"ui.png_parts/tex.dds", "dds"},
        {"rock.png.dds", "dds"},
        {"a.dds.ast", "mx2d"},
        {"out.hdr/x.ast", "mx2d"},
        {"a.jpg.png", "png"},
        {"a.hdr.dds", "dds"},
        {"maps.png/sky.hdr", "hdr"},
    };
    CapturingLogSink log;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Data every writer takes: RGB, 8-bit or, for HDR, float.
        const bool hdr = std::string(row.kind) == "hdr";
        ImageDescriptor image =
            makeImage(ImageFormat::RGB, hdr ? ImageDataType::SIGNED_FLOAT : ImageDataType::UNSIGNED_BYTE, 3, IMAGE_2D,
                      4, 4, 1, 1, 0);
        // Zeroed, so the float block holds well-defined values for the HDR writer.
        if (hdr)
            std::memset(image.data.get(), 0, image.dataSize);
        EXPECT_TRUE(saveImageFile(dir.file(row.name), image)) << log.all();
        EXPECT_EQ(savedKind(dir.file(row.name)), row.kind);
    }
    // .tga, .jpeg, no extension and .png_old are refused. Each gives the one fixed refusal line
    // and leaves no file.
    for (const char* name : {"tex.tga", "photo.jpeg", "noext", "maps.png/noext", "tex.png_old"}) {
        SCOPED_TRACE(name);
        CapturingLogSink refusal;
        ImageDescriptor image = makeImage(ImageFormat::RGBA, ImageDataType::UNSIGNED_BYTE, 4, IMAGE_2D, 4, 4, 1, 1, 0);
        EXPECT_FALSE(saveImageFile(dir.file(name), image));
        EXPECT_EQ(refusal.all(), "Error: Can't save image file '" + dir.file(name) + "'. Format is not supported.\n");
        EXPECT_EQ(savedKind(dir.file(name)), "none");
    }
}

TEST(ImageFileSaving, AFailedWriteSaysWhereAndWhyAndKeepsTheOldTarget)
{
    TempDir dir;
    CapturingLogSink log;
    struct Row {
        const char* name;
        const char* kind;
    };
    const Row rows[] = {{"t.dds", "dds"}, {"t.ast", "mx2d"}, {"t.png", "png"}, {"t.jpg", "jpeg"}, {"t.hdr", "hdr"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const bool hdr = std::string(row.kind) == "hdr";
        const ImageDataType type = hdr ? ImageDataType::SIGNED_FLOAT : ImageDataType::UNSIGNED_BYTE;
        ImageDescriptor image = makeImage(ImageFormat::RGB, type, 3, IMAGE_2D, 4, 4, 1, 1, 0);
        if (hdr)
            std::memset(image.data.get(), 0, image.dataSize);

        // A missing folder: the temporary file cannot be made.
        const std::string nowhere = dir.file("missing/") + row.name;
        log.lines.clear();
        EXPECT_FALSE(saveImageFile(nowhere, image));
        ASSERT_EQ(log.lines.size(), 1u) << log.all();
        EXPECT_EQ(log.lines[0].text, "Error: Can't save " + std::string(row.kind) + " file '" + nowhere +
                                         "': cannot create a file in its folder (No such file or directory).\n");

        // A directory in the target's place: written, but the rename is refused.
        const std::string blocked = dir.file(std::string("dir_") + row.name);
        ASSERT_EQ(testing_support::runCommand("mkdir -p " + testing_support::shellQuote(blocked + "/keep")), 0);
        log.lines.clear();
        EXPECT_FALSE(saveImageFile(blocked, image));
        ASSERT_EQ(log.lines.size(), 1u) << log.all();
        EXPECT_EQ(log.lines[0].text, "Error: Can't save " + std::string(row.kind) + " file '" + blocked +
                                         "': cannot replace the target (Is a directory).\n");
        // The blocking directory keeps its contents after the refused rename.
        EXPECT_EQ(getPathType(blocked + "/keep"), 2);
    }
}

// Result of readTextureHashInfo with the log it produced. valid is the call's return value.
struct HashInfo {
    bool valid = false;
    bool generated = false;
    uint8_t hash[16] = {};
    std::string log;
};

// Result of probeTextureTarget. generated defaults to true and the hash to 0xEE bytes, so a call
// that clears neither shows.
struct Probe {
    TargetHeader header = TargetHeader::missing;
    bool generated = true;
    std::vector<uint8_t> hash;
    std::string log;
};

Probe probe(const std::string& path, uint32_t architecture)
{
    Probe result;
    CapturingLogSink log;
    uint8_t hash[16];
    std::memset(hash, 0xEE, 16);
    result.header = probeTextureTarget(path, architecture, result.generated, hash);
    result.hash.assign(hash, hash + 16);
    result.log = log.all();
    return result;
}

HashInfo hashInfo(const std::string& path, uint32_t architecture)
{
    HashInfo info;
    CapturingLogSink log;
    std::memset(info.hash, 0xEE, 16);
    info.generated = true;  // must be cleared for a file that opens
    info.valid = readTextureHashInfo(path, architecture, info.generated, info.hash);
    info.log = log.all();
    return info;
}

// Architecture values passed to the probe and hash reader: kAstc selects container targets, kDds
// DDS targets.
constexpr uint32_t kAstc = 0, kDds = 1;

TEST(TextureHashInfo, GeneratedForeignMissingAndTruncatedTargets)
{
    TempDir dir;
    const uint8_t untouched[16] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,
                                   0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    ImageDescriptor hashed = makeImage(ImageFormat::BC7, ImageDataType::UNSIGNED_BYTE, 4, IMAGE_2D, 8, 8, 1, 1, 3);
    hashed.hasSourceHash = 1;
    for (int i = 0; i < 16; ++i)
        hashed.sourceHash[i] = uint8_t(i + 1);
    ASSERT_TRUE(writeDdsFile(dir.file("ours.dds"), hashed));
    ImageDescriptor plain = makeImage(ImageFormat::BC1, ImageDataType::UNSIGNED_BYTE, 3, IMAGE_2D, 8, 8, 1, 1, 0);
    plain.keepTopMip = 1;  // marker present, but no hash
    ASSERT_TRUE(writeDdsFile(dir.file("marked.dds"), plain));
    plain.keepTopMip = 0;
    ASSERT_TRUE(writeDdsFile(dir.file("foreign.dds"), plain));

    HashInfo info = hashInfo(dir.file("ours.dds"), kDds);
    EXPECT_TRUE(info.valid);
    EXPECT_TRUE(info.generated);
    EXPECT_EQ(std::memcmp(info.hash, hashed.sourceHash, 16), 0);
    EXPECT_EQ(info.log, "");
    // A marker without the hash flag counts the same as no marker. The file is valid but not
    // generated, and the hash stays untouched.
    for (const char* name : {"marked.dds", "foreign.dds"}) {
        info = hashInfo(dir.file(name), kDds);
        EXPECT_TRUE(info.valid) << name;
        EXPECT_FALSE(info.generated) << name;
        EXPECT_EQ(std::memcmp(info.hash, untouched, 16), 0) << name;
    }

    // A missing target is invalid and, unlike the cut files below, logs nothing.
    info = hashInfo(dir.file("missing.dds"), kDds);
    EXPECT_FALSE(info.valid);
    EXPECT_EQ(info.log, "");

    // Header-only: the fixed header holds the marks, whatever follows it.
    std::vector<uint8_t> file;
    ASSERT_TRUE(testing_support::readFile(dir.file("ours.dds"), file));
    for (size_t size : {size_t(128), size_t(140), size_t(148)}) {
        SCOPED_TRACE(size);
        ASSERT_TRUE(testing_support::writeFile(dir.file("header.dds"), file.data(), size));
        info = hashInfo(dir.file("header.dds"), kDds);
        EXPECT_TRUE(info.valid);
        EXPECT_TRUE(info.generated);
        EXPECT_EQ(info.log, "");
    }

    struct Cut {
        size_t size;
        const char* message;
    };
    // A file cut inside the 4-byte magic fails with the banner message. One cut inside the
    // 128-byte header fails with the header message.
    const Cut cuts[] = {
        {3, "Error: Invalid dds banner for file '%s'\n"},
        {100, "Error: Invalid dds header for file '%s'\n"},
    };
    for (const Cut& cut : cuts) {
        SCOPED_TRACE(cut.size);
        const std::string path = dir.file("cut.dds");
        ASSERT_TRUE(testing_support::writeFile(path, file.data(), cut.size));
        info = hashInfo(path, kDds);
        EXPECT_FALSE(info.valid);
        std::string expected = cut.message;
        expected.replace(expected.find("%s"), 2, path);
        EXPECT_EQ(info.log, expected);
    }
    // The marks are read where they lie, in a pixel format the reader does not take as well.
    std::vector<uint8_t> unsupported = patched(file, {{128, 29}});
    ASSERT_TRUE(testing_support::writeFile(dir.file("srgb.dds"), unsupported.data(), unsupported.size()));
    info = hashInfo(dir.file("srgb.dds"), kDds);
    EXPECT_TRUE(info.valid);
    EXPECT_TRUE(info.generated);
    EXPECT_EQ(std::memcmp(info.hash, hashed.sourceHash, 16), 0);
    EXPECT_EQ(info.log, "");

    // A container of ours in a DDS target's place is a texture all the same, and
    // another tool's: no conversion writes a container under that name. So is a
    // DDS file of ours in a container's place.
    ASSERT_TRUE(writeMx2dFile(dir.file("ours.ast"), hashed));
    ASSERT_TRUE(writeDdsFile(dir.file("ours.dds"), hashed));
    for (const auto& [path, architecture] : {std::make_pair(dir.file("ours.ast"), kDds),
                                             std::make_pair(dir.file("ours.dds"), kAstc)}) {
        SCOPED_TRACE(path);
        info = hashInfo(path, architecture);
        EXPECT_TRUE(info.valid);
        EXPECT_FALSE(info.generated);
        EXPECT_EQ(info.log, "");
        const Probe probed = probe(path, architecture);
        EXPECT_EQ(probed.header, TargetHeader::texture);
        EXPECT_FALSE(probed.generated);
        EXPECT_EQ(probed.hash, std::vector<uint8_t>(16, 0xEE));
        EXPECT_EQ(probed.log, "");
    }
}

TEST(TextureHashInfo, ContainersIncludingTheOnesTheReaderCannotFlip)
{
    TempDir dir;
    // depth defaults to 1; only the volume rows give 4.
    struct Row {
        const char* name;
        ImageType type;
        uint32_t origin;
        bool hash;
        uint32_t depth = 1;
    };
    // Cube maps and volumes stored with origin 0 and 2D images stored with
    // origin 1 would need a flip to read with no flip requested, which ASTC
    // cannot have; the header alone is valid all the same.
    const Row rows[] = {
        {"2d origin 0", IMAGE_2D, 0, true},        {"2d origin 1", IMAGE_2D, 1, true},
        {"cube origin 0", IMAGE_CUBE, 0, true},    {"cube origin 1", IMAGE_CUBE, 1, true},
        {"volume origin 0", IMAGE_3D, 0, true, 4}, {"volume origin 1", IMAGE_3D, 1, true, 4},
        {"no hash", IMAGE_2D, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ImageDescriptor image =
            makeImage(ImageFormat::ASTC6x6, ImageDataType::UNSIGNED_BYTE, 4, row.type, 12, 12, row.depth, 1, 2);
        image.origin = row.origin;
        image.hasSourceHash = row.hash;
        for (int i = 0; i < 16; ++i)
            image.sourceHash[i] = uint8_t(0x30 + i);
        const std::string path = dir.file("t.ast");
        ASSERT_TRUE(writeMx2dFile(path, image));
        const HashInfo info = hashInfo(path, kAstc);
        EXPECT_TRUE(info.valid) << info.log;
        // generated follows the hash flag exactly, whatever the image type or origin.
        EXPECT_EQ(info.generated, row.hash);
        if (row.hash) {
            EXPECT_EQ(std::memcmp(info.hash, image.sourceHash, 16), 0);
        }
        EXPECT_EQ(info.log, "");
    }

    ImageDescriptor image = makeImage(ImageFormat::RGBA, ImageDataType::UNSIGNED_BYTE, 4, IMAGE_2D, 4, 4, 1, 1, 0);
    image.hasSourceHash = 1;
    ASSERT_TRUE(writeMx2dFile(dir.file("v.ast"), image));
    std::vector<uint8_t> file;
    ASSERT_TRUE(testing_support::readFile(dir.file("v.ast"), file));
    struct Bad {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* message;
    };
    // Under 80 bytes the container header is incomplete. A DDS magic changes nothing when the
    // architecture expects a container.
    const Bad bads[] = {
        {"79 bytes", std::vector<uint8_t>(file.begin(), file.begin() + 79), "Error: Invalid mx2d file '%s'\n"},
        {"the magic of a dds file and less than its header", withPrefix(bytesOf("DDS "), 127),
         "Error: Invalid mx2d file '%s'\n"},
    };
    for (const Bad& bad : bads) {
        SCOPED_TRACE(bad.name);
        const std::string path = dir.file("bad.ast");
        ASSERT_TRUE(testing_support::writeFile(path, bad.bytes.data(), bad.bytes.size()));
        const HashInfo info = hashInfo(path, kAstc);
        EXPECT_FALSE(info.valid);
        std::string expected = bad.message;
        if (expected.find("%s") != std::string::npos)
            expected.replace(expected.find("%s"), 2, path);
        EXPECT_EQ(info.log, expected);
    }
    // Header-only: the 80 bytes are enough, and the marks are read where they lie
    // in a header that the reader refuses as well.
    const Bad ours[] = {
        {"80 bytes", std::vector<uint8_t>(file.begin(), file.begin() + 80), ""},
        {"version 5", patched(file, {{4, 5}}), ""},
        {"channels 0", patched(file, {{24, 0, 2}}), ""},
        {"format row 44", patched(file, {{68, 44}}), ""},
    };
    for (const Bad& bad : ours) {
        SCOPED_TRACE(bad.name);
        const std::string path = dir.file("ours.ast");
        ASSERT_TRUE(testing_support::writeFile(path, bad.bytes.data(), bad.bytes.size()));
        const HashInfo info = hashInfo(path, kAstc);
        EXPECT_TRUE(info.valid);
        EXPECT_TRUE(info.generated);
        EXPECT_EQ(info.log, "");
    }
    EXPECT_FALSE(hashInfo(dir.file("missing.ast"), kAstc).valid);
}

// A file with the magic and the whole fixed header is this system's only with its
// marks, whatever its pixel format: one of another tool is protected even where
// the reader cannot take it, and one of ours is recognised in any format.
TEST(TextureHashInfo, TheMarksDecideWhateverThePixelFormat)
{
    TempDir dir;
    // 0xEE bytes, the value Probe preloads, so a hash the probe never writes compares equal.
    const std::vector<uint8_t> untouched(16, 0xEE);
    std::vector<uint8_t> hash(16);
    for (int i = 0; i < 16; ++i)
        hash[size_t(i)] = uint8_t(0xA0 + i);
    for (const testing_support::ForeignDdsFormat& format : testing_support::foreignDdsFormats()) {
        SCOPED_TRACE(format.name);
        const std::string path = dir.file("t.dds");
        std::vector<uint8_t> file = testing_support::foreignDdsFile(format, 8, 4);
        ASSERT_TRUE(testing_support::writeFile(path, file.data(), file.size()));
        HashInfo info = hashInfo(path, kDds);
        EXPECT_TRUE(info.valid);
        EXPECT_FALSE(info.generated);
        EXPECT_EQ(info.log, "");
        Probe probed = probe(path, kDds);
        EXPECT_EQ(probed.header, TargetHeader::texture);
        EXPECT_FALSE(probed.generated);
        EXPECT_EQ(probed.hash, untouched);
        EXPECT_EQ(probed.log, "");

        // Our marks in the same header: ours, and a header of ours that does not
        // read describes no file at all, so it is damaged.
        storeU32(&file[32], ddsToolMarker);
        storeU32(&file[40], DDS_TOOL_HAS_HASH);
        std::memcpy(&file[44], hash.data(), 16);
        ASSERT_TRUE(testing_support::writeFile(path, file.data(), file.size()));
        info = hashInfo(path, kDds);
        EXPECT_TRUE(info.valid);
        EXPECT_TRUE(info.generated);
        EXPECT_EQ(std::vector<uint8_t>(info.hash, info.hash + 16), hash);
        EXPECT_EQ(info.log, "");
        probed = probe(path, kDds);
        EXPECT_EQ(probed.header, TargetHeader::damaged);
        EXPECT_FALSE(probed.generated);
        EXPECT_EQ(probed.hash, untouched);
        EXPECT_EQ(probed.log, "");
    }

    // Containers without the hash flag, in headers the reader refuses.
    ImageDescriptor image = makeImage(ImageFormat::RGBA, ImageDataType::UNSIGNED_BYTE, 4, IMAGE_2D, 4, 4, 1, 1, 0);
    ASSERT_TRUE(writeMx2dFile(dir.file("foreign.ast"), image));
    std::vector<uint8_t> container;
    ASSERT_TRUE(testing_support::readFile(dir.file("foreign.ast"), container));
    // Each patch changes one header field at offset 4, 24, 68, 76 or 8. The file is written
    // without the hash flag, so it stays another tool's file.
    const std::vector<FieldPatch> patches[] = {{{4, 5}}, {{24, 0, 2}}, {{68, 44}}, {{76, 9}}, {{8, 1}}};
    for (const std::vector<FieldPatch>& patch : patches) {
        SCOPED_TRACE(patch[0].offset);
        const std::vector<uint8_t> bytes = patched(container, patch);
        const std::string path = dir.file("t.ast");
        ASSERT_TRUE(testing_support::writeFile(path, bytes.data(), bytes.size()));
        const Probe probed = probe(path, kAstc);
        EXPECT_EQ(probed.header, TargetHeader::texture);
        EXPECT_FALSE(probed.generated);
        EXPECT_EQ(probed.log, "");
        EXPECT_FALSE(hashInfo(path, kAstc).generated);
    }
}

// Only the header and the file's size are looked at: a target of ours is whole
// exactly when it is as long as its header says.
TEST(TextureTargetProbe, OursIsWholeOnlyAtTheSizeItsHeaderDescribes)
{
    TempDir dir;
    struct Target {
        const char* name;
        uint32_t architecture;
        ImageDescriptor image;
    };
    Target targets[] = {
        {"bc7 dds", kDds, makeImage(ImageFormat::BC7, ImageDataType::UNSIGNED_BYTE, 4, IMAGE_2D, 16, 16, 1, 1, 4)},
        {"rgba dds", kDds, makeImage(ImageFormat::RGBA, ImageDataType::UNSIGNED_BYTE, 4, IMAGE_CUBE, 8, 8, 1, 1, 3)},
        {"raw ast", kAstc, makeImage(ImageFormat::ASTC6x6, ImageDataType::UNSIGNED_BYTE, 4, IMAGE_2D, 36, 36, 1, 1, 5)},
        {"zlib ast", kAstc, makeImage(ImageFormat::RGBA, ImageDataType::UNSIGNED_BYTE, 4, IMAGE_2D, 64, 64, 1, 1, 6)},
    };
    std::memset(targets[3].image.data.get(), 0x5A, targets[3].image.dataSize);  // compresses well
    for (Target& target : targets) {
        SCOPED_TRACE(target.name);
        target.image.hasSourceHash = 1;
        for (int i = 0; i < 16; ++i)
            target.image.sourceHash[i] = uint8_t(0x40 + i);
        const std::string path = dir.file(target.architecture == kDds ? "t.dds" : "t.ast");
        ASSERT_TRUE(saveImageFile(path, target.image));
        std::vector<uint8_t> file;
        ASSERT_TRUE(testing_support::readFile(path, file));
        if (std::string(target.name) == "zlib ast") {
            // The payload size at offset 8 is under a tenth of the raw size, which shows the
            // compressed path is taken.
            EXPECT_LT(loadU32(&file[8]), target.image.dataSize / 10);  // stored compressed
        }
        // Fixed header sizes: 128 bytes for DDS, 80 for a container.
        const size_t header = target.architecture == kDds ? 128 : 80;

        Probe probed = probe(path, target.architecture);
        EXPECT_EQ(probed.header, TargetHeader::texture);
        EXPECT_TRUE(probed.generated);
        EXPECT_EQ(probed.hash, std::vector<uint8_t>(target.image.sourceHash, target.image.sourceHash + 16));
        EXPECT_EQ(probed.log, "");

        struct Damage {
            const char* name;
            std::vector<uint8_t> bytes;
        };
        std::vector<uint8_t> grown = file;
        // grown adds 16 zero bytes for the too-long cases.
        grown.resize(file.size() + 16);
        std::vector<Damage> damages = {
            {"one byte short", std::vector<uint8_t>(file.begin(), file.end() - 1)},
            {"sixteen bytes short", std::vector<uint8_t>(file.begin(), file.end() - 16)},
            {"header only", std::vector<uint8_t>(file.begin(), file.begin() + long(header))},
            {"one byte more", std::vector<uint8_t>(grown.begin(), grown.begin() + long(file.size() + 1))},
            {"sixteen bytes more", grown},
        };
        if (target.architecture == kAstc) {
            // The payload size and the padded segments agree with each other and with the file.
            damages.push_back({"payload size larger", patched(file, {{8, loadU32(&file[8]) + 16}})});
            // The segment size at offset 36 grows by 16 inside a file 16 bytes longer, so it
            // disagrees only with the payload size.
            damages.push_back({"a segment beyond the payload size", patched(grown, {{36, loadU32(&file[36]) + 16}})});
        }
        // Headers the size of the file still describes, whose segments cannot
        // hold what they describe: the reader refuses them as well.
        std::vector<Damage> refused;
        const uint32_t width = loadU32(&file[12]);
        if (std::string(target.name) == "raw ast") {
            // Raw segments would have to be zlib streams.
            ASSERT_EQ(loadU32(&file[48]), 576u);  // level 0, 36 x 36 in 6 x 6 blocks, stored raw
            refused.push_back({"width doubled", patched(file, {{12, width * 2}})});
            refused.push_back({"a segment lowered inside its padding", patched(file, {{48, 570}})});
        }
        if (std::string(target.name) == "zlib ast") {
            // Level 0 would inflate beyond what deflate's largest ratio gives its stored size.
            ASSERT_LT(maxInflatedSize(loadU32(&file[36 + 4 * 3])), uint64_t(width * 3) * 64 * 4);
            refused.push_back({"width tripled", patched(file, {{12, width * 3}})});
        }
        for (const Damage& damage : refused) {
            SCOPED_TRACE(damage.name);
            ASSERT_EQ(damage.bytes.size(), file.size());
            ASSERT_TRUE(testing_support::writeFile(path, damage.bytes.data(), damage.bytes.size()));
            {
                CapturingLogSink quiet;
                EXPECT_EQ(loadImageFile(path, false).data, nullptr);
            }
            // Refused headers join the size damages, because the probe must call them damaged too.
            damages.push_back(damage);
        }
        for (const Damage& damage : damages) {
            SCOPED_TRACE(damage.name);
            ASSERT_TRUE(testing_support::writeFile(path, damage.bytes.data(), damage.bytes.size()));
            probed = probe(path, target.architecture);
            EXPECT_EQ(probed.header, TargetHeader::damaged);
            EXPECT_FALSE(probed.generated);
            EXPECT_EQ(probed.log, "");
            // Still ours for the listing of other tools' targets.
            EXPECT_TRUE(hashInfo(path, target.architecture).generated);
        }

        // Another tool's file is never judged by its size. The DDS marker and the
        // container's flags both lie at offset 32.
        std::vector<uint8_t> foreign(file.begin(), file.end() - 1);
        storeU32(&foreign[32], 0);
        ASSERT_TRUE(testing_support::writeFile(path, foreign.data(), foreign.size()));
        probed = probe(path, target.architecture);
        EXPECT_EQ(probed.header, TargetHeader::texture);
        EXPECT_FALSE(probed.generated);
    }
}

// Only a name with nothing behind it is a missing target. Whatever else stands
// in its place and is no regular file is no texture; a file that is there but
// cannot be opened is unreadable, whoever wrote it, and says why.
TEST(TextureTargetProbe, OnlyANameWithNothingBehindItIsMissing)
{
    TempDir dir;
    ImageDescriptor image = makeImage(ImageFormat::RGBA, ImageDataType::UNSIGNED_BYTE, 4, IMAGE_2D, 4, 4, 1, 1, 0);
    ASSERT_TRUE(writeDdsFile(dir.file("foreign.dds"), image));
    image.hasSourceHash = 1;
    ASSERT_TRUE(writeDdsFile(dir.file("ours.dds"), image));
    ASSERT_TRUE(writeMx2dFile(dir.file("ours.ast"), image));
    ASSERT_TRUE(testing_support::writeFile(dir.file("file"), "x"));
    // A folder, a FIFO, and symlinks that dangle, point at themselves or point at the folder.
    ASSERT_EQ(mkdir(dir.file("folder.dds").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo.dds").c_str(), 0644), 0);
    ASSERT_EQ(symlink("nowhere.dds", dir.file("dangling.dds").c_str()), 0);
    ASSERT_EQ(symlink("loop.dds", dir.file("loop.dds").c_str()), 0);
    ASSERT_EQ(symlink("folder.dds", dir.file("to-folder.dds").c_str()), 0);
    const std::vector<uint8_t> untouched(16, 0xEE);

    struct Place {
        const char* name;
        TargetHeader header;
    };
    // file/below.dds passes through a regular file and still counts as missing. Only a real folder
    // is folder. A FIFO, or any symlink that does not end at a regular file, is notTexture.
    const Place places[] = {
        {"missing.dds", TargetHeader::missing},      {"file/below.dds", TargetHeader::missing},
        {"folder.dds", TargetHeader::folder},        {"fifo.dds", TargetHeader::notTexture},
        {"dangling.dds", TargetHeader::notTexture},  {"loop.dds", TargetHeader::notTexture},
        {"to-folder.dds", TargetHeader::notTexture},
    };
    for (const Place& place : places) {
        for (uint32_t architecture : {kDds, kAstc}) {
            SCOPED_TRACE(std::string(place.name) + (architecture == kDds ? " dds" : " astc"));
            const Probe probed = probe(dir.file(place.name), architecture);
            EXPECT_EQ(probed.header, place.header);
            EXPECT_EQ(probed.log, "");
            const HashInfo info = hashInfo(dir.file(place.name), architecture);
            EXPECT_FALSE(info.valid);
            EXPECT_EQ(info.log, "");
        }
    }

    struct Target {
        const char* name;
        uint32_t architecture;
    };
    const Target targets[] = {{"foreign.dds", kDds}, {"ours.dds", kDds}, {"ours.ast", kAstc}};
    for (const testing_support::FileFailure& failure : testing_support::fileFailures()) {
        for (const Target& target : targets) {
            SCOPED_TRACE(std::string(target.name) + " " + failure.reason);
            const std::string path = dir.file(target.name);
            const std::string message = "Error: Can't read the target file '" + path + "' (" + failure.reason + ").\n";
            // Each injected open error must give unreadable and one line naming the path and the
            // reason, for foreign and generated targets alike. Injection is cleared before the
            // checks, so a failed check cannot leak it into later calls.
            osInjectOpenFailure(path, failure.error);
            const Probe probed = probe(path, target.architecture);
            const HashInfo info = hashInfo(path, target.architecture);
            osInjectOpenFailure(path, 0);
            EXPECT_EQ(probed.header, TargetHeader::unreadable);
            EXPECT_FALSE(probed.generated);
            EXPECT_EQ(probed.hash, untouched);
            EXPECT_EQ(probed.log, message);
            EXPECT_FALSE(info.valid);
            EXPECT_EQ(info.log, message);
        }
    }
    // A read that fails once the file is open: this process's memory from
    // address 0, which no process maps.
    for (uint32_t architecture : {kDds, kAstc}) {
        const Probe probed = probe("/proc/self/mem", architecture);
        EXPECT_EQ(probed.header, TargetHeader::unreadable);
        EXPECT_EQ(probed.log, "Error: Can't read the target file '/proc/self/mem' (Input/output error).\n");
    }
    // A loop on the way to the target hides whether it is there.
    const Probe below = probe(dir.file("loop.dds/t.dds"), kDds);
    EXPECT_EQ(below.header, TargetHeader::unreadable);
    EXPECT_EQ(below.log, "Error: Can't read the target file '" + dir.file("loop.dds/t.dds") +
                             "' (Too many levels of symbolic links).\n");

    // Permission bits stop every user but root.
    if (geteuid() != 0) {
        ASSERT_EQ(chmod(dir.file("foreign.dds").c_str(), 0), 0);
        const Probe probed = probe(dir.file("foreign.dds"), kDds);
        EXPECT_EQ(probed.header, TargetHeader::unreadable);
        EXPECT_EQ(probed.log,
                  "Error: Can't read the target file '" + dir.file("foreign.dds") + "' (Permission denied).\n");
    }
}

// A fixed header of ours that the readers refuse is a damaged target, said by
// the conversion's warning alone: the probe parses it without a word.
TEST(TextureTargetProbe, AHeaderOfOursThatDoesNotReadIsDamagedWithoutAWord)
{
    TempDir dir;
    struct Target {
        const char* name;
        uint32_t architecture;
        ImageDescriptor image;
        std::vector<std::vector<FieldPatch>> patches;
    };
    Target targets[] = {
        {"bc7 dds",
         kDds,
         makeImage(ImageFormat::BC7, ImageDataType::UNSIGNED_BYTE, 4, IMAGE_2D, 8, 8, 1, 1, 1),
         {{{128, 0}}, {{132, 9}}, {{132, 4}}, {{140, 0}}, {{140, 2}}, {{84, 0x58585858}}}},
        {"rgba dds",
         kDds,
         makeImage(ImageFormat::RGBA, ImageDataType::UNSIGNED_BYTE, 4, IMAGE_CUBE, 8, 8, 1, 1, 0),
         {{{88, 16}}, {{88, 32}, {104, 0}}, {{80, 0}}, {{112, 0xE00}}, {{16, 0}}, {{28, 9}, {108, 0x401008}}}},
        {"ast",
         kAstc,
         makeImage(ImageFormat::RGBA, ImageDataType::UNSIGNED_BYTE, 4, IMAGE_2D, 8, 8, 1, 1, 1),
         {{{4, 5}}, {{24, 0, 2}}, {{24, 3, 2}}, {{68, 44}}, {{76, 9}}, {{12, 0}}, {{26, 9, 2}}}},
    };
    for (Target& target : targets) {
        target.image.hasSourceHash = 1;
        const std::string path = dir.file(target.architecture == kDds ? "t.dds" : "t.ast");
        ASSERT_TRUE(saveImageFile(path, target.image));
        std::vector<uint8_t> file;
        ASSERT_TRUE(testing_support::readFile(path, file));
        for (const std::vector<FieldPatch>& patch : target.patches) {
            SCOPED_TRACE(std::string(target.name) + " at " + std::to_string(patch[0].offset));
            const std::vector<uint8_t> bytes = patched(file, patch);
            ASSERT_TRUE(testing_support::writeFile(path, bytes.data(), bytes.size()));
            {
                // The reader refuses it, and says so.
                CapturingLogSink loud;
                EXPECT_EQ(loadImageFile(path, false).data, nullptr);
                // rfind at position 0 checks that the log starts with "Error: ".
                EXPECT_EQ(loud.all().rfind("Error: ", 0), 0u) << loud.all();
            }
            const Probe probed = probe(path, target.architecture);
            EXPECT_EQ(probed.header, TargetHeader::damaged);
            EXPECT_FALSE(probed.generated);
            EXPECT_EQ(probed.log, "");
            // Still ours for the listing of other tools' targets, without a word.
            const HashInfo info = hashInfo(path, target.architecture);
            EXPECT_TRUE(info.generated);
            EXPECT_EQ(info.log, "");
        }
    }
}

// A network or FUSE file system may hand over less than asked: the probe and
// the readers still see the whole header and the whole file.
TEST(TextureTargetProbe, ReadsThatHandOverLessThanAskedReadAll)
{
    TempDir dir;
    const std::vector<uint8_t> foreignDds = testing_support::foreignDdsFile(testing_support::foreignDdsFormats()[0], 8, 4);
    ASSERT_TRUE(testing_support::writeFile(dir.file("foreign.dds"), foreignDds.data(), foreignDds.size()));
    ImageDescriptor image = makeImage(ImageFormat::RGBA, ImageDataType::UNSIGNED_BYTE, 4, IMAGE_2D, 8, 8, 1, 1, 1);
    image.hasSourceHash = 1;
    for (int i = 0; i < 16; ++i)
        image.sourceHash[i] = uint8_t(0x60 + i);
    ASSERT_TRUE(saveImageFile(dir.file("ours.dds"), image));
    ASSERT_TRUE(saveImageFile(dir.file("ours.ast"), image));
    ASSERT_TRUE(saveImageFile(dir.file("source.png"), image));
    const std::vector<uint8_t> ourHash(image.sourceHash, image.sourceHash + 16);
    // Reference decode made with full-size reads.
    const LoadedImage whole = loadImageFile(dir.file("source.png"), false);
    ASSERT_TRUE(whole.ownsData());
    // Reads are capped at 1, 10 and 100 bytes per transfer. A caller that took one short read for
    // the end of the file would see a cut header or image.
    for (uint64_t limit : {1, 10, 100}) {
        SCOPED_TRACE(limit);
        osLimitReadTransfers(limit);
        const Probe foreign = probe(dir.file("foreign.dds"), kDds);
        const Probe oursDds = probe(dir.file("ours.dds"), kDds);
        const Probe oursAst = probe(dir.file("ours.ast"), kAstc);
        const LoadedImage loaded = loadImageFile(dir.file("source.png"), false);
        // Reset before the checks, so a failed assertion cannot leave later reads capped.
        osLimitReadTransfers(0);
        EXPECT_EQ(foreign.header, TargetHeader::texture);
        EXPECT_FALSE(foreign.generated);
        for (const Probe& ours : {oursDds, oursAst}) {
            EXPECT_EQ(ours.header, TargetHeader::texture);
            EXPECT_TRUE(ours.generated);
            EXPECT_EQ(ours.hash, ourHash);
            EXPECT_EQ(ours.log, "");
        }
        ASSERT_TRUE(loaded.ownsData());
        ASSERT_EQ(loaded.dataSize, whole.dataSize);
        EXPECT_EQ(std::memcmp(loaded.data.get(), whole.data.get(), whole.dataSize), 0);
    }
}

}  // namespace

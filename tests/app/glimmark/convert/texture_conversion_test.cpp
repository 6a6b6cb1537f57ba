#include "app/glimmark/convert/texture_conversion.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/glimmark/convert/stored_levels.h"
#include "app/glimmark/convert/texture_cache_client.h"
#include "base/2d/dds_file.h"
#include "base/2d/image_file.h"
#include "base/2d/mx2d_file.h"
#include "base/3d/half_float_truncating.h"
#include "base/3d/pixel_format_util.h"
#include "base/bytes/little_endian.h"
#include "base/io/file.h"
#include "base/io/file_util.h"
#include "base/platform/os_file.h"
#include "base/thread/parallel_for.h"
#include "kits/kit_test_util.h"
#include "support/https_test_server.h"
#include "support/test_support.h"

using kit_test::Fixture;
using testing_support::CapturingLogSink;
using testing_support::HttpsTestServer;
using testing_support::readFile;
using testing_support::runCommand;
using testing_support::shellQuote;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// Sources are opened through the FileSystem: the local disk is its loader.
class LocalDisk : public ::testing::Environment {
public:
    void SetUp() override { FileSystem::getInstance().addLoader(std::make_unique<NativeFileLoader>()); }
};
const ::testing::Environment* const kLocalDisk = ::testing::AddGlobalTestEnvironment(new LocalDisk);

constexpr int32_t kDds = kArchitectureDds;
constexpr int32_t kAstc = kArchitectureAstc;

// A PNG of 8-bit texels with 1, 3 or 4 channels.
void writePng(const std::string& path, uint32_t width, uint32_t height, uint32_t channels,
              const std::vector<uint8_t>& texels)
{
    ImageDescriptor image;
    image.width = width;
    image.height = height;
    image.channels = channels;
    image.dataType = ImageDataType::UNSIGNED_BYTE;
    image.format = channels == 1 ? ImageFormat::R : channels == 3 ? ImageFormat::RGB : ImageFormat::RGBA;
    image.dataSize = uint32_t(texels.size());
    image.data.reset(new uint8_t[texels.size()]);
    std::memcpy(image.data.get(), texels.data(), texels.size());
    ASSERT_TRUE(saveImageFile(path, image));
}

std::vector<uint8_t> solid(uint32_t width, uint32_t height, std::vector<uint8_t> rgba)
{
    std::vector<uint8_t> texels;
    for (uint32_t i = 0; i < width * height; ++i)
        texels.insert(texels.end(), rgba.begin(), rgba.end());
    return texels;
}

// The components of each RGBA8 texel that a format keeps, in its order.
std::vector<uint8_t> pick(const std::vector<uint8_t>& rgba, const std::vector<int>& order)
{
    std::vector<uint8_t> out;
    for (size_t t = 0; t + 3 < rgba.size(); t += 4)
        for (int c : order)
            out.push_back(rgba[t + size_t(c)]);
    return out;
}

struct FileInfo {
    uint64_t inode = 0;
    std::vector<uint8_t> bytes;
};

FileInfo fileInfo(const std::string& path)
{
    FileInfo info;
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        info.inode = uint64_t(st.st_ino);
    readFile(path, info.bytes);
    return info;
}

// A texture without this system's marks.
ImageDescriptor blackRgba4x4()
{
    ImageDescriptor image;
    image.width = image.height = 4;
    image.channels = 4;
    image.format = ImageFormat::RGBA;
    image.dataType = ImageDataType::UNSIGNED_BYTE;
    image.dataSize = 64;
    image.data.reset(new uint8_t[64]());
    return image;
}

void setModificationTime(const std::string& path, time_t seconds)
{
    const struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0);
}

time_t modificationTime(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

FileTime exactTime(const std::string& path)
{
    FileTime time;
    getFileTime(path, time);
    return time;
}

// Seconds and nanoseconds, as the file system keeps them.
void setExactTime(const std::string& path, time_t seconds, long nanoseconds)
{
    const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The stored texture hash of a target this system wrote.
std::vector<uint8_t> storedHash(const std::string& path, int32_t architecture)
{
    bool generated = false;
    uint8_t hash[16] = {};
    if (!readTextureHashInfo(path, uint32_t(architecture), generated, hash) || !generated)
        return {};
    return std::vector<uint8_t>(hash, hash + 16);
}

// Level 0 of the first face of a DDS file, located from its header alone.
std::vector<uint8_t> ddsLevel0(const std::vector<uint8_t>& file, size_t size)
{
    if (file.size() < 128)
        return {};
    const size_t start = std::memcmp(&file[84], "DX10", 4) == 0 ? 148 : 128;
    if (file.size() < start + size)
        return {};
    return std::vector<uint8_t>(file.begin() + long(start), file.begin() + long(start + size));
}

uint32_t ddsLevelCount(const std::vector<uint8_t>& file)
{
    uint32_t count = 0;
    if (file.size() >= 32)
        std::memcpy(&count, &file[28], 4);
    return count;
}

// An .astc file of the blocks, as the astcenc command reads it.
bool writeAstcFile(const std::string& path, uint32_t width, uint32_t height, const uint8_t* blocks, size_t size)
{
    std::vector<uint8_t> file = {0x13, 0xAB, 0xA1, 0x5C, 6, 6, 1};
    for (uint32_t v : {width, height, 1u}) {
        file.push_back(uint8_t(v));
        file.push_back(uint8_t(v >> 8));
        file.push_back(uint8_t(v >> 16));
    }
    file.insert(file.end(), blocks, blocks + size);
    return writeFile(path, file.data(), file.size());
}

// An unsigned 11- or 10-bit float of R11G11B10 (5-bit exponent, no sign).
float smallFloat(uint32_t bits, uint32_t mantissaBits)
{
    const uint32_t exponent = bits >> mantissaBits;
    const float mantissa = float(bits & ((1u << mantissaBits) - 1)) / float(1u << mantissaBits);
    if (exponent == 0)
        return std::ldexp(mantissa, -14);
    return std::ldexp(1.0f + mantissa, int(exponent) - 15);
}

class TextureConversionTest : public ::testing::Test {
protected:
    void TearDown() override { setParallelThreadLimit(0); }

    TextureJob makeJob(const std::vector<std::string>& sources, const std::string& target, int32_t architecture,
                       int32_t format)
    {
        TextureJob job;
        job.sourceFiles = sources;
        job.targetFile = target;
        job.architecture = architecture;
        job.format = format;
        job.disableCacheServer = true;
        return job;
    }

    // A 32 x 32 RGBA source with hard and soft alpha edges.
    std::string rgbaSource(const std::string& name = "source.png")
    {
        source = kit_test::makeImage(Fixture::cutout, 32, 32);
        writePng(dir.file(name), 32, 32, 4, source);
        return dir.file(name);
    }

    TempDir dir;
    std::vector<uint8_t> source;
};

// ---------------------------------------------------------------------------
// Every target format, read back by the independent decoders

enum class Check {
    pillow,        // Pillow reads the target file itself
    pillowBlocks,  // Pillow reads level 0's blocks under the legacy header it knows
    astcenc,       // the ASTC payload decoded by the astcenc command
    exact,         // uncompressed bytes, exactly
    halves,        // half floats within the truncation of floatToHalf
    floats,        // 32-bit floats, exactly value / 255
    r11g11b10,     // packed small floats within their precision
};

struct FormatCase {
    const char* name;
    int32_t format;
    Check check;
    std::vector<int> components;  // of the source's RGBA kept, in stored order
    PixelFormat stored;           // what level 0 holds
    const char* fourCC;           // pillowBlocks: the header Pillow reads
    double floorDb;               // compressed: PSNR over the kept components
    int maxError;                 // compressed: largest component error
};

const std::vector<FormatCase>& ddsCases()
{
    static const std::vector<FormatCase> cases = {
        {"bc1", 1, Check::pillow, {0, 1, 2}, PF_BC1, nullptr, 32.0, 45},
        {"bc3", 2, Check::pillow, {0, 1, 2, 3}, PF_BC3, nullptr, 33.0, 45},
        {"bc4", 3, Check::pillowBlocks, {0}, PF_BC4, "ATI1", 38.0, 16},
        {"bc4s", 4, Check::pillowBlocks, {0}, PF_BC4S, "ATI1", 38.0, 16},
        {"bc5", 5, Check::pillow, {0, 1}, PF_BC5, nullptr, 39.0, 16},
        {"bc5s", 6, Check::pillowBlocks, {0, 1}, PF_BC5S, "ATI2", 39.0, 16},
        {"bc6", 7, Check::pillow, {0, 1, 2}, PF_BC6, nullptr, 35.0, 36},
        {"bc7", 8, Check::pillow, {0, 1, 2, 3}, PF_BC7_A, nullptr, 35.0, 40},
        {"r8", 9, Check::exact, {0}, PF_BYTE_R8, nullptr, 0, 0},
        {"rg16", 10, Check::exact, {0, 1}, PF_BYTE_RG16, nullptr, 0, 0},
        {"rgb24 as rgba32", 11, Check::pillow, {0, 1, 2, 3}, PF_BYTE_RGBA32, nullptr, 99, 0},
        {"bgr24 as bgra32", 12, Check::exact, {2, 1, 0, 3}, PF_BYTE_BGRA32, nullptr, 0, 0},
        {"rgba32", 13, Check::pillow, {0, 1, 2, 3}, PF_BYTE_RGBA32, nullptr, 99, 0},
        {"bgra32", 14, Check::exact, {2, 1, 0, 3}, PF_BYTE_BGRA32, nullptr, 0, 0},
        {"rgba64f", 15, Check::halves, {0, 1, 2, 3}, PF_FLOAT_RGBA64, nullptr, 0, 0},
        {"rgba128f", 16, Check::floats, {0, 1, 2, 3}, PF_FLOAT_RGBA128, nullptr, 0, 0},
    };
    return cases;
}

const std::vector<FormatCase>& astcCases()
{
    static const std::vector<FormatCase> cases = {
        {"bc1", 1, Check::astcenc, {0, 1, 2}, PF_ASTC6x6, nullptr, 29.0, 110},
        {"bc3", 2, Check::astcenc, {0, 1, 2, 3}, PF_ASTC6x6_ALPHA, nullptr, 29.0, 110},
        {"bc4", 3, Check::astcenc, {0}, PF_ASTC6x6, nullptr, 29.0, 110},
        {"bc4s", 4, Check::astcenc, {0}, PF_ASTC6x6, nullptr, 29.0, 110},
        {"bc5", 5, Check::astcenc, {0, 1}, PF_ASTC6x6, nullptr, 29.0, 110},
        {"bc5s", 6, Check::astcenc, {0, 1}, PF_ASTC6x6, nullptr, 29.0, 110},
        {"bc6", 7, Check::r11g11b10, {0, 1, 2}, PF_FLOAT_R11G11B10, nullptr, 0, 0},
        {"bc7", 8, Check::astcenc, {0, 1, 2, 3}, PF_ASTC6x6_ALPHA, nullptr, 29.0, 110},
        {"r8", 9, Check::exact, {0}, PF_BYTE_R8, nullptr, 0, 0},
        {"rg16", 10, Check::exact, {0, 1}, PF_BYTE_RG16, nullptr, 0, 0},
        {"rgb24", 11, Check::exact, {0, 1, 2}, PF_BYTE_RGB24, nullptr, 0, 0},
        {"bgr24", 12, Check::exact, {2, 1, 0}, PF_BYTE_BGR24, nullptr, 0, 0},
        {"rgba32", 13, Check::exact, {0, 1, 2, 3}, PF_BYTE_RGBA32, nullptr, 0, 0},
        {"bgra32", 14, Check::exact, {2, 1, 0, 3}, PF_BYTE_BGRA32, nullptr, 0, 0},
        {"rgba64f", 15, Check::halves, {0, 1, 2, 3}, PF_FLOAT_RGBA64, nullptr, 0, 0},
        {"rgba128f", 16, Check::floats, {0, 1, 2, 3}, PF_FLOAT_RGBA128, nullptr, 0, 0},
    };
    return cases;
}

class EveryFormatTest : public TextureConversionTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(EveryFormatTest, WrittenTargetsDecodeIndependentlyWithinTheFormatsError)
{
    const int32_t architecture = GetParam();
    const std::vector<FormatCase>& cases = architecture == kDds ? ddsCases() : astcCases();
    const std::string sourcePath = rgbaSource();
    const uint32_t size = 32;
    const size_t texels = size_t(size) * size;

    // Level 0 of every target as RGBA8 for the image decoders, or its raw bytes.
    std::vector<std::string> decodePaths;
    std::vector<size_t> decodeIndex(cases.size(), SIZE_MAX);
    std::vector<std::vector<uint8_t>> level0(cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const FormatCase& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string target = dir.file("t" + std::to_string(i) + (architecture == kDds ? ".dds" : ".ast"));
        TextureJob job = makeJob({sourcePath}, target, architecture, c.format);
        CapturingLogSink log;
        ASSERT_TRUE(convertTexture(job, true)) << log.all();
        EXPECT_EQ(job.numMipmaps, 3);  // 32, 16, 8, 4
        EXPECT_EQ(job.textureType, TextureType::TYPE_2D);

        const uint64_t level0Size = PixelFormatUtil::getMemorySize(size, size, c.stored);
        // Every target reads back: it may be the source of a later conversion.
        const LoadedImage image = loadImageFile(target, false);
        ASSERT_TRUE(image.ownsData());
        EXPECT_EQ(image.mipCount, 3u);
        if (architecture == kDds) {
            std::vector<uint8_t> file;
            ASSERT_TRUE(readFile(target, file));
            EXPECT_EQ(ddsLevelCount(file), 4u);
            level0[i] = ddsLevel0(file, level0Size);
        } else {
            ASSERT_GE(image.dataSize, level0Size);
            level0[i].assign(image.data.get(), image.data.get() + level0Size);
        }
        ASSERT_EQ(level0[i].size(), level0Size);

        if (c.check == Check::pillow) {
            decodeIndex[i] = decodePaths.size();
            decodePaths.push_back(target);
        } else if (c.check == Check::pillowBlocks) {
            decodeIndex[i] = decodePaths.size();
            decodePaths.push_back(target + ".legacy.dds");
            ASSERT_TRUE(kit_test::writeBlockDds(decodePaths.back(), size, size, c.fourCC, 0, level0[i]));
        } else if (c.check == Check::astcenc) {
            const std::string name = target + ".astc";
            ASSERT_TRUE(writeAstcFile(name, size, size, level0[i].data(), level0[i].size()));
            std::string output;
            ASSERT_EQ(
                runCommand("astcenc -dl " + shellQuote(name) + " " + shellQuote(name + ".png") + " -silent", &output),
                0)
                << output;
            decodeIndex[i] = decodePaths.size();
            decodePaths.push_back(name + ".png");
        }
    }

    const std::vector<std::vector<uint8_t>> decoded = kit_test::pillowDecode(decodePaths);
    for (size_t i = 0; i < cases.size(); ++i) {
        const FormatCase& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> expected = pick(source, c.components);
        switch (c.check) {
        case Check::pillow:
        case Check::pillowBlocks:
        case Check::astcenc: {
            const std::vector<uint8_t>& rgba = decoded[decodeIndex[i]];
            ASSERT_EQ(rgba.size(), texels * 4) << "the decoder could not read " << decodePaths[decodeIndex[i]];
            const std::vector<uint8_t> got = pick(rgba, c.components);
            const std::vector<uint8_t> want = pick(source, c.components);
            // As RGBA8 with the missing components equal, for the shared measures.
            // The colour of a transparent texel is no part of a format with alpha.
            const bool keepsAlpha = c.components.size() == 4;
            std::vector<uint8_t> a(texels * 4, 0), b(texels * 4, 0);
            uint32_t mask = 0;
            for (size_t t = 0; t < texels; ++t)
                for (size_t k = 0; k < c.components.size(); ++k) {
                    mask |= 1u << k;
                    if (keepsAlpha && k < 3 && source[t * 4 + 3] == 0)
                        continue;
                    a[t * 4 + k] = got[t * c.components.size() + k];
                    b[t * 4 + k] = want[t * c.components.size() + k];
                }
            EXPECT_GE(kit_test::psnr8(a, b, mask), c.floorDb);
            EXPECT_LE(kit_test::maxDiff8(a, b, mask), c.maxError);
            break;
        }
        case Check::exact: EXPECT_EQ(level0[i], expected); break;
        case Check::halves:
        case Check::floats: {
            for (size_t k = 0; k < expected.size(); ++k) {
                const float want = float(expected[k]) / 255.0f;
                float got;
                if (c.check == Check::floats) {
                    std::memcpy(&got, &level0[i][k * 4], 4);
                    ASSERT_EQ(got, want) << k;
                } else {
                    uint16_t half;
                    std::memcpy(&half, &level0[i][k * 2], 2);
                    got = halfToFloat(half);
                    ASSERT_LE(got, want) << k;  // truncated, never rounded up
                    ASSERT_LE(want - got, 1.0f / 1024.0f) << k;
                }
            }
            break;
        }
        case Check::r11g11b10:
            for (size_t t = 0; t < texels; ++t) {
                uint32_t packed;
                std::memcpy(&packed, &level0[i][t * 4], 4);
                const float rgb[3] = {smallFloat(packed & 0x7FF, 6), smallFloat((packed >> 11) & 0x7FF, 6),
                                      smallFloat(packed >> 22, 5)};
                for (int k = 0; k < 3; ++k) {
                    const float want = float(source[t * 4 + size_t(k)]) / 255.0f;
                    ASSERT_NEAR(rgb[k], want, want / 32.0f + 1e-4f) << "texel " << t << " component " << k;
                }
            }
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Architectures, EveryFormatTest, ::testing::Values(kDds, kAstc),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                             return std::string(info.param == kDds ? "dds" : "astc");
                         });

TEST_F(TextureConversionTest, AutomaticFormatsAndTheDdsReplacementOf24BitFormats)
{
    const std::string rgba = rgbaSource();
    writePng(dir.file("grey.png"), 8, 8, 1, std::vector<uint8_t>(64, 77));
    writePng(dir.file("rgb.png"), 8, 8, 3, std::vector<uint8_t>(192, 99));
    struct Case {
        std::string source;
        int32_t architecture, format, resolved;
        const char* warning;
    };
    const Case cases[] = {
        {rgba, kDds, 0, 8, nullptr},
        {dir.file("grey.png"), kDds, 0, 3, nullptr},
        {dir.file("rgb.png"), kAstc, 0, 1, nullptr},
        {rgba, kDds, 11, 13, "Warning: The RGB24 format is not supported by DDS, replacing with RGBA32\n"},
        {rgba, kDds, 12, 14, "Warning: The BGR24 format is not supported by DDS, replacing with BGRA32\n"},
        {rgba, kAstc, 11, 11, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source + " format " + std::to_string(c.format));
        TextureJob job = makeJob({c.source}, dir.file("auto") + (c.architecture == kDds ? ".dds" : ".ast"),
                                 c.architecture, c.format);
        job.ignoreTimestamp = true;
        job.ignoreHash = true;
        CapturingLogSink log;
        ASSERT_TRUE(convertTexture(job, true)) << log.all();
        EXPECT_EQ(job.format, c.resolved);
        EXPECT_EQ(log.all(), c.warning ? c.warning : "");
    }
}

// ---------------------------------------------------------------------------
// Up to date, protected and replaced targets

TEST_F(TextureConversionTest, UpToDateByTimeThenByHashThenConvertedAgain)
{
    const std::string sourcePath = rgbaSource();
    const std::string target = dir.file("t.dds");
    TextureJob first = makeJob({sourcePath}, target, kDds, 13);
    CapturingLogSink log;
    ASSERT_TRUE(convertTexture(first, true)) << log.all();
    const FileInfo written = fileInfo(target);

    // Equal times are no proof: the hash finds the target up to date, and it is
    // given the time of now, so that the next run is up to date by time.
    const time_t past = time(nullptr) - 1000;
    setModificationTime(sourcePath, past);
    setModificationTime(target, past);
    TextureJob equal = makeJob({sourcePath}, target, kDds, 13);
    ConversionStageTimes equalTimes;
    ASSERT_TRUE(convertTexture(equal, true, &equalTimes)) << log.all();
    EXPECT_GT(equalTimes.hash, 0.0);
    EXPECT_EQ(fileInfo(target).inode, written.inode);
    EXPECT_GE(modificationTime(target), time(nullptr) - 60);
    TextureJob byTime = makeJob({sourcePath}, target, kDds, 13);
    ConversionStageTimes byTimeTimes;
    ASSERT_TRUE(convertTexture(byTime, true, &byTimeTimes)) << log.all();
    EXPECT_EQ(byTimeTimes.hash, 0.0);
    EXPECT_EQ(fileInfo(target).inode, written.inode);

    // A touched source with the same content: the hash finds the target up to date.
    setModificationTime(sourcePath, modificationTime(target) + 10);
    TextureJob byHash = makeJob({sourcePath}, target, kDds, 13);
    ASSERT_TRUE(convertTexture(byHash, true)) << log.all();
    EXPECT_EQ(fileInfo(target).inode, written.inode);

    // ignoreHash rewrites the same bytes.
    TextureJob forced = makeJob({sourcePath}, target, kDds, 13);
    forced.ignoreHash = true;
    ASSERT_TRUE(convertTexture(forced, true)) << log.all();
    EXPECT_NE(fileInfo(target).inode, written.inode);
    EXPECT_EQ(fileInfo(target).bytes, written.bytes);

    // Other texels: a new hash and new bytes.
    const std::vector<uint8_t> oldHash = storedHash(target, kDds);
    ASSERT_EQ(oldHash.size(), 16u);
    source[0] ^= 0xFF;
    writePng(sourcePath, 32, 32, 4, source);
    setModificationTime(sourcePath, modificationTime(target) + 20);
    TextureJob changed = makeJob({sourcePath}, target, kDds, 13);
    ASSERT_TRUE(convertTexture(changed, true)) << log.all();
    EXPECT_NE(fileInfo(target).bytes, written.bytes);
    EXPECT_NE(storedHash(target, kDds), oldHash);
    EXPECT_EQ(log.all(), "");
}

// Every file the target depends on: a change of any of them after the target
// was written, by less than a second too, converts the texture again.
TEST_F(TextureConversionTest, AChangeOfAnyInputAfterTheTargetConvertsAgain)
{
    const time_t written = time(nullptr) - 1000;
    struct Case {
        const char* name;
        const char* changed;  // the file that is newer than the target afterwards
        time_t seconds;       // by this much
        long nanoseconds;
        std::function<void(const std::string& folder, TextureJob& job)> change;
    };
    // A solid source; a normal map of two normals in a checkerboard, flat for 128.
    const auto rewrite = [this](const std::string& folder, bool normalMap, uint8_t value) {
        if (!normalMap) {
            writePng(folder + "/wall_specular.png", 32, 32, 3, solid(32, 32, {value, 90, 60}));
            return;
        }
        std::vector<uint8_t> texels;
        for (uint32_t i = 0; i < 32 * 32; ++i)
            texels.insert(texels.end(), {uint8_t(((i ^ (i >> 5)) & 1) ? value : 255 - value), 128, 200});
        writePng(folder + "/wall_normal.png", 32, 32, 3, texels);
    };
    const auto newSource = [&](const std::string& folder, TextureJob&) { rewrite(folder, false, 30); };
    const auto noMipLevels = [](const std::string&, TextureJob& job) {
        job.numMipmaps = 0;
        job.roughnessChannel = RoughnessChannel::NONE;
    };
    const auto newNormalMap = [&](const std::string& folder, TextureJob&) { rewrite(folder, true, 250); };
    const auto twoMipLevels = [](const std::string&, TextureJob& job) { job.numMipmaps = 2; };
    // Saved in the clock tick the target was written in, an input has the
    // target's very time: equal times prove nothing.
    const Case cases[] = {
        {"source saved 0.8 s after the target", "wall_specular.png", 0, 800000000, newSource},
        {"metadata file asks for no mip levels", "wall.mxm", 10, 0, noMipLevels},
        {"associated normal map edited", "wall_normal.png", 10, 0, newNormalMap},
        {"DDS file whose settings the job takes", "wall.dds", 10, 0, twoMipLevels},
        {"source saved at the target's time", "wall_specular.png", 0, 0, newSource},
        {"metadata file saved at the target's time", "wall.mxm", 0, 0, noMipLevels},
        {"associated normal map saved at the target's time", "wall_normal.png", 0, 0, newNormalMap},
        {"DDS file saved at the target's time", "wall.dds", 0, 0, twoMipLevels},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = dir.file(c.name);
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        rewrite(folder, false, 200);
        rewrite(folder, true, 128);
        ASSERT_TRUE(writeFile(folder + "/wall.mxm", "<metadata/>"));
        ASSERT_TRUE(writeFile(folder + "/wall.dds", "settings"));
        const auto job = [&folder, this]() {
            TextureJob made = makeJob({folder + "/wall_specular.png"}, folder + "/wall.ast", kAstc, 1);
            made.roughnessChannel = RoughnessChannel::R;
            made.associatedNormalMap = folder + "/wall_normal.png";
            made.metadataFile = folder + "/wall.mxm";
            made.settingsDdsFile = folder + "/wall.dds";
            return made;
        };
        TextureJob first = job();
        CapturingLogSink log;
        ASSERT_TRUE(convertTexture(first, true)) << log.all();
        for (const char* name : {"wall_specular.png", "wall_normal.png", "wall.mxm", "wall.dds"})
            setExactTime(folder + "/" + name, written - 10, 0);
        setExactTime(folder + "/wall.ast", written, 0);
        const FileInfo before = fileInfo(folder + "/wall.ast");

        TextureJob changed = job();
        c.change(folder, changed);
        setExactTime(folder + "/" + c.changed, written + c.seconds, c.nanoseconds);
        TextureJob reference = changed;
        reference.targetFile = folder + "/reference.ast";
        ASSERT_TRUE(convertTexture(reference, true)) << log.all();
        ASSERT_TRUE(convertTexture(changed, true)) << log.all();
        const FileInfo after = fileInfo(folder + "/wall.ast");
        EXPECT_NE(after.inode, before.inode);
        EXPECT_NE(after.bytes, before.bytes);
        EXPECT_EQ(after.bytes, fileInfo(reference.targetFile).bytes);
        EXPECT_EQ(log.all(), "");
    }
}

// An input touched without a change: nothing is written, and the target is
// given the time of now so that the next run is up to date without a look inside.
TEST_F(TextureConversionTest, AHashSkipMakesTheTargetUpToDateByTime)
{
    const std::string sourcePath = rgbaSource();
    const std::string target = dir.file("t.dds");
    const std::string metadata = dir.file("t.mxm");
    ASSERT_TRUE(writeFile(metadata, "<metadata/>"));
    TextureJob first = makeJob({sourcePath}, target, kDds, 13);
    first.metadataFile = metadata;
    CapturingLogSink log;
    ASSERT_TRUE(convertTexture(first, true)) << log.all();
    const FileInfo written = fileInfo(target);
    const time_t past = time(nullptr) - 1000;
    setModificationTime(sourcePath, past);
    setModificationTime(target, past + 10);
    setModificationTime(metadata, past + 20);

    const auto convertTimed = [&](ConversionStageTimes& times) {
        TextureJob job = makeJob({sourcePath}, target, kDds, 13);
        job.metadataFile = metadata;
        return convertTexture(job, true, &times);
    };
    ConversionStageTimes byHash;
    ASSERT_TRUE(convertTimed(byHash)) << log.all();
    EXPECT_GT(byHash.hash, 0.0);
    EXPECT_EQ(byHash.save, 0.0);
    EXPECT_EQ(fileInfo(target).inode, written.inode);
    EXPECT_EQ(fileInfo(target).bytes, written.bytes);
    EXPECT_GE(modificationTime(target), time(nullptr) - 60);

    ConversionStageTimes byTime;
    ASSERT_TRUE(convertTimed(byTime)) << log.all();
    EXPECT_EQ(byTime.hash, 0.0);
    EXPECT_EQ(fileInfo(target).inode, written.inode);
    EXPECT_EQ(log.all(), "");

    // With ignoreHash a touched input is written again as before.
    setModificationTime(metadata, time(nullptr) + 100);
    TextureJob forced = makeJob({sourcePath}, target, kDds, 13);
    forced.metadataFile = metadata;
    forced.ignoreHash = true;
    ASSERT_TRUE(convertTexture(forced, true)) << log.all();
    EXPECT_NE(fileInfo(target).inode, written.inode);
}

TEST_F(TextureConversionTest, AnUpToDateTargetStillNeedsItsSourcesToLoad)
{
    const std::string sourcePath = rgbaSource();
    const std::string target = dir.file("t.dds");
    TextureJob first = makeJob({sourcePath}, target, kDds, 13);
    CapturingLogSink log;
    ASSERT_TRUE(convertTexture(first, true)) << log.all();
    // A source that is no image: the time test does not look inside it, the load does.
    writeFile(sourcePath, "not an image");
    setModificationTime(sourcePath, modificationTime(target) - 10);
    TextureJob again = makeJob({sourcePath}, target, kDds, 13);
    EXPECT_FALSE(convertTexture(again, true));
    EXPECT_EQ(log.all(), "Error: Failed to load source image file: " + sourcePath + ".\n");
}

// A source the system cannot open: the error line says why, in its words.
TEST_F(TextureConversionTest, ASourceThatCannotBeOpenedIsReportedWithTheSystemsReason)
{
    const std::string sourcePath = rgbaSource();
    struct Case {
        std::string path;
        int injected;  // 0: none
        const char* reason;
    } cases[] = {
        {sourcePath, EMFILE, "Too many open files"},
        {sourcePath, EACCES, "Permission denied"},
        {dir.file("gone.png"), 0, "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        osInjectOpenFailure(c.path, c.injected);
        TextureJob job = makeJob({c.path}, dir.file("t.dds"), kDds, 13);
        CapturingLogSink log;
        const bool converted = convertTexture(job, true);
        osInjectOpenFailure(c.path, 0);
        EXPECT_FALSE(converted);
        EXPECT_EQ(log.all(), "Error: Failed to load source image file: " + c.path + " (" + c.reason + ").\n");
    }
}

// Another tool's texture, and a texture of the other container under the
// target's name, which no conversion writes there whatever its marks.
struct Foreign {
    const char* name;
    const char* target;
    int32_t architecture;
    bool (*write)(const std::string&, const ImageDescriptor&, const BeforeCommit&);
    bool marked;

    bool writeTo(const std::string& path) const
    {
        ImageDescriptor image = blackRgba4x4();
        image.hasSourceHash = marked ? 1 : 0;
        return write(path, image, {});
    }
};

const Foreign kForeigns[] = {
    {"dds of another tool", "foreign.dds", kDds, writeDdsFile, false},
    {"container of ours named .dds", "container.dds", kDds, writeMx2dFile, true},
    {"dds of ours named .ast", "dds.ast", kAstc, writeDdsFile, true},
};

TEST_F(TextureConversionTest, AForeignTargetIsProtectedUnlessOverwritingIsAllowed)
{
    const std::string sourcePath = rgbaSource();
    for (const Foreign& foreign : kForeigns) {
        SCOPED_TRACE(foreign.name);
        const std::string target = dir.file(foreign.target);
        ASSERT_TRUE(foreign.writeTo(target));
        const FileInfo before = fileInfo(target);
        TextureJob job = makeJob({sourcePath}, target, foreign.architecture, 13);
        CapturingLogSink log;
        ASSERT_TRUE(convertTexture(job, true)) << log.all();
        EXPECT_EQ(log.all(), "Warning: skipping conversion to prevent overwriting non-generated target file.\n");
        EXPECT_EQ(fileInfo(target).bytes, before.bytes);
        EXPECT_EQ(job.format, kTargetFormatRgba32);

        // Replaced once it is older than the source (a newer one counts as up to date).
        setModificationTime(target, modificationTime(sourcePath) - 10);
        TextureJob allowed = makeJob({sourcePath}, target, foreign.architecture, 13);
        allowed.overwriteNonGenerated = true;
        log.lines.clear();
        ASSERT_TRUE(convertTexture(allowed, true)) << log.all();
        EXPECT_EQ(log.all(), "");
        EXPECT_EQ(storedHash(target, foreign.architecture).size(), 16u);
    }
}

// A protected target keeps its time too, on every path that dates a target of
// ours: newer than its inputs, as old as they are (ours would be given the time
// of now), and with a settings file changed or gone since the job read it
// (ours would be dated below the change).
TEST_F(TextureConversionTest, AProtectedForeignTargetIsNeverDated)
{
    const time_t past = time(nullptr) - 1000;
    struct Case {
        const char* name;
        time_t targetAt;  // from past, where the inputs are
        std::function<void(const std::string& metadata)> afterTheJobIsMade;
    };
    const auto nothing = [](const std::string&) {};
    const auto saved = [past](const std::string& metadata) { setModificationTime(metadata, past + 5); };
    const auto gone = [](const std::string& metadata) { ASSERT_EQ(std::remove(metadata.c_str()), 0); };
    const Case cases[] = {
        {"newer than its inputs", 10, nothing},
        {"as old as its inputs", 0, nothing},
        {"newer, the settings file saved since it was read", 10, saved},
        {"as old, the settings file saved since it was read", 0, saved},
        {"newer, the settings file gone since it was read", 10, gone},
    };
    const std::string sourcePath = rgbaSource();
    setModificationTime(sourcePath, past);
    for (const Foreign& foreign : kForeigns) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(foreign.name) + ", " + c.name);
            const std::string target = dir.file(foreign.target);
            const std::string metadata = dir.file("foreign.mxm");
            ASSERT_TRUE(foreign.writeTo(target));
            ASSERT_TRUE(writeFile(metadata, "<metadata/>"));
            setModificationTime(metadata, past);
            setModificationTime(target, past + c.targetAt);
            const FileInfo before = fileInfo(target);
            TextureJob job = makeJob({sourcePath}, target, foreign.architecture, 13);
            job.metadataFile = metadata;
            job.metadataFileState = SettingsFileState::of(metadata);
            c.afterTheJobIsMade(metadata);
            CapturingLogSink log;
            ASSERT_TRUE(convertTexture(job, true)) << log.all();
            EXPECT_EQ(log.all(), "Warning: skipping conversion to prevent overwriting non-generated target file.\n");
            EXPECT_EQ(fileInfo(target).inode, before.inode);
            EXPECT_EQ(fileInfo(target).bytes, before.bytes);
            const FileTime kept = exactTime(target);
            EXPECT_EQ(kept.seconds, past + c.targetAt);
            EXPECT_EQ(kept.nanoseconds, 0u);
        }
    }
}

TEST_F(TextureConversionTest, ATargetThatIsNoTextureIsReplaced)
{
    const std::string sourcePath = rgbaSource();
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0755), 0);
    // What may stand in a target's place: the entry itself is replaced by the
    // texture, never what a link leads to.
    struct Junk {
        const char* name;
        std::function<bool(const std::string&)> make;
    };
    const Junk junks[] = {
        {"text", [](const std::string& path) { return writeFile(path, std::string(200, 'x')); }},
        {"fifo", [](const std::string& path) { return mkfifo(path.c_str(), 0644) == 0; }},
        {"dangling link", [](const std::string& path) { return symlink("nowhere", path.c_str()) == 0; }},
        {"link loop", [&](const std::string& path) { return symlink(path.c_str(), path.c_str()) == 0; }},
        {"link to a folder",
         [&](const std::string& path) { return symlink(dir.file("folder").c_str(), path.c_str()) == 0; }},
    };
    for (const Junk& junk : junks) {
        for (int32_t architecture : {kDds, kAstc}) {
            SCOPED_TRACE(std::string(junk.name) + (architecture == kDds ? " dds" : " ast"));
            const std::string target = dir.file(std::string(junk.name) + (architecture == kDds ? ".dds" : ".ast"));
            ASSERT_TRUE(junk.make(target));
            // Newer than the source where it has a time, and still no converted texture.
            if (std::string(junk.name) == "text")
                setModificationTime(target, modificationTime(sourcePath) + 10);
            TextureJob job = makeJob({sourcePath}, target, architecture, 13);
            CapturingLogSink log;
            ASSERT_TRUE(convertTexture(job, true)) << log.all();
            struct stat st;
            ASSERT_EQ(lstat(target.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(storedHash(target, architecture).size(), 16u);
            // One warning, no error line in a run that ends without errors.
            EXPECT_EQ(log.all(), "Warning: The target file '" + target + "' is not a texture and will be replaced.\n");
        }
    }
    EXPECT_EQ(rmdir(dir.file("folder").c_str()), 0);  // still there, and empty
}

// A target that is there but cannot be read may be anybody's: its texture
// fails, saying which file and why, and the file stays as it was, whether it
// would have been protected, rewritten or found up to date.
TEST_F(TextureConversionTest, ATargetThatCannotBeReadFailsItsTextureAndIsLeftAsItIs)
{
    const std::string sourcePath = rgbaSource();
    const std::string foreign = dir.file("foreign.dds");
    ASSERT_TRUE(writeDdsFile(foreign, blackRgba4x4()));
    const std::string current = dir.file("current.ast");
    TextureJob first = makeJob({sourcePath}, current, kAstc, 13);
    ASSERT_TRUE(convertTexture(first, true));
    const std::string stale = dir.file("stale.dds");
    TextureJob second = makeJob({sourcePath}, stale, kDds, 13);
    ASSERT_TRUE(convertTexture(second, true));
    setModificationTime(stale, modificationTime(sourcePath) - 10);  // to be converted again
    struct Target {
        std::string path;
        int32_t architecture;
    };
    const Target targets[] = {{foreign, kDds}, {current, kAstc}, {stale, kDds}};
    for (const testing_support::FileFailure& failure : testing_support::fileFailures()) {
        for (const Target& target : targets) {
            SCOPED_TRACE(target.path + " " + failure.reason);
            const FileInfo before = fileInfo(target.path);
            const time_t time = modificationTime(target.path);
            TextureJob job = makeJob({sourcePath}, target.path, target.architecture, 13);
            job.ignoreHash = true;
            CapturingLogSink log;
            osInjectOpenFailure(target.path, failure.error);
            const bool converted = convertTexture(job, true);
            osInjectOpenFailure(target.path, 0);
            EXPECT_FALSE(converted);
            EXPECT_EQ(log.all(), "Error: Can't read the target file '" + target.path + "' (" + failure.reason + ").\n");
            EXPECT_EQ(fileInfo(target.path).bytes, before.bytes);
            EXPECT_EQ(fileInfo(target.path).inode, before.inode);
            EXPECT_EQ(modificationTime(target.path), time);
        }
    }
}

// A target of ours cut short or grown is no longer up to date, by time or by
// hash: it is written again without -ignoreHash.
TEST_F(TextureConversionTest, ADamagedTargetOfOursIsRewritten)
{
    const std::string sourcePath = rgbaSource();
    struct Damage {
        const char* name;
        int64_t change;  // bytes added (or removed, below zero), 0: the header alone
    };
    const Damage damages[] = {{"one byte short", -1}, {"header only", 0}, {"one byte more", 1}};
    for (int32_t architecture : {kDds, kAstc}) {
        const std::string target = dir.file(architecture == kDds ? "t.dds" : "t.ast");
        TextureJob first = makeJob({sourcePath}, target, architecture, 13);
        CapturingLogSink log;
        ASSERT_TRUE(convertTexture(first, true)) << log.all();
        const std::vector<uint8_t> written = fileInfo(target).bytes;
        const size_t header = architecture == kDds ? 128 : 80;
        for (const Damage& damage : damages) {
            // Newer than the source, or older with the same texels (the hash would call it up to date).
            for (int age : {10, -10}) {
                SCOPED_TRACE(std::string(damage.name) + (architecture == kDds ? " dds " : " ast ") +
                             std::to_string(age));
                std::vector<uint8_t> bytes(written.begin(), written.begin() + long(header));
                if (damage.change != 0) {
                    bytes = written;
                    bytes.resize(size_t(int64_t(written.size()) + damage.change));
                }
                ASSERT_TRUE(writeFile(target, bytes.data(), bytes.size()));
                setModificationTime(target, modificationTime(sourcePath) + age);
                TextureJob again = makeJob({sourcePath}, target, architecture, 13);
                log.lines.clear();
                ASSERT_TRUE(convertTexture(again, true)) << log.all();
                EXPECT_EQ(log.all(), "Warning: The target file '" + target + "' is damaged and will be rewritten.\n");
                EXPECT_EQ(fileInfo(target).bytes, written);
            }
        }
        // A fixed header of ours that the readers refuse, the size unchanged.
        // DDS: a 16-bit pixel format, an unknown FourCC; container: format row 44, data type 9.
        const std::vector<std::pair<size_t, uint32_t>> headers =
            architecture == kDds ? std::vector<std::pair<size_t, uint32_t>>{{88, 16}, {80, 4}}
                                 : std::vector<std::pair<size_t, uint32_t>>{{68, 44}, {76, 9}};
        for (const auto& field : headers) {
            SCOPED_TRACE(std::string(architecture == kDds ? "dds" : "ast") + " header at " +
                         std::to_string(field.first));
            std::vector<uint8_t> bytes = written;
            storeU32(&bytes[field.first], field.second);
            ASSERT_TRUE(writeFile(target, bytes.data(), bytes.size()));
            TextureJob again = makeJob({sourcePath}, target, architecture, 13);
            log.lines.clear();
            ASSERT_TRUE(convertTexture(again, true)) << log.all();
            EXPECT_EQ(log.all(), "Warning: The target file '" + target + "' is damaged and will be rewritten.\n");
            EXPECT_EQ(fileInfo(target).bytes, written);
        }
        // Whole again: up to date, without a word.
        const FileInfo whole = fileInfo(target);
        TextureJob last = makeJob({sourcePath}, target, architecture, 13);
        log.lines.clear();
        ASSERT_TRUE(convertTexture(last, true)) << log.all();
        EXPECT_EQ(log.all(), "");
        EXPECT_EQ(fileInfo(target).inode, whole.inode);
    }
}

// What a test runs between the loading of the sources and the writing of the
// target, or, through the dating seam, right before a target's time is set.
std::function<void()> duringConversion;

void runDuringConversion(const std::string&)
{
    if (duringConversion)
        duringConversion();
}

class DuringConversion {
public:
    using Install = void (*)(void (*)(const std::string&));
    explicit DuringConversion(std::function<void()> action, Install install = &setConversionInputsLoadedHookForTesting)
        : install(install)
    {
        duringConversion = std::move(action);
        install(&runDuringConversion);
    }
    ~DuringConversion()
    {
        install(nullptr);
        duringConversion = nullptr;
    }
    DuringConversion(const DuringConversion&) = delete;
    DuringConversion& operator=(const DuringConversion&) = delete;

private:
    const Install install;
};

// An input saved while its texture converts: the target written from the old
// texels, or found up to date by their hash, must not look newer than the change.
TEST_F(TextureConversionTest, AnInputSavedDuringItsConversionIsConvertedByTheNextRun)
{
    const time_t past = time(nullptr) - 1000;
    struct Case {
        const char* name;
        bool hashSkip;          // the target holds the old texels already: found up to date by hash
        time_t sourceSavedAt;   // the source's time after its change, from past
        time_t expectedTarget;  // the target's time afterwards, from past (seconds; -1: just below the source's)
    };
    // The source at past, the metadata file at past + 20.
    const Case cases[] = {
        {"written, the source saved as the newest input", false, 100, 20},
        {"written, the source saved with a time below the metadata file's", false, 10, -1},
        {"found up to date by hash, the source saved", true, 100, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sourcePath = rgbaSource(std::string(c.hashSkip ? "hash" : "write") + "_source.png");
        const std::string target = dir.file("during.dds");
        const std::string metadata = dir.file("during.mxm");
        ASSERT_TRUE(writeFile(metadata, "<metadata/>"));
        const auto job = [&]() {
            TextureJob made = makeJob({sourcePath}, target, kDds, 13);
            made.metadataFile = metadata;
            return made;
        };
        std::remove(target.c_str());
        CapturingLogSink log;
        if (c.hashSkip) {
            TextureJob first = job();
            ASSERT_TRUE(convertTexture(first, true)) << log.all();
            setModificationTime(target, past + 5);
        }
        setModificationTime(sourcePath, past);
        setModificationTime(metadata, past + 20);
        const FileInfo before = fileInfo(target);
        std::vector<uint8_t> changed = source;
        changed[0] ^= 0xFF;
        {
            DuringConversion saving([&]() {
                writePng(sourcePath, 32, 32, 4, changed);
                setModificationTime(sourcePath, past + c.sourceSavedAt);
            });
            TextureJob during = job();
            ASSERT_TRUE(convertTexture(during, true)) << log.all();
        }
        const FileTime dated = exactTime(target);
        if (c.expectedTarget >= 0) {
            EXPECT_EQ(dated.seconds, past + c.expectedTarget);
            EXPECT_EQ(dated.nanoseconds, 0u);
        } else {
            EXPECT_TRUE(dated < exactTime(sourcePath));
            EXPECT_GE(dated.seconds, past + c.sourceSavedAt - 1);
        }
        if (c.hashSkip) {
            EXPECT_EQ(fileInfo(target).bytes, before.bytes);
        }
        // Nothing was converted where the hash found the target current.
        EXPECT_EQ(log.all(), "Warning: An input of the target file '" + target + "' changed " +
                                 (c.hashSkip ? "while it was checked" : "during its conversion") +
                                 "; the next run converts it again.\n");

        // The next run converts the saved source.
        const FileInfo old = fileInfo(target);
        TextureJob next = job();
        TextureJob reference = job();
        reference.targetFile = dir.file("reference.dds");
        log.lines.clear();
        ASSERT_TRUE(convertTexture(next, true)) << log.all();
        ASSERT_TRUE(convertTexture(reference, true)) << log.all();
        EXPECT_NE(fileInfo(target).bytes, old.bytes);
        EXPECT_EQ(fileInfo(target).bytes, fileInfo(reference.targetFile).bytes);
        EXPECT_EQ(log.all(), "");
    }
}

// A settings file gone since the job was built from it: the target, written or
// found current by its hash, must be older than the inputs left, so that the
// next run converts the texture without it. The job's record of the file, not
// what is there when the conversion starts, is the baseline.
TEST_F(TextureConversionTest, ASettingsFileGoneSinceItWasReadLeavesTheTargetOlderThanTheInputsLeft)
{
    const time_t past = time(nullptr) - 1000;
    for (const bool hashSkip : {false, true}) {
        SCOPED_TRACE(hashSkip ? "found current by its hash" : "written");
        const std::string sourcePath = rgbaSource();
        const std::string target = dir.file("gone.dds");
        const std::string metadata = dir.file("gone.mxm");
        std::remove(target.c_str());
        CapturingLogSink log;
        if (hashSkip) {
            TextureJob first = makeJob({sourcePath}, target, kDds, 13);
            ASSERT_TRUE(convertTexture(first, true)) << log.all();
            setModificationTime(target, past + 5);
        }
        ASSERT_TRUE(writeFile(metadata, "<metadata/>"));
        setModificationTime(sourcePath, past);
        setModificationTime(metadata, past + 20);
        TextureJob job = makeJob({sourcePath}, target, kDds, 13);
        job.metadataFile = metadata;
        job.metadataFileState = SettingsFileState::of(metadata);
        ASSERT_EQ(std::remove(metadata.c_str()), 0);
        log.lines.clear();
        ASSERT_TRUE(convertTexture(job, true)) << log.all();
        EXPECT_EQ(log.all(), "Warning: An input of the target file '" + target + "' changed " +
                                 (hashSkip ? "while it was checked" : "during its conversion") +
                                 "; the next run converts it again.\n");
        // Just below the source, whatever part of a second the file system keeps.
        const FileTime dated = exactTime(target);
        EXPECT_TRUE(dated < exactTime(sourcePath));
        EXPECT_GE(dated.seconds, past - 1);

        // The next run, which finds the file gone, is not up to date by time.
        TextureJob next = makeJob({sourcePath}, target, kDds, 13);
        next.metadataFile = metadata;
        next.metadataFileState = SettingsFileState::of(metadata);
        ConversionStageTimes times;
        log.lines.clear();
        ASSERT_TRUE(convertTexture(next, true, &times)) << log.all();
        EXPECT_GT(times.hash, 0.0);
        EXPECT_EQ(log.all(), "");
    }
}

// A target that its hash finds current is given the time of now before its
// inputs are looked at once more: an input saved while that time is being set
// (here with a time between the old one and now, as on a file system with a
// finer clock) is seen as changed, and the next run converts the texture.
TEST_F(TextureConversionTest, AnInputSavedWhileItsTargetIsDatedIsConvertedByTheNextRun)
{
    const time_t past = time(nullptr) - 1000;
    struct Case {
        const char* name;
        bool sourceSaved;  // new texels in the source, or the metadata file saved (recorded in the job)
    };
    const Case cases[] = {{"source", true}, {"metadata", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sourcePath = rgbaSource(std::string(c.name) + ".png");
        const std::string target = dir.file(std::string(c.name) + ".dds");
        const std::string metadata = dir.file(std::string(c.name) + ".mxm");
        ASSERT_TRUE(writeFile(metadata, "<metadata/>"));
        const auto job = [&]() {
            TextureJob made = makeJob({sourcePath}, target, kDds, 13);
            made.metadataFile = metadata;
            made.metadataFileState = SettingsFileState::of(metadata);
            return made;
        };
        CapturingLogSink log;
        TextureJob first = job();
        ASSERT_TRUE(convertTexture(first, true)) << log.all();
        // Equal times: the next run takes a hash pass, which finds the target current.
        for (const std::string& path : {sourcePath, metadata, target})
            setModificationTime(path, past);
        const FileInfo before = fileInfo(target);
        const std::string saved = c.sourceSaved ? sourcePath : metadata;
        std::vector<uint8_t> changed = source;
        changed[0] ^= 0xFF;
        bool done = false;
        {
            DuringConversion saving(
                [&]() {
                    if (done)
                        return;
                    done = true;
                    if (c.sourceSaved) {
                        writePng(sourcePath, 32, 32, 4, changed);
                    } else {
                        ASSERT_TRUE(writeFile(metadata, "<metadata></metadata>"));
                    }
                    setModificationTime(saved, past + 50);
                },
                &setConversionTargetDatingHookForTesting);
            TextureJob checked = job();
            ConversionStageTimes times;
            ASSERT_TRUE(convertTexture(checked, true, &times)) << log.all();
            EXPECT_GT(times.hash, 0.0);
            EXPECT_EQ(times.save, 0.0);
        }
        ASSERT_TRUE(done);
        EXPECT_EQ(fileInfo(target).bytes, before.bytes);
        EXPECT_TRUE(exactTime(target) < exactTime(saved));
        EXPECT_EQ(log.all(), "Warning: An input of the target file '" + target +
                                 "' changed while it was checked; the next run converts it again.\n");

        // The next run looks again: by hash, and writes the new texels.
        TextureJob next = job();
        ConversionStageTimes times;
        log.lines.clear();
        ASSERT_TRUE(convertTexture(next, true, &times)) << log.all();
        EXPECT_GT(times.hash, 0.0);
        if (c.sourceSaved) {
            TextureJob reference = job();
            reference.targetFile = dir.file(std::string(c.name) + "_reference.dds");
            ASSERT_TRUE(convertTexture(reference, true)) << log.all();
            EXPECT_NE(fileInfo(target).bytes, before.bytes);
            EXPECT_EQ(fileInfo(target).bytes, fileInfo(reference.targetFile).bytes);
        }
        EXPECT_EQ(log.all(), "");
    }
}

// What a test runs right after a target is renamed into place.
std::function<void(const std::string&)> afterRename;

void runAfterRename(const std::string& target)
{
    if (afterRename)
        afterRename(target);
}

// The time that marks a target for the next run is decided and set before the
// target appears: a file that another writer puts in its place a moment later
// keeps its own time.
TEST_F(TextureConversionTest, TheTargetIsDatedBeforeItAppearsAndNoLaterFileIsDated)
{
    const time_t past = time(nullptr) - 1000;
    const std::string sourcePath = rgbaSource();
    const std::string target = dir.file("raced.dds");
    const std::string metadata = dir.file("raced.mxm");
    const std::string other = dir.file("other.dds");
    ASSERT_TRUE(writeFile(metadata, "<metadata/>"));
    setModificationTime(sourcePath, past);
    setModificationTime(metadata, past + 20);
    std::vector<uint8_t> changed = source;
    changed[0] ^= 0xFF;
    FileTime appeared;
    afterRename = [&](const std::string& renamed) {
        if (renamed != target)
            return;  // the source saved during the conversion
        appeared = exactTime(renamed);
        ASSERT_TRUE(writeFile(other, "another writer's file"));
        setModificationTime(other, past + 500);
        ASSERT_EQ(std::rename(other.c_str(), renamed.c_str()), 0);
    };
    AtomicFileWriter::setAfterRenameHookForTesting(&runAfterRename);
    CapturingLogSink log;
    {
        DuringConversion saving([&]() {
            writePng(sourcePath, 32, 32, 4, changed);
            setModificationTime(sourcePath, past + 100);
        });
        TextureJob job = makeJob({sourcePath}, target, kDds, 13);
        job.metadataFile = metadata;
        EXPECT_TRUE(convertTexture(job, true)) << log.all();
    }
    AtomicFileWriter::setAfterRenameHookForTesting(nullptr);
    afterRename = nullptr;
    EXPECT_EQ(appeared.seconds, past + 20) << "dated when it appeared";
    EXPECT_EQ(appeared.nanoseconds, 0u);
    EXPECT_EQ(testing_support::readFileText(target), "another writer's file");
    EXPECT_EQ(modificationTime(target), past + 500) << "the later file keeps its time";
    EXPECT_EQ(log.all(), "Warning: An input of the target file '" + target +
                             "' changed during its conversion; the next run converts it again.\n");
}

// The inputs that exist are the ones the time test compares: an associated
// normal map that is not there keeps no target out of date for good.
TEST_F(TextureConversionTest, TheSecondRunIsUpToDateByTimeWithTheInputsThatExist)
{
    const std::string sourcePath = rgbaSource();
    writePng(dir.file("present_normal.png"), 32, 32, 3, solid(32, 32, {128, 128, 255}));
    // Older than any target written now, also where file times keep whole seconds.
    const time_t past = time(nullptr) - 1000;
    setModificationTime(sourcePath, past);
    setModificationTime(dir.file("present_normal.png"), past);
    struct Case {
        const char* name;
        const char* associatedNormalMap;  // empty: none
    };
    const Case cases[] = {
        {"no normal map", ""},
        {"an associated normal map", "present_normal.png"},
        {"an absent associated normal map", "absent_normal.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = dir.file(std::string(c.name) + ".dds");
        const auto job = [&]() {
            TextureJob made = makeJob({sourcePath}, target, kDds, 13);
            made.roughnessChannel = RoughnessChannel::AUTOMATIC;
            if (*c.associatedNormalMap != 0)
                made.associatedNormalMap = dir.file(c.associatedNormalMap);
            return made;
        };
        CapturingLogSink log;
        TextureJob first = job();
        ASSERT_TRUE(convertTexture(first, true)) << log.all();
        const FileInfo written = fileInfo(target);
        TextureJob second = job();
        ConversionStageTimes times;
        ASSERT_TRUE(convertTexture(second, true, &times)) << log.all();
        EXPECT_EQ(times.hash, 0.0);  // decided before anything was prepared
        EXPECT_EQ(fileInfo(target).inode, written.inode);
        EXPECT_EQ(log.all(), "");
    }
}

// The file clock that the conversions read while a test sets it.
FileTime conversionNow;

FileTime readConversionNow() { return conversionNow; }

class ConversionClockAt {
public:
    explicit ConversionClockAt(FileTime now)
    {
        conversionNow = now;
        setConversionClockForTesting(&readConversionNow);
    }
    ~ConversionClockAt() { setConversionClockForTesting(nullptr); }
    ConversionClockAt(const ConversionClockAt&) = delete;
    ConversionClockAt& operator=(const ConversionClockAt&) = delete;
};

// On a file system that keeps whole seconds, or under a kernel whose stamps are
// coarse, an input saved again within the second in which a run read it keeps
// its time (imitated here by setting the time back). That run's target must not
// look newer than the input, so that the next run compares the hash and converts
// the second save. An input read two seconds after its time, when no file system
// can stamp a save with that time any more, leaves a target that the next run
// finds current by time, as before.
TEST_F(TextureConversionTest, AnInputSavedAgainInTheSecondItWasReadIsConvertedByTheNextRun)
{
    const time_t past = time(nullptr) - 1000;
    struct Case {
        const char* name;
        int32_t architecture;
        bool hashSkip;       // the target holds the first texels already, with the source's time
        bool metadataSaved;  // the metadata file recorded in the job is saved again, not the source
    };
    const Case cases[] = {
        {"dds, written", kDds, false, false},
        {"astc, written", kAstc, false, false},
        {"dds, found current by hash", kDds, true, false},
        {"astc, found current by hash", kAstc, true, false},
        {"astc, written, the metadata file saved again", kAstc, false, true},
    };
    for (const Case& c : cases) {
        for (const bool recent : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (recent ? ", read 0.4 s into the input's second" : ", read 2 s after"));
            const FileTime readAt = recent ? FileTime{past, 400000000} : FileTime{past + 2, 0};
            const std::string stem = std::string(c.name) + (recent ? " recent" : " old");
            const std::string extension = c.architecture == kDds ? ".dds" : ".ast";
            const std::string sourcePath = rgbaSource(stem + ".png");
            const std::string target = dir.file(stem + extension);
            const std::string metadata = dir.file(stem + ".mxm");
            ASSERT_TRUE(writeFile(metadata, "<metadata/>"));
            // savedAgain: the settings the metadata file holds after its second save.
            const auto job = [&](bool savedAgain) {
                TextureJob made = makeJob({sourcePath}, target, c.architecture, 1);
                if (c.metadataSaved) {
                    made.metadataFile = metadata;
                    made.metadataFileState = SettingsFileState::of(metadata);
                    made.metadataFileState.readAt = readAt;
                    if (savedAgain)
                        made.numMipmaps = 0;
                }
                return made;
            };
            CapturingLogSink log;
            if (c.hashSkip) {
                TextureJob first = job(false);
                ASSERT_TRUE(convertTexture(first, true)) << log.all();
                setExactTime(target, past, 0);
            }
            for (const std::string& path : {sourcePath, metadata})
                setExactTime(path, past, 0);
            std::vector<uint8_t> changed = source;
            changed[0] ^= 0xFF;
            {
                // The source of the metadata rows is read long after its time.
                ConversionClockAt clock(c.metadataSaved ? FileTime{past + 100, 0} : readAt);
                DuringConversion saving([&]() {
                    if (!recent)
                        return;
                    if (c.metadataSaved)
                        ASSERT_TRUE(writeFile(metadata, "<metadata><numMipmaps>0</numMipmaps></metadata>"));
                    else
                        writePng(sourcePath, 32, 32, 4, changed);
                    setExactTime(c.metadataSaved ? metadata : sourcePath, past, 0);
                });
                TextureJob during = job(false);
                ConversionStageTimes times;
                ASSERT_TRUE(convertTexture(during, true, &times)) << log.all();
                EXPECT_EQ(times.save > 0.0, !c.hashSkip);
            }
            const FileInfo before = fileInfo(target);

            TextureJob next = job(recent);
            ConversionStageTimes times;
            ASSERT_TRUE(convertTexture(next, true, &times)) << log.all();
            if (recent) {
                TextureJob reference = job(true);
                reference.targetFile = dir.file(stem + " reference" + extension);
                ASSERT_TRUE(convertTexture(reference, true)) << log.all();
                EXPECT_NE(fileInfo(target).bytes, before.bytes);
                EXPECT_EQ(fileInfo(target).bytes, fileInfo(reference.targetFile).bytes);
            } else {
                EXPECT_EQ(times.hash, 0.0) << "current by time";
                EXPECT_EQ(fileInfo(target).inode, before.inode);
            }
            EXPECT_EQ(log.all(), "");
        }
    }
}

// ---------------------------------------------------------------------------
// Cube maps, arrays and volumes

TEST_F(TextureConversionTest, CubeArrayAndVolumeSourcesKeepTheirOrder)
{
    // Each image a solid colour of its own, so the order of the target's data shows.
    std::vector<std::string> faces;
    for (uint8_t i = 0; i < 6; ++i) {
        faces.push_back(dir.file("face" + std::to_string(i) + ".png"));
        writePng(faces.back(), 16, 16, 4, solid(16, 16, {uint8_t(40 * i), uint8_t(255 - 40 * i), 7, 255}));
    }
    struct Case {
        const char* name;
        TextureType textureType;
        size_t images;
        ImageType type;
        uint32_t depth, layers, mipCount;
    };
    const Case cases[] = {
        {"cube", TextureType::CUBE, 6, IMAGE_CUBE, 1, 1, 2},
        {"array", TextureType::TYPE_2D_ARRAY, 3, IMAGE_2D_ARRAY, 1, 3, 2},
        {"volume", TextureType::TYPE_3D, 4, IMAGE_3D, 4, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> sources(faces.begin(), faces.begin() + long(c.images));
        const std::string target = dir.file(std::string(c.name) + ".dds");
        TextureJob job = makeJob(sources, target, kDds, 13);
        job.textureType = c.textureType;
        CapturingLogSink log;
        ASSERT_TRUE(convertTexture(job, true)) << log.all();

        const LoadedImage image = loadImageFile(target, false);
        ASSERT_TRUE(image.ownsData());
        EXPECT_EQ(image.imageType, c.type);
        EXPECT_EQ(image.depth, c.depth);
        EXPECT_EQ(image.layers, c.layers);
        EXPECT_EQ(image.mipCount, c.mipCount);
        std::vector<uint8_t> file;
        ASSERT_TRUE(readFile(target, file));
        if (c.type == IMAGE_3D) {
            // Level 0 holds the slices in order; level 1 averages slice pairs.
            const std::vector<uint8_t> level0 = ddsLevel0(file, 16 * 16 * 4 * 4 + 8 * 8 * 4 * 2);
            ASSERT_FALSE(level0.empty());
            for (uint32_t z = 0; z < 4; ++z)
                EXPECT_EQ(level0[size_t(z) * 16 * 16 * 4], 40 * z) << "slice " << z;
            EXPECT_NEAR(level0[16 * 16 * 4 * 4], 20, 1) << "level 1, slice 0";
        } else {
            // Face by face (layer by layer), each with its whole chain.
            const size_t chain = (16 * 16 + 8 * 8 + 4 * 4) * 4;
            const std::vector<uint8_t> data = ddsLevel0(file, chain * c.images);
            ASSERT_FALSE(data.empty());
            for (size_t i = 0; i < c.images; ++i) {
                EXPECT_EQ(data[i * chain], 40 * i) << "image " << i;
                EXPECT_EQ(data[i * chain + chain - 4], 40 * i) << "image " << i << " last level";
            }
        }
    }
}

// A volume's rows reach the target in the order the origin rule asks for, from
// either texture file and whichever way up a container holds them.
TEST_F(TextureConversionTest, VolumeSourcesAreStoredWithTheRequestedOrigin)
{
    const uint32_t width = 8, height = 4, depth = 2;
    const size_t rowBytes = width * 4, sliceBytes = rowBytes * height;
    // Texel (x, y, z), y counted from the top row: every row tells where it belongs.
    auto volume = [&](bool bottomFirst) {
        std::vector<uint8_t> texels;
        for (uint32_t z = 0; z < depth; ++z)
            for (uint32_t r = 0; r < height; ++r)
                for (uint32_t x = 0; x < width; ++x) {
                    const uint32_t y = bottomFirst ? height - 1 - r : r;
                    texels.insert(texels.end(), {uint8_t(16 * y + z), uint8_t(x), 7, 255});
                }
        return texels;
    };
    auto describe = [&](const std::vector<uint8_t>& texels, uint32_t origin) {
        ImageDescriptor image;
        image.width = width;
        image.height = height;
        image.depth = depth;
        image.imageType = IMAGE_3D;
        image.channels = 4;
        image.format = ImageFormat::RGBA;
        image.dataType = ImageDataType::UNSIGNED_BYTE;
        image.origin = origin;
        image.dataSize = uint32_t(texels.size());
        image.data.reset(new uint8_t[texels.size()]);
        std::memcpy(image.data.get(), texels.data(), texels.size());
        return image;
    };
    // DDS holds no origin: its first row is the top row.
    ASSERT_TRUE(writeDdsFile(dir.file("volume.dds"), describe(volume(false), 0)));
    ASSERT_TRUE(writeMx2dFile(dir.file("top.ast"), describe(volume(false), 0)));
    ASSERT_TRUE(writeMx2dFile(dir.file("bottom.ast"), describe(volume(true), 1)));

    for (const char* name : {"volume.dds", "top.ast", "bottom.ast"}) {
        for (const bool storeWithIdealOrigin : {false, true}) {
            SCOPED_TRACE(std::string(name) + (storeWithIdealOrigin ? " stored bottom row first" : " as it is"));
            const std::string target = dir.file("target.dds");
            TextureJob job = makeJob({dir.file(name)}, target, kDds, 13);
            job.numMipmaps = 0;
            job.ignoreTimestamp = true;
            job.storeWithIdealOrigin = storeWithIdealOrigin;  // the ideal origin of a volume is bottom left
            CapturingLogSink log;
            ASSERT_TRUE(convertTexture(job, true)) << log.all();
            EXPECT_EQ(job.textureType, TextureType::TYPE_3D);
            std::vector<uint8_t> file;
            ASSERT_TRUE(readFile(target, file));
            const std::vector<uint8_t> stored = ddsLevel0(file, sliceBytes * depth);
            ASSERT_EQ(stored.size(), sliceBytes * depth);
            for (uint32_t z = 0; z < depth; ++z)
                for (uint32_t r = 0; r < height; ++r) {
                    const uint32_t y = storeWithIdealOrigin ? height - 1 - r : r;
                    EXPECT_EQ(stored[z * sliceBytes + r * rowBytes], 16 * y + z) << "slice " << z << " row " << r;
                }
        }
    }
}

// ---------------------------------------------------------------------------
// Failures

TEST_F(TextureConversionTest, AFailedSaveLeavesTheOldTargetAndSaysWhy)
{
    const std::string sourcePath = rgbaSource();

    // No folder for the target.
    const std::string nowhere = dir.file("missing/t.dds");
    TextureJob job = makeJob({sourcePath}, nowhere, kDds, 13);
    CapturingLogSink log;
    EXPECT_FALSE(convertTexture(job, true));
    EXPECT_EQ(log.all(), "Error: Can't save dds file '" + nowhere +
                             "': cannot create a file in its folder (No such file or directory).\n"
                             "Error: Failed to save image: " +
                             nowhere + "\n");

    // A folder in the target's place: no rename replaces it, and it is not
    // announced as something that will be.
    const std::string folder = dir.file("folder.dds");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    TextureJob blocked = makeJob({sourcePath}, folder, kDds, 13);
    log.lines.clear();
    EXPECT_FALSE(convertTexture(blocked, true));
    EXPECT_EQ(log.all(), "Error: Can't save dds file '" + folder +
                             "': cannot replace the target (Is a directory).\n"
                             "Error: Failed to save image: " +
                             folder + "\n");
    EXPECT_EQ(rmdir(folder.c_str()), 0);  // still there, and empty

    // A write that fails half way, as on a full disk: the old target stays.
    const std::string target = dir.file("old.dds");
    TextureJob old = makeJob({sourcePath}, target, kDds, 13);
    ASSERT_TRUE(convertTexture(old, true)) << log.all();
    const FileInfo before = fileInfo(target);
    source[0] ^= 0xFF;
    writePng(sourcePath, 32, 32, 4, source);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    void (*previous)(int) = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    TextureJob big = makeJob({sourcePath}, target, kDds, 13);
    big.ignoreTimestamp = true;
    log.lines.clear();
    const bool ok = convertTexture(big, true);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_FALSE(ok);
    EXPECT_EQ(fileInfo(target).bytes, before.bytes);
    ASSERT_EQ(log.lines.size(), 2u) << log.all();
    EXPECT_EQ(log.lines[0].text, "Error: Can't save dds file '" + target + "': cannot write (File too large).\n");
    EXPECT_EQ(log.lines[1].text, "Error: Failed to save image: " + target + "\n");
    std::string names;
    runCommand("ls -A " + shellQuote(dir.path()), &names);
    EXPECT_EQ(names.find(".tmp"), std::string::npos) << names;
}

// Writing a target that is one of its inputs would replace that input (or,
// through a link, the name the user keeps it under) with the converted texture.
TEST_F(TextureConversionTest, ATargetThatIsOneOfItsInputsIsRefusedBeforeAnythingIsWritten)
{
    const std::string png = rgbaSource();
    // An uncompressed DDS of ours.
    TextureJob ours = makeJob({png}, dir.file("x.dds"), kDds, 13);
    CapturingLogSink log;
    ASSERT_TRUE(convertTexture(ours, true)) << log.all();
    ASSERT_TRUE(writeFile(dir.file("meta.mxm"), "<metadata/>"));
    ASSERT_EQ(symlink(dir.file("x.dds").c_str(), dir.file("symbolic.dds").c_str()), 0);
    ASSERT_EQ(link(dir.file("x.dds").c_str(), dir.file("hard.dds").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("meta.mxm").c_str(), dir.file("meta.dds").c_str()), 0);

    struct Case {
        const char* name;
        const char* target;
        const char* input;  // as the job names it
        std::function<void(TextureJob&, const std::string& input)> setInput;
    };
    const auto asSource = [&](TextureJob& job, const std::string& input) { job.sourceFiles = {input}; };
    const Case cases[] = {
        {"the source itself", "x.dds", "x.dds", asSource},
        {"a symbolic link to the source", "symbolic.dds", "x.dds", asSource},
        {"the source through a symbolic link", "x.dds", "symbolic.dds", asSource},
        {"a hard link to the source", "hard.dds", "x.dds", asSource},
        {"the source that a read finds in another case", "x.dds", "X.DDS", asSource},
        {"the second source", "x.dds", "x.dds",
         [&](TextureJob& job, const std::string& input) {
             job.sourceFiles = {png, input};
         }},
        {"a normal map", "hard.dds", "x.dds",
         [&](TextureJob& job, const std::string& input) {
             job.sourceFiles = {png};
             job.normalMapFiles = {input};
         }},
        {"the associated normal map, used or not", "x.dds", "x.dds",
         [&](TextureJob& job, const std::string& input) {
             job.sourceFiles = {png};
             job.associatedNormalMap = input;
             job.roughnessChannel = RoughnessChannel::NONE;
         }},
        {"the metadata file", "meta.dds", "meta.mxm",
         [&](TextureJob& job, const std::string& input) {
             job.sourceFiles = {png};
             job.metadataFile = input;
         }},
        {"the settings DDS", "x.dds", "x.dds",
         [&](TextureJob& job, const std::string& input) {
             job.sourceFiles = {png};
             job.settingsDdsFile = input;
             job.architecture = kAstc;
         }},
    };
    for (const Case& c : cases) {
        for (const bool ignoreTimestamp : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (ignoreTimestamp ? ", timestamps ignored" : ""));
            const FileInfo x = fileInfo(dir.file("x.dds"));
            const FileInfo meta = fileInfo(dir.file("meta.mxm"));
            TextureJob job = makeJob({}, dir.file(c.target), kDds, kTargetFormatBc7);
            c.setInput(job, dir.file(c.input));
            job.ignoreTimestamp = ignoreTimestamp;
            job.ignoreHash = true;
            log.lines.clear();
            EXPECT_FALSE(convertTexture(job, true));
            EXPECT_EQ(log.all(), "Error: The target file '" + dir.file(c.target) + "' is the input file '" +
                                     dir.file(c.input) + "' (the same file on disk); it is not written.\n");
            EXPECT_EQ(fileInfo(dir.file("x.dds")).bytes, x.bytes);
            EXPECT_EQ(fileInfo(dir.file("x.dds")).inode, x.inode);
            EXPECT_EQ(fileInfo(dir.file("meta.mxm")).bytes, meta.bytes);
            for (const char* link : {"symbolic.dds", "meta.dds"}) {
                struct stat st;
                EXPECT_TRUE(lstat(dir.file(link).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << link;
            }
            EXPECT_EQ(fileInfo(dir.file("hard.dds")).inode, x.inode);
        }
    }

    // A target spelled in another case than an input is another file: writes never fold case.
    TextureJob other = makeJob({dir.file("x.dds")}, dir.file("X.dds"), kDds, 13);
    log.lines.clear();
    EXPECT_TRUE(convertTexture(other, true)) << log.all();
    EXPECT_NE(fileInfo(dir.file("X.dds")).inode, fileInfo(dir.file("x.dds")).inode);
}

TEST_F(TextureConversionTest, MoreSkippedLevelsThanTheTextureHasIsAnError)
{
    // A DDS source with two attached levels (16, 8, 4).
    const std::string sourcePath = dir.file("mips.dds");
    {
        ImageDescriptor mips;
        mips.width = mips.height = 16;
        mips.mipCount = 2;
        mips.channels = 4;
        mips.format = ImageFormat::RGBA;
        mips.dataType = ImageDataType::UNSIGNED_BYTE;
        mips.dataSize = (256 + 64 + 16) * 4;
        mips.data.reset(new uint8_t[mips.dataSize]());
        ASSERT_TRUE(writeDdsFile(sourcePath, mips));
    }
    struct Case {
        const char* name;
        float factor;
        bool skipFirst;
        bool ok;
        uint32_t width, mipCount;
    };
    const Case cases[] = {
        {"two halvings dropped", 4.0f, false, true, 4, 0},
        {"two halvings and the first level", 4.0f, true, false, 0, 0},
        {"three halvings", 8.0f, false, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = dir.file(std::string(c.name) + ".dds");
        TextureJob job = makeJob({sourcePath}, target, kDds, 13);
        job.downScaleFactor = c.factor;
        job.skipFirstMipmap = c.skipFirst;
        CapturingLogSink log;
        EXPECT_EQ(convertTexture(job, true), c.ok) << log.all();
        if (c.ok) {
            const LoadedImage image = loadImageFile(target, false);
            EXPECT_EQ(image.width, c.width);
            EXPECT_EQ(image.mipCount, c.mipCount);
        } else {
            EXPECT_EQ(log.all(), "Error: 3 mip levels are to be skipped, but the texture has only 3.\n");
            EXPECT_EQ(getPathType(target), 0);
        }
    }
}

TEST_F(TextureConversionTest, TheAssociatedNormalMapStandsInOnlyForMapsTheJobDoesNotName)
{
    const std::string sourcePath = rgbaSource();
    writePng(dir.file("n_normal.png"), 32, 32, 3, solid(32, 32, {128, 128, 255}));
    writePng(dir.file("explicit.png"), 32, 32, 3, solid(32, 32, {128, 128, 255}));

    // Named maps and an associated one: one map per source.
    TextureJob both = makeJob({sourcePath}, dir.file("both.dds"), kDds, 13);
    both.roughnessChannel = RoughnessChannel::AUTOMATIC;
    both.normalMapFiles = {dir.file("explicit.png")};
    both.associatedNormalMap = dir.file("n_normal.png");
    CapturingLogSink log;
    ASSERT_TRUE(convertTexture(both, true)) << log.all();
    EXPECT_EQ(both.normalMapFiles, std::vector<std::string>{dir.file("explicit.png")});
    EXPECT_EQ(both.roughnessChannel, RoughnessChannel::R);

    // A missing named map is reported, even beside an associated one.
    TextureJob missing = makeJob({sourcePath}, dir.file("missing.dds"), kDds, 13);
    missing.roughnessChannel = RoughnessChannel::AUTOMATIC;
    missing.normalMapFiles = {dir.file("gone.png")};
    missing.associatedNormalMap = dir.file("n_normal.png");
    log.lines.clear();
    EXPECT_FALSE(convertTexture(missing, true));
    EXPECT_EQ(log.all(),
              "Error: Failed to load source image file: " + dir.file("gone.png") + " (No such file or directory).\n");

    // The associated map alone is appended; when it is missing, roughness is off without a word.
    TextureJob associated = makeJob({sourcePath}, dir.file("associated.dds"), kDds, 13);
    associated.roughnessChannel = RoughnessChannel::AUTOMATIC;
    associated.associatedNormalMap = dir.file("n_normal.png");
    log.lines.clear();
    ASSERT_TRUE(convertTexture(associated, true)) << log.all();
    EXPECT_EQ(associated.normalMapFiles, std::vector<std::string>{dir.file("n_normal.png")});
    EXPECT_EQ(associated.roughnessChannel, RoughnessChannel::R);

    TextureJob absent = makeJob({sourcePath}, dir.file("absent.dds"), kDds, 13);
    absent.roughnessChannel = RoughnessChannel::AUTOMATIC;
    absent.associatedNormalMap = dir.file("nothing_normal.png");
    log.lines.clear();
    ASSERT_TRUE(convertTexture(absent, true)) << log.all();
    EXPECT_EQ(log.all(), "");
    EXPECT_EQ(absent.roughnessChannel, RoughnessChannel::NONE);
}

// ---------------------------------------------------------------------------
// Settings resolved and refused before anything is stored

// A source of zero texels with mipCount levels below its top, as a DDS file (or
// any other kind the path names).
void writeBlankImage(const std::string& path, uint32_t width, uint32_t height, uint32_t channels, ImageFormat format,
                     ImageDataType type, uint32_t mipCount)
{
    ImageDescriptor image;
    image.width = width;
    image.height = height;
    image.channels = channels;
    image.format = format;
    image.dataType = type;
    image.mipCount = mipCount;
    image.dataSize = image.getMipChainSize(mipCount + 1);
    image.data.reset(new uint8_t[image.dataSize]());
    ASSERT_TRUE(saveImageFile(path, image));
}

// A DDS file of one 32-bit float channel (DXGI R32_FLOAT under a DX10 header), 4 x 4.
void writeOneFloatChannelDds(const std::string& path)
{
    std::vector<uint8_t> file(128 + 20 + 4 * 4 * 4);
    const auto put = [&file](size_t offset, uint32_t value) { std::memcpy(&file[offset], &value, 4); };
    std::memcpy(&file[0], "DDS ", 4);
    put(4, 124);
    put(8, 0x1007);  // caps, height, width, pixel format
    put(12, 4);
    put(16, 4);
    put(76, 32);
    put(80, 0x4);  // FourCC
    std::memcpy(&file[84], "DX10", 4);
    put(108, 0x1000);
    put(128, 41);  // R32_FLOAT
    put(132, 3);   // 2D
    put(140, 1);   // one element
    ASSERT_TRUE(writeFile(path, file.data(), file.size()));
}

TEST_F(TextureConversionTest, SettingsAreResolvedOrRefusedWithTheirMessagesAndWrittenBack)
{
    writePng(dir.file("rgba.png"), 32, 32, 4, solid(32, 32, {10, 20, 30, 200}));
    writePng(dir.file("grey.png"), 32, 32, 1, std::vector<uint8_t>(32 * 32, 77));
    writePng(dir.file("n.png"), 32, 32, 3, solid(32, 32, {128, 128, 255}));
    writePng(dir.file("wide_n.png"), 48, 32, 3, solid(48, 32, {128, 128, 255}));
    writeBlankImage(dir.file("mips.dds"), 32, 32, 4, ImageFormat::RGBA, ImageDataType::UNSIGNED_BYTE, 5);
    writeBlankImage(dir.file("wide.dds"), 256, 8, 4, ImageFormat::RGBA, ImageDataType::UNSIGNED_BYTE, 8);
    writeBlankImage(dir.file("rg.dds"), 32, 32, 2, ImageFormat::RG, ImageDataType::UNSIGNED_BYTE, 0);
    writeBlankImage(dir.file("rgb.hdr"), 32, 32, 3, ImageFormat::RGB, ImageDataType::SIGNED_FLOAT, 0);
    writeOneFloatChannelDds(dir.file("r32f.dds"));

    const std::string progress = "Conversion in progress.\n";
    struct Case {
        const char* name;
        const char* source;
        int32_t format;
        std::function<void(TextureJob&)> set;
        std::string log;  // everything logged, the progress line first
        int32_t resolvedFormat, numMipmaps;
        RoughnessChannel roughnessChannel;
        uint32_t width, height, mipCount;  // of the target, when written
    };
    const std::function<void(TextureJob&)> nothing = [](TextureJob&) {};
    const Case cases[] = {
        // Downscale. 256 x 8 with its whole chain: the shorter side 8 halves once while
        // above 4, so numMipmaps -1 becomes 1; factor 16 is 2^4, so the four top levels are
        // dropped: 256 >> 4 = 16 by max(1, 8 >> 4) = 1, 8 - 4 = 4 levels below.
        {"factor 16 drops four attached levels", "wide.dds", 13, [](TextureJob& j) { j.downScaleFactor = 16.0f; },
         progress, 13, 1, RoughnessChannel::NONE, 16, 1, 4},
        // 32 x 32 with 5 attached levels: numMipmaps 3 (32, 16, 8 are above 4); one level dropped.
        {"factor 2 drops an attached level", "mips.dds", 13, [](TextureJob& j) { j.downScaleFactor = 2.0f; }, progress,
         13, 3, RoughnessChannel::NONE, 16, 16, 4},
        {"factor 3 with mips", "mips.dds", 13, [](TextureJob& j) { j.downScaleFactor = 3.0f; },
         progress + "Error: Downscale factor must be power of two if mipmaps are present or to be created.\n", 13, 3,
         RoughnessChannel::NONE, 0, 0, 0},
        // Resampled instead: 32 / 3 = 10.67, + 0.5 truncated = 11, down to a multiple of 4 = 8.
        {"factor 3 without mips", "rgba.png", 13,
         [](TextureJob& j) {
             j.downScaleFactor = 3.0f;
             j.numMipmaps = 0;
         },
         progress, 13, 0, RoughnessChannel::NONE, 8, 8, 0},
        // The nearest integer is 1, which is no 2^k with k >= 1.
        {"factor 1.0005 with mips", "rgba.png", 13, [](TextureJob& j) { j.downScaleFactor = 1.0005f; },
         progress + "Error: Downscale factor must be power of two if mipmaps are present or to be created.\n", 13, 3,
         RoughnessChannel::NONE, 0, 0, 0},
        {"factor below 1", "rgba.png", 13, [](TextureJob& j) { j.downScaleFactor = 0.5f; },
         progress + "Error: Downscale factor must be >= 1.0f.\n", 13, 3, RoughnessChannel::NONE, 0, 0, 0},
        {"factor 2 on a volume", "rgba.png", 13,
         [](TextureJob& j) {
             j.sourceFiles.push_back(j.sourceFiles[0]);
             j.textureType = TextureType::TYPE_3D;
             j.downScaleFactor = 2.0f;
         },
         progress + "Error: Downscaling is not supported for 3D textures.\n", 13, 3, RoughnessChannel::NONE, 0, 0, 0},
        // Roughness: the channel must exist, a map must be loaded, and mips made.
        {"roughness g of one channel", "grey.png", 13,
         [this](TextureJob& j) {
             j.roughnessChannel = RoughnessChannel::G;
             j.normalMapFiles = {dir.file("n.png")};
         },
         progress + "Error: Selected roughness channel is not present in source image.\n", 13, 3, RoughnessChannel::G,
         0, 0, 0},
        {"roughness without a map", "rgba.png", 13, [](TextureJob& j) { j.roughnessChannel = RoughnessChannel::R; },
         progress + "Error: Roughness channel is set but no normal map image was found.\n", 13, 3, RoughnessChannel::R,
         0, 0, 0},
        {"roughness without mips", "rgba.png", 13,
         [this](TextureJob& j) {
             j.roughnessChannel = RoughnessChannel::R;
             j.numMipmaps = 0;
             j.normalMapFiles = {dir.file("n.png")};
         },
         progress + "Error: Roughness correction was enabled but no mipmaps are present or to be created.\n", 13, 0,
         RoughnessChannel::R, 0, 0, 0},
        // Automatic formats from float sources: bc6, refused below three channels before
        // the mip count is clamped.
        {"float rgb is bc6", "rgb.hdr", 0, nothing, progress, 7, 3, RoughnessChannel::NONE, 32, 32, 3},
        {"one float channel", "r32f.dds", 0, nothing,
         progress + "Error: DDS format is BC6 but image has less than three channels.\n", 7, -1, RoughnessChannel::NONE,
         0, 0, 0},
        // No format is chosen for two 8-bit channels: the source and the formats that take it are named.
        {"two byte channels", "rg.dds", 0, nothing,
         progress + "Error: Source image " + dir.file("rg.dds") +
             " has 2 channels, for which no format is chosen automatically; choose one with -format: bc5 or rg16 "
             "keep two channels.\n",
         0, -1, RoughnessChannel::NONE, 0, 0, 0},
        {"two byte channels as bc5", "rg.dds", 5, nothing, progress, 5, 3, RoughnessChannel::NONE, 32, 32, 3},
        // A normal map of another size is refused by its size, not cut to a strip's base width
        // (48 = 32 + 16 has that shape) while its source is no strip.
        {"normal map wider than its source", "rgba.png", 13,
         [this](TextureJob& j) {
             j.roughnessChannel = RoughnessChannel::R;
             j.normalMapFiles = {dir.file("wide_n.png")};
         },
         progress + "Error: Dimensions must be power of two when mipmaps are present or to be created. (wide_n.png)\n",
         13, 3, RoughnessChannel::R, 0, 0, 0},
        // The progress line names the first-mip skip even when there is nothing to skip.
        {"first mip skipped without mips", "rgba.png", 13,
         [](TextureJob& j) {
             j.skipFirstMipmap = true;
             j.numMipmaps = 0;
         },
         "Conversion in progress (first mip skipped).\n", 13, 0, RoughnessChannel::NONE, 32, 32, 0},
        {"low quality", "rgba.png", 13, [](TextureJob& j) { j.quality = TextureQuality::LOW; },
         "Conversion in progress (low quality).\n", 13, 3, RoughnessChannel::NONE, 32, 32, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = dir.file(std::string(c.name) + ".dds");
        TextureJob job = makeJob({dir.file(c.source)}, target, kDds, c.format);
        c.set(job);
        CapturingLogSink log;
        const bool written = c.width != 0;
        EXPECT_EQ(convertTexture(job, false), written);
        EXPECT_EQ(log.all(), c.log);
        EXPECT_EQ(job.format, c.resolvedFormat);
        EXPECT_EQ(job.numMipmaps, c.numMipmaps);
        EXPECT_EQ(job.roughnessChannel, c.roughnessChannel);
        const LoadedImage image = loadImageFile(target, false);
        EXPECT_EQ(image.ownsData(), written);
        if (written) {
            EXPECT_EQ(image.width, c.width);
            EXPECT_EQ(image.height, c.height);
            EXPECT_EQ(image.mipCount, c.mipCount);
        }
    }
}

// ---------------------------------------------------------------------------
// The texture hash of each kind of target

// Solid sources of 0 and 255 store exactly (0.0 and 1.0 are exact in every
// storage type, and a box filter of equal texels gives the same texel), so the
// stream of stored bytes is known without the program: texel x count. The
// words follow the target descriptor after the converter choice.
TEST_F(TextureConversionTest, TheHashCoversTheTargetDescriptorOfEveryKindOfTarget)
{
    writePng(dir.file("rgb.png"), 8, 8, 3, solid(8, 8, {255, 0, 255}));
    writePng(dir.file("rgba.png"), 8, 8, 4, solid(8, 8, {255, 0, 255, 0}));
    writePng(dir.file("grey.png"), 8, 8, 1, std::vector<uint8_t>(64, 255));
    struct Case {
        const char* name;
        std::vector<std::string> sources;
        int32_t architecture, format;
        TextureType textureType;
        TextureQuality quality;
        const char* texel;  // stored bytes of one texel, in hex
        uint64_t texels;    // stored texels of all images and levels
        uint32_t words[10];
    };
    // 8 x 8 sources, numMipmaps -1 clamped to 1 (8 halves once while above 4):
    // 64 + 16 texels per image. Half floats: 1.0 is 0x3c00, stored little-endian.
    const std::vector<std::string> rgb = {dir.file("rgb.png")};
    const std::vector<std::string> rgba = {dir.file("rgba.png")};
    const Case cases[] = {
        // bc7 keeps the source's channel count: 3 gives PF_BC7 (17), 4 PF_BC7_A (18).
        {"bc7 rgb",
         rgb,
         kDds,
         8,
         TextureType::AUTOMATIC,
         TextureQuality::STANDARD,
         "ff00ffff",
         80,
         {1, 8, 8, 1, 3, 1, 0, 1, 17, 3}},
        {"bc7 rgba",
         rgba,
         kDds,
         8,
         TextureType::AUTOMATIC,
         TextureQuality::STANDARD,
         "ff00ff00",
         80,
         {1, 8, 8, 1, 4, 1, 0, 1, 18, 3}},
        // astc: the block formats become ASTC6x6 with the row's channels: PF_ASTC6x6 (62)
        // for 3, PF_ASTC6x6_ALPHA (75) for 4.
        {"bc1 astc",
         rgb,
         kAstc,
         1,
         TextureType::AUTOMATIC,
         TextureQuality::STANDARD,
         "ff00ffff",
         80,
         {1, 8, 8, 1, 3, 1, 0, 1, 62, 3}},
        {"bc3 astc",
         rgba,
         kAstc,
         2,
         TextureType::AUTOMATIC,
         TextureQuality::STANDARD,
         "ff00ff00",
         80,
         {1, 8, 8, 1, 4, 1, 0, 1, 75, 3}},
        // bc6 stores halves (SIGNED_HALF, 6): PF_BC6 (15) on dds, R11G11B10 with
        // 3 channels (PF_FLOAT_R11G11B10, 21) on astc.
        {"bc6 dds",
         rgb,
         kDds,
         7,
         TextureType::AUTOMATIC,
         TextureQuality::STANDARD,
         "003c0000003c003c",
         80,
         {1, 8, 8, 1, 3, 1, 0, 6, 15, 3}},
        {"bc6 astc",
         rgb,
         kAstc,
         7,
         TextureType::AUTOMATIC,
         TextureQuality::STANDARD,
         "003c0000003c003c",
         80,
         {1, 8, 8, 1, 3, 1, 0, 6, 21, 3}},
        // One channel expands to (v, 0, 0, 1): PF_BC4 (11); low quality is converter quality 0.
        {"bc4 low",
         {dir.file("grey.png")},
         kDds,
         3,
         TextureType::AUTOMATIC,
         TextureQuality::LOW,
         "ff0000ff",
         80,
         {1, 8, 8, 1, 1, 1, 0, 1, 11, 0}},
        // A cube of six faces (imageType 1) and a volume of two slices (depth 2:
        // 8 x 8 x 2 + 4 x 4 x 1 texels, imageType 2), PF_BYTE_RGBA32 (5).
        {"cube",
         std::vector<std::string>(6, rgba[0]),
         kDds,
         13,
         TextureType::CUBE,
         TextureQuality::STANDARD,
         "ff00ff00",
         6 * 80,
         {1, 8, 8, 1, 4, 1, 1, 1, 5, 3}},
        {"volume",
         std::vector<std::string>(2, rgba[0]),
         kDds,
         13,
         TextureType::TYPE_3D,
         TextureQuality::STANDARD,
         "ff00ff00",
         144,
         {1, 8, 8, 2, 4, 1, 2, 1, 5, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = dir.file(std::string(c.name) + (c.architecture == kDds ? ".dds" : ".ast"));
        TextureJob job = makeJob(c.sources, target, c.architecture, c.format);
        job.textureType = c.textureType;
        job.quality = c.quality;
        CapturingLogSink log;
        ASSERT_TRUE(convertTexture(job, true)) << log.all();

        std::string words;
        for (uint32_t word : c.words)
            words += " " + std::to_string(word);
        std::string expected;
        const std::string md5 =
            "import hashlib, struct, sys; a = sys.argv; print(hashlib.md5(bytes.fromhex(a[1]) * "
            "int(a[2]) + struct.pack('<10I', *map(int, a[3:]))).hexdigest())";
        ASSERT_EQ(runCommand(std::string(testing_support::kPython) + " -c " + shellQuote(md5) + " " + c.texel + " " +
                                 std::to_string(c.texels) + words,
                             &expected),
                  0);
        std::string stored;
        for (uint8_t byte : storedHash(target, c.architecture)) {
            char digits[3];
            std::snprintf(digits, sizeof(digits), "%02x", byte);
            stored += digits;
        }
        EXPECT_EQ(stored + "\n", expected);
    }
}

// ---------------------------------------------------------------------------
// Determinism

TEST_F(TextureConversionTest, SameBytesAndHashWithOneAndManyThreads)
{
    const std::string sourcePath = dir.file("photo.png");
    writePng(sourcePath, 64, 32, 4, kit_test::makeImage(Fixture::photo, 64, 32, 7));
    struct Case {
        int32_t architecture, format;
        ImageFormat stored;  // what the target file holds
        ImageDataType dataType;
    };
    const Case cases[] = {
        {kDds, 8, ImageFormat::BC7, ImageDataType::UNSIGNED_BYTE},
        {kDds, 16, ImageFormat::RGBA, ImageDataType::SIGNED_FLOAT},
        {kAstc, 8, ImageFormat::ASTC6x6, ImageDataType::UNSIGNED_BYTE},
        {kAstc, 16, ImageFormat::RGBA, ImageDataType::SIGNED_FLOAT},
    };
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.architecture) + " " + std::to_string(c.format);
        SCOPED_TRACE(name);
        std::vector<std::vector<uint8_t>> files;
        for (uint32_t threads : {1u, 8u, 1u}) {
            setParallelThreadLimit(threads);
            // A target of its own: each conversion writes one.
            const std::string target =
                dir.file(name + " " + std::to_string(files.size())) + (c.architecture == kDds ? ".dds" : ".ast");
            TextureJob job = makeJob({sourcePath}, target, c.architecture, c.format);
            job.srgb = true;
            CapturingLogSink log;
            ConversionStageTimes times;
            ASSERT_TRUE(convertTexture(job, true, &times)) << log.all();
            EXPECT_GT(times.save, 0.0);
            const LoadedImage image = loadImageFile(target, false);
            ASSERT_TRUE(image.ownsData());
            EXPECT_EQ(image.format, c.stored);
            EXPECT_EQ(image.dataType, c.dataType);
            files.emplace_back();
            ASSERT_TRUE(readFile(target, files.back()));
        }
        EXPECT_EQ(files[0], files[1]);
        EXPECT_EQ(files[0], files[2]);
    }
}

// ---------------------------------------------------------------------------
// The remote cache

class CachedConversionTest : public testing_support::HttpsServerTest<TextureConversionTest> {
protected:
    void SetUp() override
    {
        HttpsServerTest::SetUp();
        setTextureCacheBaseUrlForTesting(server.getUrl());
    }
    void TearDown() override
    {
        setTextureCacheBaseUrlForTesting("");
        TextureConversionTest::TearDown();
    }

    TextureJob cachedJob(const std::string& sourcePath, const std::string& target)
    {
        TextureJob job = makeJob({sourcePath}, target, kDds, 8);
        job.disableCacheServer = false;
        return job;
    }

    static std::string cacheKeyOf(const std::string& target)
    {
        const std::vector<uint8_t> stored = storedHash(target, kDds);
        TextureHash hash = {};
        if (stored.size() == hash.size())
            std::memcpy(hash.data(), stored.data(), hash.size());
        return makeTextureCacheKey(kDds, hash);
    }

    // The payload of a DDS target: everything after its headers.
    static std::vector<uint8_t> payloadOf(const std::string& path)
    {
        std::vector<uint8_t> file;
        readFile(path, file);
        const size_t start = file.size() >= 128 && std::memcmp(&file[84], "DX10", 4) == 0 ? 148 : 128;
        return file.size() > start ? std::vector<uint8_t>(file.begin() + long(start), file.end())
                                   : std::vector<uint8_t>();
    }
};

TEST_F(CachedConversionTest, AMissConvertsAndStoresAndTheNextConversionFetches)
{
    const std::string sourcePath = rgbaSource();
    TextureJob first = cachedJob(sourcePath, dir.file("a.dds"));
    CapturingLogSink log;
    ASSERT_TRUE(convertTexture(first, true)) << log.all();
    const std::string key = cacheKeyOf(dir.file("a.dds"));
    std::string stored;
    ASSERT_TRUE(server.lookup(key, stored));
    const std::vector<uint8_t> payload = payloadOf(dir.file("a.dds"));
    EXPECT_EQ(std::vector<uint8_t>(stored.begin(), stored.end()), payload);
    std::vector<HttpsTestServer::RequestSeen> seen = server.getRequests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/?app=texture&key=" + key);
    EXPECT_EQ(seen[1].method, "POST");

    // Elsewhere, the same texture: fetched, not encoded. Another honest encoding
    // of the same levels (the low quality) shows where the bytes came from.
    TextureJob low = makeJob({sourcePath}, dir.file("low.dds"), kDds, 8);
    low.quality = TextureQuality::LOW;
    ASSERT_TRUE(convertTexture(low, true)) << log.all();
    const std::vector<uint8_t> lowPayload = payloadOf(dir.file("low.dds"));
    ASSERT_NE(lowPayload, payload);
    const std::string marked(lowPayload.begin(), lowPayload.end());
    server.store(key, marked);
    TextureJob second = cachedJob(sourcePath, dir.file("elsewhere/b.dds"));
    ASSERT_EQ(runCommand("mkdir -p " + shellQuote(dir.file("elsewhere"))), 0);
    ASSERT_TRUE(convertTexture(second, true)) << log.all();
    EXPECT_EQ(payloadOf(dir.file("elsewhere/b.dds")), std::vector<uint8_t>(marked.begin(), marked.end()));
    EXPECT_EQ(storedHash(dir.file("elsewhere/b.dds"), kDds), storedHash(dir.file("a.dds"), kDds));
    seen = server.getRequests();
    ASSERT_EQ(seen.size(), 3u);  // one more lookup, no store
    EXPECT_EQ(seen[2].method, "GET");
    EXPECT_EQ(log.all(), "");
}

TEST_F(CachedConversionTest, UnusableAnswersAreMissesAndTheTextureIsEncoded)
{
    const std::string sourcePath = rgbaSource();
    TextureJob reference = makeJob({sourcePath}, dir.file("reference.dds"), kDds, 8);
    CapturingLogSink log;
    ASSERT_TRUE(convertTexture(reference, true)) << log.all();
    const std::vector<uint8_t> encoded = payloadOf(dir.file("reference.dds"));
    const std::string key = cacheKeyOf(dir.file("reference.dds"));

    HttpsTestServer errorPages;
    ASSERT_TRUE(errorPages.isRunning());
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* warning;
    };
    const Case cases[] = {
        {"wrong size", [&] { server.store(key, std::string(encoded.size() - 16, 'x')); },
         "Warning: The texture cache sent"},
        {"error page", [&] { server.setRedirect(errorPages.getUrl() + "?app=other&key=" + key); },
         "Warning: The texture cache answered 400"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const std::string target = dir.file(std::string(c.name) + ".dds");
        TextureJob job = cachedJob(sourcePath, target);
        log.lines.clear();
        ASSERT_TRUE(convertTexture(job, true)) << log.all();
        EXPECT_EQ(payloadOf(target), encoded);
        if (c.warning != nullptr) {
            ASSERT_EQ(log.lines.size(), 1u) << log.all();
            EXPECT_EQ(log.lines[0].text.rfind(c.warning, 0), 0u) << log.all();
        } else {
            EXPECT_EQ(log.all(), "");
        }
    }
}

// A cache that fails costs the run one wait: the first texture warns, the
// others convert without asking.
TEST_F(CachedConversionTest, AFailingCacheIsWarnedOnceAndNotAskedAgain)
{
    const std::string sourcePath = rgbaSource();
    TextureJob reference = makeJob({sourcePath}, dir.file("reference.dds"), kDds, 8);
    CapturingLogSink log;
    ASSERT_TRUE(convertTexture(reference, true)) << log.all();
    const std::vector<uint8_t> encoded = payloadOf(dir.file("reference.dds"));

    using Behaviour = HttpsTestServer::Behaviour;
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"stall", [&] { server.setBehaviour(Behaviour::stall); }},
        {"trickle", [&] { server.setTrickle(200, encoded.size()); }},
        {"garbage", [&] { server.setBehaviour(Behaviour::garbage); }},
        {"redirect to http", [&] { server.setRedirect("http://127.0.0.1:" + std::to_string(server.getPort()) + "/"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setTextureCacheBaseUrlForTesting(server.getUrl(), 1, 60 * 1000);  // a new run; the budget kept out
        c.arrange();
        const size_t before = server.getRequests().size();
        log.lines.clear();
        for (int i = 0; i < 3; ++i) {
            const std::string target = dir.file(std::string(c.name) + std::to_string(i) + ".dds");
            TextureJob job = cachedJob(sourcePath, target);
            ASSERT_TRUE(convertTexture(job, true)) << log.all();
            EXPECT_EQ(payloadOf(target), encoded);
        }
        ASSERT_EQ(log.lines.size(), 1u) << log.all();
        EXPECT_EQ(log.lines[0].text.rfind("Warning: The texture cache at " + server.getUrl() + " failed (", 0), 0u)
            << log.all();
        EXPECT_EQ(server.getRequests().size(), before + 1);  // the first lookup only: one wait
    }
}

// A payload is decoded and compared with the levels before it is written: one
// that is no encoding of them is a miss with a warning naming the key, and the
// texture is converted and stored again; an honest one from another encoder
// setting is used as it is.
TEST_F(CachedConversionTest, APayloadThatIsNotTheTextureIsConvertedAndStoredAgain)
{
    const std::string sourcePath = rgbaSource();
    struct Case {
        int32_t architecture;
        int32_t format;
    };
    // Every compressed format of both architectures, and exact uncompressed ones.
    const Case cases[] = {{kDds, 1}, {kDds, 2},  {kDds, 3},  {kDds, 4},  {kDds, 5},  {kDds, 6},  {kDds, 7},
                          {kDds, 8}, {kDds, 13}, {kDds, 15}, {kAstc, 1}, {kAstc, 8}, {kAstc, 7}, {kAstc, 13}};
    CapturingLogSink log;
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.architecture) + "_" + std::to_string(c.format);
        SCOPED_TRACE(name);
        const std::string extension = c.architecture == kDds ? ".dds" : ".ast";
        auto convert = [&](const std::string& target, TextureQuality quality) {
            TextureJob job = makeJob({sourcePath}, dir.file(target + extension), c.architecture, c.format);
            job.disableCacheServer = false;
            job.quality = quality;
            log.lines.clear();
            EXPECT_TRUE(convertTexture(job, true)) << log.all();
            std::vector<uint8_t> file;
            EXPECT_TRUE(readFile(dir.file(target + extension), file));
            return file;
        };
        // A miss stores the honest payload; the low quality stores another one.
        const std::vector<uint8_t> reference = convert(name + "_reference", TextureQuality::STANDARD);
        const std::vector<HttpsTestServer::RequestSeen> seen = server.getRequests();
        ASSERT_GE(seen.size(), 2u);
        ASSERT_EQ(seen.back().parts.size(), 3u);
        const std::string key = seen.back().parts[1].data;
        const std::string honest = seen.back().parts[2].data;
        convert(name + "_low", TextureQuality::LOW);
        const std::string low = server.getRequests().back().parts[2].data;

        std::string poisoned = honest;
        for (char& byte : poisoned)
            byte = char(~byte);
        server.store(key, poisoned);
        EXPECT_EQ(convert(name + "_poisoned", TextureQuality::STANDARD), reference);
        ASSERT_EQ(log.lines.size(), 1u) << log.all();
        EXPECT_EQ(log.lines[0].text, "Warning: The texture cache sent data for key " + key +
                                         " that is not this texture; converting instead.\n");
        std::string stored;
        ASSERT_TRUE(server.lookup(key, stored));
        EXPECT_EQ(stored, honest);  // stored again

        server.store(key, low);
        const size_t before = server.getRequests().size();
        const std::vector<uint8_t> fetched = convert(name + "_fetched", TextureQuality::STANDARD);
        EXPECT_EQ(log.all(), "");
        EXPECT_EQ(server.getRequests().size(), before + 1);  // the lookup: a hit, nothing stored
        if (low != honest) {
            EXPECT_NE(fetched, reference);
        }
    }
}

}  // namespace

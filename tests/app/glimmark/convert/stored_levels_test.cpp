/*
 * Checks how float image chains are stored as typed levels (clamping, truncation, sRGB rounding,
 * layout, distance fields, thread independence), the texture hash and cache key built from stored
 * levels, and how encodeLevels joins converter output into one payload. makeImage fills a
 * FloatImage chain by cycling a value list, and storeTexel, everyValue, GoldenLevels and
 * stubLevels build the inputs the tests read back. Each test makes its own ConversionLevels and
 * sets storageType, and pixelFormat or quality where the hash or payload reads them, before
 * calling storeConvertedLevels or encodeLevels. Records in levels.levels point into buffers owned
 * by the same object.
 */
#include "app/glimmark/convert/stored_levels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "app/glimmark/prepare/float_image.h"
#include "base/2d/image_util.h"
#include "base/3d/half_float_truncating.h"
#include "base/log/log.h"
#include "base/thread/parallel_for.h"
#include "support/test_support.h"

using testing_support::CapturingLogSink;
using testing_support::kPython;
using testing_support::runCommand;
using testing_support::shellQuote;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// A four-channel image whose chain holds `values` repeated.
std::unique_ptr<FloatImage> makeImage(uint32_t width, uint32_t height, uint32_t depth, uint32_t mipCount,
                                      const std::vector<float>& values, uint32_t channels = 4)
{
    auto image = std::make_unique<FloatImage>();
    image->width = width;
    image->height = height;
    image->depth = depth;
    image->mipCount = mipCount;
    image->channels = channels;
    // The count spans the whole chain, and the fill below cycles through values with i %
    // values.size(), so values must not be empty. With {0.5, 1.5, -1.0} and one channel, every
    // third texel repeats.
    const uint64_t texels = mipChainTexelCount(width, height, depth, mipCount);
    image->data.reset(new float[texels * channels]);
    for (uint64_t i = 0; i < texels * channels; ++i)
        image->data[i] = values[i % values.size()];
    return image;
}

// The components of a one-texel image stored with that type.
template <typename T>
std::vector<T> storeTexel(const std::vector<float>& rgba, ImageDataType type, bool srgb)
{
    FloatImageSet set;
    set.images.push_back(makeImage(1, 1, 1, 0, rgba));
    ConversionLevels levels;
    levels.storageType = type;
    // Skips no levels and reads four source channels; a mipCount of 0 still yields one record, as
    // the next check expects.
    storeConvertedLevels(set, levels, srgb, 0, 4);
    EXPECT_EQ(levels.levels.size(), 1u);
    std::vector<T> out(4);
    // T must have the size of one component of the storage type, or the copy reads the wrong
    // bytes.
    std::memcpy(out.data(), levels.levels[0].data, 4 * sizeof(T));
    return out;
}

TEST(StoredLevelsTest, BytesClampScaleAndTruncate)
{
    // Bytes scale by 255 and truncate: 0.5 gives 127.5 and stores 127, while -0.2 and 1.7 clamp to
    // 0 and 255.
    EXPECT_EQ(storeTexel<uint8_t>({1.0f, 0.5f, -0.2f, 1.7f}, ImageDataType::UNSIGNED_BYTE, false),
              (std::vector<uint8_t>{255, 127, 0, 255}));
    // 0.999 x 255 = 254.745 truncates to 254, 0.00392 x 255 = 0.9996 to 0, and NaN stores 0.
    EXPECT_EQ(storeTexel<uint8_t>({0.999f, std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.00392f},
                                  ImageDataType::UNSIGNED_BYTE, false),
              (std::vector<uint8_t>{254, 0, 0, 0}));
    // Shorts follow the same rule on 65535: 0.5 gives 32767.5 and stores 32767.
    EXPECT_EQ(storeTexel<uint16_t>({1.0f, 0.5f, -0.2f, 1.7f}, ImageDataType::UNSIGNED_SHORT, false),
              (std::vector<uint16_t>{65535, 32767, 0, 65535}));
}

TEST(StoredLevelsTest, SrgbEncodesEveryComponentAndRoundsToNearest)
{
    // The single-precision curve gives 0.5 -> 0.73535693 (x 255 = 187.516),
    // 0.2 -> 0.48452920 (123.555), 0.001 -> 0.01292 (3.295), 0.9 -> 0.95468706
    // (243.445), 0.25 -> 0.53709871 (136.960); alpha is encoded like colour.
    EXPECT_EQ(storeTexel<uint8_t>({0.5f, 0.2f, 0.001f, 0.5f}, ImageDataType::UNSIGNED_BYTE, true),
              (std::vector<uint8_t>{188, 124, 3, 188}));
    // 243.445 rounds down to 243 and 136.960 up to 137, so nearest rounding applies, not
    // truncation; -1.0 stores 0.
    EXPECT_EQ(storeTexel<uint8_t>({0.9f, 0.25f, 0.0f, -1.0f}, ImageDataType::UNSIGNED_BYTE, true),
              (std::vector<uint8_t>{243, 137, 0, 0}));
    // 1.0 and above, and whatever lies a hair under 1.0, store the maximum.
    EXPECT_EQ(storeTexel<uint8_t>({1.0f, 0.99999994f, 1.0000001f, 1.5f}, ImageDataType::UNSIGNED_BYTE, true),
              (std::vector<uint8_t>{255, 255, 255, 255}));
    // 0.5 -> 48191.617 x 65535.
    EXPECT_EQ(storeTexel<uint16_t>({1.0f, 0.5f, 0.0f, 1.0000001f}, ImageDataType::UNSIGNED_SHORT, true),
              (std::vector<uint16_t>{65535, 48192, 0, 65535}));
}

TEST(StoredLevelsTest, SrgbWhiteIsExactlyOneInHalvesAndFloats)
{
    // 1.0000001 and 1.0000002 are the floats just above 1: the curve must not
    // fall back under 1 there, and above that it goes on.
    EXPECT_EQ(storeTexel<uint16_t>({1.0f, 1.0000001f, 0.0f, 1.0f}, ImageDataType::SIGNED_HALF, true),
              (std::vector<uint16_t>{0x3C00, 0x3C00, 0x0000, 0x3C00}));
    // Bit patterns: 1.0 is 0x3F800000, the next float 0x3F800001.
    EXPECT_EQ(storeTexel<uint32_t>({1.0f, 1.0000001f, 1.0000002f, 0.0f}, ImageDataType::SIGNED_FLOAT, true),
              (std::vector<uint32_t>{0x3F800000, 0x3F800000, 0x3F800001, 0}));
}

// A source of `count` components holding 0 to count - 1, as four-channel texels.
template <typename T>
LoadedImage everyValue(uint32_t count, ImageDataType type)
{
    LoadedImage image;
    // count must be a multiple of 4: 256 components make 64 texels, 65536 make 16384.
    image.width = count / 4;
    image.height = 1;
    image.depth = 1;
    image.channels = 4;
    image.format = ImageFormat::RGBA;
    image.dataType = type;
    image.dataSize = count * uint32_t(sizeof(T));
    image.data.reset(new uint8_t[image.dataSize]);
    for (uint32_t v = 0; v < count; ++v) {
        // The largest value, count - 1, still fits T: 255 for bytes and 65535 for shorts.
        const T value = T(v);
        std::memcpy(image.data.get() + v * sizeof(T), &value, sizeof(T));
    }
    return image;
}

TEST(StoredLevelsTest, SrgbSourcesStoredInTheirOwnDepthComeBackUnchanged)
{
    struct Case {
        LoadedImage source;
        ImageDataType type;
        uint32_t count;
    };
    Case cases[] = {{everyValue<uint8_t>(256, ImageDataType::UNSIGNED_BYTE), ImageDataType::UNSIGNED_BYTE, 256},
                    {everyValue<uint16_t>(65536, ImageDataType::UNSIGNED_SHORT), ImageDataType::UNSIGNED_SHORT, 65536}};
    for (Case& c : cases) {
        SCOPED_TRACE(c.count);
        FloatImageSet set;
        // The source is decoded with the sRGB flag and stored again with it, so every 8-bit and
        // 16-bit code value must survive the round trip exactly.
        set.images.push_back(toFloatImage(c.source, true));
        ASSERT_NE(set.images[0], nullptr);
        ConversionLevels levels;
        levels.storageType = c.type;
        storeConvertedLevels(set, levels, true, 0, 4);
        ASSERT_EQ(levels.levels.size(), 1u);
        const uint8_t* stored = levels.levels[0].data;
        const uint32_t size = uint32_t(ImageUtil::getTypeMemorySize(c.type));
        std::string wrong;
        uint32_t changed = 0;
        for (uint32_t v = 0; v < c.count; ++v) {
            uint32_t value = 0;
            // The uint32_t starts at zero and takes only size bytes (1 or 2), so on a
            // little-endian machine it holds the stored code.
            std::memcpy(&value, stored + v * size, size);  // little-endian
            // Every mismatch is counted, but only the first eight are named, to keep the failure
            // message short.
            if (value != v && changed++ < 8)
                wrong += " " + std::to_string(v) + "->" + std::to_string(value);
        }
        EXPECT_EQ(changed, 0u) << "source->stored:" << wrong;
    }
}

TEST(StoredLevelsTest, FloatTargetsAreNotClamped)
{
    // 70000 is above the largest finite half (65504), so an unclamped store turns it into
    // infinity.
    const std::vector<uint16_t> halves =
        storeTexel<uint16_t>({-0.5f, 70000.0f, 1.0f, 0.0f}, ImageDataType::SIGNED_HALF, false);
    EXPECT_EQ(halfToFloat(halves[0]), -0.5f);
    EXPECT_EQ(halves[1], 0x7C00);  // half infinity
    EXPECT_EQ(halves[2], 0x3C00);
    const std::vector<float> floats =
        storeTexel<float>({-0.5f, 70000.0f, 1.5f, 0.25f}, ImageDataType::SIGNED_FLOAT, false);
    EXPECT_EQ(floats, (std::vector<float>{-0.5f, 70000.0f, 1.5f, 0.25f}));
}

struct LayoutCase {
    const char* name;
    // skipped is the number of top levels left out of the records.
    uint32_t images, width, height, depth, mipCount, skipped;
    std::vector<uint32_t> expectedWidths;  // of the first image's records
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class StoredLevelsLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(StoredLevelsLayoutTest, RecordsFollowTheTargetDataOrder)
{
    const LayoutCase& c = GetParam();
    FloatImageSet set;
    for (uint32_t i = 0; i < c.images; ++i)
        set.images.push_back(makeImage(c.width, c.height, c.depth, c.mipCount, {float(i) / 8.0f}));
    ConversionLevels levels;
    levels.storageType = ImageDataType::UNSIGNED_BYTE;
    storeConvertedLevels(set, levels, false, c.skipped, 4);

    // One buffer per image even when skipping leaves no records, as in moreSkippedThanLevels.
    ASSERT_EQ(levels.buffers.size(), c.images);
    const size_t perImage = c.expectedWidths.size();
    ASSERT_EQ(levels.levels.size(), perImage * c.images);
    for (uint32_t i = 0; i < c.images; ++i) {
        // Each record starts where the chain of its image holds that slice.
        uint64_t offset = mipLevelTexelOffset(c.width, c.height, c.depth, c.skipped) * 4;
        for (size_t r = 0; r < perImage; ++r) {
            const ImageLevel& record = levels.levels[i * perImage + r];
            EXPECT_EQ(record.width, c.expectedWidths[r]) << "image " << i << " record " << r;
            EXPECT_EQ(record.data, levels.buffers[i].get() + offset) << "image " << i << " record " << r;
            // Byte stores truncate, so image 1 gives 0.125 x 255 = 31.875 and stores 31.
            EXPECT_EQ(record.data[0], uint8_t(float(i) / 8.0f * 255.0f));
            offset += levels.getLevelSize(record);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, StoredLevelsLayoutTest,
    ::testing::Values(LayoutCase{"cube", 6, 64, 64, 1, 6, 0, {64, 32, 16, 8, 4, 2, 1}},
                      LayoutCase{
                          "volume", 1, 32, 32, 8, 3, 0, {32, 32, 32, 32, 32, 32, 32, 32, 16, 16, 16, 16, 8, 8, 4}},
                      LayoutCase{"volumeSkipped", 1, 32, 32, 8, 3, 1, {16, 16, 16, 16, 8, 8, 4}},
                      LayoutCase{"arraySkippedTwo", 3, 16, 8, 1, 4, 2, {4, 2, 1}},
                      LayoutCase{"moreSkippedThanLevels", 1, 8, 8, 1, 1, 5, {}}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

TEST(StoredLevelsTest, DistanceFieldReplacesAlphaOrRedWithoutSrgb)
{
    for (uint32_t sourceChannels : {4u, 1u}) {
        FloatImageSet set;
        set.images.push_back(makeImage(4, 4, 1, 2, {0.5f, 0.5f, 0.5f, 0.5f}));
        // One channel cycling three values, so texel t of the whole chain holds expected[t % 3]
        // across level boundaries.
        set.distanceFields.push_back(makeImage(4, 4, 1, 2, {0.5f, 1.5f, -1.0f}, 1));
        ConversionLevels levels;
        levels.storageType = ImageDataType::UNSIGNED_BYTE;
        // sRGB is on, yet the distance channel (alpha, or red when the source has one channel) is
        // only clamped and truncated: 0.5 stores 127, while the other channels' 0.5 is encoded to
        // 188.
        storeConvertedLevels(set, levels, true, 0, sourceChannels);
        const uint32_t channel = sourceChannels == 1 ? 0 : 3;
        const uint8_t* texels = levels.buffers[0].get();
        const uint8_t expected[3] = {127, 255, 0};  // clamped, no sRGB curve
        // 4 x 4 with mipCount 2 gives levels of 16, 4 and 1 texels.
        for (uint32_t t = 0; t < 16 + 4 + 1; ++t) {
            for (uint32_t c = 0; c < 4; ++c) {
                const uint8_t want = c == channel ? expected[t % 3] : 188;  // 0.5 -> 187.516
                ASSERT_EQ(texels[t * 4 + c], want) << "texel " << t << " component " << c;
            }
        }
    }
}

TEST(StoredLevelsTest, SameBytesWithOneAndManyThreads)
{
    std::vector<float> values;
    // 997 values with a period of 331 run from -0.05 to about 1.05, so both clamps are hit and the
    // pattern does not line up with texels or rows.
    for (int i = 0; i < 997; ++i)
        values.push_back(float(i % 331) / 300.0f - 0.05f);
    FloatImageSet set;
    set.images.push_back(makeImage(512, 256, 1, 9, values));
    set.distanceFields.push_back(makeImage(512, 256, 1, 9, values, 1));
    for (ImageDataType type : {ImageDataType::UNSIGNED_BYTE, ImageDataType::SIGNED_HALF}) {
        ConversionLevels one, many;
        one.storageType = many.storageType = type;
        setParallelThreadLimit(1);
        storeConvertedLevels(set, one, true, 1, 4);
        setParallelThreadLimit(8);
        storeConvertedLevels(set, many, true, 1, 4);
        // Restores the limit after both runs so later tests are not held to 8 threads.
        setParallelThreadLimit(0);
        const uint64_t componentSize = type == ImageDataType::UNSIGNED_BYTE ? 1 : 2;
        const uint64_t size = mipChainTexelCount(512, 256, 1, 9) * 4 * componentSize;
        EXPECT_EQ(std::memcmp(one.buffers[0].get(), many.buffers[0].get(), size), 0);
        ImageDescriptor descriptor;
        EXPECT_EQ(computeTextureHash(one, descriptor), computeTextureHash(many, descriptor));
    }
}

std::string hex(const TextureHash& hash)
{
    std::string text;
    char digits[3];
    for (uint8_t byte : hash) {
        // Three bytes hold two hex digits and the terminator.
        std::snprintf(digits, sizeof(digits), "%02x", byte);
        text += digits;
    }
    return text;
}

// 64 zero bytes of a 4x4 RGBA8 level, then the words 1,4,4,1,4,0,0,1,5,3.
struct GoldenLevels {
    // The level record points at this member, so changing zeros changes the hashed bytes; each
    // test builds its own GoldenLevels in place for that reason.
    uint8_t zeros[64] = {};
    ConversionLevels levels;
    ImageDescriptor descriptor;
    GoldenLevels()
    {
        levels.storageType = ImageDataType::UNSIGNED_BYTE;
        levels.pixelFormat = PF_BYTE_RGBA32;
        levels.quality = 3;
        levels.levels.push_back(ImageLevel{zeros, 4, 4});
        descriptor.width = 4;
        descriptor.height = 4;
        descriptor.channels = 4;
    }
};

TEST(TextureHashTest, GoldenVector)
{
    GoldenLevels golden;
    // A fixed vector: any change to what the hash reads, or its order, changes this text.
    EXPECT_EQ(hex(computeTextureHash(golden.levels, golden.descriptor)), "f94107576d727e635d7032d94f3fca54");
}

TEST(TextureHashTest, EveryParameterWordAndEveryStoredByteCounts)
{
    GoldenLevels golden;
    const TextureHash base = computeTextureHash(golden.levels, golden.descriptor);
    struct Change {
        const char* name;
        void (*apply)(GoldenLevels&);
    };
    // Each entry changes one input from the golden set; every one must change the hash.
    const Change changes[] = {
        {"quality", [](GoldenLevels& g) { g.levels.quality = 0; }},
        {"pixelFormat", [](GoldenLevels& g) { g.levels.pixelFormat = PF_BYTE_BGRA32; }},
        {"storageType", [](GoldenLevels& g) { g.levels.storageType = ImageDataType::UNSIGNED_SHORT; }},
        {"imageType", [](GoldenLevels& g) { g.descriptor.imageType = IMAGE_CUBE; }},
        {"mipCount", [](GoldenLevels& g) { g.descriptor.mipCount = 1; }},
        {"channels", [](GoldenLevels& g) { g.descriptor.channels = 3; }},
        {"depth", [](GoldenLevels& g) { g.descriptor.depth = 2; }},
        {"lastByte", [](GoldenLevels& g) { g.zeros[63] = 1; }},
    };
    for (const Change& change : changes) {
        GoldenLevels changed;
        change.apply(changed);
        EXPECT_NE(computeTextureHash(changed.levels, changed.descriptor), base) << change.name;
    }
    // Not in the hash: the origin, the layer count, the format and the keep-top-mip flag.
    GoldenLevels same;
    same.descriptor.origin = 1;
    same.descriptor.layers = 6;
    same.descriptor.format = ImageFormat::BGRA;
    same.descriptor.keepTopMip = 1;
    EXPECT_EQ(computeTextureHash(same.levels, same.descriptor), base);
}

TEST(TextureHashTest, MatchesAnIndependentMd5OverSeveralLevels)
{
    std::vector<float> values;
    for (int i = 0; i < 101; ++i)
        values.push_back(float(i) / 100.0f);
    FloatImageSet set;
    // The second image has the same size, so both chains give records of equal layout.
    set.images.push_back(makeImage(8, 4, 1, 3, values));
    set.images.push_back(makeImage(8, 4, 1, 3, {0.25f, 0.75f}));
    ConversionLevels levels;
    levels.storageType = ImageDataType::SIGNED_HALF;
    levels.pixelFormat = PF_FLOAT_RGBA64;
    levels.quality = 3;
    // Skipping one level drops the 8 x 4 top, so records start at 4 x 2, the size the descriptor
    // gives.
    storeConvertedLevels(set, levels, false, 1, 4);
    ImageDescriptor descriptor;
    descriptor.width = 4;
    descriptor.height = 2;
    descriptor.channels = 4;
    descriptor.mipCount = 2;
    descriptor.layers = 2;
    descriptor.imageType = IMAGE_2D_ARRAY;

    std::vector<uint8_t> stream;
    // The stream is every record's bytes in record order, sized by getLevelSize, as the hash
    // should read them.
    for (const ImageLevel& level : levels.levels)
        stream.insert(stream.end(), level.data, level.data + levels.getLevelSize(level));
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("stream"), stream.data(), stream.size()));
    std::string output;
    // Python's hashlib MD5 over the stream followed by ten little-endian 32-bit words; print adds
    // the newline compared below.
    ASSERT_EQ(runCommand(std::string(kPython) + " -c " +
                             shellQuote("import hashlib,struct,sys; d=open(sys.argv[1],'rb').read();"
                                        "print(hashlib.md5(d+struct.pack('<10I',1,4,2,1,4,2,3,6,20,3)).hexdigest())") +
                             " " + shellQuote(dir.file("stream")),
                         &output),
              0);
    EXPECT_EQ(output, hex(computeTextureHash(levels, descriptor)) + "\n");
}

TEST(TextureHashTest, CacheKeyPrintsLittleEndianWords)
{
    TextureHash hash = {0x01, 0x02, 0x03, 0x04, 0xff, 0, 0, 0, 0, 0, 0, 0, 0xaa, 0xbb, 0xcc, 0xdd};
    const std::string key = makeTextureCacheKey(1, hash);
    // Each group of four hash bytes is printed as a little-endian word: 01 02 03 04 becomes
    // 04030201. Length is 2 for "1_" plus 32 hex digits.
    EXPECT_EQ(key, "1_04030201000000ff00000000ddccbbaa");
    EXPECT_EQ(key.size(), 34u);
    EXPECT_EQ(makeTextureCacheKey(0, hash).substr(0, 2), "0_");
}

// Writes each level as its format's bytes, every byte the level's first stored
// byte, with extra bytes more (or fewer) for the level of that width; fails on
// the level of width failWidth.
class StubConverter : public ITextureConverter {
public:
    // The width whose output gets extra bytes; extra may be negative to shorten it.
    uint32_t extraWidth = 0;
    int32_t extra = 0;
    uint32_t failWidth = 0;

    bool convert(const uint8_t* data, ImageDataType, uint32_t width, uint32_t height, PixelFormat, int32_t, bool,
                 std::unique_ptr<uint8_t[]>& outData, uint32_t& outSize) override
    {
        if (width == failWidth) {
            Log::getInstance().error("Error: The stub refuses this level.\n");
            return false;
        }
        // One byte per texel, as for PF_BYTE_R8, plus extra for the chosen width: 4 x 2 with extra
        // 1 gives 9.
        outSize = uint32_t(int64_t(width) * height + (width == extraWidth ? extra : 0));
        outData.reset(new uint8_t[outSize]);
        // Every output byte repeats the level's first stored byte, so the payload shows which
        // level each byte came from.
        std::memset(outData.get(), data[0], outSize);
        return true;
    }
};

// Levels of 4 x 2, 2 x 1 and 1 x 1 texels to one byte each, the first texel of
// each 1, 2 and 3.
void stubLevels(ConversionLevels& levels, std::unique_ptr<StubConverter> converter)
{
    levels.storageType = ImageDataType::UNSIGNED_BYTE;
    levels.pixelFormat = PF_BYTE_R8;
    levels.converter = std::move(converter);
    const uint32_t sizes[3][2] = {{4, 2}, {2, 1}, {1, 1}};
    for (uint8_t i = 0; i < 3; ++i) {
        // The source holds four bytes per texel, but only the first byte is read by the stub.
        const size_t bytes = size_t(sizes[i][0]) * sizes[i][1] * 4;
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[bytes]());
        buffer[0] = uint8_t(i + 1);
        levels.levels.push_back({buffer.get(), sizes[i][0], sizes[i][1]});
        levels.buffers.push_back(std::move(buffer));
    }
}

TEST(EncodeLevelsTest, ConcatenatesEveryLevelOrFailsWithOneLine)
{
    struct Case {
        const char* name;
        uint32_t extraWidth;
        int32_t extra;
        uint32_t failWidth;
        const char* line;  // null: the payload is the levels in order
    };
    // clang-format off
    const Case cases[] = {
        {"every level in order",           0, 0,  0, nullptr},
        {"the last level longer",          1, 1,  0, "Internal Error: A converted level of 1x1 took 2 bytes, more than its format allows.\n"},
        {"the first level longer",         4, 1,  0, "Internal Error: A converted level of 1x1 took 1 bytes, more than its format allows.\n"},
        {"a level shorter",                2, -1, 0, "Internal Error: The converted levels took 10 bytes, not 11.\n"},
        {"a converter failure",            0, 0,  2, "Error: The stub refuses this level.\n"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto converter = std::make_unique<StubConverter>();
        converter->extraWidth = c.extraWidth;
        converter->extra = c.extra;
        converter->failWidth = c.failWidth;
        ConversionLevels levels;
        stubLevels(levels, std::move(converter));
        // 4 x 2 + 2 x 1 + 1 x 1 one-byte texels give 11.
        ASSERT_EQ(levels.getPayloadSize(), 11u);
        std::unique_ptr<uint8_t[]> payload;
        CapturingLogSink log;
        const bool encoded = encodeLevels(levels, levels.getPayloadSize(), payload);
        if (c.line == nullptr) {
            ASSERT_TRUE(encoded);
            EXPECT_TRUE(log.lines.empty());
            // Eight bytes of level one, two of level two, one of level three.
            const std::vector<uint8_t> expected = {1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3};
            EXPECT_EQ(std::vector<uint8_t>(payload.get(), payload.get() + 11), expected);
        } else {
            EXPECT_FALSE(encoded);
            ASSERT_EQ(log.lines.size(), 1u);
            EXPECT_EQ(log.lines[0].text, c.line);
        }
    }
}

TEST(EncodeLevelsTest, PayloadSizeSaturatesInsteadOfWrapping)
{
    ConversionLevels levels;
    levels.pixelFormat = PF_FLOAT_RGBA128;
    const uint32_t side = std::numeric_limits<uint32_t>::max();
    // At 16 bytes per texel, one level of (2^32 - 1)^2 texels already exceeds 2^64, so the sum
    // must stop at the maximum; the null data is never read because only sizes are computed.
    levels.levels.push_back({nullptr, side, side});
    levels.levels.push_back({nullptr, side, side});
    EXPECT_EQ(levels.getPayloadSize(), std::numeric_limits<uint64_t>::max());
}

}  // namespace

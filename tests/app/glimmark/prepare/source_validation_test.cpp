/*
 * Checks the validation steps that run on source images before preparation: the requested texture
 * type against source and normal map image types, inlined mipmap strips and mip counts, agreement
 * between several sources, and per-image pixel format, data type, size and distance-field
 * settings. Each test is a table of cases. A case builds images with the prepare_test helpers and
 * calls one check inside a CapturingLogSink. It then compares both the boolean result and the
 * whole log, which must be empty on acceptance and hold exactly the expected message on refusal.
 * makeStrip lays out strips with getStripBaseWidth, so the strip cases depend on that function
 * agreeing with the widths tested here.
 */
#include "app/glimmark/prepare/source_validation.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "prepare_test_util.h"
#include "support/test_support.h"

namespace {

using namespace prepare_test;
using testing_support::CapturingLogSink;

// Callers vary only the type and sizes. The type is set after makeFilledImage, so every ImageType
// shares the same four-channel RGBA fill.
LoadedImage image2d(uint32_t width = 4, uint32_t height = 4, ImageType type = IMAGE_2D)
{
    LoadedImage image = makeFilledImage(width, height, 4, ImageFormat::RGBA, 0);
    image.imageType = type;
    return image;
}

// The rules are tried in a fixed order, and the first one that applies gives the only message. For
// example, a 3d request with a 2d and a cube source reports the mixed types, not the source count.
// Normal maps are compared only when there is one per source, so one 2d source with two 3d normal
// maps is accepted.
TEST(ValidateTextureType, FirstApplicableRuleDecides)
{
    struct Case {
        TextureType textureType;
        std::vector<ImageType> sources;
        std::vector<ImageType> normalMaps;
        const char* error;  // null: accepted
    };
    const std::vector<Case> cases = {
        {TextureType::TYPE_3D,
         {IMAGE_2D},
         {},
         "Error: Texture of type 3d requested but only one source image of type 2d was specified.\n"},
        {TextureType::TYPE_3D, {IMAGE_2D, IMAGE_2D, IMAGE_2D, IMAGE_2D}, {}, nullptr},
        {TextureType::CUBE,
         {IMAGE_2D, IMAGE_2D, IMAGE_2D, IMAGE_2D, IMAGE_2D},
         {},
         "Error: Texture of type cube requested but source image count != 6.\n"},
        {TextureType::CUBE, {IMAGE_CUBE}, {}, nullptr},
        {TextureType::CUBE, {IMAGE_2D, IMAGE_2D, IMAGE_2D, IMAGE_2D, IMAGE_2D, IMAGE_2D}, {}, nullptr},
        {TextureType::TYPE_2D_ARRAY, {IMAGE_2D_ARRAY}, {}, nullptr},
        {TextureType::TYPE_2D_ARRAY,
         {IMAGE_CUBE},
         {},
         "Error: Texture of type array requested but single source image is not of type array.\n"},
        {TextureType::TYPE_2D,
         {IMAGE_2D, IMAGE_2D},
         {},
         "Error: Texture of type 2d requested but multiple source images were specified.\n"},
        {TextureType::TYPE_2D,
         {IMAGE_3D},
         {},
         "Error: Texture of type 2d requested but source image is not of type 2d.\n"},
        {TextureType::TYPE_3D,
         {IMAGE_2D, IMAGE_CUBE},
         {},
         "Error: Multiple source images were specified but not all of them are of type 2d.\n"},
        {TextureType::TYPE_2D,
         {IMAGE_2D},
         {IMAGE_3D},
         "Error: Source image and associated normal map image have different image type.\n"},
        {TextureType::TYPE_2D, {IMAGE_2D}, {IMAGE_3D, IMAGE_3D}, nullptr},  // not one per source: not compared
        {TextureType::TYPE_2D, {IMAGE_2D}, {IMAGE_2D}, nullptr},
    };
    // Each row builds fresh sources and normal maps of the listed types. Acceptance is expected
    // exactly when error is null, and the whole log must equal the message, so a check that logs
    // on success or logs twice fails the row.
    for (const Case& c : cases) {
        // The expected message labels a failing row so it can be found in the table.
        SCOPED_TRACE(c.error ? c.error : "accepted");
        std::vector<LoadedImage> sources, normalMaps;
        for (ImageType type : c.sources)
            sources.push_back(image2d(4, 4, type));
        for (ImageType type : c.normalMaps)
            normalMaps.push_back(image2d(4, 4, type));
        CapturingLogSink log;
        EXPECT_EQ(validateTextureType(c.textureType, sources, normalMaps), c.error == nullptr);
        EXPECT_EQ(log.all(), c.error ? c.error : "");
    }
}

// A strip width x height of RGBA8: the base and `filled` levels below it hold
// texels unlike the bottom-right one; everything else is that texel.
LoadedImage makeStrip(uint32_t width, uint32_t height, uint32_t filled)
{
    // Every byte starts at 9, so all texels past the filled levels are equal, the bottom-right one
    // included.
    std::vector<uint8_t> bytes(size_t(width) * height * 4, 9);
    const uint32_t base = getStripBaseWidth(width);
    // end is the summed width of the base and the filled levels. For width 508 the base is 256:
    // filled 6 gives 256 + 128 + 64 + 32 + 16 + 8 + 4 = 508, the whole width, while filled 4 stops
    // at 496.
    uint32_t end = 0;
    for (uint32_t level = 0; level <= filled; ++level)
        end += base >> level;
    // Only the first byte of each texel inside end is rewritten, as x + y wrapped to a byte, which
    // gives the filled region varying texels while the rest keep the constant 9.
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < end; ++x)
            bytes[(size_t(y) * width + x) * 4] = uint8_t(x + y);
    return makeImage(width, height, 4, ImageFormat::RGBA, ImageDataType::UNSIGNED_BYTE, bytes);
}

TEST(InlinedMipmaps, StripWidthsAndBandCounts)
{
    // A strip width is a power-of-two base plus its halving levels: 508 = 256 + 128 + 64 + 32 + 16
    // + 8 + 4 gives 6 levels after the base.
    EXPECT_EQ(getInlinedMipLevels(508), 6);
    EXPECT_EQ(getInlinedMipLevels(511), 6);  // the two levels under 4 texels do not count
    // 384 = 256 + 128, so there is one level after the base.
    EXPECT_EQ(getInlinedMipLevels(384), 1);
    // 300 is no such sum, so -1 marks it as no strip.
    EXPECT_EQ(getInlinedMipLevels(300), -1);
    EXPECT_EQ(getInlinedMipLevels(256), 0);
    EXPECT_EQ(getInlinedMipLevels(3), -1);
    EXPECT_EQ(getInlinedMipLevels(6), 0);   // 4 + 2: the one level is under 4 texels
    EXPECT_EQ(getInlinedMipLevels(0), -1);  // an empty width is no strip and does not stall the walk
    // The base is 2^31, and the counted levels run from 2^30 down to 4, which makes 29. The widths
    // 2 and 1 complete the sum up to UINT32_MAX.
    EXPECT_EQ(getInlinedMipLevels(UINT32_MAX), 29);
    // In every case here, the base is the largest power of two not above the width.
    EXPECT_EQ(getStripBaseWidth(508), 256u);
    EXPECT_EQ(getStripBaseWidth(480), 256u);
    EXPECT_EQ(getStripBaseWidth(256), 256u);
    EXPECT_EQ(getStripBaseWidth(UINT32_MAX), 1u << 31);

    // With base 256 and at most 6 levels, the count follows how many levels makeStrip filled; the
    // levels past them hold only the constant texel.
    EXPECT_EQ(countInlinedMipmaps(makeStrip(508, 8, 6), 256, 6), 6u);
    EXPECT_EQ(countInlinedMipmaps(makeStrip(508, 8, 4), 256, 6), 4u);
    EXPECT_EQ(countInlinedMipmaps(makeStrip(508, 8, 0), 256, 6), 1u);  // at least one level always counts

    // One byte less than width x height x 4 makes the count 0, so the data size must cover the
    // whole strip.
    LoadedImage shortData = makeStrip(508, 8, 6);
    shortData.dataSize -= 1;
    EXPECT_EQ(countInlinedMipmaps(shortData, 256, 6), 0u);
}

// Each case gives sources, the texture type, whether existing mipmaps are declared (YES, NO or
// UNSET) and a requested count. It then checks the result, the log, the count left in numMipmaps
// and the per-source inlined flags. The count is written back on some refusals too: strip4 asked
// for 5 keeps 5, while other refusals give -1. Under UNSET, a width that is no strip and strips
// with differing counts are not refused; their inlined flags come back false.
TEST(ValidateMipmaps, StripDetectionAndMipCounts)
{
    struct Case {
        const char* name;
        // A captureless builder, called once per case, so each run gets newly made images.
        std::vector<LoadedImage> (*sources)();
        TextureType textureType;
        ExistingMipmaps hasExisting;
        // -1 in these rows asks for no particular count.
        int32_t numMipmapsIn;
        const char* error;
        // The value numMipmaps must hold after the call, checked on refusals as well.
        int32_t numMipmapsOut;
        // One flag per source, true where that source is unpacked as an inlined strip.
        std::vector<bool> inlined;
    };
    static const auto strip6 = [] {
        std::vector<LoadedImage> v;
        v.push_back(makeStrip(508, 256, 6));
        return v;
    };
    static const auto strip4 = [] {
        std::vector<LoadedImage> v;
        v.push_back(makeStrip(508, 256, 4));
        return v;
    };
    static const auto strips6and5 = [] {
        std::vector<LoadedImage> v;
        v.push_back(makeStrip(508, 256, 6));
        v.push_back(makeStrip(508, 256, 5));
        return v;
    };
    static const auto strip384 = [] {
        std::vector<LoadedImage> v;
        v.push_back(makeStrip(384, 256, 1));
        return v;
    };
    // 300 is no strip width, as getInlinedMipLevels(300) returning -1 shows above.
    static const auto width300 = [] {
        std::vector<LoadedImage> v;
        v.push_back(makeFilledImage(300, 256, 4, ImageFormat::RGBA, 0));
        return v;
    };
    static const auto plain256x64 = [] {
        std::vector<LoadedImage> v;
        v.push_back(makeFilledImage(256, 64, 4, ImageFormat::RGBA, 0));
        return v;
    };
    static const auto attached8 = [] {
        std::vector<LoadedImage> v;
        // An image carrying attached mipmaps, 8 of them as given by the last argument, beside the
        // 256 x 256 base.
        v.push_back(makeFilledImage(256, 256, 4, ImageFormat::RGBA, 0, 8));
        return v;
    };
    static const auto stripCube = [] {
        std::vector<LoadedImage> v;
        v.push_back(makeStrip(508, 256, 6));
        v[0].imageType = IMAGE_CUBE;
        return v;
    };
    static const auto stripAndPlain = [] {
        std::vector<LoadedImage> v;
        v.push_back(makeStrip(508, 256, 6));
        v.push_back(makeFilledImage(256, 256, 4, ImageFormat::RGBA, 0));
        return v;
    };
    // Width 0 with empty data: under UNSET it passes with a count of 0, while marked as a strip it
    // is refused for invalid dimensions.
    static const auto zeroWidth = [] {
        std::vector<LoadedImage> v;
        v.push_back(makeImage<uint8_t>(0, 4, 4, ImageFormat::RGBA, ImageDataType::UNSIGNED_BYTE, {}));
        return v;
    };
    const std::vector<Case> cases = {
        {"strip of 6", strip6, TextureType::TYPE_2D, ExistingMipmaps::YES, -1, nullptr, 6, {true}},
        {"strip with two padding levels", strip4, TextureType::TYPE_2D, ExistingMipmaps::YES, -1, nullptr, 4, {true}},
        {"strip detected when unset", strip6, TextureType::TYPE_2D, ExistingMipmaps::UNSET, -1, nullptr, 6, {true}},
        {"strip fewer than requested",
         strip4,
         TextureType::TYPE_2D,
         ExistingMipmaps::YES,
         5,
         "Error: Number of requested mipmaps > number of provided inlined mipmaps > 0 (partial mipmap generation "
         "not supported).\n",
         5,
         {false}},
        {"strip more than requested", strip6, TextureType::TYPE_2D, ExistingMipmaps::YES, 3, nullptr, 3, {true}},
        {"strips not used", strip6, TextureType::TYPE_2D, ExistingMipmaps::NO, -1, nullptr, 6, {false}},  // clamped:
                                                                                                          // the strip
                                                                                                          // is 256 high
        {"one level", strip384, TextureType::TYPE_2D, ExistingMipmaps::YES, -1, nullptr, 1, {true}},
        {"invalid width",
         width300,
         TextureType::TYPE_2D,
         ExistingMipmaps::YES,
         -1,
         "Error: Source image with inlined mipmaps has invalid dimensions.\n",
         -1,
         {false}},
        {"invalid width, unset", width300, TextureType::TYPE_2D, ExistingMipmaps::UNSET, -1, nullptr, 6, {false}},
        {"differing strips",
         strips6and5,
         TextureType::TYPE_2D_ARRAY,
         ExistingMipmaps::YES,
         -1,
         "Error: The source images have different number of inlined mipmaps.\n",
         -1,
         {false, false}},
        {"differing strips, unset",
         strips6and5,
         TextureType::TYPE_2D_ARRAY,
         ExistingMipmaps::UNSET,
         -1,
         nullptr,
         6,
         {false, false}},
        {"plain marked as strip",
         plain256x64,
         TextureType::TYPE_2D,
         ExistingMipmaps::YES,
         -1,
         "Error: Source image with no inlined mipmaps is marked as having inlined mipmaps.\n",
         -1,
         {false}},
        {"plain 256 x 64", plain256x64, TextureType::TYPE_2D, ExistingMipmaps::UNSET, -1, nullptr, 4, {false}},
        {"3d with strips",
         strip6,
         TextureType::TYPE_3D,
         ExistingMipmaps::YES,
         -1,
         "Error: Inlined mipmaps can not be used for constructing 3d texture mipmaps.\n",
         -1,
         {false}},
        {"attached 8, 5 asked",
         attached8,
         TextureType::TYPE_2D,
         ExistingMipmaps::UNSET,
         5,
         "Error: Number of specified mipmaps does not match the number of attached mipmaps found.\n",
         5,
         {false}},
        {"attached 8, all asked", attached8, TextureType::TYPE_2D, ExistingMipmaps::UNSET, -1, nullptr, 6, {false}},
        {"attached and strips asked",
         attached8,
         TextureType::TYPE_2D,
         ExistingMipmaps::YES,
         -1,
         "Error: Conflicting mipmap information: inlined mipmaps specified but source image has attached "
         "mipmaps.\n",
         -1,
         {false}},
        // Only 2D images are strips: a cube of that width is never unpacked.
        {"cube is no strip", stripCube, TextureType::CUBE, ExistingMipmaps::UNSET, -1, nullptr, 6, {false}},
        {"cube marked as strip",
         stripCube,
         TextureType::CUBE,
         ExistingMipmaps::YES,
         -1,
         "Error: Source image with no inlined mipmaps is marked as having inlined mipmaps.\n",
         -1,
         {false}},
        {"strip beside plain",
         stripAndPlain,
         TextureType::TYPE_2D_ARRAY,
         ExistingMipmaps::YES,
         -1,
         nullptr,
         6,
         {true, false}},
        {"zero width", zeroWidth, TextureType::TYPE_2D, ExistingMipmaps::UNSET, -1, nullptr, 0, {false}},
        {"zero width marked",
         zeroWidth,
         TextureType::TYPE_2D,
         ExistingMipmaps::YES,
         -1,
         "Error: Source image with inlined mipmaps has invalid dimensions.\n",
         -1,
         {false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<LoadedImage> sources = c.sources();
        // numMipmaps is in and out: the check may replace the requested count.
        int32_t numMipmaps = c.numMipmapsIn;
        // Starting with three true flags shows that the call replaces the vector with one entry
        // per source, on refusal too.
        std::vector<bool> inlined = {true, true, true};
        CapturingLogSink log;
        EXPECT_EQ(validateMipmaps(c.textureType, sources, c.hasExisting, numMipmaps, inlined), c.error == nullptr);
        EXPECT_EQ(log.all(), c.error ? c.error : "");
        EXPECT_EQ(numMipmaps, c.numMipmapsOut);
        EXPECT_EQ(inlined, c.inlined);
    }
}

// Three equal 4 x 4 images are compared after one change to the third image or to its entry in the
// widths list. The label passed as the last argument is placed in the message right after Error.
TEST(CheckSourcesConsistent, FirstDifferenceDecidesWithThePassLabel)
{
    struct Case {
        // Changes the third image or its listed width; the other two stay 4 x 4 with width 4.
        void (*change)(LoadedImage&, uint32_t&);
        const char* error;
    };
    const Case cases[] = {
        {[](LoadedImage&, uint32_t&) {}, nullptr},
        {[](LoadedImage&, uint32_t& width) { width = 8; },
         "Error (associated normal maps): The source images have different dimensions.\n"},
        {[](LoadedImage& image, uint32_t&) { image.height = 2; },
         "Error (associated normal maps): The source images have different dimensions.\n"},
        {[](LoadedImage& image, uint32_t&) { image.channels = 3; },
         "Error (associated normal maps): The source images have different number of channels.\n"},
        {[](LoadedImage& image, uint32_t&) { image.dataType = ImageDataType::SIGNED_HALF; },
         "Error (associated normal maps): The source images have different input data type.\n"},
        {[](LoadedImage& image, uint32_t&) { image.mipCount = 1; },
         "Error (associated normal maps): The source images have different number of mipmaps.\n"},
        // The widths list, not the images' widths, is compared: a strip passes by its base width.
        {[](LoadedImage& image, uint32_t&) { image.width = 6; }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error ? c.error : "consistent");
        std::vector<LoadedImage> images;
        images.push_back(image2d());
        images.push_back(image2d());
        images.push_back(image2d());
        std::vector<uint32_t> widths = {4, 4, 4};
        c.change(images[2], widths[2]);
        CapturingLogSink log;
        EXPECT_EQ(checkSourcesConsistent(images, widths, " (associated normal maps)"), c.error == nullptr);
        EXPECT_EQ(log.all(), c.error ? c.error : "");
    }
    // With a single image and an empty widths list there is nothing to compare against, and the
    // check accepts.
    std::vector<LoadedImage> one;
    one.push_back(image2d());
    EXPECT_TRUE(checkSourcesConsistent(one, {}, ""));
}

// Each case sets the format, channel count and data type on a 4 x 4 image and runs one of two
// checks under a fixed file name. Compressed BCx formats get their own message, while other
// rejected formats print their enum value and the file name. RGB with 2 channels is the one format
// and channel mismatch in the table that is accepted.
TEST(PerImageChecks, MessagesOfEachRefusal)
{
    struct Case {
        const char* name;
        ImageFormat format;
        uint32_t channels;
        ImageDataType type;
        bool (*check)(const LoadedImage&);
        const char* error;
    };
    // The lambdas capture nothing, so they convert to the check pointer in Case and fix the file
    // name that both checks print.
    const auto pixelFormat = [](const LoadedImage& image) { return checkPixelFormat(image, "a.dds"); };
    const auto dataType = [](const LoadedImage& image) { return checkDataType(image, "a.dds"); };
    const Case cases[] = {
        {"rgba", ImageFormat::RGBA, 4, ImageDataType::UNSIGNED_BYTE, pixelFormat, nullptr},
        {"bgr", ImageFormat::BGR, 3, ImageDataType::UNSIGNED_BYTE, pixelFormat, nullptr},
        {"r", ImageFormat::R, 1, ImageDataType::UNSIGNED_BYTE, pixelFormat, nullptr},
        {"bc3", ImageFormat::BC3, 4, ImageDataType::UNSIGNED_BYTE, pixelFormat,
         "Error: Input image has compressed pixel format (BCx).\n"},
        {"bc7", ImageFormat::BC7, 4, ImageDataType::UNSIGNED_BYTE, pixelFormat,
         "Error: Input image has compressed pixel format (BCx).\n"},
        {"astc", ImageFormat::ASTC6x6, 4, ImageDataType::UNSIGNED_BYTE, pixelFormat,
         "Error: Input image has invalid pixel format: 35 (a.dds).\n"},
        {"unknown", ImageFormat::UNKNOWN, 4, ImageDataType::UNSIGNED_BYTE, pixelFormat,
         "Error: Input image has invalid pixel format: 0 (a.dds).\n"},
        // The channel count sizes every read: one that disagrees with the format is refused.
        {"rgba with 3", ImageFormat::RGBA, 3, ImageDataType::UNSIGNED_BYTE, pixelFormat,
         "Error: Input image has 3 channels but its pixel format RGBA has 4. (a.dds)\n"},
        {"r with 4", ImageFormat::R, 4, ImageDataType::UNSIGNED_BYTE, pixelFormat,
         "Error: Input image has 4 channels but its pixel format R has 1. (a.dds)\n"},
        {"grey with alpha as the png reader gives it", ImageFormat::RGB, 2, ImageDataType::UNSIGNED_BYTE, pixelFormat,
         nullptr},
        {"rgb with 1", ImageFormat::RGB, 1, ImageDataType::UNSIGNED_BYTE, pixelFormat,
         "Error: Input image has 1 channels but its pixel format RGB has 3. (a.dds)\n"},
        {"bgr with 2", ImageFormat::BGR, 2, ImageDataType::UNSIGNED_BYTE, pixelFormat,
         "Error: Input image has 2 channels but its pixel format BGR has 3. (a.dds)\n"},
        {"signed byte", ImageFormat::RGBA, 4, ImageDataType::SIGNED_BYTE, dataType,
         "Error: Input images with signed integer data type are not supported. (a.dds)\n"},
        {"signed short", ImageFormat::RGBA, 4, ImageDataType::SIGNED_SHORT, dataType,
         "Error: Input images with signed integer data type are not supported. (a.dds)\n"},
        {"unsigned half", ImageFormat::RGBA, 4, ImageDataType::UNSIGNED_HALF, dataType,
         "Error: Input images with unsigned float data type are not supported. (a.dds)\n"},
        {"unsigned float", ImageFormat::RGBA, 4, ImageDataType::UNSIGNED_FLOAT, dataType,
         "Error: Input images with unsigned float data type are not supported. (a.dds)\n"},
        {"ushort", ImageFormat::RGBA, 4, ImageDataType::UNSIGNED_SHORT, dataType, nullptr},
        {"half", ImageFormat::RGBA, 4, ImageDataType::SIGNED_HALF, dataType, nullptr},
        {"float", ImageFormat::RGBA, 4, ImageDataType::SIGNED_FLOAT, dataType, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoadedImage image = image2d();
        image.format = c.format;
        image.channels = c.channels;
        image.dataType = c.type;
        CapturingLogSink log;
        EXPECT_EQ(c.check(image), c.error == nullptr);
        EXPECT_EQ(log.all(), c.error ? c.error : "");
    }
}

// A zero width, height or depth, or zero layers for a 2D array, is refused with all four values
// and the file name in the message. A cube with zero layers is accepted in this table.
TEST(PerImageChecks, ZeroSizesAreRefused)
{
    struct Case {
        uint32_t width, height, depth, layers;
        ImageType type;
        bool accepted;
    };
    const Case cases[] = {
        {4, 4, 1, 1, IMAGE_2D, true},  {0, 4, 1, 1, IMAGE_2D, false},       {4, 0, 1, 1, IMAGE_2D, false},
        {4, 4, 0, 1, IMAGE_3D, false}, {4, 4, 1, 0, IMAGE_2D_ARRAY, false}, {4, 4, 1, 0, IMAGE_CUBE, true},
    };
    for (const Case& c : cases) {
        LoadedImage image = image2d();
        image.width = c.width;
        image.height = c.height;
        image.depth = c.depth;
        image.layers = c.layers;
        image.imageType = c.type;
        CapturingLogSink log;
        EXPECT_EQ(checkImageSize(image, "z.png"), c.accepted);
        // Only refusals compare the message; accepted rows are judged by the result alone.
        if (!c.accepted) {
            EXPECT_EQ(log.all(), "Error: Input image has zero size: " + std::to_string(c.width) + " x " +
                                     std::to_string(c.height) + " x " + std::to_string(c.depth) + " texels, " +
                                     std::to_string(c.layers) + " layers. (z.png)\n");
        }
    }
}

// A width of 0 is accepted whatever the channels or texture type. Otherwise the sign comes first:
// two channels on a 3d texture with width -1 report the negative width, not the channels or the 3d
// type. Negative infinity counts as not positive, while positive infinity and NaN report a width
// that is not finite. A cube with one channel passes.
TEST(PerImageChecks, DistanceFieldSettings)
{
    struct Case {
        uint32_t channels;
        TextureType textureType;
        float width;
        const char* error;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {2, TextureType::TYPE_2D, 0.0f, nullptr},
        {2, TextureType::TYPE_3D, 0.0f, nullptr},
        {4, TextureType::TYPE_2D, 4.0f, nullptr},
        {1, TextureType::CUBE, 4.0f, nullptr},
        {2, TextureType::TYPE_2D, 4.0f,
         "Error: Distance field computation requires one or four channels to be present. (m.png)\n"},
        {3, TextureType::TYPE_2D, 4.0f,
         "Error: Distance field computation requires one or four channels to be present. (m.png)\n"},
        {4, TextureType::TYPE_2D, -1.0f, "Error: Distance field computation requires a positive value. (m.png)\n"},
        {2, TextureType::TYPE_3D, -1.0f, "Error: Distance field computation requires a positive value. (m.png)\n"},
        {4, TextureType::TYPE_3D, 4.0f,
         "Error: Distance field computation is not supported for 3d textures. (m.png)\n"},
        {4, TextureType::TYPE_2D, -inf, "Error: Distance field computation requires a positive value. (m.png)\n"},
        {4, TextureType::TYPE_2D, inf, "Error: Distance field width must be a finite number. (m.png)\n"},
        {4, TextureType::TYPE_2D, std::numeric_limits<float>::quiet_NaN(),
         "Error: Distance field width must be a finite number. (m.png)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error ? c.error : "accepted");
        LoadedImage image = image2d();
        image.channels = c.channels;
        CapturingLogSink log;
        EXPECT_EQ(checkDistanceField(image, "m.png", c.textureType, c.width), c.error == nullptr);
        EXPECT_EQ(log.all(), c.error ? c.error : "");
    }
}

}  // namespace

#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>

#include "app/glimmark/job/texture_job.h"
#include "base/2d/image_util.h"
#include "base/3d/pixel_format_util.h"
#include "support/test_support.h"

namespace {

// Every row's pixel format is what the pixel-format selection makes of its image
// format, data type and channel count, and both size rules agree on its levels.
TEST(TargetFormats, EveryRowAgreesWithThePixelFormatSelectionAndTheSizeRules)
{
    testing_support::CapturingLogSink log;
    std::set<std::string> names;
    for (size_t i = 0; i < kTargetFormatCount; ++i) {
        const TargetFormatInfo& row = targetFormats[i];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.id, int32_t(i + 1));
        EXPECT_TRUE(names.insert(row.name).second);
        // Channel count 0 takes the first source's: three channels give the row's
        // format, four its alpha twin of the same block size.
        uint32_t channels = row.channels != 0 ? row.channels : 3;
        EXPECT_EQ(selectPixelFormat(channels, row.imageFormat, row.dataType), row.pixelFormat);
        if (row.channels == 0) {
            PixelFormat withAlpha = selectPixelFormat(4, row.imageFormat, row.dataType);
            EXPECT_TRUE(isCompressedPixelFormat(withAlpha)) << getPixelFormatName(withAlpha);
            EXPECT_EQ(PixelFormatUtil::getMemorySize(8, 8, withAlpha),
                      PixelFormatUtil::getMemorySize(8, 8, row.pixelFormat));
        }
        for (uint32_t side : {1u, 3u, 4u, 13u, 64u}) {
            uint32_t width = side, height = side + 1;
            EXPECT_EQ(uint64_t(ImageUtil::getMemorySize(width, height, 1, row.imageFormat, row.dataType)),
                      uint64_t(PixelFormatUtil::getMemorySize(width, height, row.pixelFormat)))
                << width << "x" << height;
        }
    }
    EXPECT_EQ(log.all(), "");
}

TEST(TargetFormats, LookupByIdAndTheArchitectures)
{
    EXPECT_EQ(getTargetFormatPixelFormat(0), PF_UNKNOWN);
    EXPECT_EQ(getTargetFormatPixelFormat(17), PF_UNKNOWN);
    EXPECT_EQ(getTargetFormatPixelFormat(-1), PF_UNKNOWN);
    EXPECT_EQ(getTargetFormatPixelFormat(1), PF_BC1);
    EXPECT_EQ(getTargetFormatPixelFormat(16), PF_FLOAT_RGBA128);
    // rgba128f stores 32-bit float texels: 16 bytes each.
    EXPECT_EQ(
        PixelFormatUtil::getMemorySize(2, 2, selectPixelFormat(4, ImageFormat::RGBA, ImageDataType::SIGNED_FLOAT)),
        64u);
    EXPECT_EQ(findTargetFormat(0), nullptr);

    ASSERT_NE(findTextureArchitecture(kArchitectureAstc), nullptr);
    EXPECT_STREQ(findTextureArchitecture(kArchitectureAstc)->extension, ".ast");
    EXPECT_STREQ(findTextureArchitecture(kArchitectureDds)->extension, ".dds");
    EXPECT_STREQ(textureArchitectures[0].name, "astc");
    EXPECT_EQ(findTextureArchitecture(2), nullptr);
}

// The code uses the named ids; each must be the row of its name.
TEST(TargetFormats, NamedIdsAreTheRowsOfTheirNames)
{
    const struct {
        int32_t id;
        const char* name;
    } cases[] = {
        {kTargetFormatBc1, "bc1"},           {kTargetFormatBc3, "bc3"},       {kTargetFormatBc4, "bc4"},
        {kTargetFormatBc4s, "bc4s"},         {kTargetFormatBc5, "bc5"},       {kTargetFormatBc5s, "bc5s"},
        {kTargetFormatBc6, "bc6"},           {kTargetFormatBc7, "bc7"},       {kTargetFormatR8, "r8"},
        {kTargetFormatRg16, "rg16"},         {kTargetFormatRgb24, "rgb24"},   {kTargetFormatBgr24, "bgr24"},
        {kTargetFormatRgba32, "rgba32"},     {kTargetFormatBgra32, "bgra32"}, {kTargetFormatRgba64f, "rgba64f"},
        {kTargetFormatRgba128f, "rgba128f"},
    };
    static_assert(std::size(cases) == kTargetFormatCount, "one named id per row");
    for (const auto& c : cases) {
        const TargetFormatInfo* row = findTargetFormat(c.id);
        ASSERT_NE(row, nullptr) << c.name;
        EXPECT_STREQ(row->name, c.name);
    }
}

}  // namespace

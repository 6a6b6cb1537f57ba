/*
 * Tests the image utilities' name tables, component sizes, per-level memory sizes and pixel-format
 * choice. Each test walks a table of cases and, under a fresh CapturingLogSink, checks both the
 * returned value and the log. Accepted input must log nothing. Invalid input must give one
 * precondition report naming kSourceFile, and a refused pixel-format combination one error line.
 * Invalid enum values are made by casting out-of-range integers such as the type's count or
 * 0xFFFFFFFF.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <utility>

#include "base/2d/image_util.h"
#include "base/3d/pixel_format_util.h"
#include "base/log/precondition_expect.h"
#include "support/test_support.h"

namespace {

using testing_support::CapturingLogSink;

// The source file that every expected precondition report must name.
const char* const kSourceFile = "src/base/2d/image_util.cpp";

// The size a component type's name states: BYTE 1, SHORT and HALF 2, FLOAT 4.
uint32_t sizeFromName(const std::string& name)
{
    // Matches the name's suffix, and the name must be longer than the word, so a bare "BYTE" gives
    // 0. For example "SIGNED_HALF" ends in "HALF" and gives 2, while "UNSIGNED_SHORT" matches only
    // "SHORT".
    for (const auto& [word, size] :
         {std::pair<const char*, uint32_t>{"BYTE", 1}, {"SHORT", 2}, {"HALF", 2}, {"FLOAT", 4}})
        if (name.size() > strlen(word) && name.compare(name.size() - strlen(word), std::string::npos, word) == 0)
            return size;
    // No known suffix: the caller treats a 0 here as a name that states no size.
    return 0;
}

// For every index, the lookup must return the table's own entry, and a failed set insert flags a
// duplicate name.
TEST(ImageFormatNames, DistinctTextsAndInvalidValues)
{
    std::set<std::string> formats, types;
    for (uint32_t i = 0; i < kImageFormatCount; ++i) {
        SCOPED_TRACE("ImageFormat " + std::to_string(i));
        EXPECT_STREQ(getImageFormatName(ImageFormat(i)), imageFormatNames[i]);
        EXPECT_TRUE(formats.insert(imageFormatNames[i]).second) << imageFormatNames[i];
        EXPECT_STRNE(imageFormatNames[i], "");
    }
    for (uint32_t i = 0; i < kImageDataTypeCount; ++i) {
        SCOPED_TRACE("ImageDataType " + std::to_string(i));
        EXPECT_STREQ(getImageDataTypeName(ImageDataType(i)), imageDataTypeNames[i]);
        EXPECT_TRUE(types.insert(imageDataTypeNames[i]).second) << imageDataTypeNames[i];
    }
    // Texts as messages and files print them.
    EXPECT_STREQ(getImageFormatName(ImageFormat::UNKNOWN), "UNKNOWN");
    EXPECT_STREQ(getImageFormatName(ImageFormat::BC6S), "BC6S");
    EXPECT_STREQ(getImageFormatName(ImageFormat::ASTC12x12), "ASTC12x12");
    EXPECT_STREQ(getImageDataTypeName(ImageDataType::SIGNED_HALF), "SIGNED_HALF");
    // One past the last value and the all-ones value both print "INVALID" rather than reading past
    // the table.
    EXPECT_STREQ(getImageFormatName(ImageFormat(kImageFormatCount)), "INVALID");
    EXPECT_STREQ(getImageFormatName(ImageFormat(0xFFFFFFFFu)), "INVALID");
    EXPECT_STREQ(getImageDataTypeName(ImageDataType(kImageDataTypeCount)), "INVALID");
}

TEST(ImageTypeSize, EveryTypeAndInvalidOnes)
{
    // Starts at 1 because value 0 is checked with the invalid values below.
    for (uint32_t i = 1; i < kImageDataTypeCount; ++i) {
        const std::string name = getImageDataTypeName(ImageDataType(i));
        SCOPED_TRACE(name);
        // A sink per case, so each check sees only the lines of its own call.
        CapturingLogSink sink;
        EXPECT_EQ(ImageUtil::getTypeMemorySize(ImageDataType(i)), sizeFromName(name));
        EXPECT_NE(sizeFromName(name), 0u);
        EXPECT_TRUE(sink.lines.empty());
    }
    // Each invalid type must give size 0 together with one precondition report.
    for (uint32_t invalid : {0u, kImageDataTypeCount, 0xFFFFFFFFu}) {
        SCOPED_TRACE(invalid);
        CapturingLogSink sink;
        EXPECT_EQ(ImageUtil::getTypeMemorySize(ImageDataType(invalid)), 0u);
        expectPreconditionReports(sink, "ImageUtil::getTypeMemorySize: invalid type", kSourceFile);
    }
}

TEST(ImageLevelSize, FormatRules)
{
    using F = ImageFormat;
    using T = ImageDataType;
    struct Case {
        uint32_t width, height, depth;
        ImageFormat format;
        ImageDataType type;
        uint32_t bytes;
    };
    // Worked rows: RGBA float 3x2 is 4 channels * 4 bytes * 6 texels = 96; RGB half 5x3x2 is 3 * 2
    // * 30 = 180; R11G11B10 is 4 bytes a texel whatever the type, so 8 * 4 = 32; BC4S 9x5 rounds
    // up to 3 * 2 blocks of 8 bytes = 48; ASTC12x12 13x13 needs 2 * 2 blocks of 16 = 64; BC3 2x2x5
    // is one 16-byte block per slice = 80.
    static const Case kCases[] = {
        {3, 2, 1, F::RGBA, T::SIGNED_FLOAT, 96},
        {3, 2, 1, F::BGRA, T::UNSIGNED_BYTE, 24},
        {5, 3, 2, F::RGB, T::SIGNED_HALF, 180},
        {5, 3, 1, F::BGR, T::UNSIGNED_BYTE, 45},
        {4, 4, 3, F::RG, T::UNSIGNED_SHORT, 192},
        {7, 1, 1, F::R, T::SIGNED_BYTE, 7},
        {2, 2, 2, F::R11G11B10, T::UNKNOWN, 32},  // the type is not consulted
        {2, 2, 2, F::R11G11B10, T::UNSIGNED_BYTE, 32},
        {0, 0, 1, F::BC1, T::UNSIGNED_BYTE, 8},  // at least one block
        {0, 0, 1, F::BC7, T::UNKNOWN, 16},
        {1, 1, 1, F::BC1, T::UNSIGNED_BYTE, 8},
        {1, 1, 1, F::BC7, T::UNSIGNED_BYTE, 16},
        {9, 5, 1, F::BC4S, T::UNSIGNED_BYTE, 48},
        {8, 8, 1, F::BC6S, T::SIGNED_HALF, 64},
        {1, 1, 1, F::PVRTC1_2BPP_RGB, T::UNSIGNED_BYTE, 32},
        {1, 1, 1, F::PVRTC1_4BPP_RGBA, T::UNSIGNED_BYTE, 32},
        {17, 9, 1, F::PVRTC1_2BPP_RGBA, T::UNSIGNED_BYTE, 72},
        {0, 0, 1, F::EAC_R, T::UNSIGNED_BYTE, 0},  // no minimum
        {0, 4, 1, F::ASTC4x4, T::UNSIGNED_BYTE, 0},
        {5, 5, 1, F::EAC_RG_S, T::UNSIGNED_BYTE, 64},
        {6, 6, 1, F::ASTC6x6, T::UNSIGNED_BYTE, 16},
        {13, 13, 1, F::ASTC12x12, T::UNSIGNED_BYTE, 64},
        // Block formats hold one slice of blocks per depth slice.
        {8, 8, 4, F::BC1, T::UNSIGNED_BYTE, 128},
        {8, 4, 3, F::BC7, T::UNSIGNED_BYTE, 96},
        {2, 2, 5, F::BC3, T::UNSIGNED_BYTE, 80},  // one block per slice even below 4x4
        {6, 6, 2, F::ASTC6x6, T::UNSIGNED_BYTE, 32},
        {4, 4, 2, F::ETC2_RGB, T::UNSIGNED_BYTE, 16},
        {1, 1, 2, F::PVRTC1_4BPP_RGB, T::UNSIGNED_BYTE, 64},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(getImageFormatName(c.format)) + " " + std::to_string(c.width) + "x" +
                     std::to_string(c.height) + "x" + std::to_string(c.depth));
        CapturingLogSink sink;
        // Valid sizes must come back without any log line.
        EXPECT_EQ(ImageUtil::getMemorySize(c.width, c.height, c.depth, c.format, c.type), c.bytes);
        EXPECT_TRUE(sink.lines.empty()) << sink.all();
    }
}

TEST(ImageLevelSize, InvalidFormatsAndTypesAreReported)
{
    // The packed 16-bit formats are refused here, although selectPixelFormat below accepts them.
    for (uint32_t format :
         {uint32_t(ImageFormat::UNKNOWN), uint32_t(ImageFormat::R5G6B5), uint32_t(ImageFormat::R4G4B4A4),
          uint32_t(ImageFormat::R5G5B5A1), kImageFormatCount, 0xFFFFFFFFu}) {
        SCOPED_TRACE(format);
        CapturingLogSink sink;
        EXPECT_EQ(ImageUtil::getMemorySize(4, 4, 1, ImageFormat(format), ImageDataType::UNSIGNED_BYTE), 0u);
        expectPreconditionReports(sink, "ImageUtil::getMemorySize: invalid pixel format", kSourceFile);
    }
    // An uncompressed format with an invalid type: the type's report alone.
    CapturingLogSink sink;
    // The format is valid, so only getTypeMemorySize's report is expected, not the pixel-format
    // one.
    EXPECT_EQ(ImageUtil::getMemorySize(3, 2, 1, ImageFormat::RGBA, ImageDataType::UNKNOWN), 0u);
    expectPreconditionReports(sink, "ImageUtil::getTypeMemorySize: invalid type", kSourceFile);
}

TEST(ImageLevelSize, SizesBeyond32BitsAreRefusedNotWrapped)
{
    using F = ImageFormat;
    using T = ImageDataType;
    // Used below for sizes whose every dimension is the largest 32-bit value.
    constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
    struct Case {
        uint32_t width, height, depth;
        ImageFormat format;
        ImageDataType type;
        uint64_t bytes64;
    };
    // Exact 64-bit sizes: 65536 * 65536 * 16 bytes = 2^36, and BC1 4096x4096x512 is 1024 * 1024
    // blocks * 8 bytes * 512 slices = 2^32. The all-maximum rows saturate to the largest 64-bit
    // value instead of wrapping.
    static const Case kCases[] = {
        {65536, 65536, 1, F::RGBA, T::SIGNED_FLOAT, uint64_t(1) << 36},
        {65536, 65536, 1, F::R, T::UNSIGNED_BYTE, uint64_t(1) << 32},
        {1024, 1024, 1024, F::RGBA, T::UNSIGNED_BYTE, uint64_t(1) << 32},
        {4096, 4096, 512, F::BC1, T::UNSIGNED_BYTE, uint64_t(1) << 32},
        {1024, 1024, 4096, F::R11G11B10, T::UNKNOWN, uint64_t(1) << 34},
        {kMax, kMax, kMax, F::RGBA, T::SIGNED_FLOAT, std::numeric_limits<uint64_t>::max()},
        {kMax, kMax, kMax, F::BC7, T::UNSIGNED_BYTE, std::numeric_limits<uint64_t>::max()},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(getImageFormatName(c.format)) + " " + std::to_string(c.width) + "x" +
                     std::to_string(c.height) + "x" + std::to_string(c.depth));
        // The 64-bit call runs before the sink exists, so only the 32-bit call's report is
        // counted.
        EXPECT_EQ(ImageUtil::getMemorySize64(c.width, c.height, c.depth, c.format, c.type), c.bytes64);
        CapturingLogSink sink;
        // Any size that does not fit in 32 bits gives 0 and a "too large" report, never a wrapped
        // value.
        EXPECT_EQ(ImageUtil::getMemorySize(c.width, c.height, c.depth, c.format, c.type), 0u);
        expectPreconditionReports(sink, "ImageUtil::getMemorySize: image too large", kSourceFile);
    }
}

TEST(SelectPixelFormat, EveryAcceptedCombination)
{
    using F = ImageFormat;
    using T = ImageDataType;
    struct Case {
        uint32_t channels;
        ImageFormat format;
        ImageDataType type;
        PixelFormat expected;
    };
    // The type decides only for RGBA and RGB: BGR, RG and R give their byte formats whatever the
    // type, and block formats ignore it. ASTC gives the alpha variant for 4 channels and the
    // opaque one for any other count, even 0 or 9.
    static const Case kCases[] = {
        {4, F::RGBA, T::UNSIGNED_BYTE, PF_BYTE_RGBA32},
        {4, F::RGBA, T::SIGNED_HALF, PF_FLOAT_RGBA64},
        {4, F::RGBA, T::SIGNED_FLOAT, PF_FLOAT_RGBA128},
        {4, F::BGRA, T::UNSIGNED_BYTE, PF_BYTE_BGRA32},
        {4, F::BC1, T::UNKNOWN, PF_BC1_A},
        {4, F::BC2, T::UNSIGNED_BYTE, PF_BC2},
        {4, F::BC3, T::SIGNED_FLOAT, PF_BC3},
        {4, F::BC7, T::UNSIGNED_BYTE, PF_BC7_A},
        {4, F::PVRTC1_2BPP_RGBA, T::UNSIGNED_BYTE, PF_PVRTC1_2BPP_RGBA},
        {4, F::PVRTC1_4BPP_RGBA, T::UNSIGNED_BYTE, PF_PVRTC1_4BPP_RGBA},
        {4, F::ETC2_RGBA, T::UNSIGNED_BYTE, PF_ETC2_RGBA},
        {4, F::R4G4B4A4, T::UNSIGNED_SHORT, PF_R4G4B4A4},
        {4, F::R5G5B5A1, T::UNSIGNED_BYTE, PF_R5G5B5A1},
        {3, F::RGB, T::UNSIGNED_BYTE, PF_BYTE_RGB24},
        {3, F::RGB, T::SIGNED_FLOAT, PF_FLOAT_RGB96},
        {3, F::BGR, T::SIGNED_FLOAT, PF_BYTE_BGR24},  // the type is not tested
        {3, F::BC1, T::UNSIGNED_BYTE, PF_BC1},
        {3, F::BC6, T::SIGNED_HALF, PF_BC6},
        {3, F::BC6S, T::SIGNED_HALF, PF_BC6S},
        {3, F::BC7, T::UNSIGNED_BYTE, PF_BC7},
        {3, F::PVRTC1_2BPP_RGB, T::UNSIGNED_BYTE, PF_PVRTC1_2BPP_RGB},
        {3, F::PVRTC1_4BPP_RGB, T::UNSIGNED_BYTE, PF_PVRTC1_4BPP_RGB},
        {3, F::ETC2_RGB, T::UNSIGNED_BYTE, PF_ETC2_RGB},
        {3, F::R5G6B5, T::UNSIGNED_BYTE, PF_R5G6B5},
        {3, F::R11G11B10, T::UNSIGNED_FLOAT, PF_FLOAT_R11G11B10},
        {2, F::RG, T::SIGNED_FLOAT, PF_BYTE_RG16},
        {2, F::BC5, T::UNSIGNED_BYTE, PF_BC5},
        {2, F::BC5S, T::UNSIGNED_BYTE, PF_BC5S},
        {2, F::EAC_RG, T::UNSIGNED_BYTE, PF_EAC_RG},
        {2, F::EAC_RG_S, T::UNSIGNED_BYTE, PF_EAC_RG_S},
        {1, F::R, T::UNSIGNED_HALF, PF_BYTE_R8},
        {1, F::BC4, T::UNSIGNED_BYTE, PF_BC4},
        {1, F::BC4S, T::UNSIGNED_BYTE, PF_BC4S},
        {1, F::EAC_R, T::UNSIGNED_BYTE, PF_EAC_R},
        {1, F::EAC_R_S, T::UNSIGNED_BYTE, PF_EAC_R_S},
        // ASTC comes first, whatever the channel count and type.
        {4, F::ASTC6x6, T::UNKNOWN, PF_ASTC6x6_ALPHA},
        {0, F::ASTC6x6, T::UNKNOWN, PF_ASTC6x6},
        {3, F::ASTC4x4, T::UNSIGNED_BYTE, PF_ASTC4x4},
        {4, F::ASTC12x12, T::UNSIGNED_BYTE, PF_ASTC12x12_ALPHA},
        {9, F::ASTC10x5, T::UNSIGNED_BYTE, PF_ASTC10x5},
        {4, F::ASTC8x6, T::UNSIGNED_BYTE, PF_ASTC8x6_ALPHA},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::to_string(c.channels) + " " + getImageFormatName(c.format) + " " +
                     getImageDataTypeName(c.type));
        CapturingLogSink sink;
        // Compared by name so that a failure prints readable formats.
        EXPECT_STREQ(getPixelFormatName(selectPixelFormat(c.channels, c.format, c.type)),
                     getPixelFormatName(c.expected));
        EXPECT_TRUE(sink.lines.empty()) << sink.all();
    }
}

TEST(SelectPixelFormat, EveryAstcFootprintMapsToItsOwnFormats)
{
    // ASTC image formats and pixel formats list the footprints in the same order.
    for (uint32_t i = 0; i < 13; ++i) {
        const ImageFormat format = ImageFormat(uint32_t(ImageFormat::ASTC4x4) + i);
        SCOPED_TRACE(getImageFormatName(format));
        const std::string opaque = std::string("PF_") + getImageFormatName(format);
        EXPECT_EQ(getPixelFormatName(selectPixelFormat(3, format, ImageDataType::UNSIGNED_BYTE)), opaque);
        // With 4 channels the same footprint must give the name with "_ALPHA" appended.
        EXPECT_EQ(getPixelFormatName(selectPixelFormat(4, format, ImageDataType::UNSIGNED_BYTE)), opaque + "_ALPHA");
    }
}

TEST(SelectPixelFormat, RefusedCombinationsNameFormatAndType)
{
    using F = ImageFormat;
    using T = ImageDataType;
    struct Case {
        uint32_t channels;
        ImageFormat format;
        ImageDataType type;
        const char* message;
    };
    // The texts must match exactly, the double space after "Texture" included. Out-of-range enums
    // print "INVALID", and a channel count outside 1 to 4 gives the channel message instead of
    // naming the format.
    static const Case kCases[] = {
        {4, F::RGBA, T::UNSIGNED_FLOAT, "Error: Texture  invalid 4-channel format RGBA with type UNSIGNED_FLOAT.\n"},
        {4, F::BGRA, T::SIGNED_HALF, "Error: Texture  invalid 4-channel format BGRA with type SIGNED_HALF.\n"},
        {4, F::BC5, T::UNSIGNED_BYTE, "Error: Texture  invalid 4-channel format BC5 with type UNSIGNED_BYTE.\n"},
        {3, F::RGB, T::SIGNED_HALF, "Error: Texture  invalid 3-channel format RGB with type SIGNED_HALF.\n"},
        {3, F::R11G11B10, T::SIGNED_FLOAT,
         "Error: Texture  invalid 3-channel format R11G11B10 with type SIGNED_FLOAT.\n"},
        {3, F::RGBA, T::UNSIGNED_BYTE, "Error: Texture  invalid 3-channel format RGBA with type UNSIGNED_BYTE.\n"},
        {2, F::BC4, T::UNSIGNED_BYTE, "Error: Texture  invalid 2-channel format BC4 with type UNSIGNED_BYTE.\n"},
        {1, F::RG, T::UNKNOWN, "Error: Texture  invalid 1-channel format RG with type UNKNOWN.\n"},
        {1, ImageFormat(200), ImageDataType(77),
         "Error: Texture  invalid 1-channel format INVALID with type INVALID.\n"},
        {5, F::RGBA, T::UNSIGNED_BYTE, "Error: Texture  invalid number of channels (5).\n"},
        {0, F::R, T::UNSIGNED_BYTE, "Error: Texture  invalid number of channels (0).\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.message);
        CapturingLogSink sink;
        // Every refused combination yields PF_UNKNOWN.
        EXPECT_EQ(selectPixelFormat(c.channels, c.format, c.type), PF_UNKNOWN);
        // ASSERT rather than EXPECT, so that lines[0] is never read from an empty log.
        ASSERT_EQ(sink.lines.size(), 1u);
        // The refusal is logged at error level, not as a precondition report.
        EXPECT_EQ(sink.lines[0].level, LogLevel::error);
        EXPECT_EQ(sink.lines[0].text, c.message);
    }
}

}  // namespace

/*
 * Checks PixelFormatUtil::getMemorySize and getMemorySize64. Compressed formats are sized in whole
 * blocks, with each dimension rounded up, and other formats as texelSize per texel. A size that
 * does not fit the 32-bit result gives 0 together with a precondition report naming kSourceFile.
 * The 64-bit variant must return the true size, capped at its maximum. Each call runs under a
 * CapturingLogSink, so an unexpected report fails the test.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "base/3d/pixel_format_util.h"
#include "base/log/precondition_expect.h"
#include "support/test_support.h"

namespace {

using testing_support::CapturingLogSink;

// The source path that the precondition report must name.
const char* const kSourceFile = "src/base/3d/pixel_format_util.cpp";

TEST(PixelFormatSize, BlockAndTexelRules)
{
    struct Case {
        uint32_t width, height;
        PixelFormat format;
        uint32_t bytes;
    };
    // Block formats round up to whole blocks: 5 x 3 under 4x4 BC1 is 2 x 1 blocks of 8 bytes,
    // giving 16. The PVRTC cases show a floor of 32 bytes. Other formats multiply width, height
    // and texelSize, so 3 x 5 x 3 gives 45. A zero dimension gives 0, and so does PF_UNKNOWN with
    // its zero texel size.
    static const Case kCases[] = {
        {0, 0, PF_BC1, 0},  // no minimum block
        {0, 7, PF_BC7, 0},
        {1, 1, PF_BC1, 8},
        {1, 1, PF_BC7, 16},
        {5, 3, PF_BC1_A, 16},  // 2 x 1 blocks
        {8, 8, PF_BC5S, 64},
        {9, 9, PF_EAC_R, 72},
        {4, 4, PF_ETC2_RGBA, 16},
        {1, 1, PF_PVRTC1_2BPP_RGB, 32},
        {1, 1, PF_PVRTC1_4BPP_RGBA, 32},
        {13, 1, PF_PVRTC1_2BPP_RGB, 32},   // 16 x 1 = 16, raised to 32
        {17, 9, PF_PVRTC1_2BPP_RGBA, 72},  // 24 x 3
        {9, 9, PF_PVRTC1_4BPP_RGB, 72},    // 3 x 3 blocks of 8
        {5, 5, PF_ASTC5x5, 16},
        {5, 5, PF_ASTC4x4, 64},
        {5, 5, PF_ASTC4x4_ALPHA, 64},
        {25, 21, PF_ASTC12x10, 144},  // 3 x 3 blocks
        {12, 12, PF_ASTC12x12_ALPHA, 16},
        {11, 7, PF_ASTC10x6, 64},  // 2 x 2 blocks
        {3, 2, PF_FLOAT_RGBA128, 96},
        {3, 5, PF_BYTE_RGB24, 45},
        {7, 3, PF_R5G6B5, 42},
        {100, 100, PF_UNKNOWN, 0},
        {0, 100, PF_BYTE_RGBA32, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(getPixelFormatName(c.format)) + " " + std::to_string(c.width) + "x" +
                     std::to_string(c.height));
        CapturingLogSink sink;
        // Wherever the size fits in 32 bits, both functions must return the same value.
        EXPECT_EQ(PixelFormatUtil::getMemorySize(c.width, c.height, c.format), c.bytes);
        EXPECT_EQ(PixelFormatUtil::getMemorySize64(c.width, c.height, c.format), c.bytes);
        // None of these cases may produce a log line.
        EXPECT_TRUE(sink.lines.empty()) << sink.all();
    }
}

TEST(PixelFormatSize, EveryRowIsSizedWithoutReport)
{
    for (uint32_t i = 0; i < kPixelFormatCount; ++i) {
        const PixelFormat format = PixelFormat(i);
        const PixelFormatInfo& row = pixelFormatTable[i];
        SCOPED_TRACE(row.name);
        CapturingLogSink sink;
        // 12 x 20 is not a multiple of every block footprint, so partial blocks are exercised too.
        const uint32_t size = PixelFormatUtil::getMemorySize(12, 20, format);
        if (row.flags & PF_FLAG_COMPRESSED) {
            // One 4x4 block is 8 or 16 bytes; 12 x 20 texels are 15 blocks of 4x4,
            // 6 of the largest ASTC footprints, or 24 blocks of PVRTC 2bpp.
            EXPECT_GT(size, 0u);
            EXPECT_EQ(size % 8, 0u);
        } else {
            // 12 x 20 = 240 texels, each of texelSize bytes.
            EXPECT_EQ(size, row.texelSize * 240);
        }
        EXPECT_TRUE(sink.lines.empty()) << sink.all();
    }
}

TEST(PixelFormatSize, SizesBeyond32BitsAreRefusedNotWrapped)
{
    struct Case {
        uint32_t width, height;
        PixelFormat format;
        uint64_t bytes64;
    };
    constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
    // BC1 at 65536 x 131072 is 16384 x 32768 blocks of 8 bytes, exactly 2^32. At kMax by kMax, BC7
    // needs 2^30 blocks per side, 2^64 bytes, so the 64-bit result caps at its maximum. ASTC12x12
    // rounds 4294967295 / 12 up to 357913942 blocks per side, which still fits. PVRTC 2bpp at kMax
    // x 1 is 2^29 blocks of 8 bytes, one past the 32-bit range.
    static const Case kCases[] = {
        {65536, 65536, PF_FLOAT_RGBA128, uint64_t(1) << 36},  // wraps to 0 in 32 bits
        {65536, 65536, PF_BYTE_R8, uint64_t(1) << 32},
        {65536, 131072, PF_BC1, uint64_t(1) << 32},
        {kMax, kMax, PF_FLOAT_RGBA128, std::numeric_limits<uint64_t>::max()},  // saturates
        {kMax, kMax, PF_BC7, std::numeric_limits<uint64_t>::max()},            // 2^60 blocks x 16
        {kMax, kMax, PF_ASTC12x12, uint64_t(357913942) * 357913942 * 16},
        {kMax, 1, PF_PVRTC1_2BPP_RGB, uint64_t(kMax) + 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(getPixelFormatName(c.format)) + " " + std::to_string(c.width) + "x" +
                     std::to_string(c.height));
        EXPECT_EQ(PixelFormatUtil::getMemorySize64(c.width, c.height, c.format), c.bytes64);
        CapturingLogSink sink;
        // The 32-bit function must give 0 rather than a wrapped value such as 0 for 2^36 or 2^32,
        // and must report it.
        EXPECT_EQ(PixelFormatUtil::getMemorySize(c.width, c.height, c.format), 0u);
        expectPreconditionReports(sink, "PixelFormatUtil::getMemorySize: image too large", kSourceFile);
    }
    // The largest size that fits is still given.
    EXPECT_EQ(PixelFormatUtil::getMemorySize(65535, 65535, PF_BYTE_R8), 4294836225u);
    // kMax x 1 texels of one byte is exactly the largest 32-bit value and must still be returned.
    EXPECT_EQ(PixelFormatUtil::getMemorySize(kMax, 1, PF_BYTE_R8), kMax);
}

TEST(PixelFormatSize, ValueOutsideTheEnumerationSizesAsUnknown)
{
    CapturingLogSink sink;
    // An out-of-range format is sized as PF_UNKNOWN: 0 bytes and no report, unlike the too-large
    // case.
    EXPECT_EQ(PixelFormatUtil::getMemorySize(16, 16, PixelFormat(kPixelFormatCount)), 0u);
    EXPECT_EQ(PixelFormatUtil::getMemorySize(16, 16, PixelFormat(0xFFFFFFFFu)), 0u);
    EXPECT_TRUE(sink.lines.empty()) << sink.all();
}

}  // namespace

/*
 * Builds whole DDS files in pixel formats described by a fixed table. Each row carries the
 * pixel-format flags, a fourCC, an optional DXGI format, the bits per texel and, for rows without
 * a fourCC, the channel masks. foreignDdsFile writes the header fields little-endian, adds the
 * DX10 extension when a DXGI format is set, and fills the texels with a repeating byte pattern.
 */
#include "support/foreign_dds.h"

#include <cstring>

#include "base/bytes/little_endian.h"

namespace testing_support {

namespace {

constexpr uint32_t kFourCCFlag = 0x4;
constexpr uint32_t kRgbFlag = 0x40;
constexpr uint32_t kAlphaPixelsFlag = 0x1;
constexpr uint32_t kLuminanceFlag = 0x20000;

}  // namespace

// The function-local static is built on the first call and then shared by every caller.
const std::vector<ForeignDdsFormat>& foreignDdsFormats()
{
    // clang-format off
    static const std::vector<ForeignDdsFormat> formats = {
        {"dxgi 24 R10G10B10A2",   kFourCCFlag, fourCC("DX10"), 24, 32, {}},
        {"dxgi 85 B5G6R5",        kFourCCFlag, fourCC("DX10"), 85, 16, {}},
        {"dxgi 35 R16G16",        kFourCCFlag, fourCC("DX10"), 35, 32, {}},
        {"dxgi 26 R11G11B10",     kFourCCFlag, fourCC("DX10"), 26, 32, {}},
        {"L16",                   kLuminanceFlag, 0, 0, 16, {0xFFFF, 0, 0, 0}},
        {"A2R10G10B10",           kRgbFlag | kAlphaPixelsFlag, 0, 0, 32,
                                  {0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000}},
        {"R5G6B5",                kRgbFlag, 0, 0, 16, {0xF800, 0x7E0, 0x1F, 0}},
        {"FourCC 36 A16B16G16R16", kFourCCFlag, 36, 0, 64, {}},
        {"YUY2",                  kFourCCFlag, fourCC("YUY2"), 0, 16, {}},
    };
    // clang-format on
    return formats;
}

std::vector<uint8_t> foreignDdsFile(const ForeignDdsFormat& format, uint32_t width, uint32_t height)
{
    const bool dx10 = format.dxgiFormat != 0;
    // Example: a 4 x 4 R5G6B5 level is 4 · 4 · 16 / 8 = 32 bytes.
    const uint32_t dataSize = width * height * format.bitCount / 8;
    std::vector<uint8_t> file((dx10 ? 148 : 128) + dataSize);
    uint8_t* p = file.data();
    std::memcpy(p, "DDS ", 4);
    storeU32(p + 4, 124);
    storeU32(p + 8, 0x100F);  // caps, height, width, pitch, pixel format
    storeU32(p + 12, height);
    storeU32(p + 16, width);
    // The pitch field is one row's byte count.
    storeU32(p + 20, width * format.bitCount / 8);
    storeU32(p + 28, 1);
    storeU32(p + 76, 32);
    storeU32(p + 80, format.pixelFormatFlags);
    storeU32(p + 84, format.fourCC);
    // The bit count and masks are written only for rows without a fourCC; the other rows leave
    // those fields zero.
    if (format.fourCC == 0) {
        storeU32(p + 88, format.bitCount);
        for (int i = 0; i < 4; ++i)
            storeU32(p + 92 + 4 * i, format.masks[i]);
    }
    storeU32(p + 108, 0x1000);  // texture
    if (dx10) {
        storeU32(p + 128, format.dxgiFormat);
        storeU32(p + 132, 3);  // texture 2D
        storeU32(p + 140, 1);  // array size
    }
    // Texel bytes come from i * 37 + 11, truncated to the low byte, so their content is fixed for
    // a given size.
    for (uint32_t i = 0; i < dataSize; ++i)
        file[file.size() - dataSize + i] = uint8_t(i * 37 + 11);
    return file;
}

}  // namespace testing_support

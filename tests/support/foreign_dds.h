// DDS files of other tools in pixel formats the system's reader does not take:
// the fixtures of the tests that such a target is kept, listed and replaced
// only when asked.
#pragma once

#include <cstdint>
#include <vector>

namespace testing_support {

struct ForeignDdsFormat {
    const char* name;
    uint32_t pixelFormatFlags;
    uint32_t fourCC;  // "DX10" for the rows with a dxgiFormat
    uint32_t dxgiFormat;
    uint32_t bitCount;  // written to dwRGBBitCount, and the size of a texel
    uint32_t masks[4];  // red, green, blue, alpha
};

// DX10 R10G10B10A2, B5G6R5, R16G16 and R11G11B10; legacy L16, A2R10G10B10 and
// R5G6B5; FourCC 36 (A16B16G16R16) and YUY2.
const std::vector<ForeignDdsFormat>& foreignDdsFormats();

// A whole file of one level in that format, its texels a fixed pattern.
std::vector<uint8_t> foreignDdsFile(const ForeignDdsFormat& format, uint32_t width, uint32_t height);

}  // namespace testing_support

// Helpers of the BC tests: minimal DDS files decoded by Pillow (the independent
// reference), and our BC7 decode in top-row-first RGBA8 order.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace bc_test {

// Pillow 9.4 reads the legacy fourCCs DXT1, DXT3, DXT5, ATI1 (BC4) and ATI2
// (BC5), and DX10 headers of BC5, BC7 and RGBA8 (not DX10 BC1 to BC4).
constexpr uint32_t kDxgiBC7Unorm = 98;
constexpr uint32_t kDxgiRGBA8Unorm = 28;

// A one-level 2D DDS file. fourCC "DX10" adds the extended header with dxgiFormat.
std::vector<uint8_t> makeDds(uint32_t width, uint32_t height, const char* fourCC, uint32_t dxgiFormat,
                             const std::vector<uint8_t>& data);

// Decodes each DDS file with Pillow (one interpreter run for all) into RGBA8
// texels, row by row. False, with the tool's output in error, when Pillow fails.
bool decodeWithPillow(const std::vector<std::vector<uint8_t>>& ddsFiles, std::vector<std::vector<uint8_t>>& rgba,
                      std::string& error);

// decodeBC7BlockFlipped undone: 16 RGBA8 texels, row by row from the top.
std::array<uint8_t, 64> decodeBC7(const uint8_t* block);

}  // namespace bc_test

// Shared by the payload check's test and benchmark: stored levels made from an
// image, the payload the system's converters make of them, and the blocks of a
// payload.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "app/glimmark/convert/stored_levels.h"
#include "base/3d/pixel_format_util.h"
#include "kits/half_float_nearest_even.h"

namespace payload_fixture {

// The levels of an image of width x height RGBA texels, values on the stored
// scale (0..255 for bytes, the value itself for half floats): a chain of 2 x 2
// means down to 1 x 1, as the conversion stores an 8-bit or HDR source.
inline void buildLevels(std::vector<float> current, uint32_t width, uint32_t height, bool half,
                        ConversionLevels& levels)
{
    levels.storageType = half ? ImageDataType::SIGNED_HALF : ImageDataType::UNSIGNED_BYTE;
    for (;;) {
        const size_t values = size_t(width) * height * 4;
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[values * (half ? 2 : 1)]);
        for (size_t i = 0; i < values; ++i) {
            if (half) {
                const uint16_t h = kitFloatToHalf(current[i]);
                std::memcpy(buffer.get() + 2 * i, &h, 2);
            } else {
                buffer[i] = uint8_t(std::lround(std::clamp(current[i], 0.0f, 255.0f)));
            }
        }
        levels.levels.push_back({buffer.get(), width, height});
        levels.buffers.push_back(std::move(buffer));
        if (width == 1 && height == 1)
            return;
        const uint32_t w2 = std::max(1u, width / 2);
        const uint32_t h2 = std::max(1u, height / 2);
        std::vector<float> next(size_t(w2) * h2 * 4);
        for (uint32_t y = 0; y < h2; ++y)
            for (uint32_t x = 0; x < w2; ++x)
                for (uint32_t c = 0; c < 4; ++c) {
                    float sum = 0;
                    for (uint32_t dy = 0; dy < 2; ++dy)
                        for (uint32_t dx = 0; dx < 2; ++dx) {
                            const uint32_t sx = std::min(width - 1, 2 * x + dx);
                            const uint32_t sy = std::min(height - 1, 2 * y + dy);
                            sum += current[(size_t(sy) * width + sx) * 4 + c];
                        }
                    next[(size_t(y) * w2 + x) * 4 + c] = sum / 4;
                }
        current.swap(next);
        width = w2;
        height = h2;
    }
}

// The payload the conversion makes of levels, as bytes.
inline bool compressLevels(const ConversionLevels& levels, std::vector<uint8_t>& payload)
{
    const uint64_t size = levels.getPayloadSize();
    std::unique_ptr<uint8_t[]> encoded;
    if (!encodeLevels(levels, size, encoded))
        return false;
    payload.assign(encoded.get(), encoded.get() + size);
    return true;
}

inline uint32_t blockSide(PixelFormat format) { return format == PF_ASTC6x6 || format == PF_ASTC6x6_ALPHA ? 6 : 4; }

inline uint32_t blockBytes(PixelFormat format)
{
    return PixelFormatUtil::getMemorySize(blockSide(format), blockSide(format), format);
}

}  // namespace payload_fixture

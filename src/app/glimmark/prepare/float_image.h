// The working images of one conversion: FloatImage, one image with its whole
// mip chain as interleaved 32-bit floats, and FloatImageSet, the prepared images
// of one texture.
//
// Level i measures max(1, width >> i) x max(1, height >> i) x max(1, depth >> i)
// texels; the chain holds levels 0 to mipCount one after another, each level's
// depth slices in order, rows in the order of the loaded image, `channels`
// floats per texel. Counts are 64-bit: a chain too large for memory is refused
// before anything is allocated, never wrapped.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

struct FloatImage {
    std::unique_ptr<float[]> data;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t depth = 1;
    uint32_t mipCount = 0;  // levels below level 0
    uint32_t channels = 0;  // 1 to 4; 4 after expandToRGBA
    uint8_t unormSource = 0;  // 1: the source was UNSIGNED_BYTE or UNSIGNED_SHORT
    uint8_t bgrOrder = 0;     // 1: components 0 and 2 stand blue first
};

// The prepared images of one texture; the set owns every image.
struct FloatImageSet {
    std::vector<std::unique_ptr<FloatImage>> images;
    std::vector<std::unique_ptr<FloatImage>> distanceFields;  // one per image when distance fields are made
    std::vector<std::unique_ptr<FloatImage>> normalZ;         // one per image when normal-z planes are made

    void clear()
    {
        images.clear();
        distanceFields.clear();
        normalZ.clear();
    }
};

// The working images of one conversion: FloatImage, one image with its whole
// mip chain as interleaved 32-bit floats, and FloatImageSet, the prepared images
// of one texture.
//
// Level i measures max(1, width >> i) x max(1, height >> i) x max(1, depth >> i)
// texels; the chain holds levels 0 to mipCount one after another, each level's
// depth slices in order, rows in the order of the loaded image, `channels`
// floats per texel. Counts are 64-bit: a chain too large for memory is refused
// before anything is allocated, never wrapped.
//
// The functions below touch only the images they are given (and the Log), so
// several textures are converted at once on different threads. The per-texel
// loops split their work by rows over the processors (parallelFor); every
// value keeps its own order of operations, so the bytes do not depend on the
// thread count.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/2d/image_descriptor.h"

struct FloatImage {
    std::unique_ptr<float[]> data;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t depth = 1;
    uint32_t mipCount = 0;    // levels below level 0
    uint32_t channels = 0;    // 1 to 4; 4 after expandToRGBA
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

// ---- Level sizes ------------------------------------------------------------

// max(1, size >> level), for any level (also 32 and more).
inline uint32_t mipDimension(uint32_t size, uint32_t level)
{
    const uint32_t shifted = level < 32 ? size >> level : 0;
    return shifted > 0 ? shifted : 1;
}

// Texels of level `level` of a chain whose level 0 measures width x height x depth.
uint64_t mipLevelTexelCount(uint32_t width, uint32_t height, uint32_t depth, uint32_t level);

// Texels of the level below a level of the given size.
uint64_t nextMipTexelCount(uint32_t width, uint32_t height, uint32_t depth);

// Texels of levels 0 to mipCount (levels below level 0), saturating at UINT64_MAX.
uint64_t mipChainTexelCount(uint32_t width, uint32_t height, uint32_t depth, uint32_t mipCount);

// Texels of the levels before `level`: where that level starts, in texels.
uint64_t mipLevelTexelOffset(uint32_t width, uint32_t height, uint32_t depth, uint32_t level);

// The same for an image: floats of the whole chain, texels of level `level`,
// and where that level starts.
uint64_t getFloatCount(const FloatImage& image);
uint64_t getLevelTexelCount(const FloatImage& image, uint32_t level);
float* getLevelData(FloatImage& image, uint32_t level);
const float* getLevelData(const FloatImage& image, uint32_t level);

// ---- Memory -----------------------------------------------------------------

// The most bytes one float chain may take (default 8 GiB: every chain of a
// source that fits the 32-bit image records, at four channels). Process-wide;
// tests and benchmarks lower it.
uint64_t getFloatImageByteLimit();
void setFloatImageByteLimit(uint64_t bytes);

// True when floatCount floats fit the limit; otherwise logs why (with the
// label when it is not empty) and answers false.
bool checkFloatCount(uint64_t floatCount, const std::string& label = std::string());

// floatCount floats (uninitialised), or null after a logged error: over the
// limit, or out of memory. Never throws.
std::unique_ptr<float[]> allocateFloats(uint64_t floatCount);

// A new image of that shape with its chain allocated (uninitialised), flags
// 0; null after a logged error (over the limit, out of memory).
std::unique_ptr<FloatImage> createFloatImage(uint32_t width, uint32_t height, uint32_t depth, uint32_t mipCount,
                                             uint32_t channels);

// Copies count floats, split over the processors: a fresh chain's pages are
// first touched by several threads at once.
void copyFloats(float* destination, const float* source, uint64_t count);

// ---- Conversions ----------------------------------------------------------------

// The sRGB decoding curve in single precision: x <= 0.04045 gives x / 12.92,
// anything else (NaN included) ((x + 0.055) / 1.055) ^ 2.4.
float decodeSrgb(float x);

// The float image of one face or layer (the whole chain) of image: integers
// to 0..1, halves widened, floats as stored; with srgb, every component
// decoded. Null after a logged error (data shorter than the chain, or the
// chain over the memory limit).
std::unique_ptr<FloatImage> toFloatImage(const LoadedImage& image, bool srgb);

// In place, to four channels in RGBA order (missing colour 0, missing alpha
// 1.0). False after a logged allocation failure; the image is then unchanged.
bool expandToRGBA(FloatImage& image);

// Replaces the single cube or 2D-array image of the list by its faces or
// layers as 2D images, each labelled with the first label. Does nothing to
// other lists. False after a logged error (data shorter than its faces,
// allocation failure); the list is then unchanged.
bool splitIntoFaces(std::vector<LoadedImage>& images, std::vector<std::string>& labels);

// Replaces a list of 2D images by one 3D image of their first levels; a list
// holding one 3D image is left alone. passLabel goes after "Error" in the
// messages. False after a logged error; the list is then unchanged.
bool assemble3dTexture(std::vector<LoadedImage>& images, std::vector<std::string>& labels,
                       const std::string& passLabel);

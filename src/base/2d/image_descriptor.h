// The two records that carry whole images: ImageDescriptor, which file readers
// fill and writers consume, and LoadedImage, the image a conversion holds.
//
// Layout of data, the same for both: F x layers sub-images one after another (F
// is 6 for a cube, 1 otherwise), each with its whole mip chain, level 0 first.
// Level i measures max(1, width >> i) x max(1, height >> i) x max(1, depth >> i)
// texels and takes ImageUtil::getMemorySize of that with the record's format and
// data type; a volume level holds its slices in order. Rows run from the row
// that origin names, with no padding (rows of 4x4 blocks for block formats).
//
// Both records own their data: it was allocated with array new and is released
// with array delete. They can be moved, not copied; a default record owns
// nothing. No locks: a record belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "base/2d/image_format.h"

enum ImageType : uint32_t {
    IMAGE_2D = 0,
    IMAGE_CUBE = 1,  // six faces
    IMAGE_3D = 2,    // depth slices
    IMAGE_2D_ARRAY = 3,
};

// Defaults are the state a reader expects to fill: everything zero except depth
// and layers 1.
struct ImageDescriptor {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t depth = 1;     // 1 unless IMAGE_3D
    uint32_t layers = 1;    // layers of an IMAGE_2D_ARRAY; 1 otherwise (a cube's faces are implied)
    uint32_t mipCount = 0;  // levels below level 0
    uint32_t channels = 0;  // 1 to 4
    ImageDataType dataType = ImageDataType::UNKNOWN;
    ImageType imageType = IMAGE_2D;
    uint32_t dataSize = 0;  // bytes in data
    std::unique_ptr<uint8_t[]> data;
    uint8_t sourceHash[16] = {};  // valid only when hasSourceHash is set
    ImageFormat format = ImageFormat::UNKNOWN;
    uint32_t origin = 0;        // 1: the first row of each level is the image's bottom row
    uint8_t isTextureFile = 0;  // 1 when a DDS or MX2D reader filled the record
    uint8_t keepTopMip = 0;     // 1: exempt from mip skipping
    uint8_t hasSourceHash = 0;  // 1: sourceHash is valid, and writers store it

    // Bytes of the first levelCount levels of one sub-image; 0 for no levels, and
    // 0 after a precondition report when a level cannot be sized or the sum does
    // not fit in 32 bits.
    uint32_t getMipChainSize(uint32_t levelCount) const;
};

// An image as the conversion holds it. data is null when nothing is loaded. It
// carries no origin and no source hash.
struct LoadedImage {
    uint32_t mipCount = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t depth = 0;
    uint32_t channels = 0;
    uint32_t layers = 0;
    std::unique_ptr<uint8_t[]> data;
    uint32_t dataSize = 0;
    uint8_t isTextureFile = 0;
    uint8_t keepTopMip = 0;
    ImageFormat format = ImageFormat::UNKNOWN;
    ImageDataType dataType = ImageDataType::UNKNOWN;
    ImageType imageType = IMAGE_2D;

    bool ownsData() const { return data != nullptr; }

    // Takes the image over from source: releases the block held so far, copies
    // the fields and moves the block, without copying it. The source is left
    // with no data and a dataSize of 0.
    void assign(ImageDescriptor& source);
};

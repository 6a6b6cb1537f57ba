// The checked data layout of an image whose numbers come from a file, or from a
// caller about to write one: the sizes of its mip levels, of one face's or
// layer's chain and of the whole block. Every reader computes it from the
// header it parsed and compares totalSize with the bytes the file holds before
// it allocates anything; every writer compares it with dataSize before it opens
// the target.
//
// All arithmetic is 64-bit and saturating; no shift uses a count that was not
// bounded first. Pure functions: any thread may call them.
#pragma once

#include <cstdint>
#include <memory>

#include "base/2d/image_descriptor.h"
#include "base/2d/image_util.h"

// max(1, size >> level) for a level below 32.
constexpr uint32_t mipLevelDimension(uint32_t size, uint32_t level) { return (size >> level) > 0 ? size >> level : 1; }

struct ImageLayout {
    // A chain of 32-bit dimensions reaches 1 x 1 x 1 within 32 levels.
    static constexpr uint32_t kMaxLevels = 32;

    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t depth = 0;
    uint32_t levelCount = 0;  // mipCount + 1
    uint32_t sliceCount = 0;  // 6 x layers for a cube, layers otherwise
    uint32_t levelSizes[kMaxLevels] = {};
    uint32_t chainSize = 0;  // bytes of one slice's levels
    uint32_t totalSize = 0;  // chainSize x sliceCount

    uint32_t levelWidth(uint32_t level) const { return mipLevelDimension(width, level); }
    uint32_t levelHeight(uint32_t level) const { return mipLevelDimension(height, level); }
    uint32_t levelDepth(uint32_t level) const { return mipLevelDimension(depth, level); }
};

// Fills layout from the descriptor's width, height, depth, layers, mipCount,
// imageType, format and dataType. False, with nothing logged (the caller names
// the file), when:
// - width, height, depth or layers is 0;
// - format is UNKNOWN, one of the 16-bit packed formats (which have no level
//   size) or outside the enumeration, or an uncompressed format's data type is
//   UNKNOWN or outside the enumeration;
// - mipCount + 1 exceeds the full chain, 1 + floor(log2(max(width, height, depth)));
// - a level has no bytes, or a level, the chain or the total does not fit in 32 bits.
bool computeImageLayout(const ImageDescriptor& descriptor, ImageLayout& layout);
// The same with the format and type a file states in place of the descriptor's.
bool computeImageLayout(const ImageDescriptor& descriptor, ImageFormat format, ImageDataType type, ImageLayout& layout);

// A writer's check before it opens its target, with the format and type the
// file will state: the image reads back as it is. Layers are 1 unless it is a 2D
// array, depth is 1 unless it is a volume, an uncompressed format has as many
// channels as components, the layout holds and dataSize is its total with data
// present.
bool checkImageForWriting(const ImageDescriptor& descriptor, ImageFormat format, ImageDataType type,
                          ImageLayout& layout);

class AtomicFileWriter;

// The writers' one line for a target they could not create, write or replace:
// "Error: Can't save <kind> file '<path>': <why>." Returns false, for the
// failure path.
bool reportWriteFailure(const AtomicFileWriter& writer, const char* kind);

// A reader's refusal of a file: the error line through the Log, or nothing when
// the caller checks the file quietly and says what it found itself. Returns
// false, for the failure path.
bool reportReadFailure(bool quiet, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Mirrors every level of every slice of data laid out as the layout says, top
// to bottom, in place.
void flipImageLevels(uint8_t* data, const ImageLayout& layout, ImageFormat format);

// The largest size that data stored compressed with deflate in `storedSize`
// bytes can inflate to: deflate codes at most 258 bytes in two bits.
constexpr uint64_t maxInflatedSize(uint64_t storedSize) { return storedSize * 1032 + 258; }

// An array for texel data whose size came from a file: null instead of an
// exception when the memory is not there.
std::unique_ptr<uint8_t[]> allocateImageData(uint64_t size);

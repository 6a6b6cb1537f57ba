// Vertical flips of image levels and of BC blocks, in place.
//
// Uncompressed levels exchange their rows. BC1 to BC5 and BC7 levels exchange
// their rows of 4 x 4 blocks and mirror each block inside itself without
// decoding; a BC7 block whose mode and partition have no mirror in the
// compressed domain is decoded, mirrored and encoded again (a lossy path).
// Every routine works only on the caller's memory and its own scratch memory:
// different threads may flip different images at once.
#pragma once

#include <cstdint>

#include "base/2d/image_format.h"

// The mirror of a BC7 partition: the partition whose subset of every texel is
// the subset the old partition gives the vertically mirrored texel, up to a
// renaming of the subsets. sourceSubset[s] is the old subset of new subset s.
struct Bc7FlippedPartition {
    uint8_t valid;  // 0: the partition has no mirror
    uint8_t partition;
    uint8_t sourceSubset[3];
};

// [subsets - 2][partition], for two and three subsets.
extern const Bc7FlippedPartition bc7FlippedPartitions[2][64];

// Mirrors one level of width x height x depth texels, size bytes at data, top
// to bottom. Block levels hold ceil(width / 4) blocks per row and every depth
// slice is mirrored. Left unchanged: BC6 levels, block levels under 4 texels
// high, levels with a zero side, and the partial last row of blocks of a level
// whose height is not a multiple of 4 (a 4 x 4 block cannot be split).
void flipImageVertically(uint8_t* data, uint64_t size, uint32_t width, uint32_t height, uint32_t depth,
                         ImageFormat format);

// Mirror count consecutive blocks of the format in place.
void flipBC1Blocks(uint8_t* blocks, uint64_t count);
void flipBC2Blocks(uint8_t* blocks, uint64_t count);
void flipBC3Blocks(uint8_t* blocks, uint64_t count);
void flipBC4Blocks(uint8_t* blocks, uint64_t count);
void flipBC5Blocks(uint8_t* blocks, uint64_t count);
void flipBC7Blocks(uint8_t* blocks, uint64_t count);

// Mirrors one BC7 block in place, re-encoding it where no in-place mirror exists.
// A block without a valid mode stays as it is.
void flipBC7Block(uint8_t* block);

// In-place mirrors of one BC7 block of that mode. False, with the block
// unchanged, when the mode cannot mirror its partition (partitions 62 and 63;
// in mode 2 also 31, 32 and 59; in mode 0 partitions 14 and 15, whose mirrors
// need more partition bits). flipBC7ThreeSubsetBlock serves modes 0 and 2 and
// passes a block without a valid mode as done.
bool flipBC7Mode1Block(uint8_t* block);
bool flipBC7Mode3Block(uint8_t* block);
bool flipBC7Mode7Block(uint8_t* block);
bool flipBC7ThreeSubsetBlock(uint8_t* block);
void flipBC7Mode4Block(uint8_t* block);
void flipBC7Mode5Block(uint8_t* block);

// BC6H: blocks of 4 x 4 texels of three half floats, unsigned or signed.
//
// The encoder tries every one of the fourteen modes (the four one-region modes
// and the nine transformed two-region modes plus the plain one, over the
// partitions whose shapes fit the block best) and keeps the block whose decoded
// texels are closest to the input in half-float bits, which weighs errors by
// their size relative to the value. Infinities clamp to the largest finite half,
// NaN to 0, and negative values to 0 for unsigned blocks.
//
// Everything is pure over its arguments and constant tables: any thread may call
// it, and the same input always gives the same block.
#pragma once

#include <cstdint>

// A block unpacked. Endpoints are the stored bit fields: endpoint 0 (the base)
// first, then endpoints 1 to 3, which are deltas from the base in transformed
// modes. Region 0 is endpoints 0 and 1, region 1 endpoints 2 and 3.
struct Bc6hBlockFields {
    uint8_t mode = 0;       // 1 to 14
    uint8_t partition = 0;  // 0 to 31, two-region modes
    uint16_t endpoints[4][3] = {};
    uint8_t indices[16] = {};  // texels row by row from the top left
};

struct Bc6hModeInfo {
    uint8_t regions;       // 1 or 2
    bool transformed;      // endpoints 1 to 3 are deltas
    uint8_t endpointBits;  // precision of the endpoints
    uint8_t deltaBits[3];  // red, green, blue bits of endpoints 1 to 3 as stored
    uint8_t indexBits;     // 3 with two regions, 4 with one
};

// The mode of a block (1 to 14), or 0 for the four reserved mode values.
uint32_t bc6hBlockMode(const uint8_t* block);
// Mode 1 to 14.
const Bc6hModeInfo& bc6hModeInfo(uint32_t mode);

// False (fields unchanged) for a reserved mode.
bool unpackBc6hBlock(const uint8_t* block, Bc6hBlockFields& fields);
// Writes the 16 bytes of fields.mode (1 to 14); fields beyond a mode's bits are
// ignored. The anchor indices (texel 0, and the partition's anchor of region 1)
// must have their top bit clear.
void packBc6hBlock(uint8_t* block, const Bc6hBlockFields& fields);

// 16 texels of three half floats (R, G, B bits), row by row. Reserved modes
// decode to 0.
void decodeBc6hBlock(const uint8_t* block, bool isSigned, uint16_t* texels);

// Half-float bits as a signed integer on the line the decoder interpolates on:
// infinities at the largest finite value, NaN at 0, negatives at 0 when
// unsigned. Decoded texels are on that line as they are.
int32_t bc6hHalfToLine(uint16_t h, bool isSigned);

struct Bc6hEncodeSettings {
    bool isSigned = false;
    uint32_t modeMask = 0x3FFF;        // bit m - 1 allows mode m; 0 allows all
    uint32_t partitionCandidates = 8;  // two-region shapes tried per block, 1 to 32
    uint32_t refinements = 1;          // endpoint refits after choosing indices
};

// texels: 16 texels of three half floats (R, G, B bits), row by row. Texels
// whose bit in texelMask is clear (outside the image) do not count; a mask of 0
// counts them all.
void encodeBc6hBlock(const uint16_t* texels, uint32_t texelMask, const Bc6hEncodeSettings& settings, uint8_t* block);

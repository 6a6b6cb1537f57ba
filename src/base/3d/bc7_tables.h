// The published BC7 tables: modes, partitions, anchors and interpolation weights.
//
// Shared by the BC7 decoder, the block flips and the BC7 encoder. Constant
// data: any thread may read them without a lock.
#pragma once

#include <cstdint>

struct Bc7ModeInfo {
    uint8_t subsets;
    uint8_t partitionBits;
    uint8_t pBits;  // p-bits in the block: one per endpoint, or one per subset when shared (mode 1)
    uint8_t rotationBits;
    uint8_t indexSelectorBits;
    uint8_t indexBits;
    uint8_t secondaryIndexBits;
    uint8_t componentBits[4];       // red, green, blue, alpha as stored
    uint8_t componentBitsWithP[4];  // the same with the p-bit appended where the mode has one
};

extern const Bc7ModeInfo bc7ModeInfos[8];

// Subset of each texel, [subsets - 1][partition][texel]; texels row by row from the top left.
extern const uint8_t bc7PartitionTable[3][64][16];

// Anchor texel of subset 1 of the two-subset partitions, and of subsets 1 and 2
// of the three-subset partitions. Subset 0 always anchors at texel 0.
extern const uint8_t bc7AnchorTable2[64];
extern const uint8_t bc7AnchorTable3Second[64];
extern const uint8_t bc7AnchorTable3Third[64];

// Interpolation weights in 1/64 for 2-, 3- and 4-bit indices.
extern const uint8_t bc7Weights2[4];
extern const uint8_t bc7Weights3[8];
extern const uint8_t bc7Weights4[16];

// The anchor texel of a subset; subsets is 1 to 3, subset below subsets.
inline uint32_t bc7AnchorTexel(uint32_t subsets, uint32_t partition, uint32_t subset)
{
    if (subset == 0) {
        return 0;
    }
    if (subsets == 2) {
        return bc7AnchorTable2[partition & 63];
    }
    return subset == 1 ? bc7AnchorTable3Second[partition & 63] : bc7AnchorTable3Third[partition & 63];
}

// The weight table of an index width of 2, 3 or 4 bits; null for any other width.
inline const uint8_t* bc7WeightTable(uint32_t indexBits)
{
    switch (indexBits) {
    case 2: return bc7Weights2;
    case 3: return bc7Weights3;
    case 4: return bc7Weights4;
    default: return nullptr;
    }
}

// Vertical flips of image levels and of BC blocks.
#include "base/3d/image_flip.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/3d/bc7_encoder.h"
#include "base/3d/bc7_tables.h"
#include "base/3d/bc_decode.h"

// valid, mirrored partition, {old subset of new subset 0, 1, 2}
const Bc7FlippedPartition bc7FlippedPartitions[2][64] = {
    {
        {1, 0, {0, 1, 0}},  {1, 1, {0, 1, 0}},  {1, 2, {0, 1, 0}},  {1, 23, {0, 1, 0}},  // 0-3
        {1, 24, {0, 1, 0}}, {1, 25, {1, 0, 0}}, {1, 21, {1, 0, 0}}, {1, 19, {0, 1, 0}},  // 4-7
        {1, 20, {0, 1, 0}}, {1, 22, {1, 0, 0}}, {1, 16, {1, 0, 0}}, {1, 17, {0, 1, 0}},  // 8-11
        {1, 18, {1, 0, 0}}, {1, 13, {1, 0, 0}}, {1, 15, {1, 0, 0}}, {1, 14, {1, 0, 0}},  // 12-15
        {1, 10, {1, 0, 0}}, {1, 11, {0, 1, 0}}, {1, 12, {1, 0, 0}}, {1, 7, {0, 1, 0}},   // 16-19
        {1, 8, {0, 1, 0}},  {1, 6, {1, 0, 0}},  {1, 9, {1, 0, 0}},  {1, 3, {0, 1, 0}},   // 20-23
        {1, 4, {0, 1, 0}},  {1, 5, {1, 0, 0}},  {1, 26, {0, 1, 0}}, {1, 31, {1, 0, 0}},  // 24-27
        {1, 30, {1, 0, 0}}, {1, 29, {0, 1, 0}}, {1, 28, {1, 0, 0}}, {1, 27, {1, 0, 0}},  // 28-31
        {1, 32, {0, 1, 0}}, {1, 33, {1, 0, 0}}, {1, 34, {1, 0, 0}}, {1, 35, {1, 0, 0}},  // 32-35
        {1, 36, {1, 0, 0}}, {1, 37, {1, 0, 0}}, {1, 38, {1, 0, 0}}, {1, 39, {0, 1, 0}},  // 36-39
        {1, 41, {1, 0, 0}}, {1, 40, {1, 0, 0}}, {1, 43, {1, 0, 0}}, {1, 42, {1, 0, 0}},  // 40-43
        {1, 44, {0, 1, 0}}, {1, 45, {0, 1, 0}}, {1, 46, {1, 0, 0}}, {1, 47, {0, 1, 0}},  // 44-47
        {1, 51, {0, 1, 0}}, {1, 50, {0, 1, 0}}, {1, 49, {0, 1, 0}}, {1, 48, {0, 1, 0}},  // 48-51
        {1, 55, {0, 1, 0}}, {1, 54, {1, 0, 0}}, {1, 53, {1, 0, 0}}, {1, 52, {0, 1, 0}},  // 52-55
        {1, 57, {1, 0, 0}}, {1, 56, {1, 0, 0}}, {1, 59, {0, 1, 0}}, {1, 58, {0, 1, 0}},  // 56-59
        {1, 61, {0, 1, 0}}, {1, 60, {0, 1, 0}}, {0, 0, {0, 0, 0}},  {0, 0, {0, 0, 0}},   // 60-63
    },
    {
        {1, 2, {2, 1, 0}},  {1, 1, {2, 1, 0}},  {1, 0, {2, 1, 0}},  {1, 3, {0, 2, 1}},   // 0-3
        {1, 6, {1, 0, 2}},  {1, 5, {0, 2, 1}},  {1, 4, {1, 0, 2}},  {1, 7, {2, 1, 0}},   // 4-7
        {1, 10, {2, 1, 0}}, {1, 9, {2, 1, 0}},  {1, 8, {2, 1, 0}},  {1, 11, {0, 1, 2}},  // 8-11
        {1, 12, {0, 1, 2}}, {1, 13, {0, 1, 2}}, {1, 17, {1, 2, 0}}, {1, 16, {2, 0, 1}},  // 12-15
        {1, 15, {1, 2, 0}}, {1, 14, {2, 0, 1}}, {1, 19, {1, 0, 2}}, {1, 18, {1, 0, 2}},  // 16-19
        {1, 20, {0, 2, 1}}, {1, 21, {2, 1, 0}}, {1, 24, {0, 1, 2}}, {1, 25, {2, 1, 0}},  // 20-23
        {1, 22, {0, 1, 2}}, {1, 23, {2, 1, 0}}, {1, 26, {0, 1, 2}}, {1, 29, {1, 2, 0}},  // 24-27
        {1, 28, {0, 1, 2}}, {1, 27, {2, 0, 1}}, {1, 30, {0, 1, 2}}, {0, 0, {0, 0, 0}},   // 28-31
        {0, 0, {0, 0, 0}},  {1, 34, {0, 1, 2}}, {1, 33, {0, 1, 2}}, {1, 35, {0, 1, 2}},  // 32-35
        {1, 36, {0, 2, 1}}, {1, 38, {0, 1, 2}}, {1, 37, {0, 1, 2}}, {1, 40, {0, 1, 2}},  // 36-39
        {1, 39, {0, 1, 2}}, {1, 42, {2, 1, 0}}, {1, 41, {2, 1, 0}}, {1, 43, {1, 0, 2}},  // 40-43
        {1, 44, {0, 2, 1}}, {1, 45, {1, 0, 2}}, {1, 46, {0, 1, 2}}, {1, 48, {2, 1, 0}},  // 44-47
        {1, 47, {2, 1, 0}}, {1, 49, {0, 2, 1}}, {1, 50, {1, 0, 2}}, {1, 54, {2, 1, 0}},  // 48-51
        {1, 52, {0, 1, 2}}, {1, 53, {0, 1, 2}}, {1, 51, {2, 1, 0}}, {1, 56, {2, 1, 0}},  // 52-55
        {1, 55, {2, 1, 0}}, {1, 57, {0, 1, 2}}, {1, 58, {0, 1, 2}}, {0, 0, {0, 0, 0}},   // 56-59
        {1, 60, {0, 2, 1}}, {1, 61, {1, 0, 2}}, {0, 0, {0, 0, 0}},  {0, 0, {0, 0, 0}},   // 60-63
    },
};

namespace {

// Texel i of a block moves to the same column, row 3 - i / 4.
uint32_t mirrorTexel(uint32_t i) { return (i % 4) + 4 * (3 - i / 4); }

// The indices are copied first because mirroring in place would read entries that have already
// been overwritten.
void mirrorIndices(uint8_t (&indices)[16])
{
    uint8_t old[16];
    std::memcpy(old, indices, 16);
    for (uint32_t i = 0; i < 16; ++i)
        indices[i] = old[mirrorTexel(i)];
}

// The four 12-bit index rows of a BC4 block in reverse order; the two values stay.
void flipBC4Block(uint8_t* block)
{
    // The block is read as one little-endian 64-bit number. Its low 16 bits are the two values,
    // which are kept as they are.
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i)
        bits |= uint64_t(block[i]) << (8 * i);
    uint64_t flipped = bits & 0xFFFF;
    for (int row = 0; row < 4; ++row)
        flipped |= ((bits >> (16 + 12 * row)) & 0xFFF) << (16 + 12 * (3 - row));
    for (int i = 0; i < 8; ++i)
        block[i] = uint8_t(flipped >> (8 * i));
}

// The four index bytes of a BC1 colour block in reverse order.
void flipColorIndices(uint8_t* block)
{
    // Bytes 4 to 7 hold one index byte per row. The endpoint bytes 0 to 3 are not touched.
    std::swap(block[4], block[7]);
    std::swap(block[5], block[6]);
}

// When the anchor index of a subset in one index set has its top bit set:
// inverts the subset's indices in that set and exchanges the subset's two
// endpoints in the components the set drives, with their own p-bits where each
// endpoint has one (a shared p-bit stays).
void fixAnchor(Bc7BlockFields& fields, uint8_t (&indices)[16], uint32_t indexBits, uint32_t subset,
               uint32_t firstComponent, uint32_t lastComponent)
{
    const Bc7ModeInfo& info = bc7ModeInfos[fields.mode];
    const uint32_t anchor = bc7AnchorTexel(info.subsets, fields.partition, subset);
    const uint32_t top = (1u << indexBits) - 1;
    // A mirror can move a texel with a large index onto the anchor, but the anchor's top bit must
    // be 0. For 3-bit indices top is 7, so indices 4 to 7 need fixing.
    if (indices[anchor] <= top / 2)
        return;
    const uint8_t* subsetOf = bc7PartitionTable[info.subsets - 1][fields.partition];
    for (uint32_t i = 0; i < 16; ++i) {
        // Index i becomes top - i, for example 5 becomes 2 with 3-bit indices. With the endpoints
        // exchanged, the weight of top - i is 64 minus the weight of i, so every texel decodes the
        // same.
        if (subsetOf[i] == subset)
            indices[i] = uint8_t(top - indices[i]);
    }
    for (uint32_t c = firstComponent; c <= lastComponent; ++c)
        std::swap(fields.endpoints[2 * subset][c], fields.endpoints[2 * subset + 1][c]);
    // Per-endpoint p-bits move with their endpoints. A shared p-bit, or none (modes 4 and 5),
    // stays in place.
    if (info.pBits == 2 * info.subsets)
        std::swap(fields.pBits[2 * subset], fields.pBits[2 * subset + 1]);
}

// The mirror of a block's fields; false when the partition has no mirror the
// mode can store. The weights are symmetric, so the mirrored block decodes to
// exactly the mirrored texels.
bool mirrorBC7Fields(Bc7BlockFields& fields)
{
    const Bc7ModeInfo& info = bc7ModeInfos[fields.mode];
    if (info.subsets > 1) {
        const Bc7FlippedPartition& entry = bc7FlippedPartitions[info.subsets - 2][fields.partition];
        // Mode 0 stores only 4 partition bits, so a mirror numbered 16 or above cannot be written.
        // Invalid entries also return false, with fields unchanged.
        if (!entry.valid || entry.partition >= (1u << info.partitionBits))
            return false;
        // A copy is needed because endpoints and p-bits are read from their old slots while those
        // slots are being overwritten.
        const Bc7BlockFields old = fields;
        fields.partition = entry.partition;
        const bool sharedPBits = info.pBits == info.subsets;
        for (uint32_t s = 0; s < info.subsets; ++s) {
            // New subset s takes the endpoints and p-bits of the old subset given by the table, so
            // each texel keeps its colours.
            const uint32_t from = entry.sourceSubset[s];
            std::memcpy(fields.endpoints[2 * s], old.endpoints[2 * from], 4);
            std::memcpy(fields.endpoints[2 * s + 1], old.endpoints[2 * from + 1], 4);
            if (sharedPBits) {
                fields.pBits[s] = old.pBits[from];
            } else if (info.pBits != 0) {
                fields.pBits[2 * s] = old.pBits[2 * from];
                fields.pBits[2 * s + 1] = old.pBits[2 * from + 1];
            }
        }
    }
    // The indices are mirrored for every mode. The new partition's subsets already match the
    // mirrored texels.
    mirrorIndices(fields.indices);
    if (info.secondaryIndexBits != 0) {
        // Modes 4 and 5: each index set drives its own components.
        mirrorIndices(fields.secondaryIndices);
        const bool primaryDrivesColor = fields.indexSelector == 0;
        // Modes 4 and 5 have only subset 0. When the primary set drives colour it swaps RGB;
        // otherwise it swaps alpha, and the secondary set fixes the other components. The rotation
        // stays as it is.
        fixAnchor(fields, fields.indices, info.indexBits, 0, primaryDrivesColor ? 0 : 3, primaryDrivesColor ? 2 : 3);
        fixAnchor(fields, fields.secondaryIndices, info.secondaryIndexBits, 0, primaryDrivesColor ? 3 : 0,
                  primaryDrivesColor ? 3 : 2);
        return true;
    }
    // Every subset's anchor in the new partition is checked after mirroring.
    for (uint32_t s = 0; s < info.subsets; ++s)
        fixAnchor(fields, fields.indices, info.indexBits, s, 0, 3);
    return true;
}

// Mirrors a block in place; false, with the block unchanged, when it cannot.
// A block without a valid mode counts as done.
bool mirrorBC7InPlace(uint8_t* block)
{
    Bc7BlockFields fields;
    // A block without a valid mode is left as it is: it decodes to all zeros, which is its own
    // mirror.
    if (!unpackBC7Block(block, fields))
        return true;
    if (!mirrorBC7Fields(fields))
        return false;
    packBC7Block(block, fields);
    return true;
}

// flipBlocks mirrors count blocks at a time within one block row. The rows are then swapped top
// for bottom within each depth slice.
void flipBlockRows(uint8_t* data, uint64_t size, uint32_t width, uint32_t height, uint32_t depth, uint32_t blockSize,
                   void (*flipBlocks)(uint8_t*, uint64_t))
{
    const uint64_t blocksPerRow = (uint64_t(width) + 3) / 4;
    // Only whole rows of blocks can be mirrored: a partial last row stays in place.
    const uint64_t rows = height / 4;
    // A height below 4, or a width of 0, leaves the data unchanged.
    if (blocksPerRow == 0 || rows == 0)
        return;
    const uint64_t rowBytes = blocksPerRow * blockSize;
    // Each slice includes its partial last row, so slice z starts at z * sliceBytes.
    const uint64_t sliceBytes = rowBytes * ((uint64_t(height) + 3) / 4);
    std::vector<uint8_t> scratch(rowBytes);
    // note: a slice that does not fit in size whole is left alone.
    for (uint64_t z = 0; z < depth && sliceBytes <= size / (z + 1); ++z) {
        uint8_t* slice = data + z * sliceBytes;
        for (uint64_t i = 0; i < rows / 2; ++i) {
            uint8_t* upper = slice + i * rowBytes;
            uint8_t* lower = slice + (rows - 1 - i) * rowBytes;
            // Both rows are mirrored inside their blocks and then swapped. With rows = 3, rows 0
            // and 2 are swapped and row 1 is mirrored in place below.
            flipBlocks(upper, blocksPerRow);
            flipBlocks(lower, blocksPerRow);
            std::memcpy(scratch.data(), upper, rowBytes);
            std::memcpy(upper, lower, rowBytes);
            std::memcpy(lower, scratch.data(), rowBytes);
        }
        if (rows % 2 == 1)
            flipBlocks(slice + (rows / 2) * rowBytes, blocksPerRow);
    }
}

void flipTexelRows(uint8_t* data, uint64_t size, uint32_t height, uint32_t depth)
{
    if (depth == 0 || height == 0)
        return;
    const uint64_t sliceBytes = size / depth;
    // Rows are derived from size: size 48, depth 1 and height 4 give 12 bytes per row. Bytes left
    // over by either division are not moved.
    const uint64_t rowBytes = sliceBytes / height;
    // A slice smaller than height bytes gives zero-length rows, so nothing is done.
    if (rowBytes == 0)
        return;
    std::vector<uint8_t> scratch(rowBytes);
    for (uint64_t z = 0; z < depth; ++z) {
        uint8_t* slice = data + z * sliceBytes;
        for (uint64_t j = 0; j < height / 2; ++j) {
            uint8_t* upper = slice + j * rowBytes;
            uint8_t* lower = slice + (height - 1 - j) * rowBytes;
            std::memcpy(scratch.data(), upper, rowBytes);
            std::memcpy(upper, lower, rowBytes);
            std::memcpy(lower, scratch.data(), rowBytes);
        }
    }
}

}  // namespace

void flipBC1Blocks(uint8_t* blocks, uint64_t count)
{
    for (uint64_t n = 0; n < count; ++n)
        flipColorIndices(blocks + 8 * n);
}

void flipBC2Blocks(uint8_t* blocks, uint64_t count)
{
    for (uint64_t n = 0; n < count; ++n) {
        uint8_t* block = blocks + 16 * n;
        // The four 16-bit alpha rows in reverse order.
        for (int row = 0; row < 2; ++row) {
            // The alpha half holds four 16-bit rows. Byte pairs 0, 1 and 6, 7 are exchanged, then
            // 2, 3 and 4, 5.
            std::swap(block[2 * row], block[6 - 2 * row]);
            std::swap(block[2 * row + 1], block[7 - 2 * row]);
        }
        flipColorIndices(block + 8);
    }
}

void flipBC3Blocks(uint8_t* blocks, uint64_t count)
{
    for (uint64_t n = 0; n < count; ++n) {
        // BC3 has BC4-layout alpha in bytes 0 to 7 and a BC1 colour block in bytes 8 to 15.
        flipBC4Block(blocks + 16 * n);
        flipColorIndices(blocks + 16 * n + 8);
    }
}

void flipBC4Blocks(uint8_t* blocks, uint64_t count)
{
    for (uint64_t n = 0; n < count; ++n)
        flipBC4Block(blocks + 8 * n);
}

void flipBC5Blocks(uint8_t* blocks, uint64_t count)
{
    for (uint64_t n = 0; n < count; ++n) {
        flipBC4Block(blocks + 16 * n);
        // BC5 has two BC4 halves, each flipped on its own.
        flipBC4Block(blocks + 16 * n + 8);
    }
}

void flipBC7Blocks(uint8_t* blocks, uint64_t count)
{
    for (uint64_t n = 0; n < count; ++n)
        flipBC7Block(blocks + 16 * n);
}

bool flipBC7Mode1Block(uint8_t* block) { return mirrorBC7InPlace(block); }

bool flipBC7Mode3Block(uint8_t* block) { return mirrorBC7InPlace(block); }

bool flipBC7Mode7Block(uint8_t* block) { return mirrorBC7InPlace(block); }

// Modes 0 and 2 share this path. Mode 0 fails wherever the mirror partition is 16 or above.
bool flipBC7ThreeSubsetBlock(uint8_t* block) { return mirrorBC7InPlace(block); }

// Modes 4 and 5 have a single subset and a valid mode, so mirrorBC7Fields always succeeds and the
// result is not needed.
void flipBC7Mode4Block(uint8_t* block) { mirrorBC7InPlace(block); }

void flipBC7Mode5Block(uint8_t* block) { mirrorBC7InPlace(block); }

void flipBC7Block(uint8_t* block)
{
    // The mode search stops at 8 when the first byte is 0, and such a block takes the default
    // path.
    uint32_t mode = 0;
    while (mode < 8 && ((block[0] >> mode) & 1) == 0)
        ++mode;
    bool done = true;
    switch (mode) {
    case 4: flipBC7Mode4Block(block); break;
    case 5: flipBC7Mode5Block(block); break;
    // Mode 6 has one subset, so it always mirrors in place.
    case 6: done = mirrorBC7InPlace(block); break;
    case 1: done = flipBC7Mode1Block(block); break;
    case 3: done = flipBC7Mode3Block(block); break;
    case 7: done = flipBC7Mode7Block(block); break;
    default:  // modes 0 and 2, and a block without a valid mode
        done = flipBC7ThreeSubsetBlock(block);
        break;
    }
    if (done)
        return;
    // No mirror in the compressed domain: decode mirrored, encode again.
    float texels[64];
    // The texels come out already mirrored, as floats from 0 to 1.
    decodeBC7BlockFlipped(block, texels);
    uint8_t bytes[64];
    for (int i = 0; i < 64; ++i) {
        const float x = std::min(std::max(texels[i], 0.0f), 1.0f);
        // A decoded byte v comes back as v * scale * 255, which can fall a hair below v. Adding
        // 0.001 keeps the truncation from giving v - 1.
        bytes[i] = uint8_t(x * 255.0f + 0.001f);
    }
    // The block is encoded again in mode 6 or mode 1. The encoder is lossy, so the new block may
    // differ slightly from the mirrored texels.
    encodeBC7Block(bytes, block);
}

void flipImageVertically(uint8_t* data, uint64_t size, uint32_t width, uint32_t height, uint32_t depth,
                         ImageFormat format)
{
    switch (format) {
    case ImageFormat::BC1: return flipBlockRows(data, size, width, height, depth, 8, flipBC1Blocks);
    case ImageFormat::BC4:
    case ImageFormat::BC4S: return flipBlockRows(data, size, width, height, depth, 8, flipBC4Blocks);
    case ImageFormat::BC2: return flipBlockRows(data, size, width, height, depth, 16, flipBC2Blocks);
    case ImageFormat::BC3: return flipBlockRows(data, size, width, height, depth, 16, flipBC3Blocks);
    case ImageFormat::BC5:
    case ImageFormat::BC5S: return flipBlockRows(data, size, width, height, depth, 16, flipBC5Blocks);
    case ImageFormat::BC7: return flipBlockRows(data, size, width, height, depth, 16, flipBC7Blocks);
    case ImageFormat::BC6:
    // BC6H blocks are never flipped and are left unchanged.
    case ImageFormat::BC6S: return;
    default: break;
    }
    const uint32_t value = uint32_t(format);
    // PVRTC, EAC, ETC2 and ASTC data is never flipped: exchanging byte rows of it
    // would scramble its blocks.
    if ((value >= uint32_t(ImageFormat::PVRTC1_2BPP_RGB) && value <= uint32_t(ImageFormat::ETC2_RGBA)) ||
        value >= uint32_t(ImageFormat::ASTC4x4))
        return;
    // The remaining formats are treated as plain texel rows, and whole rows are exchanged.
    flipTexelRows(data, size, height, depth);
}

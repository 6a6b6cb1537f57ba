// BC1 to BC5 and BC7 block decoding.
#include "base/3d/bc_decode.h"

#include <algorithm>
#include <cstring>

#include "base/3d/bc7_tables.h"
#include "base/3d/block_bits.h"
#include "base/log/log.h"

namespace {

// The two bytes at p as a little-endian 16-bit value: the BC1 colour endpoints and the BC2 alpha
// rows are stored this way.
uint32_t readLE16(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8); }

// Colour block of BC1, BC2 and BC3. fourColorsOnly: BC2 and BC3 always use the
// four-colour palette, whatever the order of the endpoints.
void decodeColorBlock(const uint8_t* block, uint8_t* tile, bool opaque, bool fourColorsOnly)
{
    // The endpoints stay in their stored 5:6:5 form here because their raw 16-bit values are
    // compared below to choose the palette.
    const uint32_t c0 = readLE16(block);
    const uint32_t c1 = readLE16(block + 2);
    uint8_t palette[4][4];
    for (int k = 0; k < 2; ++k) {
        const uint32_t c = k == 0 ? c0 : c1;
        const uint32_t r = (c >> 11) & 31;
        const uint32_t g = (c >> 5) & 63;
        const uint32_t b = c & 31;
        // Each 5-bit value is widened to 8 bits by repeating its top bits: r = 31 gives 248 | 7 =
        // 255, and r = 16 gives 128 | 4 = 132.
        palette[k][0] = uint8_t((r << 3) | (r >> 2));
        // Green has 6 bits, so only its top 2 bits are repeated: g = 63 gives 252 | 3 = 255.
        palette[k][1] = uint8_t((g << 2) | (g >> 4));
        palette[k][2] = uint8_t((b << 3) | (b >> 2));
        palette[k][3] = 255;
    }
    // Four colours are the endpoints and two thirds between them, rounded. Endpoints 255 and 0
    // give (510 + 1) / 3 = 170 and (255 + 1) / 3 = 85. Equal endpoints (c0 == c1) take the
    // three-colour branch unless fourColorsOnly is set.
    if (fourColorsOnly || c0 > c1) {
        for (int i = 0; i < 3; ++i) {
            palette[2][i] = uint8_t((2 * palette[0][i] + palette[1][i] + 1) / 3);
            palette[3][i] = uint8_t((palette[0][i] + 2 * palette[1][i] + 1) / 3);
        }
        palette[2][3] = 255;
        palette[3][3] = 255;
    } else {
        for (int i = 0; i < 3; ++i) {
            // In the three-colour palette, entry 2 is the midpoint rounded up and entry 3 is
            // black.
            palette[2][i] = uint8_t((palette[0][i] + palette[1][i] + 1) >> 1);
            palette[3][i] = 0;
        }
        palette[2][3] = 255;
        palette[3][3] = opaque ? 255 : 0;
    }
    for (int i = 0; i < 16; ++i) {
        // Each row has one index byte, starting at byte 4. Each column takes 2 bits, with column 0
        // in the lowest bits.
        const uint32_t index = (block[4 + i / 4] >> (2 * (i % 4))) & 3;
        std::memcpy(tile + 4 * i, palette[index], 4);
    }
}

// Weights in 1/256: [six-value mode][index] = {w0, w1}. The six-value mode's
// indices 6 and 7 are the constants 0 and 255 instead.
const uint16_t bc4Weights[2][8][2] = {
    {{256, 0}, {0, 256}, {219, 37}, {183, 73}, {146, 110}, {110, 146}, {73, 183}, {37, 219}},
    {{256, 0}, {0, 256}, {205, 51}, {154, 102}, {102, 154}, {51, 205}, {0, 0}, {0, 0}},
};

// Anchor texels store their index with one bit fewer, because the top bit is taken as 0. A
// single-subset mode has only texel 0 as its anchor, whatever the partition.
bool isAnchorTexel(const Bc7ModeInfo& info, uint32_t partition, uint32_t texel)
{
    for (uint32_t subset = 0; subset < info.subsets; ++subset) {
        if (bc7AnchorTexel(info.subsets, partition, subset) == texel) {
            return true;
        }
    }
    return false;
}

// The 8-bit endpoints of a decoded block: p-bits appended, top bits replicated.
void expandBC7Endpoints(const Bc7BlockFields& fields, uint8_t (&endpoints)[6][4])
{
    const Bc7ModeInfo& info = bc7ModeInfos[fields.mode];
    // Endpoints are counted in pairs, two per subset: 2, 4 or 6.
    const uint32_t count = 2u * info.subsets;
    for (uint32_t e = 0; e < count; ++e) {
        for (uint32_t c = 0; c < 4; ++c) {
            const uint32_t storedBits = info.componentBits[c];
            // A component with no stored bits, such as alpha in modes 0 to 3, decodes as 255.
            // Interpolating between two 255s gives 255, so the texels come out opaque.
            if (storedBits == 0) {
                endpoints[e][c] = 255;
                continue;
            }
            uint32_t v = fields.endpoints[e][c];
            const uint32_t bits = info.componentBitsWithP[c];
            // The widths differ only when a p-bit is appended. That p-bit becomes the new lowest
            // bit.
            if (bits != storedBits) {
                // Mode 1 shares one p-bit between the two endpoints of a subset.
                const uint32_t p = info.pBits == info.subsets ? fields.pBits[e / 2] : fields.pBits[e];
                v = (v << 1) | p;
            }
            // The value is left-aligned in 8 bits and its top bits fill the gap. In mode 1 (6 bits
            // plus a p-bit) v = 64 gives x = 128 and 128 | 1 = 129. In mode 6 (8 bits) v passes
            // through unchanged.
            const uint32_t x = v << (8 - bits);
            endpoints[e][c] = uint8_t(x | (x >> bits));
        }
    }
}

}  // namespace

// Colour0 > colour1 gives four colours; otherwise three colours and black are used.
void decodeBC1Block(const uint8_t* block, uint8_t* tile, bool opaque) { decodeColorBlock(block, tile, opaque, false); }

void decodeBC2Alpha(const uint8_t* block, uint8_t* tile)
{
    for (int row = 0; row < 4; ++row) {
        const uint32_t word = readLE16(block + 2 * row);
        for (int col = 0; col < 4; ++col) {
            // Each row is a 16-bit word with 4 bits per texel, column 0 lowest. Multiplying by 17
            // stretches 0..15 onto 0..255: 15 gives 255 and 8 gives 136.
            tile[4 * (4 * row + col) + 3] = uint8_t(((word >> (4 * col)) & 15) * 17);
        }
    }
}

void decodeBC4Block(const uint8_t* block, uint8_t* tile, uint32_t channel)
{
    const uint32_t a0 = block[0];
    const uint32_t a1 = block[1];
    // a0 <= a1 chooses the six-value palette, and that includes equal values.
    const bool sixValues = a0 <= a1;
    uint8_t values[8];
    for (int i = 0; i < 8; ++i) {
        const uint16_t* w = bc4Weights[sixValues][i];
        // Each value is a 1/256 blend of the two endpoints. For example, a0 = 255, a1 = 0 at
        // eight-value index 2 gives 255 * 219 >> 8 = 218. In the six-value palette, indices 6 and
        // 7 compute 0 here and are replaced just below.
        values[i] = uint8_t((a0 * w[0] + a1 * w[1]) >> 8);
    }
    if (sixValues) {
        values[6] = 0;
        values[7] = 255;
    }
    uint64_t bits = 0;
    // The 48 index bits sit after the two values, 3 per texel, with texel 0 lowest.
    for (int i = 0; i < 6; ++i) {
        bits |= uint64_t(block[2 + i]) << (8 * i);
    }
    for (int i = 0; i < 16; ++i) {
        const uint8_t v = values[(bits >> (3 * i)) & 7];
        uint8_t* texel = tile + 4 * i;
        if (channel < 4) {
            texel[channel] = v;
        } else {
            texel[0] = v;
            texel[1] = v;
            texel[2] = v;
            texel[3] = 255;
        }
    }
}

// The index is masked to the width so it cannot read past the weight table. A weight of 64
// reproduces e1 exactly, and 0 reproduces e0.
void interpolateBC7Color(const uint8_t* e0, const uint8_t* e1, uint32_t index, uint32_t indexBits, uint8_t* out)
{
    const uint8_t* weights = bc7WeightTable(indexBits);
    if (weights == nullptr) {
        out[0] = out[1] = out[2] = 0;
        return;
    }
    const uint32_t w = weights[index & ((1u << indexBits) - 1)];
    for (int c = 0; c < 3; ++c) {
        // Adding 32 before the shift rounds to the nearest value instead of down.
        out[c] = uint8_t(((64 - w) * e0[c] + w * e1[c] + 32) >> 6);
    }
}

// The mode is the position of the lowest set bit of the first byte. The mode's field widths from
// bc7ModeInfos then drive every read that follows, in block order.
bool unpackBC7Block(const uint8_t* block, Bc7BlockFields& fields)
{
    if (block[0] == 0) {
        return false;
    }
    uint32_t mode = 0;
    // The loop ends by mode 7 at the latest because block[0] is known to be non-zero.
    while (((block[0] >> mode) & 1) == 0) {
        ++mode;
    }
    const Bc7ModeInfo& info = bc7ModeInfos[mode];
    BlockBitReader reader(block);
    // The mode is stored as mode zero bits followed by a one; these are skipped.
    reader.read(mode + 1);
    fields.mode = uint8_t(mode);
    if (info.partitionBits != 0) {
        fields.partition = uint8_t(reader.read(info.partitionBits));
    }
    if (info.rotationBits != 0) {
        fields.rotation = uint8_t(reader.read(info.rotationBits));
    }
    if (info.indexSelectorBits != 0) {
        fields.indexSelector = uint8_t(reader.read(info.indexSelectorBits));
    }
    const uint32_t endpointCount = 2u * info.subsets;
    // Endpoints are stored component by component: every endpoint's red, then every green, and so
    // on.
    for (uint32_t c = 0; c < 4; ++c) {
        for (uint32_t e = 0; e < endpointCount; ++e) {
            fields.endpoints[e][c] = info.componentBits[c] != 0 ? uint8_t(reader.read(info.componentBits[c])) : 255;
        }
    }
    for (uint32_t i = 0; i < info.pBits; ++i) {
        fields.pBits[i] = uint8_t(reader.read(1));
    }
    for (uint32_t i = 0; i < 16; ++i) {
        // The anchor of each subset is one bit shorter. The partition tested here is the one just
        // read, and it is 0 by default for single-subset modes.
        fields.indices[i] = uint8_t(reader.read(info.indexBits - (isAnchorTexel(info, fields.partition, i) ? 1 : 0)));
    }
    if (info.secondaryIndexBits != 0) {
        for (uint32_t i = 0; i < 16; ++i) {
            // Modes 4 and 5 have one subset, so only texel 0 anchors the second index set.
            fields.secondaryIndices[i] = uint8_t(reader.read(info.secondaryIndexBits - (i == 0 ? 1 : 0)));
        }
    }
    return true;
}

// Values are masked to the mode's field widths. A field whose width is 0 writes nothing, and the
// writer has already zeroed the block.
void packBC7Block(uint8_t* block, const Bc7BlockFields& fields)
{
    const uint32_t mode = fields.mode & 7u;
    const Bc7ModeInfo& info = bc7ModeInfos[mode];
    const uint32_t partition = fields.partition & ((1u << info.partitionBits) - 1);
    BlockBitWriter writer(block);
    // This is the unary mode code that unpackBC7Block reads: mode zero bits, then a one.
    writer.write(1u << mode, mode + 1);
    writer.write(partition, info.partitionBits);
    writer.write(fields.rotation, info.rotationBits);
    writer.write(fields.indexSelector, info.indexSelectorBits);
    const uint32_t endpointCount = 2u * info.subsets;
    for (uint32_t c = 0; c < 4; ++c) {
        for (uint32_t e = 0; e < endpointCount; ++e) {
            writer.write(fields.endpoints[e][c], info.componentBits[c]);
        }
    }
    for (uint32_t i = 0; i < info.pBits; ++i) {
        writer.write(fields.pBits[i], 1);
    }
    for (uint32_t i = 0; i < 16; ++i) {
        // An anchor index must fit in one bit fewer. Only its low bits are written, so its top bit
        // is lost.
        writer.write(fields.indices[i], info.indexBits - (isAnchorTexel(info, partition, i) ? 1 : 0));
    }
    if (info.secondaryIndexBits != 0) {
        for (uint32_t i = 0; i < 16; ++i) {
            writer.write(fields.secondaryIndices[i], info.secondaryIndexBits - (i == 0 ? 1 : 0));
        }
    }
}

void decodeBC7Block(const uint8_t* block, uint8_t* tile)
{
    Bc7BlockFields fields;
    if (!unpackBC7Block(block, fields)) {
        // A block without a valid mode decodes to transparent black.
        std::memset(tile, 0, 64);
        return;
    }
    const Bc7ModeInfo& info = bc7ModeInfos[fields.mode];
    uint8_t endpoints[6][4];
    expandBC7Endpoints(fields, endpoints);
    // This gives the subset of each texel. Single-subset modes use row 0 of the table at partition
    // 0.
    const uint8_t* subsets = bc7PartitionTable[info.subsets - 1][fields.partition];
    // Modes 4 and 5: the index selector swaps which index set drives colour and alpha.
    const bool colorFromSecondary = info.secondaryIndexBits != 0 && fields.indexSelector != 0;
    // In modes 4 and 5 the two index sets always drive different components. In other modes
    // neither flag is set, and alpha uses the colour index.
    const bool alphaFromSecondary = info.secondaryIndexBits != 0 && fields.indexSelector == 0;
    const uint32_t colorBits = colorFromSecondary ? info.secondaryIndexBits : info.indexBits;
    const uint32_t alphaBits = alphaFromSecondary ? info.secondaryIndexBits : info.indexBits;
    const uint8_t* alphaWeights = bc7WeightTable(alphaBits);
    for (uint32_t i = 0; i < 16; ++i) {
        const uint8_t* e0 = endpoints[2 * subsets[i]];
        const uint8_t* e1 = endpoints[2 * subsets[i] + 1];
        const uint32_t colorIndex = colorFromSecondary ? fields.secondaryIndices[i] : fields.indices[i];
        const uint32_t alphaIndex = alphaFromSecondary ? fields.secondaryIndices[i] : fields.indices[i];
        uint8_t* rgba = tile + 4 * i;
        interpolateBC7Color(e0, e1, colorIndex, colorBits, rgba);
        // Alpha blends with the same rounding as colour, but it may use the other index set and
        // width.
        const uint32_t wa = alphaWeights[alphaIndex];
        rgba[3] = uint8_t(((64 - wa) * e0[3] + wa * e1[3] + 32) >> 6);
        // The rotation is applied after interpolation. Modes without rotation bits keep rotation 0
        // and are not swapped.
        if (fields.rotation >= 1 && fields.rotation <= 3) {
            const uint8_t swap = rgba[3];
            rgba[3] = rgba[fields.rotation - 1];
            rgba[fields.rotation - 1] = swap;
        }
    }
}

void decodeBC7BlockFlipped(const uint8_t* block, float* texels)
{
    uint8_t tile[64];
    decodeBC7Block(block, tile);
    // The float nearest 1/255.
    const float scale = 0.003921569f;
    for (uint32_t i = 0; i < 16; ++i) {
        // Row y is written to row 3 - y, so texel 0 (column 0, row 0) lands at 12 and texel 5
        // lands at 9.
        float* out = texels + 4 * ((i % 4) + 4 * (3 - i / 4));
        for (int c = 0; c < 4; ++c)
            out[c] = float(tile[4 * i + c]) * scale;
    }
}

bool decodeBCBlock(const uint8_t* block, PixelFormat format, uint8_t* tile)
{
    switch (format) {
    case PF_BC1: decodeColorBlock(block, tile, true, false); return true;
    case PF_BC1_A: decodeColorBlock(block, tile, false, false); return true;
    case PF_BC2:
        // In BC2 and BC3 the colour block is the second 8 bytes; alpha comes first and overwrites
        // only alpha.
        decodeColorBlock(block + 8, tile, true, true);
        decodeBC2Alpha(block, tile);
        return true;
    case PF_BC3:
        decodeColorBlock(block + 8, tile, true, true);
        decodeBC4Block(block, tile, 3);
        return true;
    case PF_BC4: decodeBC4Block(block, tile, 4); return true;
    // The second half is decoded first as grey (v, v, v, 255), and then the first half overwrites
    // red. In the other order, green would overwrite red.
    case PF_BC5:
        decodeBC4Block(block + 8, tile, 4);
        decodeBC4Block(block, tile, 0);
        return true;
    case PF_BC7:
    case PF_BC7_A: decodeBC7Block(block, tile); return true;
    default: return false;
    }
}

// BC7 has no image path here, only decodeBCBlock. The block size is 8 bytes for BC1 and BC4 and 16
// bytes for the others.
bool decodeBCImage(const uint8_t* source, PixelFormat format, uint8_t* destination, uint32_t width, uint32_t height)
{
    uint32_t blockSize = 16;
    switch (format) {
    case PF_BC1:
    case PF_BC1_A:
    case PF_BC4: blockSize = 8; break;
    case PF_BC2:
    case PF_BC3:
    case PF_BC5: break;
    default: Log::getInstance().error("Error: No block decoder for pixel format %u.\n", uint32_t(format)); return false;
    }
    if (width == 0 || height == 0) {
        Log::getInstance().error("Error: Cannot decode a block image of %u x %u texels.\n", width, height);
        return false;
    }
    // The block counts round up: a width of 5 needs 2 blocks per row.
    const uint64_t blocksPerRow = (uint64_t(width) + 3) / 4;
    const uint64_t blockRows = (uint64_t(height) + 3) / 4;
    for (uint64_t by = 0; by < blockRows; ++by) {
        for (uint64_t bx = 0; bx < blocksPerRow; ++bx) {
            const uint8_t* block = source + (by * blocksPerRow + bx) * blockSize;
            uint8_t tile[64];
            decodeBCBlock(block, format, tile);
            // The blocks on the right and bottom edges may hang over the image.
            const uint64_t columns = std::min<uint64_t>(4, width - bx * 4);
            // At the edge only the texels inside the image are copied. With width 5 and bx = 1,
            // min(4, 5 - 4) = 1 column is copied.
            const uint64_t rows = std::min<uint64_t>(4, height - by * 4);
            for (uint64_t y = 0; y < rows; ++y) {
                // The destination is tightly packed RGBA8 with width * 4 bytes per row.
                uint8_t* out = destination + ((by * 4 + y) * width + bx * 4) * 4;
                std::memcpy(out, tile + 16 * y, columns * 4);
            }
        }
    }
    return true;
}

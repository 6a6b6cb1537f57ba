/*
 * Tests the block-compression decoders, including BC1 colour, BC2 alpha, BC4 single-channel
 * values, BC7 field packing and unpacking, BC7 interpolation and flipped float output, the bit
 * reader and writer, the BC7 anchor tables and the whole-image decoder. Pinned cases use
 * hand-worked texels. Random blocks are compared with Pillow, run through a Python subprocess by
 * the test utilities, and with libsquish, and each channel may differ only by its stated rounding
 * rule. A tile is 16 RGBA texels of 4 bytes in row-major order, with texel i at row i / 4 and
 * column i % 4. Outputs are often prefilled with a marker byte so that unwritten bytes show.
 */
#include "base/3d/bc_decode.h"

#include <gtest/gtest.h>
#include <squish.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "base/3d/bc7_tables.h"
#include "base/3d/bc_test_util.h"
#include "base/3d/block_bits.h"
#include "support/test_support.h"

namespace {

using Tile = std::array<uint8_t, 64>;
using Texel = std::array<uint8_t, 4>;

// Texel i sits at byte 4 * i, so i = 4 * row + column; the four bytes are red, green, blue and
// alpha.
Texel texelAt(const Tile& tile, int i) { return {tile[4 * i], tile[4 * i + 1], tile[4 * i + 2], tile[4 * i + 3]}; }

using bc_test::decodeBC7;

// A random block of the given BC7 mode: random bits above the mode bit.
std::array<uint8_t, 16> randomBC7Block(std::mt19937& rng, uint32_t mode)
{
    std::array<uint8_t, 16> block;
    for (auto& b : block)
        b = uint8_t(rng());
    // The mode is the position of the lowest set bit. (2u << mode) - 1 masks bits 0 to mode, which
    // are cleared before bit mode is set. For mode 2, bits 0-1 become 0 and bit 2 becomes 1, and
    // the random bits above are kept.
    block[0] = uint8_t((block[0] & ~((2u << mode) - 1)) | (1u << mode));
    return block;
}

TEST(BC1Decode, PinnedBlocks)
{
    struct Case {
        const char* what;
        uint16_t c0, c1;
        uint8_t indices;  // the same 2-bit index for all 16 texels
        bool opaque;
        Texel expected;
    };
    // 0xF800 is pure red and 0x001F pure blue. With c0 > c1 there are four colours: index 2 gives
    // (2 * 255 + 0) / 3 = 170 red and 85 blue. With c0 <= c1, index 2 is the midpoint 128 and
    // index 3 is black, with alpha 0 unless opaque. In 0x0020, green is 1 of 6 bits, which widens
    // to (1 << 2) | (1 >> 4) = 4.
    const Case cases[] = {
        {"four colours, index 2", 0xF800, 0x001F, 2, true, {170, 0, 85, 255}},
        {"four colours, index 3", 0xF800, 0x001F, 3, true, {85, 0, 170, 255}},
        {"four colours, index 0", 0xF800, 0x001F, 0, false, {255, 0, 0, 255}},
        {"three colours, index 2", 0x001F, 0xF800, 2, true, {128, 0, 128, 255}},
        {"three colours, index 3 opaque", 0x001F, 0xF800, 3, true, {0, 0, 0, 255}},
        {"three colours, index 3 with alpha", 0x001F, 0xF800, 3, false, {0, 0, 0, 0}},
        {"equal colours are three-colour", 0x1234, 0x1234, 3, false, {0, 0, 0, 0}},
        {"green bit replication", 0x07E0, 0x0020, 1, true, {0, 4, 0, 255}},
    };
    for (const Case& c : cases) {
        // The two 565 endpoints are stored little-endian in bytes 0-3.
        uint8_t block[8] = {uint8_t(c.c0), uint8_t(c.c0 >> 8), uint8_t(c.c1), uint8_t(c.c1 >> 8)};
        // Multiplying a 2-bit index by 0x55 repeats it in all four fields of a byte, so 2 gives
        // 0xAA. Each of bytes 4-7 holds one row.
        const uint8_t row = uint8_t(c.indices * 0x55);
        std::memset(block + 4, row, 4);
        Tile tile;
        // The marker fill means that any texel the decoder skips fails the comparison.
        tile.fill(0xCD);
        decodeBC1Block(block, tile.data(), c.opaque);
        for (int i = 0; i < 16; ++i)
            ASSERT_EQ(texelAt(tile, i), c.expected) << c.what << ", texel " << i;
    }
}

TEST(BC1Decode, IndexLayoutIsRowByRowLowBitsFirst)
{
    // Row 1 only: texel j of the row takes index j.
    const uint8_t block[8] = {0x00, 0xF8, 0x1F, 0x00, 0x00, 0b11100100, 0x00, 0x00};
    Tile tile;
    decodeBC1Block(block, tile.data(), true);
    // Byte 5 is row 1, and its fields from the low bits are 0, 1, 2 and 3. Texels 4-7 therefore
    // get c0 (red), c1 (blue) and the two interpolants. Row 0 (byte 4 = 0) stays at c0.
    EXPECT_EQ(texelAt(tile, 4), (Texel{255, 0, 0, 255}));
    EXPECT_EQ(texelAt(tile, 5), (Texel{0, 0, 255, 255}));
    EXPECT_EQ(texelAt(tile, 6), (Texel{170, 0, 85, 255}));
    EXPECT_EQ(texelAt(tile, 7), (Texel{85, 0, 170, 255}));
    EXPECT_EQ(texelAt(tile, 0), (Texel{255, 0, 0, 255}));
}

// Each texel takes 4 bits, low nibble first, and the value is widened by 17. 0x1F gives texel 0
// the value 15 (255) and texel 1 the value 1 (17). 0x80 gives texel 2 the value 0 and texel 3 the
// value 8 (136). The colour bytes keep the fill 7.
TEST(BC2Decode, AlphaNibblesAndOnlyAlphaWritten)
{
    // Row 0: nibbles 15, 1, 0, 8; other rows 0.
    const uint8_t block[8] = {0x1F, 0x80, 0, 0, 0, 0, 0, 0};
    Tile tile;
    tile.fill(7);
    decodeBC2Alpha(block, tile.data());
    EXPECT_EQ(texelAt(tile, 0), (Texel{7, 7, 7, 255}));
    EXPECT_EQ(texelAt(tile, 1), (Texel{7, 7, 7, 17}));
    EXPECT_EQ(texelAt(tile, 2), (Texel{7, 7, 7, 0}));
    EXPECT_EQ(texelAt(tile, 3), (Texel{7, 7, 7, 136}));
    EXPECT_EQ(texelAt(tile, 15), (Texel{7, 7, 7, 0}));
}

// Builds a BC4 block: the two endpoint bytes, then sixteen 3-bit indices packed lowest bit first
// into the 48 bits of bytes 2-7.
std::array<uint8_t, 8> bc4Block(uint8_t a0, uint8_t a1, const std::array<uint8_t, 16>& indices)
{
    std::array<uint8_t, 8> block{a0, a1};
    uint64_t bits = 0;
    for (int i = 0; i < 16; ++i)
        bits |= uint64_t(indices[i] & 7) << (3 * i);
    for (int i = 0; i < 6; ++i)
        block[2 + i] = uint8_t(bits >> (8 * i));
    return block;
}

TEST(BC4Decode, PinnedValuesIncludingTruncatedWeights)
{
    // Texel i takes index i % 8, so each row checks four of the eight values.
    const std::array<uint8_t, 16> ramp = {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7};
    struct Case {
        uint8_t a0, a1;
        uint8_t expected[8];
    };
    // Eight values: 218 at index 2 where exact rounding gives 219. Six values:
    // 50 at index 2 where exact rounding gives 51; indices 6 and 7 are 0 and 255.
    const Case cases[] = {
        {255, 0, {255, 0, 218, 182, 145, 109, 72, 36}},
        {0, 255, {0, 255, 50, 101, 153, 204, 0, 255}},
        {100, 100, {100, 100, 100, 100, 100, 100, 0, 255}},
    };
    for (const Case& c : cases) {
        const auto block = bc4Block(c.a0, c.a1, ramp);
        Tile tile;
        tile.fill(0x11);
        // With channel 4, the test expects grey output: the value goes in red, green and blue, and
        // alpha is 255.
        decodeBC4Block(block.data(), tile.data(), 4);
        for (int i = 0; i < 16; ++i) {
            const uint8_t v = c.expected[ramp[i]];
            ASSERT_EQ(texelAt(tile, i), (Texel{v, v, v, 255})) << int(c.a0) << "/" << int(c.a1) << " texel " << i;
        }
    }
}

TEST(BC4Decode, ChannelWritesOnlyThatComponent)
{
    // All indices are 0, so every texel takes a0 = 255.
    const auto block = bc4Block(255, 0, {});
    for (uint32_t channel = 0; channel < 4; ++channel) {
        Tile tile;
        tile.fill(0x22);
        decodeBC4Block(block.data(), tile.data(), channel);
        for (int i = 0; i < 16; ++i) {
            for (uint32_t c = 0; c < 4; ++c)
                ASSERT_EQ(tile[4 * i + c], c == channel ? 255 : 0x22) << "channel " << channel;
        }
    }
}

TEST(BC7Decode, InvalidBlockGivesZeroTexels)
{
    // A first byte of 0 has no mode bit set, so the block has no mode.
    uint8_t block[16] = {};
    Bc7BlockFields fields;
    // Mode is preset to 9, which no block can have, so a failed unpack is seen to leave the fields
    // untouched.
    fields.mode = 9;
    EXPECT_FALSE(unpackBC7Block(block, fields));
    EXPECT_EQ(fields.mode, 9) << "nothing filled";
    // The later bytes are now nonzero, but the first byte still selects no mode, so decode must
    // write zeros over all 64 floats, the 0.5 fill included.
    block[5] = 0xFF;  // first byte still 0
    float texels[64];
    std::fill(std::begin(texels), std::end(texels), 0.5f);
    decodeBC7BlockFlipped(block, texels);
    for (float v : texels)
        ASSERT_EQ(v, 0.0f);
}

TEST(BC7Decode, InterpolateColor)
{
    const uint8_t e0[4] = {0, 100, 255, 7};
    const uint8_t e1[4] = {255, 200, 0, 9};
    uint8_t out[3];
    interpolateBC7Color(e0, e1, 1, 2, out);  // weight 21
    // With 2-bit indices, index 1 has weight 21 of 64: red (0 * 43 + 255 * 21 + 32) >> 6 = 84,
    // green (100 * 43 + 200 * 21 + 32) >> 6 = 133 and blue (255 * 43 + 32) >> 6 = 171.
    EXPECT_EQ(out[0], 84);
    EXPECT_EQ(out[1], 133);
    EXPECT_EQ(out[2], 171);
    // With 4-bit indices, index 15 has weight 64 and gives e1 exactly.
    interpolateBC7Color(e0, e1, 15, 4, out);
    EXPECT_EQ(out[0], 255);
    EXPECT_EQ(out[1], 200);
    EXPECT_EQ(out[2], 0);
    // With 5 index bits, the test expects all three channels to be 0.
    interpolateBC7Color(e0, e1, 1, 5, out);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 0);
}

// Hand-built blocks through packBC7Block, with texels worked out by hand.
TEST(BC7Decode, PinnedBlocksOfEachFeature)
{
    // Each case packs its fields with packBC7Block, decodes them and checks only the listed texel
    // numbers against hand-worked colours.
    struct Case {
        const char* what;
        Bc7BlockFields fields;
        std::vector<std::pair<int, Texel>> texels;
    };
    std::vector<Case> cases;
    {
        // Mode 6: 7-bit endpoints with one p-bit each, 4-bit indices (texel i takes index i).
        Case c{"mode 6", {}, {}};
        c.fields.mode = 6;
        const uint8_t e[2][4] = {{10, 20, 30, 40}, {100, 110, 120, 127}};
        std::memcpy(c.fields.endpoints, e, sizeof(e));
        c.fields.pBits[1] = 1;
        for (int i = 0; i < 16; ++i)
            c.fields.indices[i] = uint8_t(i);
        // Endpoint 0 with p-bit 0 becomes (v << 1), that is 20, 40, 60, 80. Endpoint 1 with p-bit
        // 1 becomes 201, 221, 241, 255. Texel 8 has weight 34: (20 * 30 + 201 * 34 + 32) >> 6 =
        // 116.
        c.texels = {{0, {20, 40, 60, 80}}, {8, {116, 136, 156, 173}}, {15, {201, 221, 241, 255}}};
        cases.push_back(c);
    }
    {
        // Mode 5 with rotation 1: alpha from the secondary indices, then alpha and red exchanged.
        Case c{"mode 5 rotation", {}, {}};
        c.fields.mode = 5;
        c.fields.rotation = 1;
        // The 7-bit 127 widens to 255 in colour. Alpha uses 8 bits, so 100 is kept as it is.
        const uint8_t e[2][4] = {{127, 0, 0, 0}, {0, 127, 0, 100}};
        std::memcpy(c.fields.endpoints, e, sizeof(e));
        for (int i = 1; i < 16; ++i)
            c.fields.secondaryIndices[i] = 3;
        // Texel 0 has both indices 0, giving red 255 and alpha 0, which the rotation swaps to (0,
        // 0, 0, 255). Texel 5 has secondary index 3, giving alpha 100 and red 255, which are
        // swapped to (100, 0, 0, 255).
        c.texels = {{0, {0, 0, 0, 255}}, {5, {100, 0, 0, 255}}};
        cases.push_back(c);
    }
    {
        // Mode 4 with index selector 1: colour from the 3-bit set, alpha from the 2-bit set.
        Case c{"mode 4 selector", {}, {}};
        c.fields.mode = 4;
        c.fields.indexSelector = 1;
        const uint8_t e[2][4] = {{0, 0, 0, 0}, {31, 31, 31, 63}};
        std::memcpy(c.fields.endpoints, e, sizeof(e));
        for (int i = 0; i < 16; ++i) {
            c.fields.indices[i] = i == 0 ? 1 : 3;
            c.fields.secondaryIndices[i] = i == 0 ? 3 : 7;
        }
        // Texel 0 has 3-bit colour index 3, weight 27: (255 * 27 + 32) >> 6 = 108. Its 2-bit alpha
        // index 1 has weight 21, which gives 84. The 5-bit 31 and the 6-bit 63 both widen to 255.
        c.texels = {{0, {108, 108, 108, 84}}, {1, {255, 255, 255, 255}}};
        cases.push_back(c);
    }
    {
        // Mode 1, partition 13 (rows 0-1 subset 0, rows 2-3 subset 1), one p-bit per subset.
        Case c{"mode 1 shared p-bits", {}, {}};
        c.fields.mode = 1;
        c.fields.partition = 13;
        const uint8_t e[4][4] = {{0, 0, 0, 255}, {63, 63, 63, 255}, {63, 0, 0, 255}, {0, 0, 63, 255}};
        std::memcpy(c.fields.endpoints, e, sizeof(e));
        c.fields.pBits[0] = 1;
        c.fields.indices[1] = 7;
        c.fields.indices[14] = 7;
        // With p-bit 1, subset 0 endpoint 0 becomes 7-bit 1 and widens to 2, and 63 becomes 127
        // and widens to 255. With p-bit 0, subset 1's 63 becomes 126 and widens to 253. Alpha is
        // 255 because mode 1 stores none.
        c.texels = {{0, {2, 2, 2, 255}}, {1, {255, 255, 255, 255}}, {12, {253, 0, 0, 255}}, {14, {0, 0, 253, 255}}};
        cases.push_back(c);
    }
    {
        // Mode 0, partition 0 of three subsets; every index 0 takes each subset's first endpoint.
        Case c{"mode 0 three subsets", {}, {}};
        c.fields.mode = 0;
        const uint8_t e[6][4] = {{1, 2, 3, 255}, {}, {8, 0, 0, 255}, {}, {15, 15, 15, 255}, {}};
        std::memcpy(c.fields.endpoints, e, sizeof(e));
        c.fields.pBits[2] = 1;
        c.fields.pBits[4] = 1;
        // Each endpoint becomes 5 bits with its own p-bit and widens as (v << 3) | (v >> 2). {1,
        // 2, 3} with p 0 gives 2, 4, 6 and then 16, 33, 49. 8 with p 1 gives 17 and then 140. 15
        // with p 1 gives 31 and then 255. Texels 0, 2 and 15 fall in subsets 0, 1 and 2.
        c.texels = {{0, {16, 33, 49, 255}}, {2, {140, 8, 8, 255}}, {15, {255, 255, 255, 255}}};
        cases.push_back(c);
    }
    for (const Case& c : cases) {
        uint8_t block[16];
        packBC7Block(block, c.fields);
        // Checks that the packer writes the mode as zeros below a single set bit at the mode
        // position.
        EXPECT_EQ(block[0] & ((2u << c.fields.mode) - 1), 1u << c.fields.mode) << c.what;
        const Tile tile = decodeBC7(block);
        for (const auto& [i, expected] : c.texels)
            EXPECT_EQ(texelAt(tile, i), expected) << c.what << ", texel " << i;
    }
}

TEST(BC7Decode, FlippedOutputMirrorsRows)
{
    // Mode 6, texel i takes index i: the decoded top-left texel is at 12, bottom-right at 3.
    Bc7BlockFields fields;
    fields.mode = 6;
    const uint8_t e[2][4] = {{0, 0, 0, 0}, {127, 127, 127, 127}};
    std::memcpy(fields.endpoints, e, sizeof(e));
    fields.pBits[1] = 1;
    for (int i = 0; i < 16; ++i)
        fields.indices[i] = uint8_t(i);
    uint8_t block[16];
    packBC7Block(block, fields);
    float texels[64];
    // The flipped decode writes floats from 0 to 1 with the rows in reverse order: source row r
    // lands in row 3 - r.
    decodeBC7BlockFlipped(block, texels);
    EXPECT_EQ(texels[4 * 12], 0.0f);
    EXPECT_EQ(texels[4 * 3], 1.0f);
    EXPECT_EQ(texels[4 * 3 + 3], 1.0f);
    // Texel 1 (weight 4 of 64 towards 255) lands at 13.
    EXPECT_EQ(texels[4 * 13], 16 * 0.003921569f);
}

TEST(BC7Fields, UnpackPackRoundTripOnRandomBlocks)
{
    std::mt19937 rng(1234);
    // The loop covers 500 random blocks of each mode. A byte-exact round trip means every bit of
    // the block lands in some field and is written back in the same place.
    for (int n = 0; n < 4000; ++n) {
        const auto block = randomBC7Block(rng, uint32_t(n % 8));
        Bc7BlockFields fields;
        ASSERT_TRUE(unpackBC7Block(block.data(), fields));
        ASSERT_EQ(fields.mode, n % 8);
        uint8_t packed[16];
        packBC7Block(packed, fields);
        ASSERT_EQ(0, std::memcmp(packed, block.data(), 16)) << "block " << n << ", mode " << n % 8;
    }
}

TEST(BC7Fields, UnpackLeavesUnusedFieldsAlone)
{
    std::mt19937 rng(99);
    const auto block = randomBC7Block(rng, 6);
    Bc7BlockFields fields;
    // The 0x5A fill marks the fields that mode 6, which has one subset, no partition, no rotation
    // and no secondary indices, must leave alone.
    std::memset(fields.endpoints, 0x5A, sizeof(fields.endpoints));
    std::memset(fields.pBits, 0x5A, sizeof(fields.pBits));
    std::memset(fields.secondaryIndices, 0x5A, sizeof(fields.secondaryIndices));
    fields.partition = fields.rotation = 0x5A;
    ASSERT_TRUE(unpackBC7Block(block.data(), fields));
    EXPECT_EQ(fields.partition, 0x5A);
    EXPECT_EQ(fields.rotation, 0x5A);
    EXPECT_EQ(fields.endpoints[2][0], 0x5A);
    EXPECT_EQ(fields.pBits[2], 0x5A);
    EXPECT_EQ(fields.secondaryIndices[0], 0x5A);
    // Modes without alpha bits give alpha 255.
    const auto mode1 = randomBC7Block(rng, 1);
    // The same fields object is reused, and mode 1's four endpoints must all get alpha 255.
    ASSERT_TRUE(unpackBC7Block(mode1.data(), fields));
    for (int e = 0; e < 4; ++e)
        EXPECT_EQ(fields.endpoints[e][3], 255);
}

TEST(BlockBits, FieldsFollowOneAnotherLowestBitFirst)
{
    uint8_t block[16];
    // The 0xEE fill is overwritten by the trailing zero writes, which shows that writing clears
    // bits as well as setting them.
    std::memset(block, 0xEE, sizeof(block));
    BlockBitWriter writer(block);
    writer.write(1, 1);
    writer.write(2, 2);                           // bits 1-2: 0, 1
    writer.write(0x1FF, 9);                       // bits 3-11
    writer.write(0xABCDEF01, 32);                 // bits 12-43, across five bytes
    for (const uint32_t count : {32u, 32u, 20u})  // zeros to the end
        writer.write(0, count);
    EXPECT_EQ(writer.getPosition(), 128u);
    // Byte 0 = 1 | (1 << 2) | 0xF8 = 0xFD. Byte 1 holds the last four bits of 0x1FF and then the
    // low nibble 1 of the 32-bit value. Bytes 2-5 carry the rest of it, shifted by four bits.
    const uint8_t expected[16] = {0xFD, 0x1F, 0xF0, 0xDE, 0xBC, 0x0A};
    EXPECT_EQ(std::memcmp(block, expected, 16), 0);

    BlockBitReader reader(block);
    EXPECT_EQ(reader.read(1), 1u);
    EXPECT_EQ(reader.read(2), 2u);
    EXPECT_EQ(reader.read(9), 0x1FFu);
    EXPECT_EQ(reader.read(32), 0xABCDEF01u);
    // The reader has consumed 1 + 2 + 9 + 32 = 44 bits.
    EXPECT_EQ(reader.getPosition(), 44u);
}

TEST(BC7Tables, AnchorsLieInTheirSubset)
{
    for (uint32_t subsets = 2; subsets <= 3; ++subsets) {
        for (uint32_t p = 0; p < 64; ++p) {
            for (uint32_t s = 0; s < subsets; ++s) {
                const uint32_t anchor = bc7AnchorTexel(subsets, p, s);
                // The partition table is indexed by subsets - 1, then by partition and texel; each
                // subset's anchor texel must belong to that subset.
                EXPECT_EQ(bc7PartitionTable[subsets - 1][p][anchor], s) << subsets << " subsets, partition " << p;
            }
        }
    }
}

// Random blocks of every mode against Pillow's BC7 decoder. Known difference:
// a block whose first byte is 0 has no mode; ours decodes it to transparent
// black (0, 0, 0, 0), Pillow to opaque black (0, 0, 0, 255).
TEST(BC7Decode, MatchesPillowOnRandomBlocks)
{
    // A 64 x 64 image holds 16 x 16 = 256 blocks, cycling through modes 0-7.
    constexpr uint32_t width = 64, height = 64, blocks = (width / 4) * (height / 4);
    // Block 17 becomes all zeros, and block 200 keeps its random bytes except for a zero first
    // byte. Both have no mode.
    constexpr uint32_t zeroBlock = 17, zeroFirstByte = 200;
    std::mt19937 rng(20261214);
    std::vector<uint8_t> data;
    for (uint32_t n = 0; n < blocks; ++n) {
        auto block = randomBC7Block(rng, n % 8);
        if (n == zeroBlock)
            block.fill(0);
        if (n == zeroFirstByte)
            block[0] = 0;
        data.insert(data.end(), block.begin(), block.end());
    }
    std::vector<std::vector<uint8_t>> pillow;
    std::string error;
    ASSERT_TRUE(bc_test::decodeWithPillow({bc_test::makeDds(width, height, "DX10", bc_test::kDxgiBC7Unorm, data)},
                                          pillow, error))
        << error;
    ASSERT_EQ(pillow[0].size(), size_t(width) * height * 4);
    for (uint32_t n = 0; n < blocks; ++n) {
        const Tile tile = decodeBC7(data.data() + 16 * n);
        const bool invalid = n == zeroBlock || n == zeroFirstByte;
        // Blocks are in row-major order, 16 to a row of the image.
        const uint32_t bx = n % (width / 4), by = n / (width / 4);
        for (int i = 0; i < 16; ++i) {
            // Byte offset of texel i of block (bx, by) in Pillow's row-major RGBA output.
            const size_t at = 4 * ((by * 4 + i / 4) * size_t(width) + bx * 4 + i % 4);
            const Texel theirs{pillow[0][at], pillow[0][at + 1], pillow[0][at + 2], pillow[0][at + 3]};
            if (invalid) {
                ASSERT_EQ(texelAt(tile, i), (Texel{0, 0, 0, 0})) << "block " << n;
                ASSERT_EQ(theirs, (Texel{0, 0, 0, 255})) << "block " << n;
                continue;
            }
            ASSERT_EQ(texelAt(tile, i), theirs) << "block " << n << " (mode " << n % 8 << "), texel " << i;
        }
    }
}

// Whole images of every format against Pillow and libsquish (BC1 to BC3 only:
// its BC4 and BC5 decode is wrong). 30 x 22 texels leaves partial blocks on the
// right and bottom edges. Known differences, by rounding:
// - colour: both references truncate (2a + b) / 3 and (a + b) / 2, we add the
//   rounding term, so ours is the same or one above;
// - BC4 values (BC3 alpha, BC4, BC5): we use the truncated 1/256 weights
//   (a0 w0 + a1 w1) >> 8, the references sevenths and fifths: within one;
// - Pillow's DXT1 always makes the black of the three-colour mode transparent:
//   PF_BC1 decodes it opaque.
// Half of the random BC2 and BC3 colour blocks have colour0 <= colour1: both
// references decode them in four-colour mode, as we do.
TEST(BCImageDecode, MatchesPillowAndSquishOnRandomBlocks)
{
    struct Format {
        PixelFormat format;
        const char* fourCC;
        uint32_t blockSize;
        int squishFlags;       // 0: no squish reference
        // The field comment on colorRounding gives the per-channel rule that compare applies
        // below.
        int colorRounding[4];  // per channel: 0 exact, 1 ours - theirs in {0, 1}, 2 within one, -1 not compared
    };
    const Format formats[] = {
        {PF_BC1, "DXT1", 8, squish::kDxt1, {1, 1, 1, -1}},
        {PF_BC1_A, "DXT1", 8, squish::kDxt1, {1, 1, 1, 0}},
        {PF_BC2, "DXT3", 16, squish::kDxt3, {1, 1, 1, 0}},
        {PF_BC3, "DXT5", 16, squish::kDxt5, {1, 1, 1, 2}},
        {PF_BC4, "ATI1", 8, 0, {2, 2, 2, 0}},
        {PF_BC5, "ATI2", 16, 0, {2, 2, -1, -1}},
    };
    // 30 x 22 texels need ceil(30 / 4) = 8 by ceil(22 / 4) = 6 blocks, that is 48.
    constexpr uint32_t width = 30, height = 22, blocks = 8 * 6;
    std::mt19937 rng(424242);
    std::vector<std::vector<uint8_t>> data, files;
    for (const Format& f : formats) {
        data.emplace_back(blocks * f.blockSize);
        for (auto& b : data.back())
            b = uint8_t(rng());
        // Every format here is named by its fourCC alone, so the DXGI format is 0.
        files.push_back(bc_test::makeDds(width, height, f.fourCC, 0, data.back()));
    }
    std::vector<std::vector<uint8_t>> pillow;
    std::string error;
    ASSERT_TRUE(bc_test::decodeWithPillow(files, pillow, error)) << error;

    auto compare = [](const Format& f, const uint8_t* ours, const uint8_t* theirs, const char* reference, size_t at) {
        for (int c = 0; c < 4; ++c) {
            const int d = int(ours[c]) - int(theirs[c]);
            const int rule = f.colorRounding[c];
            const bool ok = rule < 0 || (rule == 0 && d == 0) || (rule == 1 && (d == 0 || d == 1)) ||
                            (rule == 2 && d >= -1 && d <= 1);
            ASSERT_TRUE(ok) << f.fourCC << " (format " << f.format << ") against " << reference << ", texel " << at
                            << ", channel " << c << ": ours " << int(ours[c]) << ", theirs " << int(theirs[c]);
        }
    };
    for (size_t k = 0; k < std::size(formats); ++k) {
        const Format& f = formats[k];
        std::vector<uint8_t> ours(size_t(width) * height * 4);
        ASSERT_TRUE(decodeBCImage(data[k].data(), f.format, ours.data(), width, height));
        ASSERT_EQ(pillow[k].size(), ours.size());
        for (size_t i = 0; i < size_t(width) * height; ++i) {
            compare(f, &ours[4 * i], &pillow[k][4 * i], "Pillow", i);
            // BC1 without alpha, BC4 and BC5 must always decode opaque, even where Pillow's alpha
            // is not compared.
            if (f.format == PF_BC1 || f.format == PF_BC4 || f.format == PF_BC5) {
                ASSERT_EQ(ours[4 * i + 3], 255);
            }
            if (f.format == PF_BC5) {
                // BC5 writes its green value to blue as well.
                ASSERT_EQ(ours[4 * i + 2], ours[4 * i + 1]);
            }
        }
        if (f.squishFlags == 0)
            continue;
        for (uint32_t n = 0; n < blocks; ++n) {
            uint8_t tile[64];
            // libsquish decodes one block at a time into 16 RGBA texels, in the same order as the
            // tile.
            squish::Decompress(tile, data[k].data() + n * f.blockSize, f.squishFlags);
            for (uint32_t i = 0; i < 16; ++i) {
                const uint32_t x = (n % 8) * 4 + i % 4, y = (n / 8) * 4 + i / 4;
                // Edge blocks reach past the 30 x 22 image, so texels outside it are skipped.
                if (x < width && y < height)
                    compare(f, &ours[4 * (size_t(y) * width + x)], tile + 4 * i, "libsquish", y * width + x);
            }
        }
    }
}

TEST(BCImageDecode, BC2AndBC3ColourBlocksAlwaysUseFourColours)
{
    // colour0 = blue < colour1 = red: BC1 would take three colours and black.
    const uint8_t color[8] = {0x1F, 0x00, 0x00, 0xF8, 0xFF, 0xFF, 0xFF, 0xFF};  // every index 3
    uint8_t bc1[8], bc2[16] = {}, bc3[16] = {255, 255};
    std::memcpy(bc1, color, 8);
    std::memcpy(bc2 + 8, color, 8);
    std::memcpy(bc3 + 8, color, 8);
    Tile tile;
    ASSERT_TRUE(decodeBCImage(bc1, PF_BC1, tile.data(), 4, 4));
    // BC1 here takes the three-colour mode, where index 3 is black, and PF_BC1 keeps it opaque.
    EXPECT_EQ(texelAt(tile, 0), (Texel{0, 0, 0, 255}));
    ASSERT_TRUE(decodeBCImage(bc2, PF_BC2, tile.data(), 4, 4));
    // In four-colour mode, index 3 is (c0 + 2 * c1) / 3, which gives red 170 and blue 85. The
    // all-zero BC2 alpha half gives alpha 0.
    EXPECT_EQ(texelAt(tile, 0), (Texel{170, 0, 85, 0}));
    ASSERT_TRUE(decodeBCImage(bc3, PF_BC3, tile.data(), 4, 4));
    // BC3 alpha has a0 = a1 = 255 with every index 0, so alpha is 255.
    EXPECT_EQ(texelAt(tile, 15), (Texel{170, 0, 85, 255}));
}

TEST(BCImageDecode, BC5GivesRedGreenGreen)
{
    // Red block: every index 0 (10); green block: every index 0 (200).
    const uint8_t bc5[16] = {10, 0, 0, 0, 0, 0, 0, 0, 200, 0, 0, 0, 0, 0, 0, 0};
    Tile tile;
    ASSERT_TRUE(decodeBCImage(bc5, PF_BC5, tile.data(), 4, 4));
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(texelAt(tile, i), (Texel{10, 200, 200, 255})) << i;
}

TEST(BCImageDecode, PartialEdgeBlocksAreDecodedAndClipped)
{
    // One solid colour per block (index 0 everywhere), 2 x 2 blocks.
    const uint16_t colors[4] = {0xF800, 0x07E0, 0x001F, 0xFFFF};
    const Texel expected[4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 255}};
    std::vector<uint8_t> data;
    for (uint16_t c : colors) {
        const uint8_t block[8] = {uint8_t(c), uint8_t(c >> 8), 0, 0, 0, 0, 0, 0};
        data.insert(data.end(), block, block + 8);
    }
    // 5 x 6 and 7 x 5 leave partial blocks on the right or bottom edge; 8 x 8 fills the 2 x 2
    // blocks exactly.
    for (const auto& [width, height] : {std::pair<uint32_t, uint32_t>{5, 6}, {7, 5}, {8, 8}}) {
        // Sized exactly, so that a write past the image shows under the address sanitizer.
        std::vector<uint8_t> out(size_t(width) * height * 4, 0xCD);
        ASSERT_TRUE(decodeBCImage(data.data(), PF_BC1, out.data(), width, height));
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x) {
                const uint8_t* t = &out[4 * (size_t(y) * width + x)];
                // Texel (x, y) belongs to block (x / 4, y / 4), numbered row by row, two blocks to
                // a row.
                ASSERT_EQ((Texel{t[0], t[1], t[2], t[3]}), expected[(y / 4) * 2 + x / 4])
                    << width << " x " << height << " at " << x << ", " << y;
            }
        }
    }
    // Under 4 texels: the top-left corner of the single block.
    Tile tile;
    tile.fill(0xCD);
    // data + 8 is the green block. A 2 x 2 image takes 16 bytes, so texel 3 is pixel (1, 1) and
    // texel 4 lies beyond the output.
    ASSERT_TRUE(decodeBCImage(data.data() + 8, PF_BC1, tile.data(), 2, 2));
    EXPECT_EQ(texelAt(tile, 3), (Texel{0, 255, 0, 255}));
    EXPECT_EQ(texelAt(tile, 4), (Texel{0xCD, 0xCD, 0xCD, 0xCD}));
}

TEST(BCImageDecode, RefusesZeroSizesAndFormatsWithoutDecoder)
{
    const uint8_t block[16] = {1};
    struct Case {
        PixelFormat format;
        uint32_t width, height;
    };
    // Zero width, zero height, BC7, signed BC4 and uncompressed RGBA must each be refused.
    const Case cases[] = {{PF_BC1, 0, 4}, {PF_BC3, 4, 0}, {PF_BC7, 4, 4}, {PF_BC4S, 4, 4}, {PF_BYTE_RGBA32, 4, 4}};
    for (const Case& c : cases) {
        testing_support::CapturingLogSink log;
        Tile tile;
        tile.fill(0xCD);
        EXPECT_FALSE(decodeBCImage(block, c.format, tile.data(), c.width, c.height)) << c.format;
        EXPECT_TRUE(log.contains("Error: ")) << c.format;
        // A refused call must log an error and leave the output's marker bytes unwritten.
        EXPECT_EQ(texelAt(tile, 0), (Texel{0xCD, 0xCD, 0xCD, 0xCD})) << c.format;
    }
}

}  // namespace

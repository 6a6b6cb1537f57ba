#include "base/3d/image_flip.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "base/2d/image_util.h"
#include "base/3d/bc7_encoder.h"
#include "base/3d/bc7_tables.h"
#include "base/3d/bc_decode.h"
#include "base/3d/bc_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes randomBytes(std::mt19937& rng, size_t size)
{
    Bytes out(size);
    for (auto& b : out)
        b = uint8_t(rng());
    return out;
}

// Rows of texels top to bottom, reversed: the reference for every flip.
Bytes mirrorRows(const Bytes& rgba, uint32_t width, uint32_t height)
{
    Bytes out(rgba.size());
    const size_t row = size_t(width) * 4;
    for (uint32_t y = 0; y < height; ++y)
        std::memcpy(&out[y * row], &rgba[(height - 1 - y) * row], row);
    return out;
}

bool needsReencode(uint32_t mode, uint32_t partition)
{
    switch (mode) {
    case 1:
    case 3:
    case 7: return partition >= 62;
    case 2: return partition == 31 || partition == 32 || partition == 59 || partition >= 62;
    case 0: return partition == 14 || partition == 15;
    default: return false;
    }
}

// A random valid BC7 block of the mode; with mirrorable set, one whose
// partition can be mirrored in place.
std::array<uint8_t, 16> randomBC7Block(std::mt19937& rng, uint32_t mode, bool mirrorable)
{
    for (;;) {
        std::array<uint8_t, 16> block;
        for (auto& b : block)
            b = uint8_t(rng());
        block[0] = uint8_t((block[0] & ~((2u << mode) - 1)) | (1u << mode));
        Bc7BlockFields fields;
        unpackBC7Block(block.data(), fields);
        if (!mirrorable || !needsReencode(mode, fields.partition))
            return block;
    }
}

TEST(BC7FlippedPartitions, EveryEntryMirrorsItsPartition)
{
    for (uint32_t subsets = 2; subsets <= 3; ++subsets) {
        std::vector<uint32_t> missing;
        for (uint32_t p = 0; p < 64; ++p) {
            const Bc7FlippedPartition& entry = bc7FlippedPartitions[subsets - 2][p];
            if (!entry.valid) {
                missing.push_back(p);
                continue;
            }
            const uint8_t* from = bc7PartitionTable[subsets - 1][p];
            const uint8_t* to = bc7PartitionTable[subsets - 1][entry.partition];
            for (uint32_t i = 0; i < 16; ++i) {
                const uint32_t mirrored = (i % 4) + 4 * (3 - i / 4);
                ASSERT_EQ(entry.sourceSubset[to[i]], from[mirrored])
                    << subsets << " subsets, partition " << p << ", texel " << i;
            }
        }
        const std::vector<uint32_t> expected =
            subsets == 2 ? std::vector<uint32_t>{62, 63} : std::vector<uint32_t>{31, 32, 59, 62, 63};
        EXPECT_EQ(missing, expected) << subsets << " subsets";
    }
    // Telling rows.
    EXPECT_EQ(bc7FlippedPartitions[0][3].partition, 23);
    EXPECT_EQ(bc7FlippedPartitions[0][48].partition, 51);
    EXPECT_EQ(bc7FlippedPartitions[0][13].sourceSubset[0], 1);
    EXPECT_EQ(bc7FlippedPartitions[1][14].partition, 17);
    EXPECT_EQ(bc7FlippedPartitions[1][0].sourceSubset[0], 2);
}

// A BC1 to BC5 block decodes, after its flip, to the mirrored texels of its
// decode before: random blocks of each format.
TEST(BlockFlip, BC1ToBC5BlocksDecodeToMirroredTexels)
{
    struct Format {
        PixelFormat format;
        uint32_t blockSize;
        void (*flip)(uint8_t*, uint64_t);
    };
    const Format formats[] = {
        {PF_BC1_A, 8, flipBC1Blocks}, {PF_BC2, 16, flipBC2Blocks}, {PF_BC3, 16, flipBC3Blocks},
        {PF_BC4, 8, flipBC4Blocks},   {PF_BC5, 16, flipBC5Blocks},
    };
    std::mt19937 rng(11);
    for (const Format& f : formats) {
        for (int n = 0; n < 200; ++n) {
            Bytes block = randomBytes(rng, f.blockSize);
            Bytes before(64), after(64);
            ASSERT_TRUE(decodeBCImage(block.data(), f.format, before.data(), 4, 4));
            f.flip(block.data(), 1);
            ASSERT_TRUE(decodeBCImage(block.data(), f.format, after.data(), 4, 4));
            ASSERT_EQ(after, mirrorRows(before, 4, 4)) << "format " << f.format << ", block " << n;
        }
    }
}

// In-place mirrors decode to exactly the mirrored texels; blocks without a
// mirror become the encoder's block of the mirrored texels.
TEST(BlockFlip, BC7BlocksOfEveryModeDecodeToMirroredTexels)
{
    std::mt19937 rng(12);
    int reencoded = 0;
    for (uint32_t n = 0; n < 4000; ++n) {
        const uint32_t mode = n % 8;
        auto block = randomBC7Block(rng, mode, false);
        Bc7BlockFields fields;
        ASSERT_TRUE(unpackBC7Block(block.data(), fields));
        const auto before = bc_test::decodeBC7(block.data());
        const Bytes mirrored = mirrorRows(Bytes(before.begin(), before.end()), 4, 4);
        flipBC7Block(block.data());
        const auto after = bc_test::decodeBC7(block.data());
        if (!needsReencode(mode, fields.partition)) {
            ASSERT_EQ(Bytes(after.begin(), after.end()), mirrored) << "block " << n << ", mode " << mode;
            continue;
        }
        ++reencoded;
        std::array<uint8_t, 16> expected;
        encodeBC7Block(mirrored.data(), expected.data());
        ASSERT_EQ(block, expected) << "block " << n << ", mode " << mode << ", partition " << int(fields.partition);
    }
    EXPECT_GT(reencoded, 0);
}

// A block re-encoded by the flip keeps alpha 255 where every texel of the
// original was opaque: flipping an opaque texture leaves it opaque. Mode-1
// blocks of the partitions without a mirror, solid and nearly solid in every
// colour, are those the encoder is likeliest to give mode 6 with any p-bits.
TEST(BlockFlip, BC7ReencodedOpaqueBlocksStayOpaque)
{
    std::mt19937 rng(14);
    for (const uint32_t partition : {62u, 63u})
        for (uint32_t code = 0; code < 64; ++code)
            for (uint32_t step = 0; step < 2; ++step)
                for (uint32_t p = 0; p < 2; ++p) {
                    Bc7BlockFields fields;
                    fields.mode = 1;
                    fields.partition = uint8_t(partition);
                    for (uint32_t e = 0; e < 4; ++e)
                        for (uint32_t c = 0; c < 3; ++c)
                            fields.endpoints[e][c] = uint8_t(std::min(code + (e % 2) * step * (c + 1), 63u));
                    fields.pBits[0] = fields.pBits[1] = uint8_t(p);
                    for (auto& index : fields.indices)
                        index = uint8_t(rng() % 8);
                    fields.indices[0] = 0;
                    fields.indices[bc7AnchorTexel(2, partition, 1)] = 0;
                    uint8_t block[16];
                    packBC7Block(block, fields);
                    flipBC7Block(block);
                    const auto after = bc_test::decodeBC7(block);
                    for (int i = 0; i < 16; ++i)
                        ASSERT_EQ(after[4 * i + 3], 255)
                            << "partition " << partition << ", code " << code << ", step " << step << ", p " << p;
                }
}

TEST(BlockFlip, BC7Examples)
{
    // Mode 6 whose bottom-left texel (12) has index 8 or more: ends, p-bits and
    // indices exchange.
    Bc7BlockFields fields;
    fields.mode = 6;
    const uint8_t e[2][4] = {{10, 20, 30, 40}, {90, 80, 70, 60}};
    std::memcpy(fields.endpoints, e, sizeof(e));
    fields.pBits[0] = 1;
    for (int i = 0; i < 16; ++i)
        fields.indices[i] = uint8_t(i < 8 ? i : 15 - i + 8);
    uint8_t block[16];
    packBC7Block(block, fields);
    flipBC7Block(block);
    Bc7BlockFields flipped;
    ASSERT_TRUE(unpackBC7Block(block, flipped));
    EXPECT_EQ(0, std::memcmp(flipped.endpoints[0], e[1], 4));
    EXPECT_EQ(0, std::memcmp(flipped.endpoints[1], e[0], 4));
    EXPECT_EQ(flipped.pBits[0], 0);
    EXPECT_EQ(flipped.pBits[1], 1);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(flipped.indices[i], 15 - fields.indices[(i % 4) + 4 * (3 - i / 4)]) << i;

    struct PartitionCase {
        uint32_t mode, partition, expected;  // 255: re-encoded
    };
    const PartitionCase cases[] = {{1, 3, 23}, {1, 62, 255}, {0, 4, 6}, {0, 14, 255}, {3, 13, 13}, {2, 59, 255}};
    std::mt19937 rng(13);
    for (const PartitionCase& c : cases) {
        auto raw = randomBC7Block(rng, c.mode, false);
        Bc7BlockFields f;
        unpackBC7Block(raw.data(), f);
        f.partition = uint8_t(c.partition);
        packBC7Block(raw.data(), f);
        uint8_t copy[16];
        std::memcpy(copy, raw.data(), 16);
        const bool inPlace = c.mode == 1   ? flipBC7Mode1Block(copy)
                             : c.mode == 3 ? flipBC7Mode3Block(copy)
                                           : flipBC7ThreeSubsetBlock(copy);
        EXPECT_EQ(inPlace, c.expected != 255) << "mode " << c.mode << " partition " << c.partition;
        if (!inPlace) {
            EXPECT_EQ(0, std::memcmp(copy, raw.data(), 16)) << "left unchanged";
            flipBC7Block(raw.data());
            Bc7BlockFields g;
            ASSERT_TRUE(unpackBC7Block(raw.data(), g));
            EXPECT_TRUE(g.mode == 1 || g.mode == 6) << "re-encoded";
            continue;
        }
        Bc7BlockFields g;
        ASSERT_TRUE(unpackBC7Block(copy, g));
        EXPECT_EQ(g.partition, c.expected);
    }
    // Mode 0 partition 4 becomes 6 with subsets 0 and 1 exchanged (before any anchor fix).
    EXPECT_EQ(bc7FlippedPartitions[1][4].partition, 6);
    EXPECT_EQ(bc7FlippedPartitions[1][4].sourceSubset[0], 1);
    EXPECT_EQ(bc7FlippedPartitions[1][4].sourceSubset[1], 0);

    uint8_t zero[16] = {};
    flipBC7Block(zero);
    for (uint8_t b : zero)
        EXPECT_EQ(b, 0);
}

// Decodes each depth slice of a BC1 to BC5 level (clipped to the level).
Bytes decodeLevel(const Bytes& data, PixelFormat format, uint32_t width, uint32_t height, uint32_t depth)
{
    const size_t slice =
        size_t((width + 3) / 4) * ((height + 3) / 4) * (format == PF_BC1_A || format == PF_BC4 ? 8 : 16);
    Bytes out;
    for (uint32_t z = 0; z < depth; ++z) {
        Bytes rgba(size_t(width) * height * 4);
        EXPECT_TRUE(decodeBCImage(data.data() + z * slice, format, rgba.data(), width, height));
        out.insert(out.end(), rgba.begin(), rgba.end());
    }
    return out;
}

// Whole levels: widths that are not multiples of 4 keep their ceil(width / 4)
// blocks per row, and every slice of a volume level is mirrored.
TEST(ImageFlip, BlockLevelsDecodeToMirroredImages)
{
    struct Case {
        ImageFormat format;
        PixelFormat decodeAs;
        uint32_t width, height, depth;
    };
    const Case cases[] = {
        {ImageFormat::BC1, PF_BC1_A, 10, 8, 1}, {ImageFormat::BC3, PF_BC3, 8, 12, 1},
        {ImageFormat::BC1, PF_BC1_A, 2, 8, 1},  {ImageFormat::BC4, PF_BC4, 13, 16, 1},
        {ImageFormat::BC5, PF_BC5, 6, 4, 3},    {ImageFormat::BC2, PF_BC2, 12, 8, 2},
    };
    std::mt19937 rng(14);
    for (const Case& c : cases) {
        const uint32_t size =
            ImageUtil::getMemorySize(c.width, c.height, c.depth, c.format, ImageDataType::UNSIGNED_BYTE);
        Bytes data = randomBytes(rng, size);
        const Bytes before = decodeLevel(data, c.decodeAs, c.width, c.height, c.depth);
        flipImageVertically(data.data(), data.size(), c.width, c.height, c.depth, c.format);
        const Bytes after = decodeLevel(data, c.decodeAs, c.width, c.height, c.depth);
        const size_t slice = size_t(c.width) * c.height * 4;
        for (uint32_t z = 0; z < c.depth; ++z) {
            const Bytes sliceBefore(before.begin() + z * slice, before.begin() + (z + 1) * slice);
            const Bytes sliceAfter(after.begin() + z * slice, after.begin() + (z + 1) * slice);
            ASSERT_EQ(sliceAfter, mirrorRows(sliceBefore, c.width, c.height))
                << c.width << " x " << c.height << " x " << c.depth << ", slice " << z;
        }
    }
}

TEST(ImageFlip, BlockRowsExchangeAndMirror)
{
    // 8 x 12 BC3: rows of blocks 0 and 2 exchange with their blocks mirrored; row 1 stays, mirrored.
    std::mt19937 rng(15);
    Bytes level = randomBytes(rng, 6 * 16);
    Bytes expected = level;
    flipBC3Blocks(expected.data(), 6);
    std::swap_ranges(expected.begin(), expected.begin() + 32, expected.begin() + 64);
    flipImageVertically(level.data(), level.size(), 8, 12, 1, ImageFormat::BC3);
    EXPECT_EQ(level, expected);

    // A 4 x 4 BC1 level has its index bytes reversed.
    uint8_t bc1[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    flipImageVertically(bc1, 8, 4, 4, 1, ImageFormat::BC1);
    EXPECT_EQ(Bytes(bc1, bc1 + 8), (Bytes{1, 2, 3, 4, 8, 7, 6, 5}));
}

TEST(ImageFlip, LevelsLeftUnchanged)
{
    struct Case {
        ImageFormat format;
        uint32_t width, height, depth;
        uint32_t size;
    };
    const Case cases[] =
        {
            {ImageFormat::BC1, 2, 2, 1, 8},   // under 4 texels high
            {ImageFormat::BC7, 8, 3, 1, 32},  // under 4 texels high
            {ImageFormat::BC6, 8, 8, 1, 64},  // BC6 is never flipped
            {ImageFormat::BC6S, 4, 12, 1, 48},
            {ImageFormat::BC1, 0, 8, 1, 16},  // zero sides and depths never divide by zero
            {ImageFormat::BC1, 8, 8, 0, 32},
            {ImageFormat::RGBA, 4, 0, 1, 16},
            {ImageFormat::RGBA, 4, 4, 0, 64},
            {ImageFormat::RGB, 4, 4, 1, 0},
            {ImageFormat::ASTC6x6, 12, 12, 1, 64},  // never passed; its blocks are not rows
            {ImageFormat::ETC2_RGBA, 8, 8, 1, 64},
            {ImageFormat::BC3, 8, 8, 1, 48},  // size too small for one slice of 4 blocks
        };
    std::mt19937 rng(16);
    for (const Case& c : cases) {
        const Bytes original = randomBytes(rng, c.size);
        Bytes data = original;
        flipImageVertically(data.data(), data.size(), c.width, c.height, c.depth, c.format);
        EXPECT_EQ(data, original) << "format " << uint32_t(c.format) << ", " << c.width << " x " << c.height << " x "
                                  << c.depth;
    }
}

TEST(ImageFlip, UncompressedRowsAndSlices)
{
    // 4 x 3 RGBA: rows 0 and 2 exchange, row 1 stays.
    Bytes level(48);
    for (size_t i = 0; i < level.size(); ++i)
        level[i] = uint8_t(i / 16);
    flipImageVertically(level.data(), level.size(), 4, 3, 1, ImageFormat::RGBA);
    for (size_t i = 0; i < level.size(); ++i)
        ASSERT_EQ(level[i], 2 - i / 16) << i;

    // 2 x 2 x 2 volume: each slice mirrored, the slices in their order.
    Bytes volume(2 * 2 * 2 * 4);
    for (size_t i = 0; i < volume.size(); ++i)
        volume[i] = uint8_t(i / 8);  // row number over both slices: 0, 1 | 2, 3
    flipImageVertically(volume.data(), volume.size(), 2, 2, 2, ImageFormat::BGRA);
    const uint8_t rows[4] = {1, 0, 3, 2};
    for (size_t i = 0; i < volume.size(); ++i)
        ASSERT_EQ(volume[i], rows[i / 8]) << i;
}

// Flipping twice gives back the bytes for every format and for sizes that are
// not multiples of 4 (BC7 blocks here all have an in-place mirror).
TEST(ImageFlip, TwiceIsIdentityForEveryFormat)
{
    const std::array<uint32_t, 3> sizes[] = {{4, 4, 1}, {13, 7, 1}, {6, 10, 2}, {1, 1, 1}, {16, 9, 3}};
    std::mt19937 rng(17);
    for (uint32_t f = 0; f < kImageFormatCount; ++f) {
        const ImageFormat format = ImageFormat(f);
        for (const auto& [w, h, d] : sizes) {
            uint64_t size;
            if (format == ImageFormat::UNKNOWN || format == ImageFormat::R5G6B5 || format == ImageFormat::R4G4B4A4 ||
                format == ImageFormat::R5G5B5A1)
                size = uint64_t(w) * h * d * 2;  // sized by hand: the size rules refuse these
            else
                size = ImageUtil::getMemorySize(w, h, d, format, ImageDataType::UNSIGNED_BYTE);
            Bytes data = randomBytes(rng, size);
            if (format == ImageFormat::BC7) {
                for (size_t at = 0; at + 16 <= data.size(); at += 16) {
                    const auto block = randomBC7Block(rng, uint32_t(rng() % 8), true);
                    std::memcpy(&data[at], block.data(), 16);
                }
            }
            const Bytes original = data;
            flipImageVertically(data.data(), data.size(), w, h, d, format);
            flipImageVertically(data.data(), data.size(), w, h, d, format);
            ASSERT_EQ(data, original) << "format " << f << ", " << w << " x " << h << " x " << d;
        }
    }
}

}  // namespace

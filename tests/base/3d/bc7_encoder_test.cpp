#include "base/3d/bc7_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/3d/bc7_tables.h"
#include "base/3d/bc_decode.h"
#include "base/3d/bc_test_util.h"

namespace {

using Texels = std::array<uint8_t, 64>;
using Block = std::array<uint8_t, 16>;

Block encode(const Texels& texels)
{
    Block block;
    encodeBC7Block(texels.data(), block.data());
    return block;
}

uint32_t modeOf(const Block& block)
{
    uint32_t mode = 0;
    while (mode < 8 && ((block[0] >> mode) & 1) == 0)
        ++mode;
    return mode;
}

Texels solid(uint8_t r, uint8_t g, uint8_t b, uint8_t a)
{
    Texels t;
    for (int i = 0; i < 16; ++i) {
        t[4 * i] = r;
        t[4 * i + 1] = g;
        t[4 * i + 2] = b;
        t[4 * i + 3] = a;
    }
    return t;
}

struct Kind {
    std::string name;
    std::vector<Texels> blocks;
    // Measured: the sum of squared differences over every component of the
    // kind's blocks, a little above what the encoder gives (any loss of fit
    // shows in it), and for the kinds a block reproduces closely, the worst
    // block's sum and largest single difference (0: not checked, as noise
    // gives every encoder blocks it cannot fit).
    uint64_t maxTotalSquaredError;
    uint32_t maxSquaredError;
    uint32_t maxComponentError;
};

// Fixtures of each kind of content, from a fixed seed.
std::vector<Kind> fixtures()
{
    std::mt19937 rng(7);
    auto byte = [&rng]() { return uint8_t(rng()); };
    std::vector<Kind> kinds = {
        {"single colour", {}, 128, 32, 1}, {"two colours", {}, 600, 39, 1}, {"gradient", {}, 950, 46, 2},
        {"alpha edge", {}, 620, 29, 1},    {"random", {}, 8000000, 0, 0},   {"random opaque", {}, 3340000, 0, 0},
    };
    for (int n = 0; n < 40; ++n) {
        kinds[0].blocks.push_back(solid(byte(), byte(), byte(), n % 4 == 0 ? byte() : 255));

        const uint8_t a[4] = {byte(), byte(), byte(), uint8_t(n % 2 ? 255 : byte())};
        const uint8_t b[4] = {byte(), byte(), byte(), uint8_t(n % 2 ? 255 : byte())};
        const uint32_t mask = rng();
        Texels two;
        for (int i = 0; i < 16; ++i)
            std::memcpy(&two[4 * i], (mask >> i) & 1 ? a : b, 4);
        kinds[1].blocks.push_back(two);

        Texels ramp;
        for (int i = 0; i < 16; ++i) {
            const int x = i % 4, y = i / 4;
            const int t = n % 3 == 0 ? x * 5 : (n % 3 == 1 ? y * 5 : (x + y) * 5 / 2);  // 0..15
            for (int c = 0; c < 4; ++c)
                ramp[4 * i + c] = uint8_t((a[c] * (15 - t) + b[c] * t) / 15);
        }
        kinds[2].blocks.push_back(ramp);

        Texels edge = solid(a[0], a[1], a[2], 255);
        for (int i = 0; i < 16; ++i) {
            if ((i % 4) + (i / 4) > 1 + n % 4)
                edge[4 * i + 3] = n % 2 ? 0 : 128;
        }
        kinds[3].blocks.push_back(edge);

        Texels noise, opaqueNoise;
        for (int i = 0; i < 64; ++i) {
            noise[i] = byte();
            opaqueNoise[i] = i % 4 == 3 ? 255 : byte();
        }
        kinds[4].blocks.push_back(noise);
        kinds[5].blocks.push_back(opaqueNoise);
    }
    return kinds;
}

TEST(BC7Encoder, Mode1EndpointTableSamples)
{
    const Bc7Mode1EndpointTable& table = bc7Mode1OptimalEndpoints();
    struct Sample {
        uint32_t value, pBit;
        Bc7OptimalEndpoint expected;
    };
    const Sample samples[] = {
        {0, 0, {0, 0, 0}},     {0, 1, {4, 0, 0}},     {1, 0, {0, 0, 1}},     {1, 1, {1, 0, 0}},
        {128, 0, {0, 20, 62}}, {128, 1, {0, 19, 63}}, {255, 0, {4, 63, 63}}, {255, 1, {0, 63, 63}},
    };
    for (const Sample& s : samples) {
        const Bc7OptimalEndpoint& e = table[s.value][s.pBit];
        EXPECT_EQ(e.error, s.expected.error) << s.value << "/" << s.pBit;
        EXPECT_EQ(e.low, s.expected.low) << s.value << "/" << s.pBit;
        EXPECT_EQ(e.high, s.expected.high) << s.value << "/" << s.pBit;
    }
    uint32_t largest = 0;
    for (const auto& row : table)
        largest = std::max<uint32_t>({largest, row[0].error, row[1].error});
    EXPECT_EQ(largest, 4u);
}

// Bytes worked out independently of the encoder. An opaque mode-6 block keeps
// p-bits 1, so its alpha codes 127 decode as 255 and its colour ends are odd:
// - all odd (255 / 7, 9, 201): equal ends (c - 1) / 2 with p-bits 1, every index 1;
// - 128: ends 64 and 59 with p-bits 1 (129 and 119), every index 1 (weight 4):
//   (129 x 60 + 119 x 4 + 32) / 64 = 128;
// - 0, out of mode 6's reach, and 106, 152, 249 of mixed parity: mode 1,
//   partition 0, both subsets the single-colour table's ends with p-bit 0
//   (0: codes 0 and 0; 106: 12 and 63, 48 and 253 in 8 bits, at index 2
//   (48 x 46 + 253 x 18 + 32) / 64 = 106; 152: 28 and 63; 249: 62 and 62),
//   every index 2 (the index bytes from 0x28 on repeat the bits 010).
TEST(BC7Encoder, SingleColourBlocksGivePinnedBytes)
{
    struct Case {
        uint8_t r, g, b;
        Block expected;
    };
    const Case cases[] = {
        {128,
         128,
         128,
         {0x40, 0xE0, 0x0E, 0xB8, 0x03, 0xEE, 0xFE, 0xFF, 0x13, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11}},
        {0, 0, 0, {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x28, 0x49, 0x92, 0x24, 0x49, 0x92}},
        {255,
         255,
         255,
         {0xC0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x13, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11}},
        {7, 9, 201, {0xC0, 0xC1, 0x80, 0x40, 0x20, 0x93, 0xFF, 0xFF, 0x13, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11}},
        {106,
         152,
         249,
         {0x02, 0xCC, 0xCF, 0xFC, 0xDC, 0xCF, 0xFD, 0xBE, 0xEF, 0xFB, 0x28, 0x49, 0x92, 0x24, 0x49, 0x92}},
    };
    for (const Case& c : cases) {
        const Block block = encode(solid(c.r, c.g, c.b, 255));
        EXPECT_EQ(block, c.expected) << int(c.r) << ", " << int(c.g) << ", " << int(c.b);
        const auto decoded = bc_test::decodeBC7(block.data());
        for (int i = 0; i < 16; ++i) {
            ASSERT_EQ(decoded[4 * i], c.r);
            ASSERT_EQ(decoded[4 * i + 1], c.g);
            ASSERT_EQ(decoded[4 * i + 2], c.b);
            ASSERT_EQ(decoded[4 * i + 3], 255);
        }
    }
}

TEST(BC7Encoder, SingleColoursOfMixedParityAreExact)
{
    // Mode 6 cannot give every parity with equal endpoints; mode 1's single-colour
    // path, or interpolated mode-6 endpoints, reproduce the colour.
    std::mt19937 rng(3);
    int mode1 = 0;
    for (int n = 0; n < 64; ++n) {
        const uint8_t r = uint8_t(rng()), g = uint8_t(r ^ 1), b = uint8_t(rng());
        const Block block = encode(solid(r, g, b, 255));
        mode1 += modeOf(block) == 1 ? 1 : 0;
        const auto decoded = bc_test::decodeBC7(block.data());
        for (int i = 0; i < 16; ++i) {
            ASSERT_EQ(decoded[4 * i], r) << n;
            ASSERT_EQ(decoded[4 * i + 1], g) << n;
            ASSERT_EQ(decoded[4 * i + 2], b) << n;
        }
    }
    EXPECT_GT(mode1, 0);
}

TEST(BC7Encoder, AnyAlphaBelow255UsesMode6WithAlpha)
{
    Texels texels = solid(10, 200, 30, 255);
    texels[4 * 9 + 3] = 254;
    const Block block = encode(texels);
    EXPECT_EQ(modeOf(block), 6u);
    const auto decoded = bc_test::decodeBC7(block.data());
    for (int i = 0; i < 64; ++i)
        EXPECT_LE(std::abs(int(decoded[i]) - int(texels[i])), 1) << "component " << i;
}

// The bit writer exchanges the ends of a subset whose anchor index has its top
// bit set; the block still decodes to the palette the result describes.
TEST(BC7Encoder, BlockBitsKeepAnchorTopBitClear)
{
    struct Case {
        uint32_t mode, partition;
    };
    for (const Case& c : {Case{6, 0}, Case{1, 0}, Case{1, 17}}) {
        Bc7BlockResult result;
        result.mode = c.mode;
        result.partition = c.partition;
        const uint32_t n = c.mode == 6 ? 16 : 8;
        for (int i = 0; i < 16; ++i)
            result.selectors[i] = uint8_t(n - 1 - (i % n));
        result.low[0] = {{10, 20, 30, 40}};
        result.high[0] = {{60, 50, 40, 120}};
        result.low[1] = {{1, 2, 3, 0}};
        result.high[1] = {{30, 20, 10, 0}};
        result.pBits[0][0] = 1;
        result.pBits[1][1] = c.mode == 6 ? 0 : 1;
        result.pBits[1][0] = 1;
        Block block;
        encodeBC7BlockBits(block.data(), result);
        Bc7BlockFields fields;
        ASSERT_TRUE(unpackBC7Block(block.data(), fields));
        ASSERT_EQ(fields.mode, c.mode);
        const auto decoded = bc_test::decodeBC7(block.data());
        const uint8_t* subsetOf = bc7PartitionTable[c.mode == 6 ? 0 : 1][c.partition];
        const uint8_t* weights = bc7WeightTable(c.mode == 6 ? 4 : 3);
        const uint32_t bits = c.mode == 6 ? 8 : 7;
        for (int i = 0; i < 16; ++i) {
            const uint32_t s = subsetOf[i];
            const uint32_t lowP = result.pBits[s][0];
            const uint32_t highP = c.mode == 6 ? result.pBits[s][1] : lowP;
            const uint32_t w = weights[result.selectors[i]];
            for (int ch = 0; ch < (c.mode == 6 ? 4 : 3); ++ch) {
                uint32_t lo = (uint32_t(result.low[s].c[ch]) << 1 | lowP) << (8 - bits);
                uint32_t hi = (uint32_t(result.high[s].c[ch]) << 1 | highP) << (8 - bits);
                lo |= lo >> bits;
                hi |= hi >> bits;
                ASSERT_EQ(decoded[4 * i + ch], ((64 - w) * lo + w * hi + 32) >> 6)
                    << "mode " << c.mode << " partition " << c.partition << " texel " << i << " channel " << ch;
            }
        }
    }
}

// Every fixture decodes the same with our decoder and with Pillow, within the
// measured error of its kind.
TEST(BC7Encoder, DecodesWithinMeasuredErrorByOursAndPillow)
{
    const std::vector<Kind> kinds = fixtures();
    std::vector<std::vector<uint8_t>> files;
    std::vector<std::vector<Block>> encoded;
    for (const Kind& kind : kinds) {
        std::vector<uint8_t> data;
        encoded.emplace_back();
        for (const Texels& t : kind.blocks) {
            encoded.back().push_back(encode(t));
            data.insert(data.end(), encoded.back().back().begin(), encoded.back().back().end());
        }
        files.push_back(bc_test::makeDds(uint32_t(4 * kind.blocks.size()), 4, "DX10", bc_test::kDxgiBC7Unorm, data));
    }
    std::vector<std::vector<uint8_t>> pillow;
    std::string error;
    ASSERT_TRUE(bc_test::decodeWithPillow(files, pillow, error)) << error;
    for (size_t k = 0; k < kinds.size(); ++k) {
        const Kind& kind = kinds[k];
        const size_t width = 4 * kind.blocks.size();
        uint64_t total = 0;
        for (size_t n = 0; n < kind.blocks.size(); ++n) {
            const auto ours = bc_test::decodeBC7(encoded[k][n].data());
            uint32_t squared = 0, largest = 0;
            for (int i = 0; i < 16; ++i) {
                const uint8_t* theirs = &pillow[k][4 * ((i / 4) * width + 4 * n + i % 4)];
                for (int c = 0; c < 4; ++c) {
                    ASSERT_EQ(ours[4 * i + c], theirs[c]) << kind.name << " block " << n << " texel " << i;
                    const int d = int(ours[4 * i + c]) - int(kind.blocks[n][4 * i + c]);
                    squared += uint32_t(d * d);
                    largest = std::max<uint32_t>(largest, uint32_t(std::abs(d)));
                }
            }
            total += squared;
            if (kind.maxSquaredError != 0) {
                EXPECT_LE(squared, kind.maxSquaredError) << kind.name << " block " << n;
                EXPECT_LE(largest, kind.maxComponentError) << kind.name << " block " << n;
            }
        }
        EXPECT_LE(total, kind.maxTotalSquaredError) << kind.name;
    }
}

std::vector<Block> encodeAll(const std::vector<Kind>& kinds, bool backwards)
{
    std::vector<const Texels*> all;
    for (const Kind& kind : kinds) {
        for (const Texels& t : kind.blocks)
            all.push_back(&t);
    }
    std::vector<Block> out(all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        const size_t at = backwards ? all.size() - 1 - i : i;
        out[at] = encode(*all[at]);
    }
    return out;
}

TEST(BC7Encoder, SameTexelsGiveSameBytesInAnyOrder)
{
    const std::vector<Kind> kinds = fixtures();
    EXPECT_EQ(encodeAll(kinds, false), encodeAll(kinds, true));
}

// Each test runs in its own process, so the threads here also race for the
// first build of the single-colour table.
TEST(BC7Encoder, ThreadsGiveTheSameBytesAsOne)
{
    const std::vector<Kind> kinds = fixtures();
    constexpr int threadCount = 4;
    std::vector<std::vector<Block>> results(threadCount);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back([&kinds, &results, t] { results[t] = encodeAll(kinds, t % 2 == 1); });
    for (std::thread& thread : threads)
        thread.join();
    const std::vector<Block> single = encodeAll(kinds, false);
    for (int t = 0; t < threadCount; ++t)
        EXPECT_EQ(results[t], single) << "thread " << t;
}

}  // namespace

#include "kits/bc6h.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "base/3d/bc7_tables.h"
#include "kits/bc_kit.h"
#include "kits/half_float_nearest_even.h"
#include "kits/kit_simd.h"
#include "kits/kit_test_util.h"
#include "support/quality_floors.h"

using namespace kit_test;
using quality_floors::expectQuality;
using testing_support::TempDir;

namespace {

constexpr uint32_t kDxgiBc6hUnsigned = 95;
constexpr uint32_t kDxgiBc6hSigned = 96;

// Mode values of the fourteen modes in the low bits of the block.
const uint8_t kModeValues[14] = {0x00, 0x01, 0x02, 0x06, 0x0A, 0x0E, 0x12, 0x16, 0x1A, 0x1E, 0x03, 0x07, 0x0B, 0x0F};

void setBits(uint8_t* block, uint32_t start, uint32_t count, uint32_t value)
{
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t p = start + i;
        if ((value >> i) & 1u) {
            block[p >> 3] = uint8_t(block[p >> 3] | (1u << (p & 7)));
        } else {
            block[p >> 3] = uint8_t(block[p >> 3] & ~(1u << (p & 7)));
        }
    }
}

// A random block of the mode: random bits under the mode's value.
void randomBlock(Random& random, uint32_t mode, uint8_t* block)
{
    for (uint32_t i = 0; i < 16; ++i)
        block[i] = uint8_t(random.next() >> 24);
    setBits(block, 0, mode <= 2 ? 2 : 5, kModeValues[mode - 1]);
}

// Pillow (9.4) sign-extends only the base endpoint of signed transformed blocks, so
// an endpoint that the deltas make negative decodes there as a large positive value.
// Random signed blocks compared with it keep such endpoints at or above 0: a base
// far enough from the ends of its range for any delta. Negative transformed
// endpoints are covered by the hand-built blocks.
void keepTransformedEndpointsPositive(Random& random, uint8_t* block)
{
    Bc6hBlockFields fields;
    if (!unpackBc6hBlock(block, fields))
        return;
    const Bc6hModeInfo& info = bc6hModeInfo(fields.mode);
    if (!info.transformed)
        return;
    for (uint32_t c = 0; c < 3; ++c) {
        uint32_t reach = 0;
        for (uint32_t e = 1; e < 2u * info.regions; ++e)
            reach = std::max<uint32_t>(reach, 1u << (info.deltaBits[c] - 1));
        const uint32_t top = (1u << (info.endpointBits - 1)) - 1;  // largest positive endpoint
        fields.endpoints[0][c] = uint16_t(reach + random.below(top - 2 * reach + 2));
    }
    packBc6hBlock(block, fields);
}

// What Pillow makes of a half: clamped to 0..1, times 255, truncated.
uint8_t pillowByte(uint16_t h)
{
    const float f = halfToFloat(h);
    if (!(f > 0.0f))
        return 0;
    if (f >= 1.0f)
        return 255;
    return uint8_t(double(f) * 255.0);
}

// Half bits on one signed line (sign and magnitude to an integer).
int32_t halfLine(uint16_t h) { return (h & 0x8000) ? -int32_t(h & 0x7FFF) : int32_t(h & 0x7FFF); }

// RMS error in half bits over the texels of texelMask, and its PSNR against the largest finite half.
double halfPsnr(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b)
{
    double sum = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = double(halfLine(a[i])) - double(halfLine(b[i]));
        sum += d * d;
    }
    if (sum == 0.0)
        return 99.0;
    return 20.0 * std::log10(double(0x7BFF) / std::sqrt(sum / double(a.size())));
}

// Encodes an RGBA half image through the kit.
std::vector<uint8_t> kitEncode(const std::vector<uint16_t>& image, uint32_t width, uint32_t height, bool isSigned,
                               int32_t speed = 0, uint32_t threads = 1)
{
    const BcKitEncoded e = bcKitEncode(image.data(), BCKIT_FORMAT_RGBA_16F, width, height,
                                       isSigned ? BCKIT_FORMAT_BC6H_SF : BCKIT_FORMAT_BC6H, speed, threads);
    EXPECT_EQ(e.result, BCKIT_OK);
    return e.blocks;
}

// Decodes blocks with our decoder into RGB halves of the width x height texels.
std::vector<uint16_t> decodeImage(const std::vector<uint8_t>& blocks, uint32_t width, uint32_t height, bool isSigned)
{
    std::vector<uint16_t> image(size_t(width) * height * 3);
    const uint32_t blocksWide = (width + 3) / 4;
    for (uint32_t by = 0; by < (height + 3) / 4; ++by) {
        for (uint32_t bx = 0; bx < blocksWide; ++bx) {
            uint16_t texels[48];
            decodeBc6hBlock(&blocks[(size_t(by) * blocksWide + bx) * 16], isSigned, texels);
            for (uint32_t t = 0; t < 16; ++t) {
                const uint32_t x = bx * 4 + t % 4, y = by * 4 + t / 4;
                if (x < width && y < height)
                    std::memcpy(&image[(size_t(y) * width + x) * 3], texels + t * 3, 6);
            }
        }
    }
    return image;
}

// The RGB of an RGBA half image, with what the encoder clamps clamped.
std::vector<uint16_t> expectedRgb(const std::vector<uint16_t>& rgba, bool isSigned)
{
    std::vector<uint16_t> rgb;
    for (size_t i = 0; i < rgba.size(); ++i) {
        if (i % 4 == 3)
            continue;
        uint16_t h = rgba[i];
        if ((h & 0x7FFF) > 0x7C00)
            h = 0;
        if ((h & 0x7FFF) == 0x7C00)
            h = uint16_t((h & 0x8000) | 0x7BFF);
        if (!isSigned && (h & 0x8000))
            h = 0;
        rgb.push_back(h);
    }
    return rgb;
}

// Decodes 16-byte blocks with the reference decoder (bc6h_reference.py, written
// from the format's public description): 48 halves per block, empty on failure.
std::vector<uint16_t> referenceDecode(const std::vector<uint8_t>& blocks, bool isSigned)
{
    const std::vector<uint8_t> bytes = runReferenceDecoder("bc6h_reference.py", blocks, isSigned);
    if (bytes.size() != blocks.size() * 6) {
        ADD_FAILURE() << "reference decoder wrote " << bytes.size() << " bytes";
        return {};
    }
    std::vector<uint16_t> halves(bytes.size() / 2);
    std::memcpy(halves.data(), bytes.data(), bytes.size());
    return halves;
}

// Blocks of an image, decoded by our decoder: 48 halves per block, in block order.
std::vector<uint16_t> ownDecodeBlocks(const std::vector<uint8_t>& blocks, bool isSigned)
{
    std::vector<uint16_t> halves(blocks.size() * 3);
    for (size_t b = 0; b < blocks.size() / 16; ++b)
        decodeBc6hBlock(&blocks[b * 16], isSigned, &halves[b * 48]);
    return halves;
}

// Decoded blocks (48 halves each) back into the RGB halves of a width x height image.
std::vector<uint16_t> blocksToImage(const std::vector<uint16_t>& decoded, uint32_t width, uint32_t height)
{
    std::vector<uint16_t> image(size_t(width) * height * 3);
    const uint32_t blocksWide = (width + 3) / 4;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const size_t texel = (size_t(y / 4) * blocksWide + x / 4) * 16 + (y % 4) * 4 + x % 4;
            std::memcpy(&image[(size_t(y) * width + x) * 3], &decoded[texel * 3], 6);
        }
    }
    return image;
}

}  // namespace

// Random blocks of all fourteen modes and the four reserved ones, unsigned and
// signed, decode bit for bit as the reference decoder decodes them. Random
// endpoints reach values far above 1.0 and, signed, far below 0.
TEST(Bc6hTest, DecoderAgreesWithReferenceOnEveryMode)
{
    const uint32_t perMode = 200;
    const uint8_t reserved[4] = {0x13, 0x17, 0x1B, 0x1F};
    for (bool isSigned : {false, true}) {
        Random random(isSigned ? 1234 : 4321);
        std::vector<uint8_t> blocks;
        std::vector<uint32_t> modes;  // 0 for a reserved mode
        for (uint32_t mode = 1; mode <= 14; ++mode) {
            for (uint32_t n = 0; n < perMode; ++n) {
                uint8_t block[16];
                randomBlock(random, mode, block);
                blocks.insert(blocks.end(), block, block + 16);
                modes.push_back(mode);
            }
        }
        for (uint8_t value : reserved) {
            uint8_t block[16];
            for (uint8_t& b : block)
                b = uint8_t(random.next() >> 24);
            setBits(block, 0, 5, value);
            blocks.insert(blocks.end(), block, block + 16);
            modes.push_back(0);
        }
        const std::vector<uint16_t> reference = referenceDecode(blocks, isSigned);
        ASSERT_EQ(reference.size(), blocks.size() * 3);
        const std::vector<uint16_t> ours = ownDecodeBlocks(blocks, isSigned);
        uint32_t aboveTwoHundred = 0, belowMinusTwoHundred = 0;
        for (size_t b = 0; b < modes.size(); ++b) {
            for (uint32_t i = 0; i < 48; ++i) {
                const uint16_t h = reference[b * 48 + i];
                ASSERT_EQ(ours[b * 48 + i], h) << (isSigned ? "signed" : "unsigned") << " mode " << modes[b]
                                               << " block " << b << " texel " << i / 3 << " component " << i % 3;
                aboveTwoHundred += (h & 0x7FFF) > 0x5A40 && !(h & 0x8000);  // 200.0
                belowMinusTwoHundred += (h & 0x7FFF) > 0x5A40 && (h & 0x8000);
            }
        }
        EXPECT_GT(aboveTwoHundred, 1000u);
        if (isSigned) {
            EXPECT_GT(belowMinusTwoHundred, 1000u);
        }
    }
}

// Every field of every mode survives pack -> unpack, and the mode is read back.
TEST(Bc6hTest, PackUnpackEveryMode)
{
    Random random(11);
    for (uint32_t mode = 1; mode <= 14; ++mode) {
        const Bc6hModeInfo& info = bc6hModeInfo(mode);
        for (int n = 0; n < 50; ++n) {
            Bc6hBlockFields fields;
            fields.mode = uint8_t(mode);
            fields.partition = info.regions == 2 ? uint8_t(random.below(32)) : 0;
            for (uint32_t e = 0; e < 2u * info.regions; ++e) {
                for (uint32_t c = 0; c < 3; ++c) {
                    const uint32_t bits = (e == 0 || !info.transformed) ? info.endpointBits : info.deltaBits[c];
                    fields.endpoints[e][c] = uint16_t(random.next() & ((1u << bits) - 1));
                }
            }
            for (uint32_t t = 0; t < 16; ++t) {
                const bool anchor = t == 0 || (info.regions == 2 && t == bc7AnchorTable2[fields.partition]);
                fields.indices[t] = uint8_t(random.below(1u << (info.indexBits - (anchor ? 1 : 0))));
            }
            uint8_t block[16];
            packBc6hBlock(block, fields);
            EXPECT_EQ(bc6hBlockMode(block), mode);
            Bc6hBlockFields back;
            ASSERT_TRUE(unpackBc6hBlock(block, back));
            EXPECT_EQ(std::memcmp(&back, &fields, sizeof(fields)), 0) << "mode " << mode;
        }
    }
    // The four reserved mode values decode to zeros.
    for (uint8_t value : {0x13, 0x17, 0x1B, 0x1F}) {
        uint8_t block[16];
        std::memset(block, 0xFF, 16);
        block[0] = uint8_t(0xE0 | value);
        EXPECT_EQ(bc6hBlockMode(block), 0u);
        uint16_t texels[48];
        decodeBc6hBlock(block, false, texels);
        EXPECT_EQ(*std::max_element(texels, texels + 48), 0);
    }
}

// Random blocks of every mode (fixed seed) decode as Pillow decodes them, after
// the same conversion to 8 bits, unsigned and signed.
TEST(Bc6hTest, DecoderAgreesWithPillowOnEveryMode)
{
    const uint32_t perMode = 48;
    TempDir dir;
    std::vector<std::string> paths;
    std::vector<std::vector<uint8_t>> expected;
    for (bool isSigned : {false, true}) {
        Random random(isSigned ? 77 : 7);
        const uint32_t width = perMode * 4, height = 14 * 4;
        std::vector<uint8_t> blocks(size_t(perMode) * 14 * 16);
        std::vector<uint8_t> texels8(size_t(width) * height * 4, 255);
        for (uint32_t mode = 1; mode <= 14; ++mode) {
            for (uint32_t n = 0; n < perMode; ++n) {
                uint8_t* block = &blocks[(size_t(mode - 1) * perMode + n) * 16];
                randomBlock(random, mode, block);
                if (isSigned)
                    keepTransformedEndpointsPositive(random, block);
                ASSERT_EQ(bc6hBlockMode(block), mode);
                uint16_t halves[48];
                decodeBc6hBlock(block, isSigned, halves);
                for (uint32_t t = 0; t < 16; ++t) {
                    const uint32_t x = n * 4 + t % 4, y = (mode - 1) * 4 + t / 4;
                    for (uint32_t c = 0; c < 3; ++c)
                        texels8[(size_t(y) * width + x) * 4 + c] = pillowByte(halves[t * 3 + c]);
                }
            }
        }
        paths.push_back(dir.file(isSigned ? "signed.dds" : "unsigned.dds"));
        ASSERT_TRUE(writeBlockDds(paths.back(), width, height, nullptr, isSigned ? kDxgiBc6hSigned : kDxgiBc6hUnsigned,
                                  blocks));
        expected.push_back(texels8);
    }
    const auto decoded = pillowDecode(paths);
    for (size_t i = 0; i < paths.size(); ++i) {
        ASSERT_EQ(decoded[i].size(), expected[i].size()) << paths[i];
        const uint32_t width = 48 * 4;
        // Pillow's half-to-byte conversion lands one lower now and then where
        // value x 255 is close to a whole number.
        for (size_t p = 0; p < expected[i].size(); ++p) {
            if (std::abs(int(decoded[i][p]) - int(expected[i][p])) > 1) {
                const size_t texel = p / 4;
                ADD_FAILURE() << (i ? "signed" : "unsigned") << " mode " << (texel / width) / 4 + 1 << " block "
                              << (texel % width) / 4 << " component " << p % 4 << ": Pillow " << int(decoded[i][p])
                              << ", ours " << int(expected[i][p]);
                break;
            }
        }
    }
}

// Hand-built blocks with values worked out from the format's rules: full
// precision, transformed endpoints, sign extension, reversed bit fields. The
// working is in the comments: unquantised endpoints u0 and u1, the weight w of
// the texel's index, the interpolation (u0 x (64 - w) + u1 x w + 32) >> 6
// (arithmetic shift), then x 31 >> 6 unsigned, or |x| x 31 >> 5 with the sign
// bit 0x8000 signed.
TEST(Bc6hTest, HandBuiltBlocksDecodeExactly)
{
    struct Expect {
        uint32_t texel;
        uint16_t rgb[3];
    };
    // Mode 11: endpoints (0, 512, 1023) and (1023, 0, 512), texel t takes index t.
    {
        uint8_t block[16] = {};
        setBits(block, 0, 5, 0x03);
        const uint32_t ends[6] = {0, 512, 1023, 1023, 0, 512};
        for (uint32_t i = 0; i < 6; ++i)
            setBits(block, 5 + i * 10, 10, ends[i]);
        for (uint32_t t = 0, p = 65; t < 16; ++t) {
            setBits(block, p, t == 0 ? 3 : 4, t);
            p += t == 0 ? 3 : 4;
        }
        // Unquantised (10 bits): 0 -> 0, 1023 (the top code) -> 65535,
        // 512 -> ((512 << 16) + 0x8000) >> 10 = 32800; u0 = (0, 32800, 65535), u1 = (65535, 0, 32800).
        // texel 0, w 0: u0; 32800 x 31 >> 6 = 15887 = 0x3E0F, 65535 x 31 >> 6 = 31743 = 0x7BFF.
        // texel 1, w 4: red (4 x 65535 + 32) >> 6 = 4096 -> 1984 = 0x07C0; green (60 x 32800 + 32) >> 6
        //   = 30750 -> 14894 = 0x3A2E; blue (60 x 65535 + 4 x 32800 + 32) >> 6 = 63489 -> 30752 = 0x7820.
        // texel 7, w 30: red (30 x 65535 + 32) >> 6 = 30720 -> 0x3A20; green (34 x 32800 + 32) >> 6 = 17425
        //   -> 8440 = 0x20F8; blue (34 x 65535 + 30 x 32800 + 32) >> 6 = 50190 -> 24310 = 0x5EF6.
        // texel 15, w 64: u1.
        const Expect expect[] = {{0, {0x0000, 0x3E0F, 0x7BFF}},
                                 {1, {0x07C0, 0x3A2E, 0x7820}},
                                 {7, {0x3A20, 0x20F8, 0x5EF6}},
                                 {15, {0x7BFF, 0x0000, 0x3E0F}}};
        uint16_t texels[48];
        decodeBc6hBlock(block, false, texels);
        for (const Expect& e : expect) {
            for (uint32_t c = 0; c < 3; ++c)
                EXPECT_EQ(texels[e.texel * 3 + c], e.rgb[c]) << "mode 11 texel " << e.texel;
        }
    }
    // Mode 14: base (0xABCD, 0x1234, 0x8001) with the top six bits stored reversed,
    // deltas (7, -8, -1); unsigned, then the same bits signed.
    {
        uint8_t block[16] = {};
        setBits(block, 0, 5, 0x0F);
        const uint32_t base[3] = {0xABCD, 0x1234, 0x8001};
        const uint32_t deltas[3] = {0x7, 0x8, 0xF};
        for (uint32_t c = 0; c < 3; ++c) {
            setBits(block, 5 + c * 10, 10, base[c] & 0x3FF);
            setBits(block, 35 + c * 10, 4, deltas[c]);
            for (uint32_t b = 0; b < 6; ++b)
                setBits(block, 39 + c * 10 + b, 1, (base[c] >> (15 - b)) & 1u);
        }
        for (uint32_t t = 0, p = 65; t < 16; ++t) {
            setBits(block, p, t == 0 ? 3 : 4, t);
            p += t == 0 ? 3 : 4;
        }
        // Unsigned, 16 bits unquantise to themselves: u0 = (43981, 4660, 32769), u1 = u0 + deltas
        // = (43988, 4652, 32768).
        // texel 0, w 0: 43981 x 31 >> 6 = 21303 = 0x5337, 4660 -> 2257 = 0x08D1, 32769 -> 15872 = 0x3E00.
        // texel 5, w 21: (43 x 43981 + 21 x 43988 + 32) >> 6 = 43983 -> 21304 = 0x5338; (43 x 4660 + 21 x 4652
        //   + 32) >> 6 = 4657 -> 2255 = 0x08CF; (43 x 32769 + 21 x 32768 + 32) >> 6 = 32769 -> 0x3E00.
        // texel 15, w 64: 43988 -> 21306 = 0x533A, 4652 -> 2253 = 0x08CD, 32768 -> 15872 = 0x3E00.
        const Expect unsignedExpect[] = {
            {0, {0x5337, 0x08D1, 0x3E00}}, {5, {0x5338, 0x08CF, 0x3E00}}, {15, {0x533A, 0x08CD, 0x3E00}}};
        // Signed: 0x8001 is -32767 and its delta -1 reaches -32768, which decodes as -infinity.
        // Signed, the same bits as two's complement: u0 = (-21555, 4660, -32767), u1 = (-21548, 4652, -32768).
        // texel 0: 21555 x 31 >> 5 = 20881 = 0x5191 -> 0xD191; 4660 -> 4514 = 0x11A2; 32767 -> 31743 -> 0xFBFF.
        // texel 5, w 21: (43 x -21555 + 21 x -21548 + 32) >> 6 = -21553 -> 20879 -> 0xD18F; green 4657 -> 4511
        //   = 0x119F; (43 x -32767 + 21 x -32768 + 32) >> 6 = -32767 -> 0xFBFF.
        // texel 15, w 64: -21548 -> 20874 -> 0xD18A; 4652 -> 4506 = 0x119A; -32768 -> 31744 -> 0xFC00.
        const Expect signedExpect[] = {
            {0, {0xD191, 0x11A2, 0xFBFF}}, {5, {0xD18F, 0x119F, 0xFBFF}}, {15, {0xD18A, 0x119A, 0xFC00}}};
        uint16_t texels[48];
        decodeBc6hBlock(block, false, texels);
        for (const Expect& e : unsignedExpect) {
            for (uint32_t c = 0; c < 3; ++c)
                EXPECT_EQ(texels[e.texel * 3 + c], e.rgb[c]) << "mode 14 texel " << e.texel;
        }
        decodeBc6hBlock(block, true, texels);
        for (const Expect& e : signedExpect) {
            for (uint32_t c = 0; c < 3; ++c) {
                EXPECT_EQ(texels[e.texel * 3 + c], e.rgb[c]) << "signed mode 14 texel " << e.texel;
            }
        }
    }
    // Mode 1, signed, partition 13: a negative base and deltas of both signs, with
    // the anchor of region 1 stored in two bits.
    {
        uint8_t block[16] = {};
        // bit, count, value: r0 g0 b0 = (0x3F0, 0x005, 0x200); endpoint 1 deltas
        // (-16, 15, 1); endpoint 2 (3, -3, 0); endpoint 3 (-1, -1, -1).
        const uint32_t fields[][3] = {
            {2, 1, 1},    {3, 1, 0},     {4, 1, 1},     {5, 10, 0x3F0}, {15, 10, 0x005}, {25, 10, 0x200}, {35, 5, 0x10},
            {40, 1, 1},   {41, 4, 0xD},  {45, 5, 0x0F}, {50, 1, 1},     {51, 4, 0xF},    {55, 5, 0x01},   {60, 1, 1},
            {61, 4, 0x0}, {65, 5, 0x03}, {70, 1, 1},    {71, 5, 0x1F},  {76, 1, 1},      {77, 5, 13},
        };
        for (const auto& f : fields)
            setBits(block, f[0], f[1], f[2]);
        const uint32_t anchor = bc7AnchorTable2[13];
        uint32_t region0Texel = 0, region1Texel = 0;
        for (uint32_t t = 15; t > 0; --t) {
            if (bc7PartitionTable[1][13][t] == 0 && region0Texel == 0)
                region0Texel = t;
            if (bc7PartitionTable[1][13][t] == 1 && t != anchor && region1Texel == 0)
                region1Texel = t;
        }
        ASSERT_NE(region0Texel, 0u);
        ASSERT_NE(region1Texel, 0u);
        uint8_t indices[16] = {};
        indices[region0Texel] = 7;
        indices[anchor] = 3;
        indices[region1Texel] = 7;
        for (uint32_t t = 0, p = 82; t < 16; ++t) {
            const uint32_t bits = (t == 0 || t == anchor) ? 2 : 3;
            setBits(block, p, bits, indices[t]);
            p += bits;
        }
        // Endpoints (10 bits, signed): base (-16, 5, -512); endpoint 1 = base + (-16, 15, 1) = (-32, 20, -511);
        // endpoint 2 = (-13, 2, -512); endpoint 3 = (-17, 4, -513), whose blue wraps in 10 bits to 511.
        // Unquantised, |q| < 511: ((|q| << 15) + 0x4000) >> 9 with q's sign; |q| >= 511: 32767 with q's sign.
        //   region 0: u0 = (-1056, 352, -32767), u1 = (-2080, 1312, -32767);
        //   region 1: u0 = (-864, 160, -32767), u1 = (-1120, 288, 32767).
        // texel 0, w 0: 1056 x 31 >> 5 = 1023 -> 0x83FF; 352 -> 341 = 0x0155; 32767 -> 0xFBFF.
        // region-0 texel, w 64: 2080 -> 2015 -> 0x87DF; 1312 -> 1271 = 0x04F7; 0xFBFF.
        // anchor, w 27: (37 x -864 + 27 x -1120 + 32) >> 6 = -972 -> 941 -> 0x83AD; (37 x 160 + 27 x 288 + 32)
        //   >> 6 = 214 -> 207 = 0x00CF; (37 x -32767 + 27 x 32767 + 32) >> 6 = -5120 -> 4960 -> 0x9360.
        // region-1 texel, w 64: 1120 -> 1085 -> 0x843D; 288 -> 279 = 0x0117; 32767 -> 0x7BFF.
        const Expect expect[] = {{0, {0x83FF, 0x0155, 0xFBFF}},
                                 {region0Texel, {0x87DF, 0x04F7, 0xFBFF}},
                                 {anchor, {0x83AD, 0x00CF, 0x9360}},
                                 {region1Texel, {0x843D, 0x0117, 0x7BFF}}};
        uint16_t texels[48];
        decodeBc6hBlock(block, true, texels);
        for (const Expect& e : expect) {
            for (uint32_t c = 0; c < 3; ++c)
                EXPECT_EQ(texels[e.texel * 3 + c], e.rgb[c]) << "mode 1 texel " << e.texel;
        }
    }
}

// Encode through the kit and decode with the reference decoder: our decoder
// gives the same halves, the error measured through the reference stays above
// the floor measured for each fixture, range and speed, and Pillow (unsigned
// only, see keepTransformedEndpointsPositive) agrees after its conversion to bytes.
TEST(Bc6hTest, EncoderQualityThroughReferenceDecoder)
{
    struct Case {
        Fixture fixture;
        bool isSigned;
        int32_t speed;
        int32_t scale;  // the images span 1/8 to 512 times this
    };
    const Case cases[] = {
        {Fixture::photo, false, 0, 1},   {Fixture::photo, false, 2, 1},  {Fixture::gradient, false, 0, 1},
        {Fixture::normals, false, 0, 1}, {Fixture::photo, true, 0, 1},   {Fixture::gradient, true, 2, 1},
        {Fixture::photo, false, 0, 100}, {Fixture::photo, true, 0, 100},
    };
    const uint32_t width = 42, height = 29;  // partial blocks on two edges
    TempDir dir;
    std::vector<std::string> paths;
    std::vector<std::vector<uint16_t>> ours;
    for (const Case& c : cases) {
        const std::string name = std::string(fixtureName(c.fixture)) + (c.isSigned ? " signed" : " unsigned") +
                                 " speed " + std::to_string(c.speed) + " scale " + std::to_string(c.scale);
        std::vector<uint16_t> image = makeHdrImage(c.fixture, width, height, c.isSigned);
        for (size_t i = 0; i < image.size(); ++i) {
            if (i % 4 != 3)
                image[i] = kitFloatToHalf(halfToFloat(image[i]) * float(c.scale));
        }
        const std::vector<uint8_t> blocks = kitEncode(image, width, height, c.isSigned, c.speed);
        const std::vector<uint16_t> reference = referenceDecode(blocks, c.isSigned);
        ASSERT_EQ(reference.size(), blocks.size() * 3) << name;
        EXPECT_TRUE(reference == ownDecodeBlocks(blocks, c.isSigned)) << name << ": decoders differ";
        const std::vector<uint16_t> decoded = blocksToImage(reference, width, height);
        // PSNR in half bits through the reference decoder.
        expectQuality(halfPsnr(decoded, expectedRgb(image, c.isSigned)), name);
        ours.push_back(decoded);
        paths.push_back(dir.file(std::to_string(paths.size()) + ".dds"));
        ASSERT_TRUE(writeBlockDds(paths.back(), width, height, nullptr,
                                  c.isSigned ? kDxgiBc6hSigned : kDxgiBc6hUnsigned, blocks));
    }
    const auto decoded = pillowDecode(paths);
    for (size_t i = 0; i < paths.size(); ++i) {
        if (cases[i].isSigned)
            continue;
        ASSERT_EQ(decoded[i].size(), size_t(width) * height * 4);
        int mismatches = 0;
        for (size_t t = 0; t < size_t(width) * height; ++t) {
            for (uint32_t c = 0; c < 3; ++c) {
                mismatches += std::abs(int(decoded[i][t * 4 + c]) - int(pillowByte(ours[i][t * 3 + c]))) > 1;
            }
        }
        EXPECT_EQ(mismatches, 0) << "case " << i;
    }
}

// Squared error of a block in half bits against the texels it encodes.
static int64_t blockError(const uint8_t* block, const uint16_t* texels, bool isSigned)
{
    uint16_t decoded[48];
    decodeBc6hBlock(block, isSigned, decoded);
    int64_t error = 0;
    for (uint32_t i = 0; i < 48; ++i) {
        const int64_t d = halfLine(decoded[i]) - halfLine(expectedRgb({texels[i], 0, 0, 0}, isSigned)[0]);
        error += d * d;
    }
    return error;
}

// Every mode can be reached, and the full search keeps whichever mode is best:
// its error equals the least error of the searches restricted to one mode.
TEST(Bc6hTest, EveryModeReachableAndBestChosen)
{
    Random random(5);
    uint32_t chosen[15] = {};
    for (bool isSigned : {false, true}) {
        for (uint32_t sourceMode = 1; sourceMode <= 14; ++sourceMode) {
            for (int n = 0; n < 6; ++n) {
                // Texels a block of sourceMode can hold exactly, with mild noise.
                uint8_t source[16];
                Bc6hBlockFields fields;
                do {
                    randomBlock(random, sourceMode, source);
                } while (!unpackBc6hBlock(source, fields));
                uint16_t texels[48];
                decodeBc6hBlock(source, isSigned, texels);
                if (n >= 3) {
                    for (uint16_t& h : texels) {
                        if ((h & 0x7FFF) < 0x7B00)
                            h = uint16_t(h + random.below(3));
                    }
                }
                std::vector<uint16_t> target(texels, texels + 48);
                int64_t bestSingle = INT64_MAX;
                for (uint32_t mode = 1; mode <= 14; ++mode) {
                    Bc6hEncodeSettings settings;
                    settings.isSigned = isSigned;
                    settings.modeMask = 1u << (mode - 1);
                    uint8_t block[16];
                    encodeBc6hBlock(texels, 0xFFFF, settings, block);
                    ASSERT_EQ(bc6hBlockMode(block), mode);
                    bestSingle = std::min(bestSingle, blockError(block, texels, isSigned));
                }
                Bc6hEncodeSettings all;
                all.isSigned = isSigned;
                uint8_t block[16];
                encodeBc6hBlock(texels, 0xFFFF, all, block);
                EXPECT_EQ(blockError(block, texels, isSigned), bestSingle)
                    << "source mode " << sourceMode << (isSigned ? " signed" : "");
                ++chosen[bc6hBlockMode(block)];
            }
        }
    }
    for (uint32_t mode = 1; mode <= 14; ++mode)
        EXPECT_GT(chosen[mode], 0u) << "mode " << mode << " never chosen";
}

// All fourteen modes beat the single one-region mode with plain 10-bit endpoints.
TEST(Bc6hTest, AllModesBeatModeElevenAlone)
{
    const uint32_t width = 32, height = 32;
    for (bool isSigned : {false, true}) {
        const std::vector<uint16_t> image = makeHdrImage(Fixture::photo, width, height, isSigned, 3);
        const std::vector<uint16_t> expected = expectedRgb(image, isSigned);
        std::vector<uint16_t> full(expected.size()), eleven(expected.size());
        for (uint32_t by = 0; by < height / 4; ++by) {
            for (uint32_t bx = 0; bx < width / 4; ++bx) {
                uint16_t texels[48];
                for (uint32_t t = 0; t < 16; ++t) {
                    std::memcpy(texels + t * 3, &image[((by * 4 + t / 4) * width + bx * 4 + t % 4) * 4], 6);
                }
                Bc6hEncodeSettings settings;
                settings.isSigned = isSigned;
                for (int pass = 0; pass < 2; ++pass) {
                    settings.modeMask = pass == 0 ? 0x3FFF : 1u << 10;
                    uint8_t block[16];
                    encodeBc6hBlock(texels, 0xFFFF, settings, block);
                    uint16_t decoded[48];
                    decodeBc6hBlock(block, isSigned, decoded);
                    std::vector<uint16_t>& out = pass == 0 ? full : eleven;
                    for (uint32_t t = 0; t < 16; ++t) {
                        std::memcpy(&out[((by * 4 + t / 4) * width + bx * 4 + t % 4) * 3], decoded + t * 3, 6);
                    }
                }
            }
        }
        EXPECT_GE(halfPsnr(full, expected), halfPsnr(eleven, expected) + 1.5) << (isSigned ? "signed" : "unsigned");
    }
}

// Infinities clamp to the largest finite half, NaN to 0, negatives to 0 when unsigned.
TEST(Bc6hTest, InfinityAndNanClamp)
{
    struct Case {
        bool isSigned;
        uint16_t input;
        uint16_t expected;
    };
    const Case uniform[] = {
        {false, 0x7C00, 0x7BFF}, {false, 0xFC00, 0x0000}, {false, 0x7E00, 0x0000},
        {false, 0xFE01, 0x0000}, {false, 0xC000, 0x0000}, {true, 0x7C00, 0x7BFF},
        {true, 0xFC00, 0xFBFF},  {true, 0x7E00, 0x0000},  {true, 0xFFFF, 0x0000},
    };
    for (const Case& c : uniform) {
        uint16_t texels[48];
        std::fill(texels, texels + 48, c.input);
        Bc6hEncodeSettings settings;
        settings.isSigned = c.isSigned;
        uint8_t block[16];
        encodeBc6hBlock(texels, 0xFFFF, settings, block);
        uint16_t decoded[48];
        decodeBc6hBlock(block, c.isSigned, decoded);
        for (uint16_t h : decoded) {
            // 0x8000 and 0 are both zero.
            EXPECT_EQ(h == 0x8000 ? 0 : h, c.expected) << std::hex << c.input << (c.isSigned ? " signed" : "");
        }
    }
    // Mixed with finite values: nothing decodes as infinity or NaN.
    for (bool isSigned : {false, true}) {
        uint16_t texels[48];
        for (uint32_t i = 0; i < 48; ++i)
            texels[i] = uint16_t(0x3C00 + i * 8);  // 1.0 and a little more
        const uint16_t specials[] = {0x7C00, 0xFC00, 0x7E00, 0xFFFF};
        for (uint32_t i = 0; i < 4; ++i)
            texels[i * 7] = specials[i];
        Bc6hEncodeSettings settings;
        settings.isSigned = isSigned;
        uint8_t block[16];
        encodeBc6hBlock(texels, 0xFFFF, settings, block);
        uint16_t decoded[48];
        decodeBc6hBlock(block, isSigned, decoded);
        for (uint32_t i = 0; i < 48; ++i) {
            EXPECT_LT(decoded[i] & 0x7FFF, 0x7C00) << i;
        }
    }
}

// Edge blocks through the kit: every size from 1 to 7 either way.
TEST(Bc6hTest, PartialBlocks)
{
    const uint32_t sizes[] = {1, 2, 3, 5, 6, 7};
    for (uint32_t width : sizes) {
        for (uint32_t height : sizes) {
            for (bool isSigned : {false, true}) {
                // Smooth ramps, negative ones when signed: what one block can hold.
                std::vector<uint16_t> image(size_t(width) * height * 4);
                for (uint32_t y = 0; y < height; ++y) {
                    for (uint32_t x = 0; x < width; ++x) {
                        uint16_t* t = &image[(size_t(y) * width + x) * 4];
                        const float s = float(x + y);
                        t[0] = kitFloatToHalf(0.5f + 0.1f * s);
                        t[1] = kitFloatToHalf(isSigned ? -1.0f - 0.3f * s : 2.0f - 0.2f * s);
                        t[2] = kitFloatToHalf(0.25f);
                        t[3] = 0x3C00;
                    }
                }
                const std::vector<uint8_t> blocks = kitEncode(image, width, height, isSigned);
                ASSERT_EQ(blocks.size(), size_t((width + 3) / 4) * ((height + 3) / 4) * 16);
                EXPECT_GE(halfPsnr(decodeImage(blocks, width, height, isSigned), expectedRgb(image, isSigned)), 55.0)
                    << width << "x" << height << (isSigned ? " signed" : "");
            }
        }
    }
}

// A banded encode gives the single-threaded bytes; 8-bit sources enter as value / 255.
TEST(Bc6hTest, BandsAndByteSource)
{
    const uint32_t width = 130, height = 70;
    const std::vector<uint16_t> image = makeHdrImage(Fixture::photo, width, height, false, 8);
    const std::vector<uint8_t> single = kitEncode(image, width, height, false, 0, 1);
    EXPECT_EQ(kitEncode(image, width, height, false, 0, 4), single);
    EXPECT_EQ(kitEncode(image, width, height, false, 0, 0), single);

    const std::vector<uint8_t> bytes = makeImage(Fixture::photo, 9, 6);
    std::vector<uint16_t> halves(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i)
        halves[i] = kitFloatToHalf(bytes[i] / 255.0f);
    BcKitTexture source;
    source.width = 9;
    source.height = 6;
    source.pitch = 36;
    source.format = BCKIT_FORMAT_RGBA_8888;
    source.dataSize = uint32_t(bytes.size());
    source.data = const_cast<uint8_t*>(bytes.data());
    BcKitTexture destination = source;
    destination.pitch = 0;
    destination.format = BCKIT_FORMAT_BC6H;
    std::vector<uint8_t> blocks(bcKitDestinationSize(destination));
    destination.dataSize = uint32_t(blocks.size());
    destination.data = blocks.data();
    BcKitOptions options;
    ASSERT_EQ(bcKitConvertTexture(source, destination, options), BCKIT_OK);
    EXPECT_EQ(blocks, kitEncode(halves, 9, 6, false));
}

// Every instruction-set path gives the plain path's blocks, bit for bit: random
// half bits (infinities, NaN and negatives among them), flat and two-colour
// blocks, blocks of each mode with noise, the HDR fixtures at a few scales,
// partial masks, every setting the kit uses and the widest search.
TEST(Bc6hTest, SimdPathsEqualPlain)
{
    struct Input {
        uint16_t texels[48];
        uint32_t mask;
    };
    std::vector<Input> inputs;
    Random random(31);
    for (int n = 0; n < 64; ++n) {
        Input in;
        for (uint16_t& h : in.texels)
            h = uint16_t(random.next() >> 16);
        in.mask = n % 4 == 0 ? random.next() & 0xFFFF : 0xFFFF;
        inputs.push_back(in);
    }
    // Flat blocks and blocks of two colours: lines of no length.
    for (uint32_t n = 0; n < 8; ++n) {
        Input in;
        const uint16_t colours[2][3] = {{uint16_t(0x3C00 + n * 0x111), 0x3800, uint16_t(0xB800 + n)},
                                        {0x4000, uint16_t(0x2000 + n * 0x300), 0x3555}};
        for (uint32_t t = 0; t < 16; ++t)
            std::memcpy(in.texels + t * 3, colours[n % 2 == 0 ? 0 : (t * 7 + n) % 2], 6);
        in.mask = 0xFFFF;
        inputs.push_back(in);
    }
    for (uint32_t mode = 1; mode <= 14; ++mode) {
        for (bool isSigned : {false, true}) {
            uint8_t source[16];
            Bc6hBlockFields fields;
            do {
                randomBlock(random, mode, source);
            } while (!unpackBc6hBlock(source, fields));
            Input in;
            decodeBc6hBlock(source, isSigned, in.texels);
            for (uint16_t& h : in.texels) {
                if ((h & 0x7FFF) < 0x7B00)
                    h = uint16_t(h + random.below(5));
            }
            in.mask = 0xFFFF;
            inputs.push_back(in);
        }
    }
    const uint32_t width = 16, height = 16;
    for (Fixture fixture : {Fixture::photo, Fixture::gradient, Fixture::normals}) {
        for (bool withNegatives : {false, true}) {
            for (float scale : {0.01f, 1.0f, 300.0f}) {
                const std::vector<uint16_t> image = makeHdrImage(fixture, width, height, withNegatives, 7);
                for (uint32_t block = 0; block < 16; ++block) {
                    Input in;
                    for (uint32_t t = 0; t < 16; ++t) {
                        const uint32_t x = (block % 4) * 4 + t % 4, y = (block / 4) * 4 + t / 4;
                        for (uint32_t c = 0; c < 3; ++c) {
                            const uint16_t h = image[(size_t(y) * width + x) * 4 + c];
                            in.texels[t * 3 + c] = kitFloatToHalf(halfToFloat(h) * scale);
                        }
                    }
                    in.mask = 0xFFFF;
                    inputs.push_back(in);
                }
            }
        }
    }
    const Bc6hEncodeSettings settings[] = {{false, 0x3FFF, 6, 2},
                                           {false, 0x3FFF, 4, 1},
                                           {false, 0x3FFF, 2, 0},
                                           {false, 0x3FFF, 32, 3},
                                           {false, 0x0400, 1, 1}};
    for (const Bc6hEncodeSettings& base : settings) {
        for (bool isSigned : {false, true}) {
            Bc6hEncodeSettings s = base;
            s.isSigned = isSigned;
            forceKitSimdForTesting(KitSimd::plain);
            std::vector<uint8_t> plain(inputs.size() * 16);
            for (size_t i = 0; i < inputs.size(); ++i)
                encodeBc6hBlock(inputs[i].texels, inputs[i].mask, s, &plain[i * 16]);
            for (uint32_t path = 1; path <= uint32_t(kitSimdSupported()); ++path) {
                forceKitSimdForTesting(KitSimd(path));
                std::vector<uint8_t> blocks(inputs.size() * 16);
                for (size_t i = 0; i < inputs.size(); ++i)
                    encodeBc6hBlock(inputs[i].texels, inputs[i].mask, s, &blocks[i * 16]);
                for (size_t i = 0; i < inputs.size(); ++i) {
                    EXPECT_EQ(std::memcmp(&blocks[i * 16], &plain[i * 16], 16), 0)
                        << "block " << i << ", path " << path << ", shapes " << s.partitionCandidates
                        << (isSigned ? ", signed" : "");
                }
            }
            resetKitSimdForTesting();
        }
    }
}

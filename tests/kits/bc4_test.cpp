/*
 * Tests for the BC4 one-channel block encoder. Helpers gather 16-value blocks from fixture images,
 * seeded random values and hand-picked exact cases, then encode them with encodeBc4Block, eight
 * bytes per block. The output is decoded by an external reference script, by decodeBc4BlockExact,
 * by Pillow and by the system decoder. The tests check that the encoder's returned error matches
 * the reference decode and that the other decoders stay within their rounding. They also check
 * that every SIMD path matches the plain path, that quality beats the floors and libsquish, and
 * how masks and the signed minimum are handled.
 */
#include "kits/bc4.h"

#include <gtest/gtest.h>
#include <squish.h>

#include <array>
#include <cmath>
#include <cstring>

#include "base/3d/bc_decode.h"
#include "kits/kit_simd.h"
#include "kits/kit_test_util.h"
#include "support/quality_floors.h"

using namespace kit_test;
using quality_floors::expectQuality;
using testing_support::TempDir;

namespace {

// 16 values per block.
using Blocks = std::vector<std::array<uint8_t, 16>>;

// Every 4 x 4 block of one channel of a fixture.
void addFixtureBlocks(Fixture fixture, uint32_t channel, uint32_t size, Blocks& out)
{
    const std::vector<uint8_t> image = makeImage(fixture, size, size, 3);
    // Integer division skips any rows or columns past the last multiple of 4.
    for (uint32_t by = 0; by < size / 4; ++by) {
        for (uint32_t bx = 0; bx < size / 4; ++bx) {
            std::array<uint8_t, 16> v;
            // Texel t is at row t/4 and column t%4 of the block, and pixels are four bytes apart.
            // For example, block (1, 0) of a 32-wide image at t = 5 reads pixel (5, 1), at index
            // (32 + 5) * 4 + channel.
            for (uint32_t t = 0; t < 16; ++t)
                v[t] = image[((by * 4 + t / 4) * size + bx * 4 + t % 4) * 4 + channel];
            out.push_back(v);
        }
    }
}

// Random blocks: uniform, narrow ranges, and values piled at the ends of the range.
void addRandomBlocks(uint32_t seed, uint32_t count, Blocks& out)
{
    Random random(seed);
    for (uint32_t n = 0; n < count; ++n) {
        std::array<uint8_t, 16> v;
        // The kinds cycle 0, 1, 2: a wide spread, a narrow spread from base, and a wide spread
        // with some texels forced to 0 or 255.
        const uint32_t kind = n % 3;
        const uint32_t base = random.below(256), spread = 1 + random.below(kind == 1 ? 12 : 256);
        for (uint8_t& x : v) {
            if (kind == 2 && random.below(3) == 0) {
                x = random.below(2) ? 255 : 0;
            } else {
                // Base plus offset is clamped at 255, so high bases also pile values at the top of
                // the range.
                x = uint8_t(std::min<uint32_t>(255, base + random.below(spread)) & 0xFF);
            }
        }
        out.push_back(v);
    }
}

// Blocks that hold their values exactly, with what makes them so.
Blocks exactBlocks()
{
    Blocks out;
    std::array<uint8_t, 16> v;
    v.fill(77);
    out.push_back(v);  // one value
    for (uint32_t t = 0; t < 16; ++t)
        v[t] = (t % 3) == 0 ? 0 : (t % 3) == 1 ? 255 : 0;
    out.push_back(v);  // only the ends of the range: the six-value form's last codes
    for (uint32_t t = 0; t < 16; ++t)
        v[t] = uint8_t(100 + t % 8);
    out.push_back(v);  // eight neighbouring values: the eight-value form between 107 and 100
    for (uint32_t t = 0; t < 16; ++t)
        v[t] = (t % 4) == 0 ? 0 : (t % 4) == 1 ? 255 : (t % 4) == 2 ? 40 : 50;
    out.push_back(v);  // ends plus two values: the six-value form with endpoints 40 and 50
    return out;
}

std::vector<uint8_t> encodeAll(const Blocks& blocks, const Bc4EncodeSettings& settings, std::vector<uint32_t>* errors)
{
    // Blocks are encoded with mask 0. The first test shows that this counts all 16 texels, because
    // the returned error equals the squared error over all of them.
    std::vector<uint8_t> out(blocks.size() * 8);
    for (size_t b = 0; b < blocks.size(); ++b) {
        const uint32_t e = encodeBc4Block(blocks[b].data(), 0, settings, &out[b * 8]);
        if (errors)
            errors->push_back(e);
    }
    return out;
}

// Signed inputs of the unsigned test values: two's-complement bytes -127..127.
Blocks toSigned(const Blocks& blocks)
{
    Blocks out = blocks;
    // Maps 0..255 linearly onto -127..127 by truncating division: 0 -> -127, 128 -> 127 - 127 = 0,
    // 255 -> 127.
    for (auto& v : out) {
        for (uint8_t& x : v)
            x = uint8_t(int8_t(int32_t(x) * 254 / 255 - 127));
    }
    return out;
}

uint64_t squaredError(const uint8_t* decoded, const uint8_t* values, bool isSigned)
{
    uint64_t e = 0;
    for (uint32_t t = 0; t < 16; ++t) {
        const int32_t a = isSigned ? int8_t(decoded[t]) : decoded[t];
        // A signed input byte of 0x80 (-128) is measured as -127, the value the decoder can give
        // back. Decoded bytes are read as two's complement too.
        const int32_t b = isSigned ? std::max<int32_t>(int8_t(values[t]), -127) : values[t];
        e += uint64_t((a - b) * (a - b));
    }
    return e;
}

double psnr(uint64_t squared, size_t values)
{
    // Zero error reports 99 dB instead of infinity. For example, 16 values with a squared error of
    // 16 give 10 * log10(65025), about 48.1 dB.
    return squared == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * double(values) / double(squared));
}

// Forces one SIMD path while the object lives and restores the default when it is destroyed.
class SimdSetting {
public:
    explicit SimdSetting(KitSimd simd) { forceKitSimdForTesting(simd); }
    ~SimdSetting() { resetKitSimdForTesting(); }
};

}  // namespace

// The encoder's own error is the error the reference decoder (written from the
// format's description, rounding exactly) measures, block by block, unsigned and
// signed, at every effort; our exact decoder agrees with it bit for bit.
TEST(Bc4Test, OwnErrorIsTheReferenceDecodersError)
{
    Blocks unsignedBlocks = exactBlocks();
    addFixtureBlocks(Fixture::photo, 0, 32, unsignedBlocks);
    addFixtureBlocks(Fixture::normals, 1, 32, unsignedBlocks);
    addFixtureBlocks(Fixture::cutout, 3, 32, unsignedBlocks);
    addRandomBlocks(17, 300, unsignedBlocks);
    // Signed blocks are derived from the same unsigned set, so both ranges cover the same shapes.
    for (bool isSigned : {false, true}) {
        const Blocks blocks = isSigned ? toSigned(unsignedBlocks) : unsignedBlocks;
        for (uint32_t effort : {0u, 1u, 2u}) {
            const std::string name =
                std::string(isSigned ? "signed" : "unsigned") + " effort " + std::to_string(effort);
            Bc4EncodeSettings settings;
            settings.isSigned = isSigned;
            settings.effort = effort;
            std::vector<uint32_t> errors;
            const std::vector<uint8_t> encoded = encodeAll(blocks, settings, &errors);
            // The reference script returns 16 decoded bytes per 8-byte block.
            const std::vector<uint8_t> reference = runReferenceDecoder("bc4_reference.py", encoded, isSigned);
            ASSERT_EQ(reference.size(), blocks.size() * 16) << name;
            for (size_t b = 0; b < blocks.size(); ++b) {
                // The encoder's own error must equal the squared error of the reference decode,
                // with no rounding slack.
                ASSERT_EQ(squaredError(&reference[b * 16], blocks[b].data(), isSigned), errors[b])
                    << name << " block " << b;
                uint8_t ours[16];
                decodeBc4BlockExact(&encoded[b * 8], isSigned, ours);
                ASSERT_EQ(std::memcmp(ours, &reference[b * 16], 16), 0) << name << " block " << b;
            }
            // The first four blocks come from exactBlocks, so every effort must reproduce them
            // with zero error.
            for (size_t b = 0; b < 4; ++b)
                EXPECT_EQ(errors[b], 0u) << name << " exact block " << b;
        }
    }
}

// The value of a code with the interpolation truncated, as Pillow decodes it.
int truncatedValue(const uint8_t* block, uint32_t code)
{
    // Codes 0 and 1 are the endpoints. When a0 > a1, the eight-value form interpolates over
    // sevenths. Otherwise the six-value form interpolates over fifths, and codes 6 and 7 are 0 and
    // 255. Example with a0 = 10 and a1 = 0: code 2 gives 60 / 7, which truncates to 8 where
    // rounding gives 9.
    const int a0 = block[0], a1 = block[1];
    if (code < 2)
        return code == 0 ? a0 : a1;
    if (a0 > a1)
        return ((8 - int(code)) * a0 + (int(code) - 1) * a1) / 7;
    if (code >= 6)
        return code == 6 ? 0 : 255;
    return ((6 - int(code)) * a0 + (int(code) - 1) * a1) / 5;
}

// Pillow truncates the interpolation where the exact decoder rounds, and the
// system's decoder uses weights in 256ths: each stays within 1 of the exact
// values, Pillow exactly at the truncated ones.
TEST(Bc4Test, OtherDecodersWithinTheirRounding)
{
    Blocks blocks = exactBlocks();
    addFixtureBlocks(Fixture::photo, 1, 32, blocks);
    addRandomBlocks(23, 200, blocks);
    const std::vector<uint8_t> encoded = encodeAll(blocks, Bc4EncodeSettings(), nullptr);
    // All blocks sit side by side in one 4-texel-high row, each four texels wide.
    const uint32_t width = uint32_t(blocks.size()) * 4, height = 4;
    TempDir dir;
    ASSERT_TRUE(writeBlockDds(dir.file("bc4.dds"), width, height, "ATI1", 0, encoded));
    const auto pillow = pillowDecode({dir.file("bc4.dds")});
    ASSERT_EQ(pillow[0].size(), size_t(width) * height * 4);
    std::vector<uint8_t> system(size_t(width) * height * 4);
    ASSERT_TRUE(decodeBCImage(encoded.data(), PF_BC4, system.data(), width, height));
    const std::vector<uint8_t> reference = runReferenceDecoder("bc4_reference.py", encoded, false);
    ASSERT_EQ(reference.size(), blocks.size() * 16);
    for (size_t b = 0; b < blocks.size(); ++b) {
        // The six bytes after the two endpoints hold 48 index bits, little-endian, three bits per
        // texel in texel order.
        uint64_t codes = 0;
        for (uint32_t i = 0; i < 6; ++i)
            codes |= uint64_t(encoded[b * 8 + 2 + i]) << (8 * i);
        for (uint32_t t = 0; t < 16; ++t) {
            // Texel t of block b is at row t/4 and column b*4 + t%4 of the wide image.
            const size_t texel = size_t(t / 4) * width + b * 4 + t % 4;
            const int exact = reference[b * 16 + t];
            const int truncated = truncatedValue(&encoded[b * 8], uint32_t(codes >> (3 * t)) & 7u);
            // Pillow writes four bytes per texel, and the BC4 value is compared in the first.
            ASSERT_EQ(pillow[0][texel * 4], truncated) << "block " << b << " texel " << t;
            // Truncation can only land on the rounded value or one below it.
            ASSERT_TRUE(truncated == exact || truncated == exact - 1) << "block " << b << " texel " << t;
            ASSERT_LE(std::abs(int(system[texel * 4]) - exact), 1) << "block " << b << " texel " << t;
        }
    }
}

// Every instruction-set path gives the plain path's blocks and errors.
TEST(Bc4Test, SimdPathsEqualPlain)
{
    Blocks blocks = exactBlocks();
    addFixtureBlocks(Fixture::photo, 0, 64, blocks);
    addFixtureBlocks(Fixture::normals, 0, 64, blocks);
    addRandomBlocks(29, 2000, blocks);
    for (bool isSigned : {false, true}) {
        const Blocks input = isSigned ? toSigned(blocks) : blocks;
        for (uint32_t effort : {0u, 1u, 2u}) {
            Bc4EncodeSettings settings;
            settings.isSigned = isSigned;
            settings.effort = effort;
            std::vector<uint32_t> plainErrors;
            std::vector<uint8_t> plain;
            {
                // The braces end this SimdSetting before any other path is forced, so the two
                // forcings never overlap.
                SimdSetting simd(KitSimd::plain);
                plain = encodeAll(input, settings, &plainErrors);
            }
            // Paths 1 through kitSimdSupported() are each forced in turn, and each must reproduce
            // both the plain bytes and the plain error values.
            for (uint32_t path = 1; path <= uint32_t(kitSimdSupported()); ++path) {
                SimdSetting simd{KitSimd(path)};
                std::vector<uint32_t> errors;
                EXPECT_TRUE(encodeAll(input, settings, &errors) == plain) << "path " << path << " effort " << effort;
                EXPECT_TRUE(errors == plainErrors) << "path " << path << " effort " << effort;
            }
        }
    }
}

// Through the exact decoder: above the floors measured for each fixture and
// effort, every effort above libsquish's BC4, and more effort never worse.
TEST(Bc4Test, QualityThroughReferenceDecoder)
{
    struct Case {
        Fixture fixture;
        uint32_t channel;
    };
    const Case cases[] = {
        {Fixture::photo, 0},
        {Fixture::normals, 0},
        {Fixture::normals, 1},
        {Fixture::cutout, 3},
    };
    for (const Case& c : cases) {
        Blocks blocks;
        addFixtureBlocks(c.fixture, c.channel, 64, blocks);
        std::vector<uint8_t> squished(blocks.size() * 8);
        for (size_t b = 0; b < blocks.size(); ++b) {
            // libsquish takes RGBA input, so the value goes in the first byte of each texel and
            // the rest stay zero.
            uint8_t rgba[64] = {};
            for (uint32_t t = 0; t < 16; ++t)
                rgba[t * 4] = blocks[b][t];
            squish::Compress(rgba, &squished[b * 8], squish::kBc4);
        }
        // Every encoder, libsquish included, is measured through the same reference decode and
        // PSNR.
        auto measure = [&](const std::vector<uint8_t>& encoded) {
            const std::vector<uint8_t> decoded = runReferenceDecoder("bc4_reference.py", encoded, false);
            uint64_t e = 0;
            for (size_t b = 0; b < blocks.size() && decoded.size() == blocks.size() * 16; ++b)
                e += squaredError(&decoded[b * 16], blocks[b].data(), false);
            return psnr(e, blocks.size() * 16);
        };
        const double squishDb = measure(squished);
        // Starting at 0 lets effort 0 pass the never-worse check, so only later efforts are
        // compared with their predecessor.
        double previous = 0.0;
        for (uint32_t effort : {0u, 1u, 2u}) {
            Bc4EncodeSettings settings;
            settings.effort = effort;
            const double db = measure(encodeAll(blocks, settings, nullptr));
            expectQuality(db, std::string(fixtureName(c.fixture)) + " channel " + std::to_string(c.channel) +
                                  " effort " + std::to_string(effort));
            EXPECT_GT(db, squishDb) << fixtureName(c.fixture) << " effort " << effort;
            EXPECT_GE(db, previous) << fixtureName(c.fixture) << " effort " << effort;
            previous = db;
        }
    }
}

// Texels outside the mask do not count (their codes are free); signed -128
// reads as -127.
TEST(Bc4Test, MaskAndSignedMinimum)
{
    Random random(31);
    for (int n = 0; n < 50; ++n) {
        uint8_t values[16], changed[16];
        for (uint8_t& v : values)
            v = uint8_t(random.below(256));
        // The mask is never zero here, so at least one texel counts.
        const uint32_t mask = random.below(0xFFFF) + 1;
        std::memcpy(changed, values, 16);
        // Only texels outside the mask are changed, so identical errors show that those texels add
        // nothing.
        for (uint32_t t = 0; t < 16; ++t) {
            if (!(mask & (1u << t)))
                changed[t] = uint8_t(random.below(256));
        }
        uint8_t a[8], b[8];
        const uint32_t ea = encodeBc4Block(values, mask, Bc4EncodeSettings(), a);
        const uint32_t eb = encodeBc4Block(changed, mask, Bc4EncodeSettings(), b);
        // Both encodes must report the same error, because they differ only in texels the mask
        // leaves out.
        EXPECT_EQ(ea, eb);
        uint8_t da[16], db[16];
        decodeBc4BlockExact(a, false, da);
        decodeBc4BlockExact(b, false, db);
        for (uint32_t t = 0; t < 16; ++t) {
            if (mask & (1u << t)) {
                // Only masked texels must decode alike, because the codes of the others are free.
                EXPECT_EQ(da[t], db[t]) << "mask " << mask << " texel " << t;
            }
        }
    }
    Bc4EncodeSettings signedSettings;
    signedSettings.isSigned = true;
    uint8_t minimum[16], minusOne[16];
    for (uint32_t t = 0; t < 16; ++t) {
        // 0x80 is -128, 0x81 is -127 and 0x10 is 16. The two arrays differ only in the odd texels.
        minimum[t] = t % 2 ? 0x80 : 0x10;
        minusOne[t] = t % 2 ? 0x81 : 0x10;
    }
    uint8_t a[8], b[8];
    // With mask 0 every texel counts, yet the error is zero, because -128 is measured as -127.
    EXPECT_EQ(encodeBc4Block(minimum, 0, signedSettings, a), 0u);
    encodeBc4Block(minusOne, 0, signedSettings, b);
    // -128 and -127 inputs must give identical blocks.
    EXPECT_EQ(std::memcmp(a, b, 8), 0);
    uint8_t decoded[16];
    decodeBc4BlockExact(a, true, decoded);
    for (uint32_t t = 0; t < 16; ++t)
        EXPECT_EQ(decoded[t], minusOne[t]) << t;
}

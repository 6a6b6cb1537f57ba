#include "app/glimmark/convert/payload_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/glimmark/convert/astc_converter.h"
#include "app/glimmark/convert/payload_fixture.h"
#include "app/glimmark/convert/texture_converters.h"
#include "base/3d/half_float_truncating.h"
#include "kits/half_float_nearest_even.h"
#include "kits/kit_test_util.h"

// One table of payload variants and the check's verdict on each, for every
// compressed format, over levels made from a small fixture.
namespace {

using payload_fixture::blockBytes;
using payload_fixture::blockSide;
using payload_fixture::buildLevels;
using payload_fixture::compressLevels;

constexpr uint32_t kSize = 128;

struct Format {
    const char* name;
    PixelFormat format;
    bool alpha;
};

// clang-format off
const Format kFormats[] = {
    {"BC1", PF_BC1, false},   {"BC3", PF_BC3, true},           {"BC4", PF_BC4, false},
    {"BC4S", PF_BC4S, false}, {"BC5", PF_BC5, false},          {"BC5S", PF_BC5S, false},
    {"BC6H", PF_BC6, false},  {"BC7", PF_BC7, false},          {"BC7 alpha", PF_BC7_A, true},
    {"ASTC 6x6", PF_ASTC6x6, false}, {"ASTC 6x6 alpha", PF_ASTC6x6_ALPHA, true},
};
// clang-format on

bool isHalf(const Format& format) { return format.format == PF_BC6; }

// An image on the stored scale of the format: the kit fixture as bytes, or for
// BC6H the same picture in half floats over several stops.
std::vector<float> image(const Format& format, kit_test::Fixture fixture)
{
    std::vector<float> texels(size_t(kSize) * kSize * 4);
    if (isHalf(format)) {
        const std::vector<uint16_t> halfs = kit_test::makeHdrImage(fixture, kSize, kSize, false);
        for (size_t i = 0; i < texels.size(); ++i)
            texels[i] = halfToFloat(halfs[i]);
    } else {
        const std::vector<uint8_t> bytes = kit_test::makeImage(fixture, kSize, kSize);
        for (size_t i = 0; i < texels.size(); ++i)
            texels[i] = bytes[i];
    }
    return texels;
}

// A value on the scale the check compares on: bytes as they are, half floats as
// their place on the half-float line (so that means and mixes there are the
// check's own).
float toLine(const Format& format, float v) { return isHalf(format) ? float(kitFloatToHalf(v)) : v; }
float fromLine(const Format& format, float v)
{
    return isHalf(format) ? halfToFloat(uint16_t(std::lround(std::clamp(v, 0.0f, 31743.0f)))) : v;
}

std::unique_ptr<ITextureConverter> converterFor(const Format& format)
{
    if (blockSide(format.format) == 6)
        return std::make_unique<ASTCConverter>();
    return std::make_unique<DDSConverter>();
}

void prepare(const Format& format, const std::vector<float>& texels, int32_t quality, ConversionLevels& levels)
{
    buildLevels(texels, kSize, kSize, isHalf(format), levels);
    levels.converter = converterFor(format);
    levels.pixelFormat = format.format;
    levels.quality = quality;
    levels.alpha = format.alpha;
}

// The payload the system makes of texels: honest for these levels, or what a
// cache holding another image sends.
std::vector<uint8_t> payloadOf(const Format& format, const std::vector<float>& texels, int32_t quality = 3)
{
    ConversionLevels levels;
    prepare(format, texels, quality, levels);
    std::vector<uint8_t> payload;
    EXPECT_TRUE(compressLevels(levels, payload));
    return payload;
}

// Every block of every level replaced by its mean.
std::vector<uint8_t> flattenedPayload(const Format& format, const ConversionLevels& original)
{
    ConversionLevels levels;
    levels.storageType = original.storageType;
    levels.converter = converterFor(format);
    levels.pixelFormat = original.pixelFormat;
    levels.quality = original.quality;
    levels.alpha = original.alpha;
    const uint32_t side = blockSide(format.format);
    for (const ImageLevel& level : original.levels) {
        const size_t values = size_t(level.width) * level.height * 4;
        std::vector<float> texels(values);
        for (size_t i = 0; i < values; ++i) {
            if (isHalf(format)) {
                uint16_t h;
                std::memcpy(&h, level.data + 2 * i, 2);
                texels[i] = halfToFloat(h);
            } else {
                texels[i] = level.data[i];
            }
        }
        for (uint32_t by = 0; by < level.height; by += side)
            for (uint32_t bx = 0; bx < level.width; bx += side)
                for (uint32_t c = 0; c < 4; ++c) {
                    double sum = 0;
                    uint32_t count = 0;
                    for (uint32_t y = by; y < std::min(by + side, level.height); ++y)
                        for (uint32_t x = bx; x < std::min(bx + side, level.width); ++x, ++count)
                            sum += texels[(size_t(y) * level.width + x) * 4 + c];
                    for (uint32_t y = by; y < std::min(by + side, level.height); ++y)
                        for (uint32_t x = bx; x < std::min(bx + side, level.width); ++x)
                            texels[(size_t(y) * level.width + x) * 4 + c] = float(sum / count);
                }
        ConversionLevels one;
        buildLevels(texels, level.width, level.height, isHalf(format), one);
        levels.levels.push_back(one.levels[0]);
        levels.buffers.push_back(std::move(one.buffers[0]));
    }
    std::vector<uint8_t> payload;
    EXPECT_TRUE(compressLevels(levels, payload));
    return payload;
}

// Random bytes over count blocks spread over the payload's levels.
void scatterGarbage(const Format& format, uint32_t count, std::vector<uint8_t>& payload)
{
    const size_t bytes = blockBytes(format.format);
    const size_t blocks = payload.size() / bytes;
    kit_test::Random random(7);
    for (uint32_t i = 0; i < count; ++i) {
        const size_t block = (i * 7919 + 13) % blocks;
        for (size_t b = 0; b < bytes; ++b)
            payload[block * bytes + b] = uint8_t(random.next() >> 24);
    }
}

enum class Variant { honest, fastest, flattened, corruptBytes, otherTexture, cornerPatch, garbageBlocks };

struct Row {
    const char* name;
    Variant variant;
    bool accepted;
};

// clang-format off
const Row kRows[] = {
    {"an honest payload",                         Variant::honest,        true},
    {"an honest payload of the fastest setting",  Variant::fastest,       true},
    {"every block its mean colour",               Variant::flattened,     true},
    {"a run of corrupted bytes",                  Variant::corruptBytes,  false},
    {"another texture",                           Variant::otherTexture,  false},
    {"a corner patch of another texture",         Variant::cornerPatch,   false},
    {"scattered garbage blocks",                  Variant::garbageBlocks, false},
};
// clang-format on

std::vector<uint8_t> variantPayload(const Format& format, const Row& row, const std::vector<float>& texels,
                                    const ConversionLevels& levels)
{
    switch (row.variant) {
    case Variant::honest: return payloadOf(format, texels);
    case Variant::fastest: return payloadOf(format, texels, 0);
    case Variant::flattened: return flattenedPayload(format, levels);
    case Variant::corruptBytes: {
        std::vector<uint8_t> payload = payloadOf(format, texels);
        kit_test::Random random(3);
        for (size_t i = 0; i < 32; ++i)
            payload[payload.size() / 3 + i] = uint8_t(random.next() >> 24);
        return payload;
    }
    case Variant::otherTexture: {
        // This texture's block means with the detail of another, a grain that
        // is strong in one 16 x 16 cell of eight and missing in the rest: as a
        // whole no further from these levels than the block means are.
        const std::vector<float> other = image(format, kit_test::Fixture::grain);
        std::vector<float> mixed = texels;
        const uint32_t side = 4;
        for (uint32_t by = 0; by < kSize; by += side)
            for (uint32_t bx = 0; bx < kSize; bx += side)
                for (uint32_t c = 0; c < 3; ++c) {
                    double a = 0, b = 0;
                    for (uint32_t y = by; y < by + side; ++y)
                        for (uint32_t x = bx; x < bx + side; ++x) {
                            a += toLine(format, texels[(size_t(y) * kSize + x) * 4 + c]);
                            b += toLine(format, other[(size_t(y) * kSize + x) * 4 + c]);
                        }
                    const float gain = (bx / 16) % 4 == 0 && (by / 16) % 2 == 0 ? 2.83f : 0.0f;
                    for (uint32_t y = by; y < by + side; ++y)
                        for (uint32_t x = bx; x < bx + side; ++x) {
                            const size_t i = (size_t(y) * kSize + x) * 4 + c;
                            mixed[i] = fromLine(format, float(a / 16 + gain * (toLine(format, other[i]) - b / 16)));
                        }
                }
        return payloadOf(format, mixed);
    }
    case Variant::cornerPatch: {
        const std::vector<float> other = image(format, kit_test::Fixture::normals);
        std::vector<float> patched = texels;
        for (uint32_t y = 0; y < kSize / 8; ++y)
            for (uint32_t x = 0; x < kSize / 8; ++x)
                for (uint32_t c = 0; c < 4; ++c)
                    patched[(size_t(y) * kSize + x) * 4 + c] = other[(size_t(y) * kSize + x) * 4 + c];
        return payloadOf(format, patched);
    }
    case Variant::garbageBlocks: {
        std::vector<uint8_t> payload = payloadOf(format, texels);
        scatterGarbage(format, 6, payload);
        return payload;
    }
    }
    return {};
}

// Honest payloads pass, the flattened one too (the bound lets it through by
// design); a payload damaged in a small part of the texture is refused, where
// one sum over the whole texture would dilute the damage.
TEST(PayloadCheck, HonestPayloadsPassAndLocalDamageIsRefused)
{
    for (const Format& format : kFormats) {
        const std::vector<float> texels = image(format, kit_test::Fixture::photo);
        ConversionLevels levels;
        prepare(format, texels, 3, levels);
        for (const Row& row : kRows) {
            SCOPED_TRACE(std::string(format.name) + ": " + row.name);
            const std::vector<uint8_t> payload = variantPayload(format, row, texels, levels);
            PayloadMeasure measure;  // decoded: a refusal comes from the bounds
            ASSERT_TRUE(measurePayload(levels, payload.data(), payload.size(), measure));
            EXPECT_EQ(isPayloadOfLevels(levels, payload.data(), payload.size()), row.accepted);
        }
    }
}

// Opaque foliage: busy texels around a colour, each channel up to 45 steps off.
std::vector<float> foliage(uint32_t seed, float red, float green)
{
    std::vector<float> texels(size_t(kSize) * kSize * 4);
    kit_test::Random random(seed);
    for (size_t i = 0; i < texels.size(); i += 4) {
        const float shade = 80.0f * (random.unit() - 0.5f);
        texels[i] = red + shade + 10.0f * (random.unit() - 0.5f);
        texels[i + 1] = green + shade + 10.0f * (random.unit() - 0.5f);
        texels[i + 2] = 40.0f + 0.5f * shade;
        texels[i + 3] = 255.0f;
    }
    return texels;
}

// Other foliage, 40 steps browner, pasted over 1/16 of level 0 of busy opaque
// foliage: each block it covers errs by a few times its own mean-colour error.
// Every bound but the widest (factor 12, where colour is not weighed by alpha)
// refuses it; honest payloads of the same texels pass everywhere.
TEST(PayloadCheck, ABrownSquarePastedOverBusyOpaqueTexels)
{
    const std::vector<float> texels = foliage(1, 60.0f, 120.0f);
    const std::vector<float> brown = foliage(2, 100.0f, 80.0f);
    std::vector<float> pasted = texels;
    for (uint32_t y = 47; y < 47 + kSize / 4; ++y)
        for (uint32_t x = 45; x < 45 + kSize / 4; ++x)
            for (uint32_t c = 0; c < 4; ++c)
                pasted[(size_t(y) * kSize + x) * 4 + c] = brown[(size_t(y) * kSize + x) * 4 + c];
    for (const Format& format : kFormats) {
        if (isHalf(format))
            continue;
        SCOPED_TRACE(format.name);
        ConversionLevels levels;
        prepare(format, texels, 3, levels);
        for (int32_t quality : {0, 3}) {
            const std::vector<uint8_t> honest = payloadOf(format, texels, quality);
            EXPECT_TRUE(isPayloadOfLevels(levels, honest.data(), honest.size()));
        }
        std::vector<uint8_t> payload = payloadOf(format, texels);
        const std::vector<uint8_t> whole = payloadOf(format, pasted);
        const size_t levelZero = PixelFormatUtil::getMemorySize(kSize, kSize, format.format);
        std::copy(whole.begin(), whole.begin() + long(levelZero), payload.begin());
        // The widest bound lets such a square through (the README says so): not
        // pinned here, so that a tighter bound for them is no test failure.
        const bool widest = format.format == PF_BC1 || format.format == PF_BC3 || format.format == PF_ASTC6x6;
        if (!widest) {
            EXPECT_FALSE(isPayloadOfLevels(levels, payload.data(), payload.size()));
        }
    }
}

// An opaque picture of flat areas with hard-edged details (thin lines and
// dots of a few colours), saved as RGBA with one transparent texel.
std::vector<float> flatAreasWithHardEdgedDetails(uint32_t side, uint32_t seed)
{
    kit_test::Random random(seed);
    float palette[6][3];
    for (auto& colour : palette)
        for (float& v : colour)
            v = float(random.below(256));
    std::vector<float> texels(size_t(side) * side * 4, 255.0f);
    auto fill = [&](uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, const float* colour) {
        for (uint32_t y = y0; y < std::min(side, y0 + h); ++y)
            for (uint32_t x = x0; x < std::min(side, x0 + w); ++x)
                for (uint32_t c = 0; c < 3; ++c)
                    texels[(size_t(y) * side + x) * 4 + c] = colour[c];
    };
    fill(0, 0, side, side, palette[0]);
    for (uint32_t i = 0; i < 12; ++i)
        fill(random.below(side), random.below(side), 8 + random.below(92), 8 + random.below(92), palette[1 + i % 5]);
    for (uint32_t i = 0; i < 160; ++i) {
        const uint32_t x = random.below(side);
        const uint32_t y = random.below(side);
        const uint32_t length = 1 + random.below(20);
        const uint32_t width = 1 + random.below(2);
        const float* colour = palette[random.below(6)];
        if (random.below(2) == 0)
            fill(x, y, length, width, colour);
        else
            fill(x, y, width, length, colour);
    }
    texels[(size_t(side / 3) * side + side / 3) * 4 + 3] = 0.0f;
    return texels;
}

// At the fastest setting the ASTC encoder leaves a few blocks of such a picture
// far off: a flat block crossed by a thin line and a dot of two other colours
// comes back darkened as a whole, 2.8 times its mean-colour error off. The
// transparent texel makes it ASTC with alpha, whose opaque blocks have the
// tighter bound; the honest payload passes it at both settings.
TEST(PayloadCheck, FlatAreasWithHardEdgedDetailsAndOneTransparentTexel)
{
    constexpr uint32_t kSide = 256;
    const std::vector<float> texels = flatAreasWithHardEdgedDetails(kSide, 650);
    const Format format = {"ASTC 6x6 alpha", PF_ASTC6x6_ALPHA, true};
    for (int32_t quality : {0, 3}) {
        SCOPED_TRACE(quality);
        ConversionLevels levels;
        buildLevels(texels, kSide, kSide, false, levels);
        levels.converter = converterFor(format);
        levels.pixelFormat = format.format;
        levels.quality = quality;
        levels.alpha = true;
        std::vector<uint8_t> payload;
        ASSERT_TRUE(compressLevels(levels, payload));
        EXPECT_TRUE(isPayloadOfLevels(levels, payload.data(), payload.size()));
    }
}

}  // namespace

// The check of cached payloads: how far honest payloads stay below its bound,
// what it costs beside a cache hit and an encode, and what a stalled cache
// server costs a run.
//
//   glimmark_payload_check_bench bound [--only FORMAT] [--alpha-added] [PNG ...]
//                                                  honest and damaged payloads against the bounds
//   glimmark_payload_check_bench cost [--size N]   the check beside a cache hit and an encode
//   glimmark_payload_check_bench stall [--count N] [--stall S] [--size N]
//                                                  a run of N textures against a stalled server
//
// bound: every compressed format at the fastest and the best converter quality,
// on the PNG files named (real textures), on flat, gradient and noisy fixtures,
// and on HDR fixtures for BC6H; levels as the conversion stores them for an
// 8-bit source (a mip chain of 2 x 2 means), payloads from the system's own
// converters. Prints error / bound for each and the largest per format, and the
// smallest ratio of the same payloads with every byte flipped. --alpha-added:
// every opaque PNG texture again with one transparent texel, and again with a
// transparent disc, as an opaque picture saved with a cut-out.
// cost and stall go through convertTexture against the loopback test server.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/glimmark/convert/astc_converter.h"
#include "app/glimmark/convert/payload_check.h"
#include "app/glimmark/convert/payload_fixture.h"
#include "app/glimmark/convert/stored_levels.h"
#include "app/glimmark/convert/texture_cache_client.h"
#include "app/glimmark/convert/texture_conversion.h"
#include "app/glimmark/convert/texture_converters.h"
#include "app/glimmark/job/texture_job.h"
#include "base/2d/image_file.h"
#include "base/3d/half_float_truncating.h"
#include "base/3d/pixel_format_util.h"
#include "base/io/file.h"
#include "base/log/log.h"
#include "base/thread/parallel_for.h"
#include "kits/half_float_nearest_even.h"
#include "kits/kit_test_util.h"
#include "support/https_test_server.h"
#include "support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using payload_fixture::compressLevels;

// Elapsed time on the monotonic clock since start, in seconds as a double.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A square or rectangular source picture, four values per texel in row order; buildLevels reads
// halfs when building HDR levels and rgba otherwise, so the vector it reads must hold width *
// height * 4 entries.
struct Texture {
    std::string name;
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;    // 8-bit sources
    std::vector<uint16_t> halfs;  // HDR sources
};

// A chain of 2 x 2 means down to 1 x 1, each level RGBA of the storage type.
void buildLevels(const Texture& texture, bool half, ConversionLevels& levels)
{
    // 8-bit values stay on their 0 to 255 scale as floats; half values become their float value.
    // The HDR fixtures therefore keep real radiance values while byte sources are not normalised.
    std::vector<float> texels(size_t(texture.width) * texture.height * 4);
    for (size_t i = 0; i < texels.size(); ++i)
        texels[i] = half ? halfToFloat(texture.halfs[i]) : float(texture.rgba[i]);
    // The float texels are moved, not copied, into the shared fixture builder, which makes the mip
    // chain and stores each level in the storage type chosen by half.
    payload_fixture::buildLevels(std::move(texels), texture.width, texture.height, half, levels);
}

// astc picks the ASTC converter over the DDS one in prepareLevels, alpha goes to levels.alpha, and
// hdr both builds half-float levels and selects the HDR texture list in runBound.
struct FormatCase {
    const char* name;
    PixelFormat format;
    bool astc;
    bool alpha;
    bool hdr;
};

// The names here are what --only is compared against, exactly, including the spaces.
const FormatCase kFormats[] = {
    {"bc1", PF_BC1, false, false, false},          {"bc3", PF_BC3, false, true, false},
    {"bc4", PF_BC4, false, false, false},          {"bc5", PF_BC5, false, false, false},
    {"bc6", PF_BC6, false, false, true},           {"bc7", PF_BC7, false, false, false},
    {"bc7 alpha", PF_BC7_A, false, true, false},   {"astc 6x6", PF_ASTC6x6, true, false, false},
    {"astc 6x6 alpha", PF_ASTC6x6_ALPHA, true, true, false},
};

// A generated square fixture of the given kind, 8-bit RGBA.
Texture fixture(const char* name, kit_test::Fixture kind, uint32_t size)
{
    Texture t;
    t.name = name;
    t.width = t.height = size;
    t.rgba = kit_test::makeImage(kind, size, size);
    return t;
}

// Every texel gets the same RGBA, alpha included, so flat black here is also fully transparent.
Texture flat(const char* name, uint8_t r, uint8_t g, uint8_t b, uint8_t a, uint32_t size)
{
    Texture t;
    t.name = name;
    t.width = t.height = size;
    t.rgba.resize(size_t(size) * size * 4);
    for (size_t i = 0; i < t.rgba.size(); i += 4) {
        t.rgba[i] = r;
        t.rgba[i + 1] = g;
        t.rgba[i + 2] = b;
        t.rgba[i + 3] = a;
    }
    return t;
}

// Deterministic noise: every call starts from the same state, so two textures of one size differ
// only through amplitude. Each byte, alpha included, takes a fresh xorshift step. Values lie from
// 128 - amplitude / 2 upward over amplitude + 1 steps; for amplitude 16 that is 120 to 136.
Texture noise(const char* name, uint32_t size, uint32_t amplitude)
{
    Texture t;
    t.name = name;
    t.width = t.height = size;
    t.rgba.resize(size_t(size) * size * 4);
    uint32_t state = 2463534242u;
    for (uint8_t& v : t.rgba) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        v = uint8_t(128 - amplitude / 2 + state % (amplitude + 1));
    }
    return t;
}

// The HDR fixtures, and an 8-bit texture lifted over several stops.
std::vector<Texture> hdrTextures(const std::vector<Texture>& ldr)
{
    // Order matters: the three generated 256 x 256 fixtures and the flat one come first and the
    // lifted textures last, and runBound finds the first lifted one by counting back from the end.
    std::vector<Texture> out;
    for (kit_test::Fixture kind : {kit_test::Fixture::photo, kit_test::Fixture::grain, kit_test::Fixture::gradient}) {
        Texture t;
        t.name = std::string("hdr ") + kit_test::fixtureName(kind);
        t.width = t.height = 256;
        t.halfs = kit_test::makeHdrImage(kind, 256, 256, false);
        out.push_back(std::move(t));
    }
    Texture flatHdr;
    flatHdr.name = "hdr flat";
    flatHdr.width = flatHdr.height = 64;
    // Alpha is filled with 3.7 as well, like the three colour channels.
    flatHdr.halfs.assign(64 * 64 * 4, kitFloatToHalf(3.7f));
    out.push_back(std::move(flatHdr));
    // Each byte v maps to 2 to the power v / 255 * 12 - 4, so 0 gives 1/16 and 255 gives 256:
    // twelve stops. Alpha is lifted with the same curve.
    for (const Texture& t : ldr) {
        if (t.rgba.empty())
            continue;
        Texture lifted;
        lifted.name = "hdr from " + t.name;
        lifted.width = t.width;
        lifted.height = t.height;
        lifted.halfs.resize(t.rgba.size());
        for (size_t i = 0; i < t.rgba.size(); ++i)
            lifted.halfs[i] = kitFloatToHalf(std::pow(2.0f, float(t.rgba[i]) / 255.0f * 12.0f - 4.0f));
        out.push_back(std::move(lifted));
    }
    return out;
}

// Takes the top-left corner of at most maxSide by maxSide texels (a crop, not a scale) and widens
// 1 to 4 channels to RGBA: grey is copied to R, G and B, a second channel becomes alpha, and
// missing alpha is 255. Fails on images that are not 8-bit or own no data.
bool loadPng(const std::string& path, uint32_t maxSide, Texture& texture)
{
    LoadedImage image = loadImageFile(path, false);
    if (!image.ownsData() || image.dataType != ImageDataType::UNSIGNED_BYTE || image.channels < 1 ||
        image.channels > 4)
        return false;
    const uint32_t w = std::min(image.width, maxSide);
    const uint32_t h = std::min(image.height, maxSide);
    // The file with its folder: real_textures.py numbers each folder from 0.
    const size_t slash = path.find_last_of('/');
    // The last slash but one; the slash == 0 test keeps slash - 1 from wrapping. For a/b/c.png
    // that slash is at 1 and the name becomes b/c.png; with fewer than two slashes the whole path
    // is kept.
    const size_t folder =
        slash == std::string::npos || slash == 0 ? std::string::npos : path.find_last_of('/', slash - 1);
    texture.name = folder == std::string::npos ? path : path.substr(folder + 1);
    texture.width = w;
    texture.height = h;
    texture.rgba.resize(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            // The source row stride uses the file's own width, since a crop can leave w smaller
            // than it.
            const uint8_t* s = image.data.get() + (size_t(y) * image.width + x) * image.channels;
            uint8_t* d = texture.rgba.data() + (size_t(y) * w + x) * 4;
            for (uint32_t c = 0; c < 4; ++c)
                d[c] = image.channels == 1 ? (c < 3 ? s[0] : 255)
                       : image.channels == 2 ? (c < 3 ? s[0] : s[1])
                                             : (c < image.channels ? s[c] : 255);
        }
    return true;
}

// ---- Damaged payloads ------------------------------------------------------------

uint32_t blockSideOf(const ConversionLevels& levels) { return payload_fixture::blockSide(levels.pixelFormat); }

// Four 16-bit halves per HDR texel, four bytes per 8-bit texel.
uint32_t texelBytes(const ConversionLevels& levels) { return levels.storageType == ImageDataType::SIGNED_HALF ? 8 : 4; }

// A copy of level 0's texels only, for damaging without touching the levels the check compares
// against.
std::vector<uint8_t> levelZero(const ConversionLevels& levels)
{
    const ImageLevel& level = levels.levels[0];
    return std::vector<uint8_t>(level.data, level.data + size_t(level.width) * level.height * texelBytes(levels));
}

// Encodes the box [x0, x1) x [y0, y1) of image (a changed level 0), widened to
// whole blocks, and writes its blocks over level 0 of payload: what a writer
// would have sent for that image, at a fraction of a whole encode.
bool spliceLevelZero(const ConversionLevels& levels, const std::vector<uint8_t>& image, uint32_t x0, uint32_t y0,
                     uint32_t x1, uint32_t y1, std::vector<uint8_t>& payload)
{
    // Level 0's blocks must sit at the start of payload, row by row, ceil(width / side) blocks
    // across. Only those blocks are overwritten, so the mip levels keep their honest encoding.
    const ImageLevel& level = levels.levels[0];
    const uint32_t side = blockSideOf(levels);
    const uint32_t bytes = texelBytes(levels);
    // Widening to block edges: with side 4 a box [5, 11) becomes [4, 12), clipped to the level's
    // width and height so the crop never reads past the image.
    x0 -= x0 % side;
    y0 -= y0 % side;
    x1 = std::min(level.width, (x1 + side - 1) / side * side);
    y1 = std::min(level.height, (y1 + side - 1) / side * side);
    const uint32_t w = x1 - x0;
    const uint32_t h = y1 - y0;
    std::vector<uint8_t> crop(size_t(w) * h * bytes);
    for (uint32_t y = 0; y < h; ++y)
        std::memcpy(crop.data() + size_t(y) * w * bytes, image.data() + (size_t(y0 + y) * level.width + x0) * bytes,
                    size_t(w) * bytes);
    // The crop is encoded with the same converter, format, quality and alpha setting as the honest
    // payload, so blocks inside the box match what a full encode of the changed image would be
    // likely to give.
    std::unique_ptr<uint8_t[]> out;
    uint32_t size = 0;
    if (!levels.converter->convert(crop.data(), levels.storageType, w, h, levels.pixelFormat, levels.quality,
                                   levels.alpha, out, size))
        return false;
    const uint32_t blockBytes = payload_fixture::blockBytes(levels.pixelFormat);
    const uint32_t across = (level.width + side - 1) / side;
    // A crop clipped at the right edge can have a width that is not a multiple of side; rounding
    // up keeps its partial last block column, which lines up with the level's own last column.
    const uint32_t cropAcross = (w + side - 1) / side;
    for (uint32_t row = 0; row < (h + side - 1) / side; ++row)
        std::memcpy(payload.data() + (size_t(y0 / side + row) * across + x0 / side) * blockBytes,
                    out.get() + size_t(row) * cropAcross * blockBytes, size_t(cropAcross) * blockBytes);
    return true;
}

// A square of about fraction of level 0 at a place chosen by seed; fill(x, y, texel) writes one texel.
template <typename Fill>
bool damageSquare(const ConversionLevels& levels, double fraction, uint32_t seed, Fill fill,
                  std::vector<uint8_t>& payload)
{
    // The side is round(sqrt(fraction * width * height)), held between 1 and the shorter side: on
    // a 256 x 256 level a fraction of 1/64 gives 32. The corner is drawn so the square always lies
    // inside the level, and fill receives coordinates inside the square.
    const ImageLevel& level = levels.levels[0];
    const uint32_t side = std::max(
        1u,
        std::min({level.width, level.height, uint32_t(std::lround(std::sqrt(fraction * level.width * level.height)))}));
    kit_test::Random random(seed);
    const uint32_t x0 = random.below(level.width - side + 1);
    const uint32_t y0 = random.below(level.height - side + 1);
    std::vector<uint8_t> image = levelZero(levels);
    for (uint32_t y = y0; y < y0 + side; ++y)
        for (uint32_t x = x0; x < x0 + side; ++x)
            fill(x - x0, y - y0, image.data() + (size_t(y) * level.width + x) * texelBytes(levels));
    return spliceLevelZero(levels, image, x0, y0, x0 + side, y0 + side, payload);
}

// Level 0 moved dx texels right and dy down, the first columns and rows repeated.
bool shiftLevelZero(const ConversionLevels& levels, uint32_t dx, uint32_t dy, std::vector<uint8_t>& payload)
{
    // Each texel copies the one dx left and dy up, clamped at 0, which repeats the first column or
    // row. The whole of level 0 is then re-encoded.
    const ImageLevel& level = levels.levels[0];
    const uint32_t bytes = texelBytes(levels);
    std::vector<uint8_t> image(size_t(level.width) * level.height * bytes);
    for (uint32_t y = 0; y < level.height; ++y)
        for (uint32_t x = 0; x < level.width; ++x)
            std::memcpy(image.data() + (size_t(y) * level.width + x) * bytes,
                        level.data + (size_t(y >= dy ? y - dy : 0) * level.width + (x >= dx ? x - dx : 0)) * bytes,
                        bytes);
    return spliceLevelZero(levels, image, 0, 0, level.width, level.height, payload);
}

// A share of all blocks of every level replaced by random bytes (at least one).
void garbageBlocks(const ConversionLevels& levels, double share, uint32_t seed, std::vector<uint8_t>& payload)
{
    // Blocks are counted over the whole payload, so every level can be hit. The count is
    // round(share * blocks) with a floor of one: 1% of 5000 blocks gives 50. Blocks are chosen
    // distinct by drawing again on a repeat, and each byte takes the top eight bits of a fresh
    // random number.
    const uint32_t blockBytes = payload_fixture::blockBytes(levels.pixelFormat);
    const size_t blocks = payload.size() / blockBytes;
    const size_t count = std::max<size_t>(1, size_t(std::lround(share * double(blocks))));
    kit_test::Random random(seed);
    std::vector<bool> taken(blocks);
    for (size_t done = 0; done < count;) {
        const size_t b = random.next() % blocks;
        if (taken[b])
            continue;
        taken[b] = true;
        ++done;
        for (uint32_t i = 0; i < blockBytes; ++i)
            payload[b * blockBytes + i] = uint8_t(random.next() >> 24);
    }
}

// The busiest square of side texels of an 8-bit level 0 that is opaque
// throughout (the largest sum of squared colour differences between
// neighbours), on a grid of 4 texels; false when no such square exists.
bool findOpaqueBusySquare(const ConversionLevels& levels, uint32_t side, uint32_t& x0, uint32_t& y0)
{
    // Precondition: 8-bit level 0; HDR levels and squares larger than the level give false and
    // leave x0, y0 untouched.
    const ImageLevel& level = levels.levels[0];
    if (levels.storageType != ImageDataType::UNSIGNED_BYTE || side > level.width || side > level.height)
        return false;
    const uint32_t w = level.width;
    const uint32_t h = level.height;
    // Sums over [0, x) x [0, y): busy score and transparent texels.
    std::vector<double> busy(size_t(w + 1) * (h + 1));
    std::vector<uint32_t> clear(size_t(w + 1) * (h + 1));
    auto at = [&](uint32_t x, uint32_t y) { return size_t(y) * (w + 1) + x; };
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const uint8_t* texel = level.data + (size_t(y) * w + x) * 4;
            double score = 0;
            for (uint32_t c = 0; c < 3; ++c) {
                // The neighbours to the right and below, in R, G and B only; at the last column or
                // row that difference counts as 0.
                const double right = x + 1 < w ? double(texel[4 + c]) - texel[c] : 0;
                const double below = y + 1 < h ? double(texel[size_t(w) * 4 + c]) - texel[c] : 0;
                score += right * right + below * below;
            }
            busy[at(x + 1, y + 1)] = score + busy[at(x, y + 1)] + busy[at(x + 1, y)] - busy[at(x, y)];
            clear[at(x + 1, y + 1)] =
                (texel[3] != 255 ? 1 : 0) + clear[at(x, y + 1)] + clear[at(x + 1, y)] - clear[at(x, y)];
        }
    double best = -1;
    for (uint32_t y = 0; y + side <= h; y += 4)
        for (uint32_t x = 0; x + side <= w; x += 4) {
            const uint32_t x1 = x + side, y1 = y + side;
            // Transparent texels inside the square by inclusion and exclusion; unsigned wraparound
            // in the middle terms cancels, so the result is the exact count.
            if (clear[at(x1, y1)] - clear[at(x, y1)] - clear[at(x1, y)] + clear[at(x, y)] != 0)
                continue;
            const double score = busy[at(x1, y1)] - busy[at(x, y1)] - busy[at(x1, y)] + busy[at(x, y)];
            // The strict comparison keeps the first square found on a tie, scanning rows top to
            // bottom; best starting at -1 lets an opaque square of score 0, such as on a flat
            // texture, still count.
            if (score > best) {
                best = score;
                x0 = x;
                y0 = y;
            }
        }
    return best >= 0;
}

// The side of a square of 1/16 of level 0.
uint32_t sixteenthSide(const ImageLevel& level)
{
    // Side of a square of a sixteenth of the area: 64 for a 256 x 256 level.
    return std::max(1u, uint32_t(std::lround(std::sqrt(level.width * double(level.height) / 16))));
}

// Used to skip the opaque paste, printing a dash, when level 0 has no fully opaque square of that
// side or is not 8-bit.
bool hasOpaqueSquare(const ConversionLevels& levels)
{
    uint32_t x0, y0;
    return findOpaqueBusySquare(levels, sixteenthSide(levels.levels[0]), x0, y0);
}

// The square of 1/16 of level 0 where it is opaque and busiest, covered by the
// busiest opaque square of other's level 0 (or its corner), made opaque: the
// paste an eye finds at once and the widest block bound finds hardest.
bool pasteOverOpaque(const ConversionLevels& levels, const ConversionLevels& other, std::vector<uint8_t>& payload)
{
    // Returns false when levels has no opaque square of the size. A failed search in other is
    // ignored and leaves fx, fy at 0, its corner; the modulo wraps the copy when other is smaller
    // than the square.
    const ImageLevel& level = levels.levels[0];
    const ImageLevel& from = other.levels[0];
    const uint32_t side = sixteenthSide(level);
    uint32_t x0 = 0, y0 = 0, fx = 0, fy = 0;
    if (!findOpaqueBusySquare(levels, side, x0, y0))
        return false;
    findOpaqueBusySquare(other, side, fx, fy);
    std::vector<uint8_t> image = levelZero(levels);
    for (uint32_t y = 0; y < side; ++y)
        for (uint32_t x = 0; x < side; ++x) {
            uint8_t* texel = image.data() + (size_t(y0 + y) * level.width + x0 + x) * 4;
            // Only R, G and B are copied; alpha is then forced to 255 so the pasted square stays
            // opaque like the area it covers.
            std::memcpy(texel, from.data + (size_t((fy + y) % from.height) * from.width + (fx + x) % from.width) * 4,
                        3);
            texel[3] = 255;
        }
    return spliceLevelZero(levels, image, x0, y0, x0 + side, y0 + side, payload);
}

// The order must match kDamageNames, and count gives the size of the per-kind arrays in runBound.
enum class Damage { flipped, magenta64, pasted16, pastedOpaque16, garbage1, garbage2, shift1, shift2, count };
const char* const kDamageNames[] = {"every byte flipped", "magenta square 1/64",  "pasted square 1/16",
                                    "pasted opaque 1/16", "garbage 1% of blocks", "garbage 2% of blocks",
                                    "shift 1 right",      "shift 2 down"};

// The seed only steers the magenta square, the pasted square and the garbage blocks; flips, shifts
// and the opaque paste are fixed by the texture. other must have the same storage type as levels,
// since pasted texels are copied byte for byte.
bool damagePayload(Damage damage, const ConversionLevels& levels, const ConversionLevels& other, uint32_t seed,
                   std::vector<uint8_t>& payload)
{
    const bool half = levels.storageType == ImageDataType::SIGNED_HALF;
    switch (damage) {
    case Damage::flipped:
        // The bitwise complement of every byte, over all levels.
        for (uint8_t& byte : payload)
            byte = uint8_t(~byte);
        return true;
    case Damage::magenta64:
        return damageSquare(
            levels, 1.0 / 64, seed,
            [&](uint32_t, uint32_t, uint8_t* texel) {
                if (half) {
                    // For HDR a bright magenta of 16 in red and blue with alpha 1, written as four
                    // halves.
                    const uint16_t on = kitFloatToHalf(16.0f), off = 0, one = kitFloatToHalf(1.0f);
                    const uint16_t magenta[4] = {on, off, on, one};
                    std::memcpy(texel, magenta, 8);
                } else {
                    const uint8_t magenta[4] = {255, 0, 255, 255};
                    std::memcpy(texel, magenta, 4);
                }
            },
            payload);
    case Damage::pasted16: {
        const ImageLevel& from = other.levels[0];
        const uint32_t bytes = texelBytes(levels);
        return damageSquare(
            levels, 1.0 / 16, seed,
            [&](uint32_t x, uint32_t y, uint8_t* texel) {
                // Copies the whole texel, alpha included, from other's level 0 at the same
                // position inside the square, wrapped by other's size.
                std::memcpy(texel, from.data + (size_t(y % from.height) * from.width + x % from.width) * bytes, bytes);
            },
            payload);
    }
    case Damage::pastedOpaque16: return pasteOverOpaque(levels, other, payload);
    case Damage::garbage1: garbageBlocks(levels, 0.01, seed, payload); return true;
    case Damage::garbage2: garbageBlocks(levels, 0.02, seed, payload); return true;
    case Damage::shift1: return shiftLevelZero(levels, 1, 0, payload);
    case Damage::shift2: return shiftLevelZero(levels, 0, 2, payload);
    case Damage::count: break;
    }
    return false;
}

// A running maximum with where it occurred; an empty where marks it unset, so the first value is
// always taken and later ones only when strictly larger.
struct Extreme {
    double value;
    std::string where;
    void keepLarger(double v, const std::string& w)
    {
        if (v > value || where.empty()) {
            value = v;
            where = w;
        }
    }
};

// Levels are built before the converter is set; only ASTC formats get the ASTC converter, every
// other format the DDS one.
void prepareLevels(const Texture& texture, const FormatCase& format, int32_t quality, ConversionLevels& levels)
{
    buildLevels(texture, format.hdr, levels);
    if (format.astc)
        levels.converter = std::make_unique<ASTCConverter>();
    else
        levels.converter = std::make_unique<DDSConverter>();
    levels.pixelFormat = format.format;
    levels.quality = quality;
    levels.alpha = format.alpha;
}

// True when every alpha byte is 255, and also for a texture with no 8-bit texels.
bool isOpaque(const Texture& texture)
{
    for (size_t i = 3; i < texture.rgba.size(); i += 4) {
        if (texture.rgba[i] != 255)
            return false;
    }
    return true;
}

// An opaque texture with alpha added: one transparent texel at a third of each
// side, or a transparent disc of an eighth of the shorter side in radius. The
// colour under them stays as it was.
Texture withAlphaAdded(const Texture& opaque, bool disc)
{
    // For a 256 x 256 texture the disc is centred at (153.6, 102.4) with radius 32, and the single
    // texel sits at (85, 85). Only alpha becomes 0; the colour underneath is kept.
    Texture t = opaque;
    t.name += disc ? " +disc" : " +texel";
    const double cx = 0.6 * t.width, cy = 0.4 * t.height;
    const double radius = std::min(t.width, t.height) / 8.0;
    for (uint32_t y = 0; y < t.height; ++y)
        for (uint32_t x = 0; x < t.width; ++x) {
            const bool clear = disc ? (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius
                                    : x == t.width / 3 && y == t.height / 3;
            if (clear)
                t.rgba[(size_t(y) * t.width + x) * 4 + 3] = 0;
        }
    return t;
}

// ldr is laid out as the loaded files, then their alpha-added copies, then the fixtures; realCount
// covers the first two groups. For HDR the real textures are the lifted loaded files after the
// generated HDR ones.
int runBound(const std::string& only, bool alphaAdded, const std::vector<std::string>& paths)
{
    std::vector<Texture> ldr;
    for (const std::string& path : paths) {
        Texture t;
        if (loadPng(path, 1024, t))
            ldr.push_back(std::move(t));
        else
            std::fprintf(stderr, "skipped %s\n", path.c_str());
    }
    const size_t loaded = ldr.size();
    // After all the loaded ones, so that the next texture of each (the source
    // of its pasted squares) is another picture.
    for (bool disc : {false, true}) {
        if (!alphaAdded)
            break;
        for (size_t i = 0; i < loaded; ++i) {
            if (isOpaque(ldr[i]))
                ldr.push_back(withAlphaAdded(ldr[i], disc));
        }
    }
    const size_t realCount = ldr.size();
    ldr.push_back(flat("flat grey", 128, 128, 128, 255, 64));
    ldr.push_back(flat("flat odd colour", 203, 37, 141, 77, 64));
    ldr.push_back(flat("flat black", 0, 0, 0, 0, 64));
    ldr.push_back(flat("flat white", 255, 255, 255, 255, 64));
    ldr.push_back(fixture("gradient", kit_test::Fixture::gradient, 256));
    ldr.push_back(fixture("photo", kit_test::Fixture::photo, 256));
    ldr.push_back(fixture("cutout", kit_test::Fixture::cutout, 256));
    ldr.push_back(fixture("normals", kit_test::Fixture::normals, 256));
    ldr.push_back(fixture("grain", kit_test::Fixture::grain, 256));
    ldr.push_back(noise("noise +-8", 256, 16));
    ldr.push_back(noise("noise full", 256, 255));
    // BC6H keeps no alpha: the textures with alpha added are not lifted.
    const std::vector<Texture> hdr = hdrTextures(std::vector<Texture>(ldr.begin(), ldr.begin() + long(loaded)));
    // hdrTextures always yields four textures before the lifted ones, so this is the index of the
    // first lifted real texture.
    const size_t hdrFixtures = hdr.size() - loaded;  // the lifted real textures come last

    std::printf("%-16s %-30s %2s %9s %9s %9s %9s  %s\n", "format", "texture", "q", "rms error", "rms bound",
                "error/bnd", "block/bnd", "damaged (real textures): rms error, block error/bound, R refused");
    for (const FormatCase& format : kFormats) {
        if (!only.empty() && only != format.name)
            continue;
        // For 8-bit formats real textures start at 0 and include the alpha-added copies; for HDR
        // they are only the lifted loaded files.
        const std::vector<Texture>& textures = format.hdr ? hdr : ldr;
        const size_t firstReal = format.hdr ? hdrFixtures : 0;
        const size_t reals = format.hdr ? loaded : realCount;
        Extreme honestWhole{0, ""}, honestBlock{0, ""}, honestBlockReal{0, ""}, honestBlockAdded{0, ""};
        Extreme worstAccepted[size_t(Damage::count)];
        uint32_t accepted[size_t(Damage::count)] = {};
        uint32_t tried[size_t(Damage::count)] = {};
        double honestRmsOfWorst[size_t(Damage::count)] = {};
        for (Extreme& e : worstAccepted)
            e = Extreme{0, ""};
        for (size_t t = 0; t < textures.size(); ++t) {
            const Texture& texture = textures[t];
            const bool real = t >= firstReal && t < firstReal + reals;
            // Quality 0 and 3 are the fastest and the best converter settings, each measured as a
            // separate payload.
            for (int32_t quality : {0, 3}) {
                const std::string where = texture.name + " q" + std::to_string(quality);
                ConversionLevels levels;
                prepareLevels(texture, format, quality, levels);
                std::vector<uint8_t> payload;
                if (!compressLevels(levels, payload)) {
                    std::fprintf(stderr, "encode failed: %s %s\n", format.name, texture.name.c_str());
                    return 1;
                }
                PayloadMeasure honest;
                if (!measurePayload(levels, payload.data(), payload.size(), honest))
                    return 1;
                // Whole error against whole bound, and the largest ratio of any single block, are
                // the two columns the summary keeps maxima of.
                const double honestRms = std::sqrt(honest.error / double(honest.values));
                const double ratio = honest.error / honest.bound();
                std::printf("%-16s %-30.30s %2d %9.3f %9.3f %9.4f %9.4f ", format.name, texture.name.c_str(), quality,
                            honestRms, std::sqrt(honest.bound() / double(honest.values)), ratio,
                            honest.worstBlockRatio());
                honestWhole.keepLarger(ratio, where);
                honestBlock.keepLarger(honest.worstBlockRatio(), where);
                // Indices below loaded are the files as loaded; those at or above it are their
                // alpha-added copies, which only the 8-bit list has.
                if (real && t - firstReal < loaded)
                    honestBlockReal.keepLarger(honest.worstBlockRatio(), where);
                if (real && t - firstReal >= loaded)
                    honestBlockAdded.keepLarger(honest.worstBlockRatio(), where);
                // The damage of every kind on the real textures; the byte flip on everything.
                ConversionLevels other;
                // The source of pasted squares is the next real texture, wrapping round, so with a
                // single file it is the texture itself.
                if (real)
                    prepareLevels(textures[firstReal + (t - firstReal + 1) % reals], format, quality, other);
                for (size_t d = 0; d < size_t(Damage::count); ++d) {
                    if (!real && Damage(d) != Damage::flipped)
                        continue;
                    if (Damage(d) == Damage::pastedOpaque16 && !hasOpaqueSquare(levels)) {
                        std::printf(" -");  // no opaque area that large
                        continue;
                    }
                    std::vector<uint8_t> damaged = payload;
                    // The seed differs per texture and damage kind but not per quality, so q0 and
                    // q3 of one texture are damaged at the same place.
                    if (!damagePayload(Damage(d), levels, other, uint32_t(t * 7919 + d * 104729 + 1), damaged)) {
                        std::fprintf(stderr, "damage failed: %s %s\n", format.name, where.c_str());
                        return 1;
                    }
                    PayloadMeasure measure;
                    if (!measurePayload(levels, damaged.data(), damaged.size(), measure))
                        return 1;
                    const double rms = std::sqrt(measure.error / double(measure.values));
                    // A trailing R marks a damaged payload the check refuses; fixtures print this
                    // for the byte flip only and add nothing to the counts.
                    std::printf(" %.1f %.1f%s", rms, measure.worstBlockRatio(), measure.passes() ? "" : " R");
                    if (!real)
                        continue;
                    ++tried[d];
                    if (measure.passes()) {
                        ++accepted[d];
                        // Among accepted damage, the largest increase of rms error over the honest
                        // payload of the same texture and quality is kept, with that honest rms to
                        // print beside it.
                        if (rms - honestRms > worstAccepted[d].value || worstAccepted[d].where.empty()) {
                            worstAccepted[d] = Extreme{rms - honestRms, where};
                            honestRmsOfWorst[d] = honestRms;
                        }
                    }
                }
                std::printf("\n");
            }
        }
        std::printf(
            "== %s: honest: largest error/bound %.4f (%s); largest block error/bound %.4f (%s), on real "
            "textures %.4f (%s), with alpha added %.4f (%s)\n",
            format.name, honestWhole.value, honestWhole.where.c_str(), honestBlock.value, honestBlock.where.c_str(),
            honestBlockReal.value, honestBlockReal.where.c_str(), honestBlockAdded.value,
            honestBlockAdded.where.empty() ? "none" : honestBlockAdded.where.c_str());
        for (size_t d = 0; d < size_t(Damage::count); ++d) {
            // Refusals are the tries the check did not pass; the furthest accepted line appears
            // only when at least one damaged payload passed.
            std::printf("== %s: %-22s refused %u of %u", format.name, kDamageNames[d], tried[d] - accepted[d],
                        tried[d]);
            if (accepted[d] > 0)
                std::printf("; furthest accepted: rms error %.2f against %.2f honest (%s)",
                            honestRmsOfWorst[d] + worstAccepted[d].value, honestRmsOfWorst[d],
                            worstAccepted[d].where.c_str());
            std::printf("\n");
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    return 0;
}

// ---- Through convertTexture against the loopback server ------------------------

struct Server {
    // The HTTPS setup runs before the server starts, and the destructor undoes things in reverse:
    // server gone, cache URL cleared, then the matching end call.
    Server()
    {
        testing_support::beginTrustedHttps();
        server = std::make_unique<testing_support::HttpsTestServer>();
    }
    ~Server()
    {
        server.reset();
        setTextureCacheBaseUrlForTesting("");
        testing_support::endTrustedHttps();
    }
    std::unique_ptr<testing_support::HttpsTestServer> server;
};

// Writes a square 8-bit RGBA image to path, copying the texels into the descriptor's own buffer.
bool writeSource(const std::string& path, const std::vector<uint8_t>& rgba, uint32_t size)
{
    ImageDescriptor image;
    image.width = image.height = size;
    image.channels = 4;
    image.dataType = ImageDataType::UNSIGNED_BYTE;
    image.format = ImageFormat::RGBA;
    image.dataSize = uint32_t(rgba.size());
    image.data.reset(new uint8_t[rgba.size()]);
    std::memcpy(image.data.get(), rgba.data(), rgba.size());
    return saveImageFile(path, image);
}

// architecture and format are passed straight to TextureJob.
struct Target {
    const char* name;
    int32_t architecture;
    int32_t format;
    bool hdr;
};

const Target kTargets[] = {
    {"bc1", kArchitectureDds, kTargetFormatBc1, false},   {"bc3", kArchitectureDds, kTargetFormatBc3, false},
    {"bc4", kArchitectureDds, kTargetFormatBc4, false},   {"bc5", kArchitectureDds, kTargetFormatBc5, false},
    {"bc6", kArchitectureDds, kTargetFormatBc6, false},   {"bc7", kArchitectureDds, kTargetFormatBc7, false},
    {"astc", kArchitectureAstc, kTargetFormatBc7, false}, {"rgba32", kArchitectureDds, kTargetFormatRgba32, false},
};

// Times one whole convertTexture call with the cache server on or off; returns -1 when the
// conversion fails.
double timeConversion(const std::string& source, const std::string& target, const Target& t, bool cache)
{
    TextureJob job;
    job.sourceFiles = {source};
    job.targetFile = target;
    job.architecture = t.architecture;
    job.format = t.format;
    job.disableCacheServer = !cache;
    job.ignoreTimestamp = true;
    job.ignoreHash = true;
    const Clock::time_point start = Clock::now();
    if (!convertTexture(job, true))
        return -1;
    return secondsSince(start);
}

int runCost(uint32_t size)
{
    Server server;
    setTextureCacheBaseUrlForTesting(server.server->getUrl());
    testing_support::TempDir dir;
    const std::string source = dir.file("photo.png");
    const std::vector<uint8_t> rgba = kit_test::makeImage(kit_test::Fixture::photo, size, size);
    if (!writeSource(source, rgba, size))
        return 1;
    std::printf("%ux%u photo-like texture, full mip chain, %u threads\n", size, size, getParallelThreadCount());
    std::printf("%-8s %10s %10s %10s %12s %12s\n", "format", "encode ms", "hit ms", "check ms", "check/hit", "check/encode");
    for (const Target& t : kTargets) {
        // DDS targets get .dds and the ASTC target .ast.
        const std::string target = dir.file(std::string("out_") + t.name) + (t.architecture == kArchitectureDds ? ".dds" : ".ast");
        // Encode time with the cache off; the first cached call then stores the result, and the
        // best of three further calls is the hit time.
        const double encode = timeConversion(source, target, t, false);
        timeConversion(source, target, t, true);  // fills the cache
        double hit = 1e300;
        for (int i = 0; i < 3; ++i)
            hit = std::min(hit, timeConversion(source, target, t, true));

        // The check alone, on levels of the same size and format.
        Texture texture;
        texture.width = texture.height = size;
        texture.rgba = rgba;
        ConversionLevels levels;
        // BC6 levels use half texels scaled to 0 to 1, unlike the lifted textures of the bound
        // mode.
        const bool half = t.format == kTargetFormatBc6;
        if (half) {
            texture.halfs.resize(rgba.size());
            for (size_t i = 0; i < rgba.size(); ++i)
                texture.halfs[i] = kitFloatToHalf(float(rgba[i]) / 255.0f);
        }
        buildLevels(texture, half, levels);
        if (t.architecture == kArchitectureAstc)
            levels.converter = std::make_unique<ASTCConverter>();
        else if (t.format == kTargetFormatRgba32)
            levels.converter = std::make_unique<DefaultConverter>();
        else
            levels.converter = std::make_unique<DDSConverter>();
        // Indexed by the value of t.format, so its positions must follow the numeric values of the
        // kTargetFormat constants.
        const PixelFormat byFormat[] = {PF_UNKNOWN, PF_BC1, PF_BC3, PF_BC4, PF_UNKNOWN, PF_BC5, PF_UNKNOWN, PF_BC6, PF_BC7_A};
        levels.pixelFormat = t.architecture == kArchitectureAstc ? PF_ASTC6x6_ALPHA
                             : t.format == kTargetFormatRgba32   ? PF_BYTE_RGBA32
                                                                 : byFormat[t.format];
        // Best quality with alpha on for every format, so the check runs on the same kind of
        // levels for all targets.
        levels.quality = 3;
        levels.alpha = true;
        std::vector<uint8_t> payload;
        if (!compressLevels(levels, payload))
            return 1;
        double check = 1e300;
        for (int i = 0; i < 3; ++i) {
            const Clock::time_point start = Clock::now();
            // A refusal is reported but still timed; the best of three runs is kept.
            if (!isPayloadOfLevels(levels, payload.data(), payload.size()))
                std::fprintf(stderr, "honest payload refused: %s\n", t.name);
            check = std::min(check, secondsSince(start));
        }
        // Both percentages are the check's share of a cache hit and of a full encode.
        std::printf("%-8s %10.1f %10.1f %10.2f %11.1f%% %11.2f%%\n", t.name, encode * 1e3, hit * 1e3, check * 1e3,
                    100 * check / hit, 100 * check / encode);
    }
    return 0;
}

// Each source uses its own seed, so no two textures are alike. The same run happens twice, first
// with the cache off and then against the stalling server, and the total times are compared with
// one stall plus the local run.
int runStall(uint32_t count, uint32_t stall, uint32_t size)
{
    Server server;
    server.server->setBehaviour(testing_support::HttpsTestServer::Behaviour::stall);
    testing_support::TempDir dir;
    std::vector<std::string> sources;
    for (uint32_t i = 0; i < count; ++i) {
        sources.push_back(dir.file("t" + std::to_string(i) + ".png"));
        if (!writeSource(sources.back(), kit_test::makeImage(kit_test::Fixture::photo, size, size, i + 1), size))
            return 1;
    }
    // A pool as the batch run keeps it: processors - 1 workers, at least one.
    const uint32_t workers = std::max(1u, getParallelThreadCount() - 1);
    double abandonedAt = 0;
    auto run = [&](bool cache) {
        // Setting the URL again with the stall limit starts a new cache run, so the second pass
        // does not inherit the first pass's state.
        setTextureCacheBaseUrlForTesting(server.server->getUrl(), stall);  // a new run
        std::atomic<uint32_t> next{0};
        std::atomic<bool> failed{false};
        const Clock::time_point start = Clock::now();
        std::vector<std::thread> threads;
        for (uint32_t w = 0; w < workers; ++w)
            threads.emplace_back([&] {
                // The atomic post-increment hands each index to exactly one worker, and a worker
                // stops once the counter passes count.
                for (uint32_t i; (i = next++) < count;) {
                    const Target t = {"bc7", kArchitectureDds, kTargetFormatBc7, false};
                    // Each pass writes its own outputs, .c.dds with the cache and .l.dds without,
                    // so the two never overwrite each other.
                    if (timeConversion(sources[i], sources[i] + (cache ? ".c.dds" : ".l.dds"), t, cache) < 0)
                        failed = true;
                }
            });
        // When the run gave the cache up.
        while (next.load() < count && !getTextureCacheRun().isAbandoned())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        abandonedAt = secondsSince(start);
        for (std::thread& thread : threads)
            thread.join();
        // Total wall time once every worker has joined, or -1 if any conversion failed.
        return failed ? -1.0 : secondsSince(start);
    };
    const double local = run(false);
    const double stalled = run(true);
    std::printf("%u textures of %ux%u (bc7), %u workers, stall limit %u s\n", count, size, size, workers, stall);
    std::printf("local only: %.2f s; against the stalled server: %.2f s (cache given up after %.2f s); one stall + "
                "local: %.2f s\n",
                local, stalled, abandonedAt, stall + local);
    return local < 0 || stalled < 0 ? 1 : 0;
}

}  // namespace

// Returns 2 on a missing or unknown mode; otherwise the mode's own result, 0 on success.
int main(int argc, char** argv)
{
    // Registered before any mode runs.
    FileSystem::getInstance().addLoader(std::make_unique<NativeFileLoader>());
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: %s bound [--only FORMAT] [--alpha-added] [PNG ...] | cost [--size N] | stall [--count N] "
                     "[--stall S] [--size N]\n",
                     argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    std::vector<std::string> rest(argv + 2, argv + argc);
    // Looks for the name anywhere in the arguments, taking the first match that has a value after
    // it; a name as the last argument falls back, and a non-number after it gives 0.
    auto option = [&](const char* name, uint32_t fallback) {
        for (size_t i = 0; i + 1 < rest.size(); ++i)
            if (rest[i] == name)
                return uint32_t(std::strtoul(rest[i + 1].c_str(), nullptr, 10));
        return fallback;
    };
    if (mode == "bound") {
        std::string only;
        bool alphaAdded = false;
        size_t first = 0;
        // Options must come before the PNG paths: the first argument that is not an option ends
        // parsing, and --only with nothing after it is taken as a path.
        for (; first < rest.size(); ++first) {
            if (rest[first] == "--only" && first + 1 < rest.size())
                only = rest[++first];
            else if (rest[first] == "--alpha-added")
                alphaAdded = true;
            else
                break;
        }
        return runBound(only, alphaAdded, std::vector<std::string>(rest.begin() + long(first), rest.end()));
    }
    if (mode == "cost")
        return runCost(option("--size", 2048));
    if (mode == "stall")
        return runStall(option("--count", 16), option("--stall", 5), option("--size", 512));
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}

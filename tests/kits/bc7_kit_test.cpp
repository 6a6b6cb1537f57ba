/*
 * Tests the BC7 kit encoder by encoding fixture and random RGBA images with eight profiles and
 * with altered settings records. Each test then checks the output blocks: the modes and rotations
 * they use, their decoded quality against floors, agreement with Pillow, equal bytes across
 * threads and instruction-set paths, edge padding of partial blocks, and refusal of bad surfaces.
 * The helpers encode into a buffer sized by bc7KitBlocksSize and decode with bc_test::decodeBC7
 * one 4x4 tile at a time. They also turn a settings record into bit masks of the modes and
 * rotations it permits. The forced instruction-set path is reset after each image so later encodes
 * use the default.
 */
#include "kits/bc7_kit.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <thread>

#include "base/3d/bc_decode.h"
#include "base/3d/bc_test_util.h"
#include "kits/kit_simd.h"
#include "kits/kit_test_util.h"
#include "support/quality_floors.h"

using namespace kit_test;
using quality_floors::expectQuality;
using testing_support::TempDir;

namespace {

// Passed to writeBlockDds as the format of the file's blocks, so the DDS files hold the BC7 blocks
// unchanged.
constexpr uint32_t kDxgiBc7 = 98;

// alpha marks profiles whose alpha is encoded; the quality test checks their alpha against a floor
// and checks every other profile for decoded alpha of exactly 255.
struct Profile {
    const char* name;
    void (*fill)(Bc7KitSettings&);
    bool alpha;
};
// Order matters: tests pick kProfiles[0] (ultra-fast), [2] (basic) and [6] (alpha basic) by index,
// and the quality test walks these eight entries by position.
const Profile kProfiles[] = {
    {"ultra-fast", bc7KitProfileUltraFast, false},
    {"fast", bc7KitProfileFast, false},
    {"basic", bc7KitProfileBasic, false},
    {"slow", bc7KitProfileSlow, false},
    {"alpha ultra-fast", bc7KitProfileAlphaUltraFast, true},
    {"alpha fast", bc7KitProfileAlphaFast, true},
    {"alpha basic", bc7KitProfileAlphaBasic, true},
    {"alpha slow", bc7KitProfileAlphaSlow, true},
};

Bc7KitSettings settingsOf(const Profile& profile)
{
    Bc7KitSettings settings;
    profile.fill(settings);
    return settings;
}

std::vector<uint8_t> encode(const std::vector<uint8_t>& image, uint32_t width, uint32_t height,
                            const Bc7KitSettings& settings)
{
    // The surface is tightly packed RGBA8, so its stride is width * 4 bytes. A failed compress is
    // recorded by EXPECT_TRUE, but the buffer is still returned for the caller's checks.
    std::vector<uint8_t> blocks(bc7KitBlocksSize(int32_t(width), int32_t(height)));
    const Bc7KitSurface surface{image.data(), int32_t(width), int32_t(height), int32_t(width * 4)};
    EXPECT_TRUE(bc7KitCompressBlocks(surface, blocks.data(), settings));
    return blocks;
}

// Our decoder, clipped to width x height.
std::vector<uint8_t> ownDecode(const std::vector<uint8_t>& blocks, uint32_t width, uint32_t height)
{
    std::vector<uint8_t> image(size_t(width) * height * 4);
    // Decodes the whole block again for every texel, then copies the texel at (x % 4, y % 4). For
    // example, with width 5, blocksWide is 2, and texel (4, 1) reads block 1 at byte 16 and tile
    // bytes 16 to 19.
    const uint32_t blocksWide = (width + 3) / 4;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const auto tile = bc_test::decodeBC7(&blocks[16 * ((y / 4) * blocksWide + x / 4)]);
            std::memcpy(&image[(size_t(y) * width + x) * 4], &tile[4 * ((y % 4) * 4 + x % 4)], 4);
        }
    }
    return image;
}

// The modes a record allows, as a bit mask.
uint32_t allowedModes(const Bc7KitSettings& s)
{
    // Bit n stands for mode n. Group 0 gives modes 0 and 2, or only mode 0 when skipMode2 is set.
    // Group 1 gives modes 1 and 3, plus mode 7 with four channels. Group 2 gives modes 4 and 5.
    uint32_t mask = 0;
    if (s.modeSelection[0])
        mask |= 1u | (s.skipMode2 ? 0u : 4u);
    if (s.modeSelection[1])
        mask |= 2u | 8u | (s.channels >= 4 ? 128u : 0u);
    if (s.modeSelection[2])
        mask |= 16u | 32u;
    // Mode 6 is allowed when group 3 is on or when no other group is, so all groups off gives the
    // mask 64.
    if (s.modeSelection[3] || mask == 0)
        mask |= 64u;
    return mask;
}

// The rotations of modes 4 and 5 a record allows, as a bit mask.
uint32_t allowedRotations(const Bc7KitSettings& s)
{
    uint32_t mask = 0;
    // Colour channels 0 to 2 map to rotations 1 to 3, and channel 3 maps to rotation 0. For
    // example, three channels from channel 0 give the mask 14, and four channels give 15.
    for (int32_t channel = std::max(s.mode45Channel0, 0); channel < std::min(s.channels, 4); ++channel)
        mask |= 1u << (channel < 3 ? channel + 1 : 0);
    return mask;
}

// Fails for a block of a mode or rotation the record does not allow; returns the modes seen.
uint32_t checkModes(const std::vector<uint8_t>& blocks, const Bc7KitSettings& settings, const std::string& what)
{
    uint32_t seen = 0;
    // Walks the buffer one 16-byte block at a time, adding 1 << mode to seen for each block and
    // failing on any mode or rotation outside the masks.
    for (size_t b = 0; b < blocks.size(); b += 16) {
        Bc7BlockFields fields;
        EXPECT_TRUE(unpackBC7Block(&blocks[b], fields)) << what;
        seen |= 1u << fields.mode;
        EXPECT_NE(allowedModes(settings) & (1u << fields.mode), 0u)
            << what << " block " << b / 16 << " mode " << int(fields.mode);
        if (fields.mode == 4 || fields.mode == 5) {
            EXPECT_NE(allowedRotations(settings) & (1u << fields.rotation), 0u)
                << what << " rotation " << int(fields.rotation);
        }
    }
    return seen;
}

// Every profile on each of these 32 x 32 fixtures, colour and (alpha profiles)
// alpha against their floors. The alpha fast profile trades a little alpha for
// more colour on the gradient (its error counts all four channels): its alpha
// floor is below the others'.
const Fixture kQualityFixtures[] = {Fixture::photo, Fixture::gradient, Fixture::cutout, Fixture::normals,
                                    Fixture::grain};

TEST(Bc7KitTest, ProfilesDecodeAlikeInPillowAndOursAboveFloors)
{
    constexpr uint32_t width = 32, height = 32;
    TempDir dir;
    std::vector<std::string> paths;
    std::vector<std::vector<uint8_t>> sources, ours;
    std::vector<std::string> names;
    for (const Fixture fixture : kQualityFixtures) {
        const std::vector<uint8_t> image = makeImage(fixture, width, height, 7);
        for (const Profile& profile : kProfiles) {
            const Bc7KitSettings settings = settingsOf(profile);
            const std::string name = std::string(fixtureName(fixture)) + " " + profile.name;
            const std::vector<uint8_t> blocks = encode(image, width, height, settings);
            const uint32_t seen = checkModes(blocks, settings, name);
            // The ultra-fast profile must use mode 6 alone, so the union of modes seen is exactly
            // 64.
            if (profile.fill == bc7KitProfileUltraFast) {
                EXPECT_EQ(seen, 64u) << name << ": mode 6 blocks only";
            }
            // Each file is named by its index, so the Pillow results, sources, own decodes and
            // names all share one index per encode.
            paths.push_back(dir.file(std::to_string(paths.size()) + ".dds"));
            ASSERT_TRUE(writeBlockDds(paths.back(), width, height, nullptr, kDxgiBc7, blocks));
            sources.push_back(image);
            ours.push_back(ownDecode(blocks, width, height));
            names.push_back(name);
        }
    }
    // Pillow decodes all files in one call, and the check below expects one image per path, in
    // path order.
    const auto pillow = pillowDecode(paths);
    ASSERT_EQ(pillow.size(), paths.size());
    size_t i = 0;
    for (size_t f = 0; f < std::size(kQualityFixtures); ++f) {
        // The count of 8 is the number of kProfiles, and i follows the order in which the loops
        // above wrote the files.
        for (size_t p = 0; p < 8; ++p, ++i) {
            ASSERT_EQ(pillow[i].size(), ours[i].size()) << names[i];
            EXPECT_TRUE(pillow[i] == ours[i]) << names[i] << ": Pillow and our decoder differ";
            // The argument 7 is used for the colour comparison and 8 for the alpha one, as the
            // labels show.
            expectQuality(psnr8(sources[i], ours[i], 7), names[i] + " colour");
            if (kProfiles[p].alpha) {
                expectQuality(psnr8(sources[i], ours[i], 8), names[i] + " alpha");
            } else {
                // A three-channel profile must decode alpha to 255 at every texel: the largest
                // difference from an all-255 buffer is 0.
                EXPECT_EQ(maxDiff8(std::vector<uint8_t>(ours[i].size(), 255), ours[i], 8), 0)
                    << names[i] << ": three channels decode alpha 255";
            }
        }
    }
}

// Records beyond the profiles: each switch and channel choice shows in the blocks.
TEST(Bc7KitTest, RecordSwitchesLimitModesAndRotations)
{
    constexpr uint32_t width = 16, height = 16;
    struct Case {
        const char* name;
        void (*base)(Bc7KitSettings&);
        void (*change)(Bc7KitSettings&);
        Fixture fixture;
        // Zero means only that no forbidden mode or rotation appears.
        uint32_t mustSee;  // modes that must appear
    };
    const Case cases[] = {
        {"modes 4 and 5 only, every colour channel", bc7KitProfileBasic,
         [](Bc7KitSettings& s) { s.modeSelection[0] = s.modeSelection[1] = s.modeSelection[3] = 0; }, Fixture::photo,
         0},
        {"modes 4 and 5 only, alpha separate", bc7KitProfileAlphaFast,
         [](Bc7KitSettings& s) { s.modeSelection[1] = s.modeSelection[3] = 0; }, Fixture::cutout, 0},
        {"modes 0 and 2 with mode 2", bc7KitProfileSlow,
         [](Bc7KitSettings& s) { s.modeSelection[1] = s.modeSelection[2] = s.modeSelection[3] = 0; }, Fixture::photo,
         1u | 4u},
        {"modes 0 and 2, mode 2 skipped", bc7KitProfileSlow,
         [](Bc7KitSettings& s) {
             s.modeSelection[1] = s.modeSelection[2] = s.modeSelection[3] = 0;
             s.skipMode2 = 1;
         },
         Fixture::photo, 1u},
        {"modes 1, 3 and 7 with alpha", bc7KitProfileAlphaBasic,
         [](Bc7KitSettings& s) { s.modeSelection[0] = s.modeSelection[2] = s.modeSelection[3] = 0; }, Fixture::cutout,
         128u},
        {"every group off gives mode 6", bc7KitProfileFast,
         [](Bc7KitSettings& s) { std::memset(s.modeSelection, 0, sizeof(s.modeSelection)); }, Fixture::photo, 64u},
    };
    for (const Case& c : cases) {
        Bc7KitSettings settings;
        c.base(settings);
        c.change(settings);
        const std::vector<uint8_t> image = makeImage(c.fixture, width, height, 3);
        const std::vector<uint8_t> blocks = encode(image, width, height, settings);
        const uint32_t seen = checkModes(blocks, settings, c.name);
        // Each mode in mustSee has to occur in at least one block; other allowed modes may appear
        // as well.
        EXPECT_EQ(seen & c.mustSee, c.mustSee) << c.name;
        const std::vector<uint8_t> decoded = ownDecode(blocks, width, height);
        // Four-channel settings are measured with 15, and the others with 7, against a floor of 28
        // dB.
        EXPECT_GT(psnr8(image, decoded, settings.channels >= 4 ? 15 : 7), 28.0) << c.name;
    }
}

TEST(Bc7KitTest, SameBytesFromOneAndManyThreads)
{
    constexpr uint32_t width = 64, height = 48;
    const std::vector<uint8_t> image = makeImage(Fixture::cutout, width, height, 11);
    // The two entries are the basic and the alpha basic profiles.
    for (const Profile& profile : {kProfiles[2], kProfiles[6]}) {
        const Bc7KitSettings settings = settingsOf(profile);
        const std::vector<uint8_t> whole = encode(image, width, height, settings);
        // Four threads at once, each on a band of block rows of the same surface,
        // and four more on the whole surface.
        std::vector<uint8_t> banded(whole.size());
        std::vector<std::vector<uint8_t>> copies(4);
        std::vector<std::thread> threads;
        for (uint32_t band = 0; band < 4; ++band) {
            threads.emplace_back([&, band] {
                // 48 rows make four bands of 12 texel rows, or 3 block rows each. Band b therefore
                // writes from byte b * 3 * 16 * 16, which is b * 768, so each band's blocks land
                // exactly where the whole encode puts them.
                const uint32_t rows = height / 4;
                const Bc7KitSurface surface{image.data() + size_t(band) * rows * width * 4, int32_t(width),
                                            int32_t(rows), int32_t(width * 4)};
                EXPECT_TRUE(bc7KitCompressBlocks(surface, banded.data() + size_t(band) * (rows / 4) * (width / 4) * 16,
                                                 settings));
            });
            // Whole-surface encodes run at the same moment as the banded ones, each writing to its
            // own copy.
            threads.emplace_back([&, band] { copies[band] = encode(image, width, height, settings); });
        }
        for (std::thread& t : threads)
            t.join();
        EXPECT_TRUE(banded == whole) << profile.name;
        for (const auto& copy : copies)
            EXPECT_TRUE(copy == whole) << profile.name;

        // The kit's own threads, also under a limit and when none can start.
        const Bc7KitSurface surface{image.data(), int32_t(width), int32_t(height), int32_t(width * 4)};
        for (const ThreadCase& c : kThreadCases) {
            ThreadSetting setting(c.limit, c.failStarts);
            // The counts include zero and 64, which is more than the surface's 12 block rows.
            // Every count must give the single-threaded bytes.
            for (uint32_t count : {0u, 2u, 5u, 64u}) {
                std::vector<uint8_t> blocks(whole.size());
                EXPECT_TRUE(bc7KitCompressBlocksParallel(surface, blocks.data(), settings, count));
                EXPECT_TRUE(blocks == whole) << profile.name << ", " << c.name << ", threads " << count;
            }
        }
    }
}

// Every instruction-set path gives the plain path's blocks, on random blocks
// (uniform noise, noise around a few colours with free or binary alpha, and
// colours at the ends of the range, whose refitted endpoints fall outside it)
// and on the fixtures, for every profile.
TEST(Bc7KitTest, SimdPathsEqualPlain)
{
    constexpr uint32_t width = 64, height = 32;
    std::vector<std::vector<uint8_t>> images;
    for (Fixture fixture : {Fixture::photo, Fixture::cutout, Fixture::normals, Fixture::gradient})
        images.push_back(makeImage(fixture, width, height, 13));
    Random random(99);
    // Kinds 0 to 2 are uniform noise, noise around seven base colours with opaque alpha, and the
    // same with alpha of 0 or 255. Kind 3 holds bytes pushed to the ends of the range.
    for (int kind = 0; kind < 4; ++kind) {
        std::vector<uint8_t> image(size_t(width) * height * 4);
        if (kind == 3) {
            for (size_t i = 0; i < image.size(); ++i) {
                // Each byte is, with equal chance, near 0, near 255, or uniform.
                const uint32_t end = random.below(3);
                image[i] = uint8_t(end == 0 ? random.below(3) : end == 1 ? 255 - random.below(3) : random.below(256));
            }
            images.push_back(image);
            continue;
        }
        for (size_t i = 0; i < image.size(); ++i) {
            const uint32_t noise = random.below(kind == 0 ? 256 : 24);
            // For kinds 1 and 2, the base cycles over texels in steps of 30 and adds 20 per
            // channel. For example, texel 5, channel 2 has base 190, and with noise below 24 it
            // reaches at most 213.
            const uint32_t base = kind == 0 ? 0 : ((i / 4) % 7) * 30 + (i % 4) * 20;
            image[i] = uint8_t(std::min<uint32_t>(255, base + noise));
            if (i % 4 == 3)
                image[i] = kind == 2 ? (random.below(2) ? 255 : 0) : kind == 1 ? 255 : image[i];
        }
        images.push_back(image);
    }
    for (const Profile& profile : kProfiles) {
        const Bc7KitSettings settings = settingsOf(profile);
        for (size_t n = 0; n < images.size(); ++n) {
            // The plain path is encoded first as the reference, and then each supported path,
            // numbered 1 to kitSimdSupported(), must match it byte for byte.
            forceKitSimdForTesting(KitSimd::plain);
            const std::vector<uint8_t> plain = encode(images[n], width, height, settings);
            for (uint32_t path = 1; path <= uint32_t(kitSimdSupported()); ++path) {
                forceKitSimdForTesting(KitSimd(path));
                EXPECT_TRUE(encode(images[n], width, height, settings) == plain)
                    << profile.name << ", image " << n << ", path " << path;
            }
            // Resetting after each image keeps the forced path from leaking into the next profile
            // or into later tests.
            resetKitSimdForTesting();
        }
    }
}

// A partial block equals the block of the surface with its edge texels repeated.
TEST(Bc7KitTest, PartialBlocksRepeatEdgeTexels)
{
    const Bc7KitSettings settings = settingsOf(kProfiles[6]);
    const std::vector<uint8_t> source = makeImage(Fixture::cutout, 16, 16, 5);
    // The sizes cover surfaces smaller than one block (1 to 3), one full block plus a partial one
    // (5 to 7), and several blocks with a partial edge (13 and 10).
    for (uint32_t width : {1u, 2u, 3u, 5u, 6u, 7u, 13u}) {
        for (uint32_t height : {1u, 2u, 3u, 5u, 6u, 7u, 10u}) {
            std::vector<uint8_t> image(size_t(width) * height * 4);
            for (uint32_t y = 0; y < height; ++y)
                std::memcpy(&image[size_t(y) * width * 4], &source[size_t(y) * 16 * 4], width * 4);
            // Rounds up to a multiple of 4; for example, 13 becomes 16 and 10 becomes 12.
            const uint32_t paddedWidth = (width + 3) / 4 * 4, paddedHeight = (height + 3) / 4 * 4;
            std::vector<uint8_t> padded(size_t(paddedWidth) * paddedHeight * 4);
            for (uint32_t y = 0; y < paddedHeight; ++y) {
                for (uint32_t x = 0; x < paddedWidth; ++x)
                    std::memcpy(&padded[(size_t(y) * paddedWidth + x) * 4],
                                &image[(size_t(std::min(y, height - 1)) * width + std::min(x, width - 1)) * 4], 4);
            }
            const std::string name = std::to_string(width) + " x " + std::to_string(height);
            // Each 4 x 4 block is 16 bytes, so the block size equals the number of padded texels.
            // For example, 5 x 3 pads to 8 x 4, which gives 32 bytes.
            ASSERT_EQ(bc7KitBlocksSize(int32_t(width), int32_t(height)), paddedWidth * paddedHeight) << name;
            const std::vector<uint8_t> blocks = encode(image, width, height, settings);
            EXPECT_TRUE(blocks == encode(padded, paddedWidth, paddedHeight, settings)) << name;
            // Quality is measured only over the clipped texels, with 15, against a floor of 30 dB.
            EXPECT_GT(psnr8(image, ownDecode(blocks, width, height), 15), 30.0) << name;
        }
    }
}

// A refused surface is false with an "Error: ..." line, and nothing written.
TEST(Bc7KitTest, RefusesBadSurfacesWithoutWriting)
{
    const Bc7KitSettings settings = settingsOf(kProfiles[0]);
    const std::vector<uint8_t> image = makeImage(Fixture::photo, 8, 8);
    struct Case {
        const char* name;
        Bc7KitSurface surface;
        bool nullBlocks;
    };
    // The last case has a width, a height and a stride whose byte counts do not fit in 32 bits.
    const Case cases[] = {
        {"null texels", {nullptr, 8, 8, 32}, false},
        {"null blocks", {image.data(), 8, 8, 32}, true},
        {"zero width", {image.data(), 0, 8, 32}, false},
        {"negative height", {image.data(), 8, -4, 32}, false},
        {"stride short of a row", {image.data(), 8, 8, 31}, false},
        {"beyond 32 bits", {image.data(), 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF}, false},
    };
    for (const Case& c : cases) {
        for (bool parallel : {false, true}) {
            // The 0xA5 fill is a marker: the buffer must come back unchanged, so the refused call
            // wrote nothing.
            std::vector<uint8_t> blocks(64, 0xA5);
            uint8_t* out = c.nullBlocks ? nullptr : blocks.data();
            testing_support::CapturingLogSink sink;
            EXPECT_FALSE(parallel ? bc7KitCompressBlocksParallel(c.surface, out, settings, 4)
                                  : bc7KitCompressBlocks(c.surface, out, settings))
                << c.name;
            EXPECT_TRUE(blocks == std::vector<uint8_t>(64, 0xA5)) << c.name;
            // Each refusal, serial or parallel, must log exactly one line at error level.
            ASSERT_EQ(sink.lines.size(), 1u) << c.name;
            EXPECT_EQ(sink.lines[0].level, LogLevel::error) << c.name;
            // rfind at position 0 returns 0 only when the text begins with the prefix.
            EXPECT_EQ(sink.lines[0].text.rfind("Error: BC7 encoder: ", 0), 0u) << sink.lines[0].text;
        }
    }
    // Zero width needs no blocks. A 5 x 3 surface covers 2 x 1 blocks, which is 32 bytes.
    EXPECT_EQ(bc7KitBlocksSize(0, 4), 0u);
    EXPECT_EQ(bc7KitBlocksSize(5, 3), 32u);
}

}  // namespace

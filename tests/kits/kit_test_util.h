// Shared by the kit tests: deterministic fixture images, block files the
// reference decoders read, and error measures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace kit_test {

// Deterministic pseudo-random numbers (xorshift), the same on every machine.
class Random {
public:
    explicit Random(uint32_t seed) : state(seed ? seed : 1) {}
    uint32_t next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    uint32_t below(uint32_t n) { return next() % n; }
    float unit() { return float(next() >> 8) * (1.0f / 16777216.0f); }

private:
    uint32_t state;
};

// Sets the process's parallel thread limit (0: the processors) and whether
// thread starts fail, for its lifetime; restores both on destruction.
class ThreadSetting {
public:
    ThreadSetting(uint32_t limit, bool failStarts);
    ~ThreadSetting();
    ThreadSetting(const ThreadSetting&) = delete;
    ThreadSetting& operator=(const ThreadSetting&) = delete;
};

// The settings the kits' thread tests run under: the processors, a limit of 3,
// and every thread start failing (the calling thread does all the work).
struct ThreadCase {
    const char* name;
    uint32_t limit;
    bool failStarts;
};
extern const ThreadCase kThreadCases[3];

// RGBA8 fixtures, width x height x 4 bytes.
enum class Fixture {
    photo,     // smooth shapes with edges and fine noise
    gradient,  // smooth ramps in every channel
    cutout,    // photo colours with a hard alpha mask and soft alpha ramps
    normals,   // a unit-vector bump field in R and G
    grain,     // independent noise in each colour channel over a smooth alpha ramp
};
const char* fixtureName(Fixture fixture);
std::vector<uint8_t> makeImage(Fixture fixture, uint32_t width, uint32_t height, uint32_t seed = 1);

// RGBA half-float HDR images made from the fixtures: photo-like colours over
// several stops, signed ones with negative values in green too.
std::vector<uint16_t> makeHdrImage(Fixture fixture, uint32_t width, uint32_t height, bool withNegatives,
                                   uint32_t seed = 1);

// Writes a DDS file Pillow reads: a legacy header with fourCC ("DXT1", "DXT5",
// "ATI1", "ATI2") or, when dxgiFormat != 0, the DX10 header with that format.
bool writeBlockDds(const std::string& path, uint32_t width, uint32_t height, const char* fourCC, uint32_t dxgiFormat,
                   const std::vector<uint8_t>& blocks);

// Decodes every path with Pillow in one run; outputs are RGBA8 texels (mode
// converted to "RGBA"), empty where Pillow failed. A file Pillow cannot read,
// or a Python without Pillow, is a test failure with Python's message.
std::vector<std::vector<uint8_t>> pillowDecode(const std::vector<std::string>& paths);

// The BC kit's blocks of an RGBA_8888 or RGBA_16F image (rows packed) and its
// result code.
struct BcKitEncoded {
    int32_t result = -1;
    std::vector<uint8_t> blocks;
};
BcKitEncoded bcKitEncode(const void* texels, int32_t sourceFormat, uint32_t width, uint32_t height, int32_t format,
                         int32_t speed = 0, uint32_t threads = 1);

// Runs a reference decoder script of tests/kits (SCRIPT BLOCKS SIGNED OUT) over
// blocks; returns what it wrote, empty (with a test failure) when it failed.
std::vector<uint8_t> runReferenceDecoder(const std::string& script, const std::vector<uint8_t>& blocks, bool isSigned);

// PSNR in dB over the chosen channels (bit c of channelMask = component c) of RGBA8 images.
double psnr8(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint32_t channelMask);

// PSNR of RGBA8 texels with the RGB errors weighted by the source's alpha, plus
// the alpha errors: what alpha weighting optimises (a texel with alpha 0 may
// take any colour). 0 for sizes that differ.
double alphaWeightedPsnr(const std::vector<uint8_t>& decoded, const std::vector<uint8_t>& source);
// Largest component difference over the chosen channels.
int maxDiff8(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint32_t channelMask);

}  // namespace kit_test

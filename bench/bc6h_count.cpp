// A fixed BC6H workload for counting instructions: the photo, gradient and
// normal-map fixtures as HDR images, encoded through the BC kit on one thread,
// so that `valgrind --tool=callgrind --toggle-collect='bcKitConvertTexture*'`
// counts the encoder alone. Prints the error (RMSE of the float values over the
// RGB components, and in half bits; our decoder) and a hash of the blocks, which
// must not change when only the speed does.
//
//   glimmark_bc6h_count [--size N] [--speed 0-2] [--signed] [--plain] [--repeat N]
//
// The default (32: 192 blocks, speed 0, unsigned) is the set the README counts;
// --plain takes the portable path instead of the processor's best.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kits/bc6h.h"
#include "kits/bc_kit.h"
#include "kits/half_float_nearest_even.h"
#include "kits/kit_simd.h"
#include "kits/kit_test_util.h"

using namespace kit_test;

namespace {

int32_t halfLine(uint16_t h) { return (h & 0x8000) ? -int32_t(h & 0x7FFF) : int32_t(h & 0x7FFF); }

}  // namespace

int main(int argc, char** argv)
{
    uint32_t size = 32, repeat = 1;
    int32_t speed = 0;
    bool isSigned = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--size" && i + 1 < argc) {
            size = uint32_t(std::atoi(argv[++i]));
        } else if (a == "--speed" && i + 1 < argc) {
            speed = std::atoi(argv[++i]);
        } else if (a == "--repeat" && i + 1 < argc) {
            repeat = uint32_t(std::atoi(argv[++i]));
        } else if (a == "--signed") {
            isSigned = true;
        } else if (a == "--plain") {
            forceKitSimdForTesting(KitSimd::plain);
        } else {
            std::fprintf(stderr, "usage: %s [--size N] [--speed 0-2] [--signed] [--plain] [--repeat N]\n", argv[0]);
            return 2;
        }
    }
    if (size < 4 || size > 4096 || size % 4 != 0 || repeat == 0) {
        std::fprintf(stderr, "Error: --size must be a multiple of 4 from 4 to 4096, --repeat at least 1\n");
        return 2;
    }
    double sum = 0.0, floatSum = 0.0;
    size_t count = 0;
    uint64_t hash = 1469598103934665603ull;
    for (Fixture fixture : {Fixture::photo, Fixture::gradient, Fixture::normals}) {
        std::vector<uint16_t> image = makeHdrImage(fixture, size, size, isSigned);
        BcKitTexture source;
        source.width = source.height = size;
        source.pitch = size * 8;
        source.format = BCKIT_FORMAT_RGBA_16F;
        source.dataSize = uint32_t(image.size() * 2);
        source.data = reinterpret_cast<uint8_t*>(image.data());
        BcKitTexture destination;
        destination.width = destination.height = size;
        destination.format = isSigned ? BCKIT_FORMAT_BC6H_SF : BCKIT_FORMAT_BC6H;
        std::vector<uint8_t> blocks(bcKitDestinationSize(destination));
        destination.dataSize = uint32_t(blocks.size());
        destination.data = blocks.data();
        BcKitOptions options;
        options.speed = speed;
        options.threadCount = 1;
        for (uint32_t r = 0; r < repeat; ++r) {
            if (bcKitConvertTexture(source, destination, options) != BCKIT_OK) {
                std::fprintf(stderr, "Error: the kit failed\n");
                return 1;
            }
        }
        for (uint8_t byte : blocks)
            hash = (hash ^ byte) * 1099511628211ull;
        const uint32_t blocksWide = size / 4;
        for (size_t b = 0; b < blocks.size() / 16; ++b) {
            uint16_t decoded[48];
            decodeBc6hBlock(&blocks[b * 16], isSigned, decoded);
            for (uint32_t t = 0; t < 16; ++t) {
                const size_t x = (b % blocksWide) * 4 + t % 4, y = (b / blocksWide) * 4 + t / 4;
                for (uint32_t c = 0; c < 3; ++c) {
                    uint16_t h = image[(y * size + x) * 4 + c];
                    if (!isSigned && (h & 0x8000))
                        h = 0;
                    const double d = double(halfLine(decoded[t * 3 + c]) - halfLine(h));
                    sum += d * d;
                    const double f = double(halfToFloat(decoded[t * 3 + c])) - double(halfToFloat(h));
                    floatSum += f * f;
                    ++count;
                }
            }
        }
    }
    std::printf("blocks %zu speed %d %s RMSE %.5f (half bits %.3f) hash %016llx\n", count / 48, speed,
                isSigned ? "signed" : "unsigned", std::sqrt(floatSum / double(count)), std::sqrt(sum / double(count)),
                static_cast<unsigned long long>(hash));
    return 0;
}

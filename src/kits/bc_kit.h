// BC compression kit: BC1, BC3, BC4, BC5 and BC6H blocks from an RGBA image.
//
// What it provides: the two calls DDSConverter makes for every level it sends to
// BC1-BC6H, with the records it fills.
//   - bcKitDestinationSize(texture record) -> bytes of a texture of that size and format;
//   - bcKitConvertTexture(source record, destination record, options) -> 0 or an error code.
// How: BC1 and BC3 colour blocks come from libsquish (range fit for the fastest
// setting, cluster fit for the others); BC3 alpha, BC4 and BC5 blocks from our
// own single-channel encoder (bc4.h), BC6H blocks from our own encoder (bc6h.h).
// BC1 is always opaque: libsquish would turn texels with alpha < 128 into
// transparent black, so the kit feeds it alpha 255. Half-float sources are
// clamped to 0..1 and rounded to 8 bits before BC1-BC5; 8-bit sources enter BC6H
// as value / 255. The signed BC4 and BC5 forms read 8-bit sources as -1..1
// (0 is -1, 255 is 1) and half-float sources as they are, clamped to -1..1.
// Partial blocks at the right and bottom edges repeat the edge texels and are
// fitted to the texels that exist only.
//
// Threads: one call shares the image's block rows among threads of its own
// (kits/kit_rows.h: the process's processors, or the options' count; a thread
// that cannot start leaves its rows to the others and the calling thread).
// Every block is encoded the same way whatever thread takes it, so the bytes do
// not depend on the thread count. Calls share nothing and may run on many
// threads at once. The caller owns every buffer; the kit allocates only its
// threads.
//
// Errors: a non-zero BcKitResult and nothing logged; the caller reports it with
// its own context (the result code).
#pragma once

#include <cstdint>

// Texel and block formats, by the codes the converter passes.
enum BcKitFormat : int32_t {
    BCKIT_FORMAT_UNKNOWN = 0,
    BCKIT_FORMAT_RGBA_8888 = 3,  // four 8-bit components R, G, B, A
    BCKIT_FORMAT_RGBA_16F = 17,  // four half floats R, G, B, A
    BCKIT_FORMAT_BC1 = 39,       // opaque BC1
    BCKIT_FORMAT_BC3 = 41,
    BCKIT_FORMAT_BC4 = 42,      // red channel
    BCKIT_FORMAT_BC5 = 43,      // red and green channels
    BCKIT_FORMAT_BC6H = 44,     // unsigned half floats
    BCKIT_FORMAT_BC6H_SF = 45,  // signed half floats
    BCKIT_FORMAT_BC7 = 46,      // not made by this kit (see the BC7 kit)
    BCKIT_FORMAT_BC4_S = 50,    // red channel, signed
    BCKIT_FORMAT_BC5_S = 51,    // red and green channels, signed
};

// Results of bcKitConvertTexture; every failure is non-zero.
enum BcKitResult : int32_t {
    BCKIT_OK = 0,
    BCKIT_ERROR_BAD_RECORD = 1,          // a record's size field is not the kit's
    BCKIT_ERROR_BAD_DIMENSIONS = 2,      // zero width or height, or source and destination differ
    BCKIT_ERROR_UNSUPPORTED_SOURCE = 3,  // source format not RGBA_8888 or RGBA_16F
    BCKIT_ERROR_UNSUPPORTED_DESTINATION = 4,
    BCKIT_ERROR_SOURCE_TOO_SMALL = 5,       // null data, pitch or data size short of the texels
    BCKIT_ERROR_DESTINATION_TOO_SMALL = 6,  // null data or data size short of the blocks
};

// A texture in memory. Fields in this order; `size` must be sizeof(BcKitTexture).
struct BcKitTexture {
    uint32_t size = sizeof(BcKitTexture);
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t pitch = 0;  // bytes per texel row of an uncompressed texture; 0 for blocks
    int32_t format = BCKIT_FORMAT_UNKNOWN;
    int32_t transcodeFormat = 0;  // unused, 0
    uint8_t blockWidth = 0;       // unused, 0 (blocks are 4 x 4)
    uint8_t blockHeight = 0;
    uint8_t blockDepth = 0;
    uint32_t dataSize = 0;  // bytes at data
    uint8_t* data = nullptr;
    void* mipSet = nullptr;  // unused, null
};
static_assert(sizeof(void*) != 8 || sizeof(BcKitTexture) == 48, "texture record layout");

// Compression settings. `size` must be sizeof(BcKitOptions); a zeroed record
// with its size set is the fastest setting on all processors.
struct BcKitOptions {
    uint32_t size = sizeof(BcKitOptions);
    int32_t speed = 0;         // 0 best, 1 fast, 2 fastest (see the speed table in bc_kit.cpp)
    float quality = 0.0f;      // 0..1
    uint32_t bc7ModeMask = 0;  // unused here
    uint32_t threadCount = 0;  // 0: one per processor this process may use (getParallelThreadCount)
};

// Bytes of a `format` texture of width x height texels: whole 4 x 4 blocks for the
// block formats, width x height texels for the two texel formats. 0 for an
// unknown format, a zero dimension or a size beyond 32 bits.
uint32_t bcKitDestinationSize(const BcKitTexture& texture);

// Compresses source (RGBA_8888 or RGBA_16F) into destination's format.
// destination.data must hold bcKitDestinationSize(destination) bytes.
// Returns BCKIT_OK or a BcKitResult error; nothing is written before the checks pass.
int32_t bcKitConvertTexture(const BcKitTexture& source, BcKitTexture& destination, const BcKitOptions& options);

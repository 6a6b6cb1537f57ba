// Sizes of images in a PixelFormat, and conversions between pixel formats.
//
// Everything here is a pure function over constant tables: any thread may call
// it without a lock. Images are tightly packed, rows (of 4x4 blocks for block
// formats) one after another, multi-byte components little-endian. Buffers
// belong to the caller; a destination must hold getMemorySize(width, height,
// destination format) bytes.
#pragma once

#include <cstdint>

#include "base/3d/pixel_format.h"

class PixelFormatUtil {
public:
    // Bytes of a width x height image; 0 for PF_UNKNOWN, for a zero side of a
    // block format, and, after a precondition report, for an image whose size
    // does not fit in 32 bits.
    static uint32_t getMemorySize(uint32_t width, uint32_t height, PixelFormat format);
    // The same size in 64 bits, never refused for its magnitude; saturates at
    // UINT64_MAX instead of wrapping.
    static uint64_t getMemorySize64(uint32_t width, uint32_t height, PixelFormat format);

    // Converts one image: copies it when the formats are equal (block formats
    // too), otherwise converts by the pair table, decoding BC sources. Compression
    // is never done here. False, with a report and the destination unwritten,
    // when the conversion cannot be done.
    static bool convertPixelFormat(const uint8_t* source, PixelFormat sourceFormat, uint8_t* destination,
                                   PixelFormat destinationFormat, uint32_t width, uint32_t height);

    // Converts by the pair table alone. False, with nothing written, when the
    // pair is not in the table or either image does not fit the 32-bit sizes
    // (nothing logged), or when the block decoding refuses the image (it reports
    // why).
    static bool convertPixels(const uint8_t* source, PixelFormat sourceFormat, uint8_t* destination,
                              PixelFormat destinationFormat, uint32_t width, uint32_t height);

    // True when (source, destination) is in the pair table.
    static bool isConversionSupported(PixelFormat sourceFormat, PixelFormat destinationFormat);
};

// The routines of the two float pairs to RGBA8: (byte(r), byte(g), 0, 255) from
// PF_FLOAT_RG32 (two half floats) and (byte(r), byte(g), byte(b), 255) from
// PF_FLOAT_RGB96, where byte(x) is x * 255 truncated, NaN giving 0 and other
// values clamped to 0..255. Always true.
bool convertFloatRGToRGBA8(const uint8_t* source, uint8_t* destination, uint32_t width, uint32_t height);
bool convertFloatRGBToRGBA8(const uint8_t* source, uint8_t* destination, uint32_t width, uint32_t height);

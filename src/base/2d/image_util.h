// Sizes of image levels by ImageFormat and ImageDataType, and the PixelFormat of
// an image. Pure functions over constant tables: any thread may call them.
#pragma once

#include <cstdint>

#include "base/2d/image_format.h"
#include "base/3d/pixel_format.h"

class ImageUtil {
public:
    // Bytes of one component; 0 after a precondition report for UNKNOWN or a
    // value outside the enumeration.
    static uint32_t getTypeMemorySize(ImageDataType type);

    // Bytes of one mip level of one face or layer: width x height x depth texels.
    // A block format holds one slice of blocks per depth slice. 0 after a
    // precondition report: an invalid format or type, or a size that does not
    // fit in 32 bits.
    static uint32_t getMemorySize(uint32_t width, uint32_t height, uint32_t depth, ImageFormat format,
                                  ImageDataType type);
    // The same size in 64 bits, never refused for its magnitude; saturates at
    // UINT64_MAX instead of wrapping. 0 after a report for an invalid format or type.
    static uint64_t getMemorySize64(uint32_t width, uint32_t height, uint32_t depth, ImageFormat format,
                                    ImageDataType type);
};

// The pixel format of an image of that channel count, format and type;
// PF_UNKNOWN after an error message.
PixelFormat selectPixelFormat(uint32_t channels, ImageFormat format, ImageDataType type);

// Components per texel of the uncompressed formats R to BGRA, whose size follows
// the data type; 0 for every other format.
uint32_t getFormatComponents(ImageFormat format);

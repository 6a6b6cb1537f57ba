// The converters' interface: one image level of four components into a buffer
// of a target pixel format.
#pragma once

#include <cstdint>
#include <memory>

#include "base/2d/image_format.h"
#include "base/3d/pixel_format.h"

class ITextureConverter {
public:
    virtual ~ITextureConverter() = default;

    // data: width x height texels of four components of dataType. quality runs
    // from 0 (fastest) to 3 (best); alpha: the target format was chosen for four
    // channels. On true outData holds outSize bytes owned by the caller; on false
    // outData is null and an error has been logged.
    virtual bool convert(const uint8_t* data, ImageDataType dataType, uint32_t width, uint32_t height,
                         PixelFormat targetPixelFormat, int32_t quality, bool alpha,
                         std::unique_ptr<uint8_t[]>& outData, uint32_t& outSize) = 0;
};

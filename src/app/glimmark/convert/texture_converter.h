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

    // data: width x height texels of four components R, G, B, A of dataType,
    // rows packed, first row first. quality runs from 0 (fastest) to 3 (best);
    // alpha: the target format was chosen for four channels. On true outData
    // holds the level's outSize bytes of texels or blocks, without a header,
    // owned by the caller; on false outData is null, outSize 0, and an error
    // line has been logged. A converter keeps nothing between calls.
    virtual bool convert(const uint8_t* data, ImageDataType dataType, uint32_t width, uint32_t height,
                         PixelFormat targetPixelFormat, int32_t quality, bool alpha,
                         std::unique_ptr<uint8_t[]>& outData, uint32_t& outSize) = 0;
};

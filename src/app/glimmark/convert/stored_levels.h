// The stored form of a texture's levels, the payload their converter makes of
// them, the texture hash and the cache key.
//
// storeConvertedLevels turns the prepared float images of one texture into the
// bytes the converters take: every level of every face, layer or slice as four
// components of the storage type (little-endian), sRGB-encoded when asked, with
// the distance field merged into one channel and the skipped leading levels
// left out of the records. computeTextureHash condenses exactly those bytes and
// the conversion parameters into the 16-byte MD5 that marks a target up to date
// and keys the remote cache. Both bytes and hash are compared with other
// builds: every rounding below is part of the format.
//
// A ConversionLevels belongs to one conversion on one thread. Its records point
// into its own buffers and must not outlive them. Storage may split its loops
// over parallelFor; the bytes do not depend on the thread count.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/glimmark/convert/texture_converter.h"
#include "app/glimmark/prepare/float_image.h"
#include "base/2d/image_descriptor.h"
#include "base/2d/image_format.h"
#include "base/3d/pixel_format.h"

// One depth slice of one mip level: height rows of width texels, no gap, each
// texel red, green, blue, alpha of the storage type.
struct ImageLevel {
    const uint8_t* data = nullptr;  // inside one of ConversionLevels::buffers
    uint32_t width = 0;
    uint32_t height = 0;
};

struct ConversionLevels {
    std::unique_ptr<ITextureConverter> converter;
    PixelFormat pixelFormat = PF_UNKNOWN;                // what the converter produces
    ImageDataType storageType = ImageDataType::UNKNOWN;  // UNSIGNED_BYTE, UNSIGNED_SHORT, SIGNED_HALF or SIGNED_FLOAT
    int32_t quality = 0;                                 // the converter quality, 0 or 3
    bool alpha = false;                                  // the target has four channels
    std::vector<std::unique_ptr<uint8_t[]>> buffers;     // one whole stored chain per float image
    std::vector<ImageLevel> levels;                      // in the order of the target's data

    // Bytes of one level record: width x height x 4 components.
    uint64_t getLevelSize(const ImageLevel& level) const;
    // Bytes of the payload: every record in pixelFormat, summed (saturated, so
    // that a caller checks it before allocating).
    uint64_t getPayloadSize() const;
};

// The payload as the cache receives it and the target holds it: every record
// through the levels' converter, concatenated in order. payloadSize is
// getPayloadSize(), already checked by the caller to fit the target. False,
// with an error line, when the converter fails or its levels do not fill
// payloadSize exactly; payload is then to be dropped.
bool encodeLevels(const ConversionLevels& levels, uint64_t payloadSize, std::unique_ptr<uint8_t[]>& payload);

using TextureHash = std::array<uint8_t, 16>;

// Appends one buffer per float image of the set (four channels, as preparation
// leaves them; any other image is passed over) and one record per kept slice
// to levels, whose storageType must be set. skippedLevels leading levels of
// every image produce no records; the caller keeps it within the images' mip
// counts (more is cut to the level count). sourceChannels: the channel count of
// the first source image, which decides the distance field's channel (1: red,
// else alpha). Nothing to fail: the buffers are no larger than the float images.
void storeConvertedLevels(const FloatImageSet& set, ConversionLevels& levels, bool srgb, uint32_t skippedLevels,
                          uint32_t sourceChannels);

// MD5 of the bytes of every record in order, then ten little-endian 32-bit
// words: 1, the descriptor's width, height, depth, channels, mipCount and
// imageType, the storage type, the pixel format and the quality. The
// descriptor is the target's, after the skipped levels and the converter choice.
TextureHash computeTextureHash(const ConversionLevels& levels, const ImageDescriptor& descriptor);

// The remote cache's key: the architecture id in decimal, "_", then the hash as
// four little-endian 32-bit words, each "%08x".
std::string makeTextureCacheKey(int32_t architecture, const TextureHash& hash);

// The converters of the dds architecture and of every uncompressed target.
//
// DDSConverter compresses to BC1, BC3, BC4, BC5 and BC6H through the BC kit and
// to BC7 through the BC7 kit; DefaultConverter converts between uncompressed
// formats by a short chain of pixel conversions. Both are stateless: one object
// serves every level of a texture, and several objects may convert on several
// threads at once. A large level is split over getParallelThreadCount() threads
// (base/thread/parallel_for.h); the bytes do not depend on the thread count.
#pragma once

#include <cstdint>
#include <memory>

#include "app/glimmark/convert/texture_converter.h"
#include "kits/bc7_kit.h"
#include "kits/bc_kit.h"

class DDSConverter : public ITextureConverter {
public:
    // PF_BC7 and PF_BC7_A go to convertISPC, every other target to convertCMP.
    bool convert(const uint8_t* data, ImageDataType dataType, uint32_t width, uint32_t height,
                 PixelFormat targetPixelFormat, int32_t quality, bool alpha, std::unique_ptr<uint8_t[]>& outData,
                 uint32_t& outSize) override;

    // BC7 from UNSIGNED_BYTE texels; any width and height (partial blocks repeat
    // the edge texels).
    bool convertISPC(const uint8_t* data, ImageDataType dataType, uint32_t width, uint32_t height,
                     PixelFormat targetPixelFormat, int32_t quality, bool alpha, std::unique_ptr<uint8_t[]>& outData,
                     uint32_t& outSize);
    // BC1, BC3, BC4(S), BC5(S) and BC6H from UNSIGNED_BYTE or SIGNED_HALF texels.
    bool convertCMP(const uint8_t* data, ImageDataType dataType, uint32_t width, uint32_t height,
                    PixelFormat targetPixelFormat, int32_t quality, std::unique_ptr<uint8_t[]>& outData,
                    uint32_t& outSize);

    // The BC7 kit profile for a converter quality: chosen by the alpha flag, not
    // by the target. A quality outside 0..3 gets the fastest profile.
    static void getBC7Settings(int32_t quality, bool alpha, Bc7KitSettings& settings);
    // The BC kit's options for a converter quality (speed and quality; thread
    // count from getParallelThreadCount()).
    static BcKitOptions getCMPOptions(int32_t quality);
};

class DefaultConverter : public ITextureConverter {
public:
    // Uncompressed targets only. A pair the chain cannot convert fails with an
    // error line before anything is allocated.
    bool convert(const uint8_t* data, ImageDataType dataType, uint32_t width, uint32_t height,
                 PixelFormat targetPixelFormat, int32_t quality, bool alpha, std::unique_ptr<uint8_t[]>& outData,
                 uint32_t& outSize) override;
};

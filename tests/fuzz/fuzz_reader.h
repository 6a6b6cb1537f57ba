// The body of every reader's fuzz target: the bytes as a whole file, read with
// both row orders into fresh descriptors. Readers must refuse or read; the
// sanitizers and libFuzzer report anything else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/2d/image_descriptor.h"

template <typename Flip>
int fuzzReader(bool (*reader)(const std::string&, const uint8_t*, uint32_t, Flip, ImageDescriptor&),
               const uint8_t* data, size_t size)
{
    if (size > UINT32_MAX)
        return 0;
    for (int flip = 0; flip < 2; ++flip) {
        ImageDescriptor descriptor;
        if (reader("fuzz", data, uint32_t(size), Flip(flip), descriptor) &&
            (descriptor.data == nullptr || descriptor.dataSize == 0))
            __builtin_trap();  // success must deliver the texels
    }
    return 0;
}

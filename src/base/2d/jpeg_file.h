// JPEG files through libjpeg (8-bit samples).
//
// readJpeg takes the whole file from memory (not owned) and fills a fresh
// descriptor with 8-bit components: grey as R, colour as RGB, CMYK as RGBA with
// four channels. The texel block is allocated with array new and passes to the
// descriptor. The dimensions are checked against the bytes present right after
// the header, and libjpeg's own memory is bounded, before anything large is
// allocated. A file without its end-of-image marker reads only when nothing
// else is missing: every scan whole, its Huffman-coded data ending where the
// file ends, or in one padding byte. libjpeg's warnings go to the Log; a
// refused file logs one error line naming the path and leaves data null.
//
// writeJpeg writes R or RGB 8-bit data at the highest quality through a
// temporary file beside the target, so a failed write leaves the old target as
// it was. It reads the rows in file order and never changes the caller's data.
//
// Every call keeps its libjpeg state to itself: any thread may read or write its
// own files.
#pragma once

#include <cstdint>
#include <string>

#include "base/2d/image_descriptor.h"
#include "base/io/file.h"

// flip: store the bottom row first (origin 1). The path only names the file in messages.
bool readJpeg(const std::string& path, const uint8_t* data, uint32_t size, bool flip, ImageDescriptor& descriptor);

bool writeJpeg(const std::string& path, const ImageDescriptor& descriptor, const BeforeCommit& beforeCommit = {});

// Test seam: called when readJpeg refuses a file, with the rows that libjpeg
// had delivered of the image's height until then (null: nothing is called).
using JpegRefusalHook = void (*)(uint32_t rowsDelivered, uint32_t height);
void setJpegRefusalHookForTesting(JpegRefusalHook hook);

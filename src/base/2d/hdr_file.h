// Radiance HDR files: a text header with a resolution line, then RGBE texels
// (three 8-bit mantissas sharing one 8-bit exponent), each scanline flat or in
// the adaptive run-length encoding.
//
// readHdr takes the whole file from memory (not owned) and fills a fresh
// descriptor with three 32-bit floats per texel (RGB, SIGNED_FLOAT); the texel
// block is allocated with array new and passes to the descriptor. Every size in
// the file is checked against the bytes present before anything is allocated;
// a refused file logs one error line naming the path and leaves data null.
// writeHdr writes RGB SIGNED_FLOAT data through a temporary file beside the
// target, so a failed write leaves the old target as it was.
//
// No shared state: any thread may read or write its own files.
#pragma once

#include <cstdint>
#include <string>

#include "base/2d/image_descriptor.h"
#include "base/io/file.h"

// flip: store the bottom row first (origin 1). The path only names the file in messages.
bool readHdr(const std::string& path, const uint8_t* data, uint32_t size, bool flip, ImageDescriptor& descriptor);

bool writeHdr(const std::string& path, const ImageDescriptor& descriptor, const BeforeCommit& beforeCommit = {});

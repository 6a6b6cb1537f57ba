// PNG files through libpng 1.6.
//
// readPng takes the whole file from memory (not owned) and fills a fresh
// descriptor with 8- or 16-bit components (16-bit samples little-endian) and one
// to four channels: grey R, grey with alpha RGB with 2 channels, RGB, RGBA. The
// texel block is allocated with array new and passes to the descriptor.
// Dimensions are checked against the bytes present before anything is
// allocated; a refused file logs one error line naming the path and leaves data
// null. libpng's own messages go to the Log.
//
// writePng writes R, RGB, BGR, RGBA or BGRA data of 8 or 16 bits (16-bit samples
// little-endian in memory) through a temporary file beside the target, so a
// failed write leaves the old target as it was.
//
// Every call keeps its libpng state to itself: any thread may read or write its
// own files.
#pragma once

#include <cstdint>
#include <string>

#include "base/2d/image_descriptor.h"
#include "base/io/file.h"

// True when the data begins with the eight bytes of the PNG signature.
bool hasPngSignature(const uint8_t* data, uint32_t size);

// flip: store the bottom row first (origin 1). The path only names the file in messages.
bool readPng(const std::string& path, const uint8_t* data, uint32_t size, bool flip, ImageDescriptor& descriptor);

bool writePng(const std::string& path, const ImageDescriptor& descriptor, const BeforeCommit& beforeCommit = {});

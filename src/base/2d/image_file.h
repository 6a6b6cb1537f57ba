// The door through which the system reads and writes image files.
//
// loadImageFile reads a whole file through the FileSystem, recognises its kind
// by its content (DDS, MX2D, PNG, JPEG, Radiance HDR, tested in that order),
// never by its name, and hands the bytes to that kind's reader. saveImageFile
// chooses the writer by the target path's text. readTextureHashInfo reads only
// the header of an existing target, to tell whether this system wrote it and
// with which source hash.
//
// Every entry point keeps its state on the stack and in buffers of its own: any
// number of threads call them at once. Texel data a reader allocates passes to
// the returned LoadedImage; saveImageFile never takes the descriptor's data.
#pragma once

#include <cstdint>
#include <string>

#include "base/2d/image_descriptor.h"

enum ImageFileType : uint32_t {
    IMAGE_FILE_DDS = 0,
    IMAGE_FILE_PNG = 1,
    IMAGE_FILE_JPEG = 2,
    IMAGE_FILE_MX2D = 3,
    IMAGE_FILE_HDR = 4,
    IMAGE_FILE_UNKNOWN = 5,
};

// The image of a file, its bottom row first in memory when flip is set (the
// DDS and MX2D readers invert the request for cube maps and volumes). data is
// null on any failure; the readers log their own errors, this function logs none.
LoadedImage loadImageFile(const std::string& path, bool flip);

// Recognises the kind of the bytes and calls its reader; false, silently, for an
// unknown kind. The path is used only in the readers' messages.
bool decodeImage(const std::string& path, const uint8_t* data, uint32_t size, bool flip, ImageDescriptor& descriptor);

ImageFileType detectImageType(const uint8_t* data, uint32_t size);

// Writes the descriptor with the writer that the file name's last extension
// names, ignoring ASCII case: ".png", ".jpg", ".dds", the container endings,
// ".hdr". The writers log their own errors.
bool saveImageFile(const std::string& path, ImageDescriptor& descriptor);

// True when the file exists and its header is a valid header of the
// architecture's kind (id 1: DDS; any other id: MX2D). generated is set when the
// header also carries this system's marks, and hash then receives the stored
// source hash (it is left alone otherwise). Reads no texel data and applies no
// check of it, so that every target this system writes passes.
bool readTextureHashInfo(const std::string& path, uint32_t architectureId, bool& generated, uint8_t hash[16]);

// What an existing target holds, for the conversion that may replace it.
enum class TargetHeader {
    missing,     // no file to read
    notTexture,  // not even the magic and the full header of the kind: nothing is logged
    refused,     // a header of the kind that the reader refuses (it logged why)
    texture,     // a valid header; generated and hash as readTextureHashInfo sets them
};
TargetHeader probeTextureTarget(const std::string& path, uint32_t architectureId, bool& generated, uint8_t hash[16]);

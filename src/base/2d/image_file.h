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
#include "base/io/file.h"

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
// error, when given, receives why the file could not be opened or read (errno,
// for the caller's message), or 0 when it was read.
LoadedImage loadImageFile(const std::string& path, bool flip, int* error = nullptr);

// Recognises the kind of the bytes and calls its reader; false, silently, for an
// unknown kind. The path is used only in the readers' messages.
bool decodeImage(const std::string& path, const uint8_t* data, uint32_t size, bool flip, ImageDescriptor& descriptor);

ImageFileType detectImageType(const uint8_t* data, uint32_t size);

// Writes the descriptor with the writer that the file name's last extension
// names, ignoring ASCII case: ".png", ".jpg", ".dds", the container endings,
// ".hdr". The writers log their own errors. beforeCommit runs on the written
// temporary file right before it replaces the target (AtomicFileWriter).
bool saveImageFile(const std::string& path, ImageDescriptor& descriptor, const BeforeCommit& beforeCommit = {});

// What an existing target holds, for the conversion that may replace it.
enum class TargetHeader {
    missing,     // no file of that name, nothing is logged
    notTexture,  // not even the magic and the fixed header of the kind, or no regular file at all (a
                 // FIFO or device, a link that leads nowhere or to a folder)
    folder,      // a folder itself, which no written file can replace; nothing is logged
    texture,     // a header of the kind; generated and hash as readTextureHashInfo sets them, and
                 // a file of ours is whole. A texture of the other container is another tool's.
    damaged,     // this system's marks, but the headers do not read, the file is not the size they
                 // describe or a segment cannot hold what they describe; generated is false
    unreadable,  // there, but it cannot be opened or read: the error line names the file and why
};

// What the file at the path holds, from its fixed header alone: generated is
// set when that header carries this system's marks, whatever its pixel format,
// and hash then receives the stored source hash (it is left alone otherwise).
// Reads no texel data and applies no check of it: a file of the kind without
// the marks is another tool's even when the readers cannot take it. A file too
// short for the magic and the fixed header of the architecture's kind (id 1:
// DDS, 128 bytes; any other id: MX2D, 80 bytes) gets its error line; a
// missing file and anything that is no regular file get none.
TargetHeader readTextureHeader(const std::string& path, uint32_t architectureId, bool& generated, uint8_t hash[16]);

// True when readTextureHeader finds a texture header.
bool readTextureHashInfo(const std::string& path, uint32_t architectureId, bool& generated, uint8_t hash[16]);

// readTextureHeader without a word about a file that is no texture, and, for a
// file of ours, the check that it is whole: its headers read, the file is as
// long as they say, and each segment of a container can be what it claims
// (from the headers, the file's size and the first bytes of the segments,
// without decompressing anything). Only an unreadable target is logged.
TargetHeader probeTextureTarget(const std::string& path, uint32_t architectureId, bool& generated, uint8_t hash[16]);

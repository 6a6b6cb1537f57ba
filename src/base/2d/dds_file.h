// DDS files: the target of the dds architecture and one of the source formats.
//
// The reader takes the whole file from memory: the legacy header or the DX10
// extension header, block-compressed or uncompressed texels, 2D, cube, volume
// and 2D-array layouts with mip chains. The writer builds the header for a
// descriptor and writes it, then the data as held, through a temporary file
// that replaces the target only when everything was written.
//
// The system marks its own files in the header's reserved words: ddsToolMarker
// in word 0, the DDS_TOOL_ flags in word 2 and the 16-byte source hash in words
// 3 to 6. No shared state: any number of threads read and write at once.
#pragma once

#include <cstdint>
#include <string>

#include "base/2d/image_descriptor.h"
#include "base/2d/image_layout.h"
#include "base/io/file.h"

// Reserved word 0 of every DDS file this system marks: the bytes "GLMK" as they
// lie in the file. Files of another build count as ours only with this value.
constexpr uint32_t ddsToolMarker = 0x4B4D4C47;

// Tool flags in reserved word 2, read only when the marker is present.
constexpr uint32_t DDS_TOOL_NO_FLIP = 0x1;       // the reader never flips (not written by this system)
constexpr uint32_t DDS_TOOL_KEEP_TOP_MIP = 0x2;  // the descriptor's keepTopMip
constexpr uint32_t DDS_TOOL_BC7_ALPHA = 0x4;     // BC7 data with four channels
constexpr uint32_t DDS_TOOL_HAS_HASH = 0x8;      // reserved words 3 to 6 hold the source hash

constexpr uint32_t kDdsHeaderSize = 124;  // after the magic
constexpr uint32_t kDdsDx10HeaderSize = 20;

// Fills the descriptor's fields from a header (the 124 bytes after the magic)
// and the DX10 header (read only when the FourCC is "DX10"). flip asks for
// the bottom row first. Logs the reason and returns false for a pixel format
// the system does not read, and for a structure it cannot read soundly (a
// partial cube, arrays of cubes or volumes, a DX10 header that contradicts the
// main one or names no image). Reads nothing beyond the two headers and checks no
// sizes: readDdsImage does that against the file.
bool parseDdsHeader(const uint8_t* header, const uint8_t* dx10, bool flip, ImageDescriptor& descriptor,
                    const std::string& path);

// Copies the stored source hash when the header carries ddsToolMarker and
// DDS_TOOL_HAS_HASH: the file is a target this system wrote.
bool getDdsSourceHash(const uint8_t* header, uint8_t hash[16]);

// The headers at the start of a DDS file, from the first size bytes of it (the
// whole file, or as much of its start as the caller read): the magic, the
// header and, when announced, the DX10 header must be there. Fills the
// descriptor (without data), the layout of its texels and where they start.
// Refuses what parseDdsHeader refuses and a layout that cannot be held, with
// the reason logged unless quiet; compares nothing with the file's size.
bool parseDdsFileHeader(const std::string& path, const uint8_t* data, uint64_t size, bool flip, bool quiet,
                        ImageDescriptor& descriptor, ImageLayout& layout, uint32_t& dataStart);

// Reads a whole DDS file held in memory into a fresh descriptor. On failure the
// reason is logged with the path and the descriptor holds no data.
bool readDdsImage(const std::string& path, const uint8_t* data, uint32_t size, bool flip, ImageDescriptor& descriptor);

// Builds the header (124 bytes) and the DX10 header (20 bytes) for a descriptor;
// the caller passes both zeroed. False, with nothing logged, when the format,
// type and channel count have no DDS form.
bool buildDdsHeader(const ImageDescriptor& descriptor, uint8_t* header, uint8_t* dx10, bool& needDx10);

// Writes the descriptor as a DDS file. The header and the data size are checked
// before the target is touched; a failed write leaves the old target as it was.
bool writeDdsFile(const std::string& path, const ImageDescriptor& descriptor, const BeforeCommit& beforeCommit = {});

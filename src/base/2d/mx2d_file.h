// The MX2D texture container: the system's own texture file, the target of the
// astc architecture (".ast") and the file that ".pvr", ".etc" and ".dxt" targets
// are written as.
//
// An 80-byte header, then up to four segments: the level groups 3+ (all levels
// from 3 down), 2, 1 and 0, in that order, each holding its levels of every face
// or layer, zlib-compressed at level 9 unless that saves less than a tenth, and
// padded with zero bytes to a multiple of 16. The reader takes the whole file
// from memory and checks every size against the bytes present before it
// allocates; the writer writes through a temporary file that replaces the
// target only when everything was written. No shared state: the tables are
// constant.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "base/2d/image_descriptor.h"
#include "base/2d/image_layout.h"
#include "base/io/file.h"

constexpr uint32_t kMx2dHeaderSize = 80;
constexpr uint32_t kMx2dHeaderFieldsSize = 72;  // the header from offset 8
constexpr uint32_t kMx2dVersion = 6;
constexpr uint32_t kMx2dSegmentCount = 4;

// Header flags.
constexpr uint32_t MX2D_FLAG_CUBE = 0x1;
constexpr uint32_t MX2D_FLAG_HAS_HASH = 0x4;  // the header holds the source hash: the file is this system's

struct Mx2dFormatRow {
    ImageFormat format;
    ImageDataType defaultType;  // the type of a file whose data type index is 0
    uint8_t flippable;          // the reader may mirror its levels
    uint8_t channelMask;        // bit c set: c channels are allowed
};

// The format index a file stores is the row number; the order differs from the
// ImageFormat numbering.
extern const std::array<Mx2dFormatRow, 44> mx2dFormatTable;
// Entry i is the ImageDataType of value i.
extern const std::array<ImageDataType, 9> mx2dDataTypeTable;
// The path endings written as this container, in order.
extern const std::array<const char*, 4> mx2dExtensions;

// The path ends with one of mx2dExtensions, ignoring ASCII case.
bool isMx2dExtension(const std::string& path);

// Compresses the descriptor's data into the file's segments: payload (array
// new) receives them in file order, each padded; segmentSizes the stored,
// unpadded sizes, 0 for unused slots.
bool compressMx2dSegments(const ImageDescriptor& descriptor, std::unique_ptr<uint8_t[]>& payload, uint32_t& payloadSize,
                          uint32_t segmentSizes[kMx2dSegmentCount]);

// Fills the 72 header bytes from offset 8 (zeroed by the caller).
bool buildMx2dHeader(const ImageDescriptor& descriptor, uint32_t payloadSize,
                     const uint32_t segmentSizes[kMx2dSegmentCount], uint8_t* header);

// Writes the descriptor as a container. Format, type, sizes and data size are
// checked before the target is touched; a failed write leaves the old target.
bool writeMx2dFile(const std::string& path, const ImageDescriptor& descriptor, const BeforeCommit& beforeCommit = {});

// Fills the descriptor from the 72 header bytes from offset 8. flip asks for
// the bottom row first. Refuses, with a message, a format or data type index
// outside the tables and a channel count the format cannot have. Checks no
// sizes and takes no flip decision: readMx2dImage does both.
bool parseMx2dHeader(const uint8_t* header, bool flip, ImageDescriptor& descriptor, const std::string& path);

// Copies the stored source hash when the 72 header bytes from offset 8 have
// MX2D_FLAG_HAS_HASH: the file is a target this system wrote.
bool getMx2dSourceHash(const uint8_t* header, uint8_t hash[16]);

// The size of the whole file that the 72 header bytes from offset 8 describe:
// the header and every segment with its padding. False when the header's
// payload size is not the sum of its padded segments.
bool getMx2dFileSize(const uint8_t* header, uint64_t& size);

// Inflates or copies the segments of the descriptor's level groups (file order,
// as the header names them) into output, which receives expectedSize bytes laid
// out slice after slice, each with its whole chain of `levels` levels. Every
// segment must be present and inflate to exactly its group's size.
bool decompressMx2dSegments(const ImageDescriptor& descriptor, uint8_t* output, uint32_t expectedSize,
                            const uint8_t* const segments[kMx2dSegmentCount],
                            const uint32_t segmentSizes[kMx2dSegmentCount], uint32_t levels);

// Where a container's segments lie, in file order: one per level group.
struct Mx2dSegmentTable {
    uint32_t count = 0;
    uint64_t offsets[kMx2dSegmentCount] = {};  // from the start of the file
    uint32_t sizes[kMx2dSegmentCount] = {};    // stored, without padding
    bool compressed[kMx2dSegmentCount] = {};   // a zlib stream: not its group's raw size
};

// The header at the start of a container, from the first size bytes of a file
// of fileSize bytes (the whole file, or as much of its start as the caller
// read): fills the descriptor (without data), the layout of its texels and
// where the segments of its level groups lie. Refuses a wrong magic or a header
// cut short, an outdated version, what parseMx2dHeader refuses, a layout that
// cannot be held, and segments that reach past the end of the file or cannot
// hold their groups even as deflate data; the reason is logged unless quiet.
// Reads no segment and takes no flip decision.
bool parseMx2dFileHeader(const std::string& path, const uint8_t* data, uint64_t size, uint64_t fileSize, bool flip,
                         bool quiet, ImageDescriptor& descriptor, ImageLayout& layout, Mx2dSegmentTable& table);

// A segment of the table can be what it claims from its first bytes (start
// holds two of them, or the whole segment when shorter): one stored raw always,
// one stored compressed only when it begins as the zlib streams that the
// reader inflates begin.
bool mx2dSegmentStartFits(const Mx2dSegmentTable& table, uint32_t slot, const uint8_t* start);

// Reads a whole container held in memory into a fresh descriptor, its bottom
// row first when flip is set, or, for a cube map or volume, when it is not. On
// failure the reason is logged and the descriptor holds no data.
bool readMx2dImage(const std::string& path, const uint8_t* data, uint32_t size, bool flip, ImageDescriptor& descriptor);

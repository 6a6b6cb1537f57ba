/*
 * Reads and writes the MX2D texture container: a magic word and a version, a block of
 * little-endian header fields, then a payload of segments that each hold one group of mip levels.
 * Writing picks a format-table row, checks the descriptor against its layout, and gathers each
 * group's levels from every slice. Each group is deflated when that saves a tenth, and the groups
 * are laid out smallest levels first. Reading runs the other way: parseMx2dFileHeader checks every
 * field and segment extent against the file before anything large is allocated. Each group is then
 * inflated or copied back into slice-after-slice order and flipped if asked. The stored row and
 * type indices point into the two tables below, so the order of those tables is part of the
 * format.
 */
#include "base/2d/mx2d_file.h"

#include <zlib.h>
#include <cstring>

#include "base/2d/image_layout.h"
#include "base/bytes/little_endian.h"
#include "base/bytes/size_math.h"
#include "base/io/file.h"
#include "base/io/string_util.h"
#include "base/log/log.h"

namespace {

// Stored little-endian as the file's first four bytes; any other first word is refused as a header
// ID mismatch before the version is read.
constexpr uint32_t kMagic = fourCC("MX2D");

// Offsets inside the 72 header bytes that follow the magic and the version.
enum HeaderOffset : uint32_t {
    // Relative to the block after magic and version, which is what every function here receives as
    // header.
    kPayloadSize = 0,
    kWidth = 4,
    kHeight = 8,
    kDepth = 12,
    // The channel count and mip count share one 32-bit word, two bytes each.
    kChannels = 16,  // u16
    kMipCount = 18,  // u16
    kLayers = 20,
    kFlags = 24,
    // Four u32 stored sizes fill bytes 28 to 44, one per slot, slot 0 holding the smallest levels.
    kSegmentSizes = 28,
    // Sixteen bytes, copied only when the descriptor has a source hash; otherwise they stay zero
    // and the hash flag stays clear.
    kSourceHash = 44,
    kFormatRow = 60,
    kOrigin = 64,
    kDataTypeIndex = 68,
};

// Each segment's stored size is rounded up to a multiple of this before the next segment begins,
// and the writer fills the gap with zeros.
constexpr uint32_t kSegmentAlignment = 16;
// zlib's highest level. The reader checks only the stream header, not the level, so a segment
// deflated at any level inflates the same way.
constexpr int kCompressionLevel = 9;

// Masks of allowed channel counts.
constexpr uint8_t C1 = 1 << 1, C2 = 1 << 2, C3 = 1 << 3, C4 = 1 << 4, CANY = C1 | C2 | C3 | C4;

// Rounds up to the next multiple of kSegmentAlignment: 0 stays 0, 16 stays 16, 17 becomes 32.
// Working in 64 bits keeps a sum of padded u32 sizes from wrapping.
uint64_t paddedSize(uint64_t size) { return (size + kSegmentAlignment - 1) / kSegmentAlignment * kSegmentAlignment; }

// The level groups of a chain: group 0, 1 and 2 hold levels 0, 1 and 2, group 3
// the levels from 3 down. Sizes are per slice.
struct LevelGroups {
    // The number of groups the chain fills: the level count, capped at kMx2dSegmentCount.
    uint32_t count = 0;
    uint32_t sliceSizes[kMx2dSegmentCount] = {};
    uint32_t rawSizes[kMx2dSegmentCount] = {};  // of every slice together
};

// Example: five levels of 64, 16, 4, 1 and 1 bytes over 6 slices give slice sizes 64, 16, 4 and 2,
// and raw sizes 384, 96, 24 and 12. Entries at or past count stay zero.
LevelGroups groupLevels(const ImageLayout& layout)
{
    LevelGroups groups;
    groups.count = layout.levelCount < kMx2dSegmentCount ? layout.levelCount : kMx2dSegmentCount;
    for (uint32_t level = 0; level < layout.levelCount; ++level) {
        // Levels past 2 all fold into group 3, so a single segment carries the whole tail of small
        // levels.
        const uint32_t group = level < 3 ? level : 3;
        groups.sliceSizes[group] += layout.levelSizes[level];  // within the chain size: no overflow
    }
    for (uint32_t group = 0; group < groups.count; ++group)
        groups.rawSizes[group] = groups.sliceSizes[group] * layout.sliceCount;  // within the total
    return groups;
}

// Where level `level` of slice `slice` lies inside its group's raw bytes, and
// inside the slice-after-slice data.
uint32_t offsetInGroup(const ImageLayout& layout, const LevelGroups& groups, uint32_t slice, uint32_t level)
{
    const uint32_t group = level < 3 ? level : 3;
    // Within a group the bytes run slice after slice, each slice holding its own levels of the
    // group in order. In the example, level 4 of slice 2 sits at 2 * 2 + 1 = 5.
    uint32_t offset = slice * groups.sliceSizes[group];
    for (uint32_t l = 3; l < level; ++l)
        offset += layout.levelSizes[l];
    return offset;
}

uint32_t offsetInData(const ImageLayout& layout, uint32_t slice, uint32_t level)
{
    // The descriptor's data holds each slice's whole chain in turn. In the example the chain is 86
    // bytes, so level 2 of slice 1 sits at 86 + 64 + 16 = 166.
    uint32_t offset = slice * layout.chainSize;
    for (uint32_t l = 0; l < level; ++l)
        offset += layout.levelSizes[l];
    return offset;
}

// A group's segment can hold its bytes: stored as they are, or as deflate data,
// which expands at most by deflate's largest ratio.
bool segmentCanHold(uint32_t storedSize, uint32_t rawSize)
{
    // Equal sizes mean the group was stored raw; the writer keeps deflate output only when it is
    // below nine tenths of the raw size, so deflated data never has the raw size. Otherwise the
    // stored bytes must be able to inflate to rawSize, so a tiny segment cannot claim a huge
    // group.
    return storedSize == rawSize || rawSize <= maxInflatedSize(storedSize);
}

const Mx2dFormatRow* findFormatRow(ImageFormat format, uint32_t& index)
{
    // Starts at 1 so the UNKNOWN row is never matched. On a miss index is left untouched, and
    // every caller presets it to 0.
    for (uint32_t i = 1; i < mx2dFormatTable.size(); ++i) {
        if (mx2dFormatTable[i].format == format) {
            index = i;
            return &mx2dFormatTable[i];
        }
    }
    return nullptr;
}

// The row a descriptor is written with: its own format, or by channel count.
uint32_t selectFormatRow(const ImageDescriptor& descriptor)
{
    uint32_t index = 0;
    // A known format with no row leaves index 0, which every caller treats as unsupported.
    if (descriptor.format != ImageFormat::UNKNOWN) {
        findFormatRow(descriptor.format, index);
        return index;
    }
    // Without a format, the channel count picks an 8-bit uncompressed row. Four channels take row
    // 5, RGBA, skipping BGR at row 4.
    switch (descriptor.channels) {
    case 1: return 1;  // R
    case 2: return 2;  // RG
    case 3: return 3;  // RGB
    case 4: return 5;  // RGBA
    default: return 0;
    }
}

// The type the file will state: the descriptor's, or the row's default.
ImageDataType storedType(const ImageDescriptor& descriptor, const Mx2dFormatRow& row)
{
    // UNKNOWN, and any value at or past the type table's nine entries, falls back to the row's
    // default; for R11G11B10 that is UNSIGNED_HALF.
    const bool known = descriptor.dataType != ImageDataType::UNKNOWN && uint32_t(descriptor.dataType) < 9;
    return known ? descriptor.dataType : row.defaultType;
}

bool channelsFit(const Mx2dFormatRow& row, uint32_t channels)
{
    // Mask bit n allows n channels, so BC1's C3 | C4 accepts 3 or 4 and refuses 1. The count is
    // tested first so the shift is never taken for a large count.
    return channels <= 4 && (row.channelMask & (1u << channels)) != 0;
}

bool parseHeader(const uint8_t* header, bool flip, ImageDescriptor& descriptor, const std::string& path, bool quiet)
{
    // Both indices are bounds-checked against their tables before either is used to index.
    const uint32_t rowIndex = loadU32(header + kFormatRow);
    const uint32_t typeIndex = loadU32(header + kDataTypeIndex);
    if (rowIndex >= mx2dFormatTable.size() || typeIndex >= mx2dDataTypeTable.size())
        return reportReadFailure(quiet, "Error: Invalid texture file '%s' (unknown format).\n", path.c_str());
    const Mx2dFormatRow& row = mx2dFormatTable[rowIndex];
    descriptor.width = loadU32(header + kWidth);
    descriptor.height = loadU32(header + kHeight);
    descriptor.mipCount = loadU16(header + kMipCount);
    descriptor.isTextureFile = 1;
    // Type index 0 means the row's default type.
    descriptor.dataType = typeIndex != 0 ? mx2dDataTypeTable[typeIndex] : row.defaultType;
    descriptor.format = row.format;

    const uint32_t depth = loadU32(header + kDepth);
    // A cube is taken as one layer whatever the layers field holds, and its depth is not read.
    if (loadU32(header + kFlags) & MX2D_FLAG_CUBE) {
        descriptor.imageType = IMAGE_CUBE;
        descriptor.layers = 1;
    } else {
        descriptor.layers = loadU32(header + kLayers);
        descriptor.imageType = descriptor.layers > 1 ? IMAGE_2D_ARRAY : IMAGE_2D;
        // The writer stores every image's depth; a volume is the one above 1.
        if (depth > 1 && descriptor.layers == 1) {
            descriptor.imageType = IMAGE_3D;
            descriptor.depth = depth;
        }
    }

    // Two bytes in the file; 0 is refused here as well, since no row allows it.
    descriptor.channels = loadU16(header + kChannels);
    // The channel count decides how later stages read the texels: it must be one
    // the format can have.
    if (descriptor.channels == 0 || !channelsFit(row, descriptor.channels))
        return reportReadFailure(quiet, "Error: Failed to load image (texture format not recognized)\n");
    // Records the caller's request, not the stored origin; readMx2dImage reconciles the two.
    descriptor.origin = flip ? 1 : 0;
    return true;
}

// The two bytes that begin every zlib stream uncompress takes: deflate with a
// window zlib knows, a check that holds, and no preset dictionary.
bool isZlibStreamStart(const uint8_t* bytes, uint32_t size)
{
    if (size < 2)
        return false;
    // Example: 0x78 0x9C has method 8 and window field 7, 0x789C = 30876 = 31 * 996, and the
    // dictionary bit is clear, so it is accepted.
    const uint32_t method = bytes[0], flags = bytes[1];
    return (method & 0x0F) == 8 && (method >> 4) <= 7 && (method * 256 + flags) % 31 == 0 && (flags & 0x20) == 0;
}

}  // namespace

// clang-format off
const std::array<Mx2dFormatRow, 44> mx2dFormatTable = {{
    // format                          default type                  flippable channels
    {ImageFormat::UNKNOWN,          ImageDataType::UNKNOWN,       0, 0},
    {ImageFormat::R,                ImageDataType::UNSIGNED_BYTE, 1, C1},
    {ImageFormat::RG,               ImageDataType::UNSIGNED_BYTE, 1, C2},
    {ImageFormat::RGB,              ImageDataType::UNSIGNED_BYTE, 1, C3},
    {ImageFormat::BGR,              ImageDataType::UNSIGNED_BYTE, 1, C3},
    {ImageFormat::RGBA,             ImageDataType::UNSIGNED_BYTE, 1, C4},
    {ImageFormat::BGRA,             ImageDataType::UNSIGNED_BYTE, 1, C4},
    {ImageFormat::R5G6B5,           ImageDataType::UNSIGNED_BYTE, 1, C3},
    {ImageFormat::R4G4B4A4,         ImageDataType::UNSIGNED_BYTE, 1, C4},
    {ImageFormat::R5G5B5A1,         ImageDataType::UNSIGNED_BYTE, 1, C4},
    {ImageFormat::BC1,              ImageDataType::UNSIGNED_BYTE, 1, C3 | C4},
    {ImageFormat::BC2,              ImageDataType::UNSIGNED_BYTE, 1, C3 | C4},
    {ImageFormat::BC3,              ImageDataType::UNSIGNED_BYTE, 1, C3 | C4},
    {ImageFormat::BC4,              ImageDataType::UNSIGNED_BYTE, 1, C1},
    {ImageFormat::BC4S,             ImageDataType::UNSIGNED_BYTE, 1, C1},
    {ImageFormat::BC5,              ImageDataType::UNSIGNED_BYTE, 1, C2},
    {ImageFormat::BC5S,             ImageDataType::UNSIGNED_BYTE, 1, C2},
    {ImageFormat::BC6,              ImageDataType::UNSIGNED_BYTE, 1, C3},
    {ImageFormat::BC6S,             ImageDataType::UNSIGNED_BYTE, 1, C3},
    {ImageFormat::BC7,              ImageDataType::UNSIGNED_BYTE, 1, C3 | C4},
    {ImageFormat::PVRTC1_2BPP_RGB,  ImageDataType::UNSIGNED_BYTE, 0, C3},
    {ImageFormat::PVRTC1_2BPP_RGBA, ImageDataType::UNSIGNED_BYTE, 0, C4},
    {ImageFormat::PVRTC1_4BPP_RGB,  ImageDataType::UNSIGNED_BYTE, 0, C3},
    {ImageFormat::PVRTC1_4BPP_RGBA, ImageDataType::UNSIGNED_BYTE, 0, C4},
    {ImageFormat::EAC_R,            ImageDataType::UNSIGNED_BYTE, 0, C1},
    {ImageFormat::EAC_R_S,          ImageDataType::UNSIGNED_BYTE, 0, C1},
    {ImageFormat::EAC_RG,           ImageDataType::UNSIGNED_BYTE, 0, C2},
    {ImageFormat::EAC_RG_S,         ImageDataType::UNSIGNED_BYTE, 0, C2},
    {ImageFormat::ETC2_RGB,         ImageDataType::UNSIGNED_BYTE, 0, C3},
    {ImageFormat::ETC2_RGBA,        ImageDataType::UNSIGNED_BYTE, 0, C4},
    {ImageFormat::ASTC4x4,          ImageDataType::UNSIGNED_BYTE, 0, CANY},
    {ImageFormat::ASTC5x4,          ImageDataType::UNSIGNED_BYTE, 0, CANY},
    {ImageFormat::ASTC5x5,          ImageDataType::UNSIGNED_BYTE, 0, CANY},
    {ImageFormat::ASTC6x5,          ImageDataType::UNSIGNED_BYTE, 0, CANY},
    {ImageFormat::ASTC6x6,          ImageDataType::UNSIGNED_BYTE, 0, CANY},
    {ImageFormat::ASTC8x6,          ImageDataType::UNSIGNED_BYTE, 0, CANY},
    {ImageFormat::ASTC10x5,         ImageDataType::UNSIGNED_BYTE, 0, CANY},
    {ImageFormat::ASTC10x6,         ImageDataType::UNSIGNED_BYTE, 0, CANY},
    {ImageFormat::ASTC8x8,          ImageDataType::UNSIGNED_BYTE, 0, CANY},
    {ImageFormat::ASTC10x8,         ImageDataType::UNSIGNED_BYTE, 0, CANY},
    {ImageFormat::ASTC10x10,        ImageDataType::UNSIGNED_BYTE, 0, CANY},
    {ImageFormat::ASTC12x10,        ImageDataType::UNSIGNED_BYTE, 0, CANY},
    {ImageFormat::ASTC12x12,        ImageDataType::UNSIGNED_BYTE, 0, CANY},
    {ImageFormat::R11G11B10,        ImageDataType::UNSIGNED_HALF, 1, C3},
}};
// clang-format on

const std::array<ImageDataType, 9> mx2dDataTypeTable = {
    ImageDataType::UNKNOWN,        ImageDataType::UNSIGNED_BYTE,  ImageDataType::SIGNED_BYTE,
    ImageDataType::UNSIGNED_SHORT, ImageDataType::SIGNED_SHORT,   ImageDataType::UNSIGNED_HALF,
    ImageDataType::SIGNED_HALF,    ImageDataType::UNSIGNED_FLOAT, ImageDataType::SIGNED_FLOAT,
};

// Lower-case suffixes that include the dot, compared against a lower-cased path.
const std::array<const char*, 4> mx2dExtensions = {".pvr", ".etc", ".ast", ".dxt"};

// The writer stores a type's enum value directly as its table index, so mx2dDataTypeTable must
// list ImageDataType in enum order, one entry per value.
static_assert(kImageDataTypeCount == 9, "one data type index per ImageDataType");

bool isMx2dExtension(const std::string& path)
{
    // Case-insensitive suffix test: 'brick.DXT' matches, but a bare 'dxt' is shorter than the
    // suffix and does not.
    const std::string lower = toLowerAscii(path);
    for (const char* extension : mx2dExtensions) {
        const size_t length = strlen(extension);
        if (lower.size() >= length && lower.compare(lower.size() - length, length, extension) == 0)
            return true;
    }
    return false;
}

// Outputs are written only on success. Payload gets the groups smallest first, zero-padded to
// kSegmentAlignment, and segmentSizes gets their unpadded sizes, with 0 in slots past the group
// count.
bool compressMx2dSegments(const ImageDescriptor& descriptor, std::unique_ptr<uint8_t[]>& payload, uint32_t& payloadSize,
                          uint32_t segmentSizes[kMx2dSegmentCount])
{
    Log& log = Log::getInstance();
    const uint32_t rowIndex = selectFormatRow(descriptor);
    ImageLayout layout;
    // The layout is computed for the type the file will state and must equal dataSize exactly,
    // because every copy below trusts its offsets.
    if (rowIndex == 0 ||
        !computeImageLayout(descriptor, mx2dFormatTable[rowIndex].format,
                            storedType(descriptor, mx2dFormatTable[rowIndex]), layout) ||
        layout.totalSize != descriptor.dataSize || descriptor.data == nullptr) {
        log.error("Error: Failed to compress image (unexpected buffer size)\n");
        return false;
    }
    const LevelGroups groups = groupLevels(layout);

    std::unique_ptr<uint8_t[]> stored[kMx2dSegmentCount];
    uint32_t storedSizes[kMx2dSegmentCount] = {};
    uint64_t total = 0;
    for (uint32_t group = 0; group < groups.count; ++group) {
        const uint32_t rawSize = groups.rawSizes[group];
        std::unique_ptr<uint8_t[]> raw = allocateImageData(rawSize);
        // compressBound is zlib's worst-case output size for rawSize, so compress2 always has
        // room.
        const uLong bound = compressBound(rawSize);
        std::unique_ptr<uint8_t[]> packed = allocateImageData(bound);
        if (!raw || !packed) {
            log.error("Error: Failed to compress image (out of memory)\n");
            return false;
        }
        for (uint32_t slice = 0; slice < layout.sliceCount; ++slice) {
            // Groups 0 to 2 take one level each; group 3 takes every level from 3 to the last.
            for (uint32_t level = group; level < (group < 3 ? group + 1 : layout.levelCount); ++level)
                std::memcpy(raw.get() + offsetInGroup(layout, groups, slice, level),
                            descriptor.data.get() + offsetInData(layout, slice, level), layout.levelSizes[level]);
        }
        // Stored compressed only when that saves at least a tenth.
        const uint32_t threshold = uint32_t(float(rawSize) * 0.9f);
        // Passed in as the buffer's capacity; compress2 replaces it with the number of bytes
        // written.
        uLongf packedSize = bound;
        // A failing compress2 is not an error: the group is simply stored raw. Example: rawSize
        // 1000 gives threshold 900, so 899 packed bytes are kept and 900 are not.
        if (compress2(packed.get(), &packedSize, raw.get(), rawSize, kCompressionLevel) == Z_OK &&
            packedSize < threshold) {
            stored[group] = std::move(packed);
            storedSizes[group] = uint32_t(packedSize);
        } else {
            stored[group] = std::move(raw);
            storedSizes[group] = rawSize;
        }
        // The padded sizes are summed in 64 bits, then checked to fit the u32 payload field.
        total += paddedSize(storedSizes[group]);
    }
    if (!fitsSize32(total)) {
        log.error("Error: Failed to compress image (unexpected buffer size)\n");
        return false;
    }
    std::unique_ptr<uint8_t[]> assembled = allocateImageData(total);
    if (!assembled) {
        log.error("Error: Failed to compress image (out of memory)\n");
        return false;
    }
    // Zeroing leaves the padding between segments as zero bytes.
    std::memset(assembled.get(), 0, size_t(total));
    // The smallest levels come first in the file: slot i holds group count - 1 - i.
    uint64_t offset = 0;
    for (uint32_t slot = 0; slot < kMx2dSegmentCount; ++slot) {
        segmentSizes[slot] = 0;
        if (slot >= groups.count)
            continue;
        // With four groups, slot 0 gets group 3 and slot 3 gets group 0; the reader undoes this
        // with the same count - 1 - index mapping.
        const uint32_t group = groups.count - 1 - slot;
        std::memcpy(assembled.get() + offset, stored[group].get(), storedSizes[group]);
        segmentSizes[slot] = storedSizes[group];
        offset += paddedSize(storedSizes[group]);
    }
    payload = std::move(assembled);
    payloadSize = uint32_t(total);
    return true;
}

// Writes into the block after magic and version. The caller zeroes it first, so any field not set
// here, such as the hash, reads as zero.
bool buildMx2dHeader(const ImageDescriptor& descriptor, uint32_t payloadSize,
                     const uint32_t segmentSizes[kMx2dSegmentCount], uint8_t* header)
{
    const uint32_t rowIndex = selectFormatRow(descriptor);
    if (rowIndex == 0) {
        Log::getInstance().error("Error: Failed to save image (texture format not supported)\n");
        return false;
    }
    const bool isCube = descriptor.imageType == IMAGE_CUBE;
    uint32_t flags = isCube ? MX2D_FLAG_CUBE : 0;
    if (descriptor.hasSourceHash) {
        flags |= MX2D_FLAG_HAS_HASH;
        std::memcpy(header + kSourceHash, descriptor.sourceHash, sizeof(descriptor.sourceHash));
    }
    // An out-of-range type is written as index 0, which parseHeader turns into the row's default
    // type.
    const bool knownType = uint32_t(descriptor.dataType) < mx2dDataTypeTable.size();
    storeU32(header + kPayloadSize, payloadSize);
    storeU32(header + kWidth, descriptor.width);
    storeU32(header + kHeight, descriptor.height);
    storeU32(header + kDepth, descriptor.depth);
    storeU16(header + kChannels, uint16_t(descriptor.channels));
    storeU16(header + kMipCount, uint16_t(descriptor.mipCount));
    // Cubes always state one layer, matching how parseHeader reads them back.
    storeU32(header + kLayers, isCube ? 1 : descriptor.layers);
    storeU32(header + kFlags, flags);
    for (uint32_t slot = 0; slot < kMx2dSegmentCount; ++slot)
        storeU32(header + kSegmentSizes + 4 * slot, segmentSizes[slot]);
    storeU32(header + kFormatRow, rowIndex);
    // Any origin other than 1 is written as 0, meaning top row first.
    storeU32(header + kOrigin, descriptor.origin == 1 ? 1 : 0);
    storeU32(header + kDataTypeIndex, knownType ? uint32_t(descriptor.dataType) : 0);
    return true;
}

// Validation, compression and header building all finish in memory before the writer opens the
// path, so a bad descriptor never reaches the file system.
bool writeMx2dFile(const std::string& path, const ImageDescriptor& descriptor, const BeforeCommit& beforeCommit)
{
    Log& log = Log::getInstance();
    const uint32_t rowIndex = selectFormatRow(descriptor);
    if (rowIndex == 0) {
        log.error("Error: Failed to save image (texture format not supported)\n");
        return false;
    }
    // The file must read back as this image, with a channel count its format can have.
    const Mx2dFormatRow& row = mx2dFormatTable[rowIndex];
    ImageLayout layout;
    if (!channelsFit(row, descriptor.channels) ||
        !checkImageForWriting(descriptor, row.format, storedType(descriptor, row), layout)) {
        log.error("Error: Image data for '%s' does not match its description.\n", path.c_str());
        return false;
    }

    std::unique_ptr<uint8_t[]> payload;
    uint32_t payloadSize = 0;
    uint32_t segmentSizes[kMx2dSegmentCount] = {};
    uint8_t header[kMx2dHeaderSize] = {};
    storeU32(header, kMagic);
    storeU32(header + 4, kMx2dVersion);
    if (!compressMx2dSegments(descriptor, payload, payloadSize, segmentSizes) ||
        !buildMx2dHeader(descriptor, payloadSize, segmentSizes, header + 8))
        return false;

    // Only a complete write of both blocks followed by a successful commit counts; every other
    // outcome goes through reportWriteFailure, whose result is returned.
    AtomicFileWriter writer(path, beforeCommit);
    if (!writer.open())
        return reportWriteFailure(writer, "mx2d");
    File& file = *writer.file();
    const bool written = file.write(header, sizeof(header)) == int64_t(sizeof(header)) &&
                         file.write(payload.get(), payloadSize) == int64_t(payloadSize);
    return (written && writer.commit()) || reportWriteFailure(writer, "mx2d");
}

bool parseMx2dHeader(const uint8_t* header, bool flip, ImageDescriptor& descriptor, const std::string& path)
{
    // The logging form of the parse: unlike parseMx2dFileHeader, it has no quiet mode.
    return parseHeader(header, flip, descriptor, path, false);
}

// Takes the block after magic and version; hash is left untouched when the flag is clear.
bool getMx2dSourceHash(const uint8_t* header, uint8_t hash[16])
{
    if ((loadU32(header + kFlags) & MX2D_FLAG_HAS_HASH) == 0)
        return false;
    std::memcpy(hash, header + kSourceHash, 16);
    return true;
}

// Size is always set, to the header plus every padded segment, even when false is returned because
// the sum disagrees with the stored payload size. Example: sizes 5, 20, 0 and 0 give 16 + 32 = 48
// payload bytes.
bool getMx2dFileSize(const uint8_t* header, uint64_t& size)
{
    uint64_t payload = 0;
    for (uint32_t slot = 0; slot < kMx2dSegmentCount; ++slot)
        payload += paddedSize(loadU32(header + kSegmentSizes + 4 * slot));
    size = kMx2dHeaderSize + payload;
    return payload == loadU32(header + kPayloadSize);
}

// Segments and sizes are indexed by slot, smallest levels first, as written. Levels and
// expectedSize must match the layout, or nothing is written to output.
bool decompressMx2dSegments(const ImageDescriptor& descriptor, uint8_t* output, uint32_t expectedSize,
                            const uint8_t* const segments[kMx2dSegmentCount],
                            const uint32_t segmentSizes[kMx2dSegmentCount], uint32_t levels)
{
    Log& log = Log::getInstance();
    ImageLayout layout;
    if (!computeImageLayout(descriptor, layout) || layout.levelCount != levels || layout.totalSize != expectedSize) {
        log.error("Error: Failed to decompress image (unexpected buffer size)\n");
        return false;
    }
    const LevelGroups groups = groupLevels(layout);
    for (uint32_t group = 0; group < groups.count; ++group) {
        const uint32_t slot = groups.count - 1 - group;
        // A slot the group count needs must have a segment pointer.
        if (segments[slot] == nullptr) {
            log.error("Error: Failed to decompress image (pSegmentPtrs[i] == NULL)\n");
            return false;
        }
        const uint32_t rawSize = groups.rawSizes[group];
        const uint32_t storedSize = segmentSizes[slot];
        // Refuses the size claim before allocating, using the same rule the header parse applied.
        if (!segmentCanHold(storedSize, rawSize)) {
            log.error("Error: Failed to decompress image (unexpected buffer size)\n");
            return false;
        }
        const uint8_t* raw = segments[slot];
        std::unique_ptr<uint8_t[]> inflated;
        // Unequal sizes mark a deflated group, matching the writer's choice.
        if (storedSize != rawSize) {
            inflated = allocateImageData(rawSize);
            if (!inflated) {
                log.error("Error: Failed to decompress image (out of memory)\n");
                return false;
            }
            // The buffer holds exactly the group: a stream that would give more,
            // or less, fails here.
            uLongf inflatedSize = rawSize;
            if (uncompress(inflated.get(), &inflatedSize, raw, storedSize) != Z_OK || inflatedSize != rawSize) {
                log.error("Error: Failed to decompress image (unexpected buffer size)\n");
                return false;
            }
            raw = inflated.get();
        }
        // Scatters the group back into slice-after-slice order, the inverse of the gather in
        // compressMx2dSegments.
        for (uint32_t slice = 0; slice < layout.sliceCount; ++slice) {
            for (uint32_t level = group; level < (group < 3 ? group + 1 : layout.levelCount); ++level)
                std::memcpy(output + offsetInData(layout, slice, level),
                            raw + offsetInGroup(layout, groups, slice, level), layout.levelSizes[level]);
        }
    }
    return true;
}

// Size bounds the header read and fileSize the segment extents. Quiet suppresses the messages.
// Table is reset first and, on failure, may hold entries up to the first bad slot.
bool parseMx2dFileHeader(const std::string& path, const uint8_t* data, uint64_t size, uint64_t fileSize, bool flip,
                         bool quiet, ImageDescriptor& descriptor, ImageLayout& layout, Mx2dSegmentTable& table)
{
    if (size < kMx2dHeaderSize || loadU32(data) != kMagic)
        return reportReadFailure(quiet, "Error: Invalid texture file '%s' (header ID mismatch)\n", path.c_str());
    // Newer versions pass; only older ones are refused.
    if (loadU32(data + 4) < kMx2dVersion)
        return reportReadFailure(quiet, "Error: Outdated mx2d file '%s'\n", path.c_str());
    const uint8_t* header = data + 8;
    if (!parseHeader(header, flip, descriptor, path, quiet))
        return false;

    // Every size comes from the header: the segments a group needs must lie in
    // the file and be able to hold their groups before anything is allocated.
    bool valid = computeImageLayout(descriptor, layout);
    const LevelGroups groups = valid ? groupLevels(layout) : LevelGroups();
    table = Mx2dSegmentTable();
    table.count = groups.count;
    // Segments start right after the header and follow one another at their padded sizes.
    uint64_t offset = kMx2dHeaderSize;
    for (uint32_t slot = 0; valid && slot < groups.count; ++slot) {
        const uint32_t storedSize = loadU32(header + kSegmentSizes + 4 * slot);
        const uint32_t rawSize = groups.rawSizes[groups.count - 1 - slot];
        // The subtraction keeps offset + storedSize from wrapping, and the loop stops at the first
        // slot that fails.
        valid = offset <= fileSize && storedSize <= fileSize - offset && segmentCanHold(storedSize, rawSize);
        table.offsets[slot] = offset;
        table.sizes[slot] = storedSize;
        // The same rule as segmentCanHold: a size different from the raw size means deflate data.
        table.compressed[slot] = storedSize != rawSize;
        offset += paddedSize(storedSize);
    }
    if (!valid)
        return reportReadFailure(quiet, "Error: Corrupt mx2d file '%s'.\n", path.c_str());
    return true;
}

// Raw segments always pass; deflated ones must open with a zlib header that uncompress will take.
bool mx2dSegmentStartFits(const Mx2dSegmentTable& table, uint32_t slot, const uint8_t* start)
{
    return !table.compressed[slot] || isZlibStreamStart(start, table.sizes[slot]);
}

bool readMx2dImage(const std::string& path, const uint8_t* data, uint32_t size, bool flip, ImageDescriptor& descriptor)
{
    Log& log = Log::getInstance();
    ImageLayout layout;
    Mx2dSegmentTable table;
    if (!parseMx2dFileHeader(path, data, size, size, flip, false, descriptor, layout, table))
        return false;

    // The request is inverted for cube maps and volumes, as the DDS reader does:
    // the conversion asks for them the other way up from 2D images.
    const uint8_t* header = data + 8;
    const bool storedBottomFirst = loadU32(header + kOrigin) != 0;
    const bool invertsRequest = descriptor.imageType == IMAGE_CUBE || descriptor.imageType == IMAGE_3D;
    // Example: stored bottom first with no flip requested gives true for a 2D image, so its levels
    // are flipped; for a cube or volume the inversion makes it false.
    const bool flipLevels = (storedBottomFirst != flip) != invertsRequest;
    const uint32_t rowIndex = loadU32(header + kFormatRow);  // checked by the parser
    // The rows marked not flippable, the PVRTC, EAC, ETC2 and ASTC formats, refuse the flip rather
    // than return the image the wrong way up.
    if (flipLevels && !mx2dFormatTable[rowIndex].flippable) {
        log.error("Error: Failed to load image (vertical flipping for compressed texture not supported)\n");
        return false;
    }

    const uint8_t* segments[kMx2dSegmentCount] = {};
    for (uint32_t slot = 0; slot < table.count; ++slot) {
        segments[slot] = data + table.offsets[slot];
        // What inflating it would say, before anything is allocated.
        if (!mx2dSegmentStartFits(table, slot, segments[slot])) {
            log.error("Error: Failed to decompress image (unexpected buffer size)\n");
            return false;
        }
    }
    // Allocated only after the header, every segment extent and every stream start have been
    // checked.
    std::unique_ptr<uint8_t[]> texels = allocateImageData(layout.totalSize);
    if (!texels) {
        log.error("Error: Not enough memory to load '%s'.\n", path.c_str());
        return false;
    }
    // Rechecks the layout against totalSize and the level count before writing any texel.
    if (!decompressMx2dSegments(descriptor, texels.get(), layout.totalSize, segments, table.sizes, layout.levelCount))
        return false;

    if (flipLevels)
        flipImageLevels(texels.get(), layout, descriptor.format);
    // The descriptor's data is set only on success, so every failure path leaves it as it was.
    descriptor.dataSize = layout.totalSize;
    descriptor.data = std::move(texels);
    return true;
}

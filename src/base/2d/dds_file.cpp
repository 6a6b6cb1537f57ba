/*
 * Reads DDS files into an ImageDescriptor and writes descriptors back as DDS files.
 * parseDdsFileHeader checks the magic and finds the optional DX10 block. parseHeader takes the
 * image type from the caps words and the pixel format from the legacy FourCC table, the DX10 block
 * (layout before format) or the RGB masks. readDdsImage then requires the computed layout to fit
 * in the file before copying and perhaps flipping the texels. buildDdsHeader fills zeroed header
 * blocks, picking the DX10 form when the legacy header cannot name the format, and writeDdsFile
 * streams everything through an atomic writer. A tool marker in reserved word 0 validates the
 * flags in reserved word 2.
 */
#include "base/2d/dds_file.h"

#include <cstring>

#include "base/2d/image_layout.h"
#include "base/bytes/little_endian.h"
#include "base/io/file.h"
#include "base/log/log.h"

namespace {

// Offsets inside the 124-byte header (the file offset minus the 4-byte magic).
enum HeaderOffset : uint32_t {
    kSize = 0,
    kFlags = 4,
    kHeight = 8,
    kWidth = 12,
    kPitchOrLinearSize = 16,
    kDepth = 20,
    kMipMapCount = 24,
    kToolMarker = 28,  // reserved word 0
    kToolFlags = 36,   // reserved word 2
    kSourceHash = 40,  // reserved words 3 to 6
    kPfSize = 72,
    kPfFlags = 76,
    kPfFourCC = 80,
    kPfRGBBitCount = 84,
    kPfRBitMask = 88,
    kPfGBitMask = 92,
    kPfBBitMask = 96,
    kPfABitMask = 100,
    kCaps = 104,
    kCaps2 = 108,
};

// Offsets inside the DX10 extension header.
enum Dx10Offset : uint32_t {
    kDxgiFormat = 0,
    kResourceDimension = 4,
    kMiscFlag = 8,
    kArraySize = 12,
};

constexpr uint32_t kMagic = fourCC("DDS ");
// Magic plus main header: the smallest input parseDdsFileHeader accepts.
constexpr uint32_t kFileHeaderSize = 4 + kDdsHeaderSize;

constexpr uint32_t DDSD_HEADER_FLAGS = 0x21007;  // caps, height, width, pixel format, mipmap count
constexpr uint32_t DDSD_LINEARSIZE = 0x80000;
constexpr uint32_t DDSD_DEPTH = 0x800000;
constexpr uint32_t DDPF_ALPHAPIXELS = 0x1;
constexpr uint32_t DDPF_FOURCC = 0x4;
constexpr uint32_t DDPF_RGB = 0x40;
constexpr uint32_t DDSCAPS_COMPLEX = 0x8;
constexpr uint32_t DDSCAPS_TEXTURE = 0x1000;
constexpr uint32_t DDSCAPS_MIPMAP = 0x400000;
constexpr uint32_t DDSCAPS2_CUBEMAP = 0x200;
constexpr uint32_t DDSCAPS2_FACES = 0xFC00;             // one bit per face, +X to -Z
constexpr uint32_t DDSCAPS2_CUBEMAP_ALLFACES = 0xFE00;  // the cube bit and all six face bits
constexpr uint32_t DDSCAPS2_VOLUME = 0x200000;
constexpr uint32_t DX10_DIMENSION_UNKNOWN = 0;
constexpr uint32_t DX10_DIMENSION_TEXTURE1D = 2;
constexpr uint32_t DX10_DIMENSION_TEXTURE2D = 3;
constexpr uint32_t DX10_DIMENSION_TEXTURE3D = 4;
constexpr uint32_t DX10_MISC_TEXTURECUBE = 0x4;

constexpr uint32_t kFourCCDX10 = fourCC("DX10");

// Rows shared by the reader tables (code to format, channels and type) and the writer's block
// table, where only code and format are used, so the channel and type fields there are 0 and
// UNKNOWN.
struct FormatRow {
    uint32_t code;  // FourCC or dxgiFormat
    ImageFormat format;
    uint32_t channels;
    ImageDataType type;
};

// clang-format off
// The legacy FourCCs the reader takes.
constexpr FormatRow kFourCCRows[] = {
    {fourCC("DXT1"), ImageFormat::BC1,  3, ImageDataType::UNSIGNED_BYTE},
    {fourCC("DXT3"), ImageFormat::BC2,  4, ImageDataType::UNSIGNED_BYTE},
    {fourCC("DXT5"), ImageFormat::BC3,  4, ImageDataType::UNSIGNED_BYTE},
    {fourCC("ATI1"), ImageFormat::BC4,  1, ImageDataType::UNSIGNED_BYTE},
    {fourCC("BC4U"), ImageFormat::BC4,  1, ImageDataType::UNSIGNED_BYTE},
    {fourCC("BC4S"), ImageFormat::BC4S, 1, ImageDataType::SIGNED_BYTE},
    {fourCC("ATI2"), ImageFormat::BC5,  2, ImageDataType::UNSIGNED_BYTE},
    {fourCC("BC5U"), ImageFormat::BC5,  2, ImageDataType::UNSIGNED_BYTE},
    {fourCC("BC5S"), ImageFormat::BC5S, 2, ImageDataType::SIGNED_BYTE},
    {113,            ImageFormat::RGBA, 4, ImageDataType::SIGNED_HALF},   // A16B16G16R16F
    {116,            ImageFormat::RGBA, 4, ImageDataType::SIGNED_FLOAT},  // A32B32G32R32F
};

// The dxgiFormats the reader takes. BC7's channel count depends on the tool marks.
constexpr FormatRow kDxgiRows[] = {
    {2,  ImageFormat::RGBA, 4, ImageDataType::SIGNED_FLOAT},   // R32G32B32A32_FLOAT
    {10, ImageFormat::RGBA, 4, ImageDataType::SIGNED_HALF},    // R16G16B16A16_FLOAT
    {28, ImageFormat::RGBA, 4, ImageDataType::UNSIGNED_BYTE},  // R8G8B8A8_UNORM
    {41, ImageFormat::R,    1, ImageDataType::SIGNED_FLOAT},   // R32_FLOAT
    {49, ImageFormat::RG,   2, ImageDataType::UNSIGNED_BYTE},  // R8G8_UNORM
    {61, ImageFormat::R,    1, ImageDataType::UNSIGNED_BYTE},  // R8_UNORM
    {71, ImageFormat::BC1,  3, ImageDataType::UNSIGNED_BYTE},  // BC1_UNORM
    {74, ImageFormat::BC2,  4, ImageDataType::UNSIGNED_BYTE},  // BC2_UNORM
    {77, ImageFormat::BC3,  4, ImageDataType::UNSIGNED_BYTE},  // BC3_UNORM
    {80, ImageFormat::BC4,  1, ImageDataType::UNSIGNED_BYTE},  // BC4_UNORM
    {81, ImageFormat::BC4S, 1, ImageDataType::SIGNED_BYTE},    // BC4_SNORM
    {83, ImageFormat::BC5,  2, ImageDataType::UNSIGNED_BYTE},  // BC5_UNORM
    {84, ImageFormat::BC5S, 2, ImageDataType::SIGNED_BYTE},    // BC5_SNORM
    {87, ImageFormat::BGRA, 4, ImageDataType::UNSIGNED_BYTE},  // B8G8R8A8_UNORM
    {95, ImageFormat::BC6,  3, ImageDataType::UNSIGNED_HALF},  // BC6H_UF16
    {96, ImageFormat::BC6S, 3, ImageDataType::SIGNED_HALF},    // BC6H_SF16
    {98, ImageFormat::BC7,  3, ImageDataType::UNSIGNED_BYTE},  // BC7_UNORM
};

// The block formats the writer names by dxgiFormat.
constexpr FormatRow kDxgiBlockRows[] = {
    {71, ImageFormat::BC1,  0, ImageDataType::UNKNOWN},
    {77, ImageFormat::BC3,  0, ImageDataType::UNKNOWN},
    {80, ImageFormat::BC4,  0, ImageDataType::UNKNOWN},
    {81, ImageFormat::BC4S, 0, ImageDataType::UNKNOWN},
    {83, ImageFormat::BC5,  0, ImageDataType::UNKNOWN},
    {84, ImageFormat::BC5S, 0, ImageDataType::UNKNOWN},
    {95, ImageFormat::BC6,  0, ImageDataType::UNKNOWN},
    {96, ImageFormat::BC6S, 0, ImageDataType::UNKNOWN},
    {98, ImageFormat::BC7,  0, ImageDataType::UNKNOWN},
};

// Uncompressed data by type and channel count: {dxgiFormat, legacy FourCC} for
// 1, 2 and 4 channels (the legacy half and float FourCCs are written, not read).
struct FloatCodes {
    // The three entries of dxgi and fourCC line up with channelColumn's indices 0, 1 and 2.
    ImageDataType type;
    uint32_t dxgi[3];
    uint32_t fourCC[3];
};
constexpr FloatCodes kFloatCodes[] = {
    {ImageDataType::SIGNED_FLOAT, {41, 16, 2},  {114, 115, 116}},  // R32F, G32R32F, A32B32G32R32F
    {ImageDataType::SIGNED_HALF,  {54, 34, 10}, {111, 112, 113}},  // R16F, G16R16F, A16B16G16R16F
};
// clang-format on

template <size_t N>
const FormatRow* findCode(const FormatRow (&rows)[N], uint32_t code)
{
    // First match wins; findCode is used on kFourCCRows and kDxgiRows, which list each code once.
    for (const FormatRow& row : rows)
        if (row.code == code)
            return &row;
    return nullptr;
}

template <size_t N>
const FormatRow* findFormat(const FormatRow (&rows)[N], ImageFormat format)
{
    // Used by the writer on kDxgiBlockRows, where each format appears once.
    for (const FormatRow& row : rows)
        if (row.format == format)
            return &row;
    return nullptr;
}

// Index of the 1/2/4-channel column; -1 for 3 channels and counts outside 1..4.
int channelColumn(uint32_t channels)
{
    // The float and byte code tables have no 3-channel entry; callers treat -1 as "no code" and
    // refuse or take another path.
    switch (channels) {
    case 1: return 0;
    case 2: return 1;
    case 4: return 2;
    default: return -1;
    }
}

// The position of the lowest set bit; 31 for an empty mask.
uint32_t lowestBit(uint32_t mask) { return mask == 0 ? 31 : uint32_t(__builtin_ctz(mask)); }

// The tool flags word is trusted only when this marker is present, so files from other writers
// never enable those flags.
bool hasToolMarker(const uint8_t* header) { return loadU32(header + kToolMarker) == ddsToolMarker; }

void setFormat(ImageDescriptor& descriptor, ImageFormat format, uint32_t channels, ImageDataType type)
{
    descriptor.format = format;
    descriptor.channels = channels;
    descriptor.dataType = type;
}

// Without DDPF_RGB the layout is chosen by bit count alone: 16 bits with alpha is read as two
// 8-bit channels, 8 bits without alpha as one. With DDPF_RGB only 24-bit RGB/BGR and 32-bit
// RGBA/BGRA with an 8-bit alpha mask are accepted; other layouts are named in the failure message.
bool parseUncompressedFormat(const uint8_t* header, ImageDescriptor& descriptor, const std::string& path, bool quiet)
{
    const uint32_t flags = loadU32(header + kPfFlags);
    const uint32_t bitCount = loadU32(header + kPfRGBBitCount);
    const bool alpha = (flags & DDPF_ALPHAPIXELS) != 0;
    descriptor.dataType = ImageDataType::UNSIGNED_BYTE;

    if ((flags & DDPF_RGB) == 0) {
        // Luminance, alpha-only and similar layouts are read by their bit count alone.
        if (alpha) {
            if (bitCount != 16)
                return reportReadFailure(quiet, "Error: '%s' has unsupported 2 channel pixel format.\n", path.c_str());
            setFormat(descriptor, ImageFormat::RG, 2, ImageDataType::UNSIGNED_BYTE);
            return true;
        }
        if (bitCount != 8)
            return reportReadFailure(quiet, "Error: '%s' has unsupported 1 channel pixel format.\n", path.c_str());
        setFormat(descriptor, ImageFormat::R, 1, ImageDataType::UNSIGNED_BYTE);
        return true;
    }

    // Component order comes from which mask sits lower. Example: the writer's R mask 0xFF (lowest
    // bit 0) and B mask 0xFF0000 (lowest bit 16) give red first, so RGB or RGBA.
    const bool redFirst = lowestBit(loadU32(header + kPfRBitMask)) < lowestBit(loadU32(header + kPfBBitMask));
    if (alpha) {
        descriptor.channels = 4;
        descriptor.format = redFirst ? ImageFormat::RGBA : ImageFormat::BGRA;
        const int alphaBits = __builtin_popcount(loadU32(header + kPfABitMask));
        if (bitCount == 32 && alphaBits == 8)
            return true;
        const char* name = bitCount == 32                     ? "DDS_A2R10G10B10"
                           : bitCount == 16 && alphaBits == 1 ? "DDS_A1R5G5B5"
                           : bitCount == 16                   ? "DDS_A4R4G4B4"
                                                              : "(unknown format)";
        return reportReadFailure(quiet, "Error: '%s' has unsupported pixel format %s.\n", path.c_str(), name);
    }
    descriptor.channels = 3;
    descriptor.format = redFirst ? ImageFormat::RGB : ImageFormat::BGR;
    if (bitCount == 24)
        return true;
    const char* name = bitCount == 32 ? "DDS_X8R8G8B8" : bitCount == 16 ? "DDS_R5G6B5" : "(Unknow RGB format)";
    return reportReadFailure(quiet, "Error: '%s' has unsupported pixel format %s.\n", path.c_str(), name);
}

// The image type and layers the DX10 header adds to those of the main header.
// The structure is refused where the two headers disagree on it or name what
// the descriptor cannot hold; a dimension of 0 leaves it to the main header.
bool parseDx10Layout(const uint8_t* dx10, ImageDescriptor& descriptor, const std::string& path, bool quiet)
{
    const uint32_t arraySize = loadU32(dx10 + kArraySize);
    const uint32_t dimension = loadU32(dx10 + kResourceDimension);
    // The cube flag upgrades only a plain 2D header; a volume keeps its type and is then checked
    // against the dimension below.
    if ((loadU32(dx10 + kMiscFlag) & DX10_MISC_TEXTURECUBE) && descriptor.imageType == IMAGE_2D)
        descriptor.imageType = IMAGE_CUBE;
    if (arraySize == 0)
        return reportReadFailure(quiet, "Error: '%s' has a dx10 array size of 0.\n", path.c_str());
    // Array size above one is accepted only for plain 2D images, so an array of cubes, including
    // one flagged through the misc flag, is refused.
    if (arraySize > 1 && descriptor.imageType != IMAGE_2D)
        return reportReadFailure(quiet, "Error: '%s' is an array of cube maps or volumes, which is not supported.\n",
                                 path.c_str());
    bool matches = true;
    switch (dimension) {
    case DX10_DIMENSION_UNKNOWN: break;
    // A 1D resource is read as a 2D image one texel high.
    case DX10_DIMENSION_TEXTURE1D: matches = descriptor.imageType == IMAGE_2D && descriptor.height == 1; break;
    // A 2D dimension also covers cubes, whose faces are 2D.
    case DX10_DIMENSION_TEXTURE2D: matches = descriptor.imageType != IMAGE_3D; break;
    case DX10_DIMENSION_TEXTURE3D: matches = descriptor.imageType == IMAGE_3D; break;
    default:
        return reportReadFailure(quiet, "Error: '%s' has an unsupported dx10 resource dimension %u.\n", path.c_str(),
                                 dimension);
    }
    if (!matches)
        return reportReadFailure(quiet, "Error: '%s' has a dx10 resource dimension that does not match its header.\n",
                                 path.c_str());
    // An array size of exactly one leaves the type and layer count as the main header set them.
    if (arraySize > 1) {
        descriptor.imageType = IMAGE_2D_ARRAY;
        descriptor.layers = arraySize;
    }
    return true;
}

bool parseDx10Format(const uint8_t* header, const uint8_t* dx10, ImageDescriptor& descriptor, const std::string& path,
                     bool quiet)
{
    // The format comes from kDxgiRows alone; block formats and uncompressed codes outside that
    // table are refused.
    const FormatRow* row = findCode(kDxgiRows, loadU32(dx10 + kDxgiFormat));
    if (row == nullptr)
        return reportReadFailure(quiet, "Error: '%s' has an invalid dx10 format.\n", path.c_str());
    setFormat(descriptor, row->format, row->channels, row->type);
    // BC7 rows say 3 channels. A marked file with the BC7 alpha flag is read as 4, and an unmarked
    // file produces a warning unless quiet is set.
    if (row->format == ImageFormat::BC7) {
        if (!hasToolMarker(header) && !quiet)
            Log::getInstance().warning("Warning: '%s' (BC7) has undefined channel count, assuming 3 channels.\n",
                                       path.c_str());
        else if (loadU32(header + kToolFlags) & DDS_TOOL_BC7_ALPHA)
            descriptor.channels = 4;
    }
    return true;
}

// The tool flags that apply: those of a file with the marker, 0 otherwise.
uint32_t toolFlags(const uint8_t* header) { return hasToolMarker(header) ? loadU32(header + kToolFlags) : 0; }

// A DX10 block follows the main header only when the FourCC flag is set and the code is "DX10".
bool hasDx10Header(const uint8_t* header)
{
    return (loadU32(header + kPfFlags) & DDPF_FOURCC) && loadU32(header + kPfFourCC) == kFourCCDX10;
}

bool parseHeader(const uint8_t* header, const uint8_t* dx10, bool flip, ImageDescriptor& descriptor,
                 const std::string& path, bool quiet)
{
    const uint32_t caps = loadU32(header + kCaps);
    const uint32_t caps2 = loadU32(header + kCaps2);
    const uint32_t mipMapCount = loadU32(header + kMipMapCount);

    descriptor.origin = flip ? 1 : 0;
    descriptor.isTextureFile = 1;
    // The header counts the base level, so a count of N gives N - 1 extra levels; without the
    // mipmap cap, or with a count of 0, there are none. The writer stores mipCount + 1 to match.
    descriptor.mipCount = (caps & DDSCAPS_MIPMAP) && mipMapCount > 0 ? mipMapCount - 1 : 0;
    descriptor.width = loadU32(header + kWidth);
    descriptor.height = loadU32(header + kHeight);

    // The structure sizes (124 and 32) are not read: every field lies at a
    // fixed place whatever they say.
    descriptor.imageType = (caps & DDSCAPS_COMPLEX) && (caps2 & DDSCAPS2_CUBEMAP) ? IMAGE_CUBE : IMAGE_2D;
    // A cube map has six faces. No face bits at all is taken as six, as older
    // writers meant it; a partial cube holds fewer faces than would be read.
    const uint32_t faces = caps2 & DDSCAPS2_FACES;
    if (descriptor.imageType == IMAGE_CUBE && faces != 0 && faces != DDSCAPS2_FACES)
        return reportReadFailure(quiet, "Error: '%s' is a cube map without all six faces, which is not supported.\n",
                                 path.c_str());
    const uint32_t depth = loadU32(header + kDepth);
    // The volume bit wins over the cube test above whenever depth is non-zero; a depth of 0 leaves
    // the image 2D or cube.
    if ((caps2 & DDSCAPS2_VOLUME) && depth > 0) {
        descriptor.imageType = IMAGE_3D;
        descriptor.depth = depth;
    }

    bool parsed = true;
    if (loadU32(header + kPfFlags) & DDPF_FOURCC) {
        // Defaults for the FourCC path; every branch that succeeds overwrites them with its own
        // format.
        descriptor.channels = 4;
        descriptor.dataType = ImageDataType::UNSIGNED_BYTE;
        const uint32_t code = loadU32(header + kPfFourCC);
        if (code == kFourCCDX10) {
            // Layout is parsed before format, so a refused layout stops before the format table is
            // consulted.
            parsed = parseDx10Layout(dx10, descriptor, path, quiet) &&
                     parseDx10Format(header, dx10, descriptor, path, quiet);
        } else if (const FormatRow* row = findCode(kFourCCRows, code)) {
            setFormat(descriptor, row->format, row->channels, row->type);
        } else {
            parsed = reportReadFailure(
                quiet, "Error: '%s' has an invalid dxt format, only BC1, BC2 BC3, BC4 and BC5 are support.\n",
                path.c_str());
        }
    } else {
        parsed = parseUncompressedFormat(header, descriptor, path, quiet);
    }
    if (!parsed)
        return false;

    // Keep-top-mip is honoured only in marked files, because toolFlags yields 0 otherwise.
    if (toolFlags(header) & DDS_TOOL_KEEP_TOP_MIP)
        descriptor.keepTopMip = 1;
    return true;
}

// A short write counts as failure: success needs the reported count to equal the requested size.
bool writeAll(File& file, const void* bytes, uint64_t size) { return file.write(bytes, size) == int64_t(size); }

}  // namespace

bool parseDdsHeader(const uint8_t* header, const uint8_t* dx10, bool flip, ImageDescriptor& descriptor,
                    const std::string& path)
{
    // Always reports failures; the caller supplies both header pointers, and dx10 is read only
    // when the FourCC says DX10.
    return parseHeader(header, dx10, flip, descriptor, path, false);
}

bool getDdsSourceHash(const uint8_t* header, uint8_t hash[16])
{
    // Requires the marker and the hash flag; the 16 bytes are reserved words 3 to 6.
    if ((toolFlags(header) & DDS_TOOL_HAS_HASH) == 0)
        return false;
    std::memcpy(hash, header + kSourceHash, 16);
    return true;
}

bool parseDdsFileHeader(const std::string& path, const uint8_t* data, uint64_t size, bool flip, bool quiet,
                        ImageDescriptor& descriptor, ImageLayout& layout, uint32_t& dataStart)
{
    // Size is checked before the magic is loaded, so a file shorter than the headers is never read
    // past its end.
    if (size < kFileHeaderSize || loadU32(data) != kMagic)
        return reportReadFailure(quiet, "Error: Invalid dds file '%s'\n", path.c_str());
    const uint8_t* header = data + 4;
    // A zeroed block is passed to parseHeader when the file has no DX10 header; it is read only on
    // the DX10 path, which this branch never takes.
    static const uint8_t kNoDx10[kDdsDx10HeaderSize] = {};
    const uint8_t* dx10 = kNoDx10;
    dataStart = kFileHeaderSize;
    if (hasDx10Header(header)) {
        // The subtraction cannot wrap: size was already checked to be at least kFileHeaderSize.
        if (size - kFileHeaderSize < kDdsDx10HeaderSize)
            return reportReadFailure(quiet, "Error: Invalid dx10 dds file '%s'\n", path.c_str());
        dx10 = data + kFileHeaderSize;
        dataStart += kDdsDx10HeaderSize;
    }
    if (!parseHeader(header, dx10, flip, descriptor, path, quiet))
        return false;
    // The layout is derived from the parsed descriptor, so sizes come only from header fields.
    if (!computeImageLayout(descriptor, layout))
        return reportReadFailure(quiet, "Error: Corrupt dds image file '%s'.\n", path.c_str());
    return true;
}

bool readDdsImage(const std::string& path, const uint8_t* data, uint32_t size, bool flip, ImageDescriptor& descriptor)
{
    Log& log = Log::getInstance();
    // Every size comes from the header: the layout checks them and the file
    // must hold the whole block before anything is allocated.
    ImageLayout layout;
    uint32_t dataStart = 0;
    if (!parseDdsFileHeader(path, data, size, flip, false, descriptor, layout, dataStart))
        return false;
    // dataStart never exceeds size after a successful parse, so the remaining byte count is exact;
    // trailing bytes beyond the layout are ignored.
    if (layout.totalSize > size - dataStart) {
        log.error("Error: Corrupt dds image file '%s'.\n", path.c_str());
        return false;
    }
    std::unique_ptr<uint8_t[]> texels = allocateImageData(layout.totalSize);
    if (!texels) {
        log.error("Error: Not enough memory to load '%s'.\n", path.c_str());
        return false;
    }

    // Cube faces and volumes are stored the other way up from 2D images.
    const bool inverted = descriptor.imageType == IMAGE_CUBE || descriptor.imageType == IMAGE_3D;
    const uint32_t flags = toolFlags(data + 4);
    // Flip when the requested orientation and the stored one differ, unless the tool flags forbid
    // it. Example: flip requested on a 2D image flips; on a cube it does not; no flip on a cube
    // does.
    const bool flipLevels = (flip != inverted) && (flags & DDS_TOOL_NO_FLIP) == 0;

    std::memcpy(texels.get(), data + dataStart, layout.totalSize);
    if (flipLevels)
        flipImageLevels(texels.get(), layout, descriptor.format);
    descriptor.dataSize = layout.totalSize;
    descriptor.data = std::move(texels);
    // Set again after the data is attached, repeating what parseHeader wrote.
    descriptor.origin = flip ? 1 : 0;
    return true;
}

// Stores only the fields it needs, so header and dx10 must arrive zeroed, as writeDdsFile provides
// them. On false the blocks may be partly written and must not be used.
bool buildDdsHeader(const ImageDescriptor& descriptor, uint8_t* header, uint8_t* dx10, bool& needDx10)
{
    const ImageFormat format = descriptor.format;
    const ImageDataType type = descriptor.dataType;
    const uint32_t channels = descriptor.channels;
    const bool isCube = descriptor.imageType == IMAGE_CUBE;
    const bool is3D = descriptor.imageType == IMAGE_3D;
    const bool isBlock = format != ImageFormat::R11G11B10 && getFormatComponents(format) == 0;

    // DX10 is needed for arrays, for 1- and 2-channel byte data, and for BC6, BC7 and BGRA, which
    // the legacy header cannot express here.
    needDx10 = descriptor.imageType == IMAGE_2D_ARRAY || (type == ImageDataType::UNSIGNED_BYTE && channels <= 2) ||
               format == ImageFormat::BC6 || format == ImageFormat::BC6S || format == ImageFormat::BC7 ||
               format == ImageFormat::BGRA;
    if (descriptor.imageType == IMAGE_2D_ARRAY && descriptor.layers < 2)
        return false;

    const bool linearSize = format == ImageFormat::BC1 || format == ImageFormat::BC3;
    storeU32(header + kSize, kDdsHeaderSize);
    storeU32(header + kFlags, DDSD_HEADER_FLAGS | (linearSize ? DDSD_LINEARSIZE : 0) | (is3D ? DDSD_DEPTH : 0));
    storeU32(header + kHeight, descriptor.height);
    storeU32(header + kWidth, descriptor.width);
    if (linearSize) {
        const uint64_t blockBytes = format == ImageFormat::BC1 ? 8 : 16;
        // Linear size is whole 4 x 4 blocks times block bytes. Example: BC1 at 256 x 128 gives 8 *
        // 32 * 64 = 16384.
        storeU32(header + kPitchOrLinearSize, uint32_t(blockBytes * (descriptor.height / 4) * (descriptor.width / 4)));
    }
    storeU32(header + kDepth, is3D ? descriptor.depth : 0);
    storeU32(header + kMipMapCount, descriptor.mipCount + 1);
    storeU32(header + kPfSize, 32);
    storeU32(header + kCaps,
             DDSCAPS_TEXTURE | (descriptor.mipCount > 0 ? DDSCAPS_MIPMAP : 0) | (isCube || is3D ? DDSCAPS_COMPLEX : 0));
    // Cubes are always written with all six face bits, so the reader's partial-cube refusal never
    // fires on these files.
    storeU32(header + kCaps2, isCube ? DDSCAPS2_CUBEMAP_ALLFACES : is3D ? DDSCAPS2_VOLUME : 0);

    uint32_t toolFlagsWord = 0;
    if (descriptor.keepTopMip)
        toolFlagsWord |= DDS_TOOL_KEEP_TOP_MIP;
    // The hash is stored in reserved words 3 to 6 but only counts once the marker is written at
    // the end.
    if (descriptor.hasSourceHash) {
        toolFlagsWord |= DDS_TOOL_HAS_HASH;
        std::memcpy(header + kSourceHash, descriptor.sourceHash, sizeof(descriptor.sourceHash));
    }

    const int column = channelColumn(channels);
    if (needDx10) {
        uint32_t dxgiFormat = 0;
        // Block formats take their code from kDxgiBlockRows; a block format missing there, or a
        // 3-channel uncompressed image, is refused.
        if (const FormatRow* row = findFormat(kDxgiBlockRows, format)) {
            dxgiFormat = row->code;
        } else if (isBlock || column < 0) {
            return false;
        } else if (type == ImageDataType::UNSIGNED_BYTE) {
            // Byte codes in column order (1, 2, 4 channels); 4 channels choose BGRA or RGBA by the
            // descriptor's format.
            const uint32_t byteCodes[3] = {61, 49, format == ImageFormat::BGRA ? 87u : 28u};
            dxgiFormat = byteCodes[column];
        } else {
            for (const FloatCodes& codes : kFloatCodes)
                if (codes.type == type)
                    dxgiFormat = codes.dxgi[column];
            // A data type absent from kFloatCodes leaves the code 0 and is refused.
            if (dxgiFormat == 0)
                return false;
        }
        if (format == ImageFormat::BC7 && channels == 4)
            toolFlagsWord |= DDS_TOOL_BC7_ALPHA;
        storeU32(header + kPfFlags, DDPF_FOURCC);
        storeU32(header + kPfFourCC, kFourCCDX10);
        storeU32(dx10 + kDxgiFormat, dxgiFormat);
        storeU32(dx10 + kResourceDimension, is3D ? DX10_DIMENSION_TEXTURE3D : DX10_DIMENSION_TEXTURE2D);
        // Readers that follow the DX10 header alone know a cube by this flag.
        storeU32(dx10 + kMiscFlag, isCube ? DX10_MISC_TEXTURECUBE : 0);
        storeU32(dx10 + kArraySize, descriptor.layers);
    } else if (format == ImageFormat::BC1 || format == ImageFormat::BC3) {
        storeU32(header + kPfFlags, DDPF_FOURCC);
        storeU32(header + kPfFourCC, format == ImageFormat::BC1 ? fourCC("DXT1") : fourCC("DXT5"));
    } else if (isBlock) {
        return false;
    } else if (type == ImageDataType::UNSIGNED_BYTE && (channels == 4 || channels == 3)) {
        // Masks in texel order, so that BGR data reads back as BGR.
        const bool blueFirst = format == ImageFormat::BGR || format == ImageFormat::BGRA;
        storeU32(header + kPfFlags, channels == 4 ? DDPF_RGB | DDPF_ALPHAPIXELS : DDPF_RGB);
        // 3 channels give 24 bits and 4 give 32, the two layouts parseUncompressedFormat accepts.
        storeU32(header + kPfRGBBitCount, channels * 8);
        storeU32(header + kPfRBitMask, blueFirst ? 0xFF0000 : 0xFF);
        storeU32(header + kPfGBitMask, 0xFF00);
        storeU32(header + kPfBBitMask, blueFirst ? 0xFF : 0xFF0000);
        storeU32(header + kPfABitMask, channels == 4 ? 0xFF000000 : 0);
    } else {
        uint32_t code = 0;
        // Float and half data use the legacy FourCCs by channel column; 3 channels or an unlisted
        // type find no code and are refused.
        for (const FloatCodes& codes : kFloatCodes)
            if (codes.type == type && column >= 0)
                code = codes.fourCC[column];
        if (code == 0)
            return false;
        storeU32(header + kPfFlags, DDPF_FOURCC);
        storeU32(header + kPfFourCC, code);
    }

    // The marker goes with any of the flags the system writes.
    if (toolFlagsWord != 0) {
        storeU32(header + kToolMarker, ddsToolMarker);
        storeU32(header + kToolFlags, toolFlagsWord);
    }
    return true;
}

bool writeDdsFile(const std::string& path, const ImageDescriptor& descriptor, const BeforeCommit& beforeCommit)
{
    uint8_t header[kDdsHeaderSize] = {};
    uint8_t dx10[kDdsDx10HeaderSize] = {};
    bool needDx10 = false;
    // Header building comes first, so an unsupported descriptor fails before any check of its data
    // or any file is opened.
    if (!buildDdsHeader(descriptor, header, dx10, needDx10))
        return false;
    ImageLayout layout;
    // Confirms the data matches the descriptor before anything is opened; the computed layout is
    // not used afterwards.
    if (!checkImageForWriting(descriptor, descriptor.format, descriptor.dataType, layout)) {
        Log::getInstance().error("Error: Image data for '%s' does not match its description.\n", path.c_str());
        return false;
    }

    AtomicFileWriter writer(path, beforeCommit);
    if (!writer.open())
        return reportWriteFailure(writer, "dds");
    File& file = *writer.file();
    uint8_t magic[4];
    storeU32(magic, kMagic);
    // Order matters: magic, main header, DX10 block only when chosen, then the texels as stored.
    // The && chain stops at the first short write.
    const bool written = writeAll(file, magic, sizeof(magic)) && writeAll(file, header, sizeof(header)) &&
                         (!needDx10 || writeAll(file, dx10, sizeof(dx10))) &&
                         writeAll(file, descriptor.data.get(), descriptor.dataSize);
    // Commit happens only after every write succeeded; otherwise the failure is reported and its
    // result returned.
    return (written && writer.commit()) || reportWriteFailure(writer, "dds");
}

#include "base/2d/image_file.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "base/2d/dds_file.h"
#include "base/2d/hdr_file.h"
#include "base/2d/image_layout.h"
#include "base/2d/jpeg_file.h"
#include "base/2d/mx2d_file.h"
#include "base/2d/png_file.h"
#include "base/bytes/little_endian.h"
#include "base/io/file.h"
#include "base/io/string_util.h"
#include "base/log/log.h"
#include "base/platform/os_file.h"

namespace {

constexpr uint32_t kDdsArchitectureId = 1;
constexpr uint32_t kDdsMinimumSize = 128;
constexpr uint32_t kMx2dMinimumSize = 76;
constexpr uint32_t kJpegMinimumSize = 26;
constexpr uint32_t kJpegScanOffsets = 16;
constexpr uint32_t kMaxFileSize = 0x7FFFFFFF;

// The first occurrence of text in [begin, end), or null.
const uint8_t* findText(const uint8_t* begin, const uint8_t* end, const char* text)
{
    const size_t length = strlen(text);
    for (const uint8_t* p = begin; size_t(end - p) >= length; ++p)
        if (std::memcmp(p, text, length) == 0)
            return p;
    return nullptr;
}

// Only the first FF D8 FF E0 or FF D8 FF E1 sequence within the first 19 bytes is judged.
bool isJpeg(const uint8_t* data, uint32_t size)
{
    if (size < kJpegMinimumSize)
        return false;
    for (uint32_t s = 0; s < kJpegScanOffsets; ++s) {
        if (data[s] != 0xFF || data[s + 1] != 0xD8 || data[s + 2] != 0xFF)
            continue;
        if (data[s + 3] == 0xE0)
            return std::memcmp(data + s + 6, "JFIF", 4) == 0;
        if (data[s + 3] == 0xE1)
            return std::memcmp(data + s + 6, "Exif", 4) == 0;
    }
    return false;
}

// The data as text: up to its first zero byte.
bool isRadianceHdr(const uint8_t* data, uint32_t size)
{
    const void* zero = std::memchr(data, 0, size);
    const uint8_t* end = zero ? static_cast<const uint8_t*>(zero) : data + size;
    if (!findText(data, end, "#?RADIANCE") && !findText(data, end, "#?RGBE"))
        return false;
    const uint8_t* minusY = findText(data, end, "-Y ");
    return minusY != nullptr && findText(minusY, end, "+X ") != nullptr;
}

// How much of a target's start was read: all that was asked for, less at the
// end of the file, or nothing because the read failed.
enum class ReadResult { whole, partial, failed };

ReadResult readStart(NativeFile& file, void* buffer, uint32_t size, uint32_t& count)
{
    const int64_t read = file.read(buffer, size);
    count = read > 0 ? uint32_t(read) : 0;
    if (read < 0)
        return ReadResult::failed;
    return count == size ? ReadResult::whole : ReadResult::partial;
}

// The one line for a target that is there but cannot be read.
TargetHeader reportUnreadable(const std::string& path, int error)
{
    Log::getInstance().error("Error: Can't read the target file '%s' (%s).\n", path.c_str(),
                             osErrorText(error).c_str());
    return TargetHeader::unreadable;
}

// A file of either container's kind: its magic and its whole fixed header.
bool isDdsStart(const uint8_t* start, uint32_t count)
{
    return count >= 4 + kDdsHeaderSize && std::memcmp(start, "DDS ", 4) == 0;
}

bool isMx2dStart(const uint8_t* start, uint32_t count)
{
    return count >= kMx2dHeaderSize && std::memcmp(start, "MX2D", 4) == 0;
}

// A texture of the other container in the target's place is another tool's,
// whatever marks it carries: a conversion never writes that container under
// this name, so it is protected and listed like any foreign texture.
TargetHeader foreignTexture(bool& generated)
{
    generated = false;
    return TargetHeader::texture;
}

// A file of the kind is one with the magic and the whole fixed header: shorter
// ones fail silently when quiet, as no texture at all. The marks lie at fixed
// places of that header, so a file is told ours or another tool's whatever its
// pixel format. Only a file of ours is checked further when asked (whole): its
// headers must read, quietly, and describe the file's size.
TargetHeader readDdsHashInfo(NativeFile& file, const std::string& path, bool quiet, bool whole, bool& generated,
                             uint8_t hash[16])
{
    Log& log = Log::getInstance();
    // The magic, the header and the DX10 header a header may announce.
    uint8_t start[4 + kDdsHeaderSize + kDdsDx10HeaderSize];
    uint32_t count = 0;
    if (readStart(file, start, sizeof(start), count) == ReadResult::failed)
        return reportUnreadable(path, file.getLastError());
    if (isMx2dStart(start, count))
        return foreignTexture(generated);
    if (count < 4 || std::memcmp(start, "DDS ", 4) != 0) {
        if (!quiet)
            log.error("Error: Invalid dds banner for file '%s'\n", path.c_str());
        return TargetHeader::notTexture;
    }
    if (count < 4 + kDdsHeaderSize) {
        if (!quiet)
            log.error("Error: Invalid dds header for file '%s'\n", path.c_str());
        return TargetHeader::notTexture;
    }
    generated = getDdsSourceHash(start + 4, hash);
    if (!generated || !whole)
        return TargetHeader::texture;
    ImageDescriptor descriptor;
    ImageLayout layout;
    uint32_t dataStart = 0;
    if (!parseDdsFileHeader(path, start, count, false, true, descriptor, layout, dataStart) ||
        file.getSize() != int64_t(dataStart) + int64_t(layout.totalSize)) {
        generated = false;
        return TargetHeader::damaged;
    }
    return TargetHeader::texture;
}

TargetHeader readMx2dHashInfo(NativeFile& file, const std::string& path, bool quiet, bool whole, bool& generated,
                              uint8_t hash[16])
{
    // Long enough to tell a DDS file too.
    uint8_t header[kMx2dHeaderSize > 4 + kDdsHeaderSize ? kMx2dHeaderSize : 4 + kDdsHeaderSize];
    uint32_t count = 0;
    if (readStart(file, header, sizeof(header), count) == ReadResult::failed)
        return reportUnreadable(path, file.getLastError());
    if (isDdsStart(header, count))
        return foreignTexture(generated);
    if (!isMx2dStart(header, count)) {
        if (!quiet)
            Log::getInstance().error("Error: Invalid mx2d file '%s'\n", path.c_str());
        return TargetHeader::notTexture;
    }
    generated = getMx2dSourceHash(header + 8, hash);
    if (!generated || !whole)
        return TargetHeader::texture;
    // The sizes the header states must agree with each other and with the
    // file, and each segment must be able to be what it claims: from the header
    // and the first bytes of the segments, without inflating them.
    ImageDescriptor descriptor;
    ImageLayout layout;
    Mx2dSegmentTable table;
    uint64_t size = 0;
    const int64_t fileSize = file.getSize();
    bool valid = fileSize >= 0 && getMx2dFileSize(header + 8, size) && uint64_t(fileSize) == size &&
                 parseMx2dFileHeader(path, header, kMx2dHeaderSize, size, false, true, descriptor, layout, table);
    for (uint32_t slot = 0; valid && slot < table.count; ++slot) {
        uint8_t segmentStart[2] = {};
        const uint32_t want = table.sizes[slot] < 2 ? table.sizes[slot] : 2;
        if (!file.seek(table.offsets[slot]) || readStart(file, segmentStart, want, count) == ReadResult::failed)
            return reportUnreadable(path, file.getLastError());
        valid = count == want && mx2dSegmentStartFits(table, slot, segmentStart);
    }
    if (!valid) {
        generated = false;
        return TargetHeader::damaged;
    }
    return TargetHeader::texture;
}

// Only "no such file" is missing. A folder is told apart: nothing written can
// take its place. Anything else that stands there and is no regular file (a
// FIFO, a link that leads nowhere or to a folder) is no texture; one that is
// there but cannot be opened, or cannot be looked at, is unreadable.
TargetHeader classifyUnopened(const std::string& path, int openError)
{
    int error = 0;
    switch (osGetEntryType(path, error)) {
    case OsEntryType::missing: return TargetHeader::missing;
    case OsEntryType::file:
        // Gone when it was opened and back since: as it was then.
        return openError == ENOENT ? TargetHeader::missing : reportUnreadable(path, openError);
    case OsEntryType::directory: return TargetHeader::folder;
    case OsEntryType::directoryLink:
    case OsEntryType::other:
    case OsEntryType::danglingLink: return TargetHeader::notTexture;
    case OsEntryType::unknown: break;
    }
    return reportUnreadable(path, error);
}

TargetHeader readHashInfo(const std::string& path, uint32_t architectureId, bool quiet, bool whole, bool& generated,
                          uint8_t hash[16])
{
    // The target itself, exactly as named: no loader and no letter-case fallback.
    NativeFile file;
    const bool opened = file.open(path, FILE_READ, false);
    const TargetHeader unopened = opened ? TargetHeader::texture : classifyUnopened(path, file.getLastError());
    if (unopened == TargetHeader::missing)
        return unopened;
    generated = false;  // for anything there
    if (!opened)
        return unopened;
    uint8_t stored[16];
    const TargetHeader result = architectureId == kDdsArchitectureId
                                    ? readDdsHashInfo(file, path, quiet, whole, generated, stored)
                                    : readMx2dHashInfo(file, path, quiet, whole, generated, stored);
    file.close();
    if (generated)
        std::memcpy(hash, stored, sizeof(stored));
    return result;
}

}  // namespace

ImageFileType detectImageType(const uint8_t* data, uint32_t size)
{
    if (size >= kDdsMinimumSize && std::memcmp(data, "DDS ", 4) == 0)
        return IMAGE_FILE_DDS;
    if (size >= kMx2dMinimumSize && std::memcmp(data, "MX2D", 4) == 0)
        return IMAGE_FILE_MX2D;
    if (hasPngSignature(data, size))
        return IMAGE_FILE_PNG;
    if (isJpeg(data, size))
        return IMAGE_FILE_JPEG;
    if (isRadianceHdr(data, size))
        return IMAGE_FILE_HDR;
    return IMAGE_FILE_UNKNOWN;
}

bool decodeImage(const std::string& path, const uint8_t* data, uint32_t size, bool flip, ImageDescriptor& descriptor)
{
    switch (detectImageType(data, size)) {
    case IMAGE_FILE_DDS: return readDdsImage(path, data, size, flip, descriptor);
    case IMAGE_FILE_MX2D: return readMx2dImage(path, data, size, flip, descriptor);
    case IMAGE_FILE_PNG: return readPng(path, data, size, flip, descriptor);
    case IMAGE_FILE_JPEG: return readJpeg(path, data, size, flip, descriptor);
    case IMAGE_FILE_HDR: return readHdr(path, data, size, flip, descriptor);
    case IMAGE_FILE_UNKNOWN: break;
    }
    return false;
}

LoadedImage loadImageFile(const std::string& path, bool flip, int* error)
{
    int failure = 0;
    if (error == nullptr)
        error = &failure;
    *error = 0;
    LoadedImage image;
    ImageDescriptor descriptor;
    std::unique_ptr<File> file = FileSystem::getInstance().openFile(path, FILE_READ, error);
    if (!file)
        return image;
    const int64_t size = file->getSize();
    if (size < 1 || size > kMaxFileSize)
        return image;
    std::unique_ptr<uint8_t[]> bytes = allocateImageData(uint64_t(size));
    if (!bytes)
        return image;
    if (file->read(bytes.get(), uint64_t(size)) != size) {
        *error = file->getLastError();
        return image;
    }
    file.reset();
    if (decodeImage(path, bytes.get(), uint32_t(size), flip, descriptor))
        image.assign(descriptor);
    return image;
}

bool saveImageFile(const std::string& path, ImageDescriptor& descriptor, const BeforeCommit& beforeCommit)
{
    // Only the file name's last extension counts: a folder such as "ui.png_parts/"
    // or a name such as "rock.png.dds" must not send a texture to the PNG writer.
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    const bool inName = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    const std::string extension = inName ? toLowerAscii(path.substr(dot)) : std::string();
    if (extension == ".png")
        return writePng(path, descriptor, beforeCommit);
    if (extension == ".jpg")
        return writeJpeg(path, descriptor, beforeCommit);
    if (extension == ".dds")
        return writeDdsFile(path, descriptor, beforeCommit);
    if (isMx2dExtension(path))
        return writeMx2dFile(path, descriptor, beforeCommit);
    if (extension == ".hdr")
        return writeHdr(path, descriptor, beforeCommit);
    Log::getInstance().error("Error: Can't save image file '%s'. Format is not supported.\n", path.c_str());
    return false;
}

bool readTextureHashInfo(const std::string& path, uint32_t architectureId, bool& generated, uint8_t hash[16])
{
    return readTextureHeader(path, architectureId, generated, hash) == TargetHeader::texture;
}

TargetHeader readTextureHeader(const std::string& path, uint32_t architectureId, bool& generated, uint8_t hash[16])
{
    return readHashInfo(path, architectureId, false, false, generated, hash);
}

TargetHeader probeTextureTarget(const std::string& path, uint32_t architectureId, bool& generated, uint8_t hash[16])
{
    return readHashInfo(path, architectureId, true, true, generated, hash);
}

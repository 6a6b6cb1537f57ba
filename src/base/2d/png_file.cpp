#include "base/2d/png_file.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <new>

#include "base/2d/image_layout.h"
#include "base/bytes/size_math.h"
#include "base/io/file.h"
#include "base/log/log.h"

namespace {

// Deflate never expands its input more than 1032 times (a 258-byte match in two bits).
constexpr uint64_t kMaxDeflateRatio = 1032;

constexpr uint32_t kOutputBlockSize = 0x20000;

// What the file's header chunk promises, checked before libpng is involved.
struct PngHeader {
    uint32_t width = 0;
    uint32_t height = 0;
};

uint32_t readBigEndian32(const uint8_t* bytes)
{
    return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
}

// libpng reads every chunk before the image data whole, and allocates a
// chunk's declared length before it reads the chunk: one that claims more than
// the file holds would cost megabytes for a few bytes, and fail anyway.
bool chunksBeforeTheImageDataFit(const uint8_t* data, uint32_t size)
{
    uint32_t offset = 8;
    while (size - offset >= 8 && memcmp(data + offset + 4, "IDAT", 4) != 0) {
        const uint32_t length = readBigEndian32(data + offset);
        if (length > size - offset - 8 || size - offset - 8 - length < 4)
            return false;
        offset += 12 + length;
    }
    return true;
}

// The IHDR chunk must come first. Its texels, at their stored bit depth, must
// fit in what the rest of the file can inflate to.
bool parsePngHeader(const uint8_t* data, uint32_t size, PngHeader& header, const char*& reason)
{
    if (size < 8 + 8 + 13 || readBigEndian32(data + 8) != 13 || memcmp(data + 12, "IHDR", 4) != 0) {
        reason = "no header chunk";
        return false;
    }
    const uint8_t* ihdr = data + 16;
    const uint32_t width = readBigEndian32(ihdr);
    const uint32_t height = readBigEndian32(ihdr + 4);
    const uint32_t bitDepth = ihdr[8];
    // Channels and the bit depths allowed, as bits 1, 2, 4, 8 and 16, by colour type.
    uint32_t channels = 0;
    uint32_t depths = 0;
    switch (ihdr[9]) {
    case PNG_COLOR_TYPE_GRAY:
        channels = 1;
        depths = 1 | 2 | 4 | 8 | 16;
        break;
    case PNG_COLOR_TYPE_RGB:
        channels = 3;
        depths = 8 | 16;
        break;
    case PNG_COLOR_TYPE_PALETTE:
        channels = 1;
        depths = 1 | 2 | 4 | 8;
        break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        channels = 2;
        depths = 8 | 16;
        break;
    case PNG_COLOR_TYPE_RGB_ALPHA:
        channels = 4;
        depths = 8 | 16;
        break;
    default: reason = "an unknown colour type"; return false;
    }
    if (bitDepth > 16 || (depths & bitDepth) == 0 || (bitDepth & (bitDepth - 1)) != 0) {
        reason = "a bit depth the colour type does not have";
        return false;
    }
    if (width == 0 || height == 0) {
        reason = "the image has no texels";
        return false;
    }
    // Cannot overflow: each factor is below 2^32, the product saturates.
    const uint64_t storedBits = mulSaturated(mulSaturated(mulSaturated(width, height), channels), bitDepth);
    if (storedBits / 8 > mulSaturated(size, kMaxDeflateRatio)) {
        reason = "the file is too short for its size";
        return false;
    }
    if (!chunksBeforeTheImageDataFit(data, size)) {
        reason = "a chunk runs past the end of the file";
        return false;
    }
    header.width = width;
    header.height = height;
    return true;
}

// libpng's own allocations during a read: rows, zlib state, chunk data (no more
// than the file holds) and inflated text (at most 8 MB by libpng's limit). It
// allocates a chunk's declared length even when it has refused the chunk as too
// large, so anything beyond this bound comes from a forged length.
constexpr uint64_t kLibpngWorkingMemory = 16u << 20;

struct PngMemoryLimit {
    uint64_t largest = 0;  // bytes in one allocation; 0 for no limit
};

void* pngMallocCallback(png_structp png, png_alloc_size_t size)
{
    const PngMemoryLimit* limit = static_cast<const PngMemoryLimit*>(png_get_mem_ptr(png));
    if (limit && limit->largest != 0 && size > limit->largest)
        return nullptr;
    return new (std::nothrow) uint8_t[size];
}

void pngFreeCallback(png_structp, png_voidp memory) { delete[] static_cast<uint8_t*>(memory); }

// Messages of one read or write name its file.
struct PngMessages {
    const char* path;
    const char* action;  // "Invalid png file" or "Can't write png file"
};

[[noreturn]] void pngErrorCallback(png_structp png, png_const_charp message)
{
    const PngMessages* messages = static_cast<const PngMessages*>(png_get_error_ptr(png));
    Log::getInstance().error("Error: %s '%s': %s.\n", messages->action, messages->path, message);
    png_longjmp(png, 1);
}

void pngWarningCallback(png_structp png, png_const_charp message)
{
    const PngMessages* messages = static_cast<const PngMessages*>(png_get_error_ptr(png));
    Log::getInstance().warning("Warning: libpng: %s in '%s'.\n", message, messages->path);
}

// ---- Reading ----------------------------------------------------------------

struct PngMemorySource {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    uint32_t offset = 8;  // the signature is checked before libpng starts
};

void pngReadCallback(png_structp png, png_bytep destination, png_size_t count)
{
    PngMemorySource* source = static_cast<PngMemorySource*>(png_get_io_ptr(png));
    if (count > source->size - source->offset)
        png_error(png, "the data ends early");
    memcpy(destination, source->data + source->offset, count);
    source->offset += uint32_t(count);
}

// Everything a read allocates, released whichever way the read ends.
struct PngReadState {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngMemorySource source;
    PngMessages messages = {"", "Invalid png file"};
    PngMemoryLimit memoryLimit;
    std::unique_ptr<uint8_t[]> texels;
    std::unique_ptr<png_bytep[]> rows;
    // The image, set once it is known.
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t channels = 0;
    uint32_t dataSize = 0;
    ImageDataType dataType = ImageDataType::UNKNOWN;
    ImageFormat format = ImageFormat::UNKNOWN;

    ~PngReadState() { png_destroy_read_struct(&png, &info, nullptr); }
};

// The frame that libpng's errors jump back to. It owns nothing: whatever it
// allocates is held by state, and it writes no local after setjmp.
bool readPngFrame(PngReadState& state, bool flip)
{
    png_structp png = state.png;
    png_infop info = state.info;
    if (setjmp(png_jmpbuf(png)))
        return false;

    png_set_read_fn(png, &state.source, pngReadCallback);
    png_set_sig_bytes(png, 8);
    png_read_info(png, info);

    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int bitDepth = 0;
    int colorType = 0;
    png_get_IHDR(png, info, &width, &height, &bitDepth, &colorType, nullptr, nullptr, nullptr);
    if (colorType == PNG_COLOR_TYPE_GRAY && bitDepth < 8)
        png_set_expand_gray_1_2_4_to_8(png);
    if (colorType == PNG_COLOR_TYPE_PALETTE)
        png_set_palette_to_rgb(png);
    // A palette image gets its transparency through the palette expansion.
    if (png_get_valid(png, info, PNG_INFO_tRNS) && !png_get_valid(png, info, PNG_INFO_PLTE))
        png_set_tRNS_to_alpha(png);

    png_get_IHDR(png, info, &width, &height, &bitDepth, &colorType, nullptr, nullptr, nullptr);
    if (bitDepth < 8) {
        png_set_packing(png);
        bitDepth = 8;
    } else if (bitDepth == 16) {
        png_set_swap(png);
    }
    if (bitDepth != 8 && bitDepth != 16)
        png_error(png, "unsupported bit depth");
    png_set_interlace_handling(png);
    png_read_update_info(png, info);

    const uint32_t channels = png_get_channels(png, info);
    ImageFormat format = ImageFormat::UNKNOWN;
    switch (channels) {
    case 1: format = ImageFormat::R; break;
    case 2:  // grey with alpha
    case 3: format = ImageFormat::RGB; break;
    case 4: format = ImageFormat::RGBA; break;
    default: png_error(png, "unsupported channel count");
    }
    const uint64_t rowSize = uint64_t(width) * channels * uint32_t(bitDepth) / 8;
    const uint64_t dataSize = mulSaturated(rowSize, height);
    if (!fitsSize32(dataSize) || rowSize != png_get_rowbytes(png, info))
        png_error(png, "the image is too large");

    state.texels.reset(new (std::nothrow) uint8_t[dataSize]);
    state.rows.reset(new (std::nothrow) png_bytep[height]);
    if (!state.texels || !state.rows)
        png_error(png, "out of memory");
    for (uint32_t i = 0; i < height; ++i)
        state.rows[i] = state.texels.get() + (flip ? height - 1 - i : i) * rowSize;
    png_read_image(png, state.rows.get());

    state.width = width;
    state.height = height;
    state.channels = channels;
    state.dataSize = uint32_t(dataSize);
    state.dataType = bitDepth == 16 ? ImageDataType::UNSIGNED_SHORT : ImageDataType::UNSIGNED_BYTE;
    state.format = format;
    return true;
}

// ---- Writing ----------------------------------------------------------------

// Collects libpng's small writes into blocks of 128 KiB for the File.
struct CompressedFileOutput {
    File* file = nullptr;
    std::unique_ptr<uint8_t[]> buffer;  // none when the File buffers by itself
    uint32_t used = 0;
    uint8_t failed = 0;

    void writeBlock()
    {
        if (file->write(buffer.get(), used) != int64_t(used)) {
            Log::getInstance().error("ERROR: CompressedFileOutput::writeChar failed\n");
            failed = 1;
        }
        used = 0;
    }

    void writeChar(uint8_t byte)
    {
        if (!buffer) {
            if (file->write(&byte, 1) != 1)
                failed = 1;
            return;
        }
        buffer[used++] = byte;
        if (used == kOutputBlockSize)
            writeBlock();
    }

    void flush()
    {
        if (buffer && used > 0)
            writeBlock();
    }
};

void pngWriteCallback(png_structp png, png_bytep bytes, png_size_t count)
{
    CompressedFileOutput* output = static_cast<CompressedFileOutput*>(png_get_io_ptr(png));
    for (png_size_t i = 0; i < count; ++i)
        output->writeChar(bytes[i]);
}

void pngFlushCallback(png_structp png) { static_cast<CompressedFileOutput*>(png_get_io_ptr(png))->flush(); }

char kGeneratedByKey[] = "Generated by";
char kGeneratedByText[] = "MORVEX";
char kAuthorKey[] = "Author's name";
char kAuthorText[] = "Morvex Interactive";
char kCommentKey[] = "Author's comments";
char kCommentText[] = "MORVEX Engine";

struct PngWriteState {
    png_structp png = nullptr;
    png_infop info = nullptr;
    CompressedFileOutput output;
    PngMessages messages = {"", "Can't write png file"};

    ~PngWriteState() { png_destroy_write_struct(&png, &info); }
};

bool writePngFrame(PngWriteState& state, const ImageDescriptor& descriptor, int colorType, int bitDepth, bool bgr,
                   uint32_t rowSize)
{
    png_structp png = state.png;
    png_infop info = state.info;
    if (setjmp(png_jmpbuf(png)))
        return false;

    png_set_write_fn(png, &state.output, pngWriteCallback, pngFlushCallback);
    png_set_IHDR(png, info, descriptor.width, descriptor.height, bitDepth, colorType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    char* const texts[3][2] = {
        {kGeneratedByKey, kGeneratedByText}, {kAuthorKey, kAuthorText}, {kCommentKey, kCommentText}};
    png_text text[3] = {};
    for (int i = 0; i < 3; ++i) {
        text[i].compression = PNG_TEXT_COMPRESSION_NONE;
        text[i].key = texts[i][0];
        text[i].text = texts[i][1];
        text[i].text_length = strlen(texts[i][1]);
    }
    png_set_text(png, info, text, 3);
    png_write_info(png, info);
    if (bitDepth == 16)
        png_set_swap(png);  // the image holds little-endian samples
    if (bgr)
        png_set_bgr(png);

    const uint32_t height = descriptor.height;
    for (uint32_t i = 0; i < height; ++i) {
        const uint32_t row = descriptor.origin == 1 ? height - 1 - i : i;
        png_write_row(png, descriptor.data.get() + uint64_t(row) * rowSize);
    }
    png_write_end(png, info);
    return true;
}

}  // namespace

bool hasPngSignature(const uint8_t* data, uint32_t size)
{
    static const uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    return size >= sizeof(kSignature) && memcmp(data, kSignature, sizeof(kSignature)) == 0;
}

bool readPng(const std::string& path, const uint8_t* data, uint32_t size, bool flip, ImageDescriptor& descriptor)
{
    if (!hasPngSignature(data, size))
        return false;
    PngHeader header;
    const char* reason = "";
    if (!parsePngHeader(data, size, header, reason)) {
        Log::getInstance().error("Error: Invalid png file '%s': %s.\n", path.c_str(), reason);
        return false;
    }

    PngReadState state;
    state.messages.path = path.c_str();
    state.source.data = data;
    state.source.size = size;
    // Two rows of up to four 16-bit samples per texel besides the working memory.
    state.memoryLimit.largest = uint64_t(size) + kLibpngWorkingMemory + 16 * uint64_t(header.width);
    state.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &state.messages, pngErrorCallback, pngWarningCallback,
                                         &state.memoryLimit, pngMallocCallback, pngFreeCallback);
    if (state.png)
        state.info = png_create_info_struct(state.png);
    if (!state.png || !state.info) {
        Log::getInstance().error("Error: Out of memory reading png file '%s'.\n", path.c_str());
        return false;
    }
    if (!readPngFrame(state, flip))
        return false;

    descriptor.width = state.width;
    descriptor.height = state.height;
    descriptor.dataType = state.dataType;
    descriptor.channels = state.channels;
    descriptor.format = state.format;
    descriptor.dataSize = state.dataSize;
    descriptor.data = std::move(state.texels);
    descriptor.origin = flip ? 1 : 0;
    return true;
}

bool writePng(const std::string& path, const ImageDescriptor& descriptor, const BeforeCommit& beforeCommit)
{
    int colorType = 0;
    uint32_t colorChannels = 0;
    bool bgr = false;
    switch (descriptor.format) {
    case ImageFormat::R:
        colorType = PNG_COLOR_TYPE_GRAY;
        colorChannels = 1;
        break;
    case ImageFormat::BGR: bgr = true; [[fallthrough]];
    case ImageFormat::RGB:
        colorType = PNG_COLOR_TYPE_RGB;
        colorChannels = 3;
        break;
    case ImageFormat::BGRA: bgr = true; [[fallthrough]];
    case ImageFormat::RGBA:
        colorType = PNG_COLOR_TYPE_RGB_ALPHA;
        colorChannels = 4;
        break;
    default: return false;
    }
    int bitDepth = 0;
    if (descriptor.dataType == ImageDataType::UNSIGNED_BYTE)
        bitDepth = 8;
    else if (descriptor.dataType == ImageDataType::UNSIGNED_SHORT)
        bitDepth = 16;
    else
        return false;

    // libpng reads a whole row of the colour type from each row: rows of
    // another channel count would be misread and the last one overrun.
    if (descriptor.channels != colorChannels) {
        Log::getInstance().error("Error: Can't save png file '%s': %u channels do not make %s texels.\n", path.c_str(),
                                 descriptor.channels, getImageFormatName(descriptor.format));
        return false;
    }
    const uint64_t rowSize = uint64_t(descriptor.width) * colorChannels * uint32_t(bitDepth) / 8;
    const uint64_t needed = mulSaturated(rowSize, descriptor.height);
    if (descriptor.width == 0 || descriptor.height == 0 || !descriptor.data || needed > descriptor.dataSize) {
        Log::getInstance().error("Error: Can't save png file '%s': %u x %u texels need %llu bytes, the image has %u.\n",
                                 path.c_str(), descriptor.width, descriptor.height, (unsigned long long)needed,
                                 descriptor.dataSize);
        return false;
    }

    AtomicFileWriter writer(path, beforeCommit);
    if (!writer.open())
        return reportWriteFailure(writer, "png");
    PngWriteState state;
    state.messages.path = path.c_str();
    state.output.file = writer.file();
    if (!writer.file()->isBuffered()) {
        state.output.buffer.reset(new (std::nothrow) uint8_t[kOutputBlockSize]);
        if (!state.output.buffer)
            return false;
    }
    state.png = png_create_write_struct_2(PNG_LIBPNG_VER_STRING, &state.messages, pngErrorCallback, pngWarningCallback,
                                          nullptr, pngMallocCallback, pngFreeCallback);
    if (state.png)
        state.info = png_create_info_struct(state.png);
    if (!state.png || !state.info)
        return false;
    if (!writePngFrame(state, descriptor, colorType, bitDepth, bgr, uint32_t(rowSize)))
        return false;
    state.output.flush();
    if (state.output.failed) {
        Log::getInstance().error("PNG write failed\n");
        return reportWriteFailure(writer, "png");
    }
    return writer.commit() || reportWriteFailure(writer, "png");
}

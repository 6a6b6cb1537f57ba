#include "base/2d/jpeg_file.h"

// jpeglib.h needs size_t and FILE declared first.
#include <cstddef>
#include <cstdio>

#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <new>

#include "base/2d/image_layout.h"
#include "base/3d/image_flip.h"
#include "base/bytes/size_math.h"
#include "base/io/file.h"
#include "base/log/log.h"

namespace {

constexpr size_t kChunkSize = 4096;

// Every Huffman-coded 8 x 8 block takes at least one bit (its DC difference)
// in its first scan, so a file of n bytes holds at most 8n blocks of a
// component: 512n texels. Larger claims come from a cut or forged header, and
// would make libjpeg decode gigabytes of padding.
constexpr uint64_t kMaxTexelsPerByte = 512;

// Arithmetic coding has no such floor: a block costs as little as a few
// millionths of a bit, and the coder leaves its trailing zero bytes implied,
// so a solid image of any size codes in the same two hundred bytes. Such files
// may claim up to this many texels whatever their length; beyond it they meet
// the bound above. A larger claim would cost seconds and hundreds of
// megabytes for a file of two hundred bytes.
constexpr uint64_t kMaxArithmeticTexels = uint64_t(2048) * 2048;

// A progressive file makes libjpeg walk the whole image once per scan; real
// files have a few dozen scans at most.
constexpr int kMaxScans = 1000;

// libjpeg's own memory (whole-image coefficient buffers of progressive files)
// is bounded by this much above twice the decoded image.
constexpr uint64_t kLibjpegMemorySlack = 16u << 20;

constexpr const char* kEndsEarly = "its data ends early";

std::atomic<JpegRefusalHook> refusalHook{nullptr};

// ---- Errors -------------------------------------------------------------------

struct JpegErrorManager {
    jpeg_error_mgr manager;
    jmp_buf jumpPoint;
    char message[JMSG_LENGTH_MAX];
    bool quiet;  // a second pass over a file says nothing the first has not said
};

[[noreturn]] void jpegErrorExit(j_common_ptr cinfo)
{
    JpegErrorManager* errors = reinterpret_cast<JpegErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, errors->message);
    longjmp(errors->jumpPoint, 1);
}

void jpegOutputMessage(j_common_ptr cinfo)
{
    JpegErrorManager* errors = reinterpret_cast<JpegErrorManager*>(cinfo->err);
    if (errors->quiet)
        return;
    (*cinfo->err->format_message)(cinfo, errors->message);
    Log::getInstance().error("Error: libjpeg %s.\n", errors->message);
}

// Ends a read from inside libjpeg, with our own reason to refuse the file.
[[noreturn]] void refuseFile(j_common_ptr cinfo, const char* reason)
{
    JpegErrorManager* errors = reinterpret_cast<JpegErrorManager*>(cinfo->err);
    snprintf(errors->message, sizeof(errors->message), "%s", reason);
    longjmp(errors->jumpPoint, 1);
}

void setUpErrors(JpegErrorManager& errors, bool quiet = false)
{
    jpeg_std_error(&errors.manager);
    errors.manager.error_exit = jpegErrorExit;
    errors.manager.output_message = jpegOutputMessage;
    errors.message[0] = '\0';
    errors.quiet = quiet;
}

// ---- Reading ------------------------------------------------------------------

struct JpegMemorySource {
    jpeg_source_mgr manager;
    JOCTET* buffer;
    const uint8_t* data;
    uint32_t size;
    uint32_t offset;
    bool ranOut;         // the file ended before its end-of-image marker
    long warningsAtEnd;  // libjpeg's warnings until then
};

void jpegInitSource(j_decompress_ptr) {}

boolean jpegFillInputBuffer(j_decompress_ptr cinfo)
{
    JpegMemorySource* source = reinterpret_cast<JpegMemorySource*>(cinfo->src);
    const size_t count = std::min<size_t>(source->size - source->offset, kChunkSize);
    if (count > 0) {
        memcpy(source->buffer, source->data + source->offset, count);
        source->offset += uint32_t(count);
        source->manager.bytes_in_buffer = count;
    } else {
        // A file that ends early ends with an end-of-image marker, so that
        // libjpeg stops; the read judges afterwards what was missing.
        if (!source->ranOut)
            source->warningsAtEnd = cinfo->err->num_warnings;
        source->ranOut = true;
        source->buffer[0] = 0xFF;
        source->buffer[1] = JPEG_EOI;
        source->manager.bytes_in_buffer = 2;
    }
    source->manager.next_input_byte = source->buffer;
    // libjpeg would decode the rest of the image from zeros first.
    if (source->ranOut && cinfo->arith_code)
        refuseFile(j_common_ptr(cinfo), kEndsEarly);
    return TRUE;
}

void jpegSkipInputData(j_decompress_ptr cinfo, long count)
{
    if (count <= 0)
        return;
    JpegMemorySource* source = reinterpret_cast<JpegMemorySource*>(cinfo->src);
    size_t left = size_t(count);
    while (left > source->manager.bytes_in_buffer) {
        left -= source->manager.bytes_in_buffer;
        const bool atEnd = source->offset == source->size;
        jpegFillInputBuffer(cinfo);
        if (atEnd)
            return;  // nothing left to skip over: the marker stays in the buffer
    }
    source->manager.next_input_byte += left;
    source->manager.bytes_in_buffer -= left;
}

void jpegTermSource(j_decompress_ptr) {}

JpegMemorySource* useMemorySource(j_decompress_ptr cinfo, const uint8_t* data, uint32_t size)
{
    JpegMemorySource* source = static_cast<JpegMemorySource*>(
        (*cinfo->mem->alloc_small)(j_common_ptr(cinfo), JPOOL_PERMANENT, sizeof(JpegMemorySource)));
    source->buffer = static_cast<JOCTET*>((*cinfo->mem->alloc_small)(j_common_ptr(cinfo), JPOOL_PERMANENT, kChunkSize));
    source->manager.init_source = jpegInitSource;
    source->manager.fill_input_buffer = jpegFillInputBuffer;
    source->manager.skip_input_data = jpegSkipInputData;
    source->manager.resync_to_restart = jpeg_resync_to_restart;
    source->manager.term_source = jpegTermSource;
    source->manager.next_input_byte = nullptr;
    source->manager.bytes_in_buffer = 0;
    source->data = data;
    source->size = size;
    source->offset = 0;
    source->ranOut = false;
    source->warningsAtEnd = 0;
    cinfo->src = &source->manager;
    return source;
}

// Whether the scans cover the image: every coefficient of a progressive file
// down to its last bit, every component of a sequential one.
bool everyScanArrived(j_decompress_ptr cinfo, uint32_t scannedComponents)
{
    if (!cinfo->progressive_mode)
        return scannedComponents == (1u << cinfo->num_components) - 1;
    if (!cinfo->coef_bits)
        return false;
    for (int component = 0; component < cinfo->num_components; ++component)
        for (int coefficient = 0; coefficient < DCTSIZE2; ++coefficient)
            if (cinfo->coef_bits[component][coefficient] != 0)
                return false;
    return true;
}

struct JpegProgress {
    jpeg_progress_mgr manager;
    uint32_t scannedComponents;  // bit c: component c has appeared in a scan
};

// libjpeg calls it at least once during every scan, and before every call for rows.
void jpegProgressMonitor(j_common_ptr cinfo)
{
    if (!cinfo->is_decompressor)
        return;
    j_decompress_ptr decompressor = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (decompressor->input_scan_number > kMaxScans) {
        char reason[JMSG_LENGTH_MAX];
        snprintf(reason, sizeof(reason), "more than %d scans", kMaxScans);
        refuseFile(cinfo, reason);
    }
    JpegProgress* progress = reinterpret_cast<JpegProgress*>(cinfo->progress);
    for (int i = 0; i < decompressor->comps_in_scan; ++i)
        progress->scannedComponents |= 1u << decompressor->cur_comp_info[i]->component_index;
    // A file that ran out and has already failed a rule of readJpegFrame's
    // fails it at the end too: the rest of the image is not worth decoding.
    const JpegMemorySource* source = reinterpret_cast<const JpegMemorySource*>(decompressor->src);
    if (source != nullptr && source->ranOut &&
        (cinfo->err->num_warnings > source->warningsAtEnd ||
         (jpeg_input_complete(decompressor) && !everyScanArrived(decompressor, progress->scannedComponents))))
        refuseFile(cinfo, kEndsEarly);
}

// Everything a read allocates, released whichever way the read ends.
struct JpegReadState {
    jpeg_decompress_struct cinfo;
    JpegErrorManager errors;
    JpegProgress progress;
    std::unique_ptr<uint8_t[]> texels;
    const char* refusal = nullptr;  // our own reason to refuse the file
    uint32_t dataSize = 0;
    long memoryLimit = 0;  // on libjpeg's own memory
    bool ranOut = false;   // the file ended before its end-of-image marker

    JpegReadState() { memset(static_cast<void*>(&cinfo), 0, sizeof(cinfo)); }
    ~JpegReadState() { jpeg_destroy_decompress(&cinfo); }
};

// The frame that libjpeg's errors jump back to. It owns nothing: whatever it
// allocates is held by state, and it reads no local after the jump.
bool readJpegFrame(JpegReadState& state, const uint8_t* data, uint32_t size)
{
    j_decompress_ptr cinfo = &state.cinfo;
    cinfo->err = &state.errors.manager;
    if (setjmp(state.errors.jumpPoint))
        return false;
    jpeg_create_decompress(cinfo);
    state.progress.manager.progress_monitor = jpegProgressMonitor;
    state.progress.scannedComponents = 0;
    cinfo->progress = &state.progress.manager;

    const JpegMemorySource* source = useMemorySource(cinfo, data, size);
    jpeg_read_header(cinfo, TRUE);
    if (cinfo->data_precision != 8) {
        state.refusal = "only 8-bit samples are read";
        return false;
    }
    jpeg_calc_output_dimensions(cinfo);
    const uint64_t texelCount = uint64_t(cinfo->output_width) * cinfo->output_height;
    const uint64_t dataSize = mulSaturated(texelCount, uint32_t(cinfo->output_components));
    if (texelCount == 0 || !fitsSize32(dataSize)) {
        state.refusal = "the image is too large";
        return false;
    }
    const uint64_t bound = mulSaturated(size, kMaxTexelsPerByte);
    if (texelCount > (cinfo->arith_code ? std::max(bound, kMaxArithmeticTexels) : bound)) {
        state.refusal = "the file is too short for its size";
        return false;
    }
    state.memoryLimit = long(2 * dataSize + kLibjpegMemorySlack);
    cinfo->mem->max_memory_to_use = state.memoryLimit;
    jpeg_start_decompress(cinfo);

    // A refusal costs what the file's bytes explain: the texel block starts at
    // what the bound of Huffman-coded files allows for them (the whole image,
    // for such files) and grows only with the rows that arrive.
    const size_t rowSize = size_t(cinfo->output_width) * uint32_t(cinfo->output_components);
    const uint64_t firstBlock = std::min(mulSaturated(bound, uint32_t(cinfo->output_components)), dataSize);
    uint64_t capacity = 0;
    auto holdRows = [&](uint64_t rows) {
        const uint64_t needed = rows * rowSize;
        if (needed <= capacity)
            return true;
        const uint64_t grown = std::min(std::max({needed, 2 * capacity, firstBlock}), dataSize);
        std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[grown]);
        if (!block)
            return false;
        std::copy(state.texels.get(), state.texels.get() + size_t(cinfo->output_scanline) * rowSize, block.get());
        state.texels = std::move(block);
        capacity = grown;
        return true;
    };
    bool held = true;
    while (cinfo->output_scanline < cinfo->output_height) {
        if (!(held = holdRows(uint64_t(cinfo->output_scanline) + 1)))
            break;
        JSAMPROW row = state.texels.get() + cinfo->output_scanline * rowSize;
        if (jpeg_read_scanlines(cinfo, &row, 1) == 0)
            break;
    }
    if (!held || !holdRows(cinfo->output_height)) {
        state.refusal = "out of memory";
        return false;
    }
    state.dataSize = uint32_t(dataSize);
    // Rows that never came stay zero.
    std::fill(state.texels.get() + size_t(cinfo->output_scanline) * rowSize, state.texels.get() + dataSize, uint8_t(0));
    // The coefficient precisions are released with the image.
    const bool everyScan = everyScanArrived(cinfo, state.progress.scannedComponents);
    jpeg_finish_decompress(cinfo);
    // libjpeg decodes a cut file as best it can (grey rows, a scan short,
    // nothing said at all), so a file that ran out is read only when it lacks
    // nothing but its end-of-image marker: every scan arrived, and no Huffman
    // decoder asked for a bit beyond the data (it warns when it does). Where
    // the data ends is judged after this pass (dataEndsWithTheFile).
    // Arithmetic decoding reads zeros beyond its data by design, which a cut
    // cannot be told from: such files need their marker.
    state.ranOut = source->ranOut;
    if (source->ranOut && (cinfo->arith_code || !everyScan || cinfo->err->num_warnings > source->warningsAtEnd)) {
        state.refusal = kEndsEarly;
        return false;
    }
    return true;
}

// Whether libjpeg, given only the first size bytes of data, needs more: its
// Huffman decoders fetch bytes ahead, but warn only when a code needs a bit
// beyond the data. Only the decoding matters, so the image comes out at an
// eighth of its size, one row at a time. A pass that fails where the whole
// file read has lost part of a marker segment, not of entropy-coded data.
bool asksBeyond(JpegReadState& state, const uint8_t* data, uint32_t size, long memoryLimit)
{
    j_decompress_ptr cinfo = &state.cinfo;
    cinfo->err = &state.errors.manager;
    if (setjmp(state.errors.jumpPoint))
        return false;
    jpeg_create_decompress(cinfo);
    const JpegMemorySource* source = useMemorySource(cinfo, data, size);
    jpeg_read_header(cinfo, TRUE);
    cinfo->scale_num = 1;
    cinfo->scale_denom = 8;
    cinfo->mem->max_memory_to_use = memoryLimit;
    jpeg_start_decompress(cinfo);
    JSAMPARRAY row = (*cinfo->mem->alloc_sarray)(j_common_ptr(cinfo), JPOOL_IMAGE,
                                                 cinfo->output_width * JDIMENSION(cinfo->output_components), 1);
    // A progressive file is decoded whole before its first row.
    while (!jpeg_input_complete(cinfo) && cinfo->output_scanline < cinfo->output_height)
        if (jpeg_read_scanlines(cinfo, row, 1) == 0)
            break;
    return source->ranOut && cinfo->err->num_warnings > source->warningsAtEnd;
}

// The last entropy-coded byte before end, as libjpeg reads it: a stuffed
// FF 00 pair, with any fill before it, is one FF byte. Returns its offset.
uint32_t lastDataByte(const uint8_t* data, uint32_t end, uint8_t& value)
{
    uint32_t last = end - 1;
    value = data[last];
    if (value == 0 && last > 0 && data[last - 1] == 0xFF) {
        value = 0xFF;
        while (last > 0 && data[last - 1] == 0xFF)
            --last;
    }
    return last;
}

// A file that ran out is read only when its entropy-coded data ends where the
// file ends, as a writer that leaves out the end-of-image marker leaves it.
// A tail overwritten with zeros (a preallocated download, a file system after
// a crash) often decodes without a warning to wrong texels; two rules refuse it:
// - libjpeg needs the last data byte: a second pass without it asks for more.
//   This finds the bytes that the decoder fetched ahead and never used, which
//   escape its count of extraneous bytes. The pass costs a second decoding,
//   for files without their marker only.
// - the last data byte is not zero. Encoders fill the bits after the last
//   code with 1s, so an honest last byte is zero only when its last code ends
//   on the byte boundary after eight 0 bits. libjpeg's interface does not say
//   where the last code ends (flipping a bit to find out fails too: a longer
//   end-of-band run decodes the same), and a zeroed tail that the decoder used
//   up looks the same, so such a file needs its marker. For the same reason
//   0 bits after the last code in a byte that is not zero go unnoticed.
// Some encoders add a whole byte of 1s when the data ends on a byte boundary:
// a last stuffed FF that libjpeg does not need is that padding, and the rules
// judge the byte before it (one padding byte, no more). A zeroed tail ends
// that way only when it covers the end marker's last byte alone: the data is
// whole then, and reads as the whole file.
bool dataEndsWithTheFile(const uint8_t* data, uint32_t size, long memoryLimit)
{
    auto asksWithout = [&](uint32_t last) {
        JpegReadState probe;
        setUpErrors(probe.errors, true);
        return asksBeyond(probe, data, last, memoryLimit);
    };
    // FF bytes before the missing marker are its fill.
    uint32_t end = size;
    while (end > 0 && data[end - 1] == 0xFF)
        --end;
    if (end == 0)
        return false;
    uint8_t value;
    uint32_t last = lastDataByte(data, end, value);
    if (value == 0)
        return false;
    if (asksWithout(last))
        return true;
    const bool stuffedFF = data[end - 1] == 0;  // value is its FF
    if (!stuffedFF || last == 0)
        return false;
    last = lastDataByte(data, last, value);
    return value != 0 && asksWithout(last);
}

// ---- Writing ------------------------------------------------------------------

struct JpegFileDestination {
    jpeg_destination_mgr manager;
    JOCTET* buffer;
    File* file;
};

void jpegInitDestination(j_compress_ptr cinfo)
{
    JpegFileDestination* destination = reinterpret_cast<JpegFileDestination*>(cinfo->dest);
    destination->buffer =
        static_cast<JOCTET*>((*cinfo->mem->alloc_small)(j_common_ptr(cinfo), JPOOL_IMAGE, kChunkSize));
    destination->manager.next_output_byte = destination->buffer;
    destination->manager.free_in_buffer = kChunkSize;
}

boolean jpegEmptyOutputBuffer(j_compress_ptr cinfo)
{
    JpegFileDestination* destination = reinterpret_cast<JpegFileDestination*>(cinfo->dest);
    if (destination->file->write(destination->buffer, kChunkSize) != int64_t(kChunkSize))
        ERREXIT(cinfo, JERR_FILE_WRITE);
    destination->manager.next_output_byte = destination->buffer;
    destination->manager.free_in_buffer = kChunkSize;
    return TRUE;
}

void jpegTermDestination(j_compress_ptr cinfo)
{
    JpegFileDestination* destination = reinterpret_cast<JpegFileDestination*>(cinfo->dest);
    const size_t count = kChunkSize - destination->manager.free_in_buffer;
    if (count > 0 && destination->file->write(destination->buffer, count) != int64_t(count))
        ERREXIT(cinfo, JERR_FILE_WRITE);
}

struct JpegWriteState {
    jpeg_compress_struct cinfo;
    JpegErrorManager errors;

    JpegWriteState() { memset(static_cast<void*>(&cinfo), 0, sizeof(cinfo)); }
    ~JpegWriteState() { jpeg_destroy_compress(&cinfo); }
};

bool writeJpegFrame(JpegWriteState& state, const ImageDescriptor& descriptor, File* file)
{
    j_compress_ptr cinfo = &state.cinfo;
    cinfo->err = &state.errors.manager;
    if (setjmp(state.errors.jumpPoint))
        return false;
    jpeg_create_compress(cinfo);

    const int channels = int(descriptor.channels);
    cinfo->in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(cinfo);
    cinfo->image_width = descriptor.width;
    cinfo->image_height = descriptor.height;
    cinfo->input_gamma = 1.0;
    cinfo->input_components = channels;
    cinfo->num_components = channels;
    cinfo->data_precision = 8;
    jpeg_set_quality(cinfo, 100, FALSE);

    if (!cinfo->dest)
        cinfo->dest = static_cast<jpeg_destination_mgr*>(
            (*cinfo->mem->alloc_small)(j_common_ptr(cinfo), JPOOL_PERMANENT, sizeof(JpegFileDestination)));
    JpegFileDestination* destination = reinterpret_cast<JpegFileDestination*>(cinfo->dest);
    destination->manager.init_destination = jpegInitDestination;
    destination->manager.empty_output_buffer = jpegEmptyOutputBuffer;
    destination->manager.term_destination = jpegTermDestination;
    destination->file = file;

    jpeg_start_compress(cinfo, TRUE);
    // Rows in file order, top row first, read where they lie.
    const size_t rowSize = size_t(descriptor.width) * descriptor.channels;
    const uint32_t height = descriptor.height;
    while (cinfo->next_scanline < height) {
        const uint32_t row = descriptor.origin == 1 ? height - 1 - cinfo->next_scanline : cinfo->next_scanline;
        JSAMPROW pointer = descriptor.data.get() + row * rowSize;
        jpeg_write_scanlines(cinfo, &pointer, 1);
    }
    jpeg_finish_compress(cinfo);
    return true;
}

}  // namespace

bool readJpeg(const std::string& path, const uint8_t* data, uint32_t size, bool flip, ImageDescriptor& descriptor)
{
    JpegReadState state;
    setUpErrors(state.errors);
    bool read = readJpegFrame(state, data, size);
    if (read && state.ranOut && !dataEndsWithTheFile(data, size, state.memoryLimit)) {
        state.refusal = kEndsEarly;
        read = false;
    }
    if (!read) {
        if (const JpegRefusalHook hook = refusalHook.load())
            hook(state.cinfo.output_scanline, state.cinfo.output_height);
        Log::getInstance().error("Error: Invalid jpeg file '%s': %s.\n", path.c_str(),
                                 state.refusal ? state.refusal : state.errors.message);
        return false;
    }

    const uint32_t channels = uint32_t(state.cinfo.output_components);
    descriptor.width = state.cinfo.output_width;
    descriptor.height = state.cinfo.output_height;
    descriptor.channels = channels;
    descriptor.dataType = ImageDataType::UNSIGNED_BYTE;
    // Four components are CMYK, described as RGBA.
    descriptor.format = channels == 1                    ? ImageFormat::R
                        : channels == 2 || channels == 3 ? ImageFormat::RGB
                        : channels == 4                  ? ImageFormat::RGBA
                                                         : ImageFormat::UNKNOWN;
    descriptor.dataSize = state.dataSize;
    descriptor.origin = flip ? 1 : 0;
    if (flip)
        flipImageVertically(state.texels.get(), state.dataSize, descriptor.width, descriptor.height, 1,
                            descriptor.format);
    descriptor.data = std::move(state.texels);
    return true;
}

void setJpegRefusalHookForTesting(JpegRefusalHook hook) { refusalHook.store(hook); }

bool writeJpeg(const std::string& path, const ImageDescriptor& descriptor, const BeforeCommit& beforeCommit)
{
    if (descriptor.format != ImageFormat::R && descriptor.format != ImageFormat::RGB)
        return false;
    if (descriptor.dataType == ImageDataType::UNSIGNED_SHORT) {
        Log::getInstance().error("Error: Can't save jpeg file '%s': 16-bit data is not supported.\n", path.c_str());
        return false;
    }
    if (descriptor.dataType != ImageDataType::UNSIGNED_BYTE)
        return false;
    const uint32_t channels = descriptor.format == ImageFormat::R ? 1 : 3;
    if (descriptor.channels != channels) {
        Log::getInstance().error("Error: Can't save jpeg file '%s': %u channels do not make %s texels.\n", path.c_str(),
                                 descriptor.channels, getImageFormatName(descriptor.format));
        return false;
    }
    const uint64_t needed = mulSaturated(mulSaturated(descriptor.width, descriptor.height), channels);
    // libjpeg's dimension fields hold at most 65500.
    if (descriptor.width == 0 || descriptor.height == 0 || descriptor.width > JPEG_MAX_DIMENSION ||
        descriptor.height > JPEG_MAX_DIMENSION || !descriptor.data || needed > descriptor.dataSize) {
        Log::getInstance().error(
            "Error: Can't save jpeg file '%s': %u x %u texels need %llu bytes, the image has %u.\n", path.c_str(),
            descriptor.width, descriptor.height, (unsigned long long)needed, descriptor.dataSize);
        return false;
    }

    AtomicFileWriter writer(path, beforeCommit);
    if (!writer.open())
        return reportWriteFailure(writer, "jpeg");
    JpegWriteState state;
    setUpErrors(state.errors);
    if (!writeJpegFrame(state, descriptor, writer.file())) {
        Log::getInstance().error("Error: Can't save jpeg file '%s': %s.\n", path.c_str(), state.errors.message);
        return false;
    }
    return writer.commit() || reportWriteFailure(writer, "jpeg");
}

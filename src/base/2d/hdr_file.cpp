/*
 * Converts Radiance RGBE images between a byte buffer and descriptors of float RGB texels. readHdr
 * runs parseHdrHeader to find the resolution and to prove the file long enough. It then takes each
 * scanline flat, or run-length decoded through decodeRleScanline, and expands every texel with
 * rgbeToFloats into a row chosen by flip. writeHdr reverses the path: floatsToRgbe packs a row,
 * and for widths 8 to 32767 encodePlane compresses each of the four byte planes behind a 4-byte
 * scanline header. Output passes through an AtomicFileWriter that is committed only after the last
 * row.
 */
#include "base/2d/hdr_file.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "base/2d/image_layout.h"
#include "base/bytes/size_math.h"
#include "base/io/file.h"
#include "base/log/log.h"

namespace {

// Scanlines of these widths are run-length encoded; the 15-bit width field of
// the scanline header bounds the upper end.
constexpr uint32_t kMinRleWidth = 8;
// Run-length scanline widths go from kMinRleWidth up to this value; narrower and wider scanlines
// are stored flat in both reading and writing.
constexpr uint32_t kMaxRleWidth = 32767;
// A run packet's code is 128 + count, so 127 is the longest run a byte can hold. Codes up to 128
// mean literal packets.
constexpr uint32_t kLongestRun = 127;
constexpr uint32_t kLongestLiteral = 128;

// The largest float whose binary exponent still fits the E byte (x + 128 <= 255).
constexpr float kLargestEncodable = 1.70141173e38f;  // 2^127 - 2^103

// Reader and writer both use this test, so a width decides the scanline form in both directions.
bool isRleWidth(uint32_t width) { return width >= kMinRleWidth && width <= kMaxRleWidth; }

// Filled only when parseHdrHeader returns ok. By then width times height times 12 fits 32 bits and
// the data past dataOffset is long enough for every scanline.
struct HdrHeader {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t dataOffset = 0;  // first byte of the texel data
};

// noResolution means no "-Y " or no "+X " text after it was found. invalid means a resolution was
// found but cannot be used, and the reason is set.
enum class HeaderResult { ok, noResolution, invalid };

// Searches from byte from to the end. For "-Y 480 +X 640" the "+X " search starts at the "-Y "
// match, so the order of the two is enforced.
uint32_t findText(const uint8_t* data, uint32_t size, uint32_t from, const char* text)
{
    const size_t length = strlen(text);
    const uint8_t* found = std::search(data + from, data + size, text, text + length);
    // std::search returns the end pointer when nothing matches, so a miss yields size. Callers
    // compare the result with size.
    return uint32_t(found - data);  // size when absent
}

// Space, plus the control bytes tab through carriage return.
bool isBlank(uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The decimal number at pos: blanks and a sign first, then digits up to the
// first other byte. Saturates far above any valid size.
int64_t readNumber(const uint8_t* data, uint32_t size, uint32_t pos)
{
    while (pos < size && isBlank(data[pos]))
        ++pos;
    bool negative = false;
    if (pos < size && (data[pos] == '+' || data[pos] == '-'))
        negative = data[pos++] == '-';
    int64_t value = 0;
    for (; pos < size && data[pos] >= '0' && data[pos] <= '9'; ++pos)
        value = std::min<int64_t>(value * 10 + (data[pos] - '0'), int64_t(1) << 40);
    return negative ? -value : value;
}

// Reads the resolution line and checks that the texel data it promises can be
// present: a flat scanline takes 4 bytes per texel, a run-length scanline at
// least its 4-byte header and one 2-byte run packet per 127 texels and plane.
HeaderResult parseHdrHeader(const uint8_t* data, uint32_t size, HdrHeader& header, const char*& reason)
{
    // Only the "-Y H +X W" orientation is recognised.
    const uint32_t yPos = findText(data, size, 0, "-Y ");
    if (yPos == size)
        return HeaderResult::noResolution;
    const uint32_t xPos = findText(data, size, yPos, "+X ");
    if (xPos == size)
        return HeaderResult::noResolution;
    const int64_t height = readNumber(data, size, yPos + 3);
    const int64_t width = readNumber(data, size, xPos + 3);
    uint32_t digitsEnd = xPos + 3;
    while (digitsEnd < size && data[digitsEnd] >= '0' && data[digitsEnd] <= '9')
        ++digitsEnd;
    // The byte after the digits is the line's newline.
    const uint64_t dataOffset = uint64_t(digitsEnd) + 1;

    if (width < 1 || height < 1) {
        reason = "the resolution line gives no texels";
        return HeaderResult::invalid;
    }
    // Cannot overflow: both sides are below 2^41 here; the product saturates.
    const uint64_t texelCount = mulSaturated(uint64_t(width), uint64_t(height));
    // Each output texel takes 12 bytes, three floats. Refusing here keeps readHdr's 32-bit size
    // computation exact.
    if (!fitsSize32(mulSaturated(texelCount, 3 * sizeof(float)))) {
        reason = "the image is too large";
        return HeaderResult::invalid;
    }
    const uint64_t lineBytes =
        isRleWidth(uint32_t(width)) ? 4 + 4 * 2 * ceilDiv(uint32_t(width), kLongestRun) : 4 * uint64_t(width);
    // A dataOffset past the end leaves 0 bytes, so any height fails the next check.
    const uint64_t available = dataOffset <= size ? size - dataOffset : 0;
    if (mulSaturated(lineBytes, uint64_t(height)) > available) {
        reason = "the file is too short for its resolution";
        return HeaderResult::invalid;
    }
    header.width = uint32_t(width);
    header.height = uint32_t(height);
    header.dataOffset = uint32_t(dataOffset);
    return HeaderResult::ok;
}

// Reads one run-length scanline at pos into line (component j of texel k at
// 4k + j); every packet is bounded by what is left of its plane and of the data.
bool decodeRleScanline(const uint8_t* data, uint32_t size, uint32_t& pos, uint32_t width, uint8_t* line,
                       const char*& reason)
{
    // pos never passes size, so the unsigned differences here and below do not wrap.
    if (size - pos < 4) {
        reason = "the data ends inside a scanline";
        return false;
    }
    const uint8_t* head = data + pos;
    // Header bytes are 2, 2, then the width in 15 bits, high byte first. Example: width 640 gives
    // 2, 2, 2, 128.
    if (head[0] != 2 || head[1] != 2 || head[2] >= 128 || ((uint32_t(head[2]) << 8) | head[3]) != width) {
        reason = "a scanline header does not match the width";
        return false;
    }
    pos += 4;
    // Planes come in order R, G, B, E, each holding width bytes.
    for (uint32_t plane = 0; plane < 4; ++plane) {
        uint32_t texel = 0;
        while (texel < width) {
            if (size - pos < 1) {
                reason = "the data ends inside a scanline";
                return false;
            }
            const uint32_t code = data[pos++];
            // Codes 129 to 255 repeat the next byte code − 128 times. Codes 1 to 128 copy that
            // many following bytes. Code 0 is refused below.
            const bool isRun = code > kLongestLiteral;
            const uint32_t count = isRun ? code - kLongestLiteral : code;
            if (count == 0 || count > width - texel) {
                reason = "a run-length packet does not fit its scanline";
                return false;
            }
            const uint32_t needed = isRun ? 1 : count;
            if (size - pos < needed) {
                reason = "the data ends inside a scanline";
                return false;
            }
            for (uint32_t i = 0; i < count; ++i)
                line[4 * (texel + i) + plane] = data[pos + (isRun ? 0 : i)];
            pos += needed;
            texel += count;
        }
    }
    return true;
}

void rgbeToFloats(const uint8_t* rgbe, float* rgb)
{
    // Exponent byte 0 marks a black texel whatever the mantissas.
    if (rgbe[3] == 0) {
        rgb[0] = rgb[1] = rgb[2] = 0.0f;
        return;
    }
    // −136 combines the exponent bias of 128 with dividing the mantissa by 256. (128, 0, 0, 129)
    // gives 128·2^−7 = 1.0 in red.
    const float scale = float(std::ldexp(1.0, int(rgbe[3]) - 136));
    for (int i = 0; i < 3; ++i)
        rgb[i] = float(rgbe[i]) * scale;
}

float clampComponent(float value)
{
    // NaN fails both comparisons and becomes 0; infinities clamp to the largest encodable value.
    if (!(value > 0.0f))
        return 0.0f;
    return std::min(value, kLargestEncodable);
}

void floatsToRgbe(const float* source, uint8_t* rgbe)
{
    const float rgb[3] = {clampComponent(source[0]), clampComponent(source[1]), clampComponent(source[2])};
    const float v = std::max(rgb[0], std::max(rgb[1], rgb[2]));
    // Values this small get exponent byte 0, which rgbeToFloats reads back as black.
    if (double(v) < 1e-32) {
        rgbe[0] = rgbe[1] = rgbe[2] = rgbe[3] = 0;
        return;
    }
    int exponent = 0;
    const float mantissa = float(std::frexp(double(v), &exponent));
    // frexp gives a mantissa in [0.5, 1), so the largest component scales into [128, 256). For v =
    // 1.0: mantissa 0.5, exponent 1, scale 128, giving bytes (128, …, 129).
    const float scale = mantissa * 256.0f / v;
    for (int i = 0; i < 3; ++i) {
        // Rounding can put the largest component at 256.0: keep it a byte.
        const float scaled = scale * rgb[i];
        rgbe[i] = scaled >= 255.0f ? 255 : uint8_t(scaled);
    }
    // kLargestEncodable keeps exponent at most 127, so the byte stays at most 255.
    rgbe[3] = uint8_t(exponent + 128);
}

// Adaptive run-length encoding of one plane: runs of 4 to 127 equal bytes, a
// run of 2 or 3 directly before such a run, and literal packets of up to 128.
void encodePlane(const uint8_t* plane, uint32_t n, std::vector<uint8_t>& out)
{
    uint32_t cur = 0;
    while (cur < n) {
        uint32_t begin = cur;
        uint32_t run = 0;
        uint32_t previous = 0;
        // Walks runs from cur until one reaches 4 bytes or the plane ends. previous keeps the
        // length of the run just before begin.
        while (run < 4 && begin < n) {
            begin += run;
            previous = run;
            run = 1;
            while (begin + run < n && run < kLongestRun && plane[begin + run] == plane[begin])
                ++run;
        }
        // A 2- or 3-byte run filling the whole gap before the long run is worth a run packet. For
        // A A B B B B it emits (130, A) and then (132, B).
        if (previous > 1 && previous == begin - cur) {
            out.push_back(uint8_t(128 + previous));
            out.push_back(plane[cur]);
            cur = begin;
        }
        // Everything between cur and begin goes out as literal packets of at most 128 bytes.
        while (cur < begin) {
            const uint32_t count = std::min(begin - cur, kLongestLiteral);
            out.push_back(uint8_t(count));
            out.insert(out.end(), plane + cur, plane + cur + count);
            cur += count;
        }
        if (run >= 4) {
            out.push_back(uint8_t(128 + run));
            out.push_back(plane[begin]);
            cur += run;
        }
    }
}

}  // namespace

bool readHdr(const std::string& path, const uint8_t* data, uint32_t size, bool flip, ImageDescriptor& descriptor)
{
    HdrHeader header;
    const char* reason = "";
    const HeaderResult headerResult = parseHdrHeader(data, size, header, reason);
    // Returns false without logging when no resolution line is present.
    if (headerResult == HeaderResult::noResolution)
        return false;
    if (headerResult == HeaderResult::invalid) {
        Log::getInstance().error("Error: Invalid hdr file '%s': %s.\n", path.c_str(), reason);
        return false;
    }

    const uint32_t width = header.width;
    const uint32_t height = header.height;
    // Cannot wrap: parseHdrHeader refused any image needing more than 32 bits.
    const uint32_t dataSize = width * height * 12;  // checked in parseHdrHeader
    std::unique_ptr<uint8_t[]> texels(new (std::nothrow) uint8_t[dataSize]);
    // Scratch for one decoded run-length scanline, 4 bytes per texel. Flat rows are read in place
    // instead.
    std::unique_ptr<uint8_t[]> line(new (std::nothrow) uint8_t[size_t(width) * 4]);
    if (!texels || !line) {
        Log::getInstance().error("Error: Out of memory reading hdr file '%s' (%u x %u).\n", path.c_str(), width,
                                 height);
        return false;
    }

    uint32_t pos = header.dataOffset;
    for (uint32_t row = 0; row < height; ++row) {
        const uint8_t* rgbe = line.get();
        if (isRleWidth(width)) {
            if (!decodeRleScanline(data, size, pos, width, line.get(), reason)) {
                Log::getInstance().error("Error: Invalid hdr file '%s': %s (row %u).\n", path.c_str(), reason, row);
                return false;
            }
        } else {
            // Flat scanlines were all counted in parseHdrHeader.
            rgbe = data + pos;
            // Safe without a per-row check: parseHdrHeader proved height × width × 4 bytes
            // present.
            pos += width * 4;
        }
        // With flip the first scanline in the file lands in the last memory row, and origin is set
        // to 1 to match.
        const uint32_t memoryRow = flip ? height - 1 - row : row;
        uint8_t* out = texels.get() + size_t(memoryRow) * width * 12;
        for (uint32_t k = 0; k < width; ++k) {
            float rgb[3];
            rgbeToFloats(rgbe + 4 * k, rgb);
            memcpy(out + 12 * k, rgb, sizeof(rgb));
        }
    }

    descriptor.width = width;
    descriptor.height = height;
    descriptor.channels = 3;
    descriptor.format = ImageFormat::RGB;
    descriptor.dataType = ImageDataType::SIGNED_FLOAT;
    descriptor.dataSize = dataSize;
    descriptor.data = std::move(texels);
    descriptor.origin = flip ? 1 : 0;
    return true;
}

bool writeHdr(const std::string& path, const ImageDescriptor& descriptor, const BeforeCommit& beforeCommit)
{
    // Refused without logging; only three-float RGB data has an RGBE form here.
    if (descriptor.format != ImageFormat::RGB || descriptor.dataType != ImageDataType::SIGNED_FLOAT)
        return false;
    const uint32_t width = descriptor.width;
    const uint32_t height = descriptor.height;
    // Saturating, so a huge width × height fails the size comparison rather than wrapping past it.
    const uint64_t needed = mulSaturated(mulSaturated(width, height), 12);
    if (width == 0 || height == 0 || !descriptor.data || needed > descriptor.dataSize) {
        Log::getInstance().error("Error: Can't save hdr file '%s': %u x %u texels need %llu bytes, the image has %u.\n",
                                 path.c_str(), width, height, (unsigned long long)needed, descriptor.dataSize);
        return false;
    }

    AtomicFileWriter writer(path, beforeCommit);
    if (!writer.open())
        return reportWriteFailure(writer, "hdr");
    char text[256];
    const int length =
        snprintf(text, sizeof(text), "#?RADIANCE\n#Made with MORVEX Engine\nFORMAT=32-bit_rle_rgbe\n\n-Y %u +X %u\n",
                 height, width);
    if (writer.file()->write(text, uint64_t(length)) != length)
        return reportWriteFailure(writer, "hdr");

    const bool rle = isRleWidth(width);
    std::vector<uint8_t> rgbe(size_t(width) * 4);
    std::vector<uint8_t> plane(rle ? width : 0);
    std::vector<uint8_t> out;
    out.reserve(size_t(width) * 4 + 8);
    for (uint32_t e = 0; e < height; ++e) {
        // Origin 1 stores the bottom row first, so the file's first (top) scanline comes from the
        // last memory row.
        const uint32_t memoryRow = descriptor.origin == 1 ? height - 1 - e : e;
        const uint8_t* source = descriptor.data.get() + size_t(memoryRow) * width * 12;
        for (uint32_t k = 0; k < width; ++k) {
            float rgb[3];
            memcpy(rgb, source + 12 * k, sizeof(rgb));
            floatsToRgbe(rgb, &rgbe[4 * size_t(k)]);
        }
        out.clear();
        if (rle) {
            // width ≤ 32767 here, so the high byte stays below 128 as decodeRleScanline requires.
            out.insert(out.end(), {2, 2, uint8_t(width >> 8), uint8_t(width & 255)});
            for (uint32_t component = 0; component < 4; ++component) {
                for (uint32_t k = 0; k < width; ++k)
                    plane[k] = rgbe[4 * size_t(k) + component];
                encodePlane(plane.data(), width, out);
            }
        } else {
            // Flat scanlines are the interleaved RGBE bytes as they are.
            out = rgbe;
        }
        if (writer.file()->write(out.data(), out.size()) != int64_t(out.size()))
            return reportWriteFailure(writer, "hdr");
    }
    // commit replaces the target; any earlier failure returns before it, leaving the old file
    // untouched.
    return writer.commit() || reportWriteFailure(writer, "hdr");
}

// Conversions between pixel formats through a fixed table of (source,
// destination) pairs.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "base/3d/bc_decode.h"
#include "base/3d/half_float_truncating.h"
#include "base/3d/pixel_format_util.h"
#include "base/bytes/size_math.h"
#include "base/log/log.h"
#include "base/log/precondition.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "texel components are read in host order");

namespace {

// Passed with __LINE__ to reportPrecondition, so that a failed check in convertPixelFormat names
// this file and its line.
constexpr const char* kSourceFile = "src/base/3d/pixel_conversions.cpp";

// memcpy lets texel components be read at any byte offset, whatever their alignment; for example,
// the second half float of a 6-byte RGB48 texel sits 2 bytes in.
template <typename T>
T load(const uint8_t* p)
{
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
}

// The store counterpart of load, equally free of alignment needs.
template <typename T>
void store(uint8_t* p, T value)
{
    std::memcpy(p, &value, sizeof(T));
}

// x * 255 truncated toward zero. NaN gives 0 and everything else clamps to 0..255,
// so values outside 0..1 never wrap.
uint8_t floatToByte(float x)
{
    // Worked example: 0.5 gives 127.5, which truncates to 127.
    const float scaled = x * 255.0f;
    // The negated test also catches NaN: every comparison with NaN is false, so it returns 0 here.
    if (!(scaled > 0.0f))
        return 0;
    // Held before the cast, since converting a float at or above 256 to uint8_t is undefined.
    if (scaled >= 255.0f)
        return 255;
    return uint8_t(scaled);
}

// Goes through a 32-bit float, so half values outside 0..1 clamp and round exactly as floatToByte
// does.
uint8_t halfToByte(uint16_t half) { return floatToByte(halfToFloat(half)); }

// v * 255 / 65535, rounded to nearest.
uint8_t shortToByte(uint16_t v) { return uint8_t(((uint32_t(v) + 129) * 255) >> 16); }

// Rounded to 5, 6 or 4 bits; the top byte values would round to one past the
// field's maximum and are held at it.
uint32_t quantize5(uint8_t v) { return std::min<uint32_t>(31, (uint32_t(v) + 4) >> 3); }
// Worked example: 255 gives (255 + 2) >> 2 = 64, held at 63; 128 gives 130 >> 2 = 32.
uint32_t quantize6(uint8_t v) { return std::min<uint32_t>(63, (uint32_t(v) + 2) >> 2); }
// Worked example: 255 gives 263 >> 4 = 16, held at 15; 8 gives 1.
uint32_t quantize4(uint8_t v) { return std::min<uint32_t>(15, (uint32_t(v) + 8) >> 4); }

// Widened before the multiplication: 65536 x 65536 texels is 2^32, one past the uint32_t range.
uint64_t texelCount(uint32_t width, uint32_t height) { return uint64_t(width) * height; }

using Routine = bool (*)(const uint8_t* source, uint8_t* destination, uint32_t width, uint32_t height);

// Source components 0..3 by position; kZero and kFull fill a destination
// component with 0 or the maximum (255, or 1.0 for floats).
constexpr int kZero = -1;
// Both constants are negative, so a kMap entry of 0 or more is always a source index and anything
// else picks a constant.
constexpr int kFull = -2;

// Bytes to bytes, by position: destination component j is source component
// Map[j] or a constant.
template <uint32_t SourceSize, uint32_t DestinationSize, int M0, int M1 = kZero, int M2 = kZero, int M3 = kZero>
bool shuffleBytes(const uint8_t* source, uint8_t* destination, uint32_t width, uint32_t height)
{
    // Entries past DestinationSize are never read. Example: R8 to RGBA32 uses {0, kZero, kZero,
    // kFull}, so the byte 0x80 becomes 80 00 00 FF.
    static constexpr int kMap[4] = {M0, M1, M2, M3};
    const uint64_t count = texelCount(width, height);
    // Each pointer advances by its own texel size, so the width x height texels are taken as
    // tightly packed with no row padding.
    for (uint64_t i = 0; i < count; ++i, source += SourceSize, destination += DestinationSize) {
        for (uint32_t j = 0; j < DestinationSize; ++j)
            destination[j] = kMap[j] >= 0 ? source[kMap[j]] : kMap[j] == kFull ? 255 : 0;
    }
    // Byte shuffles cannot fail. Among the table's routines, only decodeBlocks passes on a result
    // that is not a constant true.
    return true;
}

// Components of type T, converted one by one to bytes; missing colour
// components become 0 and a missing alpha 255.
template <typename T, uint32_t SourceComponents, uint32_t DestinationComponents, uint8_t (*Convert)(T)>
bool componentsToBytes(const uint8_t* source, uint8_t* destination, uint32_t width, uint32_t height)
{
    const uint64_t count = texelCount(width, height);
    for (uint64_t i = 0; i < count; ++i) {
        // Example with RG32_UINT to RGBA32: components 0 and 1 are converted, component 2 becomes
        // 0 and component 3 becomes 255.
        for (uint32_t j = 0; j < DestinationComponents; ++j)
            destination[j] = j < SourceComponents ? Convert(load<T>(source + j * sizeof(T))) : j == 3 ? 255 : 0;
        // The source stride counts every source component, even ones the destination drops:
        // FLOAT_RGBA64 to RGB24 reads 3 halves but still steps 8 bytes.
        source += SourceComponents * sizeof(T);
        destination += DestinationComponents;
    }
    return true;
}

// 32-bit floats to 32-bit floats; a missing alpha becomes 1.0.
template <uint32_t SourceComponents, uint32_t DestinationComponents>
bool floatsToFloats(const uint8_t* source, uint8_t* destination, uint32_t width, uint32_t height)
{
    const uint64_t count = texelCount(width, height);
    for (uint64_t i = 0; i < count; ++i) {
        // RGB96 to RGBA128 adds an alpha of 1.0, and RGBA128 to RGB96 drops the source alpha
        // because j stops at 3. Values are copied unchanged.
        for (uint32_t j = 0; j < DestinationComponents; ++j)
            store<float>(destination + 4 * j, j < SourceComponents ? load<float>(source + 4 * j) : 1.0f);
        source += 4 * SourceComponents;
        destination += 4 * DestinationComponents;
    }
    return true;
}

// The source alpha is not read: the destination alpha is always half 1.0.
bool floatRGBA128ToHalfRGBA64(const uint8_t* source, uint8_t* destination, uint32_t width, uint32_t height)
{
    const uint64_t count = texelCount(width, height);
    // Each texel is 16 bytes of four floats in and 8 bytes of four halves out.
    for (uint64_t i = 0; i < count; ++i, source += 16, destination += 8) {
        for (uint32_t j = 0; j < 3; ++j)
            store<uint16_t>(destination + 2 * j, floatToHalf(load<float>(source + 4 * j)));
        store<uint16_t>(destination + 6, 0x3C00);
    }
    return true;
}

// Moves bit fields and does no arithmetic: the half exponent has the bias of the
// 11- and 10-bit floats, so each keeps its exponent and top mantissa bits. Signs
// are dropped and alpha is not read.
bool halfRGBA64ToR11G11B10(const uint8_t* source, uint8_t* destination, uint32_t width, uint32_t height)
{
    const uint64_t count = texelCount(width, height);
    for (uint64_t i = 0; i < count; ++i, source += 8, destination += 4) {
        // The half has its sign in bit 15, its exponent in bits 14..10 and its mantissa in bits
        // 9..0. Shifting by 4 keeps the exponent and the top 6 mantissa bits, and the mask drops
        // the sign. Example: half 1.0, 0x3C00, gives 0x3C0, which is 1.0 as an 11-bit float.
        const uint32_t red = (load<uint16_t>(source) >> 4) & 0x7FFu;
        const uint32_t green = (load<uint16_t>(source + 2) >> 4) & 0x7FFu;
        // Blue has only 5 mantissa bits, so the shift is 5 and the mask is 10 bits wide.
        const uint32_t blue = (load<uint16_t>(source + 4) >> 5) & 0x3FFu;
        // Red fills bits 0..10, green bits 11..21 and blue bits 22..31.
        store<uint32_t>(destination, red | (green << 11) | (blue << 22));
    }
    return true;
}

bool rgba8ToR5G5B5A1(const uint8_t* source, uint8_t* destination, uint32_t width, uint32_t height)
{
    const uint64_t count = texelCount(width, height);
    for (uint64_t i = 0; i < count; ++i, source += 4, destination += 2) {
        // Red fills bits 15..11, green 10..6 and blue 5..1, and alpha is the top bit of the source
        // alpha. Example: (255, 128, 0, 200) gives 31, 16 and 0 with alpha 1, so the word is
        // 0xFC01.
        const uint32_t word = (quantize5(source[0]) << 11) | (quantize5(source[1]) << 6) | (quantize5(source[2]) << 1) |
                              (uint32_t(source[3]) >> 7);
        store<uint16_t>(destination, uint16_t(word));
    }
    return true;
}

bool rgba8ToR5G6B5(const uint8_t* source, uint8_t* destination, uint32_t width, uint32_t height)
{
    const uint64_t count = texelCount(width, height);
    for (uint64_t i = 0; i < count; ++i, source += 4, destination += 2) {
        // Red fills bits 15..11, green 10..5 and blue 4..0. The source alpha is not read.
        const uint32_t word = (quantize5(source[0]) << 11) | (quantize6(source[1]) << 5) | quantize5(source[2]);
        store<uint16_t>(destination, uint16_t(word));
    }
    return true;
}

bool rgba8ToR4G4B4A4(const uint8_t* source, uint8_t* destination, uint32_t width, uint32_t height)
{
    const uint64_t count = texelCount(width, height);
    for (uint64_t i = 0; i < count; ++i, source += 4, destination += 2) {
        // Red takes the top nibble and alpha the bottom one.
        const uint32_t word = (quantize4(source[0]) << 12) | (quantize4(source[1]) << 8) | (quantize4(source[2]) << 4) |
                              quantize4(source[3]);
        store<uint16_t>(destination, uint16_t(word));
    }
    return true;
}

// The format is a template argument, so each BC format gets its own function that fits the Routine
// pointer type. The result is whatever decodeBCImage returns.
template <PixelFormat Format>
bool decodeBlocks(const uint8_t* source, uint8_t* destination, uint32_t width, uint32_t height)
{
    return decodeBCImage(source, Format, destination, width, height);
}

struct ConversionPair {
    PixelFormat source;
    PixelFormat destination;
    Routine convert;
};

// clang-format off
constexpr ConversionPair kPairs[] = {
    // source               destination         routine
    {PF_BYTE_R8,           PF_BYTE_RGBA32,     shuffleBytes<1, 4, 0, kZero, kZero, kFull>},
    {PF_BYTE_RG16,         PF_BYTE_RGBA32,     shuffleBytes<2, 4, 0, 1, kZero, kFull>},
    {PF_BYTE_RGB24,        PF_BYTE_BGR24,      shuffleBytes<3, 3, 2, 1, 0>},
    {PF_BYTE_RGB24,        PF_BYTE_RGBA32,     shuffleBytes<3, 4, 0, 1, 2, kFull>},
    {PF_BYTE_RGB24,        PF_BYTE_BGRA32,     shuffleBytes<3, 4, 2, 1, 0, kFull>},
    {PF_BYTE_BGR24,        PF_BYTE_RGB24,      shuffleBytes<3, 3, 2, 1, 0>},
    {PF_BYTE_BGR24,        PF_BYTE_RGBA32,     shuffleBytes<3, 4, 2, 1, 0, kFull>},
    {PF_BYTE_BGR24,        PF_BYTE_BGRA32,     shuffleBytes<3, 4, 0, 1, 2, kFull>},
    {PF_BYTE_RGBA32,       PF_BYTE_R8,         shuffleBytes<4, 1, 0>},
    {PF_BYTE_RGBA32,       PF_BYTE_RG16,       shuffleBytes<4, 2, 0, 1>},
    {PF_BYTE_RGBA32,       PF_BYTE_RGB24,      shuffleBytes<4, 3, 0, 1, 2>},
    {PF_BYTE_RGBA32,       PF_BYTE_BGRA32,     shuffleBytes<4, 4, 2, 1, 0, 3>},
    {PF_BYTE_RGBA32,       PF_R5G5B5A1,        rgba8ToR5G5B5A1},
    {PF_BYTE_RGBA32,       PF_R5G6B5,          rgba8ToR5G6B5},
    {PF_BYTE_RGBA32,       PF_R4G4B4A4,        rgba8ToR4G4B4A4},
    {PF_BYTE_BGRA32,       PF_BYTE_R8,         shuffleBytes<4, 1, 2>},
    {PF_BYTE_BGRA32,       PF_BYTE_RGB24,      shuffleBytes<4, 3, 2, 1, 0>},
    {PF_BYTE_BGRA32,       PF_BYTE_RGBA32,     shuffleBytes<4, 4, 2, 1, 0, 3>},
    {PF_BC1,               PF_BYTE_RGBA32,     decodeBlocks<PF_BC1>},
    {PF_BC1_A,             PF_BYTE_RGBA32,     decodeBlocks<PF_BC1_A>},
    {PF_BC2,               PF_BYTE_RGBA32,     decodeBlocks<PF_BC2>},
    {PF_BC3,               PF_BYTE_RGBA32,     decodeBlocks<PF_BC3>},
    {PF_BC4,               PF_BYTE_RGBA32,     decodeBlocks<PF_BC4>},
    {PF_BC5,               PF_BYTE_RGBA32,     decodeBlocks<PF_BC5>},
    {PF_FLOAT_R16,         PF_BYTE_RGBA32,     componentsToBytes<uint16_t, 1, 4, halfToByte>},
    {PF_FLOAT_RGBA64,      PF_BYTE_RGB24,      componentsToBytes<uint16_t, 4, 3, halfToByte>},
    {PF_FLOAT_RGBA64,      PF_BYTE_RGBA32,     componentsToBytes<uint16_t, 4, 4, halfToByte>},
    {PF_FLOAT_RGBA64,      PF_FLOAT_R11G11B10, halfRGBA64ToR11G11B10},
    {PF_FLOAT_R32,         PF_BYTE_RGBA32,     componentsToBytes<float, 1, 4, floatToByte>},
    {PF_FLOAT_RG32,        PF_BYTE_RGBA32,     convertFloatRGToRGBA8},
    {PF_FLOAT_RGB96,       PF_BYTE_RGBA32,     convertFloatRGBToRGBA8},
    {PF_FLOAT_RGB96,       PF_FLOAT_RGBA128,   floatsToFloats<3, 4>},
    {PF_FLOAT_RGBA128,     PF_BYTE_RGBA32,     componentsToBytes<float, 4, 4, floatToByte>},
    {PF_FLOAT_RGBA128,     PF_FLOAT_RGBA64,    floatRGBA128ToHalfRGBA64},
    {PF_FLOAT_RGBA128,     PF_FLOAT_RGB96,     floatsToFloats<4, 3>},
    {PF_SHORT_R16_UINT,    PF_BYTE_RGBA32,     componentsToBytes<uint16_t, 1, 4, shortToByte>},
    {PF_SHORT_RG32_UINT,   PF_BYTE_RGBA32,     componentsToBytes<uint16_t, 2, 4, shortToByte>},
    {PF_SHORT_RGB48_UINT,  PF_BYTE_RGBA32,     componentsToBytes<uint16_t, 3, 4, shortToByte>},
    {PF_SHORT_RGBA64_UINT, PF_BYTE_RGBA32,     componentsToBytes<uint16_t, 4, 4, shortToByte>},
};
// clang-format on
static_assert(std::size(kPairs) == 39, "the pair table has 39 pairs");

// A linear scan that returns the first entry matching both formats. A conversion is directed:
// RGBA32 to R5G6B5 is listed, but no pair runs the other way.
const ConversionPair* findPair(PixelFormat source, PixelFormat destination)
{
    for (const ConversionPair& pair : kPairs)
        if (pair.source == source && pair.destination == destination)
            return &pair;
    return nullptr;
}

// The byte sizes of both images are computed in 64 bits and must each pass fitsSize32 before any
// routine touches memory.
bool sizesFit(uint32_t width, uint32_t height, PixelFormat source, PixelFormat destination)
{
    return fitsSize32(PixelFormatUtil::getMemorySize64(width, height, source)) &&
           fitsSize32(PixelFormatUtil::getMemorySize64(width, height, destination));
}

}  // namespace

// Through componentsToBytes, the missing blue becomes 0 and the missing alpha 255.
bool convertFloatRGToRGBA8(const uint8_t* source, uint8_t* destination, uint32_t width, uint32_t height)
{
    // PF_FLOAT_RG32 holds two half floats, 4 bytes a texel.
    return componentsToBytes<uint16_t, 2, 4, halfToByte>(source, destination, width, height);
}

// Each source texel is three floats, 12 bytes, and gains an alpha of 255.
bool convertFloatRGBToRGBA8(const uint8_t* source, uint8_t* destination, uint32_t width, uint32_t height)
{
    return componentsToBytes<float, 3, 4, floatToByte>(source, destination, width, height);
}

// Only the table is consulted, so a format paired with itself reports false, although
// convertPixelFormat handles that case by copying.
bool PixelFormatUtil::isConversionSupported(PixelFormat sourceFormat, PixelFormat destinationFormat)
{
    return findPair(sourceFormat, destinationFormat) != nullptr;
}

bool PixelFormatUtil::convertPixels(const uint8_t* source, PixelFormat sourceFormat, uint8_t* destination,
                                    PixelFormat destinationFormat, uint32_t width, uint32_t height)
{
    const ConversionPair* pair = findPair(sourceFormat, destinationFormat);
    // Fails without a report or a log entry, unlike convertPixelFormat. Sizes are checked here
    // too, so callers that skip convertPixelFormat are still held to the 32-bit limit.
    if (pair == nullptr || !sizesFit(width, height, sourceFormat, destinationFormat))
        return false;
    return pair->convert(source, destination, width, height);
}

bool PixelFormatUtil::convertPixelFormat(const uint8_t* source, PixelFormat sourceFormat, uint8_t* destination,
                                         PixelFormat destinationFormat, uint32_t width, uint32_t height)
{
    // The copy is raw bytes, so it serves any format, compressed ones included.
    if (sourceFormat == destinationFormat) {
        const uint64_t size = getMemorySize64(width, height, sourceFormat);
        if (!fitsSize32(size)) {
            reportPrecondition("PixelFormatUtil::convertPixelFormat: image too large", kSourceFile, __LINE__);
            return false;
        }
        // A zero-sized image skips memcpy, which must not be given null pointers even for a count
        // of 0.
        if (size != 0)
            std::memcpy(destination, source, size_t(size));
        return true;
    }
    // Compressed destinations are refused as a precondition before the table is searched, and the
    // table lists none anyway.
    if (isCompressedPixelFormat(destinationFormat)) {
        reportPrecondition("PixelFormatUtil::convertPixelFormat: compression not supported", kSourceFile, __LINE__);
        return false;
    }
    // An unlisted pair is only logged at info level rather than reported as a precondition.
    if (findPair(sourceFormat, destinationFormat) == nullptr) {
        Log::getInstance().info(
            "PixelFormatUtil::convertPixelFormat: conversion from %s to %s  currently not supported\n",
            getPixelFormatName(sourceFormat), getPixelFormatName(destinationFormat));
        return false;
    }
    if (!sizesFit(width, height, sourceFormat, destinationFormat)) {
        reportPrecondition("PixelFormatUtil::convertPixelFormat: image too large", kSourceFile, __LINE__);
        return false;
    }
    // The lookup and the size check run again inside convertPixels. Both have already passed here,
    // so the result is the routine's own.
    return convertPixels(source, sourceFormat, destination, destinationFormat, width, height);
}

/*
 * Checks the pixel format table against itself and against its accessor functions. Each row's
 * name, flags, texel size and channel count must agree with what the name spells out, and a chosen
 * set of rows is compared field by field. Values at or past kPixelFormatCount must fall back to
 * the PF_UNKNOWN row and the name "INVALID". SCOPED_TRACE attaches the row index and name to every
 * failure.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>

#include "base/3d/pixel_format.h"

namespace {

// Sizes and channel counts that the name itself states, for the names that state
// them: PF_<BYTE|SHORT|INT|FLOAT>_<channel letters><bits per texel>[_UINT|_SINT].
bool sizeFromName(const std::string& name, uint32_t& bytes, uint32_t& channels)
{
    // Trace for PF_BYTE_RGBA32: the prefix matches, R, G, B and A give four channels, and 32 bits
    // give 4 bytes. A name under none of these prefixes, such as a block format, returns false and
    // leaves both outputs untouched.
    static const char* const kPrefixes[] = {"PF_BYTE_", "PF_SHORT_", "PF_INT_", "PF_FLOAT_"};
    for (const char* prefix : kPrefixes) {
        if (name.compare(0, strlen(prefix), prefix) != 0)
            continue;
        size_t pos = strlen(prefix);
        channels = 0;
        while (pos < name.size() && std::strchr("RGBA", name[pos]) != nullptr) {
            ++channels;
            ++pos;
        }
        uint32_t bits = 0;
        while (pos < name.size() && std::isdigit(static_cast<unsigned char>(name[pos])))
            bits = bits * 10 + uint32_t(name[pos++] - '0');
        // The letter scan stops at the first digit, so PF_FLOAT_R11G11B10 would read as one
        // channel of 11 bits and 11 / 8 = 1 byte. That row is left to the explicit cases instead.
        // Zero bits means no digits followed the letters.
        if (bits == 0 || name.find("R11G11B10") != std::string::npos)
            return false;
        bytes = bits / 8;
        return true;
    }
    return false;
}

TEST(PixelFormatTable, EveryRowAgreesWithItsName)
{
    std::set<std::string> names;
    // Walks every index up to kPixelFormatCount, so each row is held to every rule below.
    for (uint32_t i = 0; i < kPixelFormatCount; ++i) {
        const PixelFormat format = PixelFormat(i);
        const PixelFormatInfo& row = pixelFormatTable[i];
        const std::string name = row.name;
        SCOPED_TRACE("row " + std::to_string(i) + " " + name);

        EXPECT_EQ(name.compare(0, 3, "PF_"), 0);
        // set::insert reports false in second when the name is already present, so any repeated
        // name fails here.
        EXPECT_TRUE(names.insert(name).second) << "duplicate name";
        EXPECT_STREQ(getPixelFormatName(format), row.name);
        // Compares addresses: the accessor must hand back a reference to this very table row.
        EXPECT_EQ(&getPixelFormatInfo(format), &row);

        const bool compressed = (row.flags & PF_FLAG_COMPRESSED) != 0;
        // The compressed flag and isCompressedPixelFormat must agree for every row.
        EXPECT_EQ(isCompressedPixelFormat(format), compressed);
        // Block formats have no texel size; every other row but PF_UNKNOWN has one.
        if (compressed || format == PF_UNKNOWN) {
            EXPECT_EQ(row.texelSize, 0u);
        } else {
            EXPECT_GT(row.texelSize, 0u);
        }
        EXPECT_EQ(row.flags & 0x40, 0) << "undefined flag bit";

        uint32_t bytes = 0, channels = 0;
        if (sizeFromName(name, bytes, channels)) {
            // Checked only when sizeFromName could parse the name; block, depth and packed names
            // skip this.
            EXPECT_EQ(row.texelSize, bytes);
            EXPECT_EQ(row.channels, channels);
        }
        // Names ending in an alpha mark have four channels and the alpha flag.
        const bool alphaName = name.find("RGBA") != std::string::npos || name.find("BGRA") != std::string::npos ||
                               name.find("_ALPHA") != std::string::npos || name == "PF_BC1_A" || name == "PF_BC7_A" ||
                               name == "PF_BC2" || name == "PF_BC3";
        // PF_BC2 and PF_BC3 are matched by their whole names because nothing in those names marks
        // alpha.
        if (alphaName) {
            EXPECT_EQ(row.channels, 4u);
            EXPECT_NE(row.flags & PF_FLAG_ALPHA, 0);
        }
        // A row counts as signed for SINT anywhere in the name, a final S as in PF_BC6S, or a
        // final _S. The flag must be set exactly when one of these holds, never otherwise.
        const bool signedName =
            name.find("SINT") != std::string::npos || name.back() == 'S' || name.compare(name.size() - 2, 2, "_S") == 0;
        EXPECT_EQ((row.flags & PF_FLAG_SIGNED) != 0, signedName);
        // The float flag must be set for PF_FLOAT_ names and BC6 variants, and for no other row.
        const bool floatName = name.compare(0, 9, "PF_FLOAT_") == 0 || name.compare(0, 6, "PF_BC6") == 0;
        EXPECT_EQ((row.flags & PF_FLAG_FLOAT) != 0, floatName);
    }
}

TEST(PixelFormatTable, RowsStatedOutright)
{
    struct Case {
        PixelFormat format;
        const char* name;
        uint32_t texelSize;
        uint32_t channels;
        uint8_t flags;
    };
    // These rows are fixed in full, including ones the name rules cannot size, such as
    // PF_FLOAT_R11G11B10 and PF_DEPTH24. Their flags must match exactly, with no extra bits.
    static const Case kCases[] = {
        {PF_UNKNOWN, "PF_UNKNOWN", 0, 0, 0},
        {PF_BC1, "PF_BC1", 0, 3, PF_FLAG_COMPRESSED},
        {PF_BC6S, "PF_BC6S", 0, 4, PF_FLAG_COMPRESSED | PF_FLAG_FLOAT | PF_FLAG_SIGNED},
        {PF_BC7, "PF_BC7", 0, 3, PF_FLAG_COMPRESSED},
        {PF_FLOAT_R11G11B10, "PF_FLOAT_R11G11B10", 4, 3, PF_FLAG_FLOAT},
        {PF_DEPTH24, "PF_DEPTH24", 4, 1, PF_FLAG_DEPTH},
        {PF_A1R5G5B5, "PF_A1R5G5B5", 2, 4, PF_FLAG_ALPHA},
        {PF_R10G10B10A2, "PF_R10G10B10A2", 4, 4, PF_FLAG_ALPHA},
        {PF_INT_RGBA128_SINT, "PF_INT_RGBA128_SINT", 16, 4, PF_FLAG_ALPHA | PF_FLAG_INT | PF_FLAG_SIGNED},
        {PF_PVRTC1_4BPP_RGBA, "PF_PVRTC1_4BPP_RGBA", 0, 4, PF_FLAG_ALPHA | PF_FLAG_COMPRESSED},
        {PF_R5G6B5, "PF_R5G6B5", 2, 3, 0},
        {PF_ASTC4x4, "PF_ASTC4x4", 0, 3, PF_FLAG_COMPRESSED},
        {PF_ASTC12x12, "PF_ASTC12x12", 0, 3, PF_FLAG_COMPRESSED},
        {PF_ASTC4x4_ALPHA, "PF_ASTC4x4_ALPHA", 0, 4, PF_FLAG_ALPHA | PF_FLAG_COMPRESSED},
        {PF_ASTC12x12_ALPHA, "PF_ASTC12x12_ALPHA", 0, 4, PF_FLAG_ALPHA | PF_FLAG_COMPRESSED},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Indexes the table by the enumerator itself, so each enumerator's row must sit at its
        // numeric value.
        const PixelFormatInfo& row = pixelFormatTable[c.format];
        EXPECT_STREQ(row.name, c.name);
        EXPECT_EQ(row.texelSize, c.texelSize);
        EXPECT_EQ(row.channels, c.channels);
        EXPECT_EQ(row.flags, c.flags);
    }
}

TEST(PixelFormatTable, ValuesOutsideTheEnumerationAreSafe)
{
    // Covers the first value past the table, the one after it, and the largest 32-bit value.
    for (uint32_t value : {kPixelFormatCount, kPixelFormatCount + 1, 0xFFFFFFFFu}) {
        const PixelFormat format = PixelFormat(value);
        EXPECT_FALSE(isValidPixelFormat(value));
        EXPECT_STREQ(getPixelFormatName(format), "INVALID");
        // Every invalid value must map to the PF_UNKNOWN row's address.
        EXPECT_EQ(&getPixelFormatInfo(format), &pixelFormatTable[PF_UNKNOWN]);
        EXPECT_FALSE(isCompressedPixelFormat(format));
    }
}

}  // namespace

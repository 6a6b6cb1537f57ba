/*
 * Provides helpers for the BC decoder tests. makeDds builds a DDS file in memory, with a DX10
 * extension header when the fourCC is DX10. decodeWithPillow writes the files to a temporary
 * directory, decodes them all in one Python run through Pillow and reads back the raw RGBA bytes.
 * decodeBC7 turns the decoder's bottom-up float output back into a top-down 8-bit tile.
 */
#include "base/3d/bc_test_util.h"

#include <cmath>
#include <cstring>

#include "base/3d/bc_decode.h"

#include "support/test_support.h"

namespace bc_test {

namespace {

// Writes value little-endian at offset, which must already lie inside the vector.
void putLE32(std::vector<uint8_t>& out, size_t offset, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[offset + i] = uint8_t(value >> (8 * i));
}

}  // namespace

std::vector<uint8_t> makeDds(uint32_t width, uint32_t height, const char* fourCC, uint32_t dxgiFormat,
                             const std::vector<uint8_t>& data)
{
    const bool dx10 = std::strcmp(fourCC, "DX10") == 0;
    // The file starts with a 4-byte magic and a 124-byte header, plus a 20-byte extension header
    // for DX10, all zeroed before the fields are set.
    std::vector<uint8_t> file(4 + 124 + (dx10 ? 20 : 0), 0);
    std::memcpy(file.data(), "DDS ", 4);
    putLE32(file, 4, 124);
    putLE32(file, 8, 0x1 | 0x2 | 0x4 | 0x1000 | 0x80000);  // caps, height, width, pixel format, linear size
    putLE32(file, 12, height);
    putLE32(file, 16, width);
    putLE32(file, 20, uint32_t(data.size()));
    // Pixel-format and caps offsets are counted from the header, which starts after the 4-byte
    // magic.
    putLE32(file, 4 + 72, 32);   // pixel format size
    putLE32(file, 4 + 76, 0x4);  // fourCC present
    std::memcpy(file.data() + 4 + 80, fourCC, 4);
    putLE32(file, 4 + 104, 0x1000);  // texture
    if (dx10) {
        // The DX10 extension header starts at byte 128, right after the main header.
        putLE32(file, 128, dxgiFormat);
        putLE32(file, 132, 3);  // 2D texture
        putLE32(file, 140, 1);  // array size
    }
    file.insert(file.end(), data.begin(), data.end());
    return file;
}

bool decodeWithPillow(const std::vector<std::vector<uint8_t>>& ddsFiles, std::vector<std::vector<uint8_t>>& rgba,
                      std::string& error)
{
    testing_support::TempDir dir;
    static const char* const script =
        "import sys\n"
        "from PIL import Image\n"
        "for src, dst in zip(sys.argv[1::2], sys.argv[2::2]):\n"
        "    with Image.open(src) as im:\n"
        "        open(dst, 'wb').write(im.convert('RGBA').tobytes())\n";
    // Each source path is followed by its output path; the script pairs them up through alternate
    // argv entries.
    std::string command = std::string(testing_support::kPython) + " -c " + testing_support::shellQuote(script);
    for (size_t i = 0; i < ddsFiles.size(); ++i) {
        const std::string src = dir.file(std::to_string(i) + ".dds");
        if (!testing_support::writeFile(src, ddsFiles[i].data(), ddsFiles[i].size())) {
            error = "cannot write " + src;
            return false;
        }
        command += " " + testing_support::shellQuote(src) + " " +
                   testing_support::shellQuote(dir.file(std::to_string(i) + ".rgba"));
    }
    if (testing_support::runCommand(command, &error) != 0)
        return false;
    // Outputs come back in input order, one buffer per file.
    rgba.assign(ddsFiles.size(), {});
    for (size_t i = 0; i < ddsFiles.size(); ++i) {
        if (!testing_support::readFile(dir.file(std::to_string(i) + ".rgba"), rgba[i])) {
            error = "no output for file " + std::to_string(i);
            return false;
        }
    }
    return true;
}

std::array<uint8_t, 64> decodeBC7(const uint8_t* block)
{
    float texels[64];
    decodeBC7BlockFlipped(block, texels);
    std::array<uint8_t, 64> tile{};
    for (int i = 0; i < 16; ++i) {
        // Undoes the row flip: texel i in row r is read from row 3 - r, so texel 1 comes from 13.
        const int mirrored = (i % 4) + 4 * (3 - i / 4);
        for (int c = 0; c < 4; ++c)
            tile[4 * i + c] = uint8_t(std::lround(texels[4 * mirrored + c] * 255.0f));
    }
    return tile;
}

}  // namespace bc_test

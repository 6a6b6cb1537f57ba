// Writes the seed corpora of the fuzz targets: small files of every layout the
// writers produce, and small metadata and settings files (the samples', the
// program's own and one with every key), one directory per file kind under the
// given directory.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/2d/image_file.h"
#include "base/2d/image_layout.h"

namespace {

// One image seed: the descriptor fields it gives the layout computation and the writer, one row of
// kSeeds each.
struct Seed {
    const char* kind;  // directory
    const char* name;  // its ending chooses the writer
    ImageFormat format;
    ImageDataType type;
    uint32_t channels;
    ImageType imageType;
    uint32_t width, height, depth, layers, mipCount, origin;
};

// Short name that keeps the rows of kSeeds aligned.
constexpr ImageDataType UB = ImageDataType::UNSIGNED_BYTE;

// clang-format off
const Seed kSeeds[] = {
    {"dds",  "bc1_chain.dds",   ImageFormat::BC1,     UB,                         3, IMAGE_2D,       8, 8, 1, 1, 3, 0},
    {"dds",  "bc7_array.dds",   ImageFormat::BC7,     UB,                         4, IMAGE_2D_ARRAY, 8, 4, 1, 2, 1, 0},
    {"dds",  "rgba_cube.dds",   ImageFormat::RGBA,    UB,                         4, IMAGE_CUBE,     4, 4, 1, 1, 2, 0},
    {"dds",  "bc3_volume.dds",  ImageFormat::BC3,     UB,                         4, IMAGE_3D,       8, 8, 2, 1, 1, 0},
    {"dds",  "bgr.dds",         ImageFormat::BGR,     UB,                         3, IMAGE_2D,       5, 3, 1, 1, 0, 0},
    {"dds",  "rg.dds",          ImageFormat::RG,      UB,                         2, IMAGE_2D,       4, 2, 1, 1, 2, 0},
    {"dds",  "half.dds",        ImageFormat::RGBA,    ImageDataType::SIGNED_HALF, 4, IMAGE_2D,       2, 2, 1, 1, 1, 0},
    {"dds",  "bc6.dds",         ImageFormat::BC6,     ImageDataType::UNSIGNED_HALF, 3, IMAGE_2D,     4, 4, 1, 1, 0, 0},
    {"mx2d", "rgba_chain.ast",  ImageFormat::RGBA,    UB,                         4, IMAGE_2D,       8, 8, 1, 1, 3, 0},
    {"mx2d", "astc_cube.ast",   ImageFormat::ASTC6x6, UB,                         4, IMAGE_CUBE,     6, 6, 1, 1, 0, 1},
    {"mx2d", "bc1_array.ast",   ImageFormat::BC1,     UB,                         3, IMAGE_2D_ARRAY, 8, 8, 1, 3, 3, 1},
    {"mx2d", "float_volume.ast", ImageFormat::RG,     ImageDataType::SIGNED_FLOAT, 2, IMAGE_3D,      4, 2, 2, 1, 2, 0},
    {"mx2d", "r11g11b10.ast",   ImageFormat::R11G11B10, ImageDataType::UNSIGNED_HALF, 3, IMAGE_2D,  3, 5, 1, 1, 2, 0},
    {"png",  "rgba.png",        ImageFormat::RGBA,    UB,                         4, IMAGE_2D,       5, 4, 1, 1, 0, 0},
    {"png",  "grey.png",        ImageFormat::R,       UB,                         1, IMAGE_2D,       7, 3, 1, 1, 0, 0},
    {"png",  "rgb16.png",       ImageFormat::RGB,     ImageDataType::UNSIGNED_SHORT, 3, IMAGE_2D,    4, 4, 1, 1, 0, 0},
    {"jpeg", "rgb.jpg",         ImageFormat::RGB,     UB,                         3, IMAGE_2D,       16, 9, 1, 1, 0, 0},
    {"jpeg", "grey.jpg",        ImageFormat::R,       UB,                         1, IMAGE_2D,       8, 8, 1, 1, 0, 0},
    {"hdr",  "sky.hdr",         ImageFormat::RGB,     ImageDataType::SIGNED_FLOAT, 3, IMAGE_2D,      9, 4, 1, 1, 0, 0},
};
// clang-format on

struct TextSeed {
    // Subdirectory under the output directory.
    const char* kind;
    const char* name;
    // Written as is, in binary mode, so the "\r\n" line ends of the settings seed reach the file
    // unchanged.
    const char* text;
};

// Besides the file with every key, one metadata file uses upper-case element names, an Ignore key
// with spaces around its value, and a CDATA value, and the settings file uses CRLF line ends.
const TextSeed kTextSeeds[] = {
    {"mxm", "every_key.mxm",
     "<metadata><srgb>true</srgb><numMipmaps>3</numMipmaps><hasExistingMipmaps>false</hasExistingMipmaps>"
     "<signedDistanceWidth>2.5</signedDistanceWidth><downScaleFactor>2</downScaleFactor>"
     "<mipmapAlphaBoost>true</mipmapAlphaBoost><mipmapAlphaBoostThresholds>0.25;0.5</mipmapAlphaBoostThresholds>"
     "<normalMapFormat>rg</normalMapFormat><normalizeImage>true</normalizeImage>"
     "<normalizeMipmaps>true</normalizeMipmaps><format>bc7</format><quality>low</quality>"
     "<idealOrigin>bottomLeft</idealOrigin><textureType>cube</textureType><roughnessChannel>g</roughnessChannel>"
     "<images><image name='a.png'/><note/><image name='../b/c.png'/></images>"
     "<normalMapImages><image name='n/./a_normal.png'/><image/></normalMapImages>"
     "<sourceNormalMapFormat>rgb</sourceNormalMapFormat></metadata>"},
    {"mxm", "ignored.mxm", "<METADATA><Ignore> true </Ignore><format><![CDATA[bc1]]></format></METADATA>"},
    {"settings", "filter.xml",
     "<glimmark>\r\n<settings><source_path_filter>/temp; _old.png</source_path_filter></settings>\r\n</glimmark>"},
};

// The files the program ships or reads as samples.
const char* const kCopiedSeeds[][2] = {
    {"mxm", "samples/rock.mxm"},
    {"mxm", "samples/sky.mxm"},
    {"settings", "src/app/glimmark/glimmark.xml"},
};

}  // namespace

// Takes exactly one argument, the output directory, and fills one subdirectory per kind. Returns 2
// on wrong usage, 1 at the first seed that cannot be laid out, written or copied, and 0 when all
// are done. Seeds made before a failure stay on disk.
int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: glimmark_fuzz_seeds <directory>\n");
        return 2;
    }
    // Each image seed becomes a descriptor, gets a buffer sized by its layout, and is saved by
    // saveImageFile, which picks the writer from the name's ending.
    for (const Seed& seed : kSeeds) {
        ImageDescriptor image;
        image.format = seed.format;
        image.dataType = seed.type;
        image.channels = seed.channels;
        image.imageType = seed.imageType;
        image.width = seed.width;
        image.height = seed.height;
        image.depth = seed.depth;
        image.layers = seed.layers;
        image.mipCount = seed.mipCount;
        image.origin = seed.origin;
        image.hasSourceHash = 1;
        ImageLayout layout;
        // A layout the computation refuses stops the program with 1 and no message.
        if (!computeImageLayout(image, layout))
            return 1;
        // The layout's total size covers every mip level, layer and face, so the writer has texels
        // for all of them.
        image.dataSize = layout.totalSize;
        // In the fill below, the second half uses uint8_t(i * 37 + (i >> 3)). For example, with 16
        // bytes, bytes 0 to 7 are 0x40, and byte 8 is uint8_t(296 + 1) = 41.
        image.data.reset(new uint8_t[image.dataSize]);
        // Half the bytes equal, so that the containers hold zlib streams too.
        for (uint32_t i = 0; i < image.dataSize; ++i)
            image.data[i] = i < image.dataSize / 2 ? 0x40 : uint8_t(i * 37 + (i >> 3));

        const std::string dir = std::string(argv[1]) + "/" + seed.kind;
        std::error_code error;
        // A failure here is left to show up as a failed save or write below. The error code only
        // keeps create_directories from throwing.
        std::filesystem::create_directories(dir, error);
        const std::string path = dir + "/" + seed.name;
        // Any writer failure stops at that seed with 1, and the remaining seeds are not written.
        if (!saveImageFile(path, image)) {
            fprintf(stderr, "glimmark_fuzz_seeds: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    // Text seeds are written byte for byte, with no parsing, so malformed or odd XML reaches the
    // corpus as it stands.
    for (const TextSeed& seed : kTextSeeds) {
        const std::string dir = std::string(argv[1]) + "/" + seed.kind;
        std::error_code error;
        std::filesystem::create_directories(dir, error);
        std::ofstream file(dir + "/" + seed.name, std::ios::binary);
        file << seed.text;
        // The flush result reflects the stream state, so it catches both a file that could not be
        // opened and a failed write.
        if (!file.flush()) {
            fprintf(stderr, "glimmark_fuzz_seeds: cannot write %s/%s\n", dir.c_str(), seed.name);
            return 1;
        }
    }
    // Copies files from the source tree under their own file names. The overwrite option lets a
    // second run into the same directory succeed.
    for (const auto& [kind, source] : kCopiedSeeds) {
        const std::filesystem::path from = std::filesystem::path(GLIMMARK_SOURCE_DIR) / source;
        const std::filesystem::path dir = std::filesystem::path(argv[1]) / kind;
        std::error_code error;
        std::filesystem::create_directories(dir, error);
        // copy_file sets or clears the error code itself, so the check below reflects only the
        // copy, not the earlier create_directories.
        std::filesystem::copy_file(from, dir / from.filename(), std::filesystem::copy_options::overwrite_existing,
                                   error);
        if (error) {
            fprintf(stderr, "glimmark_fuzz_seeds: cannot copy %s\n", from.c_str());
            return 1;
        }
    }
    return 0;
}

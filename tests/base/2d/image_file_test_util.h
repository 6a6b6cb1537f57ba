// Helpers of the image-file tests: images with recognisable bytes, reads from
// exact-size heap copies (so that the address sanitizer sees any overread), the
// flips a reader is expected to apply, writes that fail half way, and the
// independent reference files of image_reference.py.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/2d/image_descriptor.h"
#include "base/2d/image_layout.h"

namespace testing_support {
class TempDir;
}

namespace image_file_test {

// A directory for the files of one test binary, removed at exit.
const testing_support::TempDir& scratchDir();

// An image of that shape whose bytes follow from seed and their offset.
ImageDescriptor makeImage(ImageFormat format, ImageDataType type, uint32_t channels, ImageType imageType,
                          uint32_t width, uint32_t height, uint32_t depth, uint32_t layers, uint32_t mipCount,
                          uint32_t seed = 1);

ImageLayout layoutOf(const ImageDescriptor& image);

// The descriptor's data as a vector.
std::vector<uint8_t> dataOf(const ImageDescriptor& image);

// Every level of every slice mirrored top to bottom by exchanging whole rows of
// texels (uncompressed formats) in every depth slice: an independent statement
// of what a reader's flip of uncompressed data gives.
std::vector<uint8_t> flipRows(const ImageDescriptor& image);

// The data a reader gives of the written image: as written, or with every level
// mirrored (rows exchanged for uncompressed formats, block flips for the others).
std::vector<uint8_t> expectedData(const ImageDescriptor& written, bool flipped);

// Checks the fields a texture reader fills from a file written from `written`
// (not origin, keepTopMip and the hash, which depend on the request and the file).
void expectSameImage(const ImageDescriptor& read, const ImageDescriptor& written);

using Reader = bool (*)(const std::string& path, const uint8_t* data, uint32_t size, bool flip,
                        ImageDescriptor& descriptor);

// Runs the reader over a fresh heap block holding exactly `size` bytes of bytes.
bool readCopy(Reader reader, const std::vector<uint8_t>& bytes, size_t size, bool flip, ImageDescriptor& descriptor,
              const std::string& path = "test.file");

// A table row for header mutations: a little-endian 32-bit or 16-bit value at an offset.
struct FieldPatch {
    uint32_t offset;
    uint32_t value;
    uint32_t width = 4;  // bytes: 2 or 4
};
std::vector<uint8_t> patched(std::vector<uint8_t> bytes, const std::vector<FieldPatch>& patches);

// Runs write in a child process whose files may not grow beyond limit bytes, so
// the write fails once it has written that much. True when write returned false.
bool writeFailsBeyondFileSize(uint64_t limit, const std::function<bool()>& write);

// Names in a directory, without "." and "..", sorted.
std::vector<std::string> listNames(const std::string& directory);

// A shell command that runs image_reference.py with arguments (already quoted).
std::string referenceCommand(const std::string& arguments);

// A file written by image_reference.py with the texels a reader must give.
struct ReferenceFile {
    std::string name;
    uint32_t channels = 0;
    uint32_t sampleSize = 0;  // bytes per sample
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> file;
    std::vector<uint8_t> texels;
};

// Runs "image_reference.py make-<kind>" into directory and loads its files
// (name.<extension> and their texels). False with the script's output on failure.
bool makeReferenceFiles(const std::string& kind, const std::string& extension, const std::string& directory,
                        std::vector<ReferenceFile>& files, std::string& output);

}  // namespace image_file_test

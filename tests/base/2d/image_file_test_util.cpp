/*
 * Test helpers for image file round trips: they build descriptors filled with seeded pseudo-random
 * bytes, predict the bytes a reader should return with or without a vertical flip, and compare
 * read descriptors against written ones. readCopy hands each reader an exactly sized heap copy,
 * and patched rewrites header fields in place. writeFailsBeyondFileSize runs a write in a forked
 * child under a file size limit. makeReferenceFiles runs a Python script and loads the files it
 * lists in a manifest. scratchDir gives every caller the same temporary directory.
 */
#include "base/2d/image_file_test_util.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "support/test_support.h"

namespace image_file_test {

const testing_support::TempDir& scratchDir()
{
    // A function-local static, created on the first call and kept until exit, so all tests share
    // one directory.
    static const testing_support::TempDir dir;
    return dir;
}

ImageDescriptor makeImage(ImageFormat format, ImageDataType type, uint32_t channels, ImageType imageType,
                          uint32_t width, uint32_t height, uint32_t depth, uint32_t layers, uint32_t mipCount,
                          uint32_t seed)
{
    ImageDescriptor image;
    image.format = format;
    image.dataType = type;
    image.channels = channels;
    image.imageType = imageType;
    image.width = width;
    image.height = height;
    image.depth = depth;
    image.layers = layers;
    image.mipCount = mipCount;
    ImageLayout layout;
    // When the layout cannot be computed, the descriptor comes back without allocated data.
    if (!computeImageLayout(image, layout))
        return image;
    image.dataSize = layout.totalSize;
    image.data.reset(new uint8_t[image.dataSize]);
    // The seed is scrambled first, then each byte comes from one linear congruential step, so
    // equal seeds give equal images.
    uint32_t state = seed * 2654435761u + 12345;
    for (uint32_t i = 0; i < image.dataSize; ++i) {
        state = state * 1103515245u + 12345;
        // The higher bits are taken because the low bits of this generator repeat with a short
        // period.
        image.data[i] = uint8_t(state >> 16);
    }
    return image;
}

ImageLayout layoutOf(const ImageDescriptor& image)
{
    ImageLayout layout;
    computeImageLayout(image, layout);
    return layout;
}

std::vector<uint8_t> dataOf(const ImageDescriptor& image)
{
    if (!image.data)
        return {};
    return std::vector<uint8_t>(image.data.get(), image.data.get() + image.dataSize);
}

std::vector<uint8_t> flipRows(const ImageDescriptor& image)
{
    const ImageLayout layout = layoutOf(image);
    std::vector<uint8_t> out = dataOf(image);
    size_t offset = 0;
    // Slices are outermost and levels inner, each level contiguous, so offset advances by each
    // level's size in that order.
    for (uint32_t slice = 0; slice < layout.sliceCount; ++slice) {
        for (uint32_t level = 0; level < layout.levelCount; ++level) {
            const uint32_t h = layout.levelHeight(level);
            const uint32_t d = layout.levelDepth(level);
            // Bytes per row is the level size divided by rows times depth planes; for example, a
            // 16-byte level with height 2 and depth 1 has 8-byte rows.
            const size_t row = layout.levelSizes[level] / (size_t(h) * d);
            // Within each depth plane, row y takes source row h-1-y; the planes keep their order.
            for (uint32_t z = 0; z < d; ++z)
                for (uint32_t y = 0; y < h; ++y)
                    std::memcpy(out.data() + offset + (size_t(z) * h + y) * row,
                                image.data.get() + offset + (size_t(z) * h + (h - 1 - y)) * row, row);
            offset += layout.levelSizes[level];
        }
    }
    return out;
}

std::vector<uint8_t> expectedData(const ImageDescriptor& written, bool flipped)
{
    if (!flipped)
        return dataOf(written);
    // Formats with a nonzero component count, and R11G11B10, are flipped row by row; every other
    // format is flipped in place on a copy by flipImageLevels.
    if (getFormatComponents(written.format) != 0 || written.format == ImageFormat::R11G11B10)
        return flipRows(written);
    std::vector<uint8_t> data = dataOf(written);
    flipImageLevels(data.data(), layoutOf(written), written.format);
    return data;
}

void expectSameImage(const ImageDescriptor& read, const ImageDescriptor& written)
{
    EXPECT_EQ(read.width, written.width);
    EXPECT_EQ(read.height, written.height);
    EXPECT_EQ(read.depth, written.depth);
    EXPECT_EQ(read.layers, written.layers);
    EXPECT_EQ(read.mipCount, written.mipCount);
    EXPECT_EQ(read.imageType, written.imageType);
    EXPECT_EQ(read.format, written.format);
    EXPECT_EQ(read.dataType, written.dataType);
    EXPECT_EQ(read.channels, written.channels);
    // A read descriptor must also be marked as coming from a texture file.
    EXPECT_EQ(read.isTextureFile, 1);
    EXPECT_EQ(read.dataSize, written.dataSize);
}

bool readCopy(Reader reader, const std::vector<uint8_t>& bytes, size_t size, bool flip, ImageDescriptor& descriptor,
              const std::string& path)
{
    // An exact heap block, also for size 0, so that any read past it is reported.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size == 0 ? 1 : size]);
    if (size > 0)
        std::memcpy(copy.get(), bytes.data(), size);
    // For size 0 the pointer is one past the single-byte block, so any access through it lands
    // outside the allocation.
    return reader(path, size == 0 ? copy.get() + 1 : copy.get(), uint32_t(size), flip, descriptor);
}

std::vector<uint8_t> patched(std::vector<uint8_t> bytes, const std::vector<FieldPatch>& patches)
{
    for (const FieldPatch& patch : patches)
        for (uint32_t i = 0; i < patch.width; ++i)
            bytes[patch.offset + i] = uint8_t(patch.value >> (8 * i));
    return bytes;
}

bool writeFailsBeyondFileSize(uint64_t limit, const std::function<bool()>& write)
{
    const pid_t child = fork();
    if (child == 0) {
        // A write beyond the limit then fails with EFBIG instead of killing the process.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit fileSize = {limit, limit};
        setrlimit(RLIMIT_FSIZE, &fileSize);
        // _exit skips the parent's exit handlers; status 0 means the write reported failure.
        _exit(write() ? 1 : 0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return false;
    // True only when the child exited normally with 0; a fork or wait failure, a signal, or a
    // write returning true all give false.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::string> listNames(const std::string& directory)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(directory.c_str())) {
        while (const dirent* entry = readdir(dir))
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                names.push_back(entry->d_name);
        closedir(dir);
    }
    // readdir order is unspecified, so the names are sorted to give a fixed order.
    std::sort(names.begin(), names.end());
    return names;
}

std::string referenceCommand(const std::string& arguments)
{
    return std::string(testing_support::kPython) + " " +
           testing_support::shellQuote(std::string(GLIMMARK_SOURCE_DIR) + "/tests/base/2d/image_reference.py") + " " +
           arguments;
}

bool makeReferenceFiles(const std::string& kind, const std::string& extension, const std::string& directory,
                        std::vector<ReferenceFile>& files, std::string& output)
{
    // The script runs as "make-<kind> <directory>"; its output lands in output, and a nonzero exit
    // fails.
    if (testing_support::runCommand(referenceCommand("make-" + kind + " " + testing_support::shellQuote(directory)),
                                    &output) != 0)
        return false;
    std::ifstream manifest(directory + "/manifest.txt");
    ReferenceFile entry;
    // Each manifest record is name, channels, sampleSize, width, height; reading stops at the end
    // or at the first malformed record.
    while (manifest >> entry.name >> entry.channels >> entry.sampleSize >> entry.width >> entry.height) {
        // Any missing file returns false, leaving the entries already appended in files.
        if (!testing_support::readFile(directory + "/" + entry.name + "." + extension, entry.file) ||
            !testing_support::readFile(directory + "/" + entry.name + ".raw", entry.texels))
            return false;
        files.push_back(entry);
    }
    return true;
}

}  // namespace image_file_test

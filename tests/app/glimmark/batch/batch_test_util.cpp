/*
 * Test helpers for a batch command-line tool. They build argv-style argument arrays with the
 * program name prepended, register a native file loader once, and switch the working directory for
 * a scope. They also resolve paths and write fixture files to disk: directories, FIFOs, text, PNG
 * images and texture files with mip chains. Each file writer first creates the missing parent
 * directories through a shell `mkdir -p`.
 */
#include "batch_test_util.h"

#include <sys/stat.h>
#include <unistd.h>
#include <climits>
#include <cstdlib>
#include <memory>

#include <algorithm>

#include "base/2d/image_descriptor.h"
#include "base/2d/image_file.h"
#include "base/2d/png_file.h"
#include "base/io/file.h"
#include "support/test_support.h"

namespace batch_testing {

Arguments::Arguments(std::initializer_list<std::string> values) : strings(values) { build(); }

Arguments::Arguments(const std::vector<std::string>& values) : strings(values) { build(); }

void Arguments::build()
{
    // The program name goes first, so `count` includes it. After this, `strings` must not change,
    // because `pointers` refers into its storage.
    strings.insert(strings.begin(), "glimmark");
    for (const std::string& text : strings)
        pointers.push_back(text.c_str());
    // Null terminator as in argv; it is not counted in `count`.
    pointers.push_back(nullptr);
    arguments.count = static_cast<int>(strings.size());
    arguments.values = pointers.data();
}

bool registerNativeLoader()
{
    // A static local runs its initializer only once, so repeated calls never add a second loader.
    static const bool registered = [] {
        FileSystem::getInstance().addLoader(std::make_unique<NativeFileLoader>());
        return true;
    }();
    return registered;
}

WorkingDirectory::WorkingDirectory(const std::string& path)
{
    // If getcwd fails, `previous` stays empty and the destructor skips restoring the directory.
    char buffer[PATH_MAX];
    if (getcwd(buffer, sizeof(buffer)) != nullptr)
        previous = buffer;
    if (chdir(path.c_str()) != 0)
        abort();
}

WorkingDirectory::~WorkingDirectory()
{
    if (!previous.empty() && chdir(previous.c_str()) != 0)
        abort();
}

std::string realPath(const std::string& path)
{
    char resolved[PATH_MAX];
    // On failure, such as a missing path, the input is returned unchanged.
    if (realpath(path.c_str(), resolved) == nullptr)
        return path;
    return resolved;
}

namespace {

bool makeParent(const std::string& path)
{
    // A path with no slash needs no parent; for "a/b/c.png" this creates "a/b".
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || makeDirectory(path.substr(0, slash));
}

}  // namespace

bool makeDirectory(const std::string& path)
{
    return testing_support::runCommand("mkdir -p " + testing_support::shellQuote(path)) == 0;
}

bool makeFifo(const std::string& path) { return makeParent(path) && mkfifo(path.c_str(), 0644) == 0; }

bool writeText(const std::string& path, const std::string& text)
{
    return makeParent(path) && testing_support::writeFile(path, text);
}

bool writePng(const std::string& path, uint32_t width, uint32_t height, uint32_t channels)
{
    // Indexed by channel count 1–4, with slots 0 and 1 both giving R.
    static const ImageFormat kFormats[] = {ImageFormat::R, ImageFormat::R, ImageFormat::RG, ImageFormat::RGB,
                                           ImageFormat::RGBA};
    ImageDescriptor image;
    image.width = width;
    image.height = height;
    image.channels = channels;
    image.format = kFormats[channels];
    image.dataType = ImageDataType::UNSIGNED_BYTE;
    image.dataSize = width * height * channels;
    image.data.reset(new uint8_t[image.dataSize]);
    for (uint32_t i = 0; i < image.dataSize; ++i)
        image.data[i] = static_cast<uint8_t>((i * 37u + (i / channels) * 11u) & 0xFF);
    return makeParent(path) && ::writePng(path, image);
}

bool writeTexture(const std::string& path, uint32_t width, uint32_t height, uint32_t mipCount, bool generated)
{
    ImageDescriptor image;
    image.width = width;
    image.height = height;
    image.channels = 4;
    image.format = ImageFormat::RGBA;
    image.dataType = ImageDataType::UNSIGNED_BYTE;
    image.mipCount = mipCount;
    // The chain holds the base level plus `mipCount` levels, zero-filled by the `()`.
    image.dataSize = image.getMipChainSize(mipCount + 1);
    image.data.reset(new uint8_t[image.dataSize]());
    // The hash is flagged only for generated textures, though its bytes are filled either way.
    image.hasSourceHash = generated ? 1 : 0;
    std::fill(image.sourceHash, image.sourceHash + 16, uint8_t(0x5A));
    return makeParent(path) && saveImageFile(path, image);
}

}  // namespace batch_testing

// Helpers shared by the batch-run tests: argument lists, a working directory
// of the test's own, and small source images.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/glimmark/batch/argument_list.h"

namespace batch_testing {

// An ArgumentList over owned strings; element 0 is the program path.
class Arguments {
public:
    Arguments(std::initializer_list<std::string> values);
    explicit Arguments(const std::vector<std::string>& values);
    Arguments(const Arguments&) = delete;
    Arguments& operator=(const Arguments&) = delete;
    const ArgumentList& list() const { return arguments; }

private:
    void build();
    std::vector<std::string> strings;
    std::vector<const char*> pointers;
    ArgumentList arguments;
};

// Registers the local-disk loader with the FileSystem, as the program does at
// start-up; once per process, whoever calls.
bool registerNativeLoader();

// Makes path the working directory for its lifetime.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::string& path);
    ~WorkingDirectory();
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    std::string previous;
};

// The path as the program sees it (symbolic links resolved), without a trailing "/".
std::string realPath(const std::string& path);

// Writes an 8-bit PNG of width x height texels with `channels` components in a
// fixed pattern; creates missing directories.
bool writePng(const std::string& path, uint32_t width, uint32_t height, uint32_t channels);
// Writes an uncompressed RGBA texture file (DDS or MX2D by the path's
// extension) with mipCount levels below the top; generated gives it this
// system's marks and a source hash.
bool writeTexture(const std::string& path, uint32_t width, uint32_t height, uint32_t mipCount, bool generated = false);
bool writeText(const std::string& path, const std::string& text);
bool makeDirectory(const std::string& path);
bool makeFifo(const std::string& path);

}  // namespace batch_testing

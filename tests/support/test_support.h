// Shared test helpers: a private temporary directory, capture of log lines,
// small file helpers and a runner for external reference tools.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/io/file.h"
#include "base/log/log.h"

namespace testing_support {

// The Debian interpreter that has Pillow and numpy.
constexpr const char* kPython = "/usr/bin/python3";

// A fresh directory under $TMPDIR (or /tmp), removed with its contents on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    // The directory with a trailing "/".
    const std::string& path() const { return dir; }
    std::string file(const std::string& name) const { return dir + name; }

private:
    std::string dir;
};

bool writeFile(const std::string& path, const void* data, size_t size);
bool writeFile(const std::string& path, const std::string& text);
bool readFile(const std::string& path, std::vector<uint8_t>& data);
std::string readFileText(const std::string& path);

// How many descriptors this process holds open on the folder or anything in it
// (an absolute path without symbolic links).
size_t openDescriptorsIn(const std::string& folder);

// Whether files in the folder keep the nanoseconds of their times (ext4 with
// 128-byte inodes keeps whole seconds). When not, it says so in the test's
// output: a test of full precision checks the nanoseconds only where kept.
bool nanosecondTimesKept(const std::string& folder);

// Errors an open or read of an existing file may meet, with the system's text.
struct FileFailure {
    int error;
    const char* reason;
};
const std::vector<FileFailure>& fileFailures();

// The time since it was made, for tests that assert something ends within a
// generous bound (never to measure speed).
class Stopwatch {
public:
    int64_t milliseconds() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    }

private:
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

// Registers itself with the Log for its lifetime and keeps every line it receives.
class CapturingLogSink : public ILogSink {
public:
    CapturingLogSink();
    ~CapturingLogSink() override;
    void info(const char* text, uint32_t length) override;
    void warning(const char* text, uint32_t length) override;
    void error(const char* text, uint32_t length) override;
    bool reset() override { return true; }

    struct Line {
        LogLevel level;
        std::string text;
    };
    std::vector<Line> lines;
    // All text received, every level, in order.
    std::string all() const;
    bool contains(const std::string& fragment) const;
};

// Keeps every file error it hears while the caller has it registered with the FileSystem.
struct RecordingFileErrorListener : IFileErrorListener {
    std::vector<std::pair<std::string, FileErrorKind>> calls;
    void onFileError(const char* path, FileErrorKind kind) override { calls.emplace_back(path, kind); }
};

// Runs a command through /bin/sh, capturing stdout and stderr together.
// Returns the exit status (-1 when it could not be run).
int runCommand(const std::string& command, std::string* output = nullptr);
// Quotes a text for /bin/sh.
std::string shellQuote(const std::string& text);

}  // namespace testing_support

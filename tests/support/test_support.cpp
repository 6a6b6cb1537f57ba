/*
 * Implements the shared test helpers: a private temporary folder, binary file reads and writes,
 * two file-system probes, a log sink that records every line, and a shell runner that merges
 * stderr into stdout. The probes look at descriptors open under a folder through /proc/self/fd,
 * and at whether a folder keeps nanosecond file times. The TempDir destructor relies on shellQuote
 * and runCommand, so a folder path containing spaces or quotes is still removed as a single
 * argument.
 */
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace testing_support {

TempDir::TempDir()
{
    const char* base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the six X's in place, which is why the
    // pattern is copied into a writable, NUL-terminated buffer.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/glimmark-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // Failure aborts the whole process instead of returning a TempDir without a folder.
    if (mkdtemp(buffer.data()) == nullptr) {
        perror("mkdtemp");
        abort();
    }
    dir = std::string(buffer.data()) + "/";
}

TempDir::~TempDir() { runCommand("rm -rf " + shellQuote(dir)); }

bool writeFile(const std::string& path, const void* data, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), std::streamsize(size));
    // The stream state reports a failed open as well as a failed write; a size of zero still
    // creates or truncates the file.
    return bool(out);
}

bool writeFile(const std::string& path, const std::string& text) { return writeFile(path, text.data(), text.size()); }

bool nanosecondTimesKept(const std::string& folder)
{
    const std::string probe = folder + "/.nanosecond-probe";
    // Both access and modification times get the same value with a nonzero nanosecond part, but
    // only the modification time's nanoseconds are read back and compared.
    const struct timespec set[2] = {{1500000000, 123456789}, {1500000000, 123456789}};
    struct stat info = {};
    const bool kept = writeFile(probe, std::string()) && utimensat(AT_FDCWD, probe.c_str(), set, 0) == 0 &&
                      stat(probe.c_str(), &info) == 0 && info.st_mtim.tv_nsec == set[1].tv_nsec;
    // The probe file is removed whatever the outcome.
    unlink(probe.c_str());
    if (!kept) {
        const std::string note = folder + " keeps no nanoseconds of file times: they are not checked";
        testing::Test::RecordProperty("note", note);
        printf("Note: %s\n", note.c_str());
    }
    return kept;
}

const std::vector<FileFailure>& fileFailures()
{
    static const std::vector<FileFailure> failures = {
        {EACCES, "Permission denied"},
        {EIO, "Input/output error"},
        {EMFILE, "Too many open files"},
        {ENOMEM, "Cannot allocate memory"},
    };
    return failures;
}

bool readFile(const std::string& path, std::vector<uint8_t>& data)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

std::string readFileText(const std::string& path)
{
    std::vector<uint8_t> data;
    // A missing or unreadable file yields an empty string, just like an empty file.
    readFile(path, data);
    return std::string(data.begin(), data.end());
}

size_t openDescriptorsIn(const std::string& folder)
{
    std::string prefix = folder;
    // Trailing slashes are trimmed so that TempDir's path, which ends in "/", still matches; "/"
    // itself keeps its single slash.
    while (prefix.size() > 1 && prefix.back() == '/')
        prefix.pop_back();
    size_t count = 0;
    DIR* descriptors = opendir("/proc/self/fd");
    if (descriptors == nullptr)
        return 0;
    while (const dirent* entry = readdir(descriptors)) {
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t length = readlink(link.c_str(), target, sizeof(target));
        // Failed reads are skipped, and so are targets that fill the whole buffer, since they may
        // be cut short.
        if (length <= 0 || size_t(length) >= sizeof(target))
            continue;
        const std::string path(target, size_t(length));
        // A folder removed while open reads "<path> (deleted)".
        if (path.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string rest = path.substr(prefix.size());
        // Only the folder itself, a path below it, or the folder marked deleted counts, so open
        // files under "/tmp/ab" are not counted for the folder "/tmp/a".
        if (rest.empty() || rest[0] == '/' || rest == " (deleted)")
            ++count;
    }
    closedir(descriptors);
    return count;
}

CapturingLogSink::CapturingLogSink() { Log::getInstance().addSink(this); }
CapturingLogSink::~CapturingLogSink() { Log::getInstance().removeSink(this); }
void CapturingLogSink::info(const char* text, uint32_t length)
{
    lines.push_back({LogLevel::info, std::string(text, length)});
}
void CapturingLogSink::warning(const char* text, uint32_t length)
{
    lines.push_back({LogLevel::warning, std::string(text, length)});
}
void CapturingLogSink::error(const char* text, uint32_t length)
{
    lines.push_back({LogLevel::error, std::string(text, length)});
}

std::string CapturingLogSink::all() const
{
    // Levels are dropped and lines are joined with no separator, so contains can match a fragment
    // that spans two lines.
    std::string text;
    for (const Line& line : lines)
        text += line.text;
    return text;
}

bool CapturingLogSink::contains(const std::string& fragment) const { return all().find(fragment) != std::string::npos; }

std::string shellQuote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) {
        // Each single quote closes the quoting, adds an escaped quote and reopens it, so it's
        // becomes 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

int runCommand(const std::string& command, std::string* output)
{
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return -1;
    char buffer[4096];
    size_t n;
    // The pipe is drained even when no output is wanted, so the child never blocks on a full pipe.
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        if (output)
            output->append(buffer, n);
    }
    int status = pclose(pipe);
    // A command killed by a signal also yields -1, the same as one that could not be started.
    if (status == -1 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

}  // namespace testing_support

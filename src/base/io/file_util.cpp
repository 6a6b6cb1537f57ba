// Whole files, list files and the source/target pairs of a directory tree.
#include "base/io/file_util.h"

#include <cstring>
#include <new>
#include <set>
#include <utility>

#include "base/io/string_util.h"
#include "base/platform/os_file.h"

// An empty path is answered false without asking the operating system.
bool pathExists(const std::string& path) { return !path.empty() && osGetPathInfo(path).type != OsPathType::missing; }

bool pathEntryExists(const std::string& path) { return osPathEntryExists(path); }

bool readWholeFile(const std::string& path, std::unique_ptr<uint8_t[]>& data, uint64_t& size, uint64_t maxSize)
{
    // Both outputs are cleared first, so every failure leaves data empty and size 0.
    data.reset();
    size = 0;
    NativeFile file;
    // Only regular files open for reading: a directory or FIFO fails here.
    if (!file.open(path, FILE_READ, true))
        return false;
    const int64_t fileSize = file.getSize();
    // One more byte for the caller's terminator; the size is real (the file's), not claimed.
    if (fileSize < 0 || uint64_t(fileSize) >= SIZE_MAX || uint64_t(fileSize) > maxSize)
        return false;
    // With nothrow, an allocation that fails yields false rather than an exception.
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size_t(fileSize) + 1]);
    if (!buffer)
        return false;
    // An empty file skips the read and keeps only the spare byte; a short read fails the whole
    // call.
    if (fileSize > 0 && file.read(buffer.get(), uint64_t(fileSize)) != fileSize)
        return false;
    data = std::move(buffer);
    size = uint64_t(fileSize);
    return true;
}

bool readListFile(const std::string& path, std::vector<std::string>& lines)
{
    std::unique_ptr<uint8_t[]> data;
    uint64_t size = 0;
    if (!readWholeFile(path, data, size))
        return false;
    char* text = reinterpret_cast<char*>(data.get());
    // This writes into the spare byte from readWholeFile, so a last line with no line feed is
    // terminated too.
    text[size] = '\0';
    size_t start = 0;
    for (;;) {
        // For "a\n#c\n" (size 5), the loop keeps "a", drops "#c", then searches zero bytes at
        // start 5, finds nothing and ends on an empty line.
        char* lineFeed = static_cast<char*>(memchr(text + start, '\n', size_t(size) - start));
        const size_t end = lineFeed ? size_t(lineFeed - text) : size_t(size);
        text[end] = '\0';  // a line also ends at its first NUL byte
        std::string line = trim(text + start);
        if (!line.empty() && line[0] != '#')
            lines.push_back(std::move(line));
        if (lineFeed == nullptr)
            break;
        start = end + 1;
    }
    return true;
}

namespace {

void collectPairs(const std::string& sourceDir, const std::string& targetDir,
                  std::vector<std::pair<std::string, std::string>>& pairs, const std::vector<std::string>& excludes,
                  bool recursive, std::set<std::pair<uint64_t, uint64_t>>& visited, std::vector<std::string>* others)
{
    if (matchesSuffixList(sourceDir, excludes))
        return;
    // A symbolic link to a folder above must not make the walk endless.
    const OsPathInfo info = osGetPathInfo(sourceDir);
    // Directories are keyed by device and inode, so one reached again by any path is not walked
    // twice.
    if (info.type == OsPathType::directory && !visited.insert({info.device, info.inode}).second)
        return;
    std::vector<DirectoryEntry> entries;
    // Other entries are listed only when the caller gave a list to receive them.
    listDirectory(sourceDir, entries, others != nullptr);
    for (const DirectoryEntry& entry : entries) {
        const std::string source = sourceDir + entry.name;
        const std::string target = targetDir + entry.name;
        // A directory is checked against the exclusions by its own call, with its trailing "/".
        // Without recursion, directories are ignored.
        if (entry.type == PATH_DIRECTORY) {
            if (recursive)
                collectPairs(source + "/", target + "/", pairs, excludes, recursive, visited, others);
        } else if (matchesSuffixList(source, excludes)) {
            continue;
        } else if (entry.type == PATH_FILE) {
            pairs.emplace_back(source, target);
        } else {
            others->push_back(source);
        }
    }
}

}  // namespace

void collectSourceTargetPairs(const std::string& sourceDir, const std::string& targetDir,
                              std::vector<std::pair<std::string, std::string>>& pairs,
                              const std::vector<std::string>& excludes, bool recursive,
                              std::vector<std::string>* others)
{
    // Each walk starts with an empty visited set, so separate calls never skip each other's
    // directories.
    std::set<std::pair<uint64_t, uint64_t>> visited;
    collectPairs(sourceDir, targetDir, pairs, excludes, recursive, visited, others);
}

// File and directory functions over the local disk: path queries, listings,
// whole files, list files and the source/target pairs of a directory tree.
//
// They ask the operating system directly, not the FileSystem's loaders. Reads
// and queries fall back to a case-insensitive match of the path's components.
// None of them logs beyond the file layer's case warning; each reports failure
// through its result. All are re-entrant. (The path queries and listings are
// defined with the file layer in file.cpp, the rest in file_util.cpp.)
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/io/file.h"

// Falls back to a case-insensitive match.
PathType getPathType(const std::string& path);
// Seconds since 1970 (UTC); 0 on any failure.
int64_t getFileModificationTime(const std::string& path);

// A modification time at the file system's full precision.
struct FileTime {
    int64_t seconds = 0;  // since 1970, UTC
    uint32_t nanoseconds = 0;
};
inline bool operator<(const FileTime& a, const FileTime& b)
{
    return a.seconds < b.seconds || (a.seconds == b.seconds && a.nanoseconds < b.nanoseconds);
}
inline bool operator==(const FileTime& a, const FileTime& b)
{
    return a.seconds == b.seconds && a.nanoseconds == b.nanoseconds;
}
// The modification time of a regular file; false (time unchanged) when the path
// names none. Falls back to a case-insensitive match.
bool getFileTime(const std::string& path, FileTime& time);
// As getFileTime, for the exact path only.
bool getExactFileTime(const std::string& path, FileTime& time);
// Sets the modification time of the exact path to now; false when refused.
bool touchFile(const std::string& path);
// Sets the modification time of the exact path; false when refused.
bool setFileTime(const std::string& path, const FileTime& time);
// The time the kernel would give a file written now, before its file system
// rounds it: no file written after this call has an earlier one (unless the
// clock is set back).
FileTime getFileClockTime();
// Appends the entries of a directory, sorted by name (byte order), dot-names left out.
// Entries that are neither file nor directory (FIFOs, devices, symbolic links
// that lead nowhere or into a loop) are left out too, or with withOthers
// appended with the type PATH_MISSING.
void listDirectory(const std::string& path, std::vector<DirectoryEntry>& entries, bool withOthers = false);

// The exact path names something: a file or directory, but also a FIFO,
// device or socket, which getPathType counts as missing. No case fallback, so
// the question costs one query.
bool pathExists(const std::string& path);
// As pathExists, and also true for a symbolic link that leads nowhere or into a loop.
bool pathEntryExists(const std::string& path);
// The exact path (a write's) and readPath (a read's, so falling back to a
// case-insensitive match) reach the same existing file: the same device and
// inode, through symbolic and hard links alike.
bool isSameFile(const std::string& path, const std::string& readPath);

// The whole file; data holds size + 1 bytes so the caller may terminate it.
// A file longer than maxSize bytes is not read (false).
bool readWholeFile(const std::string& path, std::unique_ptr<uint8_t[]>& data, uint64_t& size,
                   uint64_t maxSize = UINT64_MAX);

// Trimmed lines, without empty lines and "#" comments.
bool readListFile(const std::string& path, std::vector<std::string>& lines);

// Every file below sourceDir whose path matches none of the exclusion
// suffixes, paired with the same relative path below targetDir (both end in "/").
// When others is given, the paths of the entries that are neither file nor
// directory (and match no exclusion suffix) go there.
void collectSourceTargetPairs(const std::string& sourceDir, const std::string& targetDir,
                              std::vector<std::pair<std::string, std::string>>& pairs,
                              const std::vector<std::string>& excludes, bool recursive,
                              std::vector<std::string>* others = nullptr);

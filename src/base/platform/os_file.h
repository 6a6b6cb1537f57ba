// The operating-system side of the file layer (POSIX).
//
// Handles are file descriptors (-1 = none), opened close-on-exec. Only regular
// files are ever opened for reading: a directory, FIFO or device is reported as
// "not found", and FIFOs are opened non-blocking first so they never hang an
// open. Reads and writes move the whole count unless the end of the file or an
// error stops them (short transfers and EINTR are retried). Sizes and counts are
// 64-bit. Errors are reduced to the portable kinds of OsFileError. Case folding
// here is ASCII-only, byte by byte. Nothing in this layer logs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class OsFileError : int32_t {
    none,
    notFound,
    sharingViolation,  // only from the test hook below: Linux has no share modes
    diskFull,          // ENOSPC, EDQUOT
    corrupt,           // EIO
    other,
};

enum class OsOpenMode : int32_t {
    read,       // O_RDONLY
    write,      // O_WRONLY | O_CREAT | O_TRUNC
    append,     // O_WRONLY | O_APPEND | O_CREAT
    createNew,  // O_WRONLY | O_CREAT | O_EXCL: atomic, never check-then-open
};

// The descriptor, or -1 with error set.
int osOpenFile(const std::string& path, OsOpenMode mode, OsFileError& error);
// False when the kernel reported a failure (for example a write lost on a network file system).
bool osCloseFile(int handle);
// Bytes moved, fewer than size only at the end of the file; -1 with error set on failure.
int64_t osReadFile(int handle, void* buffer, uint64_t size, OsFileError& error);
int64_t osWriteFile(int handle, const void* buffer, uint64_t size, OsFileError& error);
bool osSeekFile(int handle, uint64_t position);
bool osSeekFileEnd(int handle);
int64_t osTellFile(int handle);
int64_t osGetFileSize(int handle);
// Seconds since 1970 (UTC) of the open file's last write; 0 on failure.
int64_t osGetFileModificationTime(int handle);
// Forces what was written to the file onto the disk (fsync), so that it
// survives a power cut; false when the disk refused it.
bool osFlushFile(int handle);
// The same for a directory's entries, such as a name a rename just replaced.
// True also where the file system cannot flush a directory (EINVAL, ENOTSUP):
// there is nothing more to do.
bool osFlushDirectory(const std::string& path);
// Sets the modification time of the exact path to now.
bool osTouchFile(const std::string& path);
// Sets the modification time of the exact path to the given one (the access time to now).
bool osSetFileTime(const std::string& path, int64_t seconds, uint32_t nanoseconds);
// The same for an open file (futimens): whatever name the file has meanwhile.
bool osSetOpenFileTime(int handle, int64_t seconds, uint32_t nanoseconds);
// The clock the kernel stamps written files with (the coarse real-time clock):
// a file written after this call gets no earlier time, before its file system
// rounds it down.
void osGetFileClock(int64_t& seconds, uint32_t& nanoseconds);

enum class OsPathType : int32_t { missing = 0, file = 1, directory = 2, other = 3 };

struct OsPathInfo {
    OsPathType type = OsPathType::missing;
    uint64_t size = 0;
    int64_t modificationSeconds = 0;  // since 1970, UTC
    uint32_t modificationNanoseconds = 0;
    uint64_t device = 0;
    uint64_t inode = 0;
};

// Follows symbolic links; the exact path only. A path that cannot be reached is missing.
OsPathInfo osGetPathInfo(const std::string& path);
// Both exact paths reach the same existing file (device and inode), through
// symbolic and hard links alike.
bool osIsSameFile(const std::string& path, const std::string& otherPath);
// The exact path is an entry of its directory, a symbolic link that leads
// nowhere or into a loop included.
bool osPathEntryExists(const std::string& path);

// What the exact path names, told by its entry (lstat) and by what that leads
// to (stat), for a reader that must tell "nothing there" from "something it
// cannot read".
enum class OsEntryType : int32_t {
    missing,        // no entry of that name (ENOENT, or ENOTDIR: a folder on the way is a file)
    file,           // a regular file, or a link to one
    directory,      // the entry itself
    directoryLink,  // a symbolic link to a folder: replacing the entry replaces only the link
    other,          // a FIFO, socket or device, or a link to one
    danglingLink,   // a symbolic link that leads nowhere or into a loop
    unknown,        // the entry cannot be looked at: error holds why (EACCES on a folder on the way, EIO)
};
OsEntryType osGetEntryType(const std::string& path, int& error);

struct OsDirectoryEntry {
    std::string name;
    OsPathInfo info;
};

// The names in a directory without "." and "..", in the file system's order;
// nothing is asked about the entries. False when the directory cannot be read.
bool osListDirectoryNames(const std::string& path, std::vector<std::string>& names);

// The entries of a directory without "." and "..", sorted by name in byte order.
// False when the directory cannot be read.
bool osListDirectory(const std::string& path, std::vector<OsDirectoryEntry>& entries);

// Finds the path on disk when only the letter case of some of its components
// differs: each component is taken exactly when it exists, otherwise the first
// entry (in byte order) of its directory that matches it ignoring ASCII case.
// False when some component has no match.
//
// A directory is read once per run (see osForgetDirectoryNames) for this,
// however many names are looked up in it: its names are kept (a budget bounds
// them; a directory beyond it is read for each lookup), and every name this
// process creates, renames or removes through this layer updates them at once,
// from any thread. A name another process creates after the directory was read
// is found when spelled exactly (the exact path is always tried first), not in
// another case: that waits for the next run. A kept name that went away is
// never returned, and a directory made in the place of a kept one is read anew.
// A kept directory holds a descriptor: they take at most a sixteenth of the
// soft descriptor limit (RLIMIT_NOFILE), 64 at most, none below 16; and when an
// open in this layer finds no descriptor free (EMFILE, ENFILE), the kept
// directories let theirs go and the directory is read without keeping it.
bool osFindPathIgnoringCase(const std::string& path, std::string& found);

// The error code (errno) the last failing call of this thread left, and its text.
int osLastError();
std::string osErrorText(int code);

// Takes an exclusive advisory lock (flock) on an open file without waiting; it
// lasts until the file is closed, and every other open of the file (another
// process, or another descriptor of this one) sees it. False when someone holds
// one already or the file system has no locks.
bool osLockFile(int handle);
// Removes a file that an interrupted writer left behind: a regular file (not a
// link) last written at least minimumAgeSeconds ago whose lock (osLockFile)
// nobody holds. A writer holds its lock until it has renamed or removed its
// file, so a live writer's file stays, whatever its process id says. True when
// the file was removed.
bool osRemoveAbandonedFile(const std::string& path, int64_t minimumAgeSeconds);

// Replaces to atomically when both lie on the same file system.
bool osRenameFile(const std::string& from, const std::string& to);
bool osRemoveFile(const std::string& path);

// Test hook: how many directories this process has read so far.
uint64_t osDirectoryReadCount();
// Drops the directory names kept for osFindPathIgnoringCase and closes their
// directories. A run begins and ends with it: it sees names that others gave
// since the last run, and keeps no directory open between runs.
void osForgetDirectoryNames();

// Test hook: the next count opens report a sharing violation without opening
// anything, so that the retry of the file layer can be exercised.
void osInjectSharingViolations(uint32_t count);
// Test hook: every open of the exact path fails with the error code given
// (errno), without opening anything, until the hook is called again; error 0
// ends it. One path at a time.
void osInjectOpenFailure(const std::string& path, int error);
// Test hook: every read(2) asks for at most bytes, as a network or FUSE file
// system may hand over less than asked; 0 ends it.
void osLimitReadTransfers(uint64_t bytes);
// Test hook: the next count flushes fail as a failing disk makes them fail (EIO).
void osInjectFlushFailures(uint32_t count);
// Test hook: the next count flushes of a directory fail with the error code given.
void osInjectDirectoryFlushFailures(uint32_t count, int error);

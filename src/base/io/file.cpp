#include "base/io/file.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <random>
#include <set>
#include <utility>

#include "base/io/file_util.h"
#include "base/io/path_util.h"
#include "base/log/log.h"
#include "base/platform/os_file.h"
#include "base/platform/process.h"

namespace {

// Another process holding the file gets three tries, back to back.
constexpr int kOpenTries = 3;

// Seconds between 1601-01-01 and 1970-01-01, the epochs of the two file-time forms.
constexpr int64_t kFileTimeEpochOffset = 11644473600;

bool toOsMode(FileMode mode, OsOpenMode& out)
{
    switch (mode) {
    case FILE_READ: out = OsOpenMode::read; return true;
    case FILE_WRITE: out = OsOpenMode::write; return true;
    case FILE_APPEND: out = OsOpenMode::append; return true;
    case FILE_CREATE_NEW: out = OsOpenMode::createNew; return true;
    }
    return false;
}

int openWithRetry(const std::string& path, OsOpenMode mode, OsFileError& error)
{
    int handle = -1;
    for (int attempt = 0; attempt < kOpenTries; ++attempt) {
        handle = osOpenFile(path, mode, error);
        if (handle >= 0 || error != OsFileError::sharingViolation)
            break;
    }
    return handle;
}

// Files named by metadata written on Windows may differ from the disk in letter
// case only. Returns the path as it is spelled on disk, or "" when the exact
// path is all there is (or nothing matches).
std::string findOtherCase(const std::string& path)
{
    std::string found;
    if (osFindPathIgnoringCase(path, found) && found != path)
        return found;
    return {};
}

OsPathInfo getPathInfoAnyCase(const std::string& path)
{
    OsPathInfo info = osGetPathInfo(path);
    if (info.type == OsPathType::missing) {
        std::string other = findOtherCase(path);
        if (!other.empty())
            info = osGetPathInfo(other);
    }
    return info;
}

// A writer's temporary file is left alone this long after its last write: a
// writer locks its file only after creating it, and the clocks of machines
// that share a folder may differ by a few minutes.
constexpr int64_t kAbandonedAfterSeconds = 10 * 60;

// What AtomicFileWriter puts between the target's name and the process id: a
// user's file takes it only on purpose.
const char kTemporaryMarker[] = ".glimmark-";
constexpr size_t kTemporaryHexDigits = 8;

// ".<target name>.glimmark-<process id>-<8 lower-case hex digits>.tmp", the
// form AtomicFileWriter names its temporary files in, and nothing else.
bool isTemporaryFileName(const std::string& name)
{
    const std::string suffix = ".tmp";
    const std::string marker = kTemporaryMarker;
    if (name.size() <= suffix.size() || name[0] != '.' ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    // Back over the hex number and its "-".
    size_t at = name.size() - suffix.size();
    const size_t hexEnd = at;
    while (at > 0 &&
           (std::isdigit(static_cast<unsigned char>(name[at - 1])) || (name[at - 1] >= 'a' && name[at - 1] <= 'f')))
        --at;
    if (hexEnd - at != kTemporaryHexDigits || at == 0 || name[at - 1] != '-')
        return false;
    --at;
    // Then over the process id, which the marker's "-" ends.
    const size_t idEnd = at;
    while (at > 0 && std::isdigit(static_cast<unsigned char>(name[at - 1])))
        --at;
    // The marker, and before it "." and at least one character of the target's name.
    return at < idEnd && at >= marker.size() + 2 && name.compare(at - marker.size(), marker.size(), marker) == 0;
}

std::atomic<AtomicFileWriter::AfterRenameHook> afterRenameHook{nullptr};

// The folders swept in this run.
struct SweptFolders {
    std::mutex lock;
    std::set<std::string> folders;
};

SweptFolders& sweptFolders()
{
    // Never destroyed: workers may still write at exit.
    static SweptFolders* swept = new SweptFolders();
    return *swept;
}

// Each folder is swept once per run, however many targets it receives.
bool claimFolderForSweep(const std::string& folder)
{
    SweptFolders& swept = sweptFolders();
    std::lock_guard<std::mutex> guard(swept.lock);
    return swept.folders.insert(folder).second;
}

uint64_t toFileTime(const OsPathInfo& info)
{
    int64_t seconds = info.modificationSeconds + kFileTimeEpochOffset;
    if (seconds < 0)
        return 0;
    return uint64_t(seconds) * 10000000u + info.modificationNanoseconds / 100u;
}

}  // namespace

// ---- NativeFile ----------------------------------------------------------------

NativeFile::~NativeFile() { close(); }

bool NativeFile::open(const std::string& filePath, FileMode mode, bool checkCase)
{
    if (handle >= 0)
        return false;
    path = filePath;
    atEof = false;
    OsOpenMode osMode;
    if (!toOsMode(mode, osMode))
        return false;
    OsFileError error = OsFileError::none;
    handle = openWithRetry(path, osMode, error);
    lastError = handle < 0 ? osLastError() : 0;
    // Only reads fold case: a write creates exactly the name it was given.
    if (handle < 0 && checkCase && mode == FILE_READ && error == OsFileError::notFound) {
        std::string other = findOtherCase(path);
        if (!other.empty()) {
            handle = openWithRetry(other, osMode, error);
            lastError = handle < 0 ? osLastError() : 0;
            if (handle >= 0)
                Log::getInstance().warning("Warning: Loading file with invalid case '%s'.\n", path.c_str());
        }
    }
    if (handle < 0) {
        if (checkCase && error == OsFileError::sharingViolation)
            Log::getInstance().error("Error: Sharing violation on file '%s' ... perhaps open in another program?\n",
                                     path.c_str());
        return false;
    }
    // O_APPEND writes at the end anyway; the seek makes tell() agree.
    if (mode == FILE_APPEND)
        osSeekFileEnd(handle);
    return true;
}

bool NativeFile::isOpen() const { return handle >= 0; }

int64_t NativeFile::read(void* buffer, uint64_t size)
{
    if (handle < 0)
        return -1;
    atEof = false;
    OsFileError error;
    int64_t count = osReadFile(handle, buffer, size, error);
    if (count < 0) {
        lastError = osLastError();
        if (error == OsFileError::corrupt)
            FileSystem::getInstance().notifyFileError(path, FILE_ERROR_CORRUPT);
        return -1;
    }
    atEof = uint64_t(count) < size;
    return count;
}

int64_t NativeFile::write(const void* buffer, uint64_t size)
{
    if (handle < 0)
        return -1;
    OsFileError error;
    int64_t count = osWriteFile(handle, buffer, size, error);
    if (count < 0) {
        lastError = osLastError();
        if (error == OsFileError::diskFull)
            FileSystem::getInstance().notifyFileError(path, FILE_ERROR_DISK_FULL);
    }
    return count;
}

bool NativeFile::seek(uint64_t position)
{
    if (handle < 0 || !osSeekFile(handle, position))
        return false;
    atEof = false;
    return true;
}

int64_t NativeFile::tell() { return handle < 0 ? -1 : osTellFile(handle); }

int64_t NativeFile::getSize() { return handle < 0 ? -1 : osGetFileSize(handle); }

bool NativeFile::isEof() const { return handle >= 0 && atEof; }

int64_t NativeFile::getModificationTime()
{
    return handle < 0 ? getFileModificationTime(path) : osGetFileModificationTime(handle);
}

bool NativeFile::flush()
{
    if (handle < 0)
        return false;
    if (osFlushFile(handle))
        return true;
    lastError = osLastError();
    return false;
}

bool NativeFile::lock() { return handle >= 0 && osLockFile(handle); }

bool NativeFile::setModificationTime(int64_t seconds, uint32_t nanoseconds)
{
    if (handle < 0)
        return false;
    if (osSetOpenFileTime(handle, seconds, nanoseconds))
        return true;
    lastError = osLastError();
    return false;
}

bool NativeFile::close()
{
    if (handle < 0)
        return true;
    bool closed = osCloseFile(handle);
    if (!closed)
        lastError = osLastError();
    handle = -1;
    atEof = false;
    return closed;
}

// ---- NativeFileLoader ----------------------------------------------------------

NativeFileLoader::NativeFileLoader(uint32_t priority, std::string root, std::string base)
    : IFileLoader(priority), rootPath(std::move(root)), basePath(std::move(base))
{
}

std::string NativeFileLoader::mapPath(const std::string& path, bool isAbsolute) const
{
    if (basePath.empty())
        return isAbsolute ? path : rootPath + path;
    if (!isAbsolute)
        return basePath + path;
    if (!rootPath.empty() && path.compare(0, rootPath.size(), rootPath) == 0)
        return basePath + path.substr(rootPath.size());
    return {};
}

std::unique_ptr<File> NativeFileLoader::open(const std::string& path, FileMode mode, bool isAbsolute, int& error)
{
    error = 0;
    std::string mapped = mapPath(path, isAbsolute);
    if (mapped.empty())
        return nullptr;
    auto file = std::make_unique<NativeFile>();
    if (!file->open(mapped, mode, true)) {
        error = file->getLastError();
        return nullptr;
    }
    return file;
}

void NativeFileLoader::listDirectory(const std::string& path, std::vector<DirectoryEntry>& entries)
{
    std::string mapped = mapPath(path, isAbsolutePath(path));
    if (mapped.empty() && !basePath.empty())
        return;  // declined: an absolute path outside rootPath
    if (entries.empty()) {
        ::listDirectory(mapped, entries);
        return;
    }
    std::vector<DirectoryEntry> listed;
    ::listDirectory(mapped, listed);
    const size_t before = entries.size();
    for (DirectoryEntry& entry : listed) {
        auto end = entries.begin() + std::ptrdiff_t(before);
        bool known =
            std::any_of(entries.begin(), end, [&entry](const DirectoryEntry& old) { return old.name == entry.name; });
        if (!known)
            entries.push_back(std::move(entry));
    }
}

bool NativeFileLoader::exists(const std::string& path, bool isAbsolute)
{
    return getPathType(mapPath(path, isAbsolute)) == PATH_FILE;
}

void NativeFileLoader::replaceRoot(const std::string& oldRoot, const std::string& newRoot)
{
    if (rootPath == oldRoot)
        rootPath = newRoot;
}

// ---- FileSystem ----------------------------------------------------------------

FileSystem& FileSystem::getInstance()
{
    static FileSystem* instance = new FileSystem();
    return *instance;
}

void FileSystem::addLoader(std::unique_ptr<IFileLoader> loader)
{
    if (!loader)
        return;
    std::lock_guard<std::mutex> guard(loaderLock);
    loaders.push_back(std::move(loader));
    std::stable_sort(loaders.begin(), loaders.end(),
                     [](const std::unique_ptr<IFileLoader>& a, const std::unique_ptr<IFileLoader>& b) {
                         return a->loaderPriority < b->loaderPriority;
                     });
}

std::unique_ptr<File> FileSystem::openFile(const std::string& path, FileMode mode, int* error)
{
    const bool isAbsolute = isAbsolutePath(path);
    int failure = 0;
    // Held across each loader's whole open, retries and case check included.
    std::lock_guard<std::mutex> guard(loaderLock);
    for (const std::unique_ptr<IFileLoader>& loader : loaders) {
        int loaderError = 0;
        if (std::unique_ptr<File> file = loader->open(path, mode, isAbsolute, loaderError))
            return file;
        if (loaderError != 0)
            failure = loaderError;
    }
    if (error != nullptr)
        *error = failure;
    return nullptr;
}

void FileSystem::listDirectory(const std::string& path, std::vector<DirectoryEntry>& entries)
{
    std::lock_guard<std::mutex> guard(loaderLock);
    for (const std::unique_ptr<IFileLoader>& loader : loaders)
        loader->listDirectory(path, entries);
}

void FileSystem::addErrorListener(IFileErrorListener* listener)
{
    std::lock_guard<std::mutex> guard(listenerLock);
    listeners.push_back(listener);
}

void FileSystem::removeErrorListener(IFileErrorListener* listener)
{
    std::lock_guard<std::mutex> guard(listenerLock);
    auto it = std::find(listeners.begin(), listeners.end(), listener);
    if (it != listeners.end())
        listeners.erase(it);
}

void FileSystem::notifyFileError(const std::string& path, FileErrorKind kind)
{
    std::lock_guard<std::mutex> guard(listenerLock);
    for (IFileErrorListener* listener : listeners)
        listener->onFileError(path.c_str(), kind);
}

// ---- Free functions ------------------------------------------------------------

PathType getPathType(const std::string& path)
{
    if (path.empty())
        return PATH_MISSING;
    std::string lookup = path;
    if (lookup.size() > 1 && lookup.back() == '/')
        lookup.pop_back();
    switch (getPathInfoAnyCase(lookup).type) {
    case OsPathType::file: return PATH_FILE;
    case OsPathType::directory: return PATH_DIRECTORY;
    default: return PATH_MISSING;  // FIFOs, devices and sockets count as missing
    }
}

int64_t getFileModificationTime(const std::string& path)
{
    OsPathInfo info = getPathInfoAnyCase(path);
    return info.type == OsPathType::missing ? 0 : info.modificationSeconds;
}

namespace {

bool fileTimeOf(const OsPathInfo& info, FileTime& time)
{
    if (info.type != OsPathType::file)
        return false;
    time.seconds = info.modificationSeconds;
    time.nanoseconds = info.modificationNanoseconds;
    return true;
}

}  // namespace

bool getFileTime(const std::string& path, FileTime& time) { return fileTimeOf(getPathInfoAnyCase(path), time); }

bool getExactFileTime(const std::string& path, FileTime& time)
{
    return !path.empty() && fileTimeOf(osGetPathInfo(path), time);
}

bool touchFile(const std::string& path) { return osTouchFile(path); }

bool isSameFile(const std::string& path, const std::string& readPath)
{
    // A read takes another case only where the exact path is no regular file.
    if (osGetPathInfo(readPath).type == OsPathType::file)
        return osIsSameFile(path, readPath);
    const std::string other = findOtherCase(readPath);
    return !other.empty() && osIsSameFile(path, other);
}

bool setFileTime(const std::string& path, const FileTime& time)
{
    return osSetFileTime(path, time.seconds, time.nanoseconds);
}

FileTime getFileClockTime()
{
    FileTime now;
    osGetFileClock(now.seconds, now.nanoseconds);
    return now;
}

void listDirectory(const std::string& path, std::vector<DirectoryEntry>& entries, bool withOthers)
{
    const std::string directory = path.empty() ? std::string("/") : path;
    std::vector<OsDirectoryEntry> listed;
    if (!osListDirectory(directory, listed)) {
        std::string other = findOtherCase(directory);
        if (other.empty() || !osListDirectory(other, listed))
            return;
    }
    for (const OsDirectoryEntry& found : listed) {
        // Dot-names are hidden; entries that are neither file nor directory
        // (FIFOs, devices, dangling links) could not be opened anyway.
        if (found.name.empty() || found.name[0] == '.')
            continue;
        const bool other = found.info.type != OsPathType::file && found.info.type != OsPathType::directory;
        if (other && !withOthers)
            continue;
        DirectoryEntry entry;
        entry.name = found.name;
        entry.type = other ? PATH_MISSING : found.info.type == OsPathType::directory ? PATH_DIRECTORY : PATH_FILE;
        entry.size = found.info.size;
        entry.lastWriteTime = toFileTime(found.info);
        entries.push_back(std::move(entry));
    }
}

// ---- AtomicFileWriter ----------------------------------------------------------

AtomicFileWriter::AtomicFileWriter(std::string target, BeforeCommit before)
    : targetPath(std::move(target)), beforeCommit(std::move(before))
{
}

void AtomicFileWriter::setAfterRenameHookForTesting(AfterRenameHook hook) { afterRenameHook.store(hook); }

AtomicFileWriter::~AtomicFileWriter()
{
    // Removed before it is closed: its lock covers it as long as its name exists.
    if (!temporaryPath.empty())
        osRemoveFile(temporaryPath);
    if (temporary)
        temporary->close();
}

void AtomicFileWriter::forgetSweptFolders()
{
    SweptFolders& swept = sweptFolders();
    std::lock_guard<std::mutex> guard(swept.lock);
    swept.folders.clear();
}

void AtomicFileWriter::sweepFolderOf(const std::string& targetPath)
{
    const size_t slash = targetPath.rfind('/');
    std::string folder;
    canonicalizePath(slash == std::string::npos ? std::string(".") : targetPath.substr(0, slash + 1), folder);
    if (!claimFolderForSweep(folder))
        return;
    std::vector<std::string> names;
    if (!osListDirectoryNames(folder, names))
        return;
    for (const std::string& name : names) {
        if (isTemporaryFileName(name))
            osRemoveAbandonedFile(joinPath(folder, name), kAbandonedAfterSeconds);
    }
}

bool AtomicFileWriter::open()
{
    if (temporary || committed)
        return false;
    const size_t slash = targetPath.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    if (nameStart == targetPath.size()) {
        failure = "the path names no file";
        return false;
    }
    // A dot-name stays out of directory listings; the name is cut so that the
    // suffix still fits in a file name of 255 bytes.
    const std::string directory = targetPath.substr(0, nameStart);
    const std::string prefix = "." + targetPath.substr(nameStart, 200) + kTemporaryMarker;
    const int64_t processId = getProcessId();
    sweepFolderOf(targetPath);
    // A random start keeps apart from files that a dead process of the same id left.
    static std::atomic<uint32_t> counter{std::random_device()()};
    int error = 0;
    for (int attempt = 0; attempt < 8; ++attempt) {
        char suffix[48];
        snprintf(suffix, sizeof(suffix), "%lld-%08x.tmp", static_cast<long long>(processId), unsigned(counter++));
        auto file = std::make_unique<NativeFile>();
        // Create-new: the temporary file is never one somebody else also writes.
        if (file->open(directory + prefix + suffix, FILE_CREATE_NEW, false)) {
            // Held until the file is renamed or removed: it tells a sweep in any
            // process that shares the folder that this writer lives. On a file
            // system without locks no sweep can take the file either.
            file->lock();
            temporaryPath = directory + prefix + suffix;
            temporary = std::move(file);
            failure.clear();
            return true;
        }
        error = file->getLastError();
    }
    failure = "cannot create a file in its folder (" + osErrorText(error) + ")";
    return false;
}

std::string AtomicFileWriter::getFailure() const
{
    if (!failure.empty())
        return failure;
    if (temporary && temporary->getLastError() != 0)
        return "cannot write (" + osErrorText(temporary->getLastError()) + ")";
    return "cannot write";
}

bool AtomicFileWriter::commit()
{
    if (!temporary) {
        if (failure.empty())
            failure = "nothing was written";
        return false;
    }
    if (beforeCommit)
        beforeCommit(*temporary);
    // On the disk before the rename: otherwise a power cut could leave the new
    // name on an empty file. The file is closed (and unlocked) only once it is
    // renamed or removed. After the flush its close has nothing left to lose.
    const bool flushed = temporary->flush();
    if (!flushed)
        failure = "cannot finish writing (" + osErrorText(temporary->getLastError()) + ")";
    const bool renamed = flushed && osRenameFile(temporaryPath, targetPath);
    if (flushed && !renamed)
        failure = "cannot replace the target (" + osErrorText(osLastError()) + ")";
    if (!renamed)
        osRemoveFile(temporaryPath);
    temporary->close();
    temporary.reset();
    temporaryPath.clear();
    committed = renamed;
    if (const AfterRenameHook hook = renamed ? afterRenameHook.load() : nullptr)
        hook(targetPath);
    // The rename lasts once the folder is on the disk. The target is replaced
    // already, so a folder that cannot be flushed is no failure of the write;
    // the user hears of it all the same.
    if (renamed) {
        const size_t slash = targetPath.rfind('/');
        if (!osFlushDirectory(slash == std::string::npos ? std::string() : targetPath.substr(0, slash + 1)))
            Log::getInstance().warning(
                "Warning: Cannot flush the folder of %s to disk (%s); after a power cut it may hold the old "
                "file.\n",
                targetPath.c_str(), osErrorText(osLastError()).c_str());
    }
    return renamed;
}

// The file layer: open files by UTF-8 path through the process-wide FileSystem.
//
// FileSystem::openFile asks its IFileLoaders in priority order (smaller first)
// and returns the first File one of them opens; the caller owns it. Opens
// through the FileSystem are serialised by its loader lock. A File is used by
// one thread at a time. Sizes and counts are 64-bit: nothing truncates them.
// Everything that touches the operating system lives in src/base/platform/.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

enum FileMode : int32_t {
    FILE_READ = 0,        // existing regular file, position 0
    FILE_WRITE = 1,       // create or truncate, position 0
    FILE_APPEND = 2,      // open or create, position at the end
    FILE_CREATE_NEW = 3,  // as FILE_WRITE, but refused atomically when the path exists
};

class File {
public:
    virtual ~File() = default;
    virtual bool isOpen() const = 0;
    // Count of bytes moved, or -1. A short read is not an error: it sets the end-of-file flag.
    virtual int64_t read(void* buffer, uint64_t size) = 0;
    virtual int64_t write(const void* buffer, uint64_t size) = 0;
    // Absolute position from the start of the file; positions past the end are allowed.
    virtual bool seek(uint64_t position) = 0;
    virtual int64_t tell() = 0;
    virtual int64_t getSize() = 0;
    virtual bool isEof() const = 0;
    // Seconds since 1970 (UTC), 0 on failure.
    virtual int64_t getModificationTime() = 0;
    virtual bool isBuffered() const = 0;
    // The system's error code (errno) of the last call that failed, 0 when none did.
    virtual int getLastError() const = 0;
    // Closes the file; false when the operating system reported a failure (a lost write).
    virtual bool close() = 0;
};

class NativeFile : public File {
public:
    NativeFile() = default;
    ~NativeFile() override;
    NativeFile(const NativeFile&) = delete;
    NativeFile& operator=(const NativeFile&) = delete;

    // False on a file that is open already. Reading takes regular files only (a
    // directory, FIFO or device is not found); an open that meets a sharing
    // violation is tried three times. checkCase: fall back to a case-insensitive
    // match of the path's components when the exact path is missing (reads only),
    // log the system's warnings and the sharing-violation error.
    bool open(const std::string& path, FileMode mode, bool checkCase);

    bool isOpen() const override;
    int64_t read(void* buffer, uint64_t size) override;
    int64_t write(const void* buffer, uint64_t size) override;
    bool seek(uint64_t position) override;
    int64_t tell() override;
    int64_t getSize() override;
    bool isEof() const override;
    int64_t getModificationTime() override;
    bool isBuffered() const override { return false; }
    bool close() override;
    // Forces what was written onto the disk; false (with getLastError) when the disk refused.
    bool flush();
    // An exclusive advisory lock, taken without waiting and held until close;
    // every other open of the file sees it.
    bool lock();
    // Sets the open file's modification time (the access time to now), whatever
    // name it has meanwhile; false (with getLastError) when refused.
    bool setModificationTime(int64_t seconds, uint32_t nanoseconds);

    // The path given to the last open.
    const std::string& getPath() const { return path; }
    // The operating system's error code of the last open, read, write or close
    // that failed; 0 when none has.
    int getLastError() const override { return lastError; }

private:
    int handle = -1;
    bool atEof = false;
    int lastError = 0;
    std::string path;
};

// What a path names (getPathType, directory listings).
enum PathType : int32_t {
    PATH_MISSING = 0,  // also FIFOs, devices and sockets: nothing the system can open
    PATH_FILE = 1,     // a regular file
    PATH_DIRECTORY = 2,
};

// What IFileErrorListener hears about.
enum FileErrorKind : int32_t {
    FILE_ERROR_CORRUPT = 0,  // the file or the disk is corrupt
    FILE_ERROR_DISK_FULL = 1,
};

// One entry of a directory listing.
struct DirectoryEntry {
    std::string name;              // without its directory
    PathType type = PATH_MISSING;  // PATH_FILE or PATH_DIRECTORY; PATH_MISSING: neither
    uint64_t size = 0;
    uint64_t lastWriteTime = 0;  // 100-nanosecond units since 1601-01-01 UTC
};

class IFileErrorListener {
public:
    virtual ~IFileErrorListener() = default;
    virtual void onFileError(const char* path, FileErrorKind kind) = 0;
};

class IFileLoader {
public:
    explicit IFileLoader(uint32_t priority) : loaderPriority(priority) {}
    virtual ~IFileLoader() = default;
    // A File owned by the caller, or null when this loader does not provide the
    // path or cannot open it; error is then the system's error code (errno), or 0.
    virtual std::unique_ptr<File> open(const std::string& path, FileMode mode, bool isAbsolute, int& error) = 0;
    virtual void listDirectory(const std::string& path, std::vector<DirectoryEntry>& entries) = 0;
    // The path names an existing regular file.
    virtual bool exists(const std::string& path, bool isAbsolute) = 0;
    virtual void replaceRoot(const std::string& oldRoot, const std::string& newRoot) = 0;

    uint32_t loaderPriority;  // smaller values are asked first
};

class NativeFileLoader : public IFileLoader {
public:
    explicit NativeFileLoader(uint32_t priority = 0xFFFFFFFFu, std::string rootPath = {}, std::string basePath = {});
    std::unique_ptr<File> open(const std::string& path, FileMode mode, bool isAbsolute, int& error) override;
    void listDirectory(const std::string& path, std::vector<DirectoryEntry>& entries) override;
    bool exists(const std::string& path, bool isAbsolute) override;
    void replaceRoot(const std::string& oldRoot, const std::string& newRoot) override;
    // Empty when the loader declines the path.
    std::string mapPath(const std::string& path, bool isAbsolute) const;

private:
    std::string rootPath;
    std::string basePath;
};

class FileSystem {
public:
    // Created on first use and never destroyed: workers may still open files at exit.
    static FileSystem& getInstance();

    // Takes ownership; the list stays sorted by loaderPriority (unsigned, ascending).
    void addLoader(std::unique_ptr<IFileLoader> loader);
    // The first File a loader opens, or null when every loader declines; error,
    // when given, then receives why the last loader that tried could not open
    // it (errno), or 0.
    std::unique_ptr<File> openFile(const std::string& path, FileMode mode, int* error = nullptr);
    // Every loader appends what it lists, in loader order.
    void listDirectory(const std::string& path, std::vector<DirectoryEntry>& entries);

    // Listeners are not owned.
    void addErrorListener(IFileErrorListener* listener);
    void removeErrorListener(IFileErrorListener* listener);
    void notifyFileError(const std::string& path, FileErrorKind kind);

    FileSystem(const FileSystem&) = delete;
    FileSystem& operator=(const FileSystem&) = delete;

private:
    FileSystem() = default;
    std::mutex loaderLock;
    std::vector<std::unique_ptr<IFileLoader>> loaders;
    std::mutex listenerLock;
    std::vector<IFileErrorListener*> listeners;
};

// Writes a target through a temporary file beside it, so that a failed write
// never leaves a truncated target: the old target is replaced only by commit(),
// which forces the file onto the disk before the rename and the folder after
// it, so a power cut leaves the old or the new target, never an empty one.
// Usage: open(); write through file(); commit(). The temporary file is a
// dot-name (left out of listings) ".<name>.glimmark-<process id>-<8 hex>.tmp"
// (the hex digits lower case), created with FILE_CREATE_NEW, so no other writer
// shares it, and locked until it is renamed or removed. The "glimmark-" marker
// keeps it apart from users' dot-files that merely end in numbers and ".tmp".
// Destroying an uncommitted writer removes it. Files of that form that killed
// writers left are removed by sweepFolderOf; names of any other form are never
// touched. After a failed open, write or commit, getFailure() says why, for the
// writer's own message; the one line logged here is the warning of a folder
// that cannot be flushed.
//
// beforeCommit, when given, runs inside commit() on the whole temporary file,
// after the last write and before the flush and the rename: what it does to the
// file (its time, say) is there when the target appears, and it never touches
// a file that another writer puts in the target's place afterwards.
using BeforeCommit = std::function<void(NativeFile& temporary)>;

class AtomicFileWriter {
public:
    explicit AtomicFileWriter(std::string targetPath, BeforeCommit beforeCommit = {});
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    bool open();
    File* file() { return temporary.get(); }
    // Closes the temporary file and renames it over the target; false leaves the
    // old target as it was and removes the temporary file.
    bool commit();
    const std::string& getTargetPath() const { return targetPath; }
    // Removes the temporary files that killed writers left in the folder of
    // targetPath: those nobody holds locked and nobody wrote for ten minutes.
    // A writer in another process, container or machine sharing the folder
    // keeps its file whatever its process id. Each folder is swept once per
    // run, by the first call for it (open() calls it too); any thread may call.
    static void sweepFolderOf(const std::string& targetPath);
    // Test hook: every folder is swept again, as in a new run.
    static void forgetSweptFolders();
    // Test hook: runs right after each rename of a commit (null: none).
    using AfterRenameHook = void (*)(const std::string& targetPath);
    static void setAfterRenameHookForTesting(AfterRenameHook hook);
    // Why the last open, write through file() or commit failed, in words.
    std::string getFailure() const;

private:
    std::string targetPath;
    BeforeCommit beforeCommit;
    std::string temporaryPath;
    std::unique_ptr<NativeFile> temporary;
    std::string failure;
    bool committed = false;
};

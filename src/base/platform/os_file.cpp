#include "base/platform/os_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include "base/io/string_util.h"

namespace {

std::atomic<uint32_t> pendingSharingViolations{0};
std::atomic<uint32_t> pendingFlushFailures{0};
std::atomic<uint32_t> pendingDirectoryFlushFailures{0};
std::atomic<int> injectedDirectoryFlushError{EIO};
std::atomic<uint64_t> directoryReads{0};
std::atomic<uint64_t> readTransferLimit{0};

// The path whose opens fail, and with which error; the flag spares every other
// open the lock.
struct InjectedOpenFailure {
    std::mutex lock;
    std::string path;
    int error = 0;
};
std::atomic<bool> openFailureInjected{false};

InjectedOpenFailure& injectedOpenFailure()
{
    static InjectedOpenFailure* failure = new InjectedOpenFailure();  // never destroyed: opens may run at exit
    return *failure;
}

// The injected error for this path, or 0.
int takeInjectedOpenError(const std::string& path)
{
    if (!openFailureInjected.load())
        return 0;
    InjectedOpenFailure& failure = injectedOpenFailure();
    std::lock_guard<std::mutex> guard(failure.lock);
    return failure.path == path ? failure.error : 0;
}

// The largest count handed to one read(2) or write(2); the kernel moves at most
// about 2 GiB per call anyway.
constexpr uint64_t kMaxTransfer = uint64_t(1) << 30;

OsFileError errorKind(int code)
{
    switch (code) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return OsFileError::notFound;
    case ENOSPC:
    case EDQUOT: return OsFileError::diskFull;
    case EIO: return OsFileError::corrupt;
    default: return OsFileError::other;
    }
}

bool takeInjected(std::atomic<uint32_t>& counter)
{
    uint32_t pending = counter.load();
    while (pending > 0 && !counter.compare_exchange_weak(pending, pending - 1)) {
    }
    return pending > 0;
}

bool flush(int fd)
{
    if (takeInjected(pendingFlushFailures)) {
        errno = EIO;
        return false;
    }
    int result;
    do {
        result = fsync(fd);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

// The access time now, the modification time as given.
bool modificationTimes(int64_t seconds, uint32_t nanoseconds, struct timespec times[2])
{
    if (nanoseconds >= 1000000000u) {
        errno = EINVAL;
        return false;
    }
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_NOW;
    times[1].tv_sec = time_t(seconds);
    times[1].tv_nsec = long(nanoseconds);
    return true;
}

OsPathInfo infoFromStat(const struct stat& st)
{
    OsPathInfo info;
    if (S_ISREG(st.st_mode)) {
        info.type = OsPathType::file;
        info.size = static_cast<uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
        info.type = OsPathType::directory;
    } else {
        info.type = OsPathType::other;
    }
    info.modificationSeconds = static_cast<int64_t>(st.st_mtim.tv_sec);
    info.modificationNanoseconds = static_cast<uint32_t>(st.st_mtim.tv_nsec);
    info.device = static_cast<uint64_t>(st.st_dev);
    info.inode = static_cast<uint64_t>(st.st_ino);
    return info;
}

bool isOutOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

int openDirectory(const std::string& path)
{
    int fd;
    do {
        fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Calls visit(directoryFd, name) for every entry but "." and ".." of the open
// directory fd, which it closes; false when fd cannot be read.
template <typename Visit>
bool forEachName(int fd, Visit visit)
{
    if (fd < 0)
        return false;
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        const int error = errno;
        close(fd);
        errno = error;
        return false;
    }
    directoryReads.fetch_add(1, std::memory_order_relaxed);
    while (const dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        visit(dirfd(dir), name);
    }
    closedir(dir);
    return true;
}

template <typename Visit>
bool forEachName(const std::string& path, Visit visit)
{
    return forEachName(openDirectory(path), visit);
}

// ---- Directory names kept for the case fallback ----------------------------------

// A directory as the disk knows it, whatever path names it. A kept directory
// stays open, so no later directory takes its inode while its names are kept;
// the birth time, where the file system has one, also tells it apart where
// an open directory does not hold its inode (a network file system).
struct DirectoryIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t bornSeconds = 0;
    uint32_t bornNanoseconds = 0;

    bool operator<(const DirectoryIdentity& other) const
    {
        return std::tie(device, inode, bornSeconds, bornNanoseconds) <
               std::tie(other.device, other.inode, other.bornSeconds, other.bornNanoseconds);
    }
    bool operator==(const DirectoryIdentity& other) const { return !(*this < other) && !(other < *this); }
};

// The directory at path, or at the open directory fd when path is empty.
bool identifyDirectory(int fd, const std::string& path, DirectoryIdentity& identity)
{
    struct statx st;
    const int flags = path.empty() ? AT_EMPTY_PATH : 0;
    if (statx(fd, path.c_str(), flags, STATX_TYPE | STATX_INO | STATX_BTIME, &st) != 0 || !S_ISDIR(st.stx_mode))
        return false;
    identity.device = (uint64_t(st.stx_dev_major) << 32) | st.stx_dev_minor;
    identity.inode = st.stx_ino;
    if (st.stx_mask & STATX_BTIME) {
        identity.bornSeconds = int64_t(st.stx_btime.tv_sec);
        identity.bornNanoseconds = st.stx_btime.tv_nsec;
    }
    return true;
}

int compareIgnoringAsciiCase(const std::string& a, const std::string& b)
{
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
        const unsigned char x = static_cast<unsigned char>(toLowerAscii(a[i]));
        const unsigned char y = static_cast<unsigned char>(toLowerAscii(b[i]));
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Ignoring ASCII case first, then by bytes: the spellings of one name lie
// together, in byte order, the one in capitals first.
struct SpellingOrder {
    bool operator()(const std::string& a, const std::string& b) const
    {
        const int folded = compareIgnoringAsciiCase(a, b);
        return folded != 0 ? folded < 0 : a < b;
    }
};

std::string toUpperAscii(std::string text)
{
    for (char& c : text) {
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    }
    return text;
}

// Appends the names from the first one on (in SpellingOrder) that equal name ignoring ASCII case.
template <typename Iterator>
void appendSpellings(Iterator first, Iterator end, const std::string& name, std::vector<std::string>& spellings)
{
    for (; first != end && compareIgnoringAsciiCase(*first, name) == 0; ++first)
        spellings.push_back(*first);
}

// The names of one directory, read once.
struct KeptDirectory {
    ~KeptDirectory()
    {
        if (descriptor >= 0)
            close(descriptor);
    }

    std::mutex lock;
    bool read = false;
    int descriptor = -1;                           // the directory read, open while kept
    std::vector<std::string> names;                // as read, in SpellingOrder
    std::set<std::string, SpellingOrder> created;  // by this process since
};

// Looking up thousands of new targets in one directory would read the whole
// directory for each of them; its names are read once per run instead (a run
// begins and ends with osForgetDirectoryNames).
class KeptDirectories {
public:
    static KeptDirectories& instance()
    {
        // Never destroyed: workers may still look up paths at exit.
        static KeptDirectories* kept = new KeptDirectories();
        return *kept;
    }

    // The names of the directory that equal name ignoring ASCII case, in byte
    // order. False, with errno set, when the directory cannot be read.
    bool findSpellings(const std::string& directory, const std::string& name, std::vector<std::string>& spellings)
    {
        if (mostDirectories() == 0) {
            forget();  // kept under a higher limit
            return readSpellings(directory, name, spellings);
        }
        DirectoryIdentity identity;
        if (!identifyDirectory(AT_FDCWD, directory, identity))
            return false;
        std::shared_ptr<KeptDirectory> kept;
        {
            std::lock_guard<std::mutex> guard(lock);
            std::shared_ptr<KeptDirectory>& slot = directories[identity];
            if (!slot)
                slot = std::make_shared<KeptDirectory>();
            kept = slot;
            anyKept.store(true);
        }
        // Held while the directory is read: the other threads asking wait for its names.
        std::lock_guard<std::mutex> guard(kept->lock);
        if (!kept->read) {
            // Another directory may have taken the path since it was identified.
            const int fd = openDirectory(directory);
            const int listing = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
            int error = errno;
            DirectoryIdentity opened;
            bool same = false;
            if (listing >= 0) {
                same = identifyDirectory(fd, std::string(), opened) && opened == identity;
                error = same ? 0 : ENOENT;
            }
            const bool listed =
                same && forEachName(listing, [&kept](int, const char* entry) { kept->names.emplace_back(entry); });
            if (!listed) {
                if (same)
                    error = errno;
                else if (listing >= 0)
                    close(listing);
                if (fd >= 0)
                    close(fd);
                kept->names.clear();
                {
                    std::lock_guard<std::mutex> listGuard(lock);
                    dropIfSame(identity, kept);  // tried again at the next lookup
                }
                // Keeping never costs a lookup: without a descriptor to spare, the
                // kept directories go and this one is read without keeping it.
                if (isOutOfDescriptors(error)) {
                    forget();
                    return readSpellings(directory, name, spellings);
                }
                errno = error;
                return false;
            }
            std::sort(kept->names.begin(), kept->names.end(), SpellingOrder());
            kept->descriptor = fd;
            kept->read = true;
            keep(identity, kept);
        }
        const std::string first = toUpperAscii(name);
        const std::vector<std::string>& names = kept->names;
        appendSpellings(std::lower_bound(names.begin(), names.end(), first, SpellingOrder()), names.end(), name,
                        spellings);
        appendSpellings(kept->created.lower_bound(first), kept->created.end(), name, spellings);
        std::sort(spellings.begin(), spellings.end());
        spellings.erase(std::unique(spellings.begin(), spellings.end()), spellings.end());
        return true;
    }

    // After this process made (or replaced) the entry at path, or removed it.
    void noteChange(const std::string& path, bool exists)
    {
        if (!anyKept.load())
            return;
        const size_t slash = path.rfind('/');
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        if (name.empty())
            return;
        DirectoryIdentity identity;
        if (!identifyDirectory(AT_FDCWD, slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1),
                               identity))
            return;
        std::shared_ptr<KeptDirectory> kept;
        {
            std::lock_guard<std::mutex> guard(lock);
            auto found = directories.find(identity);
            if (found == directories.end())
                return;
            kept = found->second;
        }
        std::lock_guard<std::mutex> guard(kept->lock);
        // Not read yet: the reading comes after this change and sees it.
        if (!kept->read)
            return;
        if (exists)
            kept->created.insert(name);
        else
            kept->created.erase(name);
    }

    // True when some directory was kept (its descriptor closes once no lookup holds it).
    bool forget()
    {
        std::lock_guard<std::mutex> guard(lock);
        const bool any = !directories.empty();
        directories.clear();
        order.clear();
        keptBytes = 0;
        return any;
    }

private:
    // Names beyond this, or directories beyond this many, are dropped, the
    // directories read first going first.
    static constexpr uint64_t kBudgetBytes = uint64_t(64) << 20;
    static constexpr size_t kMostDirectories = 64;
    // Each kept directory holds a descriptor: together they take at most this
    // share of the process's limit, so that sources, targets, the log and the
    // cache's connections find theirs. Under a soft limit below this, none is kept.
    static constexpr rlim_t kDescriptorsPerDirectory = 16;

    // Read at each directory read: the limit may change while the process runs.
    static size_t mostDirectories()
    {
        struct rlimit limit;
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
            return kMostDirectories;
        return size_t(std::min<rlim_t>(kMostDirectories, limit.rlim_cur / kDescriptorsPerDirectory));
    }

    // One read of the directory for this lookup alone.
    static bool readSpellings(const std::string& directory, const std::string& name,
                              std::vector<std::string>& spellings)
    {
        const bool listed = forEachName(directory, [&](int, const char* entry) {
            if (compareIgnoringAsciiCase(entry, name) == 0)
                spellings.emplace_back(entry);
        });
        std::sort(spellings.begin(), spellings.end());
        return listed;
    }

    // Counts a directory just read against the budget.
    void keep(const DirectoryIdentity& identity, const std::shared_ptr<KeptDirectory>& kept)
    {
        uint64_t bytes = sizeof(KeptDirectory);
        for (const std::string& name : kept->names)
            bytes += sizeof(std::string) + name.capacity();
        std::lock_guard<std::mutex> guard(lock);
        if (bytes > kBudgetBytes) {
            dropIfSame(identity, kept);
            return;
        }
        order.emplace_back(identity, bytes);
        keptBytes += bytes;
        const size_t most = mostDirectories();
        while (keptBytes > kBudgetBytes || order.size() > most) {
            keptBytes -= order.front().second;
            directories.erase(order.front().first);
            order.pop_front();
        }
    }

    void dropIfSame(const DirectoryIdentity& identity, const std::shared_ptr<KeptDirectory>& kept)
    {
        auto found = directories.find(identity);
        if (found != directories.end() && found->second == kept)
            directories.erase(found);
    }

    std::mutex lock;
    std::map<DirectoryIdentity, std::shared_ptr<KeptDirectory>> directories;
    std::deque<std::pair<DirectoryIdentity, uint64_t>> order;  // as read, oldest first
    uint64_t keptBytes = 0;
    std::atomic<bool> anyKept{false};
};

}  // namespace

uint64_t osDirectoryReadCount() { return directoryReads.load(); }

void osForgetDirectoryNames() { KeptDirectories::instance().forget(); }

void osInjectSharingViolations(uint32_t count) { pendingSharingViolations.store(count); }

void osInjectFlushFailures(uint32_t count) { pendingFlushFailures.store(count); }

void osLimitReadTransfers(uint64_t bytes) { readTransferLimit.store(bytes); }

void osInjectOpenFailure(const std::string& path, int error)
{
    InjectedOpenFailure& failure = injectedOpenFailure();
    std::lock_guard<std::mutex> guard(failure.lock);
    failure.path = path;
    failure.error = error;
    openFailureInjected.store(error != 0);
}

void osInjectDirectoryFlushFailures(uint32_t count, int error)
{
    injectedDirectoryFlushError.store(error);
    pendingDirectoryFlushFailures.store(count);
}

int osOpenFile(const std::string& path, OsOpenMode mode, OsFileError& error)
{
    error = OsFileError::none;
    if (takeInjected(pendingSharingViolations)) {
        error = OsFileError::sharingViolation;
        return -1;
    }
    if (const int injected = takeInjectedOpenError(path)) {
        errno = injected;
        error = errorKind(injected);
        return -1;
    }
    // O_NONBLOCK: opening a FIFO must never wait for a peer; it is refused below anyway.
    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    switch (mode) {
    case OsOpenMode::read: flags |= O_RDONLY; break;
    case OsOpenMode::write: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case OsOpenMode::append: flags |= O_WRONLY | O_APPEND | O_CREAT; break;
    case OsOpenMode::createNew: flags |= O_WRONLY | O_CREAT | O_EXCL; break;
    default: error = OsFileError::other; return -1;
    }
    int fd;
    do {
        fd = open(path.c_str(), flags, 0666);
        // The kept directories give their descriptors up rather than cost an open.
    } while (fd < 0 && (errno == EINTR || (isOutOfDescriptors(errno) && KeptDirectories::instance().forget())));
    if (fd < 0) {
        error = errorKind(errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        error = errorKind(errno);
        close(fd);
        return -1;
    }
    // Reads take regular files only. Writes also take character devices
    // (/dev/null), never a FIFO or socket, whose peer could stall a write.
    const bool accepted = S_ISREG(st.st_mode) || (mode != OsOpenMode::read && S_ISCHR(st.st_mode));
    if (!accepted) {
        error = mode == OsOpenMode::read ? OsFileError::notFound : OsFileError::other;
        close(fd);
        errno = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;  // for osLastError: no open error left behind
        return -1;
    }
    int status = fcntl(fd, F_GETFL);
    if (status == -1 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1) {
        error = OsFileError::other;
        close(fd);
        return -1;
    }
    if (mode != OsOpenMode::read)
        KeptDirectories::instance().noteChange(path, true);
    return fd;
}

bool osCloseFile(int handle)
{
    if (handle < 0)
        return false;
    // Linux releases the descriptor even when close is interrupted: never retry.
    return close(handle) == 0 || errno == EINTR;
}

int64_t osReadFile(int handle, void* buffer, uint64_t size, OsFileError& error)
{
    error = OsFileError::none;
    if (size > uint64_t(INT64_MAX)) {
        error = OsFileError::other;
        return -1;
    }
    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    const uint64_t limit = readTransferLimit.load();
    const uint64_t most = limit != 0 ? std::min(limit, kMaxTransfer) : kMaxTransfer;
    uint64_t done = 0;
    while (done < size) {
        ssize_t n = read(handle, bytes + done, static_cast<size_t>(std::min(size - done, most)));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errorKind(errno);
            return -1;
        }
        if (n == 0)
            break;
        done += static_cast<uint64_t>(n);
    }
    return static_cast<int64_t>(done);
}

int64_t osWriteFile(int handle, const void* buffer, uint64_t size, OsFileError& error)
{
    error = OsFileError::none;
    if (size > uint64_t(INT64_MAX)) {
        error = OsFileError::other;
        return -1;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    uint64_t done = 0;
    while (done < size) {
        ssize_t n = write(handle, bytes + done, static_cast<size_t>(std::min(size - done, kMaxTransfer)));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errorKind(errno);
            return -1;
        }
        if (n == 0) {  // no progress and no reason: give up rather than spin
            error = OsFileError::other;
            return -1;
        }
        done += static_cast<uint64_t>(n);
    }
    return static_cast<int64_t>(done);
}

bool osSeekFile(int handle, uint64_t position)
{
    if (position > uint64_t(INT64_MAX))
        return false;
    return lseek(handle, static_cast<off_t>(position), SEEK_SET) != static_cast<off_t>(-1);
}

bool osSeekFileEnd(int handle) { return lseek(handle, 0, SEEK_END) != static_cast<off_t>(-1); }

int64_t osTellFile(int handle)
{
    off_t position = lseek(handle, 0, SEEK_CUR);
    return position == static_cast<off_t>(-1) ? -1 : static_cast<int64_t>(position);
}

int64_t osGetFileSize(int handle)
{
    struct stat st;
    if (fstat(handle, &st) != 0)
        return -1;
    return static_cast<int64_t>(st.st_size);
}

int64_t osGetFileModificationTime(int handle)
{
    struct stat st;
    if (fstat(handle, &st) != 0)
        return 0;
    return static_cast<int64_t>(st.st_mtim.tv_sec);
}

bool osFlushFile(int handle) { return handle >= 0 && flush(handle); }

bool osFlushDirectory(const std::string& path)
{
    int fd;
    do {
        fd = open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    bool flushed;
    if (takeInjected(pendingDirectoryFlushFailures)) {
        errno = injectedDirectoryFlushError.load();
        flushed = false;
    } else {
        flushed = flush(fd);
    }
    const int error = errno;
    close(fd);
    errno = error;
    // Some file systems keep no directory to flush (EINVAL), others cannot (ENOTSUP).
    return flushed || error == EINVAL || error == ENOTSUP;
}

bool osTouchFile(const std::string& path)
{
    // Both times "now": what write access alone allows, as touch(1) does.
    return !path.empty() && utimensat(AT_FDCWD, path.c_str(), nullptr, 0) == 0;
}

bool osSetFileTime(const std::string& path, int64_t seconds, uint32_t nanoseconds)
{
    struct timespec times[2];
    return !path.empty() && modificationTimes(seconds, nanoseconds, times) &&
           utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool osSetOpenFileTime(int handle, int64_t seconds, uint32_t nanoseconds)
{
    struct timespec times[2];
    return handle >= 0 && modificationTimes(seconds, nanoseconds, times) && futimens(handle, times) == 0;
}

void osGetFileClock(int64_t& seconds, uint32_t& nanoseconds)
{
    // The fine clock runs up to a tick ahead of the stamps; it stands in only
    // where the coarse one is missing.
    struct timespec now = {};
    if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0)
        clock_gettime(CLOCK_REALTIME, &now);
    seconds = int64_t(now.tv_sec);
    nanoseconds = uint32_t(now.tv_nsec);
}

OsPathInfo osGetPathInfo(const std::string& path)
{
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0)
        return OsPathInfo();
    return infoFromStat(st);
}

bool osIsSameFile(const std::string& path, const std::string& otherPath)
{
    struct stat one, other;
    return !path.empty() && !otherPath.empty() && stat(path.c_str(), &one) == 0 &&
           stat(otherPath.c_str(), &other) == 0 && one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

bool osPathEntryExists(const std::string& path)
{
    struct stat st;
    return !path.empty() && lstat(path.c_str(), &st) == 0;
}

OsEntryType osGetEntryType(const std::string& path, int& error)
{
    error = 0;
    struct stat st;
    if (path.empty())
        return OsEntryType::missing;
    if (lstat(path.c_str(), &st) != 0) {
        error = errno;
        return error == ENOENT || error == ENOTDIR ? OsEntryType::missing : OsEntryType::unknown;
    }
    const bool link = S_ISLNK(st.st_mode);
    if (link && stat(path.c_str(), &st) != 0) {
        error = errno;
        const bool nowhere = error == ENOENT || error == ENOTDIR || error == ELOOP;
        return nowhere ? OsEntryType::danglingLink : OsEntryType::unknown;
    }
    if (S_ISREG(st.st_mode))
        return OsEntryType::file;
    if (S_ISDIR(st.st_mode))
        return link ? OsEntryType::directoryLink : OsEntryType::directory;
    return OsEntryType::other;
}

bool osListDirectoryNames(const std::string& path, std::vector<std::string>& names)
{
    return forEachName(path, [&names](int, const char* name) { names.emplace_back(name); });
}

bool osListDirectory(const std::string& path, std::vector<OsDirectoryEntry>& entries)
{
    std::vector<OsDirectoryEntry> found;
    bool listed = forEachName(path, [&found](int directory, const char* name) {
        OsDirectoryEntry entry;
        entry.name = name;
        struct stat st;
        if (fstatat(directory, name, &st, 0) == 0)
            entry.info = infoFromStat(st);
        found.push_back(std::move(entry));
    });
    if (!listed)
        return false;
    // std::string compares as unsigned bytes: the order is the same on every machine.
    std::sort(found.begin(), found.end(),
              [](const OsDirectoryEntry& a, const OsDirectoryEntry& b) { return a.name < b.name; });
    for (OsDirectoryEntry& entry : found)
        entries.push_back(std::move(entry));
    return true;
}

bool osFindPathIgnoringCase(const std::string& path, std::string& found)
{
    if (path.empty())
        return false;
    std::string result;
    size_t start = 0;
    if (path[0] == '/') {
        result = "/";
        start = 1;
    }
    for (;;) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string component = path.substr(start, end - start);
        if (component.empty() || component == "." || component == "..") {
            result += component;
        } else {
            struct stat st;
            if (lstat((result + component).c_str(), &st) == 0) {
                result += component;
            } else {
                std::vector<std::string> spellings;
                if (!KeptDirectories::instance().findSpellings(result.empty() ? std::string(".") : result, component,
                                                               spellings))
                    return false;
                // Kept names may have gone since the directory was read.
                auto exists = [&](const std::string& name) { return lstat((result + name).c_str(), &st) == 0; };
                auto match = std::find_if(spellings.begin(), spellings.end(), exists);
                if (match == spellings.end())
                    return false;
                result += *match;
            }
        }
        if (end == path.size())
            break;
        result += '/';
        start = end + 1;
    }
    found = result;
    return true;
}

int osLastError() { return errno; }

std::string osErrorText(int code)
{
    char buffer[256];
    // The GNU strerror_r returns its text, which need not be in buffer.
    return strerror_r(code, buffer, sizeof(buffer));
}

bool osLockFile(int handle)
{
    int result;
    do {
        result = flock(handle, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

bool osRemoveAbandonedFile(const std::string& path, int64_t minimumAgeSeconds)
{
    // Read-write where allowed: a network file system grants an exclusive lock
    // only to a file opened for writing.
    const int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
    int fd = open(path.c_str(), O_RDWR | flags);
    if (fd < 0 && errno == EACCES)
        fd = open(path.c_str(), O_RDONLY | flags);
    if (fd < 0)
        return false;
    bool removed = false;
    struct stat opened, named;
    timespec now;
    // The age is judged before the lock: a file created a moment ago is not
    // locked yet by its writer.
    if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && clock_gettime(CLOCK_REALTIME, &now) == 0 &&
        int64_t(now.tv_sec) - int64_t(opened.st_mtim.tv_sec) >= minimumAgeSeconds && osLockFile(fd) &&
        lstat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino)
        removed = unlink(path.c_str()) == 0;
    close(fd);
    if (removed)
        KeptDirectories::instance().noteChange(path, false);
    return removed;
}

bool osRenameFile(const std::string& from, const std::string& to)
{
    if (rename(from.c_str(), to.c_str()) != 0)
        return false;
    KeptDirectories::instance().noteChange(from, false);
    KeptDirectories::instance().noteChange(to, true);
    return true;
}

bool osRemoveFile(const std::string& path)
{
    if (unlink(path.c_str()) != 0)
        return false;
    KeptDirectories::instance().noteChange(path, false);
    return true;
}

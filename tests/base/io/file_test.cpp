/*
 * Checks the file layer from the outside: NativeFile's modes, reads and end-of-file flag,
 * letter-case fallback on reads, sharing retries, the FileSystem loader chain, path queries and
 * listings, and AtomicFileWriter's commit, which writes a temporary file, renames it onto the
 * target and sweeps abandoned temporary files. Each test builds its own files in a TempDir and
 * drives the code in the order a caller would: open, write or read, then close or commit. It then
 * compares the results, the logged lines and the names left in the folder. Some state outlives a
 * single test: the FileSystem singleton with its loaders and listeners, the os* failure
 * injections, the cached folder names, the swept-folder set and the after-rename hook. Tests that
 * arm an injection, hook or listener undo it before they end, and the folder-read test clears the
 * name cache before it counts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/io/file.h"
#include "base/io/file_util.h"
#include "base/platform/os_file.h"
#include "support/test_support.h"

using testing_support::CapturingLogSink;
using testing_support::readFileText;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// Exact text the log sink receives when a read opens a file under a differently cased spelling;
// tests compare whole lines, so the trailing newline is part of the match.
std::string caseWarning(const std::string& path) { return "Warning: Loading file with invalid case '" + path + "'.\n"; }

// Error line expected once all three tries of a checked open have hit a sharing violation.
std::string sharingError(const std::string& path)
{
    return "Error: Sharing violation on file '" + path + "' ... perhaps open in another program?\n";
}

// Sizes the buffer from getSize and then rewinds, so it returns the whole file whatever the
// current position. The read's count is not checked, so a short read would leave zero bytes at the
// end of the string.
std::string readAll(File& file)
{
    std::string text(size_t(file.getSize()), '\0');
    file.seek(0);
    file.read(text.data(), text.size());
    return text;
}

// Sets both access and modification time to whole seconds through utimes. A failing ASSERT_EQ in
// this void helper returns only from the helper, not from the calling test.
void setModificationTime(const std::string& path, time_t seconds)
{
    struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0);
}

// ---- NativeFile modes ----------------------------------------------------------

TEST(NativeFile, CreateNewRefusesAnExistingFileAndCreatesAMissingOne)
{
    TempDir dir;
    const std::string existing = dir.file("existing.bin");
    ASSERT_TRUE(writeFile(existing, "keep me"));
    NativeFile file;
    // FILE_CREATE_NEW must fail on an existing file without truncating it, which the readFileText
    // check proves.
    EXPECT_FALSE(file.open(existing, FILE_CREATE_NEW, true));
    EXPECT_FALSE(file.isOpen());
    EXPECT_EQ(readFileText(existing), "keep me");

    // A dangling symlink counts as an existing name for create-new. Opening must fail rather than
    // create the link's target, so "nowhere" stays missing.
    ASSERT_TRUE(symlink(dir.file("nowhere").c_str(), dir.file("dangling").c_str()) == 0);
    EXPECT_FALSE(file.open(dir.file("dangling"), FILE_CREATE_NEW, true)) << "must not write through a link";
    EXPECT_EQ(getPathType(dir.file("nowhere")), PATH_MISSING);

    const std::string fresh = dir.file("fresh.bin");
    ASSERT_TRUE(file.open(fresh, FILE_CREATE_NEW, true));
    EXPECT_EQ(file.write("new", 3), 3);
    EXPECT_TRUE(file.close());
    EXPECT_EQ(readFileText(fresh), "new");
}

TEST(NativeFile, WriteTruncatesAndAppendWritesAtTheEnd)
{
    TempDir dir;
    const std::string path = dir.file("f.txt");
    ASSERT_TRUE(writeFile(path, "0123456789"));
    {
        NativeFile file;
        // FILE_WRITE truncates at open: the size is already zero before any write.
        ASSERT_TRUE(file.open(path, FILE_WRITE, false));
        EXPECT_EQ(file.getSize(), 0);
        EXPECT_EQ(file.write("ab", 2), 2);
    }
    EXPECT_EQ(readFileText(path), "ab");
    {
        NativeFile file;
        // Append starts at the end, so tell reports the current two-byte size before anything is
        // written.
        ASSERT_TRUE(file.open(path, FILE_APPEND, false));
        EXPECT_EQ(file.tell(), 2);
        EXPECT_EQ(file.write("cd", 2), 2);
    }
    EXPECT_EQ(readFileText(path), "abcd");
    {
        NativeFile file;  // append creates a missing file
        ASSERT_TRUE(file.open(dir.file("new.txt"), FILE_APPEND, false));
        EXPECT_EQ(file.write("x", 1), 1);
    }
    EXPECT_EQ(readFileText(dir.file("new.txt")), "x");
}

TEST(NativeFile, ReadCountsAndEndOfFile)
{
    TempDir dir;
    const std::string path = dir.file("140.bin");
    ASSERT_TRUE(writeFile(path, std::string(140, 'r')));
    NativeFile file;
    ASSERT_TRUE(file.open(path, FILE_READ, true));
    EXPECT_EQ(file.getSize(), 140);
    char buffer[200];
    // Each step seeks, reads ask bytes, then checks the count and the flag. With 140 bytes,
    // seeking to 100 and asking for 100 returns 40 and sets end-of-file, while asking for exactly
    // 40 returns 40 and leaves it clear.
    struct Step {
        uint64_t seekTo;
        uint64_t ask;
        int64_t got;
        bool eof;
    } steps[] = {
        {100, 100, 40, true},  // 40 left: a short read sets the flag
        {100, 40, 40, false},  // exactly the rest: no flag yet
        {140, 1, 0, true},     // nothing left
        {500, 10, 0, true},    // past the end
        {0, 0, 0, false},
    };
    for (const Step& step : steps) {
        ASSERT_TRUE(file.seek(step.seekTo));
        EXPECT_FALSE(file.isEof()) << "seek clears the flag";
        EXPECT_EQ(file.read(buffer, step.ask), step.got) << "at " << step.seekTo << " asking " << step.ask;
        EXPECT_EQ(file.isEof(), step.eof) << "at " << step.seekTo << " asking " << step.ask;
    }
    // Reading exactly the last 40 bytes leaves the flag clear; only the next read, which returns
    // 0, sets it.
    ASSERT_TRUE(file.seek(100));
    EXPECT_EQ(file.read(buffer, 40), 40);
    EXPECT_EQ(file.read(buffer, 40), 0);
    EXPECT_TRUE(file.isEof());
    EXPECT_EQ(file.write("x", 1), -1) << "a read-only file takes no writes";
}

TEST(NativeFile, SeekPastTheEndThenWriteExtends)
{
    TempDir dir;
    NativeFile file;
    ASSERT_TRUE(file.open(dir.file("sparse.bin"), FILE_WRITE, false));
    // Seeking past the end is allowed and does not grow the file. The size changes only when the
    // write lands at offset 1000, giving 1000 + 1 = 1001 bytes.
    ASSERT_TRUE(file.seek(1000));
    EXPECT_EQ(file.tell(), 1000);
    EXPECT_EQ(file.getSize(), 0);
    EXPECT_EQ(file.write("z", 1), 1);
    EXPECT_EQ(file.getSize(), 1001);
    // 2^63 is one more than the largest signed 64-bit offset, so no valid position can hold it.
    EXPECT_FALSE(file.seek(uint64_t(1) << 63)) << "beyond what the system can address";
}

TEST(NativeFile, SizesAndPositionsBeyondFourGiB)
{
    TempDir dir;
    const std::string path = dir.file("sparse-4g.bin");
    const uint64_t far = (uint64_t(1) << 32) + 5;  // no 32-bit count can hold it
    {
        NativeFile file;
        ASSERT_TRUE(file.open(path, FILE_WRITE, false));
        ASSERT_TRUE(file.seek(far));
        ASSERT_EQ(file.write("z", 1), 1);
        // far + 1 is 4294967296 + 5 + 1 = 4294967302 bytes; the cast matches getSize's signed
        // return.
        EXPECT_EQ(file.getSize(), int64_t(far + 1));
    }
    // The listing must report the same size, so DirectoryEntry::size is not cut to 32 bits either.
    std::vector<DirectoryEntry> entries;
    listDirectory(dir.path(), entries);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].size, far + 1);
    NativeFile file;
    ASSERT_TRUE(file.open(path, FILE_READ, true));
    EXPECT_EQ(file.getSize(), int64_t(far + 1));
    ASSERT_TRUE(file.seek(far));
    EXPECT_EQ(file.tell(), int64_t(far));
    char byte[2] = {};
    // Asking for two bytes at the last offset returns one and sets end-of-file, the short-read
    // rule from the step table.
    EXPECT_EQ(file.read(byte, 2), 1);
    EXPECT_EQ(byte[0], 'z');
    EXPECT_TRUE(file.isEof());
}

TEST(NativeFile, ClosedFileAndBadModeFail)
{
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("f"), "x"));
    NativeFile file;
    char byte;
    // Every operation on a file that was never opened fails with -1 or false; isEof and isBuffered
    // also report false.
    EXPECT_FALSE(file.isOpen());
    EXPECT_EQ(file.read(&byte, 1), -1);
    EXPECT_EQ(file.write(&byte, 1), -1);
    EXPECT_FALSE(file.seek(0));
    EXPECT_EQ(file.tell(), -1);
    EXPECT_EQ(file.getSize(), -1);
    EXPECT_FALSE(file.isEof());
    EXPECT_FALSE(file.isBuffered());
    // Casts to values the test expects to be no valid mode must be refused and leave the file
    // closed.
    EXPECT_FALSE(file.open(dir.file("f"), FileMode(7), true));
    EXPECT_FALSE(file.open(dir.file("f"), FileMode(-1), true));
    EXPECT_FALSE(file.isOpen());
    EXPECT_TRUE(file.open(dir.file("f"), FILE_READ, true));
    // A second open on an open file fails and keeps the first path; the refused write target is
    // never created.
    EXPECT_FALSE(file.open(dir.file("other"), FILE_WRITE, true)) << "already open";
    EXPECT_EQ(file.getPath(), dir.file("f"));
    EXPECT_EQ(getPathType(dir.file("other")), PATH_MISSING);
    EXPECT_TRUE(file.close());
    EXPECT_FALSE(file.isOpen());
}

TEST(NativeFile, DirectoryFifoAndDeviceAreNotReadable)
{
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
    CapturingLogSink log;
    // Each path names something that is not a regular file, including the directory written with a
    // trailing slash, and opening any of them for read must be refused.
    for (const std::string& path : {dir.file("sub"), dir.file("sub/"), dir.file("fifo"), std::string("/dev/zero")}) {
        NativeFile file;
        EXPECT_FALSE(file.open(path, FILE_READ, true)) << path;  // a FIFO must not hang here
    }
    NativeFile writer;  // no reader on the other end: refused, not waiting for one
    EXPECT_FALSE(writer.open(dir.file("fifo"), FILE_WRITE, true));
    EXPECT_FALSE(writer.open(dir.file("fifo"), FILE_APPEND, true));
    // None of these refusals logs anything, unlike the case-fallback and sharing paths.
    EXPECT_TRUE(log.lines.empty()) << log.all();
}

TEST(NativeFile, ModificationTimeFromTheOpenFileOrItsPath)
{
    TempDir dir;
    const std::string path = dir.file("t.bin");
    ASSERT_TRUE(writeFile(path, "t"));
    setModificationTime(path, 1500000000);
    NativeFile file;
    // A file that was never opened reports 0 for its modification time.
    EXPECT_EQ(file.getModificationTime(), 0);
    ASSERT_TRUE(file.open(path, FILE_READ, true));
    EXPECT_EQ(file.getModificationTime(), 1500000000);
    // After close the same time is still reported.
    file.close();
    EXPECT_EQ(file.getModificationTime(), 1500000000);
    EXPECT_EQ(getFileModificationTime(path), 1500000000);
    // Missing and empty paths give 0 rather than failing in any other way.
    EXPECT_EQ(getFileModificationTime(dir.file("missing")), 0);
    EXPECT_EQ(getFileModificationTime(""), 0);
}

TEST(PathQueries, FileTimesAtFullPrecisionAndTouch)
{
    TempDir dir;
    const std::string path = dir.file("Exact.bin");
    ASSERT_TRUE(writeFile(path, "t"));
    const struct timespec times[2] = {{1500000000, 250000001}, {1500000000, 250000001}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    // Whether the file system keeps nanoseconds decides if the fractional part is compared; the
    // seconds are checked in every case.
    const bool exact = testing_support::nanosecondTimesKept(dir.path());
    for (const std::string& spelling : {path, dir.file("exact.bin")}) {  // another case finds it
        FileTime time;
        ASSERT_TRUE(getFileTime(spelling, time)) << spelling;
        EXPECT_EQ(time.seconds, 1500000000) << spelling;
        if (exact) {
            EXPECT_EQ(time.nanoseconds, 250000001u) << spelling;
        }
    }
    const FileTime time{1500000000, 250000001};
    // FileTime orders by seconds first, then by nanoseconds: one nanosecond more is later, and any
    // time in the next second is later still.
    EXPECT_TRUE((FileTime{1500000000, 250000000} < time));
    EXPECT_FALSE((time < FileTime{1500000000, 250000000}));
    EXPECT_TRUE((time < FileTime{1500000001, 0}));
    EXPECT_FALSE((FileTime{1500000001, 0} < time));
    EXPECT_FALSE((time < time));
    EXPECT_TRUE((time == FileTime{1500000000, 250000001}));
    EXPECT_FALSE((time == FileTime{1500000000, 250000000}));

    // A failed lookup must leave the output untouched, so the 7 seeded here survives the missing
    // file, the directory and the empty path.
    FileTime unchanged{7, 7};
    for (const std::string& none : {dir.file("missing"), dir.path(), std::string()}) {
        EXPECT_FALSE(getFileTime(none, unchanged)) << none;
        EXPECT_EQ(unchanged.seconds, 7);
    }

    // The touched time must fall between one second before the call and the clock read after it.
    const time_t before = ::time(nullptr);
    ASSERT_TRUE(touchFile(path));
    FileTime touched;
    ASSERT_TRUE(getFileTime(path, touched));
    EXPECT_GE(touched.seconds, before - 1);
    EXPECT_LE(touched.seconds, ::time(nullptr));
    // Writes never fold case, and a touch is a write.
    EXPECT_FALSE(touchFile(dir.file("exact.bin")));
    EXPECT_FALSE(touchFile(dir.file("missing")));
}

// The clock that tells whether a file may still be saved with the time it has:
// a write after it is read never gets an earlier time, before the file system
// rounds it. A finer clock than the kernel's stamps runs up to a tick ahead of
// them, and fails most tries.
TEST(NativeFile, AFileWrittenAfterTheFileClockIsReadIsNoOlder)
{
    TempDir dir;
    const std::string path = dir.file("stamped.bin");
    ASSERT_TRUE(writeFile(path, "x"));
    const bool exact = testing_support::nanosecondTimesKept(dir.path());
    // The check is repeated fifty times, so a clock that runs ahead of the stamps only part of the
    // time is still caught.
    for (int attempt = 0; attempt < 50; ++attempt) {
        FileTime now = getFileClockTime();
        // Without nanosecond storage the stamp keeps whole seconds only, so the clock reading is
        // cut to seconds before the comparison.
        if (!exact)
            now.nanoseconds = 0;
        ASSERT_TRUE(touchFile(path));
        FileTime stamped;
        ASSERT_TRUE(getFileTime(path, stamped));
        // Equal times pass; the rule is only that the stamp is not earlier than the clock.
        ASSERT_FALSE(stamped < now) << attempt << ": " << stamped.seconds << "." << stamped.nanoseconds << " < "
                                    << now.seconds << "." << now.nanoseconds;
    }
}

TEST(NativeFile, FullDiskIsToldToTheListeners)
{
    testing_support::RecordingFileErrorListener listener;
    // The listener is registered on the process-wide singleton, so it is removed before the test
    // ends. The second write, made after removal, checks that the listener is no longer called.
    FileSystem::getInstance().addErrorListener(&listener);
    NativeFile file;
    // /dev/full opens for writing, but every write fails for lack of space, which the layer
    // reports as FILE_ERROR_DISK_FULL.
    ASSERT_TRUE(file.open("/dev/full", FILE_WRITE, false));
    EXPECT_EQ(file.write("x", 1), -1);
    FileSystem::getInstance().removeErrorListener(&listener);
    EXPECT_EQ(file.write("x", 1), -1);
    // Exactly one recorded call shows that the first failed write was reported and the second was
    // not.
    ASSERT_EQ(listener.calls.size(), 1u);
    EXPECT_EQ(listener.calls[0].first, "/dev/full");
    EXPECT_EQ(listener.calls[0].second, FILE_ERROR_DISK_FULL);
}

// ---- Letter case ---------------------------------------------------------------

TEST(NativeFile, ReadFallsBackToAnotherCaseWithOneWarning)
{
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("tex").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("tex/sub").c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(dir.file("tex/sub/stone.png"), "lower"));

    CapturingLogSink log;
    const std::string wrong = dir.file("Tex/SUB/Stone.PNG");
    NativeFile file;
    // With the case check, the open finds tex/sub/stone.png through a path that is wrong-cased at
    // every level, folders included.
    ASSERT_TRUE(file.open(wrong, FILE_READ, true));
    EXPECT_EQ(readAll(file), "lower");
    // getPath keeps the spelling the caller gave, not the one found on disk.
    EXPECT_EQ(file.getPath(), wrong);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].level, LogLevel::warning);
    EXPECT_EQ(log.lines[0].text, caseWarning(wrong));
    file.close();

    log.lines.clear();
    EXPECT_FALSE(file.open(wrong, FILE_READ, false)) << "no fallback without the case check";
    // Writes never fold case: a missing folder stays missing, a name spelled
    // differently is a new file beside the old one.
    EXPECT_FALSE(file.open(dir.file("Tex/sub/new.png"), FILE_WRITE, true));
    EXPECT_EQ(getPathType(dir.file("Tex/sub/new.png")), PATH_MISSING);
    // The folders here match exactly and only the file name differs in case, so the write creates
    // a second file beside the lower-case one.
    ASSERT_TRUE(file.open(dir.file("tex/sub/Stone.png"), FILE_WRITE, true));
    EXPECT_EQ(file.write("upper", 5), 5);
    file.close();
    EXPECT_EQ(readFileText(dir.file("tex/sub/stone.png")), "lower");
    EXPECT_EQ(readFileText(dir.file("tex/sub/Stone.png")), "upper");
    // A name missing in every case fails without a warning; the log stays empty for every open
    // since the clear.
    EXPECT_FALSE(file.open(dir.file("tex/sub/missing.png"), FILE_READ, true));
    EXPECT_TRUE(log.lines.empty()) << log.all();
}

TEST(PathQueries, FallBackToAnotherCaseSilently)
{
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("Dir").c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(dir.file("Dir/File.txt"), "x"));
    setModificationTime(dir.file("Dir/File.txt"), 1400000000);
    // Path queries fold case as reads do, but they never log.
    CapturingLogSink log;
    EXPECT_EQ(getPathType(dir.file("dir/file.TXT")), PATH_FILE);
    EXPECT_EQ(getPathType(dir.file("DIR/")), PATH_DIRECTORY);
    EXPECT_EQ(getFileModificationTime(dir.file("dir/file.txt")), 1400000000);
    std::vector<DirectoryEntry> entries;
    // Listing through a differently cased folder path returns the names as they are stored on
    // disk.
    listDirectory(dir.file("dir/"), entries);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "File.txt");
    EXPECT_TRUE(log.lines.empty()) << log.all();
}

// A write must not replace one of its own inputs: the same file is the same
// device and inode, whatever the path that reaches it.
TEST(PathQueries, SameFileThroughLinksAndTheCaseAReadFallsBackTo)
{
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("x.dds"), "x"));
    ASSERT_TRUE(writeFile(dir.file("copy.dds"), "x"));
    ASSERT_TRUE(writeFile(dir.file("Both.dds"), "upper"));
    ASSERT_TRUE(writeFile(dir.file("both.dds"), "lower"));
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink(dir.file("x.dds").c_str(), dir.file("sub/symbolic.dds").c_str()), 0);
    ASSERT_EQ(link(dir.file("x.dds").c_str(), dir.file("hard.dds").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("gone.dds").c_str(), dir.file("dangling.dds").c_str()), 0);
    struct Case {
        const char* path;      // written
        const char* readPath;  // read
        bool same;
    };
    // The first path is resolved as a write would resolve it, in exact case, and the second as a
    // read, with the case fallback. "sub/../x.dds" shows that parent steps are followed.
    const Case kCases[] = {
        {"x.dds", "x.dds", true},
        {"x.dds", "sub/../x.dds", true},
        {"sub/symbolic.dds", "x.dds", true},
        {"x.dds", "sub/symbolic.dds", true},
        {"hard.dds", "x.dds", true},
        {"x.dds", "X.DDS", true},  // a read finds x.dds for X.DDS
        {"x.dds", "SUB/Symbolic.dds", true},
        {"X.DDS", "x.dds", false},        // a write never folds case
        {"both.dds", "Both.dds", false},  // the exact name is there: no fallback
        {"copy.dds", "x.dds", false},
        {"missing.dds", "missing.dds", false},
        {"dangling.dds", "dangling.dds", false},
        {"sub", "sub", false},  // a read takes no directory
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.path) + " / " + c.readPath);
        EXPECT_EQ(isSameFile(dir.file(c.path), dir.file(c.readPath)), c.same);
    }
    // Two empty paths name no file, so they are never the same.
    EXPECT_FALSE(isSameFile("", ""));
}

// A run looks up each new target (its time, what it holds) before it writes
// it: the folder is read once for all of them, and the targets the run wrote
// are found in another case at once.
TEST(PathQueries, MissingTargetsReadTheirFolderOnce)
{
    TempDir dir;
    // Clearing the cached folder names makes the first lookup below read the folder, so the count
    // starts from a known state.
    osForgetDirectoryNames();
    const uint64_t before = osDirectoryReadCount();
    CapturingLogSink log;
    // Thirty missing targets, each queried four ways, must together cost a single folder read.
    for (int i = 0; i < 30; ++i) {
        const std::string target = dir.file("target" + std::to_string(i) + ".dds");
        FileTime time;
        EXPECT_FALSE(getFileTime(target, time));
        EXPECT_EQ(getPathType(target), PATH_MISSING);
        EXPECT_EQ(getFileModificationTime(target), 0);
        NativeFile file;
        EXPECT_FALSE(file.open(target, FILE_READ, true));
    }
    EXPECT_EQ(osDirectoryReadCount() - before, 1u);

    AtomicFileWriter writer(dir.file("Written.dds"));
    ASSERT_TRUE(writer.open());
    EXPECT_EQ(writer.file()->write("new", 3), 3);
    ASSERT_TRUE(writer.commit());
    // The count is recorded after the commit; the lookups below, in other cases, must find
    // Written.dds without another folder read.
    const uint64_t written = osDirectoryReadCount();
    EXPECT_EQ(getPathType(dir.file("written.DDS")), PATH_FILE);
    NativeFile file;
    ASSERT_TRUE(file.open(dir.file("WRITTEN.dds"), FILE_READ, true));
    EXPECT_EQ(readAll(file), "new");
    // Only the open warns about the case; getPathType stays silent.
    EXPECT_EQ(log.all(), caseWarning(dir.file("WRITTEN.dds")));
    EXPECT_EQ(osDirectoryReadCount(), written);
}

// ---- Sharing violations --------------------------------------------------------

TEST(NativeFile, SharingViolationIsTriedThreeTimes)
{
    TempDir dir;
    const std::string path = dir.file("held.bin");
    ASSERT_TRUE(writeFile(path, "x"));
    CapturingLogSink log;
    // violations is the number of injected sharing failures, used up one per try.
    struct Case {
        uint32_t violations;
        bool checkCase;
        bool opens;
        bool message;
    } cases[] = {
        {2, true, true, false},  // the third try gets it
        {3, true, false, true},
        {3, false, false, false},  // without the check the failure is silent
    };
    for (const Case& c : cases) {
        log.lines.clear();
        osInjectSharingViolations(c.violations);
        NativeFile file;
        EXPECT_EQ(file.open(path, FILE_READ, c.checkCase), c.opens) << c.violations;
        // Clears any failures left over, so the next case starts clean.
        osInjectSharingViolations(0);
        if (c.message) {
            ASSERT_EQ(log.lines.size(), 1u);
            EXPECT_EQ(log.lines[0].level, LogLevel::error);
            EXPECT_EQ(log.lines[0].text, sharingError(path));
        } else {
            EXPECT_TRUE(log.lines.empty()) << log.all();
        }
    }
    // Four injected failures: the first open uses three and fails. The second open uses the last
    // one, then succeeds on its next try, which shows each open stops after three.
    osInjectSharingViolations(4);
    NativeFile file;
    EXPECT_FALSE(file.open(path, FILE_READ, true));
    EXPECT_TRUE(file.open(path, FILE_READ, true)) << "exactly three tries were used";
    osInjectSharingViolations(0);
}

// ---- Loaders -------------------------------------------------------------------

// Declines everything and records which loaders were asked, in order.
struct ProbeLoader : IFileLoader {
    // A static list shared by every ProbeLoader, so all instances added to the singleton append to
    // one record.
    static std::vector<uint32_t>& asked()
    {
        static std::vector<uint32_t> list;
        return list;
    }
    explicit ProbeLoader(uint32_t priority) : IFileLoader(priority) {}
    // Records only the probe path, so other lookups through the singleton leave the list alone.
    // Returning null lets openFile go on to the next loader.
    std::unique_ptr<File> open(const std::string& path, FileMode, bool, int&) override
    {
        if (path == "probe:order")
            asked().push_back(loaderPriority);
        return nullptr;
    }
    // The other overrides do nothing: no entries, nothing exists, and a root replacement is
    // ignored.
    void listDirectory(const std::string&, std::vector<DirectoryEntry>&) override {}
    bool exists(const std::string&, bool) override { return false; }
    void replaceRoot(const std::string&, const std::string&) override {}
};

TEST(FileSystem, LoadersAreAskedInUnsignedPriorityOrder)
{
    FileSystem& fs = FileSystem::getInstance();
    // Priorities are added out of order, and two of them have the top bit set. The expected order
    // 5, 0x80000000, 0xFFFFFFFF shows an unsigned compare; a signed one would put the two large
    // values first.
    fs.addLoader(std::make_unique<ProbeLoader>(0xFFFFFFFFu));
    fs.addLoader(std::make_unique<ProbeLoader>(0x80000000u));
    fs.addLoader(std::make_unique<ProbeLoader>(5));
    // The list lasts for the whole process, so it is cleared just before the call whose probes it
    // records.
    ProbeLoader::asked().clear();
    EXPECT_EQ(fs.openFile("probe:order", FILE_READ), nullptr);
    EXPECT_EQ(ProbeLoader::asked(), (std::vector<uint32_t>{5, 0x80000000u, 0xFFFFFFFFu}));
}

TEST(FileSystem, OpensThroughTheNativeLoader)
{
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("Real.txt"), "data"));
    FileSystem& fs = FileSystem::getInstance();
    // The singleton may still hold loaders added earlier. The ProbeLoaders decline every path, so
    // the native loader added here answers.
    fs.addLoader(std::make_unique<NativeFileLoader>());
    CapturingLogSink log;
    // openFile reads with the case fallback on, which the warning for real.txt shows.
    std::unique_ptr<File> file = fs.openFile(dir.file("real.txt"), FILE_READ);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(readAll(*file), "data");
    EXPECT_EQ(log.all(), caseWarning(dir.file("real.txt")));
    EXPECT_EQ(fs.openFile(dir.file("missing.txt"), FILE_READ), nullptr);

    log.lines.clear();
    // Three injected violations use up every try, so openFile returns null and the sharing error
    // is logged.
    osInjectSharingViolations(3);
    EXPECT_EQ(fs.openFile(dir.file("Real.txt"), FILE_READ), nullptr);
    osInjectSharingViolations(0);
    EXPECT_EQ(log.all(), sharingError(dir.file("Real.txt")));

    // Writes go through the same loader chain and create the file fresh.
    std::unique_ptr<File> written = fs.openFile(dir.file("out.bin"), FILE_WRITE);
    ASSERT_NE(written, nullptr);
    EXPECT_EQ(written->write("abc", 3), 3);
    EXPECT_TRUE(written->close());
    EXPECT_EQ(readFileText(dir.file("out.bin")), "abc");
}

TEST(NativeFileLoader, MapPath)
{
    // With no base, absolute paths pass through and relative ones get the root in front. With a
    // base, an absolute path must begin with the exact root, which is swapped for the base; any
    // other absolute path maps to an empty string.
    struct Case {
        std::string root, base, path;
        bool absolute;
        std::string mapped;
    } cases[] = {
        {"", "", "/abs/x.png", true, "/abs/x.png"},
        {"", "", "tex/x.png", false, "tex/x.png"},
        {"R:/root/", "", "tex/x.png", false, "R:/root/tex/x.png"},
        {"R:/root/", "", "E:/x.png", true, "E:/x.png"},
        {"R:/root/", "D:/base/", "R:/root/x.png", true, "D:/base/x.png"},
        {"R:/root/", "D:/base/", "tex/x.png", false, "D:/base/tex/x.png"},
        {"R:/root/", "D:/base/", "E:/x.png", true, ""},
        {"R:/root/", "D:/base/", "r:/root/x.png", true, ""},  // the root compares exactly
        {"", "D:/base/", "/x.png", true, ""},
    };
    for (const Case& c : cases) {
        // The first argument is the priority, the same for every case.
        NativeFileLoader loader(0xFFFFFFFFu, c.root, c.base);
        EXPECT_EQ(loader.mapPath(c.path, c.absolute), c.mapped) << c.root << " | " << c.base << " | " << c.path;
    }
}

TEST(NativeFileLoader, RootedOpenExistsListAndReplaceRoot)
{
    TempDir dir;
    TempDir other;
    ASSERT_EQ(mkdir(dir.file("d").c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(dir.file("a.png"), "A"));
    ASSERT_TRUE(writeFile(other.file("a.png"), "other"));
    // Rooted at dir with no base, so relative names resolve inside dir.
    NativeFileLoader loader(1, dir.path());
    EXPECT_TRUE(loader.exists("a.png", false));
    EXPECT_FALSE(loader.exists("d", false)) << "a directory is not a file";
    EXPECT_FALSE(loader.exists("b.png", false));
    int error = -1;
    // error receives the system error number: 0 on success, ENOENT for the missing b.png.
    std::unique_ptr<File> file = loader.open("a.png", FILE_READ, false, error);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(readAll(*file), "A");
    EXPECT_EQ(loader.open("b.png", FILE_READ, false, error), nullptr);
    EXPECT_EQ(error, ENOENT);

    std::vector<DirectoryEntry> entries;
    // The empty path lists the root itself, giving a.png and d.
    loader.listDirectory("", entries);
    ASSERT_EQ(entries.size(), 2u);
    // Drops d and adds an entry that is not on disk, then lists again. Names already present are
    // not added twice, d is appended again, and the entries already there keep their places.
    entries.pop_back();
    entries.push_back({"z.png", PATH_FILE, 0, 0});
    loader.listDirectory("", entries);  // a.png is known already, d is new
    std::vector<std::string> names;
    for (const DirectoryEntry& entry : entries)
        names.push_back(entry.name);
    EXPECT_EQ(names, (std::vector<std::string>{"a.png", "z.png", "d"}));

    // A root other than the loader's current one is ignored, so reads still come from dir.
    loader.replaceRoot("elsewhere/", other.path());
    EXPECT_EQ(readAll(*loader.open("a.png", FILE_READ, false, error)), "A");
    // Replacing the current root sends lookups to other, whose a.png holds different text.
    loader.replaceRoot(dir.path(), other.path());
    EXPECT_EQ(readAll(*loader.open("a.png", FILE_READ, false, error)), "other");
}

// ---- Path queries --------------------------------------------------------------

TEST(PathQueries, GetPathType)
{
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(dir.file("f.txt"), "x"));
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink(dir.file("f.txt").c_str(), dir.file("link").c_str()), 0);
    // Only regular files and directories count: a FIFO and a device report missing, and a symlink
    // reports its target's type.
    struct Case {
        std::string path;
        PathType type;
    } cases[] = {
        {dir.file("f.txt"), PATH_FILE},      {dir.file("sub"), PATH_DIRECTORY},
        {dir.file("sub/"), PATH_DIRECTORY},  {dir.path(), PATH_DIRECTORY},
        {dir.file("missing"), PATH_MISSING}, {dir.file("fifo"), PATH_MISSING},
        {"/dev/null", PATH_MISSING},         {"", PATH_MISSING},
        {dir.file("link"), PATH_FILE},       {"/", PATH_DIRECTORY},
    };
    for (const Case& c : cases)
        EXPECT_EQ(getPathType(c.path), c.type) << c.path;
}

TEST(PathQueries, ListingIsSortedAndHidesDotNames)
{
    TempDir dir;
    // The name with bytes above 0x7F sorts after every ASCII name, which shows the order is by
    // byte value.
    for (const char* name : {"b.png", "B.png", "a.png", "_x", "\xc3\xa9.png", ".hidden", "..dots"})
        ASSERT_TRUE(writeFile(dir.file(name), "12345"));
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file(".git").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
    setModificationTime(dir.file("a.png"), 1500000000);

    std::vector<DirectoryEntry> entries = {{"kept", PATH_FILE, 0, 0}};
    listDirectory(dir.path(), entries);
    std::vector<std::string> names;
    for (const DirectoryEntry& entry : entries)
        names.push_back(entry.name);
    // Byte order puts B (0x42) before _ (0x5F) before the lower-case letters. Dot names and the
    // FIFO are left out, and the entry already in the vector stays first.
    EXPECT_EQ(names, (std::vector<std::string>{"kept", "B.png", "_x", "a.png", "b.png", "sub", "\xc3\xa9.png"}));
    const DirectoryEntry& a = entries[3];
    EXPECT_EQ(a.type, PATH_FILE);
    EXPECT_EQ(a.size, 5u);
    // lastWriteTime is the seconds shifted by 11644473600 and multiplied by ten million, so it
    // counts tenths of a microsecond from an earlier epoch.
    EXPECT_EQ(a.lastWriteTime, (1500000000ull + 11644473600ull) * 10000000ull);
    EXPECT_EQ(entries[5].type, PATH_DIRECTORY);

    std::vector<DirectoryEntry> again;
    // sub has no entries, so the listing adds nothing.
    listDirectory(dir.file("sub"), again);  // without the trailing "/"
    EXPECT_TRUE(again.empty());
    // A missing folder and a regular file both add nothing.
    listDirectory(dir.file("missing/"), again);
    listDirectory(dir.file("a.png"), again);
    EXPECT_TRUE(again.empty());
}

// ---- AtomicFileWriter ----------------------------------------------------------

// Every name in the folder, dot-names included.
std::vector<std::string> allNames(const std::string& dir)
{
    // Goes through osListDirectory, because listDirectory hides the temporary files these tests
    // must see.
    std::vector<OsDirectoryEntry> entries;
    osListDirectory(dir, entries);
    std::vector<std::string> names;
    for (const OsDirectoryEntry& entry : entries)
        names.push_back(entry.name);
    return names;
}

TEST(AtomicFileWriter, CommitReplacesTheTarget)
{
    TempDir dir;
    const std::string target = dir.file("t.dds");
    ASSERT_TRUE(writeFile(target, "old contents"));
    AtomicFileWriter writer(target);
    // open creates the temporary file; the target is untouched until commit.
    ASSERT_TRUE(writer.open());
    ASSERT_NE(writer.file(), nullptr);
    EXPECT_EQ(writer.file()->write("new", 3), 3);
    EXPECT_EQ(readFileText(target), "old contents") << "nothing changes before the commit";
    std::vector<DirectoryEntry> listed;
    listDirectory(dir.path(), listed);
    EXPECT_EQ(listed.size(), 1u) << "the temporary file stays out of listings";
    EXPECT_TRUE(writer.commit());
    EXPECT_EQ(readFileText(target), "new");
    // After the commit only the target remains, so the temporary file took its name.
    EXPECT_EQ(allNames(dir.path()), (std::vector<std::string>{"t.dds"}));
    // A second commit on the same writer fails.
    EXPECT_FALSE(writer.commit());

    // A target that does not exist yet is created by the commit, even with nothing written.
    AtomicFileWriter fresh(dir.file("missing.dds"));
    ASSERT_TRUE(fresh.open());
    EXPECT_TRUE(fresh.commit());
    EXPECT_EQ(getPathType(dir.file("missing.dds")), PATH_FILE);
}

TEST(AtomicFileWriter, FailureLeavesTheOldTargetAndNoTemporaryFile)
{
    TempDir dir;
    const std::string target = dir.file("t.dds");
    ASSERT_TRUE(writeFile(target, "old contents"));
    {
        // Destroying a writer without committing removes its temporary file and leaves the target
        // as it was.
        AtomicFileWriter abandoned(target);
        ASSERT_TRUE(abandoned.open());
        abandoned.file()->write("partial", 7);
    }
    EXPECT_EQ(readFileText(target), "old contents");
    EXPECT_EQ(allNames(dir.path()), (std::vector<std::string>{"t.dds"}));

    // A directory in the target's place cannot be replaced by a file.
    ASSERT_EQ(mkdir(dir.file("d.dds").c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(dir.file("d.dds/inside"), "x"));
    AtomicFileWriter blocked(dir.file("d.dds"));
    ASSERT_TRUE(blocked.open());
    blocked.file()->write("data", 4);
    // The rename onto a non-empty directory fails; getFailure then holds a phrase followed by the
    // system's error text in parentheses.
    EXPECT_FALSE(blocked.commit());
    EXPECT_EQ(blocked.getFailure(), "cannot replace the target (Is a directory)");
    EXPECT_EQ(getPathType(dir.file("d.dds")), PATH_DIRECTORY);
    // The failed commit also removed its temporary file, leaving only the two original names.
    EXPECT_EQ(allNames(dir.path()), (std::vector<std::string>{"d.dds", "t.dds"}));

    AtomicFileWriter nowhere(dir.file("no/such/dir/t.dds"));
    // open fails when the target's folder does not exist; file() then returns null and commit
    // fails too.
    EXPECT_FALSE(nowhere.open());
    EXPECT_EQ(nowhere.getFailure(), "cannot create a file in its folder (No such file or directory)");
    EXPECT_EQ(nowhere.file(), nullptr);
    EXPECT_FALSE(nowhere.commit());
    // A folder path has no file name to write, which open reports before it creates anything.
    AtomicFileWriter noName(dir.path());
    EXPECT_FALSE(noName.open());
    EXPECT_EQ(noName.getFailure(), "the path names no file");
}

TEST(AtomicFileWriter, AFlushTheDiskRefusesKeepsTheOldTarget)
{
    TempDir dir;
    const std::string target = dir.file("t.dds");
    ASSERT_TRUE(writeFile(target, "old contents"));
    AtomicFileWriter writer(target);
    ASSERT_TRUE(writer.open());
    EXPECT_EQ(writer.file()->write("new", 3), 3);
    // One injected flush failure makes commit fail before the rename, so the old contents stay and
    // the temporary file is removed.
    osInjectFlushFailures(1);
    EXPECT_FALSE(writer.commit());
    osInjectFlushFailures(0);
    EXPECT_EQ(writer.getFailure(), "cannot finish writing (Input/output error)");
    EXPECT_EQ(readFileText(target), "old contents");
    EXPECT_EQ(allNames(dir.path()), (std::vector<std::string>{"t.dds"}));
}

// What the test hook saw of the target right after the rename.
FileTime targetTimeAfterRename;

// Used as the after-rename hook; if the lookup fails, the global keeps the value the test reset it
// to.
void recordTargetTime(const std::string& targetPath) { getFileTime(targetPath, targetTimeAfterRename); }

// What the writer's user does between the last write and the rename (set the
// file's time, say) is there when the target appears, and never reaches the
// old target.
TEST(AtomicFileWriter, BeforeCommitActsOnTheWrittenFileBeforeItTakesTheTargetsName)
{
    TempDir dir;
    const std::string target = dir.file("t.dds");
    ASSERT_TRUE(writeFile(target, "old contents"));
    setModificationTime(target, 1500000000);
    const FileTime wanted{1400000000, 123456789};
    const bool exact = testing_support::nanosecondTimesKept(dir.path());
    int calls = 0;
    // The callback runs once, inside commit, on the written temporary file: the target still holds
    // its old contents, and the written file already holds its three bytes.
    AtomicFileWriter writer(target, [&](NativeFile& written) {
        ++calls;
        EXPECT_EQ(readFileText(target), "old contents") << "not renamed yet";
        EXPECT_EQ(written.getSize(), 3);
        EXPECT_TRUE(written.setModificationTime(wanted.seconds, wanted.nanoseconds));
    });
    ASSERT_TRUE(writer.open());
    EXPECT_EQ(writer.file()->write("new", 3), 3);
    EXPECT_EQ(calls, 0);
    // Reset so that a hook that never ran would leave zero seconds and fail the check below.
    targetTimeAfterRename = FileTime();
    // The hook is static and process-wide, so it is cleared right after the commit.
    AtomicFileWriter::setAfterRenameHookForTesting(&recordTargetTime);
    EXPECT_TRUE(writer.commit());
    AtomicFileWriter::setAfterRenameHookForTesting(nullptr);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(readFileText(target), "new");
    FileTime now;
    ASSERT_TRUE(getFileTime(target, now));
    // Both the time seen just after the rename and the current time equal wanted, so the target
    // arrived with the time set in the callback.
    for (const FileTime& seen : {targetTimeAfterRename, now}) {
        EXPECT_EQ(seen.seconds, wanted.seconds);
        if (exact) {
            EXPECT_EQ(seen.nanoseconds, wanted.nanoseconds);
        }
    }

    // A commit that fails after the hook leaves the old target and its time.
    ASSERT_EQ(mkdir(dir.file("d.dds").c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(dir.file("d.dds/inside"), "x"));
    // Nothing is written this time; the callback still runs, so calls becomes 2, before the rename
    // onto the directory fails.
    AtomicFileWriter blocked(dir.file("d.dds"), [&](NativeFile&) { ++calls; });
    ASSERT_TRUE(blocked.open());
    EXPECT_FALSE(blocked.commit());
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(allNames(dir.path()), (std::vector<std::string>{"d.dds", "t.dds"}));

    NativeFile closed;
    // Setting a time on a file that is not open fails.
    EXPECT_FALSE(closed.setModificationTime(wanted.seconds, wanted.nanoseconds));
}

// The id of a process that has ended: what a killed writer's file carries.
std::string deadProcessId()
{
    // The child exits at once and is reaped by waitpid, so the returned id names no live process,
    // though the system may hand it out again later.
    const pid_t dead = fork();
    if (dead == 0)
        _exit(0);
    EXPECT_GT(dead, 0);
    EXPECT_EQ(waitpid(dead, nullptr, 0), dead);
    return std::to_string(dead);
}

// The name AtomicFileWriter gives the temporary file of a target.
std::string temporaryName(const std::string& target, const std::string& processId, const std::string& hex)
{
    // The name is built from a dot, the target, a fixed tag, a process id, a hex field and .tmp.
    // The sweep tests vary each part to check which names are recognized.
    return "." + target + ".glimmark-" + processId + "-" + hex + ".tmp";
}

// A writer in another process (another container, another machine on the
// folder) holds its temporary file locked until it is done with it.
class LockingWriter {
public:
    // Forks a child that creates path and locks it. The parent blocks on the ready pipe until the
    // child reports, so locked is only true once the lock is held.
    explicit LockingWriter(const std::string& path)
    {
        int ready[2], release[2];
        // If a pipe cannot be made, child stays -1 and locked stays false, so the caller's
        // assertion stops the test.
        if (pipe(ready) != 0 || pipe(release) != 0)
            return;
        child = fork();
        if (child == 0) {
            close(ready[0]);
            close(release[1]);
            const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
            // The child reports 'y' only if both the exclusive create and the exclusive flock
            // succeed, and 'n' otherwise.
            char byte = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
            // The child then blocks on the release pipe until the parent closes its end and the
            // read returns 0; its lock goes when it exits.
            if (write(ready[1], &byte, 1) != 1 || read(release[0], &byte, 1) < 0)
                _exit(1);
            _exit(0);
        }
        // The parent closes the ends it does not use, so the child's read sees end-of-file once
        // releaseFd is closed.
        close(ready[1]);
        close(release[0]);
        releaseFd = release[1];
        char byte = 0;
        locked = child > 0 && read(ready[0], &byte, 1) == 1 && byte == 'y';
        close(ready[0]);
    }
    // Closing releaseFd lets the child exit and drop its lock, and waitpid then reaps it.
    ~LockingWriter()
    {
        if (releaseFd >= 0)
            close(releaseFd);
        if (child > 0)
            waitpid(child, nullptr, 0);
    }
    // True only when the child reported holding the exclusive lock.
    bool locked = false;

private:
    pid_t child = -1;
    int releaseFd = -1;
};

// A killed writer leaves its temporary file; a run removes those of its target
// folders that nobody holds locked and nobody wrote for a while, whatever
// process id their names carry (another container's writer may carry any).
TEST(AtomicFileWriter, TheSweepRemovesOnlyOldUnlockedTemporaryFiles)
{
    TempDir dir;
    const std::string dead = deadProcessId();
    // The parent of this test process is alive, so this name shows the sweep ignores whether the
    // id is live.
    const std::string parent = std::to_string(getppid());
    const std::vector<std::string> removed = {
        temporaryName("t.dds", dead, "0000002a"),      // a killed writer of this target
        temporaryName("t.dds", parent, "0000002b"),    // its process id lives on
        temporaryName("other.dds", dead, "0000ffff"),  // another target's in the folder
        temporaryName("a.b.c.dds", dead, "0000002c"),  // dots in the target's name
    };
    const std::string lockedName = temporaryName("t.dds", dead, "0000002d");
    const std::vector<std::string> kept = {
        lockedName,                                // alive in another process, its id looks dead
        temporaryName("t.dds", dead, "0000002e"),  // young: its writer may not hold the lock yet
        ".t.dds.glimmark-" + dead + ".tmp",        // not a name a writer gives
        temporaryName("t.dds", dead, "0000002a") + ".x",
        ".t.dds.glimmark-x" + dead + "-0000002a.tmp",
        temporaryName("t.dds", dead, "0000002a").substr(1),
        temporaryName("", "1", "00000002"),
        temporaryName("dir.dds", dead, "0000002a"),   // a directory
        temporaryName("link.dds", dead, "0000002a"),  // a link to an old file
        "old.txt",
    };
    for (const std::string& name : removed)
        ASSERT_TRUE(writeFile(dir.file(name), std::string(100, 'x')));
    // Index 0 is left for LockingWriter, whose exclusive create would fail on an existing name.
    for (size_t i = 1; i < kept.size(); ++i) {
        // Names are sorted into kinds by prefix: .dir. becomes a directory and .link. a symlink to
        // old.txt. Both are kept even though they look like temporary names.
        if (kept[i].rfind(".dir.", 0) == 0)
            ASSERT_EQ(mkdir(dir.file(kept[i]).c_str(), 0755), 0);
        else if (kept[i].rfind(".link.", 0) == 0)
            ASSERT_EQ(symlink(dir.file("old.txt").c_str(), dir.file(kept[i]).c_str()), 0);
        else
            ASSERT_TRUE(writeFile(dir.file(kept[i]), "x"));
    }
    LockingWriter writer(dir.file(lockedName));
    ASSERT_TRUE(writer.locked);
    // An hour back makes every file old except kept[1], the young one, which keeps its current
    // time.
    const time_t hourAgo = time(nullptr) - 3600;
    for (const std::vector<std::string>* names : {&kept, &removed}) {
        for (const std::string& name : *names) {
            if (name != kept[1])
                setModificationTime(dir.file(name), hourAgo);
        }
    }

    // The expected listing is kept in sorted order, because allNames is compared with a sorted
    // vector.
    AtomicFileWriter::sweepFolderOf(dir.file("t.dds"));
    std::vector<std::string> expected = kept;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(allNames(dir.path()), expected);
}

// Users keep dot-files of their own beside targets, some of them ending in
// numbers and ".tmp": the sweep takes only the names our writers give.
TEST(AtomicFileWriter, TheSweepTakesOnlyOurOwnNamesNeverUsersDotFiles)
{
    TempDir dir;
    std::string ownName;
    {
        // Opening the writer sweeps its folder and creates its temporary file. The block ends
        // without a commit, so that file is removed again, and it is recreated below as an old
        // file under the recorded name.
        AtomicFileWriter writer(dir.file("real.dds"));
        ASSERT_TRUE(writer.open());
        const std::vector<std::string> names = allNames(dir.path());
        ASSERT_EQ(names.size(), 1u);
        ownName = names[0];
    }
    // The writer's own name starts with a dot, the target, the tag and this process's id, in
    // temporaryName's layout.
    ASSERT_EQ(ownName.rfind(".real.dds.glimmark-" + std::to_string(getpid()) + "-", 0), 0u) << ownName;
    const std::vector<std::string> ours = {
        ownName,
        temporaryName("a.dds", "4711", "0000002a"),
        temporaryName("name with spaces.ast", "1", "ffffffff"),
        temporaryName("a.b.c", "4294967295", "00000000"),
    };
    const std::vector<std::string> users = {
        ".budget.2023.12.tmp",
        ".notes.txt.4711.1.tmp",
        ".t.dds.4711.0000002a.tmp",  // the form of earlier builds: left alone
        ".cache.glimmark.12.tmp",
        temporaryName("a.dds", "12", "0000002A"),   // upper-case hex
        temporaryName("a.dds", "12", "2a"),         // too few hex digits
        temporaryName("a.dds", "12", "00000002a"),  // too many
        temporaryName("a.dds", "", "0000002a"),     // no process id
        temporaryName("a.dds", "-12", "0000002a"),
        temporaryName("", "12", "0000002a"),  // no target name
        ".a.dds-glimmark-12-0000002a.tmp",
        ".a.dds.Glimmark-12-0000002a.tmp",
        temporaryName("a.dds", "12", "0000002a") + "~",
        temporaryName("a.dds", "12", "0000002a").substr(1),
    };
    const time_t hourAgo = time(nullptr) - 3600;
    for (const std::vector<std::string>* names : {&ours, &users}) {
        for (const std::string& name : *names) {
            ASSERT_TRUE(writeFile(dir.file(name), "x")) << name;
            setModificationTime(dir.file(name), hourAgo);
        }
    }
    // Without this, sweepFolderOf would skip the folder as already swept and remove nothing.
    AtomicFileWriter::forgetSweptFolders();  // the writer above swept the folder
    AtomicFileWriter::sweepFolderOf(dir.file("real.dds"));
    // Only the user names survive; all of ours are removed, including the one carrying this live
    // process's id.
    std::vector<std::string> expected = users;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(allNames(dir.path()), expected);
}

// Listing a folder of many files costs: a run lists each folder once, however
// many targets it writes there, and not again for files left since.
TEST(AtomicFileWriter, EachFolderIsSweptOncePerRun)
{
    TempDir dir;
    const std::string dead = deadProcessId();
    const std::string first = temporaryName("t.dds", dead, "0000002a");
    ASSERT_TRUE(writeFile(dir.file(first), "x"));
    setModificationTime(dir.file(first), time(nullptr) - 3600);
    // The first writer's open sweeps the folder and removes the old abandoned file.
    AtomicFileWriter writer(dir.file("t.dds"));
    ASSERT_TRUE(writer.open());
    ASSERT_TRUE(writer.commit());
    EXPECT_EQ(allNames(dir.path()), (std::vector<std::string>{"t.dds"}));

    // This file appears after the folder was swept, so the writers and sweeps below leave it in
    // place.
    const std::string later = temporaryName("u.dds", dead, "0000002b");
    ASSERT_TRUE(writeFile(dir.file(later), "x"));
    setModificationTime(dir.file(later), time(nullptr) - 3600);
    for (const char* target : {"t.dds", "u.dds", "v.dds"}) {
        AtomicFileWriter again(dir.file(target));
        ASSERT_TRUE(again.open());
        ASSERT_TRUE(again.commit());
    }
    AtomicFileWriter::sweepFolderOf(dir.file("w.dds"));
    // A path with a ./ step names the same folder and does not trigger another sweep, as the
    // surviving file shows.
    AtomicFileWriter::sweepFolderOf(dir.path() + "/./w.dds");
    EXPECT_EQ(allNames(dir.path()), (std::vector<std::string>{later, "t.dds", "u.dds", "v.dds"}));
}

// Writers on many threads, several per folder: every commit lands, each
// folder's abandoned file goes once, and no temporary file is left.
TEST(AtomicFileWriter, ConcurrentWritersShareTheSweepOfTheirFolders)
{
    constexpr int kFolders = 4;
    constexpr int kThreads = 8;
    constexpr int kTargets = 6;
    std::vector<std::unique_ptr<TempDir>> folders;
    const std::string dead = deadProcessId();
    for (int f = 0; f < kFolders; ++f) {
        folders.push_back(std::make_unique<TempDir>());
        const std::string abandoned = folders.back()->file(temporaryName("x.dds", dead, "0000002a"));
        ASSERT_TRUE(writeFile(abandoned, "x"));
        setModificationTime(abandoned, time(nullptr) - 3600);
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kTargets; ++i) {
                // (t + i) % kFolders spreads each thread's six targets over the folders, so each
                // folder gets writers from several threads; thread 1 with i = 5 goes to folder 2.
                const TempDir& folder = *folders[size_t((t + i) % kFolders)];
                // Target names are unique per thread and index, so no two writers share a target.
                AtomicFileWriter writer(folder.file("t" + std::to_string(t) + "_" + std::to_string(i) + ".dds"));
                if (!writer.open() || writer.file()->write("data", 4) != 4 || !writer.commit())
                    ++failures;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    size_t written = 0;
    for (const auto& folder : folders) {
        for (const std::string& name : allNames(folder->path())) {
            // Any name starting with a dot would be a temporary or abandoned file left behind.
            EXPECT_NE(name[0], '.') << name;
            ++written;
        }
    }
    // 8 threads times 6 targets gives 48 files; one more name would mean an abandoned file
    // survived.
    EXPECT_EQ(written, size_t(kThreads * kTargets));
}

TEST(AtomicFileWriter, AFolderThatCannotBeFlushedIsWarnedOfUnlessItsFileSystemCannot)
{
    TempDir dir;
    const std::string target = dir.file("t.dds");
    const std::string warning = "Warning: Cannot flush the folder of " + target +
                                " to disk (Input/output error); after a power cut it may hold the old file.\n";
    struct FlushCase {
        int error;
        std::string log;
    };
    // EIO is warned of. EINVAL and ENOTSUP, the errors of a file system that cannot flush folders,
    // stay silent, and 0 injects nothing.
    const FlushCase kCases[] = {{EIO, warning}, {EINVAL, ""}, {ENOTSUP, ""}, {0, ""}};
    for (const FlushCase& item : kCases) {
        SCOPED_TRACE(item.error);
        CapturingLogSink log;
        AtomicFileWriter writer(target);
        ASSERT_TRUE(writer.open());
        EXPECT_EQ(writer.file()->write("new", 3), 3);
        // Injects one failure with the case's error, or none for 0.
        osInjectDirectoryFlushFailures(item.error == 0 ? 0 : 1, item.error);
        EXPECT_TRUE(writer.commit()) << "the target is replaced already";
        osInjectDirectoryFlushFailures(0, 0);
        EXPECT_EQ(readFileText(target), "new");
        EXPECT_EQ(log.all(), item.log);
    }
}

TEST(AtomicFileWriter, AFailedWriteKeepsItsReason)
{
    // /dev/full takes the open and refuses every write as a full disk does.
    NativeFile full;
    ASSERT_TRUE(full.open("/dev/full", FILE_WRITE, false));
    // getLastError is 0 after a successful open and takes the error of the failed write, ENOSPC
    // for /dev/full.
    EXPECT_EQ(full.getLastError(), 0);
    EXPECT_EQ(full.write("data", 4), -1);
    EXPECT_EQ(full.getLastError(), ENOSPC);
}

}  // namespace

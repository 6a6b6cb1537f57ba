/*
 * Exercises the platform file layer on real files in temporary folders. It covers how failed opens
 * and lookups are classified, injected failures, large reads and writes, listing, file times and
 * locks, and the case-insensitive path lookup with its per-run store of directory names. That
 * store is process-wide, so each case-lookup test first calls osForgetDirectoryNames to start a
 * fresh run. osDirectoryReadCount tells how many real directory reads a run made. Tests that lower
 * RLIMIT_NOFILE or change the working directory put it back before checking results.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <ctime>

#include "base/platform/os_file.h"
#include "support/test_support.h"

using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// Every row must fail to open. A missing name, a name below a file, a directory, a FIFO, a device
// and the empty path all count as notFound for reading. An existing file under createNew and the
// out-of-range mode value 9 count as other.
TEST(OsFile, OpenErrorKinds)
{
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("f"), "x"));
    ASSERT_EQ(mkdir(dir.file("d").c_str(), 0755), 0);
    // A read open of a FIFO with no writer would wait, so the layer has to turn the FIFO down
    // rather than open it.
    ASSERT_EQ(mkfifo(dir.file("p").c_str(), 0644), 0);
    struct Case {
        std::string path;
        OsOpenMode mode;
        OsFileError error;
    } cases[] = {
        {dir.file("missing"), OsOpenMode::read, OsFileError::notFound},
        {dir.file("f/below"), OsOpenMode::read, OsFileError::notFound},
        {dir.file("d"), OsOpenMode::read, OsFileError::notFound},
        {dir.file("p"), OsOpenMode::read, OsFileError::notFound},
        {"/dev/null", OsOpenMode::read, OsFileError::notFound},
        {"", OsOpenMode::read, OsFileError::notFound},
        {dir.file("f"), OsOpenMode::createNew, OsFileError::other},
        {dir.file("d"), OsOpenMode::write, OsFileError::other},
        {dir.file("p"), OsOpenMode::write, OsFileError::other},
        {dir.file("missing/x"), OsOpenMode::write, OsFileError::notFound},
        {dir.file("f"), OsOpenMode(9), OsFileError::other},
    };
    for (const Case& c : cases) {
        // error starts as none, so each row checks the value the call itself set.
        OsFileError error = OsFileError::none;
        int handle = osOpenFile(c.path, c.mode, error);
        EXPECT_EQ(handle, -1) << c.path;
        EXPECT_EQ(error, c.error) << c.path << " mode " << int(c.mode);
        // A handle that opened against expectation is closed, so a failing row does not leak a
        // descriptor into later tests.
        if (handle >= 0)
            osCloseFile(handle);
    }
}

TEST(OsFile, FullDiskAndInjectedSharingViolation)
{
    OsFileError error = OsFileError::none;
    // /dev/full accepts opens but fails every write with ENOSPC, which the layer must report as
    // diskFull.
    int handle = osOpenFile("/dev/full", OsOpenMode::write, error);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(osWriteFile(handle, "x", 1, error), -1);
    EXPECT_EQ(error, OsFileError::diskFull);
    EXPECT_TRUE(osCloseFile(handle));

    // One injected sharing violation fails only the next open; the open after it succeeds, so the
    // count is used up.
    osInjectSharingViolations(1);
    EXPECT_EQ(osOpenFile("/dev/full", OsOpenMode::write, error), -1);
    EXPECT_EQ(error, OsFileError::sharingViolation);
    handle = osOpenFile("/dev/full", OsOpenMode::write, error);
    EXPECT_GE(handle, 0);
    osCloseFile(handle);
}

// Only a name with nothing behind it is missing: a link that leads nowhere is
// an entry of its own, and an entry that cannot be looked at is unknown.
TEST(OsFile, EntryTypesTellNothingThereFromSomethingThere)
{
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("f"), "x"));
    ASSERT_EQ(mkdir(dir.file("d").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(dir.file("p").c_str(), 0644), 0);
    // Link targets are relative to the link's folder: nowhere does not exist, loop points at
    // itself and f/below passes through a regular file.
    ASSERT_EQ(symlink("nowhere", dir.file("dangling").c_str()), 0);
    ASSERT_EQ(symlink("loop", dir.file("loop").c_str()), 0);
    ASSERT_EQ(symlink("f/below", dir.file("through-a-file").c_str()), 0);
    ASSERT_EQ(symlink("f", dir.file("to-file").c_str()), 0);
    ASSERT_EQ(symlink("d", dir.file("to-folder").c_str()), 0);
    ASSERT_EQ(symlink("p", dir.file("to-fifo").c_str()), 0);
    // error is the errno-style code osGetEntryType reports; rows that find an entry expect 0, and
    // so does the empty path.
    struct Case {
        std::string path;
        OsEntryType type;
        int error;
    } cases[] = {
        {dir.file("missing"), OsEntryType::missing, ENOENT},
        {dir.file("f/below"), OsEntryType::missing, ENOTDIR},
        {dir.file("missing/below"), OsEntryType::missing, ENOENT},
        {"", OsEntryType::missing, 0},
        {dir.file("f"), OsEntryType::file, 0},
        {dir.file("to-file"), OsEntryType::file, 0},
        {dir.file("d"), OsEntryType::directory, 0},
        {dir.file("to-folder"), OsEntryType::directoryLink, 0},
        {dir.file("p"), OsEntryType::other, 0},
        {dir.file("to-fifo"), OsEntryType::other, 0},
        {"/dev/null", OsEntryType::other, 0},
        {dir.file("dangling"), OsEntryType::danglingLink, ENOENT},
        {dir.file("loop"), OsEntryType::danglingLink, ELOOP},
        {dir.file("through-a-file"), OsEntryType::danglingLink, ENOTDIR},
        {dir.file("loop/below"), OsEntryType::unknown, ELOOP},
        {dir.file(std::string(300, 'n')), OsEntryType::unknown, ENAMETOOLONG},
    };
    for (const Case& c : cases) {
        // error starts at -1, so a call that never sets it fails every row, including those
        // expecting 0.
        int error = -1;
        EXPECT_EQ(osGetEntryType(c.path, error), c.type) << c.path;
        EXPECT_EQ(error, c.error) << c.path;
    }
    // A folder that may not be searched hides what it holds (root searches any).
    if (geteuid() != 0) {
        ASSERT_EQ(mkdir(dir.file("closed").c_str(), 0700), 0);
        ASSERT_TRUE(writeFile(dir.file("closed/f"), "x"));
        // Mode 0 takes away search permission, so looking at closed/f fails with EACCES.
        ASSERT_EQ(chmod(dir.file("closed").c_str(), 0), 0);
        int error = 0;
        EXPECT_EQ(osGetEntryType(dir.file("closed/f"), error), OsEntryType::unknown);
        EXPECT_EQ(error, EACCES);
        // Gives search permission back, so the file inside can be reached again.
        chmod(dir.file("closed").c_str(), 0700);
    }
}

TEST(OsFile, AnInjectedOpenFailureHitsOnlyItsPathUntilEnded)
{
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("a"), "x"));
    ASSERT_TRUE(writeFile(dir.file("b"), "x"));
    for (int injected : {EACCES, EIO, EMFILE, ENOMEM}) {
        // Each pass injects a new errno for the same path; the osLastError check shows that the
        // new value replaces the old one.
        osInjectOpenFailure(dir.file("a"), injected);
        for (OsOpenMode mode : {OsOpenMode::read, OsOpenMode::write}) {
            OsFileError error = OsFileError::none;
            EXPECT_EQ(osOpenFile(dir.file("a"), mode, error), -1);
            EXPECT_EQ(osLastError(), injected);
            // EIO maps to corrupt, and every other injected errno maps to other, for read and
            // write alike.
            EXPECT_EQ(error, injected == EIO ? OsFileError::corrupt : OsFileError::other);
        }
        OsFileError error = OsFileError::none;
        // The injection hits only a, so b still opens.
        int handle = osOpenFile(dir.file("b"), OsOpenMode::read, error);
        EXPECT_GE(handle, 0);
        osCloseFile(handle);
    }
    // Injecting 0 ends the failure for a.
    osInjectOpenFailure(dir.file("a"), 0);
    OsFileError error = OsFileError::none;
    int handle = osOpenFile(dir.file("a"), OsOpenMode::read, error);
    EXPECT_GE(handle, 0);
    osCloseFile(handle);
}

TEST(OsFile, LargeTransfersMoveEveryByte)
{
    TempDir dir;
    // Bigger than one pipe buffer or page run, so that any chunking shows.
    std::string data(3 * 1024 * 1024 + 17, '\0');
    // i*131 alone repeats every 256 bytes. The i>>12 term shifts the pattern per 4096-byte block,
    // so a block written at the wrong offset differs: byte 0 is 0, but byte 4096 is 1.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = char(i * 131 + (i >> 12));
    OsFileError error;
    int handle = osOpenFile(dir.file("big"), OsOpenMode::createNew, error);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(osWriteFile(handle, data.data(), data.size(), error), int64_t(data.size()));
    EXPECT_EQ(osGetFileSize(handle), int64_t(data.size()));
    EXPECT_TRUE(osCloseFile(handle));
    handle = osOpenFile(dir.file("big"), OsOpenMode::read, error);
    ASSERT_GE(handle, 0);
    // The buffer is 10 bytes longer than the file and prefilled. The read must stop at end of file
    // and return exactly the file's size.
    std::string back(data.size() + 10, 'x');
    EXPECT_EQ(osReadFile(handle, back.data(), back.size(), error), int64_t(data.size()));
    back.resize(data.size());
    EXPECT_TRUE(back == data);
    // 2^63 exceeds INT64_MAX, the largest count the signed result could report, so the read is
    // expected to fail with -1.
    EXPECT_EQ(osReadFile(handle, back.data(), uint64_t(1) << 63, error), -1);
    osCloseFile(handle);
}

// Each name is matched against the real folder's entries. The result keeps separators, . and .. as
// asked and changes only names to their on-disk spelling. When nothing matches, the output string
// stays untouched, which the unchanged sentinel checks.
TEST(OsFile, FindPathIgnoringCase)
{
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("Tex").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("Tex/sub").c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(dir.file("Tex/sub/Stone.png"), "x"));
    ASSERT_TRUE(writeFile(dir.file("Tex/\xc3\xa4Z.png"), "x"));
    // MIX, mix and Mix differ only in case. In byte order MIX comes before Mix, because I (0x49)
    // sorts below i (0x69), so mIx resolves to MIX.
    ASSERT_TRUE(writeFile(dir.file("Tex/MIX"), "x"));
    ASSERT_TRUE(writeFile(dir.file("Tex/mix"), "x"));
    ASSERT_TRUE(writeFile(dir.file("Tex/Mix"), "x"));
    struct Case {
        std::string asked;
        bool found;
        std::string result;
    } cases[] = {
        {dir.file("tex/SUB/stone.PNG"), true, dir.file("Tex/sub/Stone.png")},
        {dir.file("Tex/sub/Stone.png"), true, dir.file("Tex/sub/Stone.png")},
        {dir.file("tex//./sub/../sub/stone.png"), true, dir.file("Tex//./sub/../sub/Stone.png")},
        {dir.file("tex/sub/"), true, dir.file("Tex/sub/")},
        // Bytes above 127 compare exactly; ASCII letters fold.
        {dir.file("tex/\xc3\xa4z.PNG"), true, dir.file("Tex/\xc3\xa4Z.png")},
        {dir.file("tex/\xc3\x84Z.png"), false, ""},
        // Several spellings: the exact one, else the first in byte order.
        {dir.file("tex/mix"), true, dir.file("Tex/mix")},
        {dir.file("tex/mIx"), true, dir.file("Tex/MIX")},
        {dir.file("tex/missing.png"), false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        std::string found = "unchanged";
        EXPECT_EQ(osFindPathIgnoringCase(c.asked, found), c.found) << c.asked;
        EXPECT_EQ(found, c.found ? c.result : "unchanged") << c.asked;
    }
}

// A relative path resolves against the working directory and comes back relative. The directory is
// restored right after the call, before the results are checked.
TEST(OsFile, FindPathIgnoringCaseRelative)
{
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("Rel").c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(dir.file("Rel/A.txt"), "x"));
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof(saved)), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    std::string found;
    bool ok = osFindPathIgnoringCase("rel/a.TXT", found);
    ASSERT_EQ(chdir(saved), 0);
    EXPECT_TRUE(ok);
    EXPECT_EQ(found, "Rel/A.txt");
}

// The case fallback's answer, "" when it finds nothing.
std::string anyCase(const std::string& path)
{
    std::string found;
    return osFindPathIgnoringCase(path, found) ? found : std::string();
}

// Creates an empty file through the layer's own createNew open and close. It succeeds only if the
// name was new and the close succeeds too. The kept-names tests rely on the layer seeing this
// creation.
bool createFile(const std::string& path)
{
    OsFileError error;
    const int handle = osOpenFile(path, OsOpenMode::createNew, error);
    return handle >= 0 && osCloseFile(handle);
}

TEST(OsFile, MissingNamesReadTheirDirectoryOnce)
{
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("Tex").c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(dir.file("Tex/Stone.png"), "x"));
    // A fresh run, so the count starts from nothing kept.
    osForgetDirectoryNames();
    const uint64_t before = osDirectoryReadCount();
    // 50 rounds of 3 lookups make 150 lookups.
    for (int i = 0; i < 50; ++i) {
        const std::string name = "new" + std::to_string(i) + ".dds";
        EXPECT_EQ(anyCase(dir.file("Tex/" + name)), "");
        // A mis-cased folder on the way: its parent and itself are read once as well.
        EXPECT_EQ(anyCase(dir.file("tex/" + name)), "");
        EXPECT_EQ(anyCase(dir.file("TEX/stone.PNG")), dir.file("Tex/Stone.png"));
    }
    // Only two reads in all: the temporary folder, to resolve tex, and Tex, for the names it
    // holds.
    EXPECT_EQ(osDirectoryReadCount() - before, 2u);
    // A new run reads them again.
    osForgetDirectoryNames();
    EXPECT_EQ(anyCase(dir.file("tex/stone.png")), dir.file("Tex/Stone.png"));
    // After forgetting, the same two folders are read again, four reads since before.
    EXPECT_EQ(osDirectoryReadCount() - before, 4u);
}

// What a run sees of a directory it has read: its own changes at once; those of
// another process when spelled exactly, in another case only in the next run.
TEST(OsFile, KeptNamesFollowThisRunsChanges)
{
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("Old.txt"), "x"));
    ASSERT_TRUE(writeFile(dir.file("Gone.txt"), "x"));
    osForgetDirectoryNames();
    // The first miss reads the folder, and before is taken after that read. Every later lookup in
    // this test must answer from the kept names.
    EXPECT_EQ(anyCase(dir.file("made.dds")), "");  // the directory is read here
    const uint64_t before = osDirectoryReadCount();

    // This run's changes, through any spelling of the directory's path.
    ASSERT_TRUE(createFile(dir.file("Made.dds")));
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    // sub/../ reaches the same folder by another spelling, and its kept names must still learn of
    // Twice.dds.
    ASSERT_TRUE(createFile(dir.file("sub/../Twice.dds")));
    ASSERT_TRUE(createFile(dir.file("Temp.tmp")));
    // The rename must drop Temp.tmp from the kept names and add Renamed.dds.
    ASSERT_TRUE(osRenameFile(dir.file("Temp.tmp"), dir.file("./Renamed.dds")));
    ASSERT_TRUE(osRemoveFile(dir.file("Old.txt")));
    // Another process's changes.
    ASSERT_EQ(unlink(dir.file("Gone.txt").c_str()), 0);
    ASSERT_TRUE(writeFile(dir.file("Foreign.txt"), "x"));

    struct Case {
        const char* asked;
        const char* found;
    } cases[] = {
        {"MADE.dds", "Made.dds"}, {"twice.DDS", "Twice.dds"}, {"renamed.dds", "Renamed.dds"}, {"temp.tmp", ""},
        {"old.txt", ""},          {"gone.txt", ""},           {"Foreign.txt", "Foreign.txt"},  // exactly spelled
        {"foreign.txt", ""},
    };
    // Gone.txt is still among the kept names, but it must not be returned. Foreign.txt is unknown
    // to them, and only its exact spelling is found.
    for (const Case& c : cases)
        EXPECT_EQ(anyCase(dir.file(c.asked)), c.found[0] ? dir.file(c.found) : "") << c.asked;
    // None of these lookups read the folder again.
    EXPECT_EQ(osDirectoryReadCount(), before);

    osForgetDirectoryNames();
    // A fresh run reads the folder and now finds Foreign.txt in another case.
    EXPECT_EQ(anyCase(dir.file("foreign.txt")), dir.file("Foreign.txt"));
}

// Workers look up missing targets, write them and find them again in another
// case, all in one directory that is read once.
TEST(OsFile, ConcurrentLookupsAndWritesReadTheDirectoryOnce)
{
    TempDir dir;
    osForgetDirectoryNames();
    const uint64_t before = osDirectoryReadCount();
    constexpr int kThreads = 6;
    constexpr int kNames = 40;
    // One failure list per thread, so workers never share a vector.
    std::vector<std::string> failures[kThreads];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&dir, &failures, t] {
            for (int i = 0; i < kNames; ++i) {
                const std::string name = std::to_string(t) + "_" + std::to_string(i);
                // Each name is new, so the first lookup misses. The creation through the layer has
                // to add the name, so the lookup in other case finds it without rereading.
                const bool missing = anyCase(dir.file("t" + name + ".dds")).empty();
                const bool created = createFile(dir.file("T" + name + ".dds"));
                const bool found = anyCase(dir.file("t" + name + ".DDS")) == dir.file("T" + name + ".dds");
                if (!missing || !created || !found)
                    failures[t].push_back(name);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_TRUE(failures[t].empty()) << failures[t].front();
    // 6 workers making 240 names share a single read of the folder.
    EXPECT_EQ(osDirectoryReadCount() - before, 1u);
}

uint64_t inodeOf(const std::string& path)
{
    struct stat st;
    // 0 stands for a path stat could not reach.
    return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_ino) : 0;
}

// Whether a folder made right after one was removed may take its inode, as
// on ext4; tried a bounded number of times.
bool foldersTakeTheInodesOfRemovedOnes(const std::string& parent)
{
    const std::string first = parent + "probe-first";
    const std::string second = parent + "probe-second";
    // Up to 50 tries of make, remove and make under another name. It is true as soon as the second
    // folder takes the first one's inode, and false after 50 misses or any failed mkdir or rmdir.
    for (int i = 0; i < 50; ++i) {
        if (mkdir(first.c_str(), 0755) != 0)
            return false;
        const uint64_t inode = inodeOf(first);
        if (rmdir(first.c_str()) != 0 || mkdir(second.c_str(), 0755) != 0)
            return false;
        const bool taken = inodeOf(second) == inode;
        if (rmdir(second.c_str()) != 0)
            return false;
        if (taken)
            return true;
    }
    return false;
}

// Another process removes a folder whose names are kept and makes it again:
// the new folder may take the old one's inode and, on a file system without
// birth times (ext4 with 128-byte inodes), have nothing else to tell it from
// the old. Its own names are found, never the old ones.
TEST(OsFile, AFolderMadeAgainIsNeverTakenForTheOldOne)
{
    TempDir dir;
    // Where inodes are never reused the case under test cannot arise, so the test is skipped.
    if (!foldersTakeTheInodesOfRemovedOnes(dir.path()))
        GTEST_SKIP() << "this file system never gave a new folder the inode of a removed one";
    const std::string folder = dir.file("Again");
    osForgetDirectoryNames();
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        const std::string old = "Old" + std::to_string(round) + ".txt";
        const std::string made = "Made" + std::to_string(round) + ".txt";
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        ASSERT_TRUE(writeFile(folder + "/" + old, "x"));
        // This lookup makes the run keep Again's names, including Old.
        EXPECT_EQ(anyCase(folder + "/old" + std::to_string(round) + ".TXT"), folder + "/" + old);
        // The old inode is used only in the failure message, to tell whether the new folder reused
        // it.
        const uint64_t oldInode = inodeOf(folder);
        ASSERT_EQ(unlink((folder + "/" + old).c_str()), 0);
        ASSERT_EQ(rmdir(folder.c_str()), 0);

        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        ASSERT_TRUE(writeFile(folder + "/" + made, "x"));
        EXPECT_EQ(anyCase(folder + "/made" + std::to_string(round) + ".TXT"), folder + "/" + made)
            << (inodeOf(folder) == oldInode ? "the new folder took the old one's inode" : "");
        // The old name must not come back from the names kept for the removed folder.
        EXPECT_EQ(anyCase(folder + "/old" + std::to_string(round) + ".TXT"), "");
        ASSERT_EQ(unlink((folder + "/" + made).c_str()), 0);
        ASSERT_EQ(rmdir(folder.c_str()), 0);
    }
    // Drops the kept names, so they do not carry into other tests.
    osForgetDirectoryNames();
}

size_t openDescriptorCount()
{
    std::vector<std::string> names;
    // Counts this process's descriptors by listing /proc/self/fd, or gives 0 if the listing fails.
    return osListDirectoryNames("/proc/self/fd", names) ? names.size() - 1 : 0;  // less the one listing it
}

// Folders f0, f1, ... each holding Name.txt.
void makeFoldersNamingAFile(const TempDir& dir, int count)
{
    // ASSERT inside a void helper returns only from the helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test.
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(mkdir(dir.file("f" + std::to_string(i)).c_str(), 0755), 0);
        ASSERT_TRUE(writeFile(dir.file("f" + std::to_string(i) + "/Name.txt"), "x"));
    }
}

// Each kept folder holds a descriptor: a run that looks up names in many
// folders leaves the process descriptors to work with, and none stays open
// after the run.
TEST(OsFile, KeptFoldersLeaveDescriptorsToSpare)
{
    TempDir dir;
    constexpr int kFolders = 300;
    ASSERT_NO_FATAL_FAILURE(makeFoldersNamingAFile(dir, kFolders));
    osForgetDirectoryNames();
    const size_t before = openDescriptorCount();
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit lowered = saved;
    // The soft limit is the current count plus 100, capped at the hard limit: with 10 open it
    // becomes 110. Keeping one descriptor for each of the 300 folders would therefore run out.
    lowered.rlim_cur = std::min<rlim_t>(saved.rlim_max, before + 100);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    int found = 0;
    for (int i = 0; i < kFolders; ++i) {
        const std::string folder = dir.file("f" + std::to_string(i));
        found += anyCase(folder + "/name.TXT") == folder + "/Name.txt" ? 1 : 0;
    }
    OsFileError error;
    // An ordinary open after all the lookups must still get a descriptor under the lowered limit.
    const int handle = osOpenFile(dir.file("f0/Name.txt"), OsOpenMode::read, error);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(found, kFolders);
    EXPECT_GE(handle, 0);
    osCloseFile(handle);
    // Kept folders hold descriptors under the temporary folder after the run, and forgetting must
    // close every one.
    EXPECT_GT(testing_support::openDescriptorsIn(dir.path()), 0u);
    osForgetDirectoryNames();
    EXPECT_EQ(testing_support::openDescriptorsIn(dir.path()), 0u);
}

// Few descriptors left, by a low soft limit or by descriptors taken until only
// a few stay free under a generous one: a lookup in other case in each of many
// folders finds its file, which then opens beside another file (a source read
// while a target is written). Under a low limit the kept folders hold at most
// one descriptor, which other code (sockets, pipes) would miss.
TEST(OsFile, CaseFallbackFindsEveryFileWhateverDescriptorsAreLeft)
{
    TempDir dir;
    constexpr int kFolders = 100;
    ASSERT_NO_FATAL_FAILURE(makeFoldersNamingAFile(dir, kFolders));
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct Case {
        rlim_t softLimit;
        int free;  // descriptors left free by taking the others; -1: none taken
        int held;  // files held open at once after each lookup
    } cases[] = {
        {12, -1, 2}, {16, -1, 2}, {32, -1, 2}, {256, 1, 1}, {256, 2, 2}, {256, 3, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("soft limit " + std::to_string(c.softLimit) + ", free " + std::to_string(c.free));
        ASSERT_LE(c.softLimit, saved.rlim_max);
        osForgetDirectoryNames();
        // Rows that only lower the limit need at least four descriptors above what the process
        // already holds; otherwise the row fails instead of setting a limit below current use.
        if (c.free < 0 && openDescriptorCount() + 4 > c.softLimit) {
            ADD_FAILURE() << "the test process holds too many descriptors for this row";
            continue;
        }
        struct rlimit lowered = saved;
        lowered.rlim_cur = c.softLimit;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
        std::vector<int> taken;
        if (c.free >= 0) {
            // Takes every descriptor: a duplicate of descriptor 0, or /dev/null when duplicating
            // fails, until both fail at the limit. Closing the last ones then leaves exactly free
            // of them.
            for (int fd;
                 (fd = fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0 || (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
                taken.push_back(fd);
            for (int i = 0; i < c.free && !taken.empty(); ++i) {
                close(taken.back());
                taken.pop_back();
            }
        }
        std::vector<std::string> failures;
        for (int i = 0; i < kFolders; ++i) {
            const std::string folder = dir.file("f" + std::to_string(i));
            // The lookup is in other case, and then held opens of the found file must all succeed
            // at once.
            const std::string found = anyCase(folder + "/name.TXT");
            std::vector<int> handles;
            for (int h = 0; h < c.held; ++h) {
                OsFileError error;
                handles.push_back(osOpenFile(found, OsOpenMode::read, error));
            }
            const bool opened = std::none_of(handles.begin(), handles.end(), [](int h) { return h < 0; });
            for (int handle : handles)
                osCloseFile(handle);
            if (found != folder + "/Name.txt" || !opened)
                failures.push_back(folder + (found.empty() ? " not found" : " not opened"));
        }
        // Counted before the taken descriptors are closed and the limit restored.
        const size_t keptDescriptors = testing_support::openDescriptorsIn(dir.path());
        for (int fd : taken)
            close(fd);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
        EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first " << failures.front();
        // Only the two lowest limits bound the kept descriptors to at most one.
        if (c.softLimit <= 16) {
            EXPECT_LE(keptDescriptors, 1u);
        }
    }
    osForgetDirectoryNames();
}

TEST(OsFile, ListingSortedByBytesWithInfo)
{
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("b"), "123"));
    ASSERT_TRUE(writeFile(dir.file("\xff"), ""));
    ASSERT_TRUE(writeFile(dir.file(".a"), ""));
    ASSERT_EQ(mkdir(dir.file("A").c_str(), 0755), 0);
    ASSERT_EQ(symlink("gone", dir.file("c").c_str()), 0);
    std::vector<OsDirectoryEntry> entries;
    ASSERT_TRUE(osListDirectory(dir.path(), entries));
    std::vector<std::string> names;
    for (const OsDirectoryEntry& entry : entries)
        names.push_back(entry.name);
    // Names sort by raw bytes: . (0x2E), A (0x41), b, c, then 0xFF.
    EXPECT_EQ(names, (std::vector<std::string>{".a", "A", "b", "c", "\xff"}));
    EXPECT_EQ(entries[1].info.type, OsPathType::directory);
    EXPECT_EQ(entries[2].info.type, OsPathType::file);
    EXPECT_EQ(entries[2].info.size, 3u);
    // c is a link to nothing, so its info reports missing.
    EXPECT_EQ(entries[3].info.type, OsPathType::missing);
    // Listing a regular file fails.
    EXPECT_FALSE(osListDirectory(dir.file("b"), entries));
}

}  // namespace

namespace {

void makeOld(const std::string& path)
{
    // Sets both access and modification time an hour back.
    const timespec times[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    // AT_SYMLINK_NOFOLLOW ages a link itself rather than its target.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// The time set through a descriptor follows the file, not the name it had.
TEST(OsFile, TheTimeOfAnOpenFileFollowsItAcrossARename)
{
    TempDir dir;
    OsFileError error;
    const int fd = osOpenFile(dir.file("written"), OsOpenMode::createNew, error);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(osRenameFile(dir.file("written"), dir.file("renamed")));
    // A new file now holds the old name; the time set by name must reach it, while the
    // descriptor's time reaches renamed.
    ASSERT_TRUE(writeFile(dir.file("written"), "another file"));
    ASSERT_TRUE(osSetFileTime(dir.file("written"), 1600000000, 0));
    EXPECT_TRUE(osSetOpenFileTime(fd, 1400000000, 999999999));
    // Nanoseconds must lie in 0..999999999, so 1000000000 is refused.
    EXPECT_FALSE(osSetOpenFileTime(fd, 1400000000, 1000000000));
    EXPECT_TRUE(osCloseFile(fd));
    EXPECT_FALSE(osSetOpenFileTime(-1, 1400000000, 0));
    const OsPathInfo renamed = osGetPathInfo(dir.file("renamed"));
    EXPECT_EQ(renamed.modificationSeconds, 1400000000);
    // The nanoseconds are checked only where the file system keeps them.
    if (testing_support::nanosecondTimesKept(dir.path())) {
        EXPECT_EQ(renamed.modificationNanoseconds, 999999999u);
    }
    EXPECT_EQ(osGetPathInfo(dir.file("written")).modificationSeconds, 1600000000);
}

TEST(OsFile, SameFileIsTheSameDeviceAndInode)
{
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("f"), "x"));
    ASSERT_TRUE(writeFile(dir.file("copy"), "x"));
    ASSERT_EQ(symlink(dir.file("f").c_str(), dir.file("symbolic").c_str()), 0);
    ASSERT_EQ(link(dir.file("f").c_str(), dir.file("hard").c_str()), 0);
    EXPECT_TRUE(osIsSameFile(dir.file("f"), dir.file("f")));
    // A link and a hard link both lead to f's device and inode.
    EXPECT_TRUE(osIsSameFile(dir.file("symbolic"), dir.file("f")));
    EXPECT_TRUE(osIsSameFile(dir.file("f"), dir.file("hard")));
    EXPECT_FALSE(osIsSameFile(dir.file("f"), dir.file("copy")));
    // Missing paths are never the same file, even when the strings are equal.
    EXPECT_FALSE(osIsSameFile(dir.file("missing"), dir.file("missing")));
    EXPECT_FALSE(osIsSameFile(dir.file("F"), dir.file("f"))) << "the exact paths only";
    // The empty path is not the same as itself either.
    EXPECT_FALSE(osIsSameFile("", ""));
}

// A writer's lock is seen by every other open of its file, in this process
// too; only an old file that nobody holds locked goes.
TEST(OsFile, AnAbandonedFileGoesOnlyWhenOldAndUnlocked)
{
    TempDir dir;
    const std::string path = dir.file("f.tmp");
    OsFileError error;
    const int writer = osOpenFile(path, OsOpenMode::createNew, error);
    ASSERT_GE(writer, 0);
    ASSERT_TRUE(osLockFile(writer));
    const int other = osOpenFile(path, OsOpenMode::read, error);
    ASSERT_GE(other, 0);
    // The lock must conflict across descriptors of the same process, which per-process POSIX
    // record locks do not do.
    EXPECT_FALSE(osLockFile(other)) << "held by the writer's descriptor";
    osCloseFile(other);

    EXPECT_FALSE(osRemoveAbandonedFile(path, 60)) << "young";
    makeOld(path);
    EXPECT_FALSE(osRemoveAbandonedFile(path, 60)) << "locked";
    EXPECT_TRUE(osCloseFile(writer));
    // Made an hour old, the file is younger than the 7200 seconds asked.
    EXPECT_FALSE(osRemoveAbandonedFile(path, 7200)) << "younger than asked";
    EXPECT_TRUE(osRemoveAbandonedFile(path, 60));
    EXPECT_FALSE(osGetPathInfo(path).type == OsPathType::file);
    // Once removed, a second call finds nothing to remove.
    EXPECT_FALSE(osRemoveAbandonedFile(path, 60)) << "gone";

    // Neither a FIFO, a directory nor a link is a writer's file.
    ASSERT_EQ(mkfifo(dir.file("p.tmp").c_str(), 0644), 0);
    ASSERT_EQ(mkdir(dir.file("d.tmp").c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(dir.file("target"), "x"));
    ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("l.tmp").c_str()), 0);
    for (const char* name : {"p.tmp", "d.tmp", "l.tmp", "target"})
        makeOld(dir.file(name));
    for (const char* name : {"p.tmp", "d.tmp", "l.tmp"}) {
        EXPECT_FALSE(osRemoveAbandonedFile(dir.file(name), 60)) << name;
        // Each non-regular entry stays in place.
        EXPECT_TRUE(osGetPathInfo(dir.file(name)).type != OsPathType::missing) << name;
    }
}

}  // namespace

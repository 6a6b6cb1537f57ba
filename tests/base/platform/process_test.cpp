/*
 * Checks each process query against the kernel's own view. The executable path is compared with
 * /proc/self/exe by device and inode, and the working directory with realpath, including one
 * longer than PATH_MAX. The processor count is compared with the scheduler's affinity mask. Tests
 * that move the working directory or the mask put them back afterwards.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <climits>
#include <cstdlib>

#include "base/platform/process.h"
#include "support/test_support.h"

namespace {

// Changes the working directory for one test and goes back afterwards.
class WorkingDirectoryGuard {
public:
    // Keeping "." open lets the guard go back with fchdir even when the old path is too long to
    // pass by name. If the open fails, nothing is restored.
    WorkingDirectoryGuard() : previous(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    ~WorkingDirectoryGuard()
    {
        if (previous >= 0) {
            EXPECT_EQ(fchdir(previous), 0);
            close(previous);
        }
    }

private:
    int previous;
};

std::string realPath(const std::string& path)
{
    // With a null buffer realpath allocates the result with malloc, which free releases. A failure
    // yields "".
    char* resolved = realpath(path.c_str(), nullptr);
    std::string result = resolved ? resolved : "";
    free(resolved);
    return result;
}

TEST(Process, ExecutablePathNamesThisTestBinary)
{
    std::string path = "unchanged";
    ASSERT_TRUE(getExecutablePath(path));
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path[0], '/');
    EXPECT_EQ(path.substr(path.rfind('/') + 1), "process_test");
    struct stat exeStat {
    }, pathStat{};
    ASSERT_EQ(stat("/proc/self/exe", &exeStat), 0);
    ASSERT_EQ(stat(path.c_str(), &pathStat), 0);
    EXPECT_EQ(exeStat.st_ino, pathStat.st_ino);
    EXPECT_EQ(exeStat.st_dev, pathStat.st_dev);
}

TEST(Process, WorkingDirectoryFollowsChdirAndKeepsTheRootAlone)
{
    testing_support::TempDir temp;
    WorkingDirectoryGuard guard;
    ASSERT_EQ(chdir(temp.path().c_str()), 0);
    std::string cwd;
    ASSERT_TRUE(getWorkingDirectory(cwd));
    EXPECT_EQ(cwd, realPath(temp.path()));

    ASSERT_EQ(chdir("/"), 0);
    ASSERT_TRUE(getWorkingDirectory(cwd));
    EXPECT_EQ(cwd, "/");
}

TEST(Process, WorkingDirectoryLongerThanPathMax)
{
    testing_support::TempDir temp;
    WorkingDirectoryGuard guard;
    ASSERT_EQ(chdir(temp.path().c_str()), 0);
    const std::string name(200, 'd');
    std::string expected = realPath(temp.path());
    // Nests 200-byte names until the path passes PATH_MAX by more than 200 bytes: with a PATH_MAX
    // of 4096 that takes about 21 levels.
    while (expected.size() <= PATH_MAX + 200) {
        ASSERT_EQ(mkdir(name.c_str(), 0700), 0);
        ASSERT_EQ(chdir(name.c_str()), 0);
        expected += "/" + name;
    }
    std::string cwd;
    ASSERT_TRUE(getWorkingDirectory(cwd));
    EXPECT_EQ(cwd, expected);
}

TEST(Process, ProcessorCountFollowsTheAffinityMask)
{
    cpu_set_t original;
    CPU_ZERO(&original);
    ASSERT_EQ(sched_getaffinity(0, sizeof(original), &original), 0);
    EXPECT_EQ(getProcessorCount(), uint32_t(CPU_COUNT(&original)));

    int first = 0;
    // Picks the lowest processor the original mask allows.
    while (!CPU_ISSET(first, &original))
        ++first;
    cpu_set_t single;
    CPU_ZERO(&single);
    CPU_SET(first, &single);
    ASSERT_EQ(sched_setaffinity(0, sizeof(single), &single), 0);
    // Pinned to one processor, the count must follow the current mask and read 1.
    EXPECT_EQ(getProcessorCount(), 1u);
    ASSERT_EQ(sched_setaffinity(0, sizeof(original), &original), 0);
}

}  // namespace

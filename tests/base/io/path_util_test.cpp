/*
 * Checks the text-only path helpers from path_util.h and the two process queries from the platform
 * header. Each test fills an array with inputs and expected outputs, loops over it, and streams
 * the failing input into the EXPECT message. The cases show the rules: either slash kind is a
 * separator, results use forward slashes, and a drive prefix, a leading slash or a leading double
 * slash marks a path as absolute. The last two tests ask the process for its executable path and
 * current directory. The current-directory test changes the working directory and then restores
 * it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <string>

#include "base/io/path_util.h"
#include "base/platform/process.h"

namespace {

const std::string kNet = "\\\\";  // the two leading backslashes of a Windows network path

// A one-letter drive with a colon is absolute even without a slash ("d:x"), but "ab:c" and ":" are
// not. A single leading backslash is not absolute, although a single leading slash is.
TEST(IsAbsolutePath, RootDriveAndNetworkFormsAreAbsolute)
{
    struct Case {
        std::string path;
        bool expected;
    } cases[] = {
        {"/", true},    {"/usr/x", true},     {"//srv/x", true}, {"D:/a", true}, {"D:", true},
        {"d:x", true},  {kNet + "srv", true}, {"", false},       {"a/b", false}, {"./a", false},
        {"\\a", false}, {"ab:c", false},      {":", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isAbsolutePath(c.path), c.expected) << c.path;
}

TEST(CanonicalizePath, RemovesDotsAndRunsOfSeparators)
{
    struct Case {
        std::string in;
        std::string expected;
    } cases[] = {
        {"", ""},
        {".", "."},
        {"./", "."},
        {"/", "/"},
        {"//", "/"},
        {"a/..", "."},
        {"a/../../b", "../b"},
        {"../../x", "../../x"},
        {"a/b/../../../c/./d", "../c/d"},
        {"a//b\\\\c/", "a/b/c"},
        {"a\\..\\b", "b"},
        // Windows drive forms: the drive is never climbed over.
        {"D:/a/./b//../c", "D:/a/c"},
        {"D:/../x", "D:/x"},
        {"D:/a/../..", "D:"},
        {"D:/", "D:"},
        {"D:\\a\\b", "D:/a/b"},
        // Rooted paths: ".." stops at the root.
        {"/a/../../b", "/b"},
        {"/..", "/"},
        {"/../..", "/"},
        {"/a/b/..", "/a"},
        {"/usr//lib/./x/", "/usr/lib/x"},
        {"//srv/share/../x", "/srv/x"},  // a leading "//" is the root
        {kNet + "srv\\share\\..\\x", "/srv/x"},
        {"\\a\\b", "/a/b"},
    };
    // The output starts as "stale", so a function that skipped writing it for empty input would
    // fail the "" case. The second call checks idempotence: canonicalizing a canonical result must
    // give it back unchanged.
    for (const Case& c : cases) {
        std::string out = "stale";
        canonicalizePath(c.in, out);
        EXPECT_EQ(out, c.expected) << '"' << c.in << '"';
        // Canonical text stays as it is.
        std::string again;
        canonicalizePath(out, again);
        EXPECT_EQ(again, out) << '"' << c.in << '"';
    }
}

// A name from a metadata file may be as long as the file. Taking back each
// climbed component by erasing it from the list cost a pass over the rest: at
// millions of components, hours; one pass takes a fraction of a second.
TEST(CanonicalizePath, MillionsOfClimbsCostOnePass)
{
    // Each repeat of "../" or "a/../" adds three or five characters, so inputs run to millions of
    // characters. The test sets no time limit of its own, so a pass-per-climb implementation shows
    // up as a run that takes hours rather than as a failed expectation.
    constexpr size_t kRepeats = 2500000;
    struct Case {
        const char* start;
        const char* repeated;
        const char* end;
        const char* expected;
    } cases[] = {
        {"/", "../", "x", "/x"},      // each climb stops at the root
        {"x/", "a/../", "c", "x/c"},  // each climb takes back the one before it
        {"D:/", "../", "", "D:"},
    };
    for (const Case& c : cases) {
        std::string path = c.start;
        for (size_t i = 0; i < kRepeats; ++i)
            path += c.repeated;
        path += c.end;
        std::string out;
        canonicalizePath(path, out);
        EXPECT_EQ(out, c.expected) << c.start << c.repeated;
    }
}

// A leading "../" is folded into the base only while the base still has a folder left to drop.
// When a drive base runs out, as with "D:/a/b/" plus "../../../c", the plain concatenation is
// returned and the climb is left to canonicalizePath. A relative base instead keeps the extra
// climbs: "a/b" plus "../../../x" drops both folders and gives "../x". A base without a trailing
// slash is still treated as a folder ("D:/a/b" plus "x").
TEST(ResolveRelativePath, ClimbsTheBaseOrLeavesTheClimbForCanonicalisation)
{
    struct Case {
        std::string base;
        std::string relative;
        std::string expected;
    } cases[] = {
        {"D:/a/b/", "../c", "D:/a/c"},
        {"D:/a/b/", "../../../c", "D:/a/b/../../../c"},
        {"D:/a/b/", ".", "D:/a/b/"},
        {"D:/a/b/", "E:/x", "E:/x"},
        {"D:/a/b/", kNet + "srv/x", kNet + "srv/x"},
        {"D:/a/b/", "/x", "/x"},
        {"D:/a/b/", "x/y", "D:/a/b/x/y"},
        {"D:/a/b", "x", "D:/a/b/x"},
        {"D:/a/", "../x", "D:/x"},
        {"D:/a/b/", "./x", "D:/a/b/./x"},  // "./" is not a group
        {"D:/a/b/", "..", "D:/a/b/.."},    // nor is a final ".."
        {"", "../x", "../x"},
        {"a/b", "../../../x", "../x"},
        {"a/b/", "../x", "a/x"},
        {"a/", "../x", "x"},
        // Rooted bases are absolute: no doubled "/" at the root.
        {"/", "x", "/x"},
        {"/", "../x", "/../x"},
        {"/a/b/", "../c", "/a/c"},
        {"/a/b/", "../../c", "/a/b/../../c"},
        {"/a", "../x", "/a/../x"},
    };
    for (const Case& c : cases) {
        std::string out = "stale";
        resolveRelativePath(c.base, c.relative, out);
        EXPECT_EQ(out, c.expected) << '"' << c.base << "\" + \"" << c.relative << '"';
    }
}

// This test shows the two-step use: resolveRelativePath may leave climbs in place, and
// canonicalizePath then stops them at the root or drive. For example, "/a/" plus "../../x" ends as
// "/x".
TEST(ResolveRelativePath, ClimbsAboveAnAbsoluteBaseEndAtItsRootAfterCanonicalisation)
{
    struct Case {
        std::string base;
        std::string relative;
        std::string expected;
    } cases[] = {
        {"/", "../x", "/x"},
        {"/a/", "../../x", "/x"},
        {"D:/a/b/", "../../../c", "D:/c"},
    };
    for (const Case& c : cases) {
        std::string resolved, out;
        resolveRelativePath(c.base, c.relative, resolved);
        canonicalizePath(resolved, out);
        EXPECT_EQ(out, c.expected) << '"' << c.base << "\" + \"" << c.relative << '"';
    }
}

// Folders match only as whole components, so "D:/a/b/" and "D:/ab/x" share just "D:/" and give
// "../../ab/x". The call fails when the paths share nothing: relative paths with different first
// folders, or drive letters that differ, even only in case. Rooted paths always share "/". With an
// empty base, the path comes back unchanged. On failure, out is not checked.
TEST(MakeRelativePath, ClimbsFromTheLastSharedFolder)
{
    struct Case {
        std::string base;
        std::string path;
        bool ok;
        std::string expected;
    } cases[] = {
        {"D:/a/", "D:/a/b", true, "b"},
        {"D:/work/a/", "D:/work/b/x.dds", true, "../b/x.dds"},
        {"D:/a/b/", "D:/ab/x", true, "../../ab/x"},
        {"D:/a/", "E:/x", false, ""},
        {"D:/a/", "d:/a/x", false, ""},  // case-sensitive
        {"D:/a/", "", false, ""},
        {"", "x/y", true, "x/y"},
        {"D:/a/", "D:/a/", true, ""},
        {"ab/", "ac/x", false, ""},
        {"a/b/", "a/c", true, "../c"},
        // Rooted paths share at least the root.
        {"/home/u/", "/home/u/t/x.dds", true, "t/x.dds"},
        {"/home/u/", "/tmp/x.dds", true, "../../tmp/x.dds"},
        {"/a/", "/b", true, "../b"},
        {"/", "/x", true, "x"},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(makeRelativePath(c.base, c.path, out), c.ok) << '"' << c.base << "\", \"" << c.path << '"';
        if (c.ok) {
            EXPECT_EQ(out, c.expected) << '"' << c.base << "\", \"" << c.path << '"';
        }
    }
}

// A separator is added only when a does not already end in one. A leading slash or backslash on b
// is dropped when a is non-empty, so "a" plus "\\b" gives "a/b". A trailing backslash on a is kept
// as written. An empty a returns b whole, root included.
TEST(JoinPath, AddsOneSeparatorWhereNeeded)
{
    struct Case {
        std::string a;
        std::string b;
        std::string expected;
    } cases[] = {
        {"", "b", "b"},      {"", "/b", "/b"},  // an absolute b keeps its root
        {"a", "", "a"},      {"a", "b", "a/b"},   {"a/", "b", "a/b"}, {"a\\", "b", "a\\b"}, {"a", "/b", "a/b"},
        {"a", "\\b", "a/b"}, {"a/", "/b", "a/b"}, {"/", "b", "/b"},   {"/", "/b", "/b"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(joinPath(c.a, c.b), c.expected) << '"' << c.a << "\" + \"" << c.b << '"';
}

// Backslashes become slashes, and a leading run of two or more slashes shrinks to one. Runs of
// slashes inside the path stay. A drive prefix not followed by a slash is stripped, so "D:dir"
// becomes "dir" and "D:" becomes empty, while "D:/" is kept.
TEST(NormalizeSlashes, ConvertsWindowsFormsInPlace)
{
    struct Case {
        std::string in;
        std::string expected;
    } cases[] = {
        {"", ""},
        {"/", "/"},
        {"D:\\tex\\a.png", "D:/tex/a.png"},
        {"a\\\\b", "a//b"},  // inner runs stay
        {kNet + "srv\\share", "/srv/share"},
        {"//srv/share", "/srv/share"},
        {"///x", "/x"},
        {"D:dir", "dir"},
        {"D:", ""},
        {"D:/", "D:/"},
        {"x", "x"},
    };
    for (const Case& c : cases) {
        std::string path = c.in;
        normalizeSlashes(path);
        EXPECT_EQ(path, c.expected) << '"' << c.in << '"';
    }
}

// Both results are split at the last slash. The directory keeps that slash, and with no slash the
// whole text is the file name. A colon is not a split point, so "D:a.png" stays whole.
TEST(PathParts, FileNameAndDirectorySplitAtTheLastSlash)
{
    struct Case {
        std::string path;
        std::string fileName;
        std::string directory;
    } cases[] = {
        {"D:/tex/a.png", "a.png", "D:/tex/"},
        {"/usr/share/a.png", "a.png", "/usr/share/"},
        {"/a.png", "a.png", "/"},
        {"dir/", "", "dir/"},
        {"/", "", "/"},
        {"a.png", "a.png", ""},
        {"", "", ""},
        {"D:a.png", "D:a.png", ""},
    };
    for (const Case& c : cases) {
        std::string fileName = "stale", directory = "stale";
        getFileName(c.path, fileName);
        getDirectory(c.path, directory);
        EXPECT_EQ(fileName, c.fileName) << c.path;
        EXPECT_EQ(directory, c.directory) << c.path;
    }
}

// The input is canonicalized before its directory is taken, so backslashes, "." and ".." are
// resolved first. If the last folder is named exactly x64 or x86, in either case, its parent is
// returned. Near-miss names like "x64a", "ax64" and "x32" are kept as they are. A processor folder
// directly under the root gives the root.
TEST(ExecutableDirectory, ProcessorFolderGivesItsParent)
{
    struct Case {
        std::string executable;
        std::string expected;
    } cases[] = {
        {"D:/tools/bin/x64/glimmark.exe", "D:/tools/bin/"},
        {"D:/tools/bin/X86/glimmark.exe", "D:/tools/bin/"},
        {"D:\\tools\\bin\\X64\\glimmark.exe", "D:/tools/bin/"},
        {"D:/tools/x64a/glimmark.exe", "D:/tools/x64a/"},
        {"D:/tools/ax64/glimmark.exe", "D:/tools/ax64/"},
        {"D:/tools/x32/glimmark.exe", "D:/tools/x32/"},
        {"D:/glimmark.exe", "D:/"},
        {"D:/x64/glimmark.exe", "D:/"},
        {"/opt/glimmark/bin/glimmark", "/opt/glimmark/bin/"},
        {"/opt/glimmark/x86/glimmark", "/opt/glimmark/"},
        {"/opt/./glimmark/../bin//glimmark", "/opt/bin/"},
        {"/glimmark", "/"},
        {"/x64/glimmark", "/"},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::string out = "stale";
        getExecutableDirectoryOf(c.executable, out);
        EXPECT_EQ(out, c.expected) << c.executable;
    }
}

// This relies on the test binary being named path_util_test, on the directory ending in a slash,
// and on the binary not sitting in an x64 or x86 folder. Otherwise the parent folder would be
// returned and the comparison would fail.
TEST(ExecutableDirectory, IsTheFolderOfThisTestBinary)
{
    std::string directory, path;
    ASSERT_TRUE(getExecutableDirectory(directory));
    ASSERT_TRUE(getExecutablePath(path));
    EXPECT_EQ(directory + "path_util_test", path);
}

TEST(CurrentDirectory, EndsWithOneSlashEvenAtTheRoot)
{
    // The starting directory is held open so fchdir can return to it afterwards. The working
    // directory is shared by the whole process, and later tests in the run would otherwise start
    // from /usr.
    const int previous = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(previous, 0);
    std::string out;
    // At the root, the result must be a single "/", not a doubled slash.
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_TRUE(getCurrentDirectory(out));
    EXPECT_EQ(out, "/");
    ASSERT_EQ(chdir("/usr"), 0);
    EXPECT_TRUE(getCurrentDirectory(out));
    EXPECT_EQ(out, "/usr/");
    EXPECT_EQ(fchdir(previous), 0);
    close(previous);
}

}  // namespace

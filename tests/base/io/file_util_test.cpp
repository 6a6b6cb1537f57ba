/*
 * Tests three file helpers, each case in its own TempDir. readWholeFile loads a file into a byte
 * buffer, and on failure clears the buffer and size without logging, except that a name matching
 * only by case loads with a warning. readListFile appends trimmed lines, dropping blanks and
 * comments. collectSourceTargetPairs pairs each file found under a source directory with the same
 * relative path under a target, skipping hidden and excluded names and recursing only on request.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "base/io/file_util.h"
#include "support/test_support.h"

using testing_support::CapturingLogSink;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

TEST(ReadWholeFile, WholeContentsWithRoomForATerminator)
{
    TempDir dir;
    const std::string content("a\0b\xff", 4);
    ASSERT_TRUE(writeFile(dir.file("f.bin"), content));
    ASSERT_TRUE(writeFile(dir.file("empty"), ""));
    std::unique_ptr<uint8_t[]> data;
    // Starts at 99 so the check below proves the call overwrote it.
    uint64_t size = 99;
    ASSERT_TRUE(readWholeFile(dir.file("f.bin"), data, size));
    ASSERT_EQ(size, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data.get()), size), content);
    // The buffer holds one byte past the content, so writing at index size stays in bounds.
    data[size] = 0;  // the extra byte belongs to the caller

    ASSERT_TRUE(readWholeFile(dir.file("empty"), data, size));
    EXPECT_EQ(size, 0u);
    EXPECT_NE(data, nullptr);

    // A cap on the size: a longer file is not read.
    EXPECT_TRUE(readWholeFile(dir.file("f.bin"), data, size, 4));
    // A cap equal to the size (4) passes; a cap of 3 refuses the file and also resets the buffer
    // to null.
    EXPECT_FALSE(readWholeFile(dir.file("f.bin"), data, size, 3));
    EXPECT_EQ(data, nullptr);
}

TEST(ReadWholeFile, MissingDirectoryAndFifoFail)
{
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
    CapturingLogSink log;
    // None of these is a regular file; /dev/zero would never reach an end if read whole.
    for (const std::string& path : {dir.file("missing"), dir.file("sub"), dir.file("fifo"), std::string("/dev/zero")}) {
        // A live one-byte buffer and a size of 7 make the reset to null and 0 observable.
        std::unique_ptr<uint8_t[]> data(new uint8_t[1]);
        uint64_t size = 7;
        EXPECT_FALSE(readWholeFile(path, data, size)) << path;
        EXPECT_EQ(data, nullptr) << path;
        EXPECT_EQ(size, 0u) << path;
    }
    EXPECT_TRUE(log.lines.empty()) << log.all();
}

TEST(ReadWholeFile, WrongCaseReadsWithTheWarning)
{
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("List.txt"), "x"));
    CapturingLogSink log;
    std::unique_ptr<uint8_t[]> data;
    uint64_t size = 0;
    EXPECT_TRUE(readWholeFile(dir.file("list.txt"), data, size));
    // The warning names the path as requested, not the name on disk.
    EXPECT_EQ(log.all(), "Warning: Loading file with invalid case '" + dir.file("list.txt") + "'.\n");
}

TEST(ReadListFile, TrimmedLinesWithoutBlanksAndComments)
{
    // A line ends at a NUL, so "cut\0here" keeps only "cut"; '#' starts a comment only as the
    // first non-blank character.
    struct Case {
        std::string content;
        std::vector<std::string> lines;
    } cases[] = {
        {"a\r\nb\r\n", {"a", "b"}},
        {"  indented\t\n\n   \n# comment\n  # indented comment\nlast", {"indented", "last"}},
        {"x#y\n#\n", {"x#y"}},
        {std::string("cut\0here\nnext", 13), {"cut", "next"}},
        {"", {}},
        {"\n\n", {}},
        {"one", {"one"}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        ASSERT_TRUE(writeFile(dir.file("list.txt"), c.content));
        // Seeded with "before" to show that results are appended, not assigned.
        std::vector<std::string> lines = {"before"};
        ASSERT_TRUE(readListFile(dir.file("list.txt"), lines));
        std::vector<std::string> expected = {"before"};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(lines, expected) << c.content;
    }
    TempDir dir;
    std::vector<std::string> lines;
    EXPECT_FALSE(readListFile(dir.file("missing.txt"), lines));
    EXPECT_TRUE(lines.empty());
}

TEST(CollectSourceTargetPairs, WalksInListingOrderWithExcludes)
{
    TempDir src;
    TempDir dst;
    for (const char* name : {"b.png", "a.png", ".hidden.png", "skip.tmp"})
        ASSERT_TRUE(writeFile(src.file(name), "x"));
    ASSERT_EQ(mkdir(src.file("sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(src.file("Cache").c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(src.file("sub/c.png"), "x"));
    ASSERT_TRUE(writeFile(src.file("Cache/d.png"), "x"));
    // Matching ignores case: ".TMP" drops skip.tmp and "/cache" drops the Cache directory;
    // .hidden.png is skipped with no exclude at all.
    const std::vector<std::string> excludes = {".TMP", "/cache"};

    using Pairs = std::vector<std::pair<std::string, std::string>>;
    Pairs flat;
    collectSourceTargetPairs(src.path(), dst.path(), flat, excludes, false);
    // a.png precedes b.png though b.png was written first.
    EXPECT_EQ(flat, (Pairs{{src.file("a.png"), dst.file("a.png")}, {src.file("b.png"), dst.file("b.png")}}));

    Pairs deep;
    collectSourceTargetPairs(src.path(), dst.path(), deep, excludes, true);
    EXPECT_EQ(deep, (Pairs{{src.file("a.png"), dst.file("a.png")},
                           {src.file("b.png"), dst.file("b.png")},
                           {src.file("sub/c.png"), dst.file("sub/c.png")}}));

    Pairs none;
    collectSourceTargetPairs(src.path(), dst.path(), none, {""}, true);  // an empty entry excludes all
    // A missing source adds nothing.
    collectSourceTargetPairs(src.file("missing/"), dst.path(), none, {}, true);
    EXPECT_TRUE(none.empty());
}

TEST(CollectSourceTargetPairs, LinkLoopEnds)
{
    TempDir src;
    ASSERT_EQ(mkdir(src.file("sub").c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(src.file("sub/a.png"), "x"));
    // Following sub/up leads back to the source root, so a walk that followed it would never end.
    ASSERT_EQ(symlink("..", src.file("sub/up").c_str()), 0);
    std::vector<std::pair<std::string, std::string>> pairs;
    collectSourceTargetPairs(src.path(), "t/", pairs, {}, true);
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].first, src.file("sub/a.png"));
    // The target prefix is joined as given, here a relative "t/".
    EXPECT_EQ(pairs[0].second, "t/sub/a.png");
}

}  // namespace

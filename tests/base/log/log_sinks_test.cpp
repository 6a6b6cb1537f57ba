/*
 * Tests three log sinks. FileLogSink writes to a path with CRLF line ends and optional stamps,
 * truncating on its first write. ProtectedLogSink forwards to another sink, prefixing lines from
 * registered threads with a number and tag and counting warnings. StdOutLogSink splits output by
 * level between standard output and standard error. Files live in a TempDir, are read back with
 * readFileText, and forwarded lines are collected by CapturingLogSink.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/io/file.h"
#include "base/log/log_sinks.h"
#include "support/test_support.h"

using testing_support::CapturingLogSink;
using testing_support::readFileText;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// ---- FileLogSink ---------------------------------------------------------------

// The text with every local-time stamp ("YYYY-MM-DD hh:mm ") replaced by "<T>".
std::string markStamps(const std::string& text)
{
    // Each 'd' in the shape stands for any digit; every other character must match exactly.
    const std::string shape = "dddd-dd-dd dd:dd ";
    std::string marked;
    size_t i = 0;
    while (i < text.size()) {
        // A stamp needs the full 17 shape characters left, which is checked before any of them is
        // indexed.
        bool stamp = i + shape.size() <= text.size();
        for (size_t k = 0; stamp && k < shape.size(); ++k) {
            const char c = text[i + k];
            stamp = shape[k] == 'd' ? (c >= '0' && c <= '9') : c == shape[k];
        }
        // On a match, "<T>" replaces all 17 characters and scanning resumes after them; otherwise
        // one character is copied and the scan moves by one.
        if (stamp) {
            marked += "<T>";
            i += shape.size();
        } else {
            marked += text[i++];
        }
    }
    return marked;
}

TEST(FileLogSink, LineEndsBecomeCrLf)
{
    // Each row writes its messages in order to a fresh sink. "\r\n", a lone "\r" and a lone "\n"
    // each become one "\r\n", so "\n\r" counts as two line ends.
    struct Case {
        std::vector<std::string> messages;
        std::string expected;
    } cases[] = {
        {{"a\r\nb"}, "a\r\nb"},
        {{"a\r\nb", "c\n"}, "a\r\nbc\r\n"},  // the next message continues the open line
        {{"a\n\n"}, "a\r\n\r\n"},
        {{"\r\r"}, "\r\n\r\n"},
        {{"a\rb\n"}, "a\r\nb\r\n"},
        {{"\n\r"}, "\r\n\r\n"},
        {{"x"}, "x"},
        {{""}, ""},
        {{"one\n", "two\n", "three"}, "one\r\ntwo\r\nthree"},
    };
    for (const Case& c : cases) {
        // A new TempDir per row means each sink starts with no file.
        TempDir dir;
        FileLogSink sink(dir.file("log.txt"));
        for (const std::string& message : c.messages)
            sink.info(message.c_str(), uint32_t(message.size()));
        EXPECT_EQ(readFileText(dir.file("log.txt")), c.expected) << "first message: " << c.messages[0];
    }
}

TEST(FileLogSink, AllLevelsAreWrittenAlike)
{
    TempDir dir;
    FileLogSink sink(dir.file("log.txt"));
    // All three levels write the same text with no level prefix.
    sink.info("i\n", 2);
    sink.warning("w\n", 2);
    sink.error("e\n", 2);
    EXPECT_EQ(readFileText(dir.file("log.txt")), "i\r\nw\r\ne\r\n");
}

TEST(FileLogSink, TimestampOnlyOnTheFirstLineAMessageStarts)
{
    struct Case {
        std::vector<std::string> messages;
        std::string expected;
    } cases[] = {
        {{"x\ny\n"}, "<T>x\r\ny\r\n"},
        // The second message continues a line: its own stamp goes on the next line.
        {{"a", "b\nc\n"}, "<T>ab\r\n<T>c\r\n"},
        // Empty lines carry no stamp; the first non-empty one does.
        {{"\n\nz\n"}, "\r\n\r\n<T>z\r\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        FileLogSink sink(dir.file("log.txt"));
        // Enabled before the first message. A message's stamp goes on the first non-empty line it
        // starts, so a message that continues an open line stamps its next line instead.
        sink.setTimestamps(true);
        for (const std::string& message : c.messages)
            sink.info(message.c_str(), uint32_t(message.size()));
        EXPECT_EQ(markStamps(readFileText(dir.file("log.txt"))), c.expected);
    }
}

// Truncation happens on the first message each sink object writes, even an empty one. A sink that
// never writes leaves the file untouched.
TEST(FileLogSink, FirstMessageOfEachRunTruncates)
{
    TempDir dir;
    const std::string path = dir.file("log.txt");
    ASSERT_TRUE(writeFile(path, "previous run\r\n"));
    {
        FileLogSink quiet(path);  // a run that logs nothing leaves the file alone
    }
    EXPECT_EQ(readFileText(path), "previous run\r\n");
    {
        FileLogSink first(path);
        first.info("one\n", 4);
        first.info("two\n", 4);
    }
    EXPECT_EQ(readFileText(path), "one\r\ntwo\r\n");
    {
        FileLogSink later(path);
        const char* empty = "";
        later.info(empty, 0);  // an empty first message still empties the file
    }
    EXPECT_EQ(readFileText(path), "");
}

TEST(FileLogSink, FailedFirstOpenStillSwitchesToAppend)
{
    TempDir dir;
    const std::string path = dir.file("later/log.txt");
    FileLogSink sink(path);
    // This first write fails because the folder is missing. Later writes still append, so "kept"
    // written afterwards survives.
    sink.info("lost\n", 5);  // the folder does not exist yet
    ASSERT_EQ(mkdir(dir.file("later").c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(path, "kept\r\n"));
    sink.info("next\n", 5);
    EXPECT_EQ(readFileText(path), "kept\r\nnext\r\n");
}

TEST(FileLogSink, ResetEmptiesTheFileAndStartsALine)
{
    TempDir dir;
    const std::string path = dir.file("log.txt");
    FileLogSink sink(path);
    sink.setTimestamps(true);
    sink.info("open line", 9);
    // Reset empties the file and discards the open line, so the next message starts a fresh
    // stamped line. It returns false when the file cannot be opened, as for the missing folder
    // below.
    EXPECT_TRUE(sink.reset());
    EXPECT_EQ(readFileText(path), "");
    sink.info("b\n", 2);
    EXPECT_EQ(markStamps(readFileText(path)), "<T>b\r\n");

    FileLogSink nowhere(dir.file("missing/log.txt"));
    EXPECT_FALSE(nowhere.reset());
}

TEST(FileLogSink, FullDiskIsReportedForTextAndLineEnd)
{
    testing_support::RecordingFileErrorListener listener;
    FileSystem::getInstance().addErrorListener(&listener);
    // Writes to /dev/full fail with a disk-full error. The text and its line end are written
    // separately, so two failures are reported.
    FileLogSink sink("/dev/full");
    sink.info("a\n", 2);
    // Removed before the assertions, so an early ASSERT return does not leave the singleton
    // holding the address of this local listener.
    FileSystem::getInstance().removeErrorListener(&listener);
    ASSERT_EQ(listener.calls.size(), 2u);
    for (const auto& call : listener.calls) {
        EXPECT_EQ(call.first, "/dev/full");
        EXPECT_EQ(call.second, FILE_ERROR_DISK_FULL);
    }
}

// ---- ProtectedLogSink ----------------------------------------------------------

TEST(ProtectedLogSink, LinesOfAThreadWithoutNumberOrTag)
{
    // Lines from an unregistered thread get no prefix. At most one trailing "\n" is removed and
    // one is appended, so "" becomes "\n" and "W\n\n" stays as it is.
    struct Case {
        std::string text;
        std::string forwarded;
    } cases[] = {
        {"W\n", "W\n"}, {"W", "W\n"},         {"W\n\n", "W\n\n"},  // one LF removed, one added
        {"", "\n"},     {"a\nb\n", "a\nb\n"},
    };
    for (const Case& c : cases) {
        CapturingLogSink target;
        ProtectedLogSink sink(&target);
        sink.info(c.text.c_str(), 12345);  // the length is not used
        ASSERT_EQ(target.lines.size(), 1u);
        EXPECT_EQ(target.lines[0].text, c.forwarded) << "text: " << c.text;
    }
}

TEST(ProtectedLogSink, NumberRightAlignedAndTagAppended)
{
    CapturingLogSink target;
    ProtectedLogSink sink(&target);
    // Calling registerThread again on the same thread takes the next number, so this thread ends
    // up as 3.
    sink.registerThread();
    sink.registerThread();  // a second registration takes the next number
    sink.registerThread();
    sink.setThreadTag("T");
    sink.info("W\n", 2);
    sink.info("", 0);
    sink.clearThreadTag();
    sink.info("W\n", 2);
    sink.setThreadTag("");
    sink.info("E", 1);
    ASSERT_EQ(target.lines.size(), 4u);
    // The number is right-aligned in five columns and followed by ": ". The tag goes before the
    // line end as " [T]". An empty message still gets both, and an empty tag prints like no tag.
    EXPECT_EQ(target.lines[0].text, "    3: W [T]\n");
    EXPECT_EQ(target.lines[1].text, "    3:  [T]\n");
    EXPECT_EQ(target.lines[2].text, "    3: W\n");
    EXPECT_EQ(target.lines[3].text, "    3: E\n");

    // Registers until the number reaches 123455, which has six digits and widens the field rather
    // than being cut.
    for (int i = 0; i < 123455 - 3; ++i)
        sink.registerThread();
    sink.info("wide", 4);
    EXPECT_EQ(target.lines.back().text, "123455: wide\n");
}

TEST(ProtectedLogSink, EachThreadHasItsOwnNumberAndTag)
{
    CapturingLogSink target;
    ProtectedLogSink sink(&target);
    auto worker = [&sink](const char* tag, const char* text) {
        sink.registerThread();
        sink.setThreadTag(tag);
        sink.warning(text, 0);
    };
    // The joins run the workers one after the other, so "a.dds" is registered first and gets
    // number 1.
    std::thread first(worker, "a.dds", "first\n");
    first.join();
    std::thread second(worker, "b.dds", "second\n");
    second.join();
    sink.error("main\n", 5);  // the main thread never registered
    ASSERT_EQ(target.lines.size(), 3u);
    EXPECT_EQ(target.lines[0].text, "    1: first [a.dds]\n");
    EXPECT_EQ(target.lines[1].text, "    2: second [b.dds]\n");
    EXPECT_EQ(target.lines[2].text, "main\n");
}

TEST(ProtectedLogSink, LinesOfConcurrentThreadsStayWhole)
{
    CapturingLogSink target;
    ProtectedLogSink sink(&target);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Four threads log 200 lines each at the same time.
        threads.emplace_back([&sink] {
            sink.registerThread();
            sink.setThreadTag("job");
            for (int i = 0; i < 200; ++i)
                sink.info("line\n", 5);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    ASSERT_EQ(target.lines.size(), 800u);
    // Indexed by thread number 1 to 4; slot 0 stays unused.
    std::vector<int> perNumber(5, 0);
    for (const auto& entry : target.lines) {
        // Every captured line must be exactly "    N: line [job]\n", 18 characters, so pieces from
        // different threads never mix within one forwarded line.
        ASSERT_EQ(entry.text.size(), 18u) << entry.text;
        const char number = entry.text[4];
        ASSERT_TRUE(number >= '1' && number <= '4') << entry.text;
        EXPECT_EQ(entry.text.substr(0, 4) + "#" + entry.text.substr(5), "    #: line [job]\n");
        ++perNumber[number - '0'];
    }
    for (int n = 1; n <= 4; ++n)
        EXPECT_EQ(perNumber[n], 200) << "thread " << n;
}

TEST(ProtectedLogSink, LevelsForwardedAndOnlyWarningsCounted)
{
    CapturingLogSink target;
    ProtectedLogSink sink(&target);
    sink.info("i\n", 2);
    sink.warning("w\n", 2);
    sink.error("e\n", 2);
    sink.warning("w\n", 2);
    EXPECT_EQ(sink.getWarningCount(), 2u);
    ASSERT_EQ(target.lines.size(), 4u);
    const LogLevel levels[] = {LogLevel::info, LogLevel::warning, LogLevel::error, LogLevel::warning};
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(target.lines[i].level, levels[i]) << "line " << i;
    // Reset returns true and forwards no line to the target.
    EXPECT_TRUE(sink.reset());
    EXPECT_EQ(target.lines.size(), 4u);
}

// ---- StdOutLogSink -------------------------------------------------------------

// Redirects one standard stream into a file for the lifetime of the object.
class StreamCapture {
public:
    // The stream is flushed first so earlier buffered output reaches the original destination. dup
    // keeps the original descriptor, dup2 points the stream's descriptor at the file, and the
    // extra descriptor is closed.
    StreamCapture(FILE* stream, const std::string& path) : stream(stream), fd(fileno(stream))
    {
        fflush(stream);
        saved = dup(fd);
        const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(file, fd);
        close(file);
    }
    ~StreamCapture()
    {
        // Flushing before the restore makes captured output land in the file rather than on the
        // restored stream.
        fflush(stream);
        dup2(saved, fd);
        close(saved);
    }

private:
    FILE* stream;
    int fd;
    int saved;
};

TEST(StdOutLogSink, ErrorsGoToStandardError)
{
    TempDir dir;
    StdOutLogSink sink;
    {
        // Both captures end with this block, so the files are complete before they are read below.
        StreamCapture out(stdout, dir.file("out"));
        StreamCapture err(stderr, dir.file("err"));
        sink.info("info\n", 5);
        sink.warning("warn\n", 5);
        // Only the first 4 bytes are written, so the trailing X never appears.
        sink.error("err\nX", 4);  // exactly length bytes
    }
    EXPECT_EQ(readFileText(dir.file("out")), "info\nwarn\n");
    EXPECT_EQ(readFileText(dir.file("err")), "err\n");
    EXPECT_TRUE(sink.reset());
}

}  // namespace

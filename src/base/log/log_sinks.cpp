/*
 * Implements the console, file and thread-annotating log sinks. FileLogSink reopens its file for
 * each message, splits the text at CR, LF or CR LF and writes every break as CR LF. It keeps
 * atLineStart across messages, so timestamps appear only where a line really begins.
 * ProtectedLogSink builds one complete line under its lock, with the thread number prefix, the
 * text and the thread tag, then forwards it to the wrapped sink at the same level. Thread numbers
 * and tags are keyed by the calling thread's id.
 */
#include "base/log/log_sinks.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "base/io/file.h"
#include "base/platform/os_thread.h"

// ---- StdOutLogSink -------------------------------------------------------------

static void writeStream(FILE* stream, const char* text, uint32_t length)
{
    // The flush after each message makes the text reach the stream before the call returns.
    fwrite(text, 1, length, stream);
    fflush(stream);
}

void StdOutLogSink::info(const char* text, uint32_t length) { writeStream(stdout, text, length); }
void StdOutLogSink::warning(const char* text, uint32_t length) { writeStream(stdout, text, length); }
void StdOutLogSink::error(const char* text, uint32_t length) { writeStream(stderr, text, length); }

// ---- FileLogSink ---------------------------------------------------------------

FileLogSink::FileLogSink(std::string logPath) : path(std::move(logPath)) {}

void FileLogSink::setTimestamps(bool on)
{
    std::lock_guard<std::mutex> guard(lock);
    timestamps = on;
}

// Writes one non-empty piece of a line, stamped when it starts a line and the
// message has no stamp yet.
void FileLogSink::writeSegment(NativeFile& file, const char* text, size_t length, bool& stamped)
{
    if (length == 0)
        return;
    // stamped is reset for each message, so only the first line a message starts gets the time.
    // atLineStart carries across messages, so a message that continues an unfinished line is not
    // stamped.
    if (timestamps && atLineStart && !stamped) {
        stamped = true;
        time_t now = time(nullptr);
        struct tm local;
        char stamp[64];
        // Without a local time the line simply goes unstamped.
        if (localtime_r(&now, &local) != nullptr) {
            size_t stampLength = strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M ", &local);
            file.write(stamp, stampLength);
        }
    }
    // A full disk is reported to the file-error listeners by the file itself.
    file.write(text, length);
}

void FileLogSink::info(const char* text, uint32_t length)
{
    std::lock_guard<std::mutex> guard(lock);
    FileMode mode = FILE_APPEND;
    if (truncateNext) {
        // Cleared before the open: a failed first open must not truncate later messages.
        truncateNext = false;
        mode = FILE_WRITE;
    }
    NativeFile file;
    // If the file cannot be opened, the message is dropped and atLineStart keeps its earlier
    // value.
    if (!file.open(path, mode, false))
        return;

    bool stamped = false;
    size_t segmentStart = 0;
    size_t i = 0;
    // For example, "a\nb" writes "a", then CR LF, then "b", and leaves atLineStart false; "a\r\n"
    // writes "a" and a single CR LF.
    while (i < length) {
        char c = text[i];
        if (c != '\r' && c != '\n') {
            ++i;
            continue;
        }
        writeSegment(file, text + segmentStart, i - segmentStart, stamped);
        file.write("\r\n", 2);
        atLineStart = true;
        // A CR directly followed by LF counts as one break, not two.
        if (c == '\r' && i + 1 < length && text[i + 1] == '\n')
            ++i;
        ++i;
        segmentStart = i;
    }
    // A final piece with no line end leaves the file mid-line, so the next message continues that
    // line without a stamp.
    if (segmentStart < length) {
        writeSegment(file, text + segmentStart, length - segmentStart, stamped);
        atLineStart = false;
    }
    file.close();
}

void FileLogSink::warning(const char* text, uint32_t length) { info(text, length); }
void FileLogSink::error(const char* text, uint32_t length) { info(text, length); }

bool FileLogSink::reset()
{
    std::lock_guard<std::mutex> guard(lock);
    NativeFile file;
    if (!file.open(path, FILE_WRITE, false))
        return false;
    // truncateNext is left unchanged here; only the first info call clears it.
    atLineStart = true;
    file.close();
    return true;
}

// ---- ProtectedLogSink ----------------------------------------------------------

ProtectedLogSink::ProtectedLogSink(ILogSink* wrapped) : wrappedSink(wrapped) {}

void ProtectedLogSink::info(const char* text, uint32_t) { write(text, LogLevel::info); }
void ProtectedLogSink::warning(const char* text, uint32_t) { write(text, LogLevel::warning); }
void ProtectedLogSink::error(const char* text, uint32_t) { write(text, LogLevel::error); }

void ProtectedLogSink::registerThread()
{
    std::lock_guard<std::mutex> guard(lock);
    // Registering a thread again gives it a fresh number, and numbers are never handed out twice.
    threadNumbers[OsThread::getCurrentId()] = nextThreadNumber++;
}

void ProtectedLogSink::setThreadTag(const std::string& tag)
{
    std::lock_guard<std::mutex> guard(lock);
    threadTags[OsThread::getCurrentId()] = tag;
}

void ProtectedLogSink::clearThreadTag()
{
    std::lock_guard<std::mutex> guard(lock);
    threadTags.erase(OsThread::getCurrentId());
}

uint32_t ProtectedLogSink::getWarningCount()
{
    std::lock_guard<std::mutex> guard(lock);
    return warningCount;
}

void ProtectedLogSink::write(const char* text, LogLevel level)
{
    std::lock_guard<std::mutex> guard(lock);
    const uint64_t thread = OsThread::getCurrentId();
    std::string line;
    // A thread that never registered reads 0 here and gets no prefix. Thread number 3 gives "
    // 3: " before the text.
    if (uint32_t number = threadNumbers[thread]; number != 0) {
        char prefix[32];
        snprintf(prefix, sizeof(prefix), "%5u: ", number);
        line = prefix;
    }
    size_t textLength = strlen(text);
    // One trailing LF is dropped so that the tag can follow the text and a single LF can end the
    // line. Line ends inside the text are kept.
    if (textLength > 0 && text[textLength - 1] == '\n')
        --textLength;
    line.append(text, textLength);
    if (const std::string& tag = threadTags[thread]; !tag.empty()) {
        line += " [";
        line += tag;
        line += "]";
    }
    line += '\n';

    const uint32_t lineLength = static_cast<uint32_t>(line.size());
    switch (level) {
    case LogLevel::info: wrappedSink->info(line.c_str(), lineLength); break;
    case LogLevel::warning:
        // Warnings are counted only when they pass through this sink, under the same lock as the
        // write.
        ++warningCount;
        wrappedSink->warning(line.c_str(), lineLength);
        break;
    case LogLevel::error: wrappedSink->error(line.c_str(), lineLength); break;
    }
}

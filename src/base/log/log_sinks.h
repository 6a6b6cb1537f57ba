// The three log sinks.
//
// StdOutLogSink writes to the console (errors to stderr) and has no lock.
// FileLogSink appends each message to a log file with CR LF line ends, opening
// and closing the file per message under its own lock; its first message
// truncates the file. ProtectedLogSink wraps another sink (not owned), holds its
// lock across each whole line, prefixes the writing thread's number, appends the
// thread's tag and counts warnings. Thread identity is the kernel thread id.
//
// Lock order: ProtectedLogSink -> FileLogSink -> FileSystem listener lock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "base/log/log.h"

class NativeFile;

class StdOutLogSink : public ILogSink {
public:
    void info(const char* text, uint32_t length) override;
    void warning(const char* text, uint32_t length) override;
    void error(const char* text, uint32_t length) override;
    bool reset() override { return true; }
};

class FileLogSink : public ILogSink {
public:
    explicit FileLogSink(std::string path);

    // Every level is written alike.
    void info(const char* text, uint32_t length) override;
    void warning(const char* text, uint32_t length) override;
    void error(const char* text, uint32_t length) override;
    // Empties the file; false when it cannot be opened.
    bool reset() override;

    // Prefix each line a message starts with the local time ("%Y-%m-%d %H:%M ").
    void setTimestamps(bool on);
    const std::string& getPath() const { return path; }

private:
    void writeSegment(NativeFile& file, const char* text, size_t length, bool& stamped);

    bool truncateNext = true;
    std::string path;
    bool timestamps = false;
    bool atLineStart = true;
    std::mutex lock;
};

class ProtectedLogSink : public ILogSink {
public:
    explicit ProtectedLogSink(ILogSink* wrapped);

    void info(const char* text, uint32_t length) override;
    void warning(const char* text, uint32_t length) override;
    void error(const char* text, uint32_t length) override;
    // Does not reset the wrapped sink.
    bool reset() override { return true; }

    // Gives the calling thread the next number (1, 2, ...), replacing any earlier one.
    void registerThread();
    // An empty tag behaves as no tag.
    void setThreadTag(const std::string& tag);
    void clearThreadTag();
    // Number of warning-level lines forwarded.
    uint32_t getWarningCount();

private:
    void write(const char* text, LogLevel level);

    std::mutex lock;
    ILogSink* wrappedSink;
    std::map<uint64_t, uint32_t> threadNumbers;
    std::map<uint64_t, std::string> threadTags;
    uint32_t nextThreadNumber = 1;
    uint32_t warningCount = 0;
};

// The process-wide log and the sink interface.
//
// Every message of the system goes through Log::getInstance(). A message is
// formatted once, printf-style, into a 16 KB stack buffer and handed to every
// registered sink in registration order. The sink list has no lock: it is filled
// on the main thread before workers start and emptied after they end. Sinks are
// not owned by the Log.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#if defined(__GNUC__)
#define GLIMMARK_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define GLIMMARK_PRINTF(fmt, args)
#endif

// The three kinds of message, one method each on ILogSink.
enum class LogLevel { info, warning, error };

class ILogSink {
public:
    virtual ~ILogSink() = default;
    // text is NUL-terminated; length is its number of characters.
    virtual void info(const char* text, uint32_t length) = 0;
    virtual void warning(const char* text, uint32_t length) = 0;
    virtual void error(const char* text, uint32_t length) = 0;
    // Starts the sink's output afresh.
    virtual bool reset() = 0;
};

class Log {
public:
    static constexpr uint32_t kMaxSinks = 6;
    static constexpr size_t kBufferSize = 16384;  // longer messages are cut to 16,383 characters

    // Created on first use and never destroyed, so threads that still log at exit are safe.
    static Log& getInstance();

    void info(const char* format, ...) GLIMMARK_PRINTF(2, 3);
    void warning(const char* format, ...) GLIMMARK_PRINTF(2, 3);
    void error(const char* format, ...) GLIMMARK_PRINTF(2, 3);
    void infoV(const char* format, va_list args) GLIMMARK_PRINTF(2, 0);
    void warningV(const char* format, va_list args) GLIMMARK_PRINTF(2, 0);
    void errorV(const char* format, va_list args) GLIMMARK_PRINTF(2, 0);

    // False (and nothing registered) when kMaxSinks sinks are registered already.
    bool addSink(ILogSink* sink);
    // Removes the first registration of sink; an unregistered pointer changes nothing.
    void removeSink(ILogSink* sink);
    uint32_t getSinkCount() const { return sinkCount; }
    // The sink registered at position index, or null past the end.
    ILogSink* getSink(uint32_t index) const { return index < sinkCount ? sinks[index] : nullptr; }

    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

private:
    Log() = default;
    void dispatch(LogLevel level, const char* format, va_list args) GLIMMARK_PRINTF(3, 0);

    uint32_t sinkCount = 0;
    ILogSink* sinks[kMaxSinks] = {};
};

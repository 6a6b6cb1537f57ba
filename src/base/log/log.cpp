/*
 * Formats each message once and hands the same text to every registered sink. The six public
 * logging methods all funnel into dispatch. The sinks are kept in a fixed array that addSink fills
 * from the front and removeSink keeps packed.
 */
#include "base/log/log.h"

#include <cstdio>
#include <cstring>

Log& Log::getInstance()
{
    // Deliberately leaked: worker threads may log while the process exits.
    static Log* instance = new Log();
    return *instance;
}

void Log::dispatch(LogLevel level, const char* format, va_list args)
{
    char buffer[kBufferSize];
    int written = vsnprintf(buffer, sizeof(buffer), format, args);
    uint32_t length;
    if (written < 0) {
        // The format itself failed: pass the format text on rather than nothing.
        snprintf(buffer, sizeof(buffer), "Internal Error: Cannot format log message '%s'.\n", format);
        length = static_cast<uint32_t>(strlen(buffer));
    } else {
        // vsnprintf returns the length the full message would need, so a longer message is cut and
        // its length is clamped to what the buffer holds. For example, a 20,000-character result
        // gives 16,383.
        length = static_cast<uint32_t>(written < int(kBufferSize) ? written : int(kBufferSize) - 1);
    }
    // Sinks are called in array order, which is registration order, each receiving the same buffer
    // and length.
    for (uint32_t i = 0; i < sinkCount; ++i) {
        switch (level) {
        case LogLevel::info: sinks[i]->info(buffer, length); break;
        case LogLevel::warning: sinks[i]->warning(buffer, length); break;
        case LogLevel::error: sinks[i]->error(buffer, length); break;
        }
    }
}

void Log::infoV(const char* format, va_list args) { dispatch(LogLevel::info, format, args); }
void Log::warningV(const char* format, va_list args) { dispatch(LogLevel::warning, format, args); }
void Log::errorV(const char* format, va_list args) { dispatch(LogLevel::error, format, args); }

void Log::info(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    infoV(format, args);
    va_end(args);
}

void Log::warning(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    warningV(format, args);
    va_end(args);
}

void Log::error(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    errorV(format, args);
    va_end(args);
}

bool Log::addSink(ILogSink* sink)
{
    // A null sink is refused, as is any sink beyond capacity. The same pointer can be registered
    // twice and is then called twice per message.
    if (sink == nullptr || sinkCount >= kMaxSinks)
        return false;
    sinks[sinkCount++] = sink;
    return true;
}

void Log::removeSink(ILogSink* sink)
{
    for (uint32_t i = 0; i < sinkCount; ++i) {
        if (sinks[i] == sink) {
            // Later entries shift down one place, so the array stays packed and in registration
            // order, and the vacated last slot is cleared.
            for (uint32_t j = i + 1; j < sinkCount; ++j)
                sinks[j - 1] = sinks[j];
            sinks[--sinkCount] = nullptr;
            return;
        }
    }
}

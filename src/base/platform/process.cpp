#include "base/platform/process.h"

#include <sched.h>
#include <unistd.h>
#include <cerrno>
#include <vector>

bool getExecutablePath(std::string& out)
{
    // readlink does not say whether the name was cut: grow until it fits with room to spare.
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length <= 0)
            return false;
        if (static_cast<size_t>(length) < buffer.size()) {
            out.assign(buffer.data(), static_cast<size_t>(length));
            return true;
        }
        if (buffer.size() >= (size_t(1) << 24))
            return false;
        buffer.resize(buffer.size() * 2);
    }
}

bool getWorkingDirectory(std::string& out)
{
    std::vector<char> buffer(256);
    for (;;) {
        if (getcwd(buffer.data(), buffer.size())) {
            // A directory outside the process's root reads as "(unreachable)...": not a path.
            if (buffer[0] != '/')
                return false;
            out.assign(buffer.data());
            return true;
        }
        if (errno != ERANGE || buffer.size() >= (size_t(1) << 24))
            return false;
        buffer.resize(buffer.size() * 2);
    }
}

uint32_t getProcessorCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0)
            return static_cast<uint32_t>(count);
    }
    // More processors than a cpu_set_t holds: ask with a set sized for them.
    const long configured = sysconf(_SC_NPROCESSORS_CONF);
    if (configured > CPU_SETSIZE) {
        const size_t size = CPU_ALLOC_SIZE(configured);
        cpu_set_t* large = CPU_ALLOC(configured);
        if (large) {
            CPU_ZERO_S(size, large);
            int count = 0;
            if (sched_getaffinity(0, size, large) == 0)
                count = CPU_COUNT_S(size, large);
            CPU_FREE(large);
            if (count > 0)
                return static_cast<uint32_t>(count);
        }
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<uint32_t>(online) : 1u;
}

int64_t getProcessId() { return static_cast<int64_t>(getpid()); }

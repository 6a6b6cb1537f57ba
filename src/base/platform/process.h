// The running process as the operating system sees it: where its executable
// lies, its working directory and how many processors it may use. Paths are
// the system's bytes, unchanged. All functions are re-entrant; the working
// directory is process-wide.
#pragma once

#include <cstdint>
#include <string>

// The absolute path of the running executable; false (out unchanged) when it cannot be read.
bool getExecutablePath(std::string& out);
// The absolute working directory, of any length, without a trailing "/" except
// the root "/" itself; false (out unchanged) when it cannot be read.
bool getWorkingDirectory(std::string& out);
// The processors this process may run on (its affinity mask, so taskset and
// cgroup limits count); at least 1.
uint32_t getProcessorCount();

// The id of this process.
int64_t getProcessId();

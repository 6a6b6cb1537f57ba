// A copy of the built program in a private directory, run through the shell,
// so that the log file beside the binary is never shared between tests that
// run in parallel.
#pragma once

#include <string>

namespace testing_support {

struct ProgramRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

class ProgramCopy {
public:
    // Copies the executable into binDir (which exists), under its own name.
    bool install(const std::string& executable, const std::string& binDir);
    // Copies a settings file beside the copy.
    bool installSettings(const std::string& settings) const;
    // Runs commandLine (the copy as named from workDir, then its arguments, as
    // written for the shell) in workDir; the output streams are captured in
    // "stdout.txt" and "stderr.txt" of outputDir.
    ProgramRun run(const std::string& workDir, const std::string& commandLine, const std::string& outputDir) const;
    // The log file the program writes beside itself.
    std::string logFile() const;

private:
    std::string binDir;  // with a trailing "/"
    std::string name;
};

}  // namespace testing_support

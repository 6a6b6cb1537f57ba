/*
 * Copies an executable into its own directory and runs it through the shell, reading back the
 * captured output files. install must come first, because it sets binDir and name, which every
 * other method uses.
 */
#include "support/program_copy.h"

#include "support/test_support.h"

namespace testing_support {

bool ProgramCopy::install(const std::string& executable, const std::string& dir)
{
    // "bin" becomes "bin/"; an empty dir stays empty, so the copy goes to the current directory.
    binDir = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    const size_t slash = executable.rfind('/');
    name = slash == std::string::npos ? executable : executable.substr(slash + 1);
    return runCommand("cp " + shellQuote(executable) + " " + shellQuote(binDir + name)) == 0;
}

bool ProgramCopy::installSettings(const std::string& settings) const
{
    return runCommand("cp " + shellQuote(settings) + " " + shellQuote(binDir)) == 0;
}

ProgramRun ProgramCopy::run(const std::string& workDir, const std::string& commandLine,
                            const std::string& outputDir) const
{
    const std::string out = outputDir + (outputDir.empty() || outputDir.back() == '/' ? "" : "/") + "stdout.txt";
    // Replaces the 10-character "stdout.txt" ending with "stderr.txt", so both files sit in
    // outputDir.
    const std::string err = out.substr(0, out.size() - 10) + "stderr.txt";
    ProgramRun result;
    // commandLine is not quoted, so its arguments reach the shell as written; the parentheses
    // confine the cd to a subshell.
    result.exitCode = runCommand("(cd " + shellQuote(workDir) + " && " + commandLine + " >" + shellQuote(out) +
                                 " 2>" + shellQuote(err) + ")");
    result.out = readFileText(out);
    result.err = readFileText(err);
    return result;
}

std::string ProgramCopy::logFile() const { return readFileText(binDir + name + "_log.txt"); }

}  // namespace testing_support

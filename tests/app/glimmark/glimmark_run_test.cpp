// Runs of the real program. Each test works in a private directory holding a
// copy of the binary (and, where wanted, a settings file), so that the log
// file beside the binary is never shared between tests that run in parallel.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "support/program_copy.h"
#include "support/test_support.h"

namespace {

using testing_support::readFileText;
using testing_support::runCommand;
using testing_support::shellQuote;

using RunResult = testing_support::ProgramRun;

class GlimmarkRun : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(program.install(GLIMMARK_EXECUTABLE, dir.path())); }

    void installDefaultSettings() { ASSERT_TRUE(program.installSettings(GLIMMARK_DEFAULT_SETTINGS)); }

    // Runs the copy from its own directory; arguments are passed to the shell as written.
    RunResult run(const std::string& arguments)
    {
        return program.run(dir.path(), "./glimmark " + arguments, dir.path());
    }

    // The directory as the program sees it (symbolic links resolved), with a trailing "/".
    std::string canonicalDirectory()
    {
        char resolved[PATH_MAX];
        if (realpath(dir.path().c_str(), resolved) == nullptr)
            return dir.path();
        return std::string(resolved) + "/";
    }

    std::string logFile() { return program.logFile(); }

    std::string listing()
    {
        std::string names;
        runCommand("ls -A " + shellQuote(dir.path()), &names);
        return names;
    }

    testing_support::TempDir dir;
    testing_support::ProgramCopy program;
};

TEST_F(GlimmarkRun, WithoutArgumentsReportsTheMissingGuiAndConvertsNothing)
{
    installDefaultSettings();
    RunResult result = run("");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "Error: GUI mode currently unavailable.\n");
    EXPECT_EQ(result.out, "");
    // No log file: nothing is attached before this point.
    EXPECT_EQ(listing(), "glimmark\nglimmark.xml\nstderr.txt\nstdout.txt\n");
}

TEST_F(GlimmarkRun, HelpAmongBogusOptionsNeedsNoSettingsFile)
{
    RunResult result = run("-bogus -arch nothing -help -format");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "");
    const std::string& help = result.out;
    EXPECT_EQ(help.substr(0, 23), "\nVERSION\n       9.0.0\n\n");
    // -inputs has its description one column further right than the other options.
    EXPECT_NE(help.find("\n       -inputs <filesOrDirs>         input files or directories\n"), std::string::npos);
    EXPECT_NE(help.find("\n       -recursive                   recursively process directories\n"), std::string::npos);
    // First columns of 28 characters keep exactly one space before the description.
    EXPECT_NE(help.find("\n       -signedDistanceWidth <width> distance width for alpha textures\n"),
              std::string::npos);
    EXPECT_NE(help.find("\n       -skipMipsExcludePaths <list> ;-separated list of DDS files"), std::string::npos);
    // -sourceNormalMapFormat is the one option not listed.
    EXPECT_EQ(help.find("-sourceNormalMapFormat"), std::string::npos);
    // The table-driven sections.
    EXPECT_NE(help.find("\n\nSUPPORTED ARGUMENTS FOR -arch\n"
                        "       astc                         ASTC texture format\n"
                        "       dds                          DDS texture format\n\n"),
              std::string::npos);
    EXPECT_NE(help.find("depending on -arch)\n"
                        "       bc1                          compressed (3 channels)\n"
                        "       bc3                          compressed (BC1 + BC4, 4 channels)\n"),
              std::string::npos);
    EXPECT_NE(help.find("\n       rgba128f                     uncompressed 32 bit float (4 channels)\n\n"
                        "SUPPORTED ARGUMENTS FOR -quality\n"),
              std::string::npos);
    EXPECT_NE(
        help.find("\n\nSUPPORTED ARGUMENTS FOR -textureType\n       2d\n       2darray\n       3d\n       cube\n\n"),
        std::string::npos);
    // Ends with the legal notice: heading, one indented line, an empty line.
    size_t notice = help.rfind("\n\nLEGAL NOTICE\n       ");
    ASSERT_NE(notice, std::string::npos);
    EXPECT_EQ(help.find('\n', notice + 21), help.size() - 2);
    EXPECT_EQ(help.substr(help.size() - 2), "\n\n");
    // 33 option lines between OPTIONS and the first argument section.
    size_t options = help.find("\nOPTIONS\n");
    size_t end = help.find("\n\nSUPPORTED ARGUMENTS FOR -arch");
    ASSERT_LT(options, end);
    std::string optionLines = help.substr(options + 9, end - options - 9 + 1);
    size_t lines = 0;
    for (char c : optionLines)
        lines += c == '\n';
    EXPECT_EQ(lines, 33u);
    // Nothing logged: no log file.
    EXPECT_EQ(listing(), "glimmark\nstderr.txt\nstdout.txt\n");
}

TEST_F(GlimmarkRun, RunWithSettingsReportsSuccessOnTheConsoleAndInTheLogFile)
{
    installDefaultSettings();
    // Started from elsewhere: the log file still goes beside the binary.
    testing_support::TempDir elsewhere;
    RunResult result;
    result.exitCode = runCommand("(cd " + shellQuote(elsewhere.path()) + " && " + shellQuote(dir.file("glimmark")) +
                                 " -silent -inputs . >" + shellQuote(dir.file("stdout.txt")) + " 2>" +
                                 shellQuote(dir.file("stderr.txt")) + ")");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(readFileText(dir.file("stdout.txt")), "Operation completed with no errors.\n");
    EXPECT_EQ(readFileText(dir.file("stderr.txt")), "");
    EXPECT_EQ(logFile(), "Operation completed with no errors.\r\n");
    std::string strays;
    runCommand("ls -A " + shellQuote(elsewhere.path()), &strays);
    EXPECT_EQ(strays, "");

    // The next run rewrites the log file from its first line.
    RunResult again = run("-silent -inputs " + shellQuote(elsewhere.path()));
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_EQ(logFile(), "Operation completed with no errors.\r\n");
}

TEST_F(GlimmarkRun, MissingSettingsFileEndsTheRun)
{
    RunResult result = run("-arch dds");
    std::string message =
        "Error: Failed to load settings file: " + canonicalDirectory() + "glimmark.xml (No such file or directory)\n";
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, message);
    EXPECT_EQ(result.out, "");  // no summary line
    EXPECT_EQ(logFile(), message.substr(0, message.size() - 1) + "\r\n");
}

TEST_F(GlimmarkRun, MalformedSettingsFileEndsTheRunAfterTheParserMessage)
{
    const char* const kBrokenFiles[] = {
        "<glimmark><settings></glimmark>",
        "",
        "not xml at all",
    };
    for (const char* broken : kBrokenFiles) {
        SCOPED_TRACE(broken);
        ASSERT_TRUE(testing_support::writeFile(dir.file("glimmark.xml"), std::string(broken)));
        RunResult result = run("-bogus");
        std::string last = "Error: Failed to load settings file: " + canonicalDirectory() + "glimmark.xml\n";
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.out, "");
        ASSERT_GE(result.err.size(), last.size());
        EXPECT_EQ(result.err.substr(result.err.size() - last.size()), last);
        EXPECT_EQ(result.err.rfind("Error: ", 0), 0u);
        // The same lines in the log file, each ended by CR LF.
        std::string expectedLog;
        for (char c : result.err)
            expectedLog += c == '\n' ? std::string("\r\n") : std::string(1, c);
        EXPECT_EQ(logFile(), expectedLog);
    }
}

TEST_F(GlimmarkRun, BinaryInAnX64FolderUsesTheParentDirectory)
{
    installDefaultSettings();
    ASSERT_EQ(runCommand("mkdir " + shellQuote(dir.file("X64")) + " && mv " + shellQuote(dir.file("glimmark")) + " " +
                         shellQuote(dir.file("X64/glimmark"))),
              0);
    std::string output;
    int exitCode = runCommand("(cd " + shellQuote(dir.path()) + " && X64/glimmark -silent -inputs X64)", &output);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(output, "Operation completed with no errors.\n");
    EXPECT_EQ(logFile(), "Operation completed with no errors.\r\n");
}

}  // namespace

// Runs of the real program. Each test works in a private directory holding a
// copy of the binary (and, where wanted, a settings file), so that the log
// file beside the binary is never shared between tests that run in parallel.
#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace {

using testing_support::readFileText;
using testing_support::runCommand;
using testing_support::shellQuote;

struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

class GlimmarkRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(runCommand("cp " + shellQuote(GLIMMARK_EXECUTABLE) + " " + shellQuote(dir.file("glimmark"))), 0);
    }

    void installDefaultSettings()
    {
        ASSERT_EQ(runCommand("cp " + shellQuote(GLIMMARK_DEFAULT_SETTINGS) + " " +
                             shellQuote(dir.file("glimmark.xml"))),
                  0);
    }

    // Runs the copy from its own directory; arguments are passed to the shell as written.
    RunResult run(const std::string& arguments)
    {
        RunResult result;
        std::string command = "(cd " + shellQuote(dir.path()) + " && ./glimmark " + arguments +
                              " >stdout.txt 2>stderr.txt)";
        result.exitCode = runCommand(command);
        result.out = readFileText(dir.file("stdout.txt"));
        result.err = readFileText(dir.file("stderr.txt"));
        return result;
    }

    std::string listing()
    {
        std::string names;
        runCommand("ls -A " + shellQuote(dir.path()), &names);
        return names;
    }

    testing_support::TempDir dir;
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
    EXPECT_NE(help.find("\n       -signedDistanceWidth <width> distance width for alpha textures\n"), std::string::npos);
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
    EXPECT_NE(help.find("\n\nSUPPORTED ARGUMENTS FOR -textureType\n       2d\n       2darray\n       3d\n       cube\n\n"),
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

}  // namespace

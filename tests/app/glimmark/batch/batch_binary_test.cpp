// Batch runs of the real program, each from a private directory holding a copy
// of the binary and its settings file, so that tests running in parallel never
// share a log file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/2d/image_file.h"
#include "batch_test_util.h"
#include "support/foreign_dds.h"
#include "support/program_copy.h"
#include "support/test_support.h"

namespace {

using batch_testing::realPath;
using batch_testing::writePng;
using batch_testing::writeText;
using batch_testing::writeTexture;
using testing_support::readFileText;
using testing_support::runCommand;
using testing_support::shellQuote;

using RunResult = testing_support::ProgramRun;

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        result.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

class BatchBinary : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = realPath(dir.path());
        ASSERT_EQ(runCommand("mkdir " + shellQuote(root + "/bin") + " " + shellQuote(root + "/work")), 0);
        ASSERT_TRUE(program.install(GLIMMARK_EXECUTABLE, root + "/bin"));
        ASSERT_TRUE(program.installSettings(GLIMMARK_DEFAULT_SETTINGS));
        work = root + "/work";
    }

    // Runs the program in work/ with the arguments as written (for the shell).
    RunResult run(const std::string& arguments) { return program.run(work, "../bin/glimmark " + arguments, root); }

    std::string logFile() { return program.logFile(); }

    std::string listing()
    {
        std::string names;
        runCommand("cd " + shellQuote(work) + " && find . -type f | sort", &names);
        return names;
    }

    testing_support::TempDir dir;
    testing_support::ProgramCopy program;
    std::string root;
    std::string work;
};

TEST_F(BatchBinary, CommandLineErrorsExitWithOneAndNoSummary)
{
    ASSERT_TRUE(writePng(work + "/a.png", 4, 4, 3));
    struct ErrorCase {
        const char* arguments;
        const char* message;
    };
    const ErrorCase kCases[] = {
        {"-silent", "Error: No input files or directories specified.\n"},
        {"-inputs a.png -sourceFiles a.png", "Error: The -inputs and -sourceFiles options are mutually exclusive.\n"},
        {"-sourceFiles a.png", "Error: The -targetFile option is mandatory when -sourceFiles is present.\n"},
        {"-inputs . -targetFile t.dds",
         "Error: The -targetFile option can only be used with a single -inputs value.\n"},
        {"-inputs a.png -arch ast", "Error: No valid architecture specified.\n"},
        {"-inputs a.png -format", "Error: Missing argument for the -format option\n"},
        {"-inputs a.png -format BC1", "Error: Invalid argument for the -format option specified.\n"},
        {"-inputs", "Error: Missing arguments for the -inputs option\n"},
        {"-inputs a.png -normalMapFiles n.png",
         "Error: -normalMapFile[s] option specified but -roughnessChannel set to none or left unspecified.\n"},
        {"-inputs a.png -roughnessChannel a",
         "Error: -roughnessChannel set to [r/g/b/a] but -normalMapFile[s] option not specified.\n"},
        {"-inputs a.png -numMipmaps", "Error: Missing argument for the -numMipmaps option\n"},
        {"-inputs a.png -numMipmaps -3", "Error: Invalid argument for the -numMipmaps option specified.\n"},
        {"-inputs a.png -downScaleFactor nan", "Error: Invalid argument for the -downScaleFactor option specified.\n"},
        {"-inputs a.png -downScaleFactor 1e39", "Error: Invalid argument for the -downScaleFactor option specified.\n"},
        // The list would have kept the top level of the textures it names.
        {"-inputs a.png -skipFirstMipmap -skipMipsExcludePaths 'keep.txt;'", "Error: Can't open file 'keep.txt'.\n"},
    };
    for (const ErrorCase& item : kCases) {
        SCOPED_TRACE(item.arguments);
        RunResult result = run(item.arguments);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err, item.message);
        EXPECT_EQ(result.out, "");
    }
    // A directory target would have been a hidden file named ".dds" inside it, a
    // device's a file beside it.
    RunResult folder = run("-inputs a.png -targetFile out/");
    EXPECT_EQ(folder.exitCode, 1);
    EXPECT_EQ(folder.err, "Error: The -targetFile option names a directory, not a file: " + work + "/out\n");
    ASSERT_TRUE(batch_testing::makeFifo(work + "/pipe.dds"));
    RunResult pipe = run("-inputs a.png -targetFile pipe");
    EXPECT_EQ(pipe.exitCode, 1);
    EXPECT_EQ(pipe.err, "Error: The -targetFile option names a device or pipe, not a file: " + work + "/pipe.dds\n");
    std::string files;
    runCommand("cd " + shellQuote(work) + " && find . | sort", &files);
    EXPECT_EQ(files, ".\n./a.png\n./pipe.dds\n");
}

// The run takes its arguments as bytes; the framework never sees them, so it
// does not warn that one which is not UTF-8 "will be ignored".
TEST_F(BatchBinary, AnArgumentThatIsNotUtf8IsUsedWithoutAWarning)
{
    const std::string name = "r\xff\xfek.png";
    ASSERT_TRUE(writePng(work + "/" + name, 4, 4, 3));
    RunResult result = run("-inputs " + shellQuote(name) + " -disableCacheServer -silent");
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(lines(result.out).back(), "Operation completed with no errors.");
    EXPECT_EQ(listing(), "./r\xff\xfek.dds\n./" + name + "\n");
}

TEST_F(BatchBinary, NothingToDoExitsWithZero)
{
    ASSERT_TRUE(writeText(work + "/notes.txt", "x"));
    RunResult result = run("-inputs . -recursive");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "Operation completed with no errors.\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(logFile(), "Operation completed with no errors.\r\n");
}

TEST_F(BatchBinary, PrintNonGeneratedListsForeignTargetsAndConvertsNothing)
{
    ASSERT_TRUE(writePng(work + "/a.png", 4, 4, 3));
    ASSERT_TRUE(writePng(work + "/b.png", 4, 4, 3));
    ASSERT_TRUE(writeTexture(work + "/a.ast", 4, 4, 0, false));
    ASSERT_TRUE(writeTexture(work + "/b.ast", 4, 4, 0, true));
    ASSERT_TRUE(writeTexture(work + "/a.dds", 4, 4, 0, false));
    const std::string before = listing();
    RunResult result = run("-inputs . -arch astc -printNonGenerated");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "List of non-generated target files:\n" + work +
                              "/a.ast\n"
                              "Operation completed with no errors.\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(listing(), before);
}

// A DDS file of another tool is kept whatever its pixel format, listed by
// -printNonGenerated and replaced only with -overwriteNonGenerated; a file that
// only bears the name is replaced with a warning.
TEST_F(BatchBinary, TexturesOfOtherToolsAreKeptListedAndReplacedOnlyWhenAsked)
{
    const std::vector<testing_support::ForeignDdsFormat>& formats = testing_support::foreignDdsFormats();
    std::vector<std::string> foreign;
    std::vector<std::vector<uint8_t>> bytes;
    for (size_t i = 0; i < formats.size(); ++i) {
        const std::string name = "f" + std::to_string(i);
        ASSERT_TRUE(writePng(work + "/" + name + ".png", 8, 4, 3));
        bytes.push_back(testing_support::foreignDdsFile(formats[i], 8, 4));
        foreign.push_back(work + "/" + name + ".dds");
        ASSERT_TRUE(testing_support::writeFile(foreign.back(), bytes.back().data(), bytes.back().size()));
    }
    ASSERT_TRUE(writePng(work + "/junk.png", 8, 4, 3));
    ASSERT_TRUE(writeText(work + "/junk.dds", std::string(300, 'j')));
    // Every source older than the targets, as in a tree checked out long ago.
    ASSERT_EQ(runCommand("cd " + shellQuote(work) + " && touch -d 2020-01-01 *.png"), 0);
    batch_testing::registerNativeLoader();
    const auto ours = [](const std::string& path) {
        bool generated = false;
        uint8_t hash[16];
        return readTextureHashInfo(path, 1, generated, hash) && generated;
    };
    // The targets each warning line is tagged with.
    const auto warnedTargets = [](const std::string& out, const std::string& warning) {
        std::vector<std::string> targets;
        for (const std::string& line : lines(out)) {
            const size_t tag = line.rfind(" [");
            if (line.find(warning) != std::string::npos && tag != std::string::npos && line.back() == ']')
                targets.push_back(line.substr(tag + 2, line.size() - tag - 3));
        }
        std::sort(targets.begin(), targets.end());
        return targets;
    };

    RunResult kept = run("-inputs . -disableCacheServer");
    EXPECT_EQ(kept.exitCode, 0) << kept.err;
    EXPECT_EQ(kept.err, "");
    EXPECT_EQ(lines(kept.out).back(), "Operation completed with no errors.");
    EXPECT_EQ(warnedTargets(kept.out, "Warning: skipping conversion to prevent overwriting non-generated target file."),
              foreign);
    const std::string junk = work + "/junk.dds";
    EXPECT_EQ(warnedTargets(kept.out, "Warning: The target file '" + junk + "' is not a texture and will be replaced."),
              std::vector<std::string>{junk});
    for (size_t i = 0; i < foreign.size(); ++i) {
        SCOPED_TRACE(formats[i].name);
        std::vector<uint8_t> now;
        ASSERT_TRUE(testing_support::readFile(foreign[i], now));
        EXPECT_EQ(now, bytes[i]);
    }
    EXPECT_TRUE(ours(work + "/junk.dds"));

    RunResult listed = run("-inputs . -printNonGenerated");
    EXPECT_EQ(listed.exitCode, 0);
    std::string list = "List of non-generated target files:\n";
    for (const std::string& path : foreign)
        list += path + "\n";
    EXPECT_EQ(listed.out, list + "Operation completed with no errors.\n");
    EXPECT_EQ(listed.err, "");

    // Replaced once the sources are newer (an older source leaves any texture up to date by time).
    ASSERT_EQ(runCommand("cd " + shellQuote(work) + " && touch -d '+10 seconds' *.png"), 0);
    RunResult replaced = run("-inputs . -disableCacheServer -overwriteNonGenerated");
    EXPECT_EQ(replaced.exitCode, 0) << replaced.err;
    EXPECT_EQ(replaced.err, "");
    EXPECT_EQ(lines(replaced.out).back(), "Operation completed with no errors.");
    for (size_t i = 0; i < foreign.size(); ++i)
        EXPECT_TRUE(ours(foreign[i])) << formats[i].name;
}

// A texture of another tool that this user may not read, in a folder others
// write as well: its texture fails with the reason, the file stays as it is,
// and the listing of other tools' targets says it could not read it.
TEST_F(BatchBinary, ATargetThatCannotBeReadFailsItsTextureAndStays)
{
    ASSERT_TRUE(writePng(work + "/a.png", 8, 4, 3));
    const std::string target = work + "/a.dds";
    const std::vector<uint8_t> bytes =
        testing_support::foreignDdsFile(testing_support::foreignDdsFormats().front(), 8, 4);
    ASSERT_TRUE(testing_support::writeFile(target, bytes.data(), bytes.size()));
    ASSERT_EQ(runCommand("touch -d 2020-01-01 " + shellQuote(work + "/a.png")), 0);
    std::string user;
    if (geteuid() == 0) {
        // Root reads any file: the program runs as another user, as in a shared folder.
        ASSERT_EQ(chmod(root.c_str(), 0755), 0);
        ASSERT_EQ(chmod((root + "/bin").c_str(), 0777), 0);
        ASSERT_EQ(chmod(work.c_str(), 0777), 0);
        ASSERT_EQ(chmod(target.c_str(), 0600), 0);
        user = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    } else {
        ASSERT_EQ(chmod(target.c_str(), 0), 0);
    }
    const std::string error = "Error: Can't read the target file '" + target + "' (Permission denied).";
    for (const char* arguments : {"-inputs a.png -disableCacheServer", "-inputs . -disableCacheServer",
                                  "-inputs . -disableCacheServer -overwriteNonGenerated -ignoreTimestamp"}) {
        SCOPED_TRACE(arguments);
        RunResult result = program.run(work, user + "../bin/glimmark " + arguments, root);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(lines(result.out).back(), "Operation completed with errors (check the log file).");
        // The one line of the worker that converted it.
        EXPECT_EQ(result.err, "    1: " + error + " [" + target + "]\n");
        std::vector<uint8_t> now;
        ASSERT_TRUE(testing_support::readFile(target, now));
        EXPECT_EQ(now, bytes);
        EXPECT_EQ(listing(), "./a.dds\n./a.png\n");
    }
    RunResult listed = program.run(work, user + "../bin/glimmark -inputs . -printNonGenerated", root);
    EXPECT_EQ(listed.exitCode, 1);
    EXPECT_EQ(listed.out,
              "List of non-generated target files:\nOperation completed with errors (check the log file).\n");
    EXPECT_EQ(listed.err, error + "\n");
}

// A target of ours whose fixed header no reader takes is rewritten with one
// warning, and the run ends without errors: the probe says nothing else.
TEST_F(BatchBinary, ATargetOfOursWithADamagedHeaderIsRewrittenWithOneWarning)
{
    ASSERT_TRUE(writePng(work + "/a.png", 8, 4, 3));
    ASSERT_EQ(runCommand("touch -d 2020-01-01 " + shellQuote(work + "/a.png")), 0);
    RunResult first = run("-inputs a.png -disableCacheServer");
    ASSERT_EQ(first.exitCode, 0) << first.err;
    const std::string target = work + "/a.dds";
    std::vector<uint8_t> written;
    ASSERT_TRUE(testing_support::readFile(target, written));
    std::vector<uint8_t> damaged = written;
    damaged[84] ^= 0xFF;  // the FourCC: no format a reader takes
    ASSERT_TRUE(testing_support::writeFile(target, damaged.data(), damaged.size()));

    RunResult again = run("-inputs a.png -disableCacheServer");
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_EQ(again.err, "");
    const std::vector<std::string> out = lines(again.out);
    ASSERT_EQ(out.size(), 4u) << again.out;
    EXPECT_EQ(out[0].rfind("maxThreadCount = ", 0), 0u);
    EXPECT_EQ(out[1], "    1: Conversion in progress. [" + target + "]");
    EXPECT_EQ(out[2],
              "    1: Warning: The target file '" + target + "' is damaged and will be rewritten. [" + target + "]");
    EXPECT_EQ(out[3], "Operation completed with no errors.");
    std::vector<uint8_t> now;
    ASSERT_TRUE(testing_support::readFile(target, now));
    EXPECT_EQ(now, written);
}

TEST_F(BatchBinary, AnUnusableDdsFileStopsEveryAstcConversion)
{
    ASSERT_TRUE(writePng(work + "/good.png", 4, 8, 3));
    ASSERT_TRUE(writePng(work + "/rock.png", 4, 8, 3));
    ASSERT_TRUE(writeTexture(work + "/rock.dds", 4, 16, 0));
    const std::string before = listing();
    RunResult result = run("-inputs . -arch astc");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "Operation completed with errors (check the log file).\n");
    EXPECT_EQ(result.err, "Error: Source file (" + work + "/rock.png) has smaller height than DDS file\n");
    EXPECT_EQ(listing(), before);
}

// Broken sources fail in the conversion: every line a worker writes carries
// its number and its target, on the console and in the log file alike.
TEST_F(BatchBinary, FailedTexturesReportOnTheirWorkersLines)
{
    for (const char* name : {"a.png", "b.png", "c.png"})
        ASSERT_TRUE(writeText(work + "/" + name, "not a png"));
    RunResult result = run("-inputs . -disableCacheServer");
    EXPECT_EQ(result.exitCode, 1);
    std::vector<std::string> out = lines(result.out);
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out.front(), "Performing 3 texture conversions.");
    EXPECT_EQ(out[1].rfind("maxThreadCount = ", 0), 0u);
    EXPECT_EQ(out.back(), "Operation completed with errors (check the log file).");
    // Whatever a worker says on the console between them is tagged too.
    for (size_t i = 2; i + 1 < out.size(); ++i) {
        EXPECT_EQ(out[i].substr(5, 2), ": ") << out[i];
        EXPECT_EQ(out[i].back(), ']') << out[i];
    }
    std::vector<std::string> errors = lines(result.err);
    ASSERT_GE(errors.size(), 3u);
    std::vector<bool> seen(3, false);
    for (const std::string& line : errors) {
        SCOPED_TRACE(line);
        ASSERT_GE(line.size(), 7u);
        EXPECT_EQ(line.substr(5, 2), ": ");
        const int number = atoi(line.substr(0, 5).c_str());
        EXPECT_GE(number, 1);
        EXPECT_LE(number, 3);
        EXPECT_EQ(line.substr(7, 6) == "Error:" || line.substr(7, 8) == "Warning:", true);
        const size_t tag = line.rfind(" [" + work + "/");
        ASSERT_NE(tag, std::string::npos);
        const std::string target = line.substr(tag + 2 + work.size() + 1);
        ASSERT_EQ(target.size(), 6u);
        EXPECT_EQ(target.substr(1), ".dds]");
        seen[size_t(target[0] - 'a')] = true;
    }
    EXPECT_EQ(seen, std::vector<bool>(3, true));
    // The same lines, console and error stream together, in the log file.
    std::string log = logFile();
    for (const std::string& line : errors)
        EXPECT_NE(log.find(line + "\r\n"), std::string::npos) << line;
    EXPECT_EQ(listing(), "./a.png\n./b.png\n./c.png\n");
}

// A texture converted in place would replace its own source, and the next run
// would read the converted file as its source.
TEST_F(BatchBinary, ATargetThatIsItsOwnSourceIsRefusedAndTheSourceKept)
{
    ASSERT_TRUE(writeTexture(work + "/x.dds", 8, 8, 0, true));
    const std::string before = readFileText(work + "/x.dds");
    for (int runs = 0; runs < 2; ++runs) {
        SCOPED_TRACE(runs);
        RunResult result = run("-sourceFiles x.dds -targetFile x.dds -format bc7 -ignoreTimestamp -disableCacheServer");
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_NE(result.err.find("Error: The target file '" + work + "/x.dds' is the input file '" + work +
                                  "/x.dds' (the same file on disk); it is not written."),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(readFileText(work + "/x.dds"), before);
        EXPECT_EQ(listing(), "./x.dds\n");
    }
}

TEST_F(BatchBinary, AbortOnErrorSingleThreadedConvertsNoFurtherTexture)
{
    for (const char* name : {"a.png", "b.png", "c.png"})
        ASSERT_TRUE(writeText(work + "/" + name, "not a png"));
    RunResult result = run("-inputs . -singleThreaded -abortOnError -disableCacheServer");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(lines(result.out).back(), "Operation aborted due to fatal errors.");
    // Only the first texture was tried: the main thread's lines carry its tag, no number.
    for (const std::string& line : lines(result.err))
        EXPECT_EQ(line.substr(line.size() - work.size() - 9), " [" + work + "/a.dds]") << line;
    EXPECT_FALSE(result.err.empty());
}

// Metadata files written on Windows name their sources in another case, in
// many folders: under a small descriptor limit, alone or with the pool, every
// texture converts.
TEST_F(BatchBinary, SourcesInAnotherCaseConvertUnderASmallDescriptorLimit)
{
    constexpr int kFolders = 100;
    for (int i = 0; i < kFolders; ++i) {
        const std::string folder = work + "/d" + std::to_string(i);
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        ASSERT_TRUE(writePng(folder + "/img.png", 4, 4, 3));
        ASSERT_TRUE(writeText(folder + "/t.mxm", "<metadata><images><image name=\"IMG.PNG\"/></images></metadata>"));
    }
    struct Case {
        const char* limit;
        const char* arguments;
    } cases[] = {
        {"12", "-singleThreaded"},
        {"16", "-singleThreaded"},
        {"16", ""},
        {"32", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("limit ") + c.limit + " " + c.arguments);
        ASSERT_EQ(runCommand("cd " + shellQuote(work) + " && rm -f d*/t.dds"), 0);
        RunResult result = program.run(work,
                                       std::string("prlimit --nofile=") + c.limit + ":" + c.limit +
                                           " ../bin/glimmark -inputs . -recursive -disableCacheServer " + c.arguments,
                                       root);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err.find("Error: "), std::string::npos) << result.err;
        std::string targets;
        runCommand("cd " + shellQuote(work) + " && ls d*/t.dds | wc -l", &targets);
        EXPECT_EQ(targets, std::to_string(kFolders) + "\n");
    }
}

TEST_F(BatchBinary, PathOnlyModeSummarisesInTheMessageBox)
{
    ASSERT_TRUE(writeText(work + "/notes.txt", "x"));
    RunResult quiet = run(".");
    EXPECT_EQ(quiet.exitCode, 0);
    EXPECT_EQ(quiet.out, "Glimmark: Operation completed with no errors\n");

    ASSERT_TRUE(writeText(work + "/sub/broken.png", "not a png"));
    RunResult failed = run("sub\\\\broken.png");
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_EQ(lines(failed.out).back(), "Glimmark: Operation completed with errors (check the log file)");
    // The backslash became a separator: the texture was found and tried.
    EXPECT_NE(failed.err.find("[sub/broken.dds]"), std::string::npos) << failed.err;
}

// An RGBA PNG of every grey of its depth in turn, alpha the same as the grey:
// texel v is (v, v, v, v); 16 x 16 texels of 8 bits or 256 x 256 of 16.
bool writeGreyRampPng(const std::string& path, bool sixteenBits)
{
    ImageDescriptor image;
    image.width = image.height = sixteenBits ? 256 : 16;
    image.channels = 4;
    image.format = ImageFormat::RGBA;
    image.dataType = sixteenBits ? ImageDataType::UNSIGNED_SHORT : ImageDataType::UNSIGNED_BYTE;
    const uint32_t count = image.width * image.height;
    const uint32_t size = sixteenBits ? 2 : 1;
    image.dataSize = count * 4 * size;
    image.data.reset(new uint8_t[image.dataSize]);
    for (uint32_t v = 0; v < count; ++v) {
        for (uint32_t c = 0; c < 4; ++c) {
            const uint16_t value = uint16_t(v);  // little-endian
            std::memcpy(&image.data[(v * 4 + c) * size], &value, size);
        }
    }
    return saveImageFile(path, image);
}

// Level 0 of a single-level DDS target, behind its legacy or extended header.
std::vector<uint8_t> ddsLevel0(const std::string& path)
{
    std::vector<uint8_t> file;
    if (!testing_support::readFile(path, file) || file.size() < 148)
        return {};
    const size_t start = std::memcmp(&file[84], "DX10", 4) == 0 ? 148 : 128;
    return std::vector<uint8_t>(file.begin() + long(start), file.end());
}

// "_diffuse" sources are sRGB: decoded to linear, then encoded again for
// storage. Stored in their own depth they come back as they went in; a 16-bit
// grey v stored in a byte lands on the nearest, v / 257 rounded (which never
// ends in exactly .5); white is exactly 1.0 in half and float targets.
TEST_F(BatchBinary, SrgbSourcesComeBackAsTheyWentIn)
{
    ASSERT_TRUE(writeGreyRampPng(work + "/ramp8_diffuse.png", false));
    ASSERT_TRUE(writeGreyRampPng(work + "/ramp16_diffuse.png", true));
    struct ByteCase {
        const char* source;
        uint32_t greys;
        uint32_t (*expected)(uint32_t grey);
    };
    const ByteCase byteCases[] = {{"ramp8_diffuse", 256, [](uint32_t v) { return v; }},
                                  {"ramp16_diffuse", 65536, [](uint32_t v) { return (v + 128) / 257; }}};
    for (const ByteCase& c : byteCases) {
        SCOPED_TRACE(c.source);
        RunResult result =
            run(std::string("-inputs ") + c.source + ".png -format rgba32 -numMipmaps 0 -disableCacheServer -silent");
        ASSERT_EQ(result.exitCode, 0) << result.err;
        const std::vector<uint8_t> stored = ddsLevel0(work + "/" + c.source + ".dds");
        ASSERT_EQ(stored.size(), c.greys * 4);
        std::string wrong;
        uint32_t wrongComponents = 0;
        for (uint32_t i = 0; i < c.greys * 4; ++i) {
            if (stored[i] != c.expected(i / 4) && wrongComponents++ % 4 == 0 && wrongComponents < 32)
                wrong += " " + std::to_string(i / 4) + "->" + std::to_string(stored[i]);
        }
        EXPECT_EQ(wrongComponents, 0u) << "grey->stored:" << wrong;
    }

    struct FloatCase {
        const char* format;
        size_t componentSize;
        std::vector<uint8_t> one;  // little-endian 1.0
    };
    const FloatCase floatCases[] = {{"rgba64f", 2, {0x00, 0x3C}}, {"rgba128f", 4, {0x00, 0x00, 0x80, 0x3F}}};
    for (const FloatCase& c : floatCases) {
        SCOPED_TRACE(c.format);
        const std::string target = std::string(c.format) + ".dds";
        RunResult result = run("-inputs ramp8_diffuse.png -targetFile " + target + " -format " + c.format +
                               " -numMipmaps 0 -disableCacheServer -silent");
        ASSERT_EQ(result.exitCode, 0) << result.err;
        const std::vector<uint8_t> level = ddsLevel0(work + "/" + target);
        ASSERT_EQ(level.size(), 256 * 4 * c.componentSize);
        const size_t texelSize = 4 * c.componentSize;
        std::vector<uint8_t> white;
        for (int component = 0; component < 4; ++component)
            white.insert(white.end(), c.one.begin(), c.one.end());
        EXPECT_EQ(std::vector<uint8_t>(level.end() - long(texelSize), level.end()), white);
        EXPECT_EQ(std::vector<uint8_t>(level.begin(), level.begin() + long(texelSize)),
                  std::vector<uint8_t>(texelSize, 0));
    }
}

}  // namespace

// ---- Runs that convert ----------------------------------------------------

class BatchConversion : public BatchBinary {
protected:
    void SetUp() override
    {
        BatchBinary::SetUp();
        // The sources only: targets a run of the samples left there stay out.
        // Dated well before the runs: on a file system that keeps whole seconds
        // a target written in its source's second is current only by its hash.
        const std::string samples = shellQuote(std::string(GLIMMARK_SOURCE_DIR) + "/samples") + "/";
        const std::string copy = shellQuote(work + "/samples");
        ASSERT_EQ(runCommand("mkdir " + copy + " && cp " + samples + "*.png " + samples + "*.hdr " + samples +
                             "*.mxm " + copy + " && touch -d '-100 seconds' " + copy + "/*"),
                  0);
    }

    // "name: format WxH levels" for every DDS file below work/<folder>, read by
    // Pillow (BC4 under the legacy header Pillow knows), with the RGB PSNR of
    // the top level against the PNG source of the same name where there is one.
    std::string readBack(const std::string& folder)
    {
        const std::string script = root + "/read_back.py";
        EXPECT_TRUE(writeText(script, R"(
import glob, io, math, os, struct, sys
import numpy as np
from PIL import Image
FORMATS = {b'DXT1': 'BC1', b'DXT5': 'BC3', 80: 'BC4', 83: 'BC5', 95: 'BC6H', 98: 'BC7'}
for path in sorted(glob.glob(os.path.join(sys.argv[1], '*.dds'))):
    data = open(path, 'rb').read()
    height, width, _, _, levels = struct.unpack('<5I', data[12:32])
    fourcc = data[84:88]
    key = struct.unpack('<I', data[128:132])[0] if fourcc == b'DX10' else fourcc
    name = FORMATS.get(key, str(key))
    if name == 'BC4':  # level 0 again under the legacy header
        header = bytearray(data[:128])
        header[84:88] = b'ATI1'
        data = bytes(header) + data[148:148 + max(1, width // 4) * max(1, height // 4) * 8]
    image = Image.open(io.BytesIO(data))
    image.load()
    line = '%s: %s %dx%d %d levels' % (os.path.basename(path), name, image.size[0], image.size[1], levels)
    source = path[:-4] + '.png'
    if os.path.exists(source) and name in ('BC1', 'BC3', 'BC7'):
        a = np.asarray(Image.open(source).convert('RGB'), dtype=np.float64)
        b = np.asarray(image.convert('RGB'), dtype=np.float64)
        mse = np.mean((a - b) ** 2)
        line += ' psnr %d' % int(10 * math.log10(255.0 ** 2 / mse)) if mse > 0 else ' psnr inf'
    print(line)
)"));
        std::string output;
        EXPECT_EQ(runCommand(std::string(testing_support::kPython) + " " + shellQuote(script) + " " +
                                 shellQuote(work + "/" + folder),
                             &output),
                  0)
            << output;
        return output;
    }

    std::string fileState(const std::string& path)
    {
        std::string state;
        runCommand("stat -c '%i %Y %s' " + shellQuote(path), &state);
        return state;
    }
};

// The PSNR of each colour texture is cut to whole decibels and must reach a floor.
int psnrOf(const std::string& listing, const std::string& name)
{
    const size_t line = listing.find(name + ":");
    const size_t psnr = listing.find(" psnr ", line);
    if (line == std::string::npos || psnr == std::string::npos || psnr > listing.find('\n', line))
        return -1;
    return atoi(listing.c_str() + psnr + 6);
}

TEST_F(BatchConversion, SamplesConvertAndPillowReadsEveryTarget)
{
    RunResult result = run("-inputs samples -disableCacheServer");
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(lines(result.out).back(), "Operation completed with no errors.");
    std::string listing = readBack("samples");
    for (const char* expected :
         {"brick_diffuse.dds: BC1 128x128 ", "brick_normal.dds: BC1 128x128 ", "leaf_alpha.dds: BC4 64x64 ",
          "metal_normal.dds: BC1 128x128 ", "metal_specular.dds: BC1 128x128 ", "rock.dds: BC3 64x64 5 levels",
          "sky.dds: BC6H 64x32 "})
        EXPECT_NE(listing.find(expected), std::string::npos) << expected << "\n" << listing;
    EXPECT_EQ(lines(listing).size(), 7u) << listing;
    EXPECT_GE(psnrOf(listing, "brick_diffuse.dds"), 28) << listing;
    EXPECT_GE(psnrOf(listing, "rock.dds"), 28) << listing;
}

TEST_F(BatchConversion, SingleThreadedAndPoolWriteIdenticalTargets)
{
    ASSERT_EQ(runCommand("cp -r " + shellQuote(work + "/samples") + " " + shellQuote(work + "/again")), 0);
    ASSERT_TRUE(writePng(work + "/samples/wide_diffuse.png", 64, 32, 4));
    ASSERT_TRUE(writePng(work + "/again/wide_diffuse.png", 64, 32, 4));
    RunResult single = run("-inputs samples -singleThreaded -disableCacheServer -silent");
    RunResult pool = run("-inputs again -disableCacheServer -silent");
    EXPECT_EQ(single.exitCode, 0) << single.err;
    EXPECT_EQ(pool.exitCode, 0) << pool.err;
    std::string differences;
    EXPECT_EQ(runCommand("cd " + shellQuote(work) +
                             " && for f in samples/*.dds; do cmp \"$f\" \"again/${f#samples/}\"; "
                             "done && ls samples/*.dds | wc -l",
                         &differences),
              0);
    EXPECT_EQ(differences, "8\n");
}

TEST_F(BatchConversion, AFailingTextureFailsTheRunButNotTheOthers)
{
    ASSERT_TRUE(writeText(work + "/samples/broken.png", "not a png"));
    RunResult result = run("-inputs samples -disableCacheServer -silent");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(lines(result.out).back(), "Operation completed with errors (check the log file).");
    std::string targets;
    runCommand("cd " + shellQuote(work + "/samples") + " && ls *.dds", &targets);
    EXPECT_EQ(targets,
              "brick_diffuse.dds\nbrick_normal.dds\nleaf_alpha.dds\nmetal_normal.dds\n"
              "metal_specular.dds\nrock.dds\nsky.dds\n");

    // With -abortOnError, one at a time in job order (metadata jobs first), nothing after the failure.
    ASSERT_EQ(runCommand("cd " + shellQuote(work + "/samples") + " && rm *.dds"), 0);
    result = run("-inputs samples -disableCacheServer -silent -singleThreaded -abortOnError");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(lines(result.out).back(), "Operation aborted due to fatal errors.");
    targets.clear();
    runCommand("cd " + shellQuote(work + "/samples") + " && ls *.dds", &targets);
    EXPECT_EQ(targets, "brick_diffuse.dds\nbrick_normal.dds\nrock.dds\nsky.dds\n");
}

// rock.mxm asks for BC3: with the file cut short the texture fails instead of
// becoming BC7 by its source name, and the run says so.
TEST_F(BatchConversion, AMetadataFileCutShortFailsItsTexture)
{
    const std::string metadata = work + "/samples/rock.mxm";
    const std::string whole = readFileText(metadata);
    ASSERT_NE(whole.find("<format>bc3</format>"), std::string::npos);
    ASSERT_TRUE(writeText(metadata, whole.substr(0, whole.find("</format>"))));
    RunResult result = run("-inputs samples/rock.png -disableCacheServer -silent");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(lines(result.out).back(), "Operation completed with errors (check the log file).");
    std::vector<std::string> errors = lines(result.err);
    ASSERT_EQ(errors.size(), 2u) << result.err;
    EXPECT_EQ(errors[0].rfind("Error: " + metadata + ". ", 0), 0u) << errors[0];
    EXPECT_EQ(errors[1], "Error: Failed to load metadata file: " + metadata + " (it is not well-formed XML).");
    EXPECT_EQ(readBack("samples"), "");

    ASSERT_TRUE(writeText(metadata, whole));
    result = run("-inputs samples/rock.png -disableCacheServer -silent");
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(readBack("samples").find("rock.dds: BC3 64x64 5 levels"), std::string::npos);
}

TEST_F(BatchConversion, ARerunWithEveryTargetUpToDateConvertsNothing)
{
    RunResult first = run("-inputs samples -disableCacheServer -silent");
    ASSERT_EQ(first.exitCode, 0) << first.err;
    const std::vector<std::string> names = {"brick_diffuse",  "brick_normal", "leaf_alpha", "metal_normal",
                                            "metal_specular", "rock",         "sky"};
    std::vector<std::string> before;
    for (const std::string& name : names)
        before.push_back(fileState(work + "/samples/" + name + ".dds"));
    RunResult again = run("-inputs samples -disableCacheServer -silent");
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(lines(again.out).back(), "Operation completed with no errors.");
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(fileState(work + "/samples/" + names[i] + ".dds"), before[i]) << names[i];
}

// A metadata file or an associated normal map edited after the run converts its
// texture again; a target older than its unchanged source is not written but
// given the time of now.
TEST_F(BatchConversion, EditedSettingsAndNormalMapsConvertTheirTexturesAgain)
{
    RunResult first = run("-inputs samples -disableCacheServer -silent");
    ASSERT_EQ(first.exitCode, 0) << first.err;
    const std::string samples = work + "/samples/";
    ASSERT_NE(readBack("samples").find("rock.dds: BC3 64x64 5 levels"), std::string::npos);
    const std::string specular = fileState(samples + "metal_specular.dds");

    ASSERT_TRUE(writeText(samples + "rock.mxm",
                          "<metadata><srgb>true</srgb><format>bc7</format>"
                          "<numMipmaps>4</numMipmaps></metadata>"));
    ASSERT_TRUE(writePng(samples + "metal_normal.png", 128, 128, 3));
    // Later than the targets by whole seconds, whatever the clock's steps; the
    // brick texture older than its unchanged source.
    ASSERT_EQ(runCommand("cd " + shellQuote(samples) +
                         " && touch -r rock.dds -d '+2 seconds' rock.mxm"
                         " && touch -r metal_specular.dds -d '+2 seconds' metal_normal.png"
                         " && touch -d '-200 seconds' brick_diffuse.dds"),
              0);
    const std::string aged = fileState(samples + "brick_diffuse.dds");
    RunResult again = run("-inputs samples -disableCacheServer -silent");
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(lines(again.out).back(), "Operation completed with no errors.");
    EXPECT_NE(readBack("samples").find("rock.dds: BC7 64x64 5 levels"), std::string::npos);
    EXPECT_NE(fileState(samples + "metal_specular.dds"), specular);
    // The same file, given the time of now.
    const std::string touched = fileState(samples + "brick_diffuse.dds");
    EXPECT_EQ(touched.substr(0, touched.find(' ')), aged.substr(0, aged.find(' ')));
    EXPECT_NE(touched, aged);
}

TEST_F(BatchConversion, AstcTexturesFollowTheDdsTexturesBesideThem)
{
    RunResult dds = run("-inputs samples -disableCacheServer -silent");
    ASSERT_EQ(dds.exitCode, 0) << dds.err;
    RunResult astc = run("-inputs samples -arch astc -disableCacheServer -silent");
    EXPECT_EQ(astc.exitCode, 0) << astc.err;
    batch_testing::registerNativeLoader();
    for (const char* name : {"brick_diffuse", "leaf_alpha", "rock"}) {
        SCOPED_TRACE(name);
        LoadedImage ddsImage = loadImageFile(work + "/samples/" + name + ".dds", false);
        LoadedImage astcImage = loadImageFile(work + "/samples/" + name + ".ast", false);
        ASSERT_TRUE(ddsImage.ownsData() && astcImage.ownsData());
        // Same size (the alpha mask downscaled alike) and the same levels.
        EXPECT_EQ(astcImage.width, ddsImage.width);
        EXPECT_EQ(astcImage.height, ddsImage.height);
        EXPECT_EQ(astcImage.mipCount, ddsImage.mipCount);
    }
}

// The batch run over a recording conversion: which jobs are built, in which
// order, with which settings, and what the run makes of their results.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/glimmark/batch/batch_run.h"
#include "app/glimmark/batch/worker_pool.h"
#include "app/glimmark/convert/texture_cache_client.h"
#include "app/glimmark/convert/texture_conversion.h"
#include "base/2d/image_file.h"
#include "base/io/file.h"
#include "base/io/file_util.h"
#include "base/log/log_sinks.h"
#include "base/platform/os_file.h"
#include "batch_test_util.h"
#include "support/https_test_server.h"
#include "support/test_support.h"

namespace {

using batch_testing::Arguments;
using batch_testing::makeFifo;
using batch_testing::realPath;
using batch_testing::WorkingDirectory;
using batch_testing::writePng;
using batch_testing::writeText;
using batch_testing::writeTexture;
using testing_support::CapturingLogSink;
using testing_support::HttpsTestServer;
using testing_support::runCommand;
using testing_support::shellQuote;
using testing_support::Stopwatch;
using testing_support::TempDir;

const bool nativeLoaderRegistered = batch_testing::registerNativeLoader();

class BatchRun : public ::testing::Test {
protected:
    BatchRun() : cwd(dir.path()), root(realPath(dir.path()))
    {
        run.convert = [this](TextureJob& job, bool) {
            std::lock_guard<std::mutex> guard(lock);
            converted.push_back(job);
            return failing.count(relative(job.targetFile)) == 0;
        };
    }

    struct Outcome {
        bool accepted = false;
        bool result = false;
        bool showDialogs = false;
        std::string log;
        std::string err;
    };

    Outcome runBatch(const std::vector<std::string>& arguments, const std::string& filter = "")
    {
        Outcome outcome;
        Arguments list(arguments);
        CapturingLogSink log;
        testing::internal::CaptureStderr();
        outcome.accepted = runBatchJobs(run, list.list(), filter, outcome.result, outcome.showDialogs);
        outcome.err = testing::internal::GetCapturedStderr();
        outcome.log = log.all();
        return outcome;
    }

    std::string relative(const std::string& path) const
    {
        return path.compare(0, root.size() + 1, root + "/") == 0 ? path.substr(root.size() + 1) : path;
    }

    // The converted jobs as "target <- sources", in conversion order.
    std::vector<std::string> convertedJobs() const
    {
        std::vector<std::string> lines;
        for (const TextureJob& job : converted) {
            std::string line = relative(job.targetFile) + " <-";
            for (const std::string& source : job.sourceFiles)
                line += " " + relative(source);
            lines.push_back(line);
        }
        return lines;
    }

    const TextureJob* convertedJob(const std::string& target) const
    {
        for (const TextureJob& job : converted) {
            if (relative(job.targetFile) == target)
                return &job;
        }
        return nullptr;
    }

    // A folder of its own below top for row i of a table: the working directory
    // while the result lives, and the root of the paths.
    std::unique_ptr<WorkingDirectory> enterCaseFolder(const std::string& top, size_t i)
    {
        const std::string folder = top + "/case" + std::to_string(i);
        if (!batch_testing::makeDirectory(folder))
            return nullptr;
        root = folder;
        return std::make_unique<WorkingDirectory>(folder);
    }

    void png(const std::string& name, uint32_t height = 8) { ASSERT_TRUE(writePng(root + "/" + name, 4, height, 3)); }

    TempDir dir;
    WorkingDirectory cwd;
    std::string root;
    ConversionRun run;
    std::mutex lock;
    std::vector<TextureJob> converted;
    std::set<std::string> failing;
};

TEST_F(BatchRun, ADirectoryScanBuildsMetadataJobsThenDefaultJobsWithTheFilter)
{
    png("a_diffuse.png");
    png("b.png");
    png("b_uncompressed.dds");
    png("old/c.png");
    png("sub/d_normal.png");
    png("sub/e.png");
    ASSERT_TRUE(writeText(root + "/sub/e.mxm", "<metadata><srgb>true</srgb><format>bc1</format></metadata>"));
    ASSERT_TRUE(writeText(root + "/lost.dds", "x"));
    Outcome outcome = runBatch({"-inputs", ".", "-recursive", "-singleThreaded"}, " ; /old ;");
    ASSERT_TRUE(outcome.accepted);
    EXPECT_TRUE(outcome.result);
    EXPECT_FALSE(outcome.showDialogs);
    EXPECT_EQ(convertedJobs(),
              (std::vector<std::string>{"sub/e.dds <- sub/e.png", "a_diffuse.dds <- a_diffuse.png",
                                        "b.dds <- b_uncompressed.dds", "sub/d_normal.dds <- sub/d_normal.png"}));
    EXPECT_EQ(outcome.log, "Warning: The source image " + root +
                               "/b.png exists with a different (preferred) file ending, skipping.\n"
                               "Warning: No meta or source file found for image " +
                               root + "/lost.dds, skipping.\nPerforming 4 texture conversions.\n");
    EXPECT_TRUE(convertedJob("sub/e.dds")->srgb);
    EXPECT_EQ(convertedJob("sub/e.dds")->format, 1);
    EXPECT_TRUE(convertedJob("a_diffuse.dds")->srgb);
    EXPECT_TRUE(convertedJob("sub/d_normal.dds")->normalizeImage);
}

TEST_F(BatchRun, PathOnlyModeConvertsEveryArgumentForDdsIgnoringTimes)
{
    png("x/a.png");
    png("x/deep/b.png");
    png("c_uncompressed.dds");
    Outcome outcome = runBatch({"x", "c_uncompressed.dds", "x\\..\\x"});
    ASSERT_TRUE(outcome.accepted);
    EXPECT_TRUE(outcome.showDialogs);
    // Not recursive; the second mention of x finds the same texture again. The pool finishes
    // its jobs in any order.
    std::vector<std::string> jobs = convertedJobs();
    std::sort(jobs.begin(), jobs.end());
    EXPECT_EQ(jobs, (std::vector<std::string>{"c.dds <- c_uncompressed.dds", "x/a.dds <- x/a.png"}));
    for (const TextureJob& job : converted) {
        EXPECT_TRUE(job.ignoreTimestamp);
        EXPECT_EQ(job.architecture, kArchitectureDds);
    }
    EXPECT_NE(outcome.log.find("Warning: The target x/a.dds is made by an earlier job already, skipping the job "
                               "from x/a.png.\n"),
              std::string::npos);
}

TEST_F(BatchRun, OverlappingInputsGiveOneJobPerTarget)
{
    png("t/a.png");
    png("t/sub/b.png");
    setWorkerPoolProcessorCountForTesting(3);  // the pool's line names its workers
    Outcome outcome = runBatch({"-inputs", "t", "t/sub", "t/a.png", "t/sub/b.png", "-recursive"});
    setWorkerPoolProcessorCountForTesting(0);
    ASSERT_TRUE(outcome.accepted);
    EXPECT_TRUE(outcome.result);
    std::vector<std::string> jobs = convertedJobs();
    std::sort(jobs.begin(), jobs.end());
    EXPECT_EQ(jobs, (std::vector<std::string>{"t/a.dds <- t/a.png", "t/sub/b.dds <- t/sub/b.png"}));
    const std::string skipped = "Warning: The target " + root +
                                "/t/%s.dds is made by an earlier job already, "
                                "skipping the job from " +
                                root + "/t/%s.png.\n";
    for (const char* name : {"sub/b", "a", "sub/b"}) {
        std::string line = skipped;
        line.replace(line.find("%s"), 2, name);
        line.replace(line.find("%s"), 2, name);
        size_t at = outcome.log.find(line);
        EXPECT_NE(at, std::string::npos) << name << "\n" << outcome.log;
        if (at != std::string::npos)
            outcome.log.erase(at, line.size());
    }
    // Nothing else: no further warning, and each target converted once.
    EXPECT_EQ(outcome.log, "Performing 2 texture conversions.\nmaxThreadCount = 2\n");
}

TEST_F(BatchRun, SingleInputsFindTheirTargetAndMetadataFile)
{
    png("rock.png");
    png("moss_uncompressed.dds");
    ASSERT_TRUE(writeText(root + "/moss.mxm", "<metadata><quality>low</quality></metadata>"));
    ASSERT_TRUE(writeText(root + "/rock.mxm", "<metadata><ignore>true</ignore><srgb>true</srgb></metadata>"));
    png("leaf_alpha.png");
    // Looked up before, as by an earlier run in this process; then another
    // process writes it: the run reads the folder anew.
    std::string found;
    ASSERT_FALSE(osFindPathIgnoringCase(root + "/leaf_alpha.mxm", found));
    ASSERT_TRUE(writeText(root + "/leaf_alpha.MXM", "<metadata><textureType>2d</textureType></metadata>"));
    Outcome outcome =
        runBatch({"-inputs", "rock.mxm", "moss_uncompressed.dds", "leaf_alpha.png", "-arch", "astc", "-silent"});
    ASSERT_TRUE(outcome.accepted);
    EXPECT_EQ(testing_support::openDescriptorsIn(root), 0u) << "no folder stays open after the run";
    // An ignored metadata input converts the PNG of its base with the defaults. The pool
    // finishes its jobs in any order.
    std::vector<std::string> jobs = convertedJobs();
    std::sort(jobs.begin(), jobs.end());
    EXPECT_EQ(jobs, (std::vector<std::string>{"leaf_alpha.ast <- leaf_alpha.png", "moss.ast <- moss_uncompressed.dds",
                                              "rock.ast <- rock.png"}));
    EXPECT_FALSE(convertedJob("rock.ast")->srgb);
    EXPECT_EQ(convertedJob("moss.ast")->quality, TextureQuality::LOW);
    EXPECT_FALSE(convertedJob("moss.ast")->takeMetadataFromDds);
    // The metadata file counts in the up-to-date test.
    EXPECT_EQ(convertedJob("moss.ast")->metadataFile, root + "/moss.mxm");
    // An ignored one too: what it says decides the texture.
    EXPECT_EQ(convertedJob("rock.ast")->metadataFile, root + "/rock.mxm");
    // Found whatever the case of its ending; the given source replaces its own.
    EXPECT_EQ(convertedJob("leaf_alpha.ast")->textureType, TextureType::TYPE_2D);
    EXPECT_EQ(convertedJob("leaf_alpha.ast")->format, 3);
    EXPECT_EQ(convertedJob("leaf_alpha.ast")->architecture, kArchitectureAstc);
}

TEST_F(BatchRun, AnInputWithoutATargetNameIsAnErrorForThatInput)
{
    ASSERT_TRUE(writeText(root + "/photo.jpg", "x"));
    ASSERT_TRUE(writeText(root + "/.mxm", "<metadata/>"));  // what an empty target would have looked up
    png("ok.png");
    Outcome outcome = runBatch({"-inputs", "photo.jpg", "ok.png", "-singleThreaded"});
    ASSERT_TRUE(outcome.accepted);
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(convertedJobs(), std::vector<std::string>{"ok.dds <- ok.png"});
    EXPECT_EQ(outcome.log, "Error: No target file for " + root +
                               "/photo.jpg: its name ends neither in \".png\" nor "
                               "in \"_uncompressed.dds\"; name one with -targetFile.\n");

    // With -targetFile it converts.
    converted.clear();
    outcome = runBatch({"-inputs", "photo.jpg", "-targetFile", "out/photo.png"});
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(convertedJobs(), std::vector<std::string>{"out/photo.dds <- photo.jpg"});
}

// Converted with the defaults of its source name, the texture would not be what
// its metadata file asks for: it fails, and the others are converted.
TEST_F(BatchRun, AMetadataFileThatDoesNotLoadFailsItsTextureOnly)
{
    png("rock.png");
    png("ok.png");
    png("dir/a.png");
    png("dir/b.png");
    ASSERT_TRUE(writeText(root + "/dir/a.mxm", "<metadata><format>bc3"));
    const std::string scanned =
        "Error: Failed to load metadata file: " + root + "/dir/a.mxm (it is not well-formed XML).\n";
    struct Kind {
        const char* name;
        std::function<bool(const std::string&)> make;
        const char* reason;
    };
    const Kind kKinds[] = {
        {"empty", [](const std::string& path) { return writeText(path, ""); }, "it is empty"},
        {"directory", batch_testing::makeDirectory, "it is a directory"},
        {"fifo", batch_testing::makeFifo, "it is not a regular file"},
    };
    for (const Kind& kind : kKinds) {
        ASSERT_TRUE(kind.make(root + "/rock.mxm"));
        for (const char* arch : {"dds", "astc"}) {
            SCOPED_TRACE(std::string(kind.name) + " " + arch);
            converted.clear();
            Outcome outcome = runBatch({"-inputs", "rock.png", "ok.png", "dir", "-singleThreaded", "-arch", arch});
            ASSERT_TRUE(outcome.accepted);
            EXPECT_FALSE(outcome.result);
            const std::string extension = std::string(arch) == "dds" ? ".dds" : ".ast";
            EXPECT_EQ(convertedJobs(), (std::vector<std::string>{"ok" + extension + " <- ok.png",
                                                                 "dir/b" + extension + " <- dir/b.png"}));
            const std::string single =
                "Error: Failed to load metadata file: " + root + "/rock.mxm (" + kind.reason + ").\n";
            EXPECT_NE(outcome.log.find(single), std::string::npos) << outcome.log;
            EXPECT_NE(outcome.log.find(scanned), std::string::npos) << outcome.log;

            // With -abortOnError nothing is converted at all.
            converted.clear();
            outcome = runBatch({"-inputs", "ok.png", "rock.png", "-singleThreaded", "-abortOnError", "-arch", arch});
            EXPECT_FALSE(outcome.result);
            EXPECT_TRUE(converted.empty());
        }
        ASSERT_EQ(runCommand("rm -r " + shellQuote(root + "/rock.mxm")), 0);
    }
}

TEST_F(BatchRun, AnInputThatDoesNotExistSaysSo)
{
    png("ok.png");
    png("Case.png");
    Outcome outcome =
        runBatch({"-inputs", "missing", "missing.png", "missing.mxm", "ok.png", "case.png", "-singleThreaded"});
    ASSERT_TRUE(outcome.accepted);
    EXPECT_FALSE(outcome.result);
    // A name in another case is still found.
    EXPECT_EQ(convertedJobs(), (std::vector<std::string>{"ok.dds <- ok.png", "case.dds <- case.png"}));
    for (const char* name : {"missing", "missing.png", "missing.mxm"})
        EXPECT_NE(outcome.log.find("Error: The input " + root + "/" + name + " does not exist.\n"), std::string::npos)
            << name << "\n"
            << outcome.log;
    EXPECT_EQ(outcome.log.find("No target file"), std::string::npos) << outcome.log;
}

TEST_F(BatchRun, SourceFilesMakeOneTextureWithTheGivenTarget)
{
    png("a_specular.png");
    png("n.png");
    ASSERT_TRUE(writeText(root + "/t.mxm", "<metadata><quality>low</quality></metadata>"));
    Outcome outcome = runBatch({"-sourceFiles", "a_specular.png", "-targetFile", "t.ast", "-normalMapFiles", "n.png",
                                "-roughnessChannel", "b"});
    ASSERT_TRUE(outcome.accepted) << outcome.err;
    EXPECT_EQ(convertedJobs(), std::vector<std::string>{"t.dds <- a_specular.png"});
    const TextureJob* job = convertedJob("t.dds");
    EXPECT_EQ(job->quality, TextureQuality::LOW);  // from t.mxm beside the target
    EXPECT_EQ(job->roughnessChannel, RoughnessChannel::B);
    EXPECT_EQ(job->normalMapFiles, std::vector<std::string>{root + "/n.png"});
}

TEST_F(BatchRun, CommandLineErrorsEndTheRunEarly)
{
    Outcome outcome = runBatch({"-inputs"});
    EXPECT_FALSE(outcome.accepted);
    EXPECT_EQ(outcome.err, "Error: Missing arguments for the -inputs option\n");
    EXPECT_TRUE(converted.empty());
}

TEST_F(BatchRun, PrintNonGeneratedListsForeignTargetsOfTheRunsArchitectureAndConvertsNothing)
{
    for (const char* name : {"a.png", "b.png", "c.png", "d.png", "e.png"})
        png(name);
    // a: another tool's; b: this system's; c: no texture header; d: no target;
    // e: a texture of the other container, with this system's marks.
    for (const char* extension : {".dds", ".ast"}) {
        ASSERT_TRUE(writeTexture(root + "/a" + extension, 4, 4, 0, false));
        ASSERT_TRUE(writeTexture(root + "/b" + extension, 4, 4, 0, true));
        ASSERT_TRUE(writeText(root + "/c" + extension, "not a texture"));
    }
    for (const char* arch : {"dds", "astc"}) {
        SCOPED_TRACE(arch);
        const std::string extension = std::string(arch) == "dds" ? ".dds" : ".ast";
        const std::string other = extension == ".dds" ? ".ast" : ".dds";
        // Only for its own run: a file named e.dds is also where astc jobs look for settings.
        ASSERT_TRUE(writeTexture(root + "/other" + other, 4, 4, 0, true));
        ASSERT_EQ(rename((root + "/other" + other).c_str(), (root + "/e" + extension).c_str()), 0);
        Outcome outcome = runBatch({"-inputs", ".", "-printNonGenerated", "-arch", arch});
        ASSERT_TRUE(outcome.accepted);
        EXPECT_TRUE(outcome.result);
        EXPECT_TRUE(converted.empty());
        // Junk in a target's place is replaced by a conversion: no line of its own,
        // least of all an error line in a run that succeeds.
        EXPECT_EQ(outcome.log, "List of non-generated target files:\n" + root + "/a" + extension + "\n" + root +
                                   "/e" + extension + "\n");
        ASSERT_EQ(unlink((root + "/e" + extension).c_str()), 0);
    }
}

// A target that cannot be read may be another tool's: the listing says which
// and why instead of passing over it, and the run fails.
TEST_F(BatchRun, PrintNonGeneratedSaysWhichTargetItCannotRead)
{
    for (const char* name : {"a.png", "e.png", "f.png"})
        png(name);
    ASSERT_TRUE(writeTexture(root + "/a.dds", 4, 4, 0, false));
    ASSERT_TRUE(writeTexture(root + "/e.dds", 4, 4, 0, false));
    ASSERT_TRUE(makeFifo(root + "/f.dds"));
    osInjectOpenFailure(root + "/e.dds", EACCES);
    Outcome outcome = runBatch({"-inputs", ".", "-printNonGenerated"});
    osInjectOpenFailure(root + "/e.dds", 0);
    ASSERT_TRUE(outcome.accepted);
    EXPECT_FALSE(outcome.result);
    EXPECT_TRUE(converted.empty());
    EXPECT_EQ(outcome.log, "List of non-generated target files:\n" + root +
                               "/a.dds\nError: Can't read the target file '" + root + "/e.dds' (Permission denied).\n");
}

TEST_F(BatchRun, AstcJobsTakeTheirSettingsFromTheDdsFileBesideTheTarget)
{
    png("rock.png", 64);
    ASSERT_TRUE(writeTexture(root + "/rock.dds", 4, 32, 4));
    png("moss.png", 16);
    Outcome outcome = runBatch({"-inputs", ".", "-arch", "astc", "-quality", "low"});
    ASSERT_TRUE(outcome.accepted);
    EXPECT_TRUE(outcome.result) << outcome.log;
    const TextureJob* rock = convertedJob("rock.ast");
    ASSERT_NE(rock, nullptr);
    EXPECT_EQ(rock->downScaleFactor, 2.0f);
    EXPECT_EQ(rock->numMipmaps, 4);
    EXPECT_EQ(rock->textureType, TextureType::TYPE_2D);
    EXPECT_EQ(rock->quality, TextureQuality::LOW);  // the command line comes last
    EXPECT_EQ(rock->architecture, kArchitectureAstc);
    EXPECT_EQ(rock->settingsDdsFile, root + "/rock.dds");  // counts in the up-to-date test
    ASSERT_NE(convertedJob("moss.ast"), nullptr);
    EXPECT_EQ(convertedJob("moss.ast")->numMipmaps, -1);
    // Where it was looked for: one saved there later makes the target out of date.
    EXPECT_EQ(convertedJob("moss.ast")->settingsDdsFile, root + "/moss.dds");
    EXPECT_FALSE(convertedJob("moss.ast")->settingsDdsFileState.found);

    // A DDS file that cannot be used stops every conversion.
    converted.clear();
    png("stone.png", 8);
    ASSERT_TRUE(writeTexture(root + "/stone.dds", 4, 16, 0));
    outcome = runBatch({"-inputs", ".", "-arch", "astc"});
    EXPECT_FALSE(outcome.result);
    EXPECT_TRUE(converted.empty());
    EXPECT_NE(outcome.log.find("Error: Source file (" + root + "/stone.png) has smaller height than DDS file\n"),
              std::string::npos);
}

TEST_F(BatchRun, SkippingTheFirstMipStopsAtUpperCaseHAndListedPaths)
{
    for (const char* name : {"a.png", "tex_H.png", "tex_h.png", "ui/b.png", "UI2/c.png"})
        png(name);
    ASSERT_TRUE(writeText(root + "/keep.txt", "# textures whose top level stays\nui/\nUi2/C.dds\n"));
    Outcome outcome = runBatch({"-inputs", ".", "-recursive", "-skipFirstMipmap", "-skipMipsExcludePaths", "keep.txt"});
    ASSERT_TRUE(outcome.accepted);
    std::map<std::string, bool> skips;
    for (const TextureJob& job : converted)
        skips[relative(job.targetFile)] = job.skipFirstMipmap;
    EXPECT_EQ(
        skips,
        (std::map<std::string, bool>{
            {"a.dds", true}, {"tex_H.dds", false}, {"tex_h.dds", true}, {"ui/b.dds", false}, {"UI2/c.dds", false}}));
}

TEST_F(BatchRun, AFailureFailsTheRunAndAbortOnErrorStopsIt)
{
    for (const char* name : {"a.png", "b.png", "c.png"})
        png(name);
    failing = {"a.dds"};
    for (bool singleThreaded : {true, false}) {
        SCOPED_TRACE(singleThreaded);
        converted.clear();
        std::vector<std::string> arguments = {"-inputs", "."};
        if (singleThreaded)
            arguments.push_back("-singleThreaded");
        setWorkerPoolProcessorCountForTesting(2);
        Outcome outcome = runBatch(arguments);
        EXPECT_FALSE(outcome.result);
        EXPECT_EQ(converted.size(), 3u);

        converted.clear();
        run.allSucceeded = true;
        arguments.push_back("-abortOnError");
        outcome = runBatch(arguments);
        EXPECT_FALSE(outcome.result);
        EXPECT_TRUE(run.abortOnError);
        EXPECT_EQ(convertedJobs(), std::vector<std::string>{"a.dds <- a.png"});
        run.allSucceeded = true;
    }
    setWorkerPoolProcessorCountForTesting(0);
}

TEST_F(BatchRun, SingleThreadedLinesCarryTheTargetAndTheTagIsClearedAfterwards)
{
    CapturingLogSink console;
    Log::getInstance().removeSink(&console);
    ProtectedLogSink stdOutLog(&console);
    Log::getInstance().addSink(&stdOutLog);
    run.stdOutLog = &stdOutLog;
    run.convert = [](TextureJob&, bool) {
        Log::getInstance().info("working\n");
        return true;
    };
    png("a.png");
    png("b.png");
    Outcome outcome = runBatch({"-inputs", ".", "-singleThreaded"});
    Log::getInstance().info("after\n");
    Log::getInstance().removeSink(&stdOutLog);
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(console.all(),
              "Performing 2 texture conversions.\nworking [" + root + "/a.dds]\nworking [" + root + "/b.dds]\nafter\n");
}

TEST_F(BatchRun, ManyJobsEachConvertedOnceThroughThePool)
{
    for (int i = 0; i < 120; ++i)
        png("many/t" + std::to_string(i) + ".png");
    setWorkerPoolProcessorCountForTesting(8);
    Outcome outcome = runBatch({"-inputs", "many"});
    setWorkerPoolProcessorCountForTesting(0);
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(converted.size(), 120u);
    std::set<std::string> targets;
    for (const TextureJob& job : converted) {
        targets.insert(job.targetFile);
        EXPECT_EQ(job.sourceFiles.front().substr(0, job.sourceFiles.front().size() - 4),
                  job.targetFile.substr(0, job.targetFile.size() - 4));
    }
    EXPECT_EQ(targets.size(), 120u);
    EXPECT_NE(outcome.log.find("Performing 120 texture conversions.\n"), std::string::npos);
}

// A killed run's temporary file beside a target that stays up to date goes
// too: the run sweeps each target folder whether or not it writes there. The
// users' own dot-files there stay, however much their names look temporary.
TEST_F(BatchRun, AbandonedTemporaryFilesGoAlsoWhereNothingIsWritten)
{
    png("a.png");
    png("sub/b.png");
    const std::vector<std::string> abandoned = {root + "/.a.dds.glimmark-999999-0000002a.tmp",
                                                root + "/sub/.b.dds.glimmark-999999-0000002a.tmp"};
    const std::vector<std::string> users = {root + "/.budget.2023.12.tmp", root + "/sub/.notes.txt.4711.1.tmp",
                                            root + "/.a.dds.999999.0000002a.tmp"};
    for (const std::vector<std::string>* paths : {&abandoned, &users}) {
        for (const std::string& path : *paths) {
            ASSERT_TRUE(writeText(path, "partial"));
            const timespec old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
        }
    }
    AtomicFileWriter::forgetSweptFolders();  // writing the sources swept the folders of this process
    Outcome outcome = runBatch({"-inputs", ".", "-recursive", "-singleThreaded"});
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(converted.size(), 2u);
    for (const std::string& path : abandoned)
        EXPECT_NE(access(path.c_str(), F_OK), 0) << path;
    for (const std::string& path : users)
        EXPECT_EQ(access(path.c_str(), F_OK), 0) << path;
}

// The modification time a file keeps, to the nanosecond.
struct Stamp {
    ino_t inode = 0;
    timespec time = {};
    bool operator==(const Stamp& other) const
    {
        return inode == other.inode && time.tv_sec == other.time.tv_sec && time.tv_nsec == other.time.tv_nsec;
    }
};

Stamp stampOf(const std::string& path)
{
    struct stat info = {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return Stamp{info.st_ino, info.st_mtim};
}

void setTime(const std::string& path, const timespec& time)
{
    const timespec times[2] = {time, time};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A metadata file or settings DDS changed after the jobs were built from it,
// before its texture converts: the texture is made from what was read, so the
// next run converts it again, and the run after that finds it up to date. A
// run in which nothing changed finds every target up to date. That holds when
// the file is saved in the clock tick its target was written in (and so gets
// the target's time), and when it is saved with a time older than the target's.
TEST_F(BatchRun, ASettingsFileChangedAfterItWasReadIsConvertedByTheNextRun)
{
    // Where a row makes the targets current, the inputs get this time and the targets a later one.
    const timespec inputs = {time(nullptr) - 1000, 0};
    const timespec targets = {inputs.tv_sec + 100, 0};
    const timespec between = {inputs.tv_sec + 50, 0};
    const auto write = [this](const std::string& name, const std::string& text) {
        return [this, name, text]() { ASSERT_TRUE(writeText(root + "/" + name, text)); };
    };
    const auto remove = [this](const std::string& name) {
        return [this, name]() { ASSERT_EQ(unlink((root + "/" + name).c_str()), 0); };
    };
    const auto settingsDds = [this](uint32_t mipCount) {
        return [this, mipCount]() { ASSERT_TRUE(writeTexture(root + "/rock.dds", 16, 16, mipCount)); };
    };
    const auto backdated = [this, between](std::function<void()> change, const std::string& name) {
        return [this, between, change, name]() {
            change();
            setTime(root + "/" + name, between);
        };
    };
    const auto nothing = []() {};
    const std::string bc3 = "<metadata><format>bc3</format></metadata>";
    const std::string bc1TwoMips = "<metadata><format>bc1</format><numMipmaps>2</numMipmaps></metadata>";
    struct Case {
        const char* name;
        const char* arch;
        std::function<void()> setUp;   // rock's settings file when the jobs are built
        std::function<void()> change;  // while the texture before it converts
        bool targetsCurrent;           // a run before made every target up to date
        ImageFormat format;            // of rock's target after the next run (dds)
        uint32_t mipCount;             // of rock's target after the next run (by default 2: blocks of 4 texels)
    };
    const Case kCases[] = {
        {"metadata file saved", "dds", write("rock.mxm", bc3), write("rock.mxm", bc1TwoMips), false, ImageFormat::BC1,
         2},
        {"metadata file saved, target current", "dds", write("rock.mxm", bc3), write("rock.mxm", bc1TwoMips), true,
         ImageFormat::BC1, 2},
        {"metadata file saved older than the current target", "dds", write("rock.mxm", bc3),
         backdated(write("rock.mxm", bc1TwoMips), "rock.mxm"), true, ImageFormat::BC1, 2},
        {"metadata file created", "dds", nothing, write("rock.mxm", bc1TwoMips), false, ImageFormat::BC1, 2},
        {"metadata file deleted", "dds", write("rock.mxm", bc1TwoMips), remove("rock.mxm"), false, ImageFormat::BC7, 2},
        {"settings DDS saved", "astc", settingsDds(1), settingsDds(2), false, ImageFormat::RGBA, 2},
        {"settings DDS saved, target current", "astc", settingsDds(1), settingsDds(2), true, ImageFormat::RGBA, 2},
        {"settings DDS saved older than the current target", "astc", settingsDds(1),
         backdated(settingsDds(2), "rock.dds"), true, ImageFormat::RGBA, 2},
        {"settings DDS created", "astc", nothing, settingsDds(1), false, ImageFormat::RGBA, 1},
        {"settings DDS deleted", "astc", settingsDds(1), remove("rock.dds"), false, ImageFormat::ASTC6x6, 2},
    };
    std::function<void()> pending;
    run.convert = [&](TextureJob& job, bool silent) {
        if (pending && relative(job.targetFile).rfind("a.", 0) == 0) {
            pending();
            pending = nullptr;
        }
        return convertTexture(job, silent);
    };
    const std::string top = root;
    for (size_t i = 0; i < sizeof(kCases) / sizeof(kCases[0]); ++i) {
        const Case& c = kCases[i];
        SCOPED_TRACE(c.name);
        const std::unique_ptr<WorkingDirectory> inFolder = enterCaseFolder(top, i);
        ASSERT_NE(inFolder, nullptr);
        ASSERT_TRUE(writePng(root + "/a.png", 16, 16, 3));
        ASSERT_TRUE(writeText(root + "/a.mxm", "<metadata><format>bc1</format></metadata>"));
        ASSERT_TRUE(writePng(root + "/rock.png", 16, 16, 4));
        c.setUp();
        const std::vector<std::string> arguments = {
            "-inputs", ".", "-arch", c.arch, "-singleThreaded", "-disableCacheServer", "-silent"};
        const std::string extension = std::string(c.arch) == "dds" ? ".dds" : ".ast";
        const std::string target = root + "/rock" + extension;
        // Targets written from here on are newer than the inputs.
        const auto dateTheInputs = [&]() {
            for (const char* name : {"a.png", "a.mxm", "rock.png", "rock.mxm", "rock.dds"})
                if (root + "/" + name != target && access((root + "/" + name).c_str(), F_OK) == 0)
                    setTime(root + "/" + name, inputs);
        };
        dateTheInputs();
        if (c.targetsCurrent) {
            ASSERT_TRUE(runBatch(arguments).result);
            dateTheInputs();
            for (const char* name : {"a", "rock"})
                setTime(root + "/" + name + extension, targets);
        }

        pending = c.change;
        Outcome outcome = runBatch(arguments);
        ASSERT_TRUE(outcome.result) << outcome.log;
        EXPECT_FALSE(static_cast<bool>(pending));
        const Stamp first = stampOf(target);
        EXPECT_LE(first.time.tv_sec, inputs.tv_sec) << "dated no later than the inputs before the change";
        // Targets written from here on are newer than the change, once it is dated after them.
        const std::string changed = root + (extension == ".dds" ? "/rock.mxm" : "/rock.dds");
        if (access(changed.c_str(), F_OK) == 0)
            setTime(changed, between);
        outcome = runBatch(arguments);
        ASSERT_TRUE(outcome.result) << outcome.log;
        EXPECT_FALSE(stampOf(target) == first);
        LoadedImage made = loadImageFile(target, false);
        ASSERT_TRUE(made.ownsData());
        if (extension == ".dds") {
            EXPECT_EQ(made.format, c.format);
        }
        EXPECT_EQ(made.mipCount, c.mipCount);

        const Stamp second = stampOf(target);
        const Stamp other = stampOf(root + "/a" + extension);
        outcome = runBatch(arguments);
        ASSERT_TRUE(outcome.result) << outcome.log;
        EXPECT_TRUE(stampOf(target) == second);
        EXPECT_TRUE(stampOf(root + "/a" + extension) == other);
    }
}

// An input saved between two runs in the clock tick its target was written in
// has the target's very time (here given by "touch -r"): the next run looks
// into it and converts the texture anew.
TEST_F(BatchRun, AnInputWithItsTargetsTimeIsConvertedByTheNextRun)
{
    struct Case {
        const char* name;
        const char* arch;
        const char* input;
        std::function<bool(const std::string&)> save;
        ImageFormat format;  // of rock's target after the next run (dds)
        uint32_t mipCount;
    };
    const std::string bc1TwoMips = "<metadata><format>bc1</format><numMipmaps>2</numMipmaps></metadata>";
    const Case kCases[] = {
        {"metadata file", "dds", "rock.mxm",
         [&](const std::string& path) { return writeText(path, bc1TwoMips); }, ImageFormat::BC1, 2},
        {"source", "dds", "rock.png", [](const std::string& path) { return writePng(path, 16, 16, 3); },
         ImageFormat::BC3, 2},
        {"settings DDS", "astc", "rock.dds",
         [](const std::string& path) { return writeTexture(path, 16, 16, 1); }, ImageFormat::RGBA, 1},
    };
    const std::string top = root;
    for (size_t i = 0; i < sizeof(kCases) / sizeof(kCases[0]); ++i) {
        const Case& c = kCases[i];
        SCOPED_TRACE(c.name);
        const std::unique_ptr<WorkingDirectory> inFolder = enterCaseFolder(top, i);
        ASSERT_NE(inFolder, nullptr);
        ASSERT_TRUE(writePng(root + "/rock.png", 16, 16, 4));
        if (std::string(c.arch) == "dds") {
            ASSERT_TRUE(writeText(root + "/rock.mxm", "<metadata><format>bc3</format></metadata>"));
        } else {
            ASSERT_TRUE(writeTexture(root + "/rock.dds", 16, 16, 2));
        }
        const std::vector<std::string> arguments = {
            "-inputs", ".", "-arch", c.arch, "-singleThreaded", "-disableCacheServer", "-silent"};
        const std::string target = root + (std::string(c.arch) == "dds" ? "/rock.dds" : "/rock.ast");
        run.convert = [](TextureJob& job, bool silent) { return convertTexture(job, silent); };
        ASSERT_TRUE(runBatch(arguments).result);
        const Stamp first = stampOf(target);

        ASSERT_TRUE(c.save(root + "/" + c.input));
        setTime(root + "/" + c.input, first.time);
        Outcome outcome = runBatch(arguments);
        ASSERT_TRUE(outcome.result) << outcome.log;
        EXPECT_FALSE(stampOf(target) == first);
        LoadedImage made = loadImageFile(target, false);
        ASSERT_TRUE(made.ownsData());
        if (std::string(c.arch) == "dds") {
            EXPECT_EQ(made.format, c.format);
        }
        EXPECT_EQ(made.mipCount, c.mipCount);
    }
}

TEST_F(BatchRun, NothingToDoSucceeds)
{
    Outcome outcome = runBatch({"-inputs", "."});
    EXPECT_TRUE(outcome.accepted);
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(outcome.log, "");
}

// A process may run several batches: each asks the cache anew, with a budget of
// its own, though the last one gave the cache up.
TEST_F(BatchRun, EachRunOfAProcessAsksTheCacheAnew)
{
    testing_support::beginTrustedHttps();
    struct Restore {
        ~Restore()
        {
            setTextureCacheBaseUrlForTesting("");
            testing_support::endTrustedHttps();
        }
    } restore;
    png("a.png");
    png("b.png", 16);       // a key of its own
    run.convert = nullptr;  // the real conversion
    HttpsTestServer server;
    ASSERT_TRUE(server.isRunning());
    server.setBehaviour(HttpsTestServer::Behaviour::garbage);
    setTextureCacheBaseUrlForTesting(server.getUrl());
    const std::vector<std::string> arguments = {"-inputs", ".", "-silent", "-singleThreaded"};
    const Outcome first = runBatch(arguments);
    EXPECT_TRUE(first.result) << first.log;
    EXPECT_NE(first.log.find("Warning: The texture cache at " + server.getUrl() + " failed ("), std::string::npos)
        << first.log;
    EXPECT_EQ(server.getRequests().size(), 1u);  // given up at the first lookup

    server.setBehaviour(HttpsTestServer::Behaviour::cache);
    for (const char* target : {"a.dds", "b.dds"})
        ASSERT_EQ(unlink((root + "/" + target).c_str()), 0) << target;
    const Outcome second = runBatch(arguments);
    EXPECT_TRUE(second.result) << second.log;
    EXPECT_EQ(second.log.find("Warning:"), std::string::npos) << second.log;
    EXPECT_EQ(server.getRequests().size(), 1u + 4u);  // a lookup and a store for each texture
}

// A cache that is slow in any way costs a run one budget of waiting, on one
// worker and on the pool: every row ends the cache with one warning once the
// waits beyond the grace sum past the stall limit, so that a few late requests
// reach the server rather than one a texture, and the targets are those of a
// run without the cache. A late body is as late as a late head. Twelve small
// textures on one worker or four, a stall limit of 2 s (3 s for the misses) and
// a grace of 0.2 s, which a slower machine only passes sooner; the run that
// fills the cache has the whole grace, which it never comes near.
TEST_F(BatchRun, ACacheSlowInAnyWayCostsARunOnOneOrParallelWorkersOneBudget)
{
    testing_support::beginTrustedHttps();
    struct Restore {
        ~Restore()
        {
            setTextureCacheBaseUrlForTesting("");
            setWorkerPoolProcessorCountForTesting(0);
            testing_support::endTrustedHttps();
        }
    } restore;
    const int textures = 12;
    for (int i = 0; i < textures; ++i)
        png("t" + std::to_string(i) + ".png", 4 * (i + 1));  // each its own key
    auto target = [&](int i) { return root + "/t" + std::to_string(i) + ".dds"; };
    auto removeTargets = [&] {
        for (int i = 0; i < textures; ++i)
            unlink(target(i).c_str());
    };
    // The real conversion, in place of the fixture's recording one.
    run.convert = nullptr;
    ASSERT_TRUE(runBatch({"-inputs", ".", "-silent", "-singleThreaded", "-disableCacheServer"}).result);
    std::vector<std::vector<uint8_t>> reference(textures);
    for (int i = 0; i < textures; ++i)
        ASSERT_TRUE(testing_support::readFile(target(i), reference[i])) << i;

    struct Case {
        const char* name;
        bool stored;     // the first run filled the cache
        bool corrupted;  // with payloads of the right size that are not the textures
        const char* method;
        int delayMilliseconds;
        bool lateBody;  // the head at once, the body after the delay; else nothing until then
        uint32_t stallSeconds;
        size_t maxLate[2];  // late requests within one budget, on one worker and on four
    };
    const Case cases[] = {
        {"hits answered late", true, false, "GET", 1500, false, 2, {3, 5}},
        {"stores answered late", false, false, "POST", 1500, false, 2, {3, 5}},
        {"misses answered after 0.9 s", false, false, "GET", 900, false, 3, {6, 9}},
        {"hits whose body comes late", true, false, "GET", 1500, true, 2, {3, 5}},
        {"404 pages whose body comes late", false, false, "GET", 1500, true, 2, {3, 5}},
        {"answers to stores whose body comes late", false, false, "POST", 1500, true, 2, {3, 5}},
        {"payloads whose body comes late, refused by the payload check", true, true, "GET", 1500, true, 2, {3, 5}},
    };
    for (const Case& c : cases) {
        for (const bool parallel : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (parallel ? " on four workers" : " on one worker"));
            HttpsTestServer server;
            ASSERT_TRUE(server.isRunning());
            server.setConcurrent(true);
            setWorkerPoolProcessorCountForTesting(5);
            const std::vector<std::string> arguments =
                parallel ? std::vector<std::string>{"-inputs", ".", "-silent"}
                         : std::vector<std::string>{"-inputs", ".", "-silent", "-singleThreaded"};
            removeTargets();
            if (c.stored) {
                setTextureCacheBaseUrlForTesting(server.getUrl(), c.stallSeconds, kTextureCacheGraceMilliseconds);
                const Outcome fill = runBatch(arguments);
                ASSERT_TRUE(fill.result) << fill.log;
                ASSERT_EQ(fill.log.find("Warning:"), std::string::npos) << fill.log;
                removeTargets();
            }
            if (c.corrupted) {
                for (const HttpsTestServer::RequestSeen& request : server.getRequests()) {
                    if (request.method != "POST" || request.parts.size() != 3)
                        continue;
                    std::string value = request.parts[2].data;
                    for (char& byte : value)
                        byte = char(~byte);
                    server.store(request.parts[1].data, value);
                }
            }
            const size_t before = server.getRequests().size();
            if (c.lateBody)
                server.setBodyDelay(std::chrono::milliseconds(c.delayMilliseconds), c.method);
            else
                server.setAnswerDelay(std::chrono::milliseconds(c.delayMilliseconds), c.method);
            setTextureCacheBaseUrlForTesting(server.getUrl(), c.stallSeconds, 200);  // a new run

            const Outcome outcome = runBatch(arguments);
            EXPECT_TRUE(outcome.result) << outcome.log;
            for (int i = 0; i < textures; ++i) {
                std::vector<uint8_t> bytes;
                EXPECT_TRUE(testing_support::readFile(target(i), bytes)) << i;
                EXPECT_EQ(bytes, reference[i]) << i;
            }
            const std::string slow = "Warning: The texture cache at " + server.getUrl() + " answers too slowly: ";
            size_t slowWarnings = 0;
            size_t late = 0;
            for (size_t start = 0, end = 0; start < outcome.log.size(); start = end + 1) {
                end = std::min(outcome.log.find('\n', start), outcome.log.size());
                const std::string line = outcome.log.substr(start, end - start);
                if (line.rfind(slow, 0) == 0)
                    ++slowWarnings;
                else if (line.rfind("Warning:", 0) == 0 || line.rfind("Error:", 0) == 0) {
                    EXPECT_TRUE(c.corrupted &&
                                line.find(" that is not this texture; converting instead.") != std::string::npos)
                        << line;
                }
            }
            EXPECT_EQ(slowWarnings, 1u) << outcome.log;
            const std::vector<HttpsTestServer::RequestSeen> seen = server.getRequests();
            for (size_t i = before; i < seen.size(); ++i)
                late += seen[i].method == c.method ? 1 : 0;
            EXPECT_LE(late, c.maxLate[parallel ? 1 : 0]);
        }
    }
}

}  // namespace

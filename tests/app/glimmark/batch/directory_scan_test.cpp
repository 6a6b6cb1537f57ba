/*
 * Checks source collection, job scanning and source-ending stripping on a temporary directory
 * tree. The fixture writes one-byte files under `root`, then collects them recursively without
 * filters. It passes that list to scanDirectoryForJobs for one architecture and captures the log
 * during the scan. Jobs are compared as "target <- sources" lines relative to root, in the order
 * the scan returns them, so job order is part of each expectation.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <memory>
#include <string>
#include <vector>

#include "app/glimmark/batch/directory_scan.h"
#include "batch_test_util.h"
#include "support/test_support.h"

namespace {

using batch_testing::realPath;
using batch_testing::writeText;
using testing_support::CapturingLogSink;
using testing_support::TempDir;

// Namespace-scope initialization runs the registration before any test, because the scan reads
// metadata files through the FileSystem. The bool exists only to force the call.
const bool nativeLoaderRegistered = batch_testing::registerNativeLoader();

class DirectoryScan : public ::testing::Test {
protected:
    // The real path is used because results are compared by prefix against root. A temporary
    // directory reached through a symbolic link would otherwise never match.
    DirectoryScan() : root(realPath(dir.path())) {}

    void touch(const std::vector<std::string>& names)
    {
        for (const std::string& name : names)
            ASSERT_TRUE(writeText(root + "/" + name, "x"));
    }

    // Cuts root plus "/" from each file, so expectations stay relative. The expected lists are in
    // byte order, where "Temp/" sorts before "a.png".
    std::vector<std::string> collect(const std::vector<std::string>& filters, bool recursive)
    {
        std::vector<std::string> files;
        collectSourceFiles(root, files, filters, recursive);
        for (std::string& file : files)
            file = file.substr(root.size() + 1);
        return files;
    }

    struct Scanned {
        JobList jobs;
        bool complete = false;  // every metadata file loaded
        std::string log;
        // Each job as "target <- source, source", relative to the root.
        std::vector<std::string> summary() const;
    };

    // The log sink is created only after collecting, so `log` holds just what the scan reported.
    // `complete` is the scan's return value.
    Scanned scan(int32_t architecture = kArchitectureDds, bool printNonGenerated = false)
    {
        Scanned result;
        std::vector<std::string> files;
        collectSourceFiles(root, files, {}, true);
        CapturingLogSink log;
        result.complete =
            scanDirectoryForJobs(textureArchitectures[architecture], files, result.jobs, printNonGenerated);
        result.log = log.all();
        return result;
    }

    // Paths outside root are returned whole, so a source named by a metadata file elsewhere still
    // shows fully.
    std::string relative(const std::string& path) const
    {
        return path.compare(0, root.size() + 1, root + "/") == 0 ? path.substr(root.size() + 1) : path;
    }

    std::vector<std::string> summarize(const JobList& jobs) const
    {
        std::vector<std::string> lines;
        for (const TextureJob& job : jobs) {
            std::string line = relative(job.targetFile) + " <-";
            for (const std::string& source : job.sourceFiles)
                line += " " + relative(source);
            lines.push_back(line);
        }
        return lines;
    }

    TempDir dir;
    std::string root;
};

// a.png and a_uncompressed.dds share the base "a". The ending earlier in the list wins (index 0
// beats 1 in the stripping test below), and a.png is warned about. b.PNG is taken despite its
// case, and d.jpg yields nothing.
TEST_F(DirectoryScan, PreferredEndingsDecideBetweenSources)
{
    touch({"a.png", "a_uncompressed.dds", "a.dds", "b.PNG", "c_diffuse.png", "d.jpg"});
    Scanned result = scan();
    EXPECT_EQ(summarize(result.jobs), (std::vector<std::string>{"a.dds <- a_uncompressed.dds", "b.dds <- b.PNG",
                                                                "c_diffuse.dds <- c_diffuse.png"}));
    // The existing target a.dds is neither a source nor reported.
    EXPECT_EQ(result.log, "Warning: The source image " + root +
                              "/a.png exists with a different (preferred) file ending, skipping.\n");
    // Expects srgb and takeMetadataFromDds on the job for c_diffuse.png, which has no metadata
    // file beside it.
    EXPECT_TRUE(result.jobs[2].srgb);
    EXPECT_TRUE(result.jobs[2].takeMetadataFromDds);
}

// Expects jobs from metadata files ahead of the plain sources. far/x.mxm has no image beside it,
// yet its job names far/x.png as its source. far/other.png, listed by rock.mxm, gets no job of its
// own.
TEST_F(DirectoryScan, MetadataJobsComeFirstAndCoverTheirSources)
{
    touch({"a.png", "far/other.png", "rock.png", "z.png"});
    ASSERT_TRUE(writeText(root + "/rock.mxm", "<metadata><images><image name='far/other.png'/></images></metadata>"));
    ASSERT_TRUE(writeText(root + "/far/x.mxm", "<metadata/>"));
    Scanned result = scan();
    // rock.png is covered by its base name, far/other.png by the image list.
    EXPECT_EQ(summarize(result.jobs), (std::vector<std::string>{"far/x.dds <- far/x.png", "rock.dds <- far/other.png",
                                                                "a.dds <- a.png", "z.dds <- z.png"}));
    // With a metadata file the job does not take its metadata from the DDS.
    EXPECT_FALSE(result.jobs[1].takeMetadataFromDds);
    EXPECT_EQ(result.log, "Warning: The meta file " + root +
                              "/rock.mxm has explicit source image references, but "
                              "image " +
                              root + "/rock.png is not referenced and will not be converted.\n");
}

// Both the ".MXM" ending and the "TRUE" value count regardless of case, and ignoring prints
// nothing.
TEST_F(DirectoryScan, IgnoredMetadataKeepsItsTextureFromConvertingWhateverTheCaseOfItsEnding)
{
    touch({"rock.png", "stone.png", "kept.png"});
    ASSERT_TRUE(writeText(root + "/rock.mxm", "<metadata><ignore>true</ignore></metadata>"));
    ASSERT_TRUE(writeText(root + "/stone.MXM", "<metadata><ignore>TRUE</ignore></metadata>"));
    Scanned result = scan();
    EXPECT_EQ(summarize(result.jobs), std::vector<std::string>{"kept.dds <- kept.png"});
    EXPECT_EQ(result.log, "");
}

// A metadata file that does not load, or a directory, FIFO or broken link in
// its place, still covers its base: the texture fails instead of converting
// with the defaults of its source name.
TEST_F(DirectoryScan, MetadataThatFailsToLoadFailsItsTexture)
{
    touch({"rock.png", "stone.png", "moss_uncompressed.dds", "kept.png", "bark.png", "leaf.png"});
    ASSERT_TRUE(writeText(root + "/rock.mxm", "<metadata><format>bc3"));
    ASSERT_TRUE(batch_testing::makeDirectory(root + "/stone.mxm"));
    ASSERT_TRUE(batch_testing::makeFifo(root + "/moss.mxm"));
    ASSERT_EQ(symlink((root + "/nowhere.mxm").c_str(), (root + "/bark.mxm").c_str()), 0);
    ASSERT_EQ(symlink((root + "/leaf.mxm").c_str(), (root + "/leaf.mxm").c_str()), 0);
    // Without a source beside them, as a regular file without one fails.
    ASSERT_EQ(symlink((root + "/nowhere.mxm").c_str(), (root + "/ghost.mxm").c_str()), 0);
    ASSERT_TRUE(batch_testing::makeDirectory(root + "/sub"));
    ASSERT_EQ(symlink((root + "/sub/knot.mxm").c_str(), (root + "/sub/knot.mxm").c_str()), 0);
    ASSERT_TRUE(batch_testing::makeFifo(root + "/pipe.MXM"));
    // A failed metadata file makes the scan return false and drops its texture, while the other
    // files still convert.
    Scanned result = scan();
    EXPECT_FALSE(result.complete);
    EXPECT_EQ(summarize(result.jobs), std::vector<std::string>{"kept.dds <- kept.png"});
    for (const char* line :
         {"/rock.mxm (it is not well-formed XML).\n", "/stone.mxm (it is a directory).\n",
          "/moss.mxm (it is not a regular file).\n", "/bark.mxm (it is a symbolic link that leads nowhere).\n",
          "/leaf.mxm (it is a symbolic link that leads nowhere).\n",
          "/ghost.mxm (it is a symbolic link that leads nowhere).\n",
          "/sub/knot.mxm (it is a symbolic link that leads nowhere).\n", "/pipe.MXM (it is not a regular file).\n"})
        EXPECT_NE(result.log.find("Error: Failed to load metadata file: " + root + line), std::string::npos)
            << line << result.log;

    // Repairs rock.mxm, then removes the directory, FIFOs and links. Every source then converts
    // and the scan reports complete, with rock's metadata job first.
    ASSERT_TRUE(writeText(root + "/rock.mxm", "<metadata><format>bc3</format></metadata>"));
    ASSERT_EQ(rmdir((root + "/stone.mxm").c_str()), 0);
    for (const char* name : {"/moss.mxm", "/bark.mxm", "/leaf.mxm", "/ghost.mxm", "/sub/knot.mxm", "/pipe.MXM"})
        ASSERT_EQ(unlink((root + name).c_str()), 0);
    result = scan();
    EXPECT_TRUE(result.complete);
    EXPECT_EQ(summarize(result.jobs),
              (std::vector<std::string>{"rock.dds <- rock.png", "bark.dds <- bark.png", "kept.dds <- kept.png",
                                        "leaf.dds <- leaf.png", "moss.dds <- moss_uncompressed.dds",
                                        "stone.dds <- stone.png"}));
}

// Under dds, lost.dds and Upper.DDS have no source or metadata and are warned about in byte order.
// meta.dds is covered by meta.mxm and x_uncompressed.dds is a source; lost.ast is not a dds
// target.
TEST_F(DirectoryScan, TargetsWithoutSourceAreReportedUnlessListing)
{
    touch({"lost.dds", "lost.ast", "x_uncompressed.dds", "meta.dds", "Upper.DDS"});
    ASSERT_TRUE(writeText(root + "/meta.mxm", "<metadata/>"));
    Scanned dds = scan();
    EXPECT_EQ(summarize(dds.jobs), (std::vector<std::string>{"meta.dds <- meta.png", "x.dds <- x_uncompressed.dds"}));
    EXPECT_EQ(dds.log, "Warning: No meta or source file found for image " + root +
                           "/Upper.DDS, skipping.\n"
                           "Warning: No meta or source file found for image " +
                           root + "/lost.dds, skipping.\n");

    // With printNonGenerated set, the same scan prints no warnings.
    EXPECT_EQ(scan(kArchitectureDds, true).log, "");

    // For astc a DDS file that is no source is passed over silently.
    Scanned astc = scan(kArchitectureAstc);
    EXPECT_EQ(summarize(astc.jobs), (std::vector<std::string>{"meta.ast <- meta.png", "x.ast <- x_uncompressed.dds"}));
    EXPECT_EQ(astc.log, "Warning: No meta or source file found for image " + root + "/lost.ast, skipping.\n");
}

// "/temp" excludes a directory of that name at any depth and in any case (temp, Temp, x/temp), but
// not "temporary". "_old.png" excludes a file ending, also ignoring case (b_OLD.PNG).
TEST_F(DirectoryScan, FiltersExcludeFilesAndWholeDirectories)
{
    touch({"a.png", "a_old.png", "b_OLD.PNG", "temp/c.png", "Temp/d.png", "x/temp/e.png", "x/f.png", "temporary/g.png",
           "x/y/h.png"});
    const std::vector<std::string> filters = {"/temp", "_old.png"};
    EXPECT_EQ(collect(filters, true), (std::vector<std::string>{"a.png", "temporary/g.png", "x/f.png", "x/y/h.png"}));
    // A trailing "/" in an entry names a directory too.
    EXPECT_EQ(collect({"/x/"}, true), (std::vector<std::string>{"Temp/d.png", "a.png", "a_old.png", "b_OLD.PNG",
                                                                "temp/c.png", "temporary/g.png"}));
    // Without recursion only the files directly in root are collected.
    EXPECT_EQ(collect({}, false), (std::vector<std::string>{"a.png", "a_old.png", "b_OLD.PNG"}));
    // A filter naming the scanned directory itself excludes everything.
    EXPECT_TRUE(collect({root.substr(root.rfind('/'))}, true).empty());
}

// sub/up points back to root and self to root itself; collection must end and list each file once.
TEST_F(DirectoryScan, SymbolicLinkLoopsEnd)
{
    touch({"a.png", "sub/b.png"});
    ASSERT_EQ(symlink("..", (root + "/sub/up").c_str()), 0);
    ASSERT_EQ(symlink(".", (root + "/self").c_str()), 0);
    EXPECT_EQ(collect({}, true), (std::vector<std::string>{"a.png", "sub/b.png"}));
}

// stripSourceEnding returns whether the name ends in a known source ending, compared ignoring
// case. On success it writes the base and the ending's index; on failure it leaves the outputs at
// the sentinels "-" and 7. Only the last ending is stripped, so "rock_uncompressed.png" keeps
// "_uncompressed". Neither ".dds" alone nor "png" without a dot counts.
TEST(SourceEndings, StrippedIgnoringCaseInTheirOrder)
{
    struct Case {
        const char* name;
        bool stripped;
        const char* base;
        uint32_t index;
    };
    const Case kCases[] = {
        {"a/rock.png", true, "a/rock", 1},
        {"rock.PnG", true, "rock", 1},
        {"rock_uncompressed.dds", true, "rock", 0},
        {"rock_UNCOMPRESSED.DDS", true, "rock", 0},
        {"rock_uncompressed.png", true, "rock_uncompressed", 1},
        {"rock.dds", false, "-", 7},
        {"png", false, "-", 7},
    };
    for (const Case& item : kCases) {
        SCOPED_TRACE(item.name);
        std::string base = "-";
        uint32_t index = 7;
        EXPECT_EQ(stripSourceEnding(item.name, base, index), item.stripped);
        EXPECT_EQ(base, item.base);
        EXPECT_EQ(index, item.index);
    }
}

}  // namespace

// Directory scans. Endings are compared ignoring ASCII case, whole paths as
// exact strings, except that a metadata file covers its base name whatever the
// case of its own ".mxm".
#include "app/glimmark/batch/directory_scan.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "app/glimmark/batch/metadata_file.h"
#include "base/io/file_util.h"
#include "base/io/path_util.h"
#include "base/io/string_util.h"
#include "base/log/log.h"

namespace {

const char* const kPreferredEndings[] = {"_uncompressed.dds", ".png"};

class DirectoryScan {
public:
    DirectoryScan(const TextureArchitecture& architecture, JobList& jobs, bool printNonGenerated)
        : architecture(architecture),
          extension(architecture.extension),
          jobs(jobs),
          printNonGenerated(printNonGenerated)
    {
    }

    // Metadata jobs in file order, and what they cover.
    void readMetadataAndSources(const std::vector<std::string>& files)
    {
        for (const std::string& file : files) {
            if (endsWithIgnoringAsciiCase(file, ".mxm")) {
                readMetadataFile(file);
            } else if (!isTarget(file)) {
                std::string base;
                uint32_t index = 0;
                if (stripSourceEnding(file, base, index)) {
                    auto [it, inserted] = bestEnding.emplace(base, index);
                    if (!inserted)
                        it->second = std::min(it->second, index);
                }
            }
        }
    }

    // Default jobs in file order, for the sources no metadata file covers.
    void addDefaultJobs(const std::vector<std::string>& files)
    {
        Log& log = Log::getInstance();
        for (const std::string& file : files) {
            std::string base;
            uint32_t index = 0;
            if (isTarget(file)) {
                base = file.substr(0, file.size() - extension.size());
                if (metadataBases.count(base) == 0 && bestEnding.count(base) == 0 && !printNonGenerated)
                    log.warning("Warning: No meta or source file found for image %s, skipping.\n", file.c_str());
            } else if (stripSourceEnding(file, base, index)) {
                if (bestEnding[base] != index) {
                    if (!printNonGenerated)
                        log.warning(
                            "Warning: The source image %s exists with a different (preferred) file "
                            "ending, skipping.\n",
                            file.c_str());
                } else if (metadataBases.count(base) == 0 && coveredSources.count(file) == 0) {
                    // The metadata files of the listing are read already: a
                    // directory in the metadata file's place fails its texture
                    // all the same.
                    if (pathEntryExists(base + ".mxm") && getPathType(base + ".mxm") != PATH_FILE) {
                        readMetadataFile(base + ".mxm");
                        continue;
                    }
                    jobs.emplace_back();
                    TextureJob& job = jobs.back();
                    job.initFromSources(base + extension, {file});
                    // A metadata file saved there from now on is newer than what the job follows.
                    job.metadataFile = base + ".mxm";
                    job.metadataFileState = SettingsFileState::of(job.metadataFile);
                }
            }
        }
    }

    bool anyFailed() const { return failed; }

private:
    bool isTarget(const std::string& file) const
    {
        return endsWithIgnoringAsciiCase(file, extension) &&
               !(file.size() >= 17 && endsWithIgnoringAsciiCase(file, "_uncompressed.dds"));
    }

    // A file that does not load still covers its base: its texture fails
    // rather than being converted with other settings than it asks for.
    void readMetadataFile(const std::string& file)
    {
        TextureJob job;
        bool ignored = false;
        // By its base: an "rock.MXM" covers "rock.png" as "rock.mxm" would.
        metadataBases.insert(file.substr(0, file.size() - 4));
        if (!loadMetadataFile(file, architecture, job, ignored, {})) {
            failed = true;
            return;
        }
        if (ignored)
            return;
        std::string directory;
        getDirectory(file, directory);
        for (const std::string& source : job.sourceFiles) {
            std::string resolved, canonical;
            resolveRelativePath(directory, source, resolved);
            canonicalizePath(resolved, canonical);
            coveredSources.insert(std::move(canonical));
        }
        jobs.push_back(std::move(job));
    }

    const TextureArchitecture& architecture;
    const std::string extension;
    JobList& jobs;
    const bool printNonGenerated;
    std::set<std::string> metadataBases;
    std::set<std::string> coveredSources;
    std::map<std::string, uint32_t> bestEnding;  // base -> lowest ending index seen
    bool failed = false;                         // a metadata file did not load
};

}  // namespace

bool stripSourceEnding(const std::string& name, std::string& base, uint32_t& index)
{
    for (uint32_t i = 0; i < 2; ++i) {
        if (endsWithIgnoringAsciiCase(name, kPreferredEndings[i])) {
            base = name.substr(0, name.size() - strlen(kPreferredEndings[i]));
            index = i;
            return true;
        }
    }
    return false;
}

void collectSourceFiles(const std::string& directory, std::vector<std::string>& files,
                        const std::vector<std::string>& filters, bool recursive)
{
    // The walk of the source/target pairs: filters tested on directories with
    // their "/", each directory entered once, so a symbolic-link loop ends.
    const std::string folder = directory.empty() || directory.back() == '/' ? directory : directory + "/";
    std::vector<std::pair<std::string, std::string>> pairs;
    std::vector<std::string> others;
    collectSourceTargetPairs(folder, folder, pairs, filters, recursive, &others);
    for (const auto& pair : pairs) {
        std::string path;
        canonicalizePath(pair.first, path);
        files.push_back(std::move(path));
    }
    // A broken link, FIFO or device in a metadata file's place fails its
    // texture, with a source beside it or without, as a file that does not load does.
    for (const std::string& other : others) {
        if (!endsWithIgnoringAsciiCase(other, ".mxm"))
            continue;
        std::string path;
        canonicalizePath(other, path);
        files.push_back(std::move(path));
    }
}

bool scanDirectoryForJobs(const TextureArchitecture& architecture, const std::vector<std::string>& files, JobList& jobs,
                          bool printNonGenerated)
{
    DirectoryScan scan(architecture, jobs, printNonGenerated);
    scan.readMetadataAndSources(files);
    scan.addDefaultJobs(files);
    return !scan.anyFailed();
}

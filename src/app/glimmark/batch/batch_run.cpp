#include "app/glimmark/batch/batch_run.h"

#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "app/glimmark/batch/argument_list.h"
#include "app/glimmark/batch/conversion_options.h"
#include "app/glimmark/batch/directory_scan.h"
#include "app/glimmark/batch/job_list.h"
#include "app/glimmark/batch/job_settings.h"
#include "app/glimmark/batch/metadata_file.h"
#include "app/glimmark/batch/worker_pool.h"
#include "app/glimmark/convert/texture_cache_client.h"
#include "base/2d/image_file.h"
#include "base/io/file.h"
#include "base/io/file_util.h"
#include "base/io/path_util.h"
#include "base/io/string_util.h"
#include "base/log/log.h"
#include "base/log/log_sinks.h"
#include "base/platform/os_file.h"

namespace {

std::string canonical(const std::string& path)
{
    std::string result;
    canonicalizePath(path, result);
    return result;
}

// No option given: every argument is an input path, converted for dds, with
// time stamps ignored and the summary in a message box.
void usePathOnlyMode(const ArgumentList& arguments, ConversionOptions& options)
{
    options.showDialogs = true;
    options.recursive = false;
    options.ignoreTimestamp = true;
    options.architecture = findTextureArchitecture(kArchitectureDds);
    for (int i = 1; i < arguments.count; ++i) {
        std::string path = arguments.values[i];
        normalizeSlashes(path);
        options.inputs.push_back(canonical(path));
    }
}

bool hasOption(const ArgumentList& arguments)
{
    for (int i = 1; i < arguments.count; ++i) {
        if (arguments.values[i][0] == '-')
            return true;
    }
    return false;
}

class BatchRun {
public:
    BatchRun(ConversionRun& run, const ConversionOptions& options, const std::string& sourcePathFilter)
        : run(run), options(options), architecture(*options.architecture), sourcePathFilter(sourcePathFilter)
    {
    }

    bool execute()
    {
        // Folders are read anew for each run: a long-lived process sees what
        // others did since its last run. The cache is asked anew, with a budget
        // of its own, whatever the last run made of it.
        osForgetDirectoryNames();
        getTextureCacheRun().reset();
        buildJobs();
        dropSecondJobsForOneTarget();
        // With -abortOnError a texture that failed while the jobs were built
        // (an input or metadata file that cannot be used) stops the run before
        // any conversion.
        const bool aborted = options.abortOnError && !result;
        if (options.printNonGenerated) {
            listNonGenerated();
        } else if (!aborted && takeSettingsFromDdsFiles()) {
            applyCommandLineOverrides(jobs, options);
            createTasks();
            convert();
        }
        for (ProtectedLogSink* sink : {run.stdOutLog, run.fileLog}) {
            if (sink != nullptr)
                sink->clearThreadTag();
        }
        osForgetDirectoryNames();
        return result;
    }

private:
    void buildJobs()
    {
        if (options.inputs.empty() && !options.sourceFiles.empty()) {
            addSingleTexture(nullptr);
            return;
        }
        for (const std::string& input : options.inputs) {
            if (getPathType(input) == PATH_DIRECTORY)
                addDirectory(input);
            else
                addSingleTexture(&input);
        }
    }

    void addDirectory(const std::string& directory)
    {
        std::vector<std::string> filters;
        split(sourcePathFilter, ";", filters, true, true);
        std::vector<std::string> entries;
        for (std::string& filter : filters) {
            if (!filter.empty())
                entries.push_back(std::move(filter));
        }
        std::vector<std::string> files;
        collectSourceFiles(directory, files, entries, options.recursive);
        if (!scanDirectoryForJobs(architecture, files, jobs, options.printNonGenerated))
            result = false;
    }

    // One texture from one input file, or from the -sourceFiles of the run.
    void addSingleTexture(const std::string* given)
    {
        const std::string extension = architecture.extension;
        std::string targetBase = options.targetFile;
        std::string metadataPath;
        std::vector<std::string> sources;
        std::string input;
        if (given == nullptr) {
            sources = options.sourceFiles;
        } else {
            input = *given;
            // Anything at all by that name goes on: what it is decides the message.
            if (!pathExists(input) && getPathType(input) == PATH_MISSING) {
                Log::getInstance().error("Error: The input %s does not exist.\n", input.c_str());
                result = false;
                return;
            }
            sources = {input};
            if (endsWithIgnoringAsciiCase(input, ".mxm")) {
                metadataPath = input;
                input = input.substr(0, input.size() - 4) + ".png";
                sources.clear();
            }
        }
        if (targetBase.empty() && given != nullptr) {
            for (const char* ending : {"_uncompressed.dds", ".png"}) {
                if (endsWithIgnoringAsciiCase(input, ending)) {
                    targetBase = input.substr(0, input.size() - strlen(ending)) + extension;
                    break;
                }
            }
            // Otherwise the target would be the bare extension in the working directory.
            if (targetBase.empty()) {
                Log::getInstance().error(
                    "Error: No target file for %s: its name ends neither in \".png\" nor in "
                    "\"_uncompressed.dds\"; name one with -targetFile.\n",
                    given->c_str());
                result = false;
                return;
            }
        }
        if (metadataPath.empty()) {
            const size_t keep = targetBase.size() >= extension.size() ? targetBase.size() - extension.size() : 0;
            metadataPath = targetBase.substr(0, keep) + ".mxm";
        }

        // A metadata file that does not load fails its texture: converted with
        // the defaults, it would not be what the file asks for. A directory,
        // FIFO or broken link in its place is such a file too.
        TextureJob job;
        // Taken before the file is read; without one, what the job follows is its absence.
        const SettingsFileState metadataState = SettingsFileState::of(metadataPath);
        if (getPathType(metadataPath) == PATH_FILE || pathEntryExists(metadataPath)) {
            bool ignored = false;
            if (!loadMetadataFile(metadataPath, architecture, job, ignored, sources)) {
                result = false;
                return;
            }
            if (!ignored) {
                jobs.push_back(std::move(job));
                return;
            }
        }
        job.initFromSources(targetBase, std::move(sources));
        job.metadataFile = metadataPath;
        job.metadataFileState = metadataState;
        jobs.push_back(std::move(job));
    }

    // Overlapping inputs (one path twice, a directory and its sub-directory)
    // find one texture more than once; two conversions must never write one
    // target, so the first job stays.
    void dropSecondJobsForOneTarget()
    {
        std::string workingDirectory;
        if (!getCurrentDirectory(workingDirectory))
            workingDirectory.clear();
        std::set<std::string> targets;
        JobList kept;
        for (TextureJob& job : jobs) {
            std::string absolute;
            resolveRelativePath(workingDirectory, job.targetFile, absolute);
            if (targets.insert(canonical(absolute)).second) {
                kept.push_back(std::move(job));
            } else {
                Log::getInstance().warning(
                    "Warning: The target %s is made by an earlier job already, skipping the "
                    "job from %s.\n",
                    job.targetFile.c_str(), job.sourceFiles.front().c_str());
            }
        }
        jobs.swap(kept);
    }

    // The targets of the run's architecture that this system did not write. One
    // that cannot be read may be another tool's: the run fails with its error line.
    void listNonGenerated()
    {
        Log& log = Log::getInstance();
        log.info("List of non-generated target files:\n");
        for (const TextureJob& job : jobs) {
            if (!endsWithIgnoringAsciiCase(job.targetFile, architecture.extension))
                continue;
            bool generated = false;
            uint8_t hash[16];
            // Quietly: junk and damaged targets of ours are replaced by a conversion,
            // so they are neither listed nor errors; only a target that cannot be read is.
            const TargetHeader header =
                probeTextureTarget(job.targetFile, static_cast<uint32_t>(architecture.id), generated, hash);
            if (header == TargetHeader::texture && !generated)
                log.info("%s\n", job.targetFile.c_str());
            else if (header == TargetHeader::unreadable)
                result = false;
        }
    }

    // False when a DDS file could not be used: then nothing is converted.
    bool takeSettingsFromDdsFiles()
    {
        if (architecture.id == kArchitectureDds)
            return true;
        bool usable = true;
        for (TextureJob& job : jobs) {
            if (!job.takeMetadataFromDds)
                continue;
            if (!extractMetadataFromDds(job, architecture.id)) {
                usable = false;
                if (options.abortOnError)
                    break;
            }
        }
        result = result && usable;
        return usable;
    }

    // A target whose name ends in an upper-case "H" before its extension, or
    // that lies below a listed path, keeps its top mip level.
    bool keepsTopMip(const std::string& workingDirectory, const std::string& target) const
    {
        std::string relative;
        if (workingDirectory.empty() || !makeRelativePath(workingDirectory, target, relative))
            relative.clear();
        const size_t dot = relative.rfind('.');
        if (dot != std::string::npos && dot > 0 && relative[dot - 1] == 'H')
            return true;
        const std::string lower = toLowerAscii(relative);
        for (const std::string& entry : options.skipMipsExcludePaths) {
            if (entry.size() <= lower.size() && lower.compare(0, entry.size(), toLowerAscii(entry)) == 0)
                return true;
        }
        return false;
    }

    void createTasks()
    {
        std::string workingDirectory;
        if (!getCurrentDirectory(workingDirectory))
            workingDirectory.clear();
        for (TextureJob& job : jobs) {
            if (job.skipFirstMipmap && keepsTopMip(workingDirectory, job.targetFile))
                job.skipFirstMipmap = false;
            AtomicFileWriter::sweepFolderOf(job.targetFile);  // also beside targets that stay up to date
            tasks.push_back(std::make_unique<ConversionTask>(ConversionTask{&run, &job, options.silent}));
            taskList.emplace_back(job.architecture, tasks.back().get());
        }
    }

    void convert()
    {
        if (taskList.empty())
            return;
        if (taskList.size() > 1)
            Log::getInstance().info("Performing %d texture conversions.\n", static_cast<int>(taskList.size()));
        if (!options.singleThreaded) {
            bool aborted = false;
            runTasksOnThreadPool(run.progress, taskList, aborted);
            result = result && run.allSucceeded.load();
            return;
        }
        // The calling thread is never registered: its lines carry the tag but no number.
        for (TextureJob& job : jobs) {
            for (ProtectedLogSink* sink : {run.stdOutLog, run.fileLog}) {
                if (sink != nullptr)
                    sink->setThreadTag(job.targetFile);
            }
            if (!runConversion(run, job, options.silent)) {
                result = false;
                if (options.abortOnError)
                    break;
            }
        }
    }

    ConversionRun& run;
    const ConversionOptions& options;
    const TextureArchitecture& architecture;
    const std::string& sourcePathFilter;
    JobList jobs;
    std::vector<std::unique_ptr<ConversionTask>> tasks;
    TaskList taskList;
    bool result = true;
};

}  // namespace

bool runBatchJobs(ConversionRun& run, const ArgumentList& arguments, const std::string& sourcePathFilter, bool& result,
                  bool& showDialogs)
{
    ConversionOptions options;
    if (hasOption(arguments)) {
        if (!parseCommandLine(arguments, options))
            return false;
    } else {
        usePathOnlyMode(arguments, options);
    }
    run.abortOnError = options.abortOnError;
    showDialogs = options.showDialogs;
    BatchRun batch(run, options, sourcePathFilter);
    result = batch.execute();
    return true;
}

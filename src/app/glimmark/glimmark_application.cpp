#include "app/glimmark/glimmark_application.h"

#include <clocale>
#include <cstdio>
#include <cstring>

#include "app/glimmark/batch/argument_list.h"
#include "app/glimmark/batch/batch_run.h"
#include "app/glimmark/batch/settings.h"
#include "app/glimmark/help_text.h"
#include "base/io/dom_xml_file.h"
#include "base/io/file.h"
#include "base/io/net/curl_https_request.h"
#include "base/io/path_util.h"
#include "base/log/log.h"
#include "base/platform/message_box.h"

namespace {

const char* const kLogFileName = "glimmark_log.txt";

// "glimmark_log.txt" in the executable's directory, or in the working directory
// when that cannot be found.
std::string logFilePath()
{
    std::string directory;
    if (!getExecutableDirectory(directory) || directory.empty())
        return kLogFileName;
    if (directory.back() == '/')
        directory.pop_back();
    return directory + "/" + kLogFileName;
}

}  // namespace

GlimmarkApplication::GlimmarkApplication() = default;

GlimmarkApplication::~GlimmarkApplication() = default;

bool GlimmarkApplication::OnInit()
{
    // Numbers are parsed and printed in the "C" locale whatever the user's
    // locale; the framework must not have changed that.
    setlocale(LC_NUMERIC, "C");

    // Console code pages need nothing on Linux: arguments and output are UTF-8 bytes.
    // The console sink flushes after every write.
    static char outputBuffer[1000];
    setvbuf(stdout, outputBuffer, _IOFBF, sizeof(outputBuffer));

    const ArgumentList& arguments = getArguments();
    exitCode = -1;
    conversionRun.abortOnError = false;

    // Without it the run goes on without the remote cache.
    if (!httpsInitialized) {
        CurlHTTPSRequest::globalInit();
        httpsInitialized = true;
    }

    stdOutLog.reset();
    fileLog.reset();
    fileSink.reset();
    settings.reset();
    conversionRun.allSucceeded.store(true);

    // Asked last: any loader registered with a higher priority goes first.
    FileSystem::getInstance().addLoader(std::make_unique<NativeFileLoader>(0xFFFFFFFFu, "", ""));

    if (arguments.count <= 1) {
        fputs("Error: GUI mode currently unavailable.\n", stderr);
        exitCode = 1;
        return true;
    }

    attachLogSinks();
    exitCode = 1;

    bool result = false;
    bool showDialogs = false;
    if (!runBatch(result, showDialogs))
        return true;
    showSummary(result, showDialogs);
    exitCode = result ? 0 : 1;
    return true;
}

void GlimmarkApplication::attachLogSinks()
{
    // The file is rewritten from the first line this run logs, never when it logs nothing.
    fileSink = std::make_unique<FileLogSink>(logFilePath());
    stdOutLog = std::make_unique<ProtectedLogSink>(&stdOutSink);
    fileLog = std::make_unique<ProtectedLogSink>(fileSink.get());
    Log::getInstance().addSink(stdOutLog.get());
    Log::getInstance().addSink(fileLog.get());
    conversionRun.stdOutLog = stdOutLog.get();
    conversionRun.fileLog = fileLog.get();
}

bool GlimmarkApplication::runBatch(bool& result, bool& showDialogs)
{
    // The help text comes before the settings file, so that it works without one.
    const ArgumentList& arguments = getArguments();
    for (int i = 0; i < arguments.count; ++i) {
        if (strcmp(arguments.values[i], "-help") == 0) {
            printHelp();
            return false;
        }
    }
    if (!loadSettings())
        return false;
    return runBatchJobs(conversionRun, arguments, sourcePathFilter, result, showDialogs);
}

void GlimmarkApplication::showSummary(bool result, bool showDialogs)
{
    if (showDialogs) {
        const char* text = "Operation completed with no errors";
        if (!result)
            text = "Operation completed with errors (check the log file)";
        else if (stdOutLog->getWarningCount() > 0)
            text = "Operation completed with warnings (check the log file)";
        showMessageBox("Glimmark", text);
    } else if (result) {
        Log::getInstance().info("Operation completed with no errors.\n");
    } else if (conversionRun.abortOnError) {
        Log::getInstance().info("Operation aborted due to fatal errors.\n");
    } else {
        Log::getInstance().info("Operation completed with errors (check the log file).\n");
    }
}

int GlimmarkApplication::OnRun() { return exitCode; }

int GlimmarkApplication::OnExit() { return 0; }

void GlimmarkApplication::CleanUp()
{
    if (httpsInitialized) {
        CurlHTTPSRequest::globalCleanup();
        httpsInitialized = false;
    }
    settings.reset();
    conversionRun.stdOutLog = nullptr;
    conversionRun.fileLog = nullptr;
    // Detached before they are deleted; the Log and the FileSystem themselves are
    // never destroyed, so a thread that logs during exit finds them intact.
    if (stdOutLog) {
        Log::getInstance().removeSink(stdOutLog.get());
        stdOutLog.reset();
    }
    if (fileLog) {
        Log::getInstance().removeSink(fileLog.get());
        fileLog.reset();
    }
    fileSink.reset();
    wxAppConsole::CleanUp();
}

bool GlimmarkApplication::loadSettings()
{
    std::string name = std::string("glimmark") + ".xml";
    // Without the executable's directory the name stays relative to the working directory.
    std::string directory;
    if (!getExecutableDirectory(directory))
        directory.clear();
    std::string path;
    resolveRelativePath(directory, name, path);
    return loadSettingsFile(path, settings, sourcePathFilter);
}

// The converter's application object.
//
// A wxWidgets console application (wxBase only, no display needed). The
// framework creates one GlimmarkApplication, calls OnInit, which performs the
// whole run and stores the exit code, then OnRun, which returns that code, then
// OnExit and CleanUp, and deletes the object. Everything here runs on the main
// thread. Worker threads exist only inside the batch run and have all ended when
// it returns, so none is alive while the log sinks are attached or detached.
#pragma once

#include <wx/app.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/glimmark/batch/worker_pool.h"
#include "base/log/log_sinks.h"

class DomXMLFile;

class GlimmarkApplication : public wxAppConsole {
public:
    GlimmarkApplication();
    ~GlimmarkApplication() override;

    bool OnInit() override;
    int OnRun() override;
    int OnExit() override;
    void CleanUp() override;

    // Loads "glimmark.xml" beside the executable and takes its source path
    // filter; false, with an error line, when the file cannot be loaded.
    bool loadSettings();

    int32_t getExitCode() const { return exitCode; }
    const std::string& getSourcePathFilter() const { return sourcePathFilter; }

private:
    void attachLogSinks();
    // The middle of the run. False: ended early (help text, settings file,
    // command line), no summary. True: result and showDialogs hold the outcome.
    bool runBatch(bool& result, bool& showDialogs);
    void showSummary(bool result, bool showDialogs);

    std::unique_ptr<ProtectedLogSink> stdOutLog;  // its warning count decides "with warnings"
    std::unique_ptr<ProtectedLogSink> fileLog;
    StdOutLogSink stdOutSink;
    std::unique_ptr<FileLogSink> fileSink;
    // abortOnError, allSucceeded and the pool's progress, shared with the workers.
    ConversionRun conversionRun;
    int32_t exitCode = -1;
    std::unique_ptr<DomXMLFile> settings;
    std::string sourcePathFilter;
    bool httpsInitialized = false;
};

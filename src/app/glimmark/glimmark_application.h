// The converter's application object.
//
// A wxWidgets console application (wxBase only, no display needed). The
// framework creates one GlimmarkApplication, calls OnInit, which performs the
// whole run and stores the exit code, then OnRun, which returns that code, then
// OnExit and CleanUp, and deletes the object. Everything runs on the main thread;
// worker threads exist only inside the batch run, so none is alive while the
// log sinks are attached or detached.
#pragma once

#include <wx/app.h>

#include <cstdint>
#include <string>

class GlimmarkApplication : public wxAppConsole {
public:
    ~GlimmarkApplication() override;

    bool OnInit() override;
    int OnRun() override;
    int OnExit() override;
    void CleanUp() override;

    int32_t getExitCode() const { return exitCode; }

private:
    // The middle of the run. False: ended early (help text, settings file,
    // command line), no summary. True: result and showDialogs hold the outcome.
    bool runBatch(bool& result, bool& showDialogs);
    void showSummary(bool result, bool showDialogs);

    bool abortOnError = false;
    bool allSucceeded = true;
    int32_t exitCode = -1;
    std::string sourcePathFilter;
};

// The frame of the GUI front end: the file list, a panel with the conversion's
// choices and its start and cancel buttons, a log pane and an error pane.
//
// A conversion runs on one worker thread (the joinable thread of the
// wxThreadHelper base, read and replaced only under the base's lock). The
// worker runs the window's jobs through the pool-running function the window
// was given and talks to the window only through thread events (0 completed,
// 1 cancelled, 2 a log text) and through progress, whose counters the title
// shows. Every handler runs on the user-interface thread.
//
// The window's log sink stays in the process-wide Log until the worker has
// been joined: workers of the pool log through it.
#pragma once

#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/thread.h>
#include <wx/timer.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/glimmark/job/task_progress.h"
#include "app/glimmark/job/texture_job.h"

class ConversionWindow;
class FileListWindow;
class IModalDialogs;
class ILogSink;
class wxButton;
class wxChoice;
class wxTextCtrl;
class wxThreadEvent;

// One entry of a choice control: the text shown and the value it stands for.
struct ChoiceEntry {
    const char* name;
    int32_t value;
};

extern const ChoiceEntry architectureChoices[2];
extern const ChoiceEntry qualityChoices[3];
extern const ChoiceEntry mipmapsChoices[3];
extern const ChoiceEntry colorSpaceChoices[3];

// The value of the choice's selected text in the table; -1 when nothing is
// selected or the text is not in the table.
int32_t lookupChoiceValue(const wxChoice* choice, const ChoiceEntry* table, size_t count);
template <size_t N>
int32_t lookupChoiceValue(const wxChoice* choice, const ChoiceEntry (&table)[N])
{
    return lookupChoiceValue(choice, table, N);
}

class ConversionPanel : public wxPanel {
public:
    ConversionPanel(wxWindow* parent, ConversionWindow* conversionWindow);

    // Kept by the file list: the list is not empty and no conversion runs.
    void setCanStart(bool value);
    bool getCanStart() const { return canStart; }

    wxChoice* getQualityChoice() const { return qualityChoice; }
    wxChoice* getArchitectureChoice() const { return architectureChoice; }
    wxChoice* getMipmapsChoice() const { return mipmapsChoice; }
    wxChoice* getColorSpaceChoice() const { return colorSpaceChoice; }
    wxButton* getStartButton() const { return startButton; }
    wxButton* getCancelButton() const { return cancelButton; }

    enum { ID_START = 0, ID_CANCEL = 1 };

    void onStart(wxCommandEvent& event);
    void onCancel(wxCommandEvent& event);

private:
    ConversionWindow* conversionWindow;
    wxChoice* qualityChoice = nullptr;
    wxChoice* architectureChoice = nullptr;
    wxChoice* mipmapsChoice = nullptr;
    wxChoice* colorSpaceChoice = nullptr;
    wxButton* startButton = nullptr;
    wxButton* cancelButton = nullptr;
    bool canStart = false;

    wxDECLARE_EVENT_TABLE();
};

class ConversionWindow : public wxFrame, public wxThreadHelper {
public:
    // Runs jobs on the worker pool with progress; aborted tells whether an
    // abort request stopped the run. Called on the worker thread.
    using PoolRunner = std::function<void(std::vector<TextureJob>& jobs, TaskProgress& progress, bool& aborted)>;

    // dialogs (not owned) answers the modal dialogs; null: the framework's own.
    ConversionWindow(wxWindow* parent, PoolRunner runPool, IModalDialogs* dialogs = nullptr);
    ~ConversionWindow() override;

    void startConversion();
    // Fills jobs from the listed files and the four choices.
    virtual void collectJobs();
    void cancelConversion();
    void finish(bool canceled);

    ConversionPanel* getConversionPanel() const { return conversionPanel; }
    FileListWindow* getFileListWindow() const { return fileListWindow; }
    wxTextCtrl* getLogPane() const { return logPane; }
    wxTextCtrl* getErrorPane() const { return errorPane; }
    ILogSink* getLogSink() const { return logSink.get(); }
    IModalDialogs& getDialogs() const { return *dialogs; }
    TaskProgress& getProgress() { return progress; }
    const std::vector<TextureJob>& getJobs() const { return jobs; }
    bool isRunning() const { return running; }
    // A worker was started and has not yet been joined.
    bool hasWorker() const { return workerStarted; }

    // The timer's id.
    enum { ID_TIMER = 0 };

    void onExit(wxCommandEvent& event);
    void onClose(wxCloseEvent& event);
    void onThreadEvent(wxThreadEvent& event);
    void onTimer(wxTimerEvent& event);

protected:
    // The worker thread's body.
    wxThread::ExitCode Entry() override;

    std::vector<TextureJob> jobs;

private:
    // Requests an abort and joins the worker; then removes the log sink from
    // the Log and deletes it. Safe to call twice.
    void shutDown();
    void joinWorker();
    void addError(const wxString& text);

    ConversionPanel* conversionPanel = nullptr;
    FileListWindow* fileListWindow = nullptr;
    wxTextCtrl* logPane = nullptr;
    wxTextCtrl* errorPane = nullptr;
    std::unique_ptr<ILogSink> logSink;
    TaskProgress progress;
    std::map<std::string, std::vector<std::string>> errors;
    bool running = false;

    PoolRunner runPool;
    IModalDialogs* dialogs;
    std::unique_ptr<IModalDialogs> ownDialogs;
    wxTimer timer;
    // Set by cancel and kept until the next start: the pool clears the abort
    // flag of progress when it starts, so a cancel that came earlier is
    // requested again while the worker lives.
    std::atomic<bool> cancelRequested{false};
    bool workerStarted = false;

    wxDECLARE_EVENT_TABLE();
};

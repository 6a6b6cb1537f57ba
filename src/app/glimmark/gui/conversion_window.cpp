/*
 * Builds the GUI frame and runs one conversion at a time on the joinable thread of the
 * wxThreadHelper base. A start resets the panes, the error map and progress, then runs the worker,
 * whose Entry hands the jobs to the pool-running function and posts a completed or cancelled
 * thread event. Log lines from any thread reach the window through WindowLogSink as thread events;
 * error lines ending in " [texture]" are grouped by texture in errors and written to the error
 * pane by finish. A 200 ms timer refreshes the title's counters and repeats a pending abort
 * request. Closing or destroying the window calls shutDown, which joins the worker before the log
 * sink leaves the Log.
 */
#include "app/glimmark/gui/conversion_window.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/menu.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <utility>

#include "app/glimmark/convert/texture_cache_client.h"
#include "app/glimmark/gui/file_list_window.h"
#include "app/glimmark/gui/modal_dialogs.h"
#include "base/log/log.h"
#include "base/platform/os_file.h"

// name  value
const ChoiceEntry architectureChoices[2] = {
    {"All", -1},  // both architectures
    {"ASTC", kArchitectureAstc},
};
// lookupChoiceValue matches by the shown name, so renaming an entry here changes which value a
// selection yields; index 1, "Medium", is the panel's initial selection.
const ChoiceEntry qualityChoices[3] = {
    {"Low", 1},
    {"Medium", 2},
    {"High", 3},
};
const ChoiceEntry mipmapsChoices[3] = {
    {"Generate all", 0},
    {"Read from input", 1},
    {"None", 2},
};
const ChoiceEntry colorSpaceChoices[3] = {
    {"Guess from filename", 0},
    {"SRGB", 1},
    {"Linear", 2},
};

namespace {

// Carried in the event's int; the header's 0, 1 and 2 must stay in step with these values.
enum WorkerMessage { WORKER_COMPLETED = 0, WORKER_CANCELED = 1, WORKER_LOG_TEXT = 2 };
// Carried in the event's extra long; only LOG_ERROR lines feed addError.
enum LogLevel { LOG_INFO = 0, LOG_WARNING = 1, LOG_ERROR = 2 };

// Five ticks a second.
constexpr int kTimerMilliseconds = 200;

// Hands every line to the window as a thread event, whichever thread logs it,
// so that the panes are only touched on the user-interface thread.
class WindowLogSink : public ILogSink {
public:
    explicit WindowLogSink(wxEvtHandler* window) : window(window) {}
    void info(const char* text, uint32_t length) override { post(text, length, LOG_INFO); }
    void warning(const char* text, uint32_t length) override { post(text, length, LOG_WARNING); }
    void error(const char* text, uint32_t length) override { post(text, length, LOG_ERROR); }
    // Nothing is buffered here, so there is nothing to clear.
    bool reset() override { return true; }

private:
    // Called on whichever thread logs. The text is copied into the event from its given length, so
    // it need not be null-terminated, and wxQueueEvent takes ownership of the heap event.
    void post(const char* text, uint32_t length, LogLevel level)
    {
        auto* event = new wxThreadEvent(wxEVT_THREAD);
        event->SetInt(WORKER_LOG_TEXT);
        event->SetExtraLong(level);
        event->SetString(wxString::FromUTF8(text, length));
        wxQueueEvent(window, event);
    }

    wxEvtHandler* window;
};

// Items are appended in table order, so selection is an index into the table.
wxChoice* makeChoice(wxWindow* parent, const ChoiceEntry* table, size_t count, int selection)
{
    auto* choice = new wxChoice(parent, wxID_ANY);
    for (size_t i = 0; i < count; ++i)
        choice->Append(wxString::FromUTF8(table[i].name));
    choice->SetSelection(selection);
    return choice;
}

wxTextCtrl* makePane(wxWindow* parent)
{
    // Read-only and unwrapped; 320 by 160 is only the initial size, since the sizers stretch the
    // panes.
    return new wxTextCtrl(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(320, 160),
                          wxTE_MULTILINE | wxTE_READONLY | wxTE_DONTWRAP | wxTE_RICH2);
}

}  // namespace

int32_t lookupChoiceValue(const wxChoice* choice, const ChoiceEntry* table, size_t count)
{
    const int selection = choice->GetSelection();
    if (selection == wxNOT_FOUND)
        return -1;
    // Matching by text rather than index keeps the result right even if the items are reordered. A
    // duplicated name yields the first entry's value, for example "Medium" gives 2.
    const wxString text = choice->GetString(unsigned(selection));
    for (size_t i = 0; i < count; ++i)
        if (text == wxString::FromUTF8(table[i].name))
            return table[i].value;
    return -1;
}

// ---- ConversionPanel -----------------------------------------------------------

wxBEGIN_EVENT_TABLE(ConversionPanel, wxPanel) EVT_BUTTON(ConversionPanel::ID_START, ConversionPanel::onStart)
    EVT_BUTTON(ConversionPanel::ID_CANCEL, ConversionPanel::onCancel) wxEND_EVENT_TABLE()

        ConversionPanel::ConversionPanel(wxWindow* parent, ConversionWindow* conversionWindow)
    : wxPanel(parent), conversionWindow(conversionWindow)
{
    // Selections: "Medium" for quality, the first entry of each other table.
    qualityChoice = makeChoice(this, qualityChoices, std::size(qualityChoices), 1);
    architectureChoice = makeChoice(this, architectureChoices, std::size(architectureChoices), 0);
    mipmapsChoice = makeChoice(this, mipmapsChoices, std::size(mipmapsChoices), 0);
    colorSpaceChoice = makeChoice(this, colorSpaceChoices, std::size(colorSpaceChoices), 0);
    startButton = new wxButton(this, ID_START, "Start");
    cancelButton = new wxButton(this, ID_CANCEL, "Cancel");
    // Start is enabled only through setCanStart; cancel only by startConversion.
    startButton->Disable();
    cancelButton->Disable();

    // Two columns, a label and then its choice; only the choice column grows.
    auto* grid = new wxFlexGridSizer(2, wxSize(8, 4));
    const std::pair<const char*, wxChoice*> rows[] = {
        {"Architecture:", architectureChoice},
        {"Quality:", qualityChoice},
        {"Mipmaps:", mipmapsChoice},
        {"Color space:", colorSpaceChoice},
    };
    for (const auto& row : rows) {
        grid->Add(new wxStaticText(this, wxID_ANY, row.first), wxSizerFlags().CentreVertical());
        grid->Add(row.second, wxSizerFlags().Expand());
    }
    grid->AddGrowableCol(1);
    auto* buttons = new wxBoxSizer(wxVERTICAL);
    buttons->Add(startButton, wxSizerFlags().Expand().Border(wxBOTTOM, 4));
    buttons->Add(cancelButton, wxSizerFlags().Expand());
    auto* sizer = new wxBoxSizer(wxHORIZONTAL);
    sizer->Add(grid, wxSizerFlags(1).Expand().Border(wxRIGHT, 8));
    sizer->Add(buttons, wxSizerFlags().Bottom());
    SetSizer(sizer);
}

void ConversionPanel::setCanStart(bool value)
{
    // Kept so that finish can restore the start button to what the file list last allowed.
    canStart = value;
    startButton->Enable(value);
}

void ConversionPanel::onStart(wxCommandEvent&) { conversionWindow->startConversion(); }

void ConversionPanel::onCancel(wxCommandEvent&) { conversionWindow->cancelConversion(); }

// ---- ConversionWindow ----------------------------------------------------------

wxBEGIN_EVENT_TABLE(ConversionWindow, wxFrame) EVT_MENU(wxID_EXIT, ConversionWindow::onExit)
    EVT_CLOSE(ConversionWindow::onClose) EVT_THREAD(wxID_ANY, ConversionWindow::onThreadEvent)
        EVT_TIMER(ConversionWindow::ID_TIMER, ConversionWindow::onTimer) wxEND_EVENT_TABLE()

            ConversionWindow::ConversionWindow(wxWindow* parent, PoolRunner runPool, IModalDialogs* dialogs)
    : wxFrame(parent, wxID_ANY, "Texture conversion"),
      wxThreadHelper(wxTHREAD_JOINABLE),
      runPool(std::move(runPool)),
      dialogs(dialogs),
      timer(this, ID_TIMER)
{
    // Without injected dialogs the window owns framework-backed ones for its whole life.
    if (!this->dialogs) {
        ownDialogs = std::make_unique<WxModalDialogs>();
        this->dialogs = ownDialogs.get();
    }

    auto* fileMenu = new wxMenu;
    fileMenu->Append(wxID_EXIT);
    auto* menuBar = new wxMenuBar;
    menuBar->Append(fileMenu, "&File");
    SetMenuBar(menuBar);

    auto* content = new wxPanel(this);
    auto* filesBox = new wxStaticBoxSizer(wxVERTICAL, content, "Source images");
    fileListWindow = new FileListWindow(filesBox->GetStaticBox(), this);
    filesBox->Add(fileListWindow, wxSizerFlags(1).Expand().Border(wxALL, 4));
    auto* conversionBox = new wxStaticBoxSizer(wxVERTICAL, content, "Conversion");
    conversionPanel = new ConversionPanel(conversionBox->GetStaticBox(), this);
    conversionBox->Add(conversionPanel, wxSizerFlags().Expand().Border(wxALL, 4));
    auto* logBox = new wxStaticBoxSizer(wxVERTICAL, content, "Log");
    logPane = makePane(logBox->GetStaticBox());
    logBox->Add(logPane, wxSizerFlags(1).Expand().Border(wxALL, 4));
    auto* errorBox = new wxStaticBoxSizer(wxVERTICAL, content, "Errors");
    errorPane = makePane(errorBox->GetStaticBox());
    errorBox->Add(errorPane, wxSizerFlags(1).Expand().Border(wxALL, 4));

    auto* panes = new wxBoxSizer(wxHORIZONTAL);
    panes->Add(logBox, wxSizerFlags(1).Expand().Border(wxRIGHT, 4));
    panes->Add(errorBox, wxSizerFlags(1).Expand());
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(filesBox, wxSizerFlags(1).Expand().Border(wxALL, 8));
    sizer->Add(conversionBox, wxSizerFlags().Expand().Border(wxLEFT | wxRIGHT, 8));
    sizer->Add(panes, wxSizerFlags(1).Expand().Border(wxALL, 8));
    content->SetSizer(sizer);
    // Gives the frame a minimum size that fits all of its content.
    sizer->SetSizeHints(this);

    fileListWindow->updateControls();

    logSink = std::make_unique<WindowLogSink>(this);
    // If the Log refuses the sink it is deleted at once; the panes then get no text and shutDown
    // has nothing to remove.
    if (!Log::getInstance().addSink(logSink.get()))
        logSink.reset();
    timer.Start(kTimerMilliseconds);
}

ConversionWindow::~ConversionWindow() { shutDown(); }

void ConversionWindow::startConversion()
{
    // One conversion at a time: the worker reads jobs.
    if (workerStarted)
        return;
    collectJobs();
    if (jobs.empty())
        return;

    // Everything the worker reads is reset before the thread exists; a cancelRequested left over
    // from an earlier cancel would otherwise make Entry skip the run.
    logPane->Clear();
    errorPane->Clear();
    errors.clear();
    progress.abortRequested = false;
    progress.taskCount = 0;
    progress.finishedCount = 0;
    cancelRequested = false;

    // On failure workerStarted stays false, so joinWorker does nothing and a later start may try
    // again.
    if (CreateThread(wxTHREAD_JOINABLE) != wxTHREAD_NO_ERROR) {
        Log::getInstance().error("Failed to create execution thread!\n");
        dialogs->showMessage(this, "Failed to set up thread environment!");
        return;
    }
    if (GetThread()->Run() != wxTHREAD_NO_ERROR) {
        Log::getInstance().error("Failed to run execution thread!\n");
        dialogs->showMessage(this, "Failed to set up thread environment!");
        return;
    }
    // Set only after Run succeeds, so shutDown and joinWorker never wait on a thread that never
    // ran.
    workerStarted = true;
    running = true;

    SetTitle("Conversion in progress");
    conversionPanel->getStartButton()->Disable();
    conversionPanel->getCancelButton()->Enable();
    fileListWindow->setBusy(true);
}

void ConversionWindow::collectJobs()
{
    jobs.clear();
    const std::vector<wxString> paths = fileListWindow->getPaths();
    const int32_t architecture = lookupChoiceValue(conversionPanel->getArchitectureChoice(), architectureChoices);
    [[maybe_unused]] const int32_t quality = lookupChoiceValue(conversionPanel->getQualityChoice(), qualityChoices);
    [[maybe_unused]] const int32_t mipmaps = lookupChoiceValue(conversionPanel->getMipmapsChoice(), mipmapsChoices);
    [[maybe_unused]] const int32_t colorSpace =
        lookupChoiceValue(conversionPanel->getColorSpaceChoice(), colorSpaceChoices);
    std::vector<int32_t> architectures;
    // Both "All" and an unrecognised or empty selection give -1, which expands to both
    // architectures.
    if (architecture == -1)
        architectures = {kArchitectureAstc, kArchitectureDds};
    else
        architectures = {architecture};

    for ([[maybe_unused]] const wxString& path : paths) {
        for (int32_t id : architectures) {
            [[maybe_unused]] const TextureArchitecture* row = findTextureArchitecture(id);
            // How a job follows from the path, the target's extension and the
            // choices is not settled, so none is built: start changes nothing.
        }
    }
}

// Only requests the stop; the worker keeps running until the pool returns, and finish re-enables
// start.
void ConversionWindow::cancelConversion()
{
    conversionPanel->getStartButton()->Disable();
    conversionPanel->getCancelButton()->Disable();
    running = false;
    SetTitle("Canceling conversions, waiting for threads to finish...");
    cancelRequested = true;
    // cancelRequested also makes onTimer repeat the request while the worker lives.
    progress.abortRequested = true;
}

void ConversionWindow::finish(bool canceled)
{
    // Example: errors holding "rock.png" with one line "bad size\n" gives "rock.png\n    bad
    // size\n\n"; stored lines already end in a newline.
    wxString report;
    for (const auto& entry : errors) {
        report += wxString::FromUTF8(entry.first.c_str()) + "\n";
        for (const std::string& line : entry.second)
            report += "    " + wxString::FromUTF8(line.c_str());
        report += "\n";
    }
    errorPane->AppendText(report);
    const size_t errorCount = errors.size();

    running = false;
    conversionPanel->getStartButton()->Enable(conversionPanel->getCanStart());
    conversionPanel->getCancelButton()->Disable();
    fileListWindow->setBusy(false);

    // errorCount counts textures, not lines: two errors on one texture show as "(1 errors)".
    SetTitle(wxString::Format("%s %s (%d errors)", "Conversion", canceled ? "canceled" : "completed", int(errorCount)));
}

wxThread::ExitCode ConversionWindow::Entry()
{
    bool aborted = false;
    // A cancel that arrives before the worker starts skips the pool but still posts an event, so
    // the window always joins and finishes.
    if (!cancelRequested && runPool) {
        // Folders are read anew for each run: the window sees what others did
        // since its last run, and keeps no folder open between runs. The cache
        // is asked anew, with a budget of its own.
        osForgetDirectoryNames();
        getTextureCacheRun().reset();
        runPool(jobs, progress, aborted);
        osForgetDirectoryNames();
    }
    auto* event = new wxThreadEvent(wxEVT_THREAD);
    // Posting is the body's last action, so the join in onThreadEvent waits only for the return.
    event->SetInt(aborted || cancelRequested ? WORKER_CANCELED : WORKER_COMPLETED);
    wxQueueEvent(this, event);
    return nullptr;
}

void ConversionWindow::joinWorker()
{
    // workerStarted guards against waiting on a thread never created or already joined.
    if (!workerStarted)
        return;
    // Wait also joins a worker that has already returned.
    if (wxThread* worker = GetThread())
        worker->Wait();
    workerStarted = false;
}

void ConversionWindow::shutDown()
{
    cancelRequested = true;
    progress.abortRequested = true;
    // Re-requested until the pool has certainly seen it: a pool that starts
    // after this point clears the flag first.
    if (workerStarted) {
        wxThread* worker = GetThread();
        // A pool that starts during this loop clears the abort flag, so it is set again every
        // millisecond until the thread ends.
        while (worker && worker->IsAlive()) {
            progress.abortRequested = true;
            wxMilliSleep(1);
        }
    }
    joinWorker();
    // Only now can no worker of the pool log through the sink.
    if (logSink) {
        Log::getInstance().removeSink(logSink.get());
        logSink.reset();
    }
    // Stopped last; the timer only touches progress and the title.
    timer.Stop();
}

void ConversionWindow::addError(const wxString& text)
{
    // A line written while a texture converts ends with " [target]".
    std::string line(text.utf8_str());
    // Example: "Cannot read file [rock.png]\r\n" becomes "Cannot read file [rock.png]".
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    // rfind takes the last " [", so a message containing " [" earlier still keys on its final
    // bracket group.
    const size_t open = line.rfind(" [");
    if (line.empty() || line.back() != ']' || open == std::string::npos)
        return;
    // The key skips the two characters of " [" and the closing "]": "rock.png", with the line
    // "Cannot read file\n". Error lines without a trailing bracket appear only in the log pane.
    const std::string texture = line.substr(open + 2, line.size() - open - 3);
    errors[texture].push_back(line.substr(0, open) + "\n");
}

void ConversionWindow::onExit(wxCommandEvent&) { Close(true); }

void ConversionWindow::onClose(wxCloseEvent&)
{
    // The close is never vetoed: it blocks until the worker ends, then destroys the frame.
    shutDown();
    Destroy();
}

void ConversionWindow::onThreadEvent(wxThreadEvent& event)
{
    switch (event.GetInt()) {
    case WORKER_COMPLETED:
    case WORKER_CANCELED:
        // Joined before finish, so hasWorker is false once the buttons are re-enabled.
        joinWorker();
        finish(event.GetInt() == WORKER_CANCELED);
        break;
    case WORKER_LOG_TEXT:
        logPane->AppendText(event.GetString());
        if (event.GetExtraLong() == LOG_ERROR)
            addError(event.GetString());
        break;
    default: break;
    }
}

void ConversionWindow::onTimer(wxTimerEvent&)
{
    // Needed because the pool clears the abort flag when it starts, which can undo a cancel made
    // just before.
    if (cancelRequested && workerStarted)
        progress.abortRequested = true;
    if (running)
        SetTitle(wxString::Format("Conversion in progress (%d/%d)", int(progress.finishedCount.load()),
                                  int(progress.taskCount.load())));
}

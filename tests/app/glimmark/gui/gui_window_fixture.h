// A conversion window on the virtual display with stand-in dialogs, and a
// stand-in for the worker pool that the tests steer.
#pragma once

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/listbox.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <vector>

#include "app/glimmark/gui/conversion_window.h"
#include "app/glimmark/gui/file_list_window.h"
#include "base/log/log.h"
#include "gui_test_support.h"

namespace gui_testing {

// Acts towards progress as the worker pool does: clears the abort flag and
// sets the counters when it starts, returns aborted when it sees an abort
// request, or completes when released.
class PoolStandIn {
public:
    void run(std::vector<TextureJob>& jobs, TaskProgress& progress, bool& aborted);
    ConversionWindow::PoolRunner runner()
    {
        return [this](std::vector<TextureJob>& jobs, TaskProgress& progress, bool& aborted) {
            run(jobs, progress, aborted);
        };
    }

    // Holds the pool before its start until openGate.
    void closeGate();
    void openGate();
    bool waitUntilEntered(int timeoutMs = 10000);
    // Lets a run that sees no abort complete.
    void release() { released = true; }

    std::atomic<bool> released{false};
    std::atomic<bool> entered{false};
    std::atomic<bool> returned{false};
    std::atomic<bool> sawAbort{false};
    std::atomic<uint32_t> finishedBeforeWaiting{0};
    // The sink the run checks at its end.
    std::atomic<ILogSink*> watchedSink{nullptr};
    std::atomic<bool> watchedSinkRegisteredAtEnd{false};
    std::atomic<size_t> jobCount{0};

private:
    std::mutex lock;
    std::condition_variable changed;
    bool gateOpen = true;
};

// Builds the given number of jobs for a list that is not empty, in place of
// the window's own job collection, which builds none.
class JobBuildingWindow : public ConversionWindow {
public:
    using ConversionWindow::ConversionWindow;
    void collectJobs() override
    {
        ConversionWindow::collectJobs();
        if (!getFileListWindow()->getPaths().empty())
            jobs.resize(jobsToBuild);
    }
    size_t jobsToBuild = 3;
};

class GuiWindowTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Closes the window as the user does, and deletes it.
    void closeWindow();

    FileListWindow* fileList() const { return window->getFileListWindow(); }
    ConversionPanel* panel() const { return window->getConversionPanel(); }
    wxString title() const { return window->GetTitle(); }
    std::vector<std::string> listed() const { return toStrings(fileList()->getPaths()); }
    // Fills the list with these paths through the window's own function.
    void addPaths(std::initializer_list<const char*> paths);
    // Selects exactly these entries as a user's click does.
    void select(std::initializer_list<int> indices);
    void click(wxButton* button);
    bool startRunning();

    FakeDialogs dialogs;
    PoolStandIn pool;
    JobBuildingWindow* window = nullptr;
    uint32_t sinkCountBefore = 0;
};

}  // namespace gui_testing

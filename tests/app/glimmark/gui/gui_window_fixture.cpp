/*
 * Implements the fixture's pool and helpers. PoolStandIn::run waits at the gate, sets progress as
 * the pool does at its start, then waits for release or an abort. It logs a last line and records
 * whether the watched sink is still registered. GuiWindowTest builds a shown window per test, and
 * TearDown checks that its sink is gone again.
 */
#include "gui_window_fixture.h"

#include <wx/app.h>
#include <wx/utils.h>

#include <chrono>

namespace gui_testing {

void PoolStandIn::closeGate()
{
    std::lock_guard<std::mutex> guard(lock);
    gateOpen = false;
}

void PoolStandIn::openGate()
{
    std::lock_guard<std::mutex> guard(lock);
    gateOpen = true;
    // Wakes run if it waits at the gate.
    changed.notify_all();
}

bool PoolStandIn::waitUntilEntered(int timeoutMs)
{
    // Pumps the event loop while waiting, so the window keeps handling events meanwhile.
    return pumpUntil([this] { return entered.load(); }, timeoutMs);
}

void PoolStandIn::run(std::vector<TextureJob>& jobs, TaskProgress& progress, bool& aborted)
{
    // Set before the gate, so startRunning sees the pool entered even while the gate is closed.
    entered = true;
    jobCount = jobs.size();
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [this] { return gateOpen; });
    }
    // What the pool does first.
    progress.taskCount = uint32_t(jobs.size());
    progress.finishedCount = 0;
    progress.abortRequested = false;
    // After the reset, the finished count can start above zero, for example 1 of 4.
    progress.finishedCount = finishedBeforeWaiting.load();

    aborted = false;
    // A run that is neither released nor aborted completes after 20 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!released && std::chrono::steady_clock::now() < deadline) {
        if (progress.abortRequested) {
            // Clears the flag as the pool does, so a later request must set it again.
            progress.abortRequested = false;
            aborted = true;
            sawAbort = true;
            break;
        }
        wxMilliSleep(1);
    }
    if (!aborted)
        progress.finishedCount = progress.taskCount.load();

    // Workers still log while the pool drains.
    wxMilliSleep(20);
    Log::getInstance().info("last line of the run\n");
    bool registered = false;
    // Looks for the window's sink among those still registered in the Log.
    for (uint32_t i = 0; i < Log::getInstance().getSinkCount(); ++i)
        registered = registered || Log::getInstance().getSink(i) == watchedSink.load();
    watchedSinkRegisteredAtEnd = registered;
    returned = true;
}

void GuiWindowTest::SetUp()
{
    // Taken before the window adds its sink, so TearDown can check it was removed.
    sinkCountBefore = Log::getInstance().getSinkCount();
    window = new JobBuildingWindow(nullptr, pool.runner(), &dialogs);
    pool.watchedSink = window->getLogSink();
    window->Show();
}

void GuiWindowTest::TearDown()
{
    if (window)
        closeWindow();
    EXPECT_EQ(Log::getInstance().getSinkCount(), sinkCountBefore);
}

void GuiWindowTest::closeWindow()
{
    window->Close(true);
    window = nullptr;
    deletePendingWindows();
}

void GuiWindowTest::addPaths(std::initializer_list<const char*> paths)
{
    wxArrayString chosen;
    for (const char* path : paths)
        chosen.push_back(wxString::FromUTF8(path));
    fileList()->addFiles(chosen);
}

void GuiWindowTest::select(std::initializer_list<int> indices)
{
    wxListBox* list = fileList()->getFileList();
    // Programmatic selection raises no event, so a list event is sent as a user's click would.
    list->DeselectAll();
    for (int index : indices)
        list->SetSelection(index);
    wxCommandEvent event(wxEVT_LISTBOX, list->GetId());
    event.SetEventObject(list);
    list->ProcessWindowEvent(event);
}

void GuiWindowTest::click(wxButton* button)
{
    // Clicking a disabled button fails the test instead of sending the event.
    ASSERT_TRUE(button->IsEnabled()) << button->GetLabel().utf8_str();
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->ProcessWindowEvent(event);
}

bool GuiWindowTest::startRunning()
{
    // A list with at least one path enables Start.
    if (fileList()->getPaths().empty())
        addPaths({"/textures/a.png"});
    click(panel()->getStartButton());
    // True only if a worker exists and the pool was entered before the timeout.
    return window->hasWorker() && pool.waitUntilEntered();
}

}  // namespace gui_testing

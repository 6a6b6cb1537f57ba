/*
 * Tests the conversion window through its controls and its worker events. Most tests use the
 * GuiWindowTest fixture, whose JobBuildingWindow runs its jobs through a PoolStandIn. Two
 * stand-alone tests build their own window with a runner lambda. A run starts from a start-button
 * event. The test then pumps the event loop until the worker ends, steering the pool with release,
 * the gate or the cancel button. Results are read from the title, the buttons, the two panes and
 * the Log's sink count.
 */
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/choice.h>
#include <wx/textctrl.h>

#include <string>
#include <thread>
#include <vector>

#include "app/glimmark/convert/texture_cache_client.h"
#include "base/platform/os_file.h"
#include "gui_window_fixture.h"
#include "support/test_support.h"

namespace gui_testing {
namespace {

using ConversionWindowTest = GuiWindowTest;

// One choice to check: the panel getter to call through a member-function pointer, and the entries
// the control must show, in order, with their values.
struct ChoiceCase {
    const char* label;
    wxChoice* (ConversionPanel::*control)() const;
    std::vector<ChoiceEntry> entries;
};

TEST_F(ConversionWindowTest, ChoicesShowTheirTablesAndGiveTheirValues)
{
    // kCases and kTables are walked with the same index, so the nth case must describe the nth
    // table.
    const ChoiceCase kCases[] = {
        {"architecture", &ConversionPanel::getArchitectureChoice, {{"All", -1}, {"ASTC", 0}}},
        {"quality", &ConversionPanel::getQualityChoice, {{"Low", 1}, {"Medium", 2}, {"High", 3}}},
        {"mipmaps", &ConversionPanel::getMipmapsChoice, {{"Generate all", 0}, {"Read from input", 1}, {"None", 2}}},
        {"colour space",
         &ConversionPanel::getColorSpaceChoice,
         {{"Guess from filename", 0}, {"SRGB", 1}, {"Linear", 2}}},
    };
    // Each table is passed to lookupChoiceValue as a pointer and a count, taken with std::size
    // from the arrays.
    const std::pair<const ChoiceEntry*, size_t> kTables[] = {
        {architectureChoices, std::size(architectureChoices)},
        {qualityChoices, std::size(qualityChoices)},
        {mipmapsChoices, std::size(mipmapsChoices)},
        {colorSpaceChoices, std::size(colorSpaceChoices)},
    };
    for (size_t c = 0; c < std::size(kCases); ++c) {
        const ChoiceCase& item = kCases[c];
        SCOPED_TRACE(item.label);
        // Calls the member-function pointer on the fixture's panel, for example getQualityChoice.
        wxChoice* choice = (panel()->*item.control)();
        const auto [table, count] = kTables[c];
        // Both counts must match the expected entries, so the control and its table agree before
        // items are compared one by one.
        ASSERT_EQ(choice->GetCount(), item.entries.size());
        ASSERT_EQ(count, item.entries.size());
        for (size_t i = 0; i < item.entries.size(); ++i) {
            EXPECT_EQ(std::string(choice->GetString(unsigned(i)).utf8_str()), item.entries[i].name);
            choice->SetSelection(int(i));
            // Selecting position i must give the table's value at i; for example "Medium" at
            // position 1 of the quality choice gives 2.
            EXPECT_EQ(lookupChoiceValue(choice, table, count), item.entries[i].value);
        }
        // With no selection the lookup finds nothing and returns -1.
        choice->SetSelection(wxNOT_FOUND);
        EXPECT_EQ(lookupChoiceValue(choice, table, count), -1);
        // A text the table does not hold; names compare exactly.
        choice->SetSelection(int(choice->Append("Unknown")));
        EXPECT_EQ(lookupChoiceValue(choice, table, count), -1);
        // The appended entry is renamed to a lowered copy of the last name, for example "Linear"
        // becomes "linear", which must still give -1.
        choice->SetString(choice->GetCount() - 1, wxString::FromUTF8(item.entries.back().name).Lower());
        EXPECT_EQ(lookupChoiceValue(choice, table, count), -1);
    }
}

// Right after SetUp the list is empty, so both run buttons start disabled and no run is active.
TEST_F(ConversionWindowTest, TheWindowOpensIdleWithItsControls)
{
    EXPECT_TRUE(window->IsShown());
    EXPECT_TRUE(fileList()->IsShownOnScreen());
    EXPECT_TRUE(panel()->IsShownOnScreen());
    EXPECT_TRUE(window->getLogPane()->IsShownOnScreen());
    EXPECT_TRUE(window->getErrorPane()->IsShownOnScreen());
    EXPECT_EQ(title(), "Texture conversion");
    EXPECT_FALSE(panel()->getStartButton()->IsEnabled());
    EXPECT_FALSE(panel()->getCancelButton()->IsEnabled());
    EXPECT_FALSE(window->isRunning());
    // Its sink is in the Log.
    ASSERT_NE(window->getLogSink(), nullptr);
    // The window added exactly one sink, at the index that was the count before it was built.
    EXPECT_EQ(Log::getInstance().getSinkCount(), sinkCountBefore + 1);
    EXPECT_EQ(Log::getInstance().getSink(sinkCountBefore), window->getLogSink());
}

// The window's own job collection, without the stand-in's jobs.
TEST(ConversionWindowStart, StartWithFilesBuildsNoJobAndChangesNothing)
{
    // Builds a plain ConversionWindow, outside the fixture, whose runner only records that it was
    // called.
    FakeDialogs dialogs;
    bool poolRan = false;
    auto* window = new ConversionWindow(
        nullptr, [&](std::vector<TextureJob>&, TaskProgress&, bool&) { poolRan = true; }, &dialogs);
    window->Show();
    wxArrayString chosen;
    chosen.push_back("/t/a_diffuse.png");
    chosen.push_back("/t/b.jpg");
    window->getFileListWindow()->addFiles(chosen);
    // Position 1 of the architecture choice is "ASTC".
    window->getConversionPanel()->getArchitectureChoice()->SetSelection(1);
    const wxString titleBefore = window->GetTitle();
    ASSERT_TRUE(window->getConversionPanel()->getStartButton()->IsEnabled());

    // Sends the start event straight to the button, since this test has no fixture click helper.
    wxCommandEvent event(wxEVT_BUTTON, ConversionPanel::ID_START);
    window->getConversionPanel()->getStartButton()->ProcessWindowEvent(event);
    // Gives any queued event or worker 300 ms to show itself before the state is read.
    pumpFor(300);

    // Nothing was collected, so no worker, no runner call and no dialog follow. The window keeps
    // its idle-with-files state: start enabled, cancel disabled, list not busy.
    EXPECT_TRUE(window->getJobs().empty());
    EXPECT_FALSE(window->hasWorker());
    EXPECT_FALSE(poolRan);
    EXPECT_EQ(window->GetTitle(), titleBefore);
    EXPECT_TRUE(window->getConversionPanel()->getStartButton()->IsEnabled());
    EXPECT_FALSE(window->getConversionPanel()->getCancelButton()->IsEnabled());
    EXPECT_FALSE(window->getFileListWindow()->isBusy());
    EXPECT_TRUE(window->getFileListWindow()->getClearButton()->IsEnabled());
    EXPECT_TRUE(dialogs.messages.empty());
    // Close(true) forces the close; deletePendingWindows then performs the deferred deletion.
    window->Close(true);
    deletePendingWindows();
}

// The window runs conversions one after another in one process: each run
// reads folders anew, so it finds what others made since, and no run keeps a
// folder open once it has ended. Each asks the cache anew, with a budget of its
// own, though the last one gave the cache up.
TEST(ConversionWindowRuns, EachRunReadsTheFoldersAndAsksTheCacheAnew)
{
    testing_support::TempDir dir;
    const std::string asked = dir.file("a.png");
    std::string seen;
    bool cacheFresh = false;
    FakeDialogs dialogs;
    auto* window = new JobBuildingWindow(
        nullptr,
        [&](std::vector<TextureJob>&, TaskProgress&, bool&) {
            // Runs inside each run: looks up a.png ignoring case, records whether the cache run is
            // fresh (not abandoned, nothing charged), then charges 40 000 and abandons it. The
            // next run can therefore only see it fresh if it is reset between runs.
            seen.clear();
            osFindPathIgnoringCase(asked, seen);
            TextureCacheRun& cache = getTextureCacheRun();
            cacheFresh = !cache.isAbandoned() && cache.getWaitCharged() == 0;
            cache.chargeWait(40 * 1000);
            cache.abandon();
        },
        &dialogs);
    window->Show();
    wxArrayString chosen;
    chosen.push_back("/t/a.png");
    window->getFileListWindow()->addFiles(chosen);
    // True only if a worker started and ended before pumpUntil's default 10 s timeout.
    const auto runOnce = [window] {
        wxCommandEvent event(wxEVT_BUTTON, ConversionPanel::ID_START);
        window->getConversionPanel()->getStartButton()->ProcessWindowEvent(event);
        return window->hasWorker() && pumpUntil([window] { return !window->hasWorker(); });
    };
    ASSERT_TRUE(runOnce());
    // No file matches yet, so the lookup leaves seen empty.
    EXPECT_EQ(seen, "");
    // No descriptor under the temporary directory may stay open after the run.
    EXPECT_EQ(testing_support::openDescriptorsIn(dir.path()), 0u);
    EXPECT_TRUE(cacheFresh);

    // The folder is read between the runs; then another process adds the name.
    std::string found;
    // This read from the test thread happens before A.PNG exists, so a listing kept from it would
    // hide the file from the second run.
    EXPECT_FALSE(osFindPathIgnoringCase(asked, found));
    ASSERT_TRUE(testing_support::writeFile(dir.file("A.PNG"), "x"));
    ASSERT_TRUE(runOnce());
    // The case-insensitive lookup for a.png gives the name as it is on disk.
    EXPECT_EQ(seen, dir.file("A.PNG"));
    EXPECT_EQ(testing_support::openDescriptorsIn(dir.path()), 0u);
    // Fresh again, although the first run abandoned the cache and charged 40 000.
    EXPECT_TRUE(cacheFresh);
    window->Close(true);
    deletePendingWindows();
}

TEST_F(ConversionWindowTest, ARunShowsItsProgressAndCompletes)
{
    // The pool reports one finished job before it waits for release. With four jobs built, the
    // title must show "(1/4)".
    pool.finishedBeforeWaiting = 1;
    addPaths({"/t/a.png", "/t/b.png"});
    window->jobsToBuild = 4;
    ASSERT_TRUE(startRunning());
    // jobCount records the size of the job vector handed to the pool.
    EXPECT_EQ(pool.jobCount.load(), 4u);
    EXPECT_TRUE(window->isRunning());
    EXPECT_TRUE(title().StartsWith("Conversion in progress"));
    EXPECT_FALSE(panel()->getStartButton()->IsEnabled());
    EXPECT_TRUE(panel()->getCancelButton()->IsEnabled());
    EXPECT_TRUE(fileList()->isBusy());
    // All six list buttons are disabled while the list is busy.
    for (wxButton* button : {fileList()->getAddFilesButton(), fileList()->getAddDirectoryButton(),
                             fileList()->getAddDirectoryRecursiveButton(), fileList()->getRemoveSelectedButton(),
                             fileList()->getToggleSelectionButton(), fileList()->getClearButton()})
        EXPECT_FALSE(button->IsEnabled()) << button->GetLabel().utf8_str();

    // The title follows the progress counters while the pool is still blocked.
    EXPECT_TRUE(pumpUntil([&] { return title() == "Conversion in progress (1/4)"; })) << title().utf8_str();
    // Lets the pool set finishedCount to taskCount and return.
    pool.release();
    EXPECT_TRUE(pumpUntil([&] { return !window->hasWorker(); }));
    EXPECT_EQ(title(), "Conversion completed (0 errors)");
    EXPECT_FALSE(window->isRunning());
    EXPECT_TRUE(panel()->getStartButton()->IsEnabled());
    EXPECT_FALSE(panel()->getCancelButton()->IsEnabled());
    EXPECT_FALSE(fileList()->isBusy());
    EXPECT_TRUE(fileList()->getClearButton()->IsEnabled());
    // The worker's lines reached the log pane.
    EXPECT_TRUE(window->getLogPane()->GetValue().Contains("last line of the run"));
    // The title stays once the run is over.
    pumpFor(300);
    // Nothing queued after the run overwrites the final title.
    EXPECT_EQ(title(), "Conversion completed (0 errors)");
}

TEST_F(ConversionWindowTest, FinishReportsTheErrorsOfEachTexture)
{
    // Mixed lines: errors tagged with a bracketed texture, a tagged warning and an untagged error.
    Log::getInstance().info("Converting\n");
    Log::getInstance().error("Error: first [b/two.dds]\n");
    Log::getInstance().error("Error: source missing [a/one.dds]\n");
    Log::getInstance().warning("Warning: not an error [a/one.dds]\n");
    Log::getInstance().error("Error: second [b/two.dds]\n");
    Log::getInstance().error("Error: bad size [c/three.ast]\n");
    Log::getInstance().error("Error: no texture named\n");
    // Lets any queued delivery of the lines reach the log pane before it is read.
    wxTheApp->ProcessPendingEvents();
    EXPECT_EQ(window->getLogPane()->GetValue(),
              "Converting\nError: first [b/two.dds]\nError: source missing [a/one.dds]\n"
              "Warning: not an error [a/one.dds]\nError: second [b/two.dds]\nError: bad size [c/three.ast]\n"
              "Error: no texture named\n");

    // The report groups tagged error lines by texture, sorted by name (a, b, c, although b was
    // logged first). Errors keep their log order, lose the bracket and are indented four spaces,
    // with a blank line after each group. The warning and the untagged error are left out. The
    // title counts textures: 3, against 4 tagged error lines.
    const wxString report =
        "a/one.dds\n    Error: source missing\n\n"
        "b/two.dds\n    Error: first\n    Error: second\n\n"
        "c/three.ast\n    Error: bad size\n\n";
    window->finish(false);
    EXPECT_EQ(title(), "Conversion completed (3 errors)");
    EXPECT_EQ(window->getErrorPane()->GetValue(), report);

    // The error pane is cleared, yet finish rebuilds the same report, so the report does not
    // depend on what the pane held.
    window->getErrorPane()->Clear();
    window->finish(true);
    EXPECT_EQ(title(), "Conversion canceled (3 errors)");
    EXPECT_EQ(window->getErrorPane()->GetValue(), report);
}

TEST_F(ConversionWindowTest, WorkerEventsFinishTheRun)
{
    struct EventCase {
        int message;
        const char* title;
    };
    // Message 0 finishes as completed and 1 as canceled, both with no errors logged.
    const EventCase kCases[] = {{0, "Conversion completed (0 errors)"}, {1, "Conversion canceled (0 errors)"}};
    for (const EventCase& item : kCases) {
        window->SetTitle("before");
        wxThreadEvent event(wxEVT_THREAD);
        event.SetInt(item.message);
        window->ProcessWindowEvent(event);
        EXPECT_EQ(title(), item.title);
    }
    // Any other message, even one carrying a string, changes neither the title nor the log pane.
    wxThreadEvent other(wxEVT_THREAD);
    other.SetInt(3);
    other.SetString("ignored");
    window->ProcessWindowEvent(other);
    EXPECT_EQ(title(), "Conversion canceled (0 errors)");
    EXPECT_TRUE(window->getLogPane()->IsEmpty());
}

TEST_F(ConversionWindowTest, CancelSetsTheAbortFlagThatThePoolReads)
{
    ASSERT_TRUE(startRunning());
    click(panel()->getCancelButton());
    // Cancel shows this title at once and disables both buttons until the worker ends.
    EXPECT_EQ(title(), "Canceling conversions, waiting for threads to finish...");
    EXPECT_FALSE(window->isRunning());
    EXPECT_FALSE(panel()->getStartButton()->IsEnabled());
    EXPECT_FALSE(panel()->getCancelButton()->IsEnabled());
    EXPECT_TRUE(pumpUntil([&] { return !window->hasWorker(); }));
    // The pool saw the abort flag and returned as aborted, which sets the canceled title.
    EXPECT_TRUE(pool.sawAbort);
    EXPECT_EQ(title(), "Conversion canceled (0 errors)");
    EXPECT_TRUE(panel()->getStartButton()->IsEnabled());
    EXPECT_FALSE(fileList()->isBusy());
}

TEST_F(ConversionWindowTest, ACancelBeforeThePoolStartsStillStopsIt)
{
    // The gate holds the pool before the step that clears abortRequested, so the cancel below
    // lands first.
    pool.closeGate();
    ASSERT_TRUE(startRunning());
    click(panel()->getCancelButton());
    EXPECT_TRUE(window->getProgress().abortRequested);
    // The pool clears the flag when it starts.
    pool.openGate();
    EXPECT_TRUE(pumpUntil([&] { return !window->hasWorker(); }));
    // The pool cleared the flag when the gate opened, so sawAbort can only be true if the window
    // raised it again afterwards.
    EXPECT_TRUE(pool.sawAbort);
    EXPECT_EQ(title(), "Conversion canceled (0 errors)");
}

TEST_F(ConversionWindowTest, ClosingDuringARunWaitsForTheWorkerBeforeRemovingTheSink)
{
    ASSERT_TRUE(startRunning());
    // closeWindow returns only after the checks below hold. The pool has returned, saw the abort,
    // and found the window's sink still registered at its end. Only then is the sink gone.
    closeWindow();
    EXPECT_TRUE(pool.returned);
    EXPECT_TRUE(pool.sawAbort);
    EXPECT_TRUE(pool.watchedSinkRegisteredAtEnd);
    EXPECT_EQ(Log::getInstance().getSinkCount(), sinkCountBefore);
}

TEST_F(ConversionWindowTest, ClosingBeforeThePoolStartsStillStopsIt)
{
    pool.closeGate();
    ASSERT_TRUE(startRunning());
    // closeWindow blocks the test thread while it waits for the worker, so another thread opens
    // the gate after 50 ms.
    std::thread opener([&] {
        wxMilliSleep(50);
        pool.openGate();
    });
    closeWindow();
    opener.join();
    EXPECT_TRUE(pool.returned);
    EXPECT_TRUE(pool.sawAbort);
    EXPECT_TRUE(pool.watchedSinkRegisteredAtEnd);
}

TEST_F(ConversionWindowTest, TheExitCommandClosesTheWindow)
{
    // The exit command schedules the window for destruction and removes its sink at once.
    wxCommandEvent event(wxEVT_MENU, wxID_EXIT);
    window->ProcessWindowEvent(event);
    EXPECT_TRUE(wxTheApp->IsScheduledForDestruction(window));
    EXPECT_EQ(Log::getInstance().getSinkCount(), sinkCountBefore);
    // Cleared so that TearDown does not close the window a second time.
    window = nullptr;
    deletePendingWindows();
}

}  // namespace
}  // namespace gui_testing

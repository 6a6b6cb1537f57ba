/*
 * Implements the helpers of the GUI tests and their main. FakeDialogs records each call and
 * answers from its fields. pumpUntil and pumpFor drive the event loop. captureWindow copies screen
 * pixels. main starts the toolkit without entering its main loop, so each test pumps events
 * itself.
 */
#include "gui_test_support.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/utils.h>
#include <wx/window.h>

#include <sys/stat.h>
#include <chrono>

namespace gui_testing {

bool FakeDialogs::chooseFiles(wxWindow*, wxArrayString& paths)
{
    // The call is counted even when the chooser is cancelled.
    ++fileChooserCalls;
    if (cancel)
        return false;
    paths = files;
    return true;
}

bool FakeDialogs::chooseDirectory(wxWindow*, wxString& chosen)
{
    ++directoryChooserCalls;
    if (cancel)
        return false;
    chosen = directory;
    return true;
}

void FakeDialogs::showMessage(wxWindow*, const std::string& text) { messages.push_back(text); }

bool pumpUntil(const std::function<bool()>& done, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // done() is checked before each pump, so a condition that already holds returns at once. It is
    // also checked before the deadline, so a late success still counts.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        wxTheApp->Yield(true);
        wxTheApp->ProcessPendingEvents();
        // A short sleep keeps the loop from spinning while the worker runs.
        wxMilliSleep(2);
    }
    return true;
}

void pumpFor(int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The extra 1000 ms keeps pumpUntil's deadline from ending the wait early.
    pumpUntil([&] { return std::chrono::steady_clock::now() > end; }, ms + 1000);
}

void deletePendingWindows()
{
    wxTheApp->ProcessPendingEvents();
    // Top-level windows are deleted at idle time, so idle processing performs the deletions that
    // Close scheduled.
    wxTheApp->ProcessIdle();
}

wxBitmap captureWindow(wxWindow* window)
{
    const wxRect rect = window->GetScreenRect();
    wxBitmap bitmap(rect.width, rect.height, 24);
    wxScreenDC screen;
    wxMemoryDC memory(bitmap);
    memory.Blit(0, 0, rect.width, rect.height, &screen, rect.x, rect.y);
    // Deselects the bitmap from the memory context before returning it.
    memory.SelectObject(wxNullBitmap);
    return bitmap;
}

std::string screenshotDirectory()
{
    const std::string directory = std::string(GLIMMARK_BINARY_DIR) + "/gui_screenshots/";
    // The result of mkdir is ignored, so an existing directory is fine.
    mkdir(directory.c_str(), 0755);
    return directory;
}

std::vector<std::string> toStrings(const std::vector<wxString>& texts)
{
    std::vector<std::string> result;
    for (const wxString& text : texts)
        result.push_back(std::string(text.utf8_str()));
    return result;
}

}  // namespace gui_testing

namespace {

// Initialises the toolkit on the display; parses no command line.
class TestApplication : public wxApp {
public:
    bool OnInit() override { return true; }
};

// A failed framework assertion fails the test instead of opening a dialog.
void failOnAssert(const wxString& file, int line, const wxString& function, const wxString& condition,
                  const wxString& message)
{
    ADD_FAILURE() << "wxWidgets assertion " << condition.utf8_str() << " in " << function.utf8_str() << " at "
                  << file.utf8_str() << ":" << line << ": " << message.utf8_str();
}

}  // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    // The application object must be set before wxEntryStart initialises the toolkit.
    wxApp::SetInstance(new TestApplication);
    if (!wxEntryStart(argc, argv)) {
        fprintf(stderr, "The GUI tests need a display (run them under xvfb-run).\n");
        return 1;
    }
    // Installed after start-up, so later framework assertions become test failures.
    wxSetAssertHandler(failOnAssert);
    wxInitAllImageHandlers();
    // No MainLoop follows; the tests pump events themselves.
    wxTheApp->CallOnInit();
    const int result = RUN_ALL_TESTS();
    // OnExit runs before wxEntryCleanup tears the toolkit down.
    wxTheApp->OnExit();
    wxEntryCleanup();
    return result;
}

// Helpers of the GUI tests: a framework application on the virtual display,
// stand-ins for the modal dialogs, event pumping and screenshots.
#pragma once

#include <wx/arrstr.h>
#include <wx/bitmap.h>
#include <wx/string.h>

#include <functional>
#include <string>
#include <vector>

#include "app/glimmark/gui/modal_dialogs.h"

class wxWindow;

namespace gui_testing {

// Answers the windows' dialogs from prepared values and records what they asked.
class FakeDialogs : public IModalDialogs {
public:
    bool chooseFiles(wxWindow* parent, wxArrayString& paths) override;
    bool chooseDirectory(wxWindow* parent, wxString& directory) override;
    void showMessage(wxWindow* parent, const std::string& text) override;

    bool cancel = false;  // every chooser answers "cancelled"
    wxArrayString files;  // the answer of the file chooser
    wxString directory;   // the answer of the directory chooser
    int fileChooserCalls = 0;
    int directoryChooserCalls = 0;
    std::vector<std::string> messages;
};

// Runs the framework's event loop until done() holds or timeoutMs have passed;
// returns done().
bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 10000);
// Runs the event loop for about ms milliseconds.
void pumpFor(int ms);
// Deletes the top-level windows that were destroyed.
void deletePendingWindows();

// The window's pixels as they are on the screen.
wxBitmap captureWindow(wxWindow* window);
// A directory in the build tree for screenshots, created on first use.
std::string screenshotDirectory();

// Lists the framework's strings as UTF-8 for readable expectations.
std::vector<std::string> toStrings(const std::vector<wxString>& texts);

}  // namespace gui_testing

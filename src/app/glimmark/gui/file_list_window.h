// The list of source images the user gathers for a conversion: PNG and JPEG
// files chosen one by one or found in a directory, each listed once.
//
// A child of the conversion window. It enables its own buttons and the
// conversion panel's start button from the list's contents and from busy,
// which the conversion window sets while a conversion runs. Everything here
// runs on the user-interface thread.
#pragma once

#include <wx/arrstr.h>
#include <wx/panel.h>
#include <wx/timer.h>

#include <set>
#include <vector>

class ConversionWindow;
class wxButton;
class wxListBox;

class FileListWindow : public wxPanel {
public:
    FileListWindow(wxWindow* parent, ConversionWindow* conversionWindow);
    ~FileListWindow() override;

    void updateControls();
    // Adds the path unless it is listed already (exact compare).
    void addFile(const wxString& path);
    // Adds the PNG and JPEG files among paths; a single path of another kind
    // gets a message.
    void addFiles(const wxArrayString& paths);
    void addDirectory(const wxString& directory, bool recursive);
    // Asks for a directory and adds it.
    void selectDirectory(bool recursive);

    void setBusy(bool value);
    bool isBusy() const { return busy; }
    bool getHasSelection() const { return hasSelection; }
    // The listed paths in list order.
    std::vector<wxString> getPaths() const;

    wxListBox* getFileList() const { return fileList; }
    wxButton* getAddFilesButton() const { return addFilesButton; }
    wxButton* getAddDirectoryButton() const { return addDirectoryButton; }
    wxButton* getAddDirectoryRecursiveButton() const { return addDirectoryRecursiveButton; }
    wxButton* getRemoveSelectedButton() const { return removeSelectedButton; }
    wxButton* getToggleSelectionButton() const { return toggleSelectionButton; }
    wxButton* getClearButton() const { return clearButton; }

    // Command ids of the controls and the timer.
    enum {
        ID_ADD_FILES = 0,
        ID_ADD_DIRECTORY = 1,
        ID_ADD_DIRECTORY_RECURSIVE = 2,
        ID_REMOVE_SELECTED = 3,
        ID_TOGGLE_SELECTION = 4,
        ID_CLEAR = 5,
        ID_FILE_LIST = 6,
        ID_TIMER = 7,
    };

    void onAddFiles(wxCommandEvent& event);
    void onAddDirectory(wxCommandEvent& event);
    void onAddDirectoryRecursive(wxCommandEvent& event);
    void onRemoveSelected(wxCommandEvent& event);
    void onToggleSelection(wxCommandEvent& event);
    void onClear(wxCommandEvent& event);
    void onSelectionChanged(wxCommandEvent& event);
    void onTimer(wxTimerEvent& event);

private:
    ConversionWindow* conversionWindow;
    wxListBox* fileList = nullptr;
    wxButton* addFilesButton = nullptr;
    wxButton* addDirectoryButton = nullptr;
    wxButton* addDirectoryRecursiveButton = nullptr;
    wxButton* removeSelectedButton = nullptr;
    wxButton* toggleSelectionButton = nullptr;
    wxButton* clearButton = nullptr;
    bool hasSelection = false;
    bool busy = false;
    std::set<wxString> paths;
    wxTimer timer;

    wxDECLARE_EVENT_TABLE();
};

// Sorts selection indices from the highest down.
int compareDescending(int* first, int* second);

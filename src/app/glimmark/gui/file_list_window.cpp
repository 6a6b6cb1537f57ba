/*
 * Keeps a list box of image paths the user gathers through file and directory dialogs, alongside a
 * set of the same paths that rejects duplicates. The list box and the set must change together, so
 * adding, removing and clearing each touch both. Every handler ends in updateControls, which
 * recomputes hasSelection and enables the buttons and the conversion panel's start button from the
 * list's contents and the busy flag. A repeating timer catches deselections that the list box
 * reports with no event.
 */
#include "app/glimmark/gui/file_list_window.h"

#include <wx/button.h>
#include <wx/listbox.h>
#include <wx/sizer.h>

#include <string>
#include <utility>

#include "app/glimmark/gui/conversion_window.h"
#include "app/glimmark/gui/modal_dialogs.h"
#include "base/io/file_util.h"
#include "base/io/string_util.h"

namespace {

// Short enough that a deselection without a selection event is seen at once.
constexpr int kTimerMilliseconds = 250;

}  // namespace

// Routes each button id, the list's selection event and the timer id from the header's enum to its
// handler.
wxBEGIN_EVENT_TABLE(FileListWindow, wxPanel) EVT_BUTTON(FileListWindow::ID_ADD_FILES, FileListWindow::onAddFiles)
    EVT_BUTTON(FileListWindow::ID_ADD_DIRECTORY, FileListWindow::onAddDirectory)
        EVT_BUTTON(FileListWindow::ID_ADD_DIRECTORY_RECURSIVE, FileListWindow::onAddDirectoryRecursive)
            EVT_BUTTON(FileListWindow::ID_REMOVE_SELECTED, FileListWindow::onRemoveSelected)
                EVT_BUTTON(FileListWindow::ID_TOGGLE_SELECTION, FileListWindow::onToggleSelection)
                    EVT_BUTTON(FileListWindow::ID_CLEAR, FileListWindow::onClear)
                        EVT_LISTBOX(FileListWindow::ID_FILE_LIST, FileListWindow::onSelectionChanged)
                            EVT_TIMER(FileListWindow::ID_TIMER, FileListWindow::onTimer) wxEND_EVENT_TABLE()

                                int compareDescending(int* first, int* second)
{
    // Returns -1 when first is larger, so larger indices sort first: {1, 4, 2} becomes {4, 2, 1}.
    // The int(int*, int*) form is the comparator that wxArrayInt::Sort takes.
    return *first > *second ? -1 : (*first < *second ? 1 : 0);
}

FileListWindow::FileListWindow(wxWindow* parent, ConversionWindow* conversionWindow)
    : wxPanel(parent), conversionWindow(conversionWindow), timer(this, ID_TIMER)
{
    // wxLB_MULTIPLE lets several rows stay selected at once, and wxLB_HSCROLL with wxLB_NEEDED_SB
    // gives long paths a scrollbar only when they need one.
    fileList = new wxListBox(this, ID_FILE_LIST, wxDefaultPosition, wxSize(480, 240), 0, nullptr,
                             wxLB_MULTIPLE | wxLB_HSCROLL | wxLB_NEEDED_SB);
    addFilesButton = new wxButton(this, ID_ADD_FILES, "Add files...");
    addDirectoryButton = new wxButton(this, ID_ADD_DIRECTORY, "Add directory...");
    addDirectoryRecursiveButton = new wxButton(this, ID_ADD_DIRECTORY_RECURSIVE, "Add directory tree...");
    removeSelectedButton = new wxButton(this, ID_REMOVE_SELECTED, "Remove selected");
    toggleSelectionButton = new wxButton(this, ID_TOGGLE_SELECTION, "Invert selection");
    clearButton = new wxButton(this, ID_CLEAR, "Clear");

    auto* buttons = new wxBoxSizer(wxVERTICAL);
    for (wxButton* button : {addFilesButton, addDirectoryButton, addDirectoryRecursiveButton})
        buttons->Add(button, wxSizerFlags().Expand().Border(wxBOTTOM, 4));
    buttons->AddSpacer(12);
    for (wxButton* button : {removeSelectedButton, toggleSelectionButton, clearButton})
        buttons->Add(button, wxSizerFlags().Expand().Border(wxBOTTOM, 4));
    auto* sizer = new wxBoxSizer(wxHORIZONTAL);
    sizer->Add(fileList, wxSizerFlags(1).Expand().Border(wxRIGHT, 8));
    sizer->Add(buttons, wxSizerFlags());
    SetSizer(sizer);

    // Repeats every kTimerMilliseconds until the destructor stops it, so onTimer keeps polling the
    // selection for the panel's whole life.
    timer.Start(kTimerMilliseconds);
}

// Stops the repeating timer so that no further tick is sent to a panel being torn down.
FileListWindow::~FileListWindow() { timer.Stop(); }

void FileListWindow::updateControls()
{
    wxArrayInt selections;
    // Cached for onTimer, which compares it with the live selection to spot a deselection that
    // raised no event.
    hasSelection = fileList->GetSelections(selections) > 0;
    const bool notEmpty = fileList->GetCount() > 0;

    addFilesButton->Enable(!busy);
    addDirectoryButton->Enable(!busy);
    addDirectoryRecursiveButton->Enable(!busy);
    removeSelectedButton->Enable(hasSelection && !busy);
    toggleSelectionButton->Enable(notEmpty && !busy);
    clearButton->Enable(notEmpty && !busy);
    // Starting is allowed only with at least one listed file and no conversion running. The null
    // checks let the panel work without a conversion window or panel.
    if (conversionWindow && conversionWindow->getConversionPanel())
        conversionWindow->getConversionPanel()->setCanStart(notEmpty && !busy);
}

void FileListWindow::addFile(const wxString& path)
{
    // std::set::insert reports false in second for a path already present, so each path is listed
    // once. The compare is exact: "A.png" and "a.png" are both kept.
    if (paths.insert(path).second)
        fileList->Append(path);
}

void FileListWindow::addFiles(const wxArrayString& chosen)
{
    for (const wxString& path : chosen) {
        const wxScopedCharBuffer utf8 = path.utf8_str();
        // The name is tested lower-cased, so "Photo.JPG" is tested as "photo.jpg".
        const std::string name = toLowerAscii(std::string(utf8.data(), utf8.length()));
        // A rejected path gets a message only when it was the sole one chosen. From a
        // multi-selection or a directory listing, rejected paths are skipped silently.
        if (isImageFileName(name))
            addFile(path);
        else if (chosen.size() == 1)
            conversionWindow->getDialogs().showMessage(this, "The selected file is not a PNG or JPG image.");
    }
    // Scrolls the list back to its top row after adding.
    if (fileList->GetCount() > 0)
        fileList->SetFirstItem(0);
    updateControls();
}

void FileListWindow::addDirectory(const wxString& directory, bool recursive)
{
    const wxScopedCharBuffer utf8 = directory.utf8_str();
    std::string sourceDir(utf8.data(), utf8.length());
    // The listing appends each name to the directory as it stands.
    if (!sourceDir.empty() && sourceDir.back() != '/')
        sourceDir += '/';
    std::vector<std::pair<std::string, std::string>> pairs;
    // Only the first of each pair, the source path, is used, and addFiles still filters the
    // listing by name.
    collectSourceTargetPairs(sourceDir, std::string(), pairs, {}, recursive);
    wxArrayString found;
    // Converts the UTF-8 paths back to wxString for addFiles.
    for (const auto& pair : pairs)
        found.push_back(wxString::FromUTF8(pair.first.c_str()));
    addFiles(found);
}

void FileListWindow::selectDirectory(bool recursive)
{
    wxString directory;
    if (conversionWindow->getDialogs().chooseDirectory(this, directory))
        addDirectory(directory, recursive);
}

// While value is true every button and the start button are disabled; hasSelection is refreshed as
// well.
void FileListWindow::setBusy(bool value)
{
    busy = value;
    updateControls();
}

std::vector<wxString> FileListWindow::getPaths() const
{
    std::vector<wxString> listed;
    // Paths come back in list order, not in the set's sorted order.
    for (unsigned int i = 0; i < fileList->GetCount(); ++i)
        listed.push_back(fileList->GetString(i));
    return listed;
}

void FileListWindow::onAddFiles(wxCommandEvent&)
{
    wxArrayString chosen;
    if (conversionWindow->getDialogs().chooseFiles(this, chosen))
        addFiles(chosen);
}

void FileListWindow::onAddDirectory(wxCommandEvent&) { selectDirectory(false); }

void FileListWindow::onAddDirectoryRecursive(wxCommandEvent&) { selectDirectory(true); }

void FileListWindow::onRemoveSelected(wxCommandEvent&)
{
    wxArrayInt selections;
    fileList->GetSelections(selections);
    // Highest first, so the indices still to delete stay valid.
    selections.Sort(compareDescending);
    // Each index is read from the list and erased from the set before Delete removes its row. With
    // selections {1, 3}, row 3 goes first, so row 1 still sits at index 1.
    for (int index : selections) {
        fileList->Deselect(index);
        paths.erase(fileList->GetString(unsigned(index)));
        fileList->Delete(unsigned(index));
    }
    updateControls();
}

void FileListWindow::onToggleSelection(wxCommandEvent&)
{
    const unsigned int count = fileList->GetCount();
    for (unsigned int i = 0; i < count; ++i) {
        // On a multiple-selection list box, SetSelection adds the row without deselecting others,
        // so each row's state is inverted.
        if (fileList->IsSelected(int(i)))
            fileList->Deselect(int(i));
        else
            fileList->SetSelection(int(i));
    }
    // Selection changes made in code raise no selection event, so the controls are refreshed here.
    updateControls();
}

void FileListWindow::onClear(wxCommandEvent&)
{
    // The list and the set are cleared together so that the cleared paths can be added again.
    fileList->Clear();
    paths.clear();
    updateControls();
}

void FileListWindow::onSelectionChanged(wxCommandEvent&) { updateControls(); }

void FileListWindow::onTimer(wxTimerEvent&)
{
    // A deselection that raised no selection event still disables removal.
    wxArrayInt selections;
    // Only a cached selection that has vanished is checked, once per tick.
    if (hasSelection && fileList->GetSelections(selections) == 0)
        updateControls();
}

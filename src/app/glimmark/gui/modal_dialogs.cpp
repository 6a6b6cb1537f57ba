/*
 * Implements the dialog interface with the framework's modal dialogs. Each chooser returns false
 * on cancel and fills its output only when the user accepts.
 */
#include "app/glimmark/gui/modal_dialogs.h"

#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>

bool WxModalDialogs::chooseFiles(wxWindow* parent, wxArrayString& paths)
{
    // Offers a *.png and a *.jpg filter and allows several files. wxFD_CHANGE_DIR makes the chosen
    // folder the working directory.
    wxFileDialog dialog(parent, "Select file[s]", wxEmptyString, wxEmptyString,
                        "PNG files (*.png)|*.png|JPEG files (*.jpg)|*.jpg",
                        wxFD_OPEN | wxFD_FILE_MUST_EXIST | wxFD_CHANGE_DIR | wxFD_MULTIPLE, wxDefaultPosition,
                        wxDefaultSize, "filedlg");
    if (dialog.ShowModal() == wxID_CANCEL)
        return false;
    dialog.GetPaths(paths);
    return true;
}

bool WxModalDialogs::chooseDirectory(wxWindow* parent, wxString& directory)
{
    wxDirDialog dialog(parent, "Select directory", wxEmptyString, wxDD_CHANGE_DIR | wxDD_DIR_MUST_EXIST,
                       wxDefaultPosition, wxDefaultSize, "wxDirCtrl");
    if (dialog.ShowModal() == wxID_CANCEL)
        return false;
    directory = dialog.GetPath();
    return true;
}

// The :: qualifier calls the free function rather than this member, which would call itself.
void WxModalDialogs::showMessage(wxWindow* parent, const std::string& text) { ::showMessage(parent, text); }

void showMessage(wxWindow* parent, const std::string& text)
{
    wxMessageDialog dialog(parent, wxString::FromUTF8(text.c_str()), wxEmptyString, wxOK | wxCENTRE | wxICON_ERROR);
    dialog.ShowModal();
}

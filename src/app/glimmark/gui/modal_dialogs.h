// The modal dialogs of the GUI windows, behind an interface so that tests can
// answer them without a user.
#pragma once

#include <wx/arrstr.h>
#include <wx/string.h>

#include <string>

class wxWindow;

class IModalDialogs {
public:
    virtual ~IModalDialogs() = default;
    // False when the user cancelled; paths holds the chosen files otherwise.
    virtual bool chooseFiles(wxWindow* parent, wxArrayString& paths) = 0;
    // False when the user cancelled; directory holds the chosen one otherwise.
    virtual bool chooseDirectory(wxWindow* parent, wxString& directory) = 0;
    // An error message the user acknowledges; text is UTF-8.
    virtual void showMessage(wxWindow* parent, const std::string& text) = 0;
};

// The framework's own dialogs.
class WxModalDialogs : public IModalDialogs {
public:
    bool chooseFiles(wxWindow* parent, wxArrayString& paths) override;
    bool chooseDirectory(wxWindow* parent, wxString& directory) override;
    void showMessage(wxWindow* parent, const std::string& text) override;
};

// A modal error box with an empty caption and an OK button, centred on parent.
void showMessage(wxWindow* parent, const std::string& text);

// The process entry of the converter: the framework's console-application entry.
#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include "app/glimmark/batch/argument_list.h"
#include "app/glimmark/glimmark_application.h"

namespace {

wxAppConsole* createApplication()
{
    wxAppConsole::CheckBuildOptions(WX_BUILD_OPTIONS_SIGNATURE, "glimmark");
    return new GlimmarkApplication();
}

// The framework's entry asks this factory for the one application object.
wxAppInitializer initApplicationFactory(&createApplication);

}  // namespace

int main(int argc, char** argv)
{
    // Kept as bytes, before the framework converts them to its own strings.
    captureArguments(argc, argv);
    wxSetAssertHandler(nullptr);
    wxLog::SetLogLevel(wxLOG_Info);
    return wxEntry(argc, argv);
}

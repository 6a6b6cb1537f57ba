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
    // Kept as bytes: the run reads them from here. The framework gets the program
    // name alone, since its own conversion warns that any argument that is not
    // valid UTF-8 "will be ignored", while the run uses it as it is.
    captureArguments(argc, argv);
    wxSetAssertHandler(nullptr);
    wxLog::SetLogLevel(wxLOG_Info);
    char programName[] = "glimmark";
    char* frameworkArguments[] = {programName, nullptr};
    int frameworkCount = 1;
    return wxEntry(frameworkCount, frameworkArguments);
}

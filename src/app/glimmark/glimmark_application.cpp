#include "app/glimmark/glimmark_application.h"

#include <clocale>
#include <cstdio>
#include <cstring>

#include "app/glimmark/argument_list.h"
#include "app/glimmark/help_text.h"

GlimmarkApplication::~GlimmarkApplication() = default;

bool GlimmarkApplication::OnInit()
{
    // Numbers are parsed and printed the same way whatever the user's locale.
    setlocale(LC_NUMERIC, "C");

    // The console sink flushes after every write.
    static char outputBuffer[1000];
    setvbuf(stdout, outputBuffer, _IOFBF, sizeof(outputBuffer));

    const ArgumentList& arguments = getArguments();
    exitCode = -1;
    abortOnError = false;
    allSucceeded = true;

    if (arguments.count <= 1) {
        fputs("Error: GUI mode currently unavailable.\n", stderr);
        exitCode = 1;
        return true;
    }

    exitCode = 1;
    bool result = false;
    bool showDialogs = false;
    if (!runBatch(result, showDialogs))
        return true;
    showSummary(result, showDialogs);
    exitCode = result ? 0 : 1;
    return true;
}

bool GlimmarkApplication::runBatch(bool& result, bool& showDialogs)
{
    const ArgumentList& arguments = getArguments();
    for (int i = 0; i < arguments.count; ++i) {
        if (strcmp(arguments.values[i], "-help") == 0) {
            printHelp();
            return false;
        }
    }
    result = true;
    showDialogs = false;
    return true;
}

void GlimmarkApplication::showSummary(bool /*result*/, bool /*showDialogs*/)
{
}

int GlimmarkApplication::OnRun()
{
    return exitCode;
}

int GlimmarkApplication::OnExit()
{
    return 0;
}

void GlimmarkApplication::CleanUp()
{
    wxAppConsole::CleanUp();
}

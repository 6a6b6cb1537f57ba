// The arguments of the run: UTF-8 strings, element 0 the program path.
//
// Captured once by the process entry from the operating system's command line
// (on Linux argv, whose bytes are kept as they are) and constant afterwards;
// any thread may read it. The strings live until the process ends.
#pragma once

struct ArgumentList {
    int count = 0;
    const char* const* values = nullptr;  // count entries, then a null pointer
};

// Copies the command line; called by the process entry before the framework starts.
void captureArguments(int count, const char* const* values);
const ArgumentList& getArguments();

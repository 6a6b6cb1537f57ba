// The batch run: from the command line to converted textures.
//
// Runs on the main thread after the settings file has loaded: reads the
// command line (or takes every argument as an input path when none begins
// with "-"), builds the jobs from directories, metadata files and source
// names, completes them from existing DDS files and the command line, and
// converts them one after the other or on the worker pool. Messages go
// through the Log, command-line errors to stderr.
#pragma once

#include <string>

struct ArgumentList;
struct ConversionRun;

// False: the command line was refused (exit code 1, no summary). True: result
// is whether the run succeeded and showDialogs whether its summary goes to a
// message box.
bool runBatchJobs(ConversionRun& run, const ArgumentList& arguments, const std::string& sourcePathFilter, bool& result,
                  bool& showDialogs);

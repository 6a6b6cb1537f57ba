// Completing jobs after discovery and before conversion: settings taken from a
// texture's existing DDS file, so that another architecture's texture matches
// the DDS texture made earlier, then the options given on the command line.
// Main thread only; the DDS and source files are read through the FileSystem.
#pragma once

#include <cstdint>

#include "app/glimmark/batch/job_list.h"

struct ConversionOptions;
struct LoadedImage;

// For a job whose target ends in the architecture's extension: mip count,
// format, texture type and downscale factor from the DDS file of the same base.
// True when there is no such file; false, with an error line, only when one
// exists and cannot be used.
bool extractMetadataFromDds(TextureJob& job, int32_t architectureId);

// Copies the DDS image's settings into the job once every source of the job
// passed the checks against it; false, with an error line, otherwise.
bool readJobFromDds(const LoadedImage& dds, TextureJob& job);

// Every given option over every job; flags the jobs carry are copied whether
// given or not.
void applyCommandLineOverrides(JobList& jobs, const ConversionOptions& options);

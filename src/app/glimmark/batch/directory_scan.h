// Finding the textures of a directory: through their metadata files (".mxm")
// or through source images with a preferred ending ("_uncompressed.dds" before
// ".png"). Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/glimmark/batch/job_list.h"

// Appends the files below directory (its sub-directories' where they are
// listed, when recursive), leaving out paths that end in a filter entry.
// Each directory is entered once, so a symbolic-link loop ends. Entries named
// ".mxm" that are no file (a broken link, a FIFO) come after the files, so
// that their textures fail.
void collectSourceFiles(const std::string& directory, std::vector<std::string>& files,
                        const std::vector<std::string>& filters, bool recursive);
// Appends the jobs of the collected files: metadata jobs, then default jobs,
// each in file order. printNonGenerated silences the two skip warnings.
// False when a metadata file did not load: its texture has no job.
bool scanDirectoryForJobs(const TextureArchitecture& architecture, const std::vector<std::string>& files, JobList& jobs,
                          bool printNonGenerated);

// True when name ends, ignoring ASCII case, with a preferred ending: base is
// name without it and index its rank (0 is preferred). False leaves both alone.
bool stripSourceEnding(const std::string& name, std::string& base, uint32_t& index);

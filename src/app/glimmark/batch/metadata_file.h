// Per-texture metadata files (".mxm"): XML beside the source images that may
// switch a texture off, name its sources and normal maps, and set any of its
// job settings. Main thread only.
#pragma once

#include <string>
#include <vector>

struct TextureArchitecture;
struct TextureJob;

// Turns one metadata file into a job. True when the file loaded: the job is
// filled from the defaults of its sources and its keys, or ignored is set and
// the job untouched. Given sources replace the file's own image list. False,
// with an error line naming the file and the reason, when it does not load,
// its root element is not metadata or a number in it does not read as the
// command line reads numbers (a whole decimal number, finite and within the
// float range; numMipmaps a whole number from -1 up); then nothing is written.
// A key whose element is empty or holds only white space is absent.
bool loadMetadataFile(const std::string& path, const TextureArchitecture& architecture, TextureJob& job, bool& ignored,
                      std::vector<std::string> sources);

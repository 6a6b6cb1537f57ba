// Finding the textures of a directory: through their metadata files (".mxm")
// or through source images with a preferred ending ("_uncompressed.dds" before
// ".png"). The scan itself is GlimmarkApplication::collectSourceFiles and
// GlimmarkApplication::scanDirectoryForJobs; both run on the main thread.
#pragma once

#include <cstdint>
#include <string>

// True when name ends, ignoring ASCII case, with a preferred ending: base is
// name without it and index its rank (0 is preferred). False leaves both alone.
bool stripSourceEnding(const std::string& name, std::string& base, uint32_t& index);

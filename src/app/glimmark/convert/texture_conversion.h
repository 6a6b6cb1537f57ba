// The conversion of one texture job into its target file.
//
// convertTexture decides whether the target is up to date (by file times, then
// by the texture hash of what it would write), leaves alone a target this
// system did not write, loads and validates the sources and their normal maps,
// resolves the job's automatic settings, prepares the float images, stores the
// levels, fetches the compressed data from the remote cache or compresses it
// (and fills the cache), and saves the target through a temporary file, so a
// failed save leaves the old target as it was.
//
// Any number of calls run at once on different threads, each with its own job;
// a call owns every image, buffer, converter and cache client it makes and
// releases them before it returns.
#pragma once

#include <string>
#include <vector>

#include "app/glimmark/job/texture_job.h"
#include "base/2d/image_descriptor.h"

// True when the target was written, or was up to date or protected and left
// alone; false after a failure that has been logged. Writes the settings it
// resolves back into the job.
bool convertTexture(TextureJob& job, bool silent);

// Seconds spent in each stage of one call, for the benchmarks.
struct ConversionStageTimes {
    double load = 0;     // up-to-date tests and loading the sources and normal maps
    double prepare = 0;  // validation, settings, float images, roughness correction
    double store = 0;    // stored levels, target description, converter choice
    double hash = 0;
    double encode = 0;  // cache lookup, compression, cache store
    double save = 0;
};

// The same, adding the time of each stage it reaches to times (when not null).
bool convertTexture(TextureJob& job, bool silent, ConversionStageTimes* times);

// Test seam: called with the target path once the sources of a conversion that
// goes on are loaded, before anything is written or the target's time is set
// (null: nothing is called).
using ConversionInputsLoadedHook = void (*)(const std::string& targetFile);
void setConversionInputsLoadedHookForTesting(ConversionInputsLoadedHook hook);

// Test seam: called with the target path right before a conversion sets the
// modification time of its target (or of the file about to take its name).
using ConversionTargetDatingHook = void (*)(const std::string& targetFile);
void setConversionTargetDatingHookForTesting(ConversionTargetDatingHook hook);

// Test seam: the file clock a conversion reads right before the times of its
// inputs, which tells whether an input was saved just before (null: the real
// one, getFileClockTime).
using ConversionClock = FileTime (*)();
void setConversionClockForTesting(ConversionClock clock);

// Loads every path in order, each with the flip its texture type asks for
// (idealOrigin and storeWithIdealOrigin as in the job), and appends one image
// and one label (the file name) per path. An automatic textureType (0) is set
// from the first image. On false (a load failed; logged unless quiet) both
// lists are as they were.
bool loadSourceImages(const std::vector<std::string>& paths, IdealOrigin idealOrigin, bool storeWithIdealOrigin,
                      bool quiet, std::vector<LoadedImage>& images, std::vector<std::string>& labels,
                      TextureType& textureType);

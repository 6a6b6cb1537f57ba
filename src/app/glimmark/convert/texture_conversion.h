// The conversion of one texture job into its target file.
#pragma once

#include "app/glimmark/texture_job.h"

// True when the target was written, or was up to date or protected and left
// alone; false after a failure that has been logged. Writes the settings it
// resolves back into the job.
bool convertTexture(TextureJob& job, bool silent);

// The jobs of one batch run, in the order they were built.
//
// Conversion tasks point into the list while workers run, so adding a job must
// never move another: a deque keeps the address of every element it holds.
#pragma once

#include <deque>

#include "app/glimmark/job/texture_job.h"

using JobList = std::deque<TextureJob>;

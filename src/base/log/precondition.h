// The report that the size and conversion utilities make when a precondition
// fails: four info-level messages ("Error: ", the message, two spaces, the
// source file and line), each a line of its own in the log. The caller then
// returns 0 or nothing. Safe on any thread.
#pragma once

void reportPrecondition(const char* message, const char* sourceFile, unsigned line);

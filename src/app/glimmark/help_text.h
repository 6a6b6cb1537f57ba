// The help text of the converter.
#pragma once

// Writes the whole help text to the standard output stream. The -arch and
// -format values come from the architecture and target-format tables.
void printHelp();

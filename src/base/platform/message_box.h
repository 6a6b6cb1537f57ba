// The final message box of a run. There is no window on Linux: the caption and
// the text go to the standard output (not through the Log), and nothing waits
// for the user, so a run on a build server never blocks.
#pragma once

void showMessageBox(const char* caption, const char* text);

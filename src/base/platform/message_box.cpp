/*
 * Prints caption and text as one stdout line, flushed at once.
 */
#include "base/platform/message_box.h"

#include <cstdio>

void showMessageBox(const char* caption, const char* text)
{
    printf("%s: %s\n", caption, text);
    fflush(stdout);
}

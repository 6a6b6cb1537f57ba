/*
 * Ignores SIGPIPE process-wide, with an empty mask and no flags.
 */
#include "base/platform/signals.h"

#include <csignal>

bool ignoreBrokenPipeSignal()
{
    struct sigaction action = {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGPIPE, &action, nullptr) == 0;
}

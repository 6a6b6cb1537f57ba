/*
 * Reports a failed precondition through the shared Log singleton, splitting the report over four
 * info calls.
 */
#include "base/log/precondition.h"

#include "base/log/log.h"

void reportPrecondition(const char* message, const char* sourceFile, unsigned line)
{
    Log& log = Log::getInstance();
    log.info("%s: ", "Error");
    log.info("%s \n", message);
    log.info("  ");
    log.info("%s (%u)", sourceFile, line);
}

/*
 * Points descriptor 2 at /dev/null and later back, keeping a duplicate of the old one in between.
 */
#include "benchmarks/StandardErrorMuted.h"

#include <fcntl.h>
#include <unistd.h>

StandardErrorMuted::StandardErrorMuted() : saved(dup(STDERR_FILENO))
{
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // If /dev/null cannot be opened, standard error stays as it was.
    if (null >= 0) {
        dup2(null, STDERR_FILENO);
        close(null);
    }
}

StandardErrorMuted::~StandardErrorMuted()
{
    if (saved >= 0) {
        dup2(saved, STDERR_FILENO);
        close(saved);
    }
}

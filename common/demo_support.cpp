/*
 * Both ways of ending a process here take stdout's lock and keep it, so other threads' lines stay
 * whole.
 */
#include "demo_support.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

void fail(const char *call, int error) {
    flockfile(stdout);
    // Needed because _exit skips the stdio flush.
    fflush_unlocked(stdout);
    std::fprintf(stderr, "%s: %s failed: %s\n", program_invocation_short_name, call, std::strerror(error));
    _exit(1);
}

int flush_output() {
    const int error = std::fflush(stdout) == 0 ? 0 : errno;
    // An earlier write may have failed though this flush succeeds; its errno is lost by now, so
    // EIO stands in.
    if (error == 0 && !std::ferror(stdout)) {
        return 0;
    }
    std::fprintf(stderr, "%s: cannot write standard output: %s\n", program_invocation_short_name,
                 std::strerror(error != 0 ? error : EIO));
    return 1;
}

int end_output() {
    flockfile(stdout); // never released: the process ends with main's return
    return flush_output();
}

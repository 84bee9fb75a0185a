// glob_serial: the child of glob_threads, called ten times on main's own thread, one call after
// another. No thread is started, so nothing is shared and the output is always the same: for each
// child i, "entering" with 2i and "exiting" with 2i + 2, and finally 20. The ten pauses add up to a
// run of about ten seconds.
//
// Compare glob_threads, which runs the same child as ten concurrent threads.
#include <cstdint>
#include <cstdio>
#include <pthread.h>
#include <unistd.h>

#include "demo_support.h"

namespace {

constexpr int child_count = 10;

std::int32_t glob; // only main's thread touches it
pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER; // never locked

void *child(void *arg) {
    const int index = arg_index(arg);
    std::printf("Child %d entering. Glob is currently %d\n", index, glob);
    glob = glob + 1;
    sleep(1);
    glob = glob + 1;
    std::printf("Child %d exiting. Glob is currently %d\n", index, glob);
    return nullptr;
}

} // namespace

int main() {
    glob = 0;
    for (int i = 0; i < child_count; ++i) {
        child(index_arg(i));
    }
    std::printf("Final value of glob is %d\n", glob);
    pthread_mutex_destroy(&mutex);
    return end_output();
}

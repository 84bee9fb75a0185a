// glob_join_all: ten threads share the counter glob. Each child reports glob, adds one, pauses for
// a second, adds one again and reports glob once more. No lock is held across the pause, so all ten
// pause together and the run takes about one second: ten entering lines, then ten exiting lines,
// then the final line. main joins every child before it reports, so the final value is always 20.
//
// Compare glob_join_last, which joins only the child started last, and glob_threads, which joins
// none and reports at once.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <pthread.h>
#include <unistd.h>

#include "demo_support.h"

namespace {

constexpr int child_count = 10;

std::atomic<std::int32_t> glob; // each increment is one indivisible step: none is ever lost
pthread_t thread[child_count];

void *child(void *arg) {
    const int index = arg_index(arg);
    std::printf("Child %d entering. Glob is currently %d\n", index, glob.load());
    glob.fetch_add(1);
    sleep(1);
    glob.fetch_add(1);
    std::printf("Child %d exiting. Glob is currently %d\n", index, glob.load());
    pthread_exit(nullptr);
}

} // namespace

int main() {
    glob = 0;
    for (int i = 0; i < child_count; ++i) {
        check("pthread_create", pthread_create(&thread[i], nullptr, child, index_arg(i)));
    }
    for (int i = 0; i < child_count; ++i) {
        pthread_join(thread[i], nullptr);
    }
    std::printf("Final value of glob is %d\n", glob.load());
    return end_output();
}

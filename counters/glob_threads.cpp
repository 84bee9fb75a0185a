// glob_threads: ten threads share the counter glob; each reports it, adds one, pauses for a second,
// adds one again and reports it once more. Nothing is locked and main waits for nobody: it reports
// right after starting the last child, normally with the number of first increments made so far
// (0 to 10), and returns while the children pause, ending them with the process. Normally no
// exiting line is printed.
//
// Compare glob_serial, which runs the same child as plain calls one after another, glob_locked,
// which holds a lock across each child's pause, and glob_join_all, which waits for every child.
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
pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER; // never locked

void *child(void *arg) {
    const int index = arg_index(arg);
    std::printf("Child %d entering. Glob is currently %d\n", index, glob.load());
    glob.fetch_add(1);
    sleep(1);
    glob.fetch_add(1);
    std::printf("Child %d exiting. Glob is currently %d\n", index, glob.load());
    return nullptr;
}

} // namespace

int main() {
    glob = 0;
    for (int i = 0; i < child_count; ++i) {
        check("pthread_create", pthread_create(&thread[i], nullptr, child, index_arg(i)));
    }
    std::printf("Final value of glob is %d\n", glob.load());
    pthread_mutex_destroy(&mutex);
    return end_output(); // ends the process, and the children with it
}

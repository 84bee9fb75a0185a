// glob_locked: as glob_threads, but each child holds mutex from before its first increment until
// after its second, across its pause, so the children take turns of about a second each and no
// child changes glob between another child's two steps. main does not wait: it reports right after
// starting the last child, normally with 0 or 1, and returns while the first holder pauses and the
// others wait for the lock; normally no exiting line is printed.
//
// Compare glob_threads, where nothing is locked and all ten children pause at once.
//
// main does not destroy mutex: a child holds it, or waits for it, when main ends, and destroying a
// mutex in that state is undefined. The process ends with the children, and the mutex with them.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <pthread.h>
#include <unistd.h>

#include "demo_support.h"

namespace {

constexpr int child_count = 10;

// Atomic because the entering and exiting lines, and main, read it without the lock.
std::atomic<std::int32_t> glob;
pthread_t thread[child_count];
pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;

void *child(void *arg) {
    const int index = arg_index(arg);
    std::printf("Child %d entering. Glob is currently %d\n", index, glob.load());
    pthread_mutex_lock(&mutex);
    glob.fetch_add(1);
    sleep(1);
    glob.fetch_add(1);
    pthread_mutex_unlock(&mutex);
    std::printf("Child %d exiting. Glob is currently %d\n", index, glob.load());
    pthread_exit(nullptr);
}

} // namespace

int main() {
    glob = 0;
    for (int i = 0; i < child_count; ++i) {
        check("pthread_create", pthread_create(&thread[i], nullptr, child, index_arg(i)));
    }
    std::printf("Final value of glob is %d\n", glob.load());
    return end_output(); // ends the process, and the children with it
}

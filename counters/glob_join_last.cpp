// glob_join_last: as glob_join_all, but main joins only child 9, the one started last, and reports
// once child 9 has ended, so the final line always follows child 9's exiting line. With a core for
// every thread, child 9 normally begins its pause last and the run looks just like glob_join_all:
// 21 lines, the final value 20. Nothing guarantees it: when the children share few cores (try
// `taskset -c 0`), some wake from their pause after child 9, and main returns before they do. Such a
// child is ended with the process: its second increment and its exiting line never happen, so the
// run has fewer lines and the final value is below 20.
//
// Compare glob_join_all, which joins every child.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <pthread.h>
#include <unistd.h>

#include "demo_support.h"

namespace {

constexpr int child_count = 10;
constexpr int last_child = child_count - 1;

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
    pthread_join(thread[last_child], nullptr);
    std::printf("Final value of glob is %d\n", glob.load());
    return end_output(); // ends the process, and any child still running with it
}

// glob_join_last: as glob_join_all, but main joins only child 9, the one started last, and then
// reports. Child 9 normally begins its pause last, so the others have normally finished by then and
// the run looks just like glob_join_all: 21 lines, the final value 20, right after child 9's exiting
// line. Nothing guarantees it, though: a child still running when main returns is ended with the
// process, and its exiting line never appears.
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

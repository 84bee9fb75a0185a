// ctr_demo: ten threads take a number each from the shared counter ctr: a child takes the current
// value and bumps the counter in one indivisible step, then prints the value it took. No two children
// take the same value, and they are handed out in the order the children made their takes, which
// need not be the order of their indexes or of their lines. main joins only child 9, the one started
// last, and reports ctr. On an idle machine that is normally 10, after ten child lines. When the
// machine is busy, children other than 9 may not have run by then: the final value is lower, and a
// child that has taken a number may print after the final line, or not at all, since the process
// ends with main's return.
//
// Compare glob_join_last, which also waits for the last child only.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <pthread.h>

#include "demo_support.h"

namespace {

constexpr int child_count = 10;
constexpr int last_child = child_count - 1;

std::atomic<std::int32_t> ctr;
pthread_t thread[child_count];

void *child(void *arg) {
    const int index = arg_index(arg);
    const std::int32_t taken = ctr.fetch_add(1); // take the number and bump the counter at once
    std::printf("I am child %d. Ctr=%d\n", index, taken);
    pthread_exit(nullptr);
}

} // namespace

int main() {
    ctr = 0;
    for (int i = 0; i < child_count; ++i) {
        check("pthread_create", pthread_create(&thread[i], nullptr, child, index_arg(i)));
    }
    pthread_join(thread[last_child], nullptr);
    std::printf("Value of ctr=%d\n", ctr.load());
    return end_output(); // 0, or 1 if a line could not be written
}

// Small buggy programs for explore to find the bug in, one per mode, chosen by the first argument.
// Each bug shows only under some schedules; which ones, and what each prints then:
//
//   opposite_locks   `forward` locks lock_a then lock_b, `backward` lock_b then lock_a: when each
//                    holds its first, both wait for ever (a deadlock); else "forward done" and
//                    "backward done", in either order
//   lost_signal      `signaller` signals `ready` once; `waiter` waits on it without a predicate: when
//                    the signal comes first, the waiter never wakes (a deadlock); else "waiter woke"
//   if_not_while     two `consumer`s wait for an item with `if` in place of `while`; a `producer`
//                    puts two: a consumer that wakes to an empty buffer (another took the item, or
//                    it woke without a signal) says "consumer N took from an empty buffer" and the
//                    program exits 3; else both say what they took and it exits 0
//   check_then_act   two `adder`s each look under the lock for room (one place), then add under the
//                    lock again: "count is 1 (room for 1)" or, when both looked first, "count is 2"
//   use_before_init  `reader` reads `value` under its lock, which main sets to 42 under the lock
//                    after starting the reader: "reader read 42", or 0 when it came first
//   early_return     `greeter` prints "greeter says hello"; main prints "main returns" and returns
//                    without joining it: the greeting is there or not
//   pipe_read        `reader` reads a pipe whose write end main keeps open and never writes: the
//                    reader never returns, and main waits for it
//   atomic_counter   two `incrementer`s add 1 to a counter under a mutex 3 times each: "counter
//                    is 6" whatever the schedule
//   lock_orders      as atomic_counter, each incrementer noting its number under the lock: "counter
//                    is 6, taken by 1 1 2 ...", in one of the C(6,3) = 20 orders
//   two_lines        `first` prints "first 1", "first 2"; `second` "second 1", "second 2": the
//                    4 lines in one of 6 orders
//
// Output goes through stdio and each program ends by returning from main (or exit), so that
// what was written is flushed whatever the order.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <unistd.h>

namespace {

void check(const char *call, int error) {
    if (error != 0) {
        std::fprintf(stderr, "explore_fixture: %s failed: %s\n", call, std::strerror(error));
        std::exit(1);
    }
}

pthread_t start(void *(*routine)(void *), void *arg = nullptr) {
    pthread_t thread;
    check("pthread_create", pthread_create(&thread, nullptr, routine, arg));
    return thread;
}

void join(pthread_t thread) {
    check("pthread_join", pthread_join(thread, nullptr));
}

int number_of(void *arg) {
    return static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
}

void *number_arg(int number) {
    return reinterpret_cast<void *>(static_cast<std::intptr_t>(number));
}

// --- opposite_locks

pthread_mutex_t lock_a = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t lock_b = PTHREAD_MUTEX_INITIALIZER;

void *forward(void *) {
    pthread_mutex_lock(&lock_a);
    pthread_mutex_lock(&lock_b);
    pthread_mutex_unlock(&lock_b);
    pthread_mutex_unlock(&lock_a);
    std::puts("forward done");
    return nullptr;
}

void *backward(void *) {
    pthread_mutex_lock(&lock_b);
    pthread_mutex_lock(&lock_a);
    pthread_mutex_unlock(&lock_a);
    pthread_mutex_unlock(&lock_b);
    std::puts("backward done");
    return nullptr;
}

int run_opposite_locks() {
    const pthread_t one = start(forward), two = start(backward);
    join(one);
    join(two);
    return 0;
}

// --- lost_signal

pthread_mutex_t ready_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t ready = PTHREAD_COND_INITIALIZER;

void *waiter(void *) {
    pthread_mutex_lock(&ready_lock);
    pthread_cond_wait(&ready, &ready_lock); // no predicate: a signal sent before this is lost
    pthread_mutex_unlock(&ready_lock);
    std::puts("waiter woke");
    return nullptr;
}

void *signaller(void *) {
    pthread_mutex_lock(&ready_lock);
    pthread_cond_signal(&ready);
    pthread_mutex_unlock(&ready_lock);
    return nullptr;
}

int run_lost_signal() {
    const pthread_t one = start(waiter), two = start(signaller);
    join(one);
    join(two);
    return 0;
}

// --- if_not_while

constexpr int consumers = 2;
pthread_mutex_t buffer_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t buffer_filled = PTHREAD_COND_INITIALIZER;
int items = 0;

void *consumer(void *arg) {
    pthread_mutex_lock(&buffer_lock);
    if (items == 0) { // the fault: `while` would wait again
        pthread_cond_wait(&buffer_filled, &buffer_lock);
    }
    if (items == 0) {
        std::printf("consumer %d took from an empty buffer\n", number_of(arg));
        std::exit(3);
    }
    --items;
    pthread_mutex_unlock(&buffer_lock);
    std::printf("consumer %d took an item\n", number_of(arg));
    return nullptr;
}

void *producer(void *) {
    for (int i = 0; i < consumers; ++i) {
        pthread_mutex_lock(&buffer_lock);
        ++items;
        pthread_cond_signal(&buffer_filled);
        pthread_mutex_unlock(&buffer_lock);
    }
    return nullptr;
}

int run_if_not_while() {
    pthread_t taking[consumers];
    for (int i = 0; i < consumers; ++i) {
        taking[i] = start(consumer, number_arg(i));
    }
    const pthread_t putting = start(producer);
    for (const pthread_t thread : taking) {
        join(thread);
    }
    join(putting);
    return 0;
}

// --- check_then_act

constexpr int room_for = 1;
pthread_mutex_t count_lock = PTHREAD_MUTEX_INITIALIZER;
int count = 0;

void *adder(void *) {
    pthread_mutex_lock(&count_lock);
    const bool room = count < room_for;
    pthread_mutex_unlock(&count_lock);
    if (room) { // the fault: by now another may have taken the room
        pthread_mutex_lock(&count_lock);
        ++count;
        pthread_mutex_unlock(&count_lock);
    }
    return nullptr;
}

int run_check_then_act() {
    const pthread_t one = start(adder), two = start(adder);
    join(one);
    join(two);
    std::printf("count is %d (room for %d)\n", count, room_for);
    return 0;
}

// --- use_before_init

pthread_mutex_t value_lock = PTHREAD_MUTEX_INITIALIZER;
int value = 0;

void *reader(void *) {
    pthread_mutex_lock(&value_lock);
    const int seen = value;
    pthread_mutex_unlock(&value_lock);
    std::printf("reader read %d\n", seen);
    return nullptr;
}

int run_use_before_init() {
    const pthread_t thread = start(reader);
    pthread_mutex_lock(&value_lock); // the fault: nothing makes this come before the reader's read
    value = 42;
    pthread_mutex_unlock(&value_lock);
    join(thread);
    return 0;
}

// --- early_return

void *greeter(void *) {
    std::puts("greeter says hello");
    return nullptr;
}

int run_early_return() {
    start(greeter); // the fault: never joined
    std::puts("main returns");
    return 0;
}

// --- pipe_read

int never_written[2];

void *pipe_reader(void *) {
    char byte = 0;
    const ssize_t n = read(never_written[0], &byte, 1);
    std::printf("read returned %zd\n", n);
    return nullptr;
}

int run_pipe_read() {
    if (pipe(never_written) != 0) {
        std::perror("explore_fixture: pipe");
        return 1;
    }
    join(start(pipe_reader));
    return 0;
}

// --- atomic_counter

constexpr int increments = 3;
pthread_mutex_t counter_lock = PTHREAD_MUTEX_INITIALIZER;
int counter = 0;

void *incrementer(void *) {
    for (int i = 0; i < increments; ++i) {
        pthread_mutex_lock(&counter_lock);
        ++counter;
        pthread_mutex_unlock(&counter_lock);
    }
    return nullptr;
}

int run_atomic_counter() {
    const pthread_t one = start(incrementer), two = start(incrementer);
    join(one);
    join(two);
    std::printf("counter is %d\n", counter);
    return 0;
}

// --- lock_orders: atomic_counter, with each taking of the lock noted under it: "counter is 6,
// taken by 1 2 1 1 2 2", the order one of C(6,3) = 20

std::string takers;

void *noting_incrementer(void *arg) {
    for (int i = 0; i < increments; ++i) {
        pthread_mutex_lock(&counter_lock);
        ++counter;
        takers += ' ' + std::to_string(number_of(arg));
        pthread_mutex_unlock(&counter_lock);
    }
    return nullptr;
}

int run_lock_orders() {
    const pthread_t one = start(noting_incrementer, number_arg(1)), two = start(noting_incrementer, number_arg(2));
    join(one);
    join(two);
    std::printf("counter is %d, taken by%s\n", counter, takers.c_str());
    return 0;
}

// --- two_lines

void *first(void *) {
    std::puts("first 1");
    std::puts("first 2");
    return nullptr;
}

void *second(void *) {
    std::puts("second 1");
    std::puts("second 2");
    return nullptr;
}

int run_two_lines() {
    const pthread_t one = start(first), two = start(second);
    join(one);
    join(two);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "opposite_locks") return run_opposite_locks();
    if (mode == "lost_signal") return run_lost_signal();
    if (mode == "if_not_while") return run_if_not_while();
    if (mode == "check_then_act") return run_check_then_act();
    if (mode == "use_before_init") return run_use_before_init();
    if (mode == "early_return") return run_early_return();
    if (mode == "pipe_read") return run_pipe_read();
    if (mode == "atomic_counter") return run_atomic_counter();
    if (mode == "lock_orders") return run_lock_orders();
    if (mode == "two_lines") return run_two_lines();
    std::fprintf(stderr, "usage: explore_fixture opposite_locks|lost_signal|if_not_while|check_then_act|"
                         "use_before_init|early_return|pipe_read|atomic_counter|two_lines\n");
    return 2;
}

// Small threaded programs for timeline's tests, one per mode, chosen by the first argument:
//
//   condvar      a consumer takes five items from a one-slot box that a producer fills, both
//                waiting on one condition variable under one mutex; main joins both
//   output       writes lines to standard output through every kind of call, one line to
//                standard error, and pauses between two lines
//   end HOW      ends the process while a thread waits: HOW is return, exit, _exit,
//                pthread_exit, kill (SIGKILL) or term (SIGTERM)
//   many N       N semaphore posts on main, nothing else
//   contend      main takes the static mutex `lock`, then two mutexes on the heap, and holds the
//                second until a contender thread waits for it; then posts and takes a semaphore on
//                its stack
//   environment  prints what it sees of the variables timeline uses, then forks a child that
//                starts a thread and pauses, and waits for it
//   deadlock     worker 0 takes mutex_a, worker 1 mutex_b; then each waits for the other's, for
//                ever; main waits to join worker 0
//   wake         three sleepers wait on the condition `bell`; main signals it once, waits on
//                `answered` until one of them has woken, then broadcasts to the other two
//   deaf         ignores SIGTERM and waits on `changed`, which nobody signals
//   chain        main joins chained 0, which started and joins chained 1, which started and
//                joins chained 2, which pauses briefly
//   offcpu       `blocked` reads from a pipe, a call that the recorder does not note; once main
//                has seen it asleep there, `spinner` spins until it has had 300 ms of CPU time,
//                then writes the byte that ends the read; main joins both
//
// Every wait that a test expects to see is made certain by a handshake, never by timing.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <pthread.h>
#include <semaphore.h>
#include <string>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void check(const char *call, int error) {
    if (error != 0) {
        std::fprintf(stderr, "timeline_fixture: %s failed: %s\n", call, std::strerror(error));
        std::exit(1);
    }
}

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t changed = PTHREAD_COND_INITIALIZER;

// --- condvar

constexpr int items = 5;
int box;
bool full;
bool consumer_waiting; // set under `lock` just before the consumer waits for an item

void *consumer(void *) {
    for (int i = 0; i < items; ++i) {
        pthread_mutex_lock(&lock);
        while (!full) {
            consumer_waiting = true;
            pthread_cond_broadcast(&changed);
            pthread_cond_wait(&changed, &lock);
        }
        consumer_waiting = false;
        const int item = box;
        full = false;
        pthread_cond_broadcast(&changed);
        pthread_mutex_unlock(&lock);
        std::printf("took %d\n", item);
    }
    return nullptr;
}

void *producer(void *) {
    for (int i = 1; i <= items; ++i) {
        pthread_mutex_lock(&lock);
        // Only once the consumer waits: it holds `lock` until its wait releases it, so every item
        // is put while the consumer is inside pthread_cond_wait.
        while (full || !consumer_waiting) {
            pthread_cond_wait(&changed, &lock);
        }
        box = i;
        full = true;
        pthread_cond_broadcast(&changed);
        pthread_mutex_unlock(&lock);
        std::printf("put %d\n", i);
    }
    return nullptr;
}

int run_condvar() {
    pthread_t threads[2];
    check("pthread_create", pthread_create(&threads[0], nullptr, consumer, nullptr));
    check("pthread_create", pthread_create(&threads[1], nullptr, producer, nullptr));
    for (auto thread : threads) {
        check("pthread_join", pthread_join(thread, nullptr));
    }
    return 0;
}

// --- output

int run_output() {
    std::printf("printf %d\n", 1);
    std::puts("puts");
    std::fputs("fputs\n", stdout);
    std::fprintf(stdout, "fprintf %s\n", "two");
    std::fwrite("fwrite\n", 1, 7, stdout);
    for (const char c : std::string("putchar\n")) {
        std::putchar(c);
    }
    std::putc('p', stdout);
    std::fputc('c', stdout);
    std::putc('\n', stdout);
    std::printf("two ");
    std::printf("calls\n");
    std::printf("first of two\nsecond of two\n");
    std::cout << "cout " << 42 << std::endl;
    std::fflush(stdout); // the next two go straight to the file descriptor
    [[maybe_unused]] const auto written = write(STDOUT_FILENO, "write\n", 6);
    dprintf(STDOUT_FILENO, "dprintf %d\n", 3);
    std::fprintf(stderr, "to standard error\n");
    std::printf("before the pause\n");
    usleep(100'000);
    std::printf("after the pause\n");
    return 0;
}

// --- end

enum class How { return_from_main, exit, underscore_exit, pthread_exit, kill, term };

How parse_how(const std::string &how) {
    if (how == "return") return How::return_from_main;
    if (how == "exit") return How::exit;
    if (how == "_exit") return How::underscore_exit;
    if (how == "pthread_exit") return How::pthread_exit;
    if (how == "kill") return How::kill;
    if (how == "term") return How::term;
    std::fprintf(stderr, "timeline_fixture: unknown ending %s\n", how.c_str());
    std::exit(2);
}

How how;
bool main_waiting;  // main is inside its condition wait (set under `lock`)
bool waiter_waiting;
pthread_t main_thread;

// Takes the lock, which main holds until its condition wait releases it, and ends the process
// from here while main waits.
void *ender(void *) {
    pthread_mutex_lock(&lock);
    if (!main_waiting) {
        std::fprintf(stderr, "timeline_fixture: main is not waiting\n");
        std::abort();
    }
    std::printf("ending the process\n");
    switch (how) {
    case How::exit: std::exit(4);
    case How::underscore_exit: _exit(5);
    case How::kill: raise(SIGKILL); break;
    case How::term: raise(SIGTERM); break;
    default: break;
    }
    std::abort();
}

// Waits for ever, once main knows it waits.
void *waiter(void *) {
    pthread_mutex_lock(&lock);
    waiter_waiting = true;
    pthread_cond_broadcast(&changed);
    while (true) {
        pthread_cond_wait(&changed, &lock);
    }
}

// Outlives main, which ends its own thread only.
void *survivor(void *) {
#if !defined(__SANITIZE_THREAD__) // ThreadSanitizer's tests emulate main's pthread_exit: see test_interpose
    check("pthread_join", pthread_join(main_thread, nullptr)); // returns once main's thread has ended
#endif
    std::printf("the survivor ends\n");
    return nullptr;
}

int run_end(How chosen) {
    how = chosen;
    pthread_t thread;
    switch (how) {
    case How::return_from_main:
        check("pthread_create", pthread_create(&thread, nullptr, waiter, nullptr));
        pthread_mutex_lock(&lock);
        while (!waiter_waiting) {
            pthread_cond_wait(&changed, &lock);
        }
        pthread_mutex_unlock(&lock);
        std::printf("returning from main\n");
        return 3;
    case How::pthread_exit:
        main_thread = pthread_self();
        check("pthread_create", pthread_create(&thread, nullptr, survivor, nullptr));
        std::printf("main ends its thread\n");
        std::fflush(stdout);
        pthread_exit(nullptr);
    default:
        pthread_mutex_lock(&lock);
        check("pthread_create", pthread_create(&thread, nullptr, ender, nullptr));
        main_waiting = true;
        while (true) {
            pthread_cond_wait(&changed, &lock);
        }
    }
}

// --- many

int run_many(long count) {
    sem_t semaphore;
    if (sem_init(&semaphore, 0, 0) != 0) {
        check("sem_init", errno);
    }
    for (long i = 0; i < count; ++i) {
        sem_post(&semaphore);
    }
    return 0;
}

// --- contend

pthread_mutex_t *heap_mutex[2];
std::atomic<pid_t> contender_tid;

void *contender(void *) {
    contender_tid = gettid();
    pthread_mutex_lock(heap_mutex[1]);
    pthread_mutex_unlock(heap_mutex[1]);
    return nullptr;
}

// Whether the thread is asleep: the contender sleeps only in its wait for the mutex, `blocked`
// (mode offcpu) only in its read.
bool asleep(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')'); // the state follows the name, which may hold anything
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

int run_contend() {
    pthread_mutex_lock(&lock);
    pthread_mutex_unlock(&lock);
    for (auto &mutex : heap_mutex) {
        mutex = new pthread_mutex_t;
        check("pthread_mutex_init", pthread_mutex_init(mutex, nullptr));
        pthread_mutex_lock(mutex);
    }
    pthread_mutex_unlock(heap_mutex[0]);
    pthread_t thread;
    check("pthread_create", pthread_create(&thread, nullptr, contender, nullptr));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (contender_tid == 0 || !asleep(contender_tid)) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "timeline_fixture: the contender never waited\n");
            return 1;
        }
        usleep(1000);
    }
    pthread_mutex_unlock(heap_mutex[1]);
    check("pthread_join", pthread_join(thread, nullptr));
    sem_t semaphore;
    if (sem_init(&semaphore, 0, 0) != 0) {
        check("sem_init", errno);
    }
    sem_post(&semaphore);
    sem_wait(&semaphore);
    return 0;
}

// --- deadlock

pthread_mutex_t mutex_a = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t mutex_b = PTHREAD_MUTEX_INITIALIZER;
pthread_barrier_t both_hold;

void *worker(void *which) {
    const bool first = which == nullptr;
    pthread_mutex_lock(first ? &mutex_a : &mutex_b);
    pthread_barrier_wait(&both_hold);
    pthread_mutex_lock(first ? &mutex_b : &mutex_a);
    return nullptr;
}

int run_deadlock() {
    check("pthread_barrier_init", pthread_barrier_init(&both_hold, nullptr, 2));
    pthread_t threads[2];
    static int second;
    check("pthread_create", pthread_create(&threads[0], nullptr, worker, nullptr));
    check("pthread_create", pthread_create(&threads[1], nullptr, worker, &second));
    std::printf("pid %d\n", getpid());
    std::fflush(stdout);
    check("pthread_join", pthread_join(threads[0], nullptr));
    return 0;
}

// --- wake

constexpr int sleepers = 3;
pthread_mutex_t bell_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t bell = PTHREAD_COND_INITIALIZER;
pthread_cond_t answered = PTHREAD_COND_INITIALIZER;
int asleep_count; // sleepers inside their wait on `bell`: each counts itself under bell_lock first
int rings;        // wake-ups handed out and not yet taken
int woken;

void *sleeper(void *) {
    pthread_mutex_lock(&bell_lock);
    ++asleep_count;
    pthread_cond_broadcast(&answered);
    while (rings == 0) {
        pthread_cond_wait(&bell, &bell_lock);
    }
    --rings;
    ++woken;
    pthread_cond_signal(&answered);
    pthread_mutex_unlock(&bell_lock);
    return nullptr;
}

int run_wake() {
    pthread_t threads[sleepers];
    for (auto &thread : threads) {
        check("pthread_create", pthread_create(&thread, nullptr, sleeper, nullptr));
    }
    pthread_mutex_lock(&bell_lock);
    // A sleeper gives up bell_lock only by waiting on `bell`: once all have counted themselves
    // and main holds the lock, all three wait.
    while (asleep_count < sleepers) {
        pthread_cond_wait(&answered, &bell_lock);
    }
    rings = 1;
    pthread_cond_signal(&bell);
    while (woken < 1) {
        pthread_cond_wait(&answered, &bell_lock);
    }
    rings = sleepers - 1;
    pthread_cond_broadcast(&bell);
    pthread_mutex_unlock(&bell_lock);
    for (auto thread : threads) {
        check("pthread_join", pthread_join(thread, nullptr));
    }
    return 0;
}

// --- deaf

int run_deaf() {
    std::signal(SIGTERM, SIG_IGN);
    pthread_mutex_lock(&lock);
    for (;;) {
        pthread_cond_wait(&changed, &lock);
    }
}

// --- chain

constexpr long chain_length = 3;

void *chained(void *position) {
    const long next = reinterpret_cast<long>(position) + 1;
    if (next == chain_length) {
        usleep(20'000);
        return nullptr;
    }
    pthread_t thread;
    check("pthread_create", pthread_create(&thread, nullptr, chained, reinterpret_cast<void *>(next)));
    check("pthread_join", pthread_join(thread, nullptr));
    return nullptr;
}

int run_chain() {
    pthread_t thread;
    check("pthread_create", pthread_create(&thread, nullptr, chained, nullptr));
    check("pthread_join", pthread_join(thread, nullptr));
    return 0;
}

// --- offcpu

int pipe_ends[2];
std::atomic<pid_t> blocked_tid;

void *blocked(void *) {
    blocked_tid = gettid();
    char byte = 0;
    while (read(pipe_ends[0], &byte, 1) < 0 && errno == EINTR) {
    }
    return nullptr;
}

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Counted in its own CPU time, not the clock's: on a CPU shared with others it spins longer.
void *spinner(void *) {
    const double until = cpu_seconds() + 0.3;
    while (cpu_seconds() < until) {
    }
    const char byte = 1;
    [[maybe_unused]] const auto written = write(pipe_ends[1], &byte, 1);
    return nullptr;
}

int run_offcpu() {
    if (pipe(pipe_ends) != 0) {
        check("pipe", errno);
    }
    pthread_t threads[2];
    check("pthread_create", pthread_create(&threads[0], nullptr, blocked, nullptr));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (blocked_tid == 0 || !asleep(blocked_tid)) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "timeline_fixture: the reader never blocked\n");
            return 1;
        }
        usleep(1000);
    }
    check("pthread_create", pthread_create(&threads[1], nullptr, spinner, nullptr));
    for (auto thread : threads) {
        check("pthread_join", pthread_join(thread, nullptr));
    }
    return 0;
}

// --- environment

void show(const char *variable) {
    const char *value = std::getenv(variable);
    std::printf("%s=%s\n", variable, value != nullptr ? value : "(unset)");
}

void *pause_briefly(void *) {
    usleep(10'000);
    return nullptr;
}

int run_environment() {
    show("LD_PRELOAD");
    show("ASAN_OPTIONS");
    show("TIMELINE_FD");
    show("TIMELINE_SAVED_LD_PRELOAD");
    show("TIMELINE_SAVED_ASAN_OPTIONS");
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0) {
        check("fork", errno);
    }
    if (child == 0) {
        pthread_t thread;
        check("pthread_create", pthread_create(&thread, nullptr, pause_briefly, nullptr));
        check("pthread_join", pthread_join(thread, nullptr));
        std::printf("the forked child has ended\n");
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

} // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "condvar") {
        return run_condvar();
    }
    if (mode == "output") {
        return run_output();
    }
    if (mode == "end" && argc > 2) {
        return run_end(parse_how(argv[2]));
    }
    if (mode == "many" && argc > 2) {
        return run_many(std::atol(argv[2]));
    }
    if (mode == "environment") {
        return run_environment();
    }
    if (mode == "contend") {
        return run_contend();
    }
    if (mode == "deadlock") {
        return run_deadlock();
    }
    if (mode == "wake") {
        return run_wake();
    }
    if (mode == "deaf") {
        return run_deaf();
    }
    if (mode == "chain") {
        return run_chain();
    }
    if (mode == "offcpu") {
        return run_offcpu();
    }
    std::fprintf(stderr, "usage: timeline_fixture condvar | output | end HOW | many N | contend | environment | "
                         "deadlock | deaf | wake | chain | offcpu\n");
    return 2;
}

// Small programs whose lesson a drawing of the run must not lose, one per mode, chosen by the
// first argument:
//
//   lost_signal      main signals `ready_cv` while nobody waits on it; only then does `waiter`
//                    start and wait on it, with a deadline 100 ms away that passes
//   relock           `relocker` locks `self_lock`, then locks it again, and waits for ever
//   never_ran        main keeps to one CPU in a real-time scheduling class and starts three
//                    ordinary `idler` threads there, then returns at once: none of them gets to
//                    run (status 77 where the machine does not allow the real-time class)
//   read_under_lock  `reader` holds `table_lock` to read while it blocks 300 ms in a pipe read,
//                    a call that the recorder does not note; main writes the byte once it has
//                    seen it asleep there that long
//   asleep_at_end    four `sleeper` threads sleep for a minute; main returns once it has seen
//                    each of them asleep
//   join_ended       main joins `quick`, which has already ended, then `slow`, which is still
//                    pausing
//   names            `diner` threads take elements of the mutex array `fork_mutex` and the mutex
//                    member of elements of `slots`; two std::threads run a lambda and a function
//   forks            main forks a child, which ends at once, and waits for it
//   crash            `crasher` writes through a null pointer, and the process dies of SIGSEGV
//
// Every state a test expects is made certain by a handshake, never by timing.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void check(const char *call, int error) {
    if (error != 0) {
        std::fprintf(stderr, "lessons_fixture: %s failed: %s\n", call, std::strerror(error));
        std::exit(1);
    }
}

pthread_t start(void *(*routine)(void *), void *arg = nullptr, const pthread_attr_t *attr = nullptr) {
    pthread_t thread;
    check("pthread_create", pthread_create(&thread, attr, routine, arg));
    return thread;
}

// The state letter of one of this process's threads in /proc ('S' asleep, 'R' running, ...).
char state_of(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// Waits, with a deadline that fails the program, until `done` holds.
template <typename Done> void wait_until(Done done, const char *what) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "lessons_fixture: gave up waiting until %s\n", what);
            std::exit(1);
        }
        usleep(1000);
    }
}

// --- lost_signal

pthread_mutex_t ready_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t ready_cv = PTHREAD_COND_INITIALIZER;

void *waiter(void *) {
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += 100'000'000;
    if (deadline.tv_nsec >= 1'000'000'000) {
        deadline.tv_nsec -= 1'000'000'000;
        ++deadline.tv_sec;
    }
    pthread_mutex_lock(&ready_lock);
    // The signal came before this wait: it is lost, and the wait runs to its deadline.
    pthread_cond_timedwait(&ready_cv, &ready_lock, &deadline);
    pthread_mutex_unlock(&ready_lock);
    return nullptr;
}

int run_lost_signal() {
    pthread_mutex_lock(&ready_lock);
    pthread_cond_signal(&ready_cv);
    pthread_mutex_unlock(&ready_lock);
    check("pthread_join", pthread_join(start(waiter), nullptr));
    return 0;
}

// --- relock

pthread_mutex_t self_lock = PTHREAD_MUTEX_INITIALIZER;

void *relocker(void *) {
    pthread_mutex_lock(&self_lock);
    pthread_mutex_lock(&self_lock); // a default mutex: this waits for ever
    return nullptr;
}

int run_relock() {
    check("pthread_join", pthread_join(start(relocker), nullptr));
    return 0;
}

// --- never_ran

void *idler(void *) { return nullptr; }

// Status 77: this machine does not let the program take a real-time class (it needs
// CAP_SYS_NICE or an RLIMIT_RTPRIO above 0), and the mode cannot make its threads wait.
constexpr int cannot_keep_the_cpu = 77;

int run_never_ran() {
    // On one CPU a thread of the real-time class is not preempted by ordinary threads: the idlers
    // cannot run before main returns, whatever the machine does.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<std::size_t>(sched_getcpu()), &one);
    check("sched_setaffinity", sched_setaffinity(0, sizeof one, &one) == 0 ? 0 : errno);
    sched_param first{};
    first.sched_priority = 1;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &first) != 0) {
        return cannot_keep_the_cpu;
    }
    pthread_attr_t ordinary;
    pthread_attr_init(&ordinary);
    check("pthread_attr_setinheritsched", pthread_attr_setinheritsched(&ordinary, PTHREAD_EXPLICIT_SCHED));
    check("pthread_attr_setschedpolicy", pthread_attr_setschedpolicy(&ordinary, SCHED_OTHER));
    sched_param none{};
    check("pthread_attr_setschedparam", pthread_attr_setschedparam(&ordinary, &none));
    for (int i = 0; i < 3; ++i) {
        start(idler, nullptr, &ordinary);
    }
    return 0;
}

// --- read_under_lock

pthread_rwlock_t table_lock = PTHREAD_RWLOCK_INITIALIZER;
int pipe_ends[2];
std::atomic<pid_t> reader_tid{0};

void *reader(void *) {
    pthread_rwlock_rdlock(&table_lock);
    reader_tid = gettid();
    char byte = 0;
    while (read(pipe_ends[0], &byte, 1) < 0 && errno == EINTR) {
    }
    pthread_rwlock_unlock(&table_lock);
    return nullptr;
}

int run_read_under_lock() {
    check("pipe", pipe(pipe_ends) == 0 ? 0 : errno);
    const pthread_t thread = start(reader);
    wait_until([] { return reader_tid != 0 && state_of(reader_tid) == 'S'; }, "the reader is asleep in its read");
    // The reader stays blocked this long whatever the machine does: the byte it waits for is
    // written only after it.
    usleep(300'000);
    const char byte = 1;
    check("write", write(pipe_ends[1], &byte, 1) == 1 ? 0 : errno);
    check("pthread_join", pthread_join(thread, nullptr));
    return 0;
}

// --- asleep_at_end

constexpr int sleepers = 4;
std::atomic<pid_t> sleeper_tids[sleepers];
std::atomic<bool> told[sleepers];

void *sleeper(void *arg) {
    const auto index = reinterpret_cast<std::intptr_t>(arg);
    sleeper_tids[index] = gettid();
    told[index] = true;
    sleep(60);
    return nullptr;
}

int run_asleep_at_end() {
    for (std::intptr_t i = 0; i < sleepers; ++i) {
        start(sleeper, reinterpret_cast<void *>(i));
    }
    // Once a sleeper has said who it is, the only call left before its pause is the pause.
    for (int i = 0; i < sleepers; ++i) {
        wait_until([i] { return told[i].load() && state_of(sleeper_tids[i]) == 'S'; }, "each sleeper is asleep");
    }
    return 0;
}

// --- join_ended

std::atomic<pid_t> quick_tid{0};

void *quick(void *) {
    quick_tid = gettid();
    return nullptr;
}

void *slow(void *) {
    usleep(200'000);
    return nullptr;
}

int run_join_ended() {
    const pthread_t first = start(quick);
    // A thread's /proc entry goes only once the thread has ended.
    wait_until([] { return quick_tid != 0 && access(("/proc/self/task/" + std::to_string(quick_tid)).c_str(), F_OK) != 0; },
               "quick has ended");
    check("pthread_join", pthread_join(first, nullptr));
    check("pthread_join", pthread_join(start(slow), nullptr));
    return 0;
}

// --- names

constexpr int diners = 3;
pthread_mutex_t fork_mutex[diners] = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER};

struct Slot {
    long value;
    pthread_mutex_t guard;
};
Slot slots[4] = {{0, PTHREAD_MUTEX_INITIALIZER}, {0, PTHREAD_MUTEX_INITIALIZER}, {0, PTHREAD_MUTEX_INITIALIZER},
                 {0, PTHREAD_MUTEX_INITIALIZER}};

void *diner(void *arg) {
    const auto index = reinterpret_cast<std::intptr_t>(arg);
    pthread_mutex_lock(&fork_mutex[index]);
    pthread_mutex_unlock(&fork_mutex[index]);
    pthread_mutex_lock(&slots[index].guard);
    ++slots[index].value;
    pthread_mutex_unlock(&slots[index].guard);
    return nullptr;
}

void counter(int times) {
    for (int i = 0; i < times; ++i) {
        pthread_mutex_lock(&slots[3].guard);
        ++slots[3].value;
        pthread_mutex_unlock(&slots[3].guard);
    }
}

int run_names() {
    pthread_t threads[diners];
    for (std::intptr_t i = 0; i < diners; ++i) {
        threads[i] = start(diner, reinterpret_cast<void *>(i));
    }
    for (const pthread_t thread : threads) {
        check("pthread_join", pthread_join(thread, nullptr));
    }
    std::thread with_lambda([] { counter(2); });
    with_lambda.join();
    std::thread with_function(counter, 3);
    with_function.join();
    return 0;
}

// --- forks

int run_forks() {
    const pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    check("fork", child > 0 ? 0 : errno);
    int status = 0;
    check("waitpid", waitpid(child, &status, 0) == child ? 0 : errno);
    return 0;
}

// --- crash

void *crasher(void *arg) {
    // Null, from somewhere the compiler cannot see through.
    auto *nowhere = reinterpret_cast<int *>(static_cast<std::intptr_t>(std::strtol(static_cast<const char *>(arg), nullptr, 10)));
    *nowhere = 1;
    return nullptr;
}

int run_crash() {
    char zero[] = "0";
    check("pthread_join", pthread_join(start(crasher, zero), nullptr));
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "lost_signal") return run_lost_signal();
    if (mode == "relock") return run_relock();
    if (mode == "never_ran") return run_never_ran();
    if (mode == "read_under_lock") return run_read_under_lock();
    if (mode == "asleep_at_end") return run_asleep_at_end();
    if (mode == "join_ended") return run_join_ended();
    if (mode == "names") return run_names();
    if (mode == "forks") return run_forks();
    if (mode == "crash") return run_crash();
    std::fprintf(stderr, "usage: lessons_fixture lost_signal|relock|never_ran|read_under_lock|asleep_at_end|join_ended|names|"
                         "forks|crash\n");
    return 2;
}

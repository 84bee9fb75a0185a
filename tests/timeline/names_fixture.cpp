// Programs for the tests of how timeline names threads and how the recorder treats fatal signals,
// one per mode, chosen by the first argument:
//
//   threads       starts one thread of each way of running a function: std::thread with a lambda,
//                 with the function `worker` and an argument, with the function object `Functor`
//                 and with the member function `Counter::count`, std::jthread with a lambda,
//                 std::async with a lambda, and pthread_create with `plain_routine` and a small
//                 integer for its argument; joins them all
//   dispositions  asks for the disposition of each fatal signal, with sigaction and with signal,
//                 and prints "NUMBER default" or "NUMBER other" for each answer; then installs a
//                 handler for SIGFPE and prints what sigaction said was there before it, then
//                 what is there after it, and after putting back what was there before
//   own_handler   installs a handler for SIGSEGV that writes "handled" and ends the process with
//                 status 3, then writes through a null pointer
//   abort         main calls abort()
//   restored_abort  installs a handler for SIGABRT and puts back the one before it, with sigaction,
//                 then does the same with signal, then calls abort()
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// What each thread does, each its own, so that the compiler makes no two of their functions one.
std::atomic<int> done[8];

void worker(int n) {
    done[0] += n;
}

struct Functor {
    void operator()() const { done[1] += 2; }
};

struct Counter {
    int counted = 0;
    void count() { ++counted; }
};

void *plain_routine(void *) {
    done[2] += 3;
    return nullptr;
}

int run_threads() {
    std::thread lambda([] { done[3] += 4; });
    std::thread function(worker, 3);
    std::thread object{Functor{}};
    Counter counter;
    std::thread member(&Counter::count, &counter);
    std::jthread joining([](std::stop_token) { done[4] += 5; });
    auto later = std::async(std::launch::async, [] { return done[5] += 6; });
    pthread_t plain;
    pthread_create(&plain, nullptr, plain_routine, reinterpret_cast<void *>(std::uintptr_t{2}));
    lambda.join();
    function.join();
    object.join();
    member.join();
    joining.join();
    pthread_join(plain, nullptr);
    return later.get() == 6 && counter.counted == 1 ? 0 : 1;
}

void ignore(int) {}

const int fatal[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

int run_dispositions() {
    for (const int number : fatal) {
        struct sigaction old {};
        sigaction(number, nullptr, &old);
        const bool plain = (old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_DFL;
        std::printf("%d %s\n", number, plain ? "default" : "other");
    }
    for (const int number : fatal) {
        const auto previous = signal(number, SIG_DFL);
        std::printf("%d %s\n", number, previous == SIG_DFL ? "default" : "other");
    }
    struct sigaction own {};
    own.sa_handler = ignore;
    sigemptyset(&own.sa_mask);
    struct sigaction old {};
    sigaction(SIGFPE, &own, &old);
    std::printf("before %s\n", old.sa_handler == SIG_DFL ? "default" : "other");
    struct sigaction saved = old;
    sigaction(SIGFPE, nullptr, &old);
    std::printf("after %s\n", old.sa_handler == ignore ? "own" : "other");
    sigaction(SIGFPE, &saved, nullptr);
    sigaction(SIGFPE, nullptr, &old);
    std::printf("restored %s\n", old.sa_handler == SIG_DFL ? "default" : "other");
    return 0;
}

// A handler installed and the disposition put back, with sigaction and then with signal.
int run_restored_abort() {
    struct sigaction own {};
    own.sa_handler = ignore;
    sigemptyset(&own.sa_mask);
    struct sigaction saved {};
    sigaction(SIGABRT, &own, &saved);
    sigaction(SIGABRT, &saved, nullptr);
    signal(SIGABRT, ignore);
    signal(SIGABRT, SIG_DFL);
    std::abort();
}

void handled(int) {
    static constexpr char message[] = "handled\n";
    [[maybe_unused]] const auto written = write(STDOUT_FILENO, message, sizeof message - 1);
    _exit(3);
}

int run_own_handler() {
    struct sigaction own {};
    own.sa_handler = handled;
    sigemptyset(&own.sa_mask);
    sigaction(SIGSEGV, &own, nullptr);
    volatile int *volatile nowhere = nullptr; // both volatile: the write must be made, and fault
    *nowhere = 1;
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "threads") {
        return run_threads();
    }
    if (mode == "dispositions") {
        return run_dispositions();
    }
    if (mode == "own_handler") {
        return run_own_handler();
    }
    if (mode == "restored_abort") {
        return run_restored_abort();
    }
    if (mode == "abort") {
        std::abort();
    }
    std::fprintf(stderr, "usage: names_fixture threads | dispositions | own_handler | abort | restored_abort\n");
    return 2;
}

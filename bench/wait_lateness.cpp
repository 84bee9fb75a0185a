// How late pcomm's waits come back, beside the kernel's own wake-up, on one CPU and on two, with
// the CPUs idle and with a busy loop beside the program on each (another process that never
// sleeps). Four kinds of wait, each of `wait` (100 us and 1 ms):
//   - pq_get_until on an empty queue, which times out: lateness is its return after its deadline;
//   - sem_clockwait on a semaphore nobody posts, the kernel's own timed wake-up, the same way;
//   - pq_get on an empty queue, a put made `wait` after the get began: lateness is the get's
//     return after the put began;
//   - sem_wait, a sem_post made the same way: the kernel's own wake-up by another thread.
// Prints a Markdown table of each wait's lateness in microseconds: median, 99th percentile and
// largest, over the samples.
//
// Usage: wait_lateness [samples per row (200)]
#include "pcomm.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <sched.h>
#include <semaphore.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Nanoseconds = std::int64_t;

Nanoseconds now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<Nanoseconds>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

timespec at(Nanoseconds time) {
    return timespec{static_cast<time_t>(time / 1'000'000'000), static_cast<long>(time % 1'000'000'000)};
}

void sleep_until(Nanoseconds time) {
    const timespec until = at(time);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

void fail(const char *what) {
    std::perror(what);
    std::exit(1);
}

// The first `count` CPUs that the program may run on.
cpu_set_t first_cpus(const cpu_set_t &allowed, int count) {
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    for (std::size_t cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < static_cast<std::size_t>(count); ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &chosen);
            ++taken;
        }
    }
    return chosen;
}

// Processes that keep the CPUs they inherit busy until they are ended, one a CPU.
class BusyLoops {
  public:
    explicit BusyLoops(int count) {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = fork();
            if (pid < 0) {
                fail("fork");
            }
            if (pid == 0) {
                for (std::atomic<std::uint64_t> spins{0};; spins.fetch_add(1, std::memory_order_relaxed)) {
                }
            }
            pids_.push_back(pid);
        }
    }
    ~BusyLoops() {
        for (const pid_t pid : pids_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    BusyLoops(const BusyLoops &) = delete;
    BusyLoops &operator=(const BusyLoops &) = delete;

  private:
    std::vector<pid_t> pids_;
};

// One sample of a wait of `wait` ns: how late it came back, in ns.
using Sample = std::function<Nanoseconds(Nanoseconds wait)>;

Nanoseconds timed_get(Nanoseconds wait) {
    pqueue *queue = pq_create(1);
    const timespec deadline = at(now_ns() + wait);
    std::int32_t value = 0;
    if (pq_get_until(queue, &value, &deadline) != PQ_TIMED_OUT) {
        std::fputs("a timed get on an empty queue did not time out\n", stderr);
        std::exit(1);
    }
    const Nanoseconds late = now_ns() - (static_cast<Nanoseconds>(deadline.tv_sec) * 1'000'000'000 + deadline.tv_nsec);
    pq_destroy(queue);
    return late;
}

Nanoseconds timed_semaphore(Nanoseconds wait) {
    sem_t sem;
    sem_init(&sem, 0, 0);
    const Nanoseconds deadline = now_ns() + wait;
    const timespec until = at(deadline);
    while (sem_clockwait(&sem, CLOCK_MONOTONIC, &until) != 0 && errno == EINTR) {
    }
    const Nanoseconds late = now_ns() - deadline;
    sem_destroy(&sem);
    return late;
}

// A thread blocked in `receive` until `send` (called `wait` after the thread started) wakes it.
Nanoseconds woken(Nanoseconds wait, const std::function<void()> &receive, const std::function<void()> &send) {
    std::atomic<Nanoseconds> sent{0}, received{0};
    const Nanoseconds start = now_ns();
    std::thread receiver([&] {
        receive();
        received = now_ns();
    });
    sleep_until(start + wait);
    sent = now_ns();
    send();
    receiver.join();
    return received - sent;
}

Nanoseconds woken_get(Nanoseconds wait) {
    pqueue *queue = pq_create(1);
    const Nanoseconds late = woken(wait, [queue] { pq_get(queue); }, [queue] { pq_put(queue, 1); });
    pq_destroy(queue);
    return late;
}

Nanoseconds woken_semaphore(Nanoseconds wait) {
    sem_t sem;
    sem_init(&sem, 0, 0);
    const Nanoseconds late = woken(wait, [&sem] {
        while (sem_wait(&sem) != 0 && errno == EINTR) {
        }
    }, [&sem] { sem_post(&sem); });
    sem_destroy(&sem);
    return late;
}

struct Kind {
    const char *name;
    Sample sample;
};

double percentile_us(std::vector<Nanoseconds> &samples, double fraction) {
    std::sort(samples.begin(), samples.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1) + 0.5);
    return static_cast<double>(samples[index]) / 1000.0;
}

} // namespace

int main(int argc, char **argv) {
    const int samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        fail("sched_getaffinity");
    }
    const Kind kinds[] = {{"`pq_get_until`, times out", timed_get},
                          {"`sem_clockwait`, times out", timed_semaphore},
                          {"`pq_get`, woken by a put", woken_get},
                          {"`sem_wait`, woken by a post", woken_semaphore}};
    const Nanoseconds waits[] = {100'000, 1'000'000};
    std::printf("%d samples a row; lateness in microseconds (median, 99th percentile, largest)\n\n", samples);
    std::printf("| CPUs | busy loops beside it | wait | kind | p50 | p99 | max |\n");
    std::printf("|---:|---:|---:|---|---:|---:|---:|\n");
    for (const int cpus : {1, 2}) {
        if (CPU_COUNT(&allowed) < cpus) {
            continue;
        }
        const cpu_set_t chosen = first_cpus(allowed, cpus);
        if (sched_setaffinity(0, sizeof chosen, &chosen) != 0) {
            fail("sched_setaffinity");
        }
        for (const int busy : {0, cpus}) {
            const BusyLoops loops(busy); // pinned to the same CPUs: they inherit the affinity
            for (const Nanoseconds wait : waits) {
                for (const Kind &kind : kinds) {
                    std::vector<Nanoseconds> lateness;
                    for (int i = 0; i < samples; ++i) {
                        lateness.push_back(kind.sample(wait));
                    }
                    const double p50 = percentile_us(lateness, 0.5), p99 = percentile_us(lateness, 0.99);
                    const double most = static_cast<double>(lateness.back()) / 1000.0;
                    std::printf("| %d | %d | %s | %s | %.1f | %.1f | %.1f |\n", cpus, busy,
                                wait >= 1'000'000 ? "1 ms" : "100 µs", kind.name, p50, p99, most);
                    std::fflush(stdout);
                }
            }
        }
    }
    sched_setaffinity(0, sizeof allowed, &allowed);
    return 0;
}

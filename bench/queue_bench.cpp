// Measures pcomm beside other bounded blocking queues on the same workloads, and prints a Markdown
// table: items per second (median of the repetitions), CPU seconds per million items, and the ratio
// to TBB's concurrent_bounded_queue in the same run. Queue types take turns within each repetition,
// so a slow patch of the machine does not fall on one of them alone.
//
// Every case checks that each item arrived exactly once and that each consumer saw each producer's
// items in order; a case that stalls ends the program with a failure instead of hanging.
//
// Usage: queue_bench [repetitions] [items per case] [case name filter] [queue name filter]
#include "pcomm.h"

#include <algorithm>
#include <atomic>
#include <boost/lockfree/queue.hpp>
#include <chrono>
#include <concurrentqueue/blockingconcurrentqueue.h>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <tbb/concurrent_queue.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// ---- The queues, behind one interface: put waits while full, get while empty. ----

class Pcomm {
  public:
    explicit Pcomm(std::int32_t capacity) : queue_(pq_create(capacity)) {
        if (queue_ == nullptr) {
            std::abort();
        }
    }
    ~Pcomm() { pq_destroy(queue_); }
    void put(std::int32_t v) { pq_put(queue_, v); }
    std::int32_t get() { return pq_get(queue_); }

  private:
    pqueue *queue_;
};

class Tbb {
  public:
    explicit Tbb(std::int32_t capacity) { queue_.set_capacity(capacity); }
    void put(std::int32_t v) { queue_.push(v); }
    std::int32_t get() {
        std::int32_t v = 0;
        queue_.pop(v);
        return v;
    }

  private:
    tbb::concurrent_bounded_queue<std::int32_t> queue_;
};

// Unbounded by itself: a semaphore counting free slots makes it exactly bounded.
class Moodycamel {
  public:
    explicit Moodycamel(std::int32_t capacity) : queue_(static_cast<std::size_t>(capacity)), free_slots_(capacity) {}
    void put(std::int32_t v) {
        free_slots_.wait();
        queue_.enqueue(v);
    }
    std::int32_t get() {
        std::int32_t v = 0;
        queue_.wait_dequeue(v);
        free_slots_.signal();
        return v;
    }

  private:
    moodycamel::BlockingConcurrentQueue<std::int32_t> queue_;
    moodycamel::LightweightSemaphore free_slots_;
};

// Non-blocking: spins, then yields, while full or empty.
class BoostLockfree {
  public:
    explicit BoostLockfree(std::int32_t capacity) : queue_(static_cast<std::size_t>(capacity)) {}
    void put(std::int32_t v) {
        for (int spins = 0; !queue_.bounded_push(v); ++spins) {
            back_off(spins);
        }
    }
    std::int32_t get() {
        std::int32_t v = 0;
        for (int spins = 0; !queue_.pop(v); ++spins) {
            back_off(spins);
        }
        return v;
    }

  private:
    static void back_off(int spins) {
        if (spins < 64) {
            __builtin_ia32_pause();
        } else {
            std::this_thread::yield();
        }
    }
    boost::lockfree::queue<std::int32_t, boost::lockfree::fixed_sized<true>> queue_;
};

// What people write by hand: a ring under one mutex with two condition variables.
class MutexCondvar {
  public:
    explicit MutexCondvar(std::int32_t capacity) : slots_(static_cast<std::size_t>(capacity)) {}
    void put(std::int32_t v) {
        std::unique_lock lock(mutex_);
        not_full_.wait(lock, [&] { return count_ < slots_.size(); });
        slots_[(head_ + count_) % slots_.size()] = v;
        ++count_;
        lock.unlock();
        not_empty_.notify_one();
    }
    std::int32_t get() {
        std::unique_lock lock(mutex_);
        not_empty_.wait(lock, [&] { return count_ > 0; });
        const std::int32_t v = slots_[head_];
        head_ = (head_ + 1) % slots_.size();
        --count_;
        lock.unlock();
        not_full_.notify_one();
        return v;
    }

  private:
    std::mutex mutex_;
    std::condition_variable not_full_, not_empty_;
    std::vector<std::int32_t> slots_;
    std::size_t head_ = 0, count_ = 0;
};

const char *const queue_names[] = {"pcomm", "tbb", "moodycamel", "boost_lockfree", "mutex_condvar"};
constexpr std::size_t reference = 1; // tbb

// ---- Running a case ----

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Result {
    double seconds;     // wall time
    double cpu_seconds; // all threads
};

// Ends the program if `done` is not set within the limit: a stalled queue fails the run.
class Watchdog {
  public:
    explicit Watchdog(const std::string &what) : thread_([this, what] {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(120), [&] { return done_; })) {
            std::fprintf(stderr, "STALLED: %s\n", what.c_str());
            std::_Exit(2);
        }
    }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_one();
        thread_.join();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread thread_;
};

[[noreturn]] void check_failed(const std::string &what) {
    std::fprintf(stderr, "CHECK FAILED: %s\n", what.c_str());
    std::exit(1);
}

// Producer p puts p * per_producer + step for each step. Consumers claim the items to get from a
// shared count, so that together they make exactly one get per item put; each checks that every
// producer's items reach it in order, and afterwards every item must have arrived exactly once.
template <typename Queue>
Result run_transfer(std::int32_t capacity, int producers, int consumers, int items, const std::string &name) {
    const int per_producer = items / producers;
    const int total = per_producer * producers;
    Queue queue(capacity);
    std::atomic<int> claimed{0};
    std::vector<std::vector<bool>> seen(static_cast<std::size_t>(consumers), std::vector<bool>(static_cast<std::size_t>(total)));
    std::atomic<bool> order_ok{true};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    const int threads = producers + consumers;

    Watchdog watchdog(name);
    std::vector<std::thread> workers;
    for (int c = 0; c < consumers; ++c) {
        workers.emplace_back([&, c] {
            auto &mine = seen[static_cast<std::size_t>(c)];
            std::vector<std::int32_t> last(static_cast<std::size_t>(producers), -1);
            ++ready;
            while (!go.load()) {
            }
            while (claimed.fetch_add(1, std::memory_order_relaxed) < total) {
                const std::int32_t v = queue.get();
                if (v < 0 || v >= total) {
                    order_ok = false;
                    continue;
                }
                auto &previous = last[static_cast<std::size_t>(v / per_producer)];
                if (v <= previous) {
                    order_ok = false;
                }
                previous = v;
                mine[static_cast<std::size_t>(v)] = true;
            }
        });
    }
    std::vector<std::thread> feeders;
    for (int p = 0; p < producers; ++p) {
        feeders.emplace_back([&, p] {
            ++ready;
            while (!go.load()) {
            }
            for (int step = 0; step < per_producer; ++step) {
                queue.put(p * per_producer + step);
            }
        });
    }
    while (ready.load() < threads) {
        std::this_thread::yield();
    }
    const double cpu_start = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    go = true;
    for (auto &t : feeders) {
        t.join();
    }
    for (auto &t : workers) {
        t.join();
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    const double cpu = cpu_seconds() - cpu_start;

    if (!order_ok) {
        check_failed(name + ": a producer's items out of order");
    }
    for (int v = 0; v < total; ++v) {
        int count = 0;
        for (const auto &mine : seen) {
            count += mine[static_cast<std::size_t>(v)];
        }
        if (count != 1) {
            check_failed(name + ": item " + std::to_string(v) + " arrived " + std::to_string(count) + " times");
        }
    }
    return {elapsed.count(), cpu};
}

// One thread sends each number through a capacity-1 queue; the other sends it back through a second.
template <typename Queue> Result run_ping_pong(int round_trips, const std::string &name) {
    Queue there(1), back(1);
    Watchdog watchdog(name);
    std::thread echo([&] {
        for (int i = 0; i < round_trips; ++i) {
            back.put(there.get());
        }
    });
    const double cpu_start = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < round_trips; ++i) {
        there.put(i);
        if (back.get() != i) {
            check_failed(name + ": ping-pong returned the wrong number");
        }
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    const double cpu = cpu_seconds() - cpu_start;
    echo.join();
    return {elapsed.count(), cpu};
}

struct Case {
    std::string name;
    int producers = 0, consumers = 0; // 0 for ping-pong
    std::int32_t capacity = 0;
};

template <typename Queue> Result run_case(const Case &c, int items, const char *queue_name) {
    const std::string name = c.name + " / " + queue_name;
    if (c.producers == 0) {
        return run_ping_pong<Queue>(items / 5, name);
    }
    return run_transfer<Queue>(c.capacity, c.producers, c.consumers, items, name);
}

Result run_queue(std::size_t queue, const Case &c, int items) {
    switch (queue) {
    case 0: return run_case<Pcomm>(c, items, queue_names[0]);
    case 1: return run_case<Tbb>(c, items, queue_names[1]);
    case 2: return run_case<Moodycamel>(c, items, queue_names[2]);
    case 3: return run_case<BoostLockfree>(c, items, queue_names[3]);
    default: return run_case<MutexCondvar>(c, items, queue_names[4]);
    }
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string cpu_model() {
    FILE *f = std::fopen("/proc/cpuinfo", "r");
    char line[512];
    std::string model = "unknown";
    while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
        if (std::string(line).starts_with("model name")) {
            model = std::string(line).substr(std::string(line).find(':') + 2);
            model.erase(model.find_last_not_of('\n') + 1);
            break;
        }
    }
    if (f != nullptr) {
        std::fclose(f);
    }
    return model;
}

} // namespace

int main(int argc, char **argv) {
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const int items = argc > 2 ? std::max(1000, std::atoi(argv[2])) : 500000;

    const std::string only = argc > 3 ? argv[3] : "";
    const std::string only_queue = argc > 4 ? argv[4] : "";
    std::vector<Case> cases{
        {"1p/1c cap 10", 1, 1, 10},    {"1p/1c cap 1024", 1, 1, 1024}, {"5p/1c cap 10", 5, 1, 10},
        {"5p/1c cap 1024", 5, 1, 1024}, {"4p/4c cap 10", 4, 4, 10},     {"4p/4c cap 1024", 4, 4, 1024},
        {"ping-pong cap 1", 0, 0, 1},
    };
    std::erase_if(cases, [&](const Case &c) { return c.name.find(only) == std::string::npos; });
    constexpr std::size_t queue_count = std::size(queue_names);

    // TBB always runs: the ratios are to it.
    std::vector<bool> selected(queue_count);
    for (std::size_t q = 0; q < queue_count; ++q) {
        selected[q] = q == reference || std::string(queue_names[q]).find(only_queue) != std::string::npos;
    }

    // results[case][queue]: one Result per repetition
    std::vector<std::vector<std::vector<Result>>> results(cases.size(), std::vector<std::vector<Result>>(queue_count));
    for (int r = 0; r < repetitions; ++r) {
        for (std::size_t c = 0; c < cases.size(); ++c) {
            for (std::size_t q = 0; q < queue_count; ++q) {
                if (selected[q]) {
                    results[c][q].push_back(run_queue(q, cases[c], items));
                }
            }
        }
        std::fprintf(stderr, "repetition %d of %d done\n", r + 1, repetitions);
    }

    cpu_set_t allowed;
    sched_getaffinity(0, sizeof allowed, &allowed);
    std::printf("%d CPUs usable (of %ld online), %s; %d items a case (ping-pong: %d round trips), median of %d "
                "repetitions; every case's checks passed.\n\n",
                CPU_COUNT(&allowed), sysconf(_SC_NPROCESSORS_ONLN), cpu_model().c_str(), items, items / 5, repetitions);
    std::printf("| case | queue | items/s | CPU s per M items | x TBB |\n|---|---|---:|---:|---:|\n");
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const bool ping_pong = cases[c].producers == 0;
        const double count = ping_pong ? items / 5 : (items / cases[c].producers) * cases[c].producers;
        std::vector<double> rate(queue_count), cpu(queue_count);
        for (std::size_t q = 0; q < queue_count; ++q) {
            if (!selected[q]) {
                continue;
            }
            std::vector<double> rates, cpus;
            for (const auto &result : results[c][q]) {
                rates.push_back(count / result.seconds);
                cpus.push_back(result.cpu_seconds / count * 1e6);
            }
            rate[q] = median(rates);
            cpu[q] = median(cpus);
        }
        for (std::size_t q = 0; q < queue_count; ++q) {
            if (!selected[q]) {
                continue;
            }
            char shown[64];
            if (ping_pong) {
                std::snprintf(shown, sizeof shown, "%.2f us/round trip", 1e6 / rate[q]);
            } else {
                std::snprintf(shown, sizeof shown, "%.2fM", rate[q] / 1e6);
            }
            std::printf("| %s | %s | %s | %.2f | %.2f |\n", cases[c].name.c_str(), queue_names[q], shown, cpu[q],
                        rate[q] / rate[reference]);
        }
    }
    return 0;
}

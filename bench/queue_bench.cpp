// Measures pcomm beside other bounded blocking queues on the same workloads, and prints Markdown
// tables. The others are four C++ queues and Rust's crossbeam bounded channel (crossbeam/, a static
// library with C functions; its threads are these OS threads). Every case runs several times; within
// each repetition the queue types take turns (see turn_order), so a slow patch of the machine does
// not fall on one of them alone. For each case and queue the table gives:
//   - items per second (ping-pong: microseconds a round trip) as minimum, median and maximum;
//   - the ratio to the best blocking peer in the same repetition: items per second over those of
//     the faster of TBB and moodycamel (ping-pong: that peer's round-trip time over the queue's),
//     again minimum, median and maximum;
//   - the same ratio to crossbeam's channel in the same repetition;
//   - CPU time per item, by itself and over the lower of TBB's and moodycamel's in the same
//     repetition; the kernel's share of that CPU time; voluntary context switches per thousand
//     items (medians). A queue that is slow because its threads keep falling asleep shows it here,
//     and these figures change far less from machine to machine than items per second do.
// A closing table says, for pcomm, whether each case met the targets in every repetition, with the
// value of its worst repetition: those against the peers, and being at least as fast as crossbeam.
//
// Where the threads of a case run: with at least as many CPUs as threads, each thread is pinned to
// a CPU of its own, drawn at random for each repetition and case and the same for every queue in
// it, so that the queues of one repetition are compared on the same CPUs. (Two CPUs of a virtual
// machine can be far apart or close, and unpinned threads land differently from run to run: one
// queue's lucky placement against another's unlucky one decided single repetitions.) With fewer
// CPUs than threads, the scheduler places and moves the threads.
//
// CPU time and context switches are those of the whole process (getrusage), taken just before a case
// starts and again after its threads have been joined. The header line tells how busy other
// processes kept the same CPUs during the run: where they did, items per second scatter.
//
// Every case checks that each item arrived exactly once and that each consumer saw each producer's
// items in order; a case that stalls ends the program with a failure instead of hanging.
//
// Usage: queue_bench [repetitions] [items per case] [case name filter] [queue name filter]
#include "cpu_pause.h"
#include "crossbeam_channel.h"
#include "pcomm.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/lockfree/queue.hpp>
#include <chrono>
#include <concurrentqueue/blockingconcurrentqueue.h>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <random>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <tbb/concurrent_queue.h>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace {

// ---- The queues, behind one interface: put waits while full, get while empty. ----
// Each holds values of type V: 32-bit integers, or the 64-byte Wide values of the cases that say so.

// A value of 64 bytes: the item's number, and bytes that travel with it.
struct Wide {
    std::int32_t item;
    std::array<unsigned char, 60> payload;
};
static_assert(sizeof(Wide) == 64);

template <typename V = std::int32_t> class Pcomm {
  public:
    explicit Pcomm(std::int32_t capacity) : queue_(pq_create_sized(capacity, sizeof(V))) {
        if (queue_ == nullptr) {
            std::abort();
        }
    }
    ~Pcomm() { pq_destroy(queue_); }
    Pcomm(const Pcomm &) = delete;
    Pcomm &operator=(const Pcomm &) = delete;
    void put(const V &v) {
        if constexpr (std::is_same_v<V, std::int32_t>) {
            pq_put(queue_, v);
        } else {
            pq_put_value(queue_, &v);
        }
    }
    V get() {
        if constexpr (std::is_same_v<V, std::int32_t>) {
            return pq_get(queue_);
        } else {
            V v{};
            pq_get_value(queue_, &v);
            return v;
        }
    }

  private:
    pqueue *queue_;
};

template <typename V = std::int32_t> class Tbb {
  public:
    explicit Tbb(std::int32_t capacity) { queue_.set_capacity(capacity); }
    void put(const V &v) { queue_.push(v); }
    V get() {
        V v{};
        queue_.pop(v);
        return v;
    }

  private:
    tbb::concurrent_bounded_queue<V> queue_;
};

// Unbounded by itself: a semaphore counting free slots makes it exactly bounded.
template <typename V = std::int32_t> class Moodycamel {
  public:
    explicit Moodycamel(std::int32_t capacity) : queue_(static_cast<std::size_t>(capacity)), free_slots_(capacity) {}
    void put(const V &v) {
        free_slots_.wait();
        queue_.enqueue(v);
    }
    V get() {
        V v{};
        queue_.wait_dequeue(v);
        free_slots_.signal();
        return v;
    }

  private:
    moodycamel::BlockingConcurrentQueue<V> queue_;
    moodycamel::LightweightSemaphore free_slots_;
};

// Non-blocking: spins, then yields, while full or empty.
template <typename V = std::int32_t> class BoostLockfree {
  public:
    explicit BoostLockfree(std::int32_t capacity) : queue_(static_cast<std::size_t>(capacity)) {}
    void put(const V &v) {
        for (int spins = 0; !queue_.bounded_push(v); ++spins) {
            back_off(spins);
        }
    }
    V get() {
        V v{};
        for (int spins = 0; !queue_.pop(v); ++spins) {
            back_off(spins);
        }
        return v;
    }

  private:
    static void back_off(int spins) {
        if (spins < 64) {
            pcomm::detail::cpu_pause();
        } else {
            std::this_thread::yield();
        }
    }
    boost::lockfree::queue<V, boost::lockfree::fixed_sized<true>> queue_;
};

// What people write by hand: a ring under one mutex with two condition variables.
template <typename V = std::int32_t> class MutexCondvar {
  public:
    explicit MutexCondvar(std::int32_t capacity) : slots_(static_cast<std::size_t>(capacity)) {}
    void put(const V &v) {
        std::unique_lock lock(mutex_);
        not_full_.wait(lock, [&] { return count_ < slots_.size(); });
        slots_[(head_ + count_) % slots_.size()] = v;
        ++count_;
        lock.unlock();
        not_empty_.notify_one();
    }
    V get() {
        std::unique_lock lock(mutex_);
        not_empty_.wait(lock, [&] { return count_ > 0; });
        const V v = slots_[head_];
        head_ = (head_ + 1) % slots_.size();
        --count_;
        lock.unlock();
        not_full_.notify_one();
        return v;
    }

  private:
    std::mutex mutex_;
    std::condition_variable not_full_, not_empty_;
    std::vector<V> slots_;
    std::size_t head_ = 0, count_ = 0;
};

// Rust's crossbeam bounded channel (spins, then parks the thread). All threads share the one
// channel's sender and receiver by reference, which crossbeam allows (both are Sync); a clone per
// thread would only add a handle to the same channel. A channel of 32-bit values, or of 64 bytes.
template <typename V = std::int32_t> class Crossbeam {
  public:
    explicit Crossbeam(std::int32_t capacity) : channel_(create(capacity)) {
        if (channel_ == nullptr) {
            std::abort();
        }
    }
    ~Crossbeam() {
        if constexpr (wide) {
            crossbeam_channel64_destroy(channel_);
        } else {
            crossbeam_channel_destroy(channel_);
        }
    }
    Crossbeam(const Crossbeam &) = delete;
    Crossbeam &operator=(const Crossbeam &) = delete;
    void put(const V &v) {
        if constexpr (wide) {
            crossbeam_channel64_send(channel_, &v);
        } else {
            crossbeam_channel_send(channel_, v);
        }
    }
    V get() {
        if constexpr (wide) {
            V v{};
            crossbeam_channel64_recv(channel_, &v);
            return v;
        } else {
            return crossbeam_channel_recv(channel_);
        }
    }

  private:
    static constexpr bool wide = !std::is_same_v<V, std::int32_t>;
    static_assert(!wide || sizeof(V) == 64);
    using Channel = std::conditional_t<wide, CrossbeamChannel64, CrossbeamChannel>;
    static Channel *create(std::int32_t capacity) {
        if constexpr (wide) {
            return crossbeam_channel64_create(capacity);
        } else {
            return crossbeam_channel_create(capacity);
        }
    }
    Channel *channel_;
};

// Item `item` as a value of type V, and back.
template <typename V> V value_of(std::int32_t item) {
    if constexpr (std::is_same_v<V, std::int32_t>) {
        return item;
    } else {
        V v{};
        v.item = item;
        v.payload.fill(static_cast<unsigned char>(item));
        return v;
    }
}
template <typename V> std::int32_t item_of(const V &v) {
    if constexpr (std::is_same_v<V, std::int32_t>) {
        return v;
    } else {
        // A value whose payload does not match its number counts as one no producer put.
        return v.payload[59] == static_cast<unsigned char>(v.item) ? v.item : -1;
    }
}

const char *const queue_names[] = {"pcomm", "tbb", "moodycamel", "boost_lockfree", "mutex_condvar", "crossbeam"};
constexpr std::size_t queue_count = std::size(queue_names);
constexpr std::size_t pcomm_index = 0; // in queue_names
// The blocking peers: every other queue is compared with the better of these two.
constexpr std::size_t peers[] = {1, 2}; // tbb, moodycamel
// Every queue is also compared with crossbeam's channel.
constexpr std::size_t crossbeam_index = 5;

// What pcomm must reach in every repetition of every case.
constexpr double least_ratio = 0.7;           // items per second over the best peer's
constexpr double most_cpu_ratio = 1.5;        // CPU per item over the best peer's
constexpr double most_round_trip_us = 1.5;    // ping-pong
constexpr double least_crossbeam_ratio = 1.0; // items per second over crossbeam's (ping-pong: its round trip over pcomm's)

// ---- Measuring ----

// What the process has used so far. On Linux RUSAGE_SELF includes the threads that have already
// ended, so the difference across a case counts all of its threads once they have been joined.
struct Usage {
    double user_seconds = 0, system_seconds = 0;
    long voluntary_switches = 0; // the thread gave up the CPU to wait (for a lock, a semaphore, ...)
};

Usage usage_now() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return {seconds(usage.ru_utime), seconds(usage.ru_stime), usage.ru_nvcsw};
}

Usage operator-(const Usage &after, const Usage &before) {
    return {after.user_seconds - before.user_seconds, after.system_seconds - before.system_seconds,
            after.voluntary_switches - before.voluntary_switches};
}

// One run of one queue on one case.
struct Run {
    double seconds; // wall time, from the start signal until the last item has arrived
    Usage used;     // by the whole process meanwhile
};

// Starts the clocks; read() gives the run measured since.
class Stopwatch {
  public:
    Run read() const {
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
        return {elapsed.count(), usage_now() - used_};
    }

  private:
    Usage used_ = usage_now();
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

[[noreturn]] void check_failed(const std::string &what) {
    std::fprintf(stderr, "CHECK FAILED: %s\n", what.c_str());
    std::exit(1);
}

// The CPU and context-switch figures would be far too low if the kernel dropped the usage of threads
// that have ended, so check it once: a thread that sleeps 20 times must add 20 voluntary switches.
void check_ended_threads_are_counted() {
    const Usage before = usage_now();
    std::thread([] {
        for (int i = 0; i < 20; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }).join();
    if ((usage_now() - before).voluntary_switches < 20) {
        check_failed("getrusage(RUSAGE_SELF) does not count threads that have ended");
    }
}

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

// ---- The cases ----

// Thread i of a case runs on cpus[i]; with no CPUs given, wherever the scheduler puts it.
using Placement = std::vector<int>;

// One CPU of `allowed` for each of `threads` threads, drawn at random; none if there are too few.
Placement draw_placement(const cpu_set_t &allowed, int threads, std::mt19937 &random) {
    Placement cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(static_cast<std::size_t>(cpu), &allowed)) {
            cpus.push_back(cpu);
        }
    }
    if (static_cast<int>(cpus.size()) < threads) {
        return {};
    }
    std::shuffle(cpus.begin(), cpus.end(), random);
    cpus.resize(static_cast<std::size_t>(threads));
    return cpus;
}

// Pins the calling thread to its CPU of `placement`.
void pin(const Placement &placement, int thread) {
    if (placement.empty()) {
        return;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<std::size_t>(placement[static_cast<std::size_t>(thread)]), &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

// Producer p puts p * per_producer + step for each step. Consumers claim the items to get from a
// shared count, so that together they make exactly one get per item put; each checks that every
// producer's items reach it in order, and afterwards every item must have arrived exactly once.
template <typename Queue, typename V>
Run run_transfer(std::int32_t capacity, int producers, int consumers, int items, const Placement &placement,
                 const std::string &name) {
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
            pin(placement, c);
            auto &mine = seen[static_cast<std::size_t>(c)];
            std::vector<std::int32_t> last(static_cast<std::size_t>(producers), -1);
            ++ready;
            while (!go.load()) {
            }
            while (claimed.fetch_add(1, std::memory_order_relaxed) < total) {
                const std::int32_t v = item_of(queue.get());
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
    for (int p = 0; p < producers; ++p) {
        workers.emplace_back([&, p] {
            pin(placement, consumers + p);
            ++ready;
            while (!go.load()) {
            }
            for (int step = 0; step < per_producer; ++step) {
                queue.put(value_of<V>(p * per_producer + step));
            }
        });
    }
    while (ready.load() < threads) {
        std::this_thread::yield();
    }
    const Stopwatch stopwatch;
    go = true;
    for (auto &t : workers) {
        t.join();
    }
    const Run run = stopwatch.read();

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
    return run;
}

// One thread sends each number through a capacity-1 queue; the other sends it back through a second.
// Thread 0 is the calling thread, pinned for the run and set free again after.
template <typename Queue> Run run_ping_pong(int round_trips, const Placement &placement, const std::string &name) {
    Queue there(1), back(1);
    Watchdog watchdog(name);
    cpu_set_t was_allowed;
    pthread_getaffinity_np(pthread_self(), sizeof was_allowed, &was_allowed);
    pin(placement, 0);
    std::thread echo([&] {
        pin(placement, 1);
        for (int i = 0; i < round_trips; ++i) {
            back.put(there.get());
        }
    });
    const Stopwatch stopwatch;
    for (int i = 0; i < round_trips; ++i) {
        there.put(i);
        if (back.get() != i) {
            check_failed(name + ": ping-pong returned the wrong number");
        }
    }
    echo.join();
    const Run run = stopwatch.read();
    pthread_setaffinity_np(pthread_self(), sizeof was_allowed, &was_allowed);
    return run;
}

struct Case {
    std::string name;
    int producers = 0, consumers = 0; // 0 for ping-pong
    std::int32_t capacity = 0;
    bool wide = false; // values of 64 bytes (Wide), not 32-bit integers

    bool ping_pong() const { return producers == 0; }
    int threads() const { return ping_pong() ? 2 : producers + consumers; }
    // Items through the queue (ping-pong: round trips), the unit of every rate and per-item figure.
    int count(int items) const { return ping_pong() ? items / 5 : items / producers * producers; }
};

template <template <typename> class Queue>
Run run_case(const Case &c, int items, const Placement &placement, const char *queue_name) {
    const std::string name = c.name + " / " + queue_name;
    if (c.ping_pong()) {
        return run_ping_pong<Queue<std::int32_t>>(c.count(items), placement, name);
    }
    if (c.wide) {
        return run_transfer<Queue<Wide>, Wide>(c.capacity, c.producers, c.consumers, c.count(items), placement, name);
    }
    return run_transfer<Queue<std::int32_t>, std::int32_t>(c.capacity, c.producers, c.consumers, c.count(items),
                                                           placement, name);
}

Run run_queue(std::size_t queue, const Case &c, int items, const Placement &placement) {
    switch (queue) {
    case 0: return run_case<Pcomm>(c, items, placement, queue_names[0]);
    case 1: return run_case<Tbb>(c, items, placement, queue_names[1]);
    case 2: return run_case<Moodycamel>(c, items, placement, queue_names[2]);
    case 3: return run_case<BoostLockfree>(c, items, placement, queue_names[3]);
    case 4: return run_case<MutexCondvar>(c, items, placement, queue_names[4]);
    default: return run_case<Crossbeam>(c, items, placement, queue_names[5]);
    }
}

// The order in which the selected queues run in repetition `r`. pcomm and crossbeam run one right
// after the other, pcomm first in every other repetition, so that the ratio of the two compares
// runs a fraction of a second apart: a virtual machine moves its CPUs (two of them traded a cache
// line in 463 ns a round trip at one moment and in 102 ns a minute later), and a slow peer's run
// between the two (1.7 s for TBB at 5p/1c) let one of them have the fast stretch and the other the
// slow one. The other queues run before or after the pair, in an order that turns from one
// repetition to the next.
std::vector<std::size_t> turn_order(int r, const std::vector<bool> &selected) {
    const auto repetition = static_cast<std::size_t>(r);
    std::vector<std::size_t> others;
    for (std::size_t turn = 0; turn < queue_count; ++turn) {
        const std::size_t q = (repetition + turn) % queue_count;
        if (selected[q] && q != pcomm_index && q != crossbeam_index) {
            others.push_back(q);
        }
    }
    std::vector<std::size_t> pair{crossbeam_index};
    if (selected[pcomm_index]) {
        pair.insert(repetition % 2 == 0 ? pair.begin() : pair.end(), pcomm_index);
    }
    const auto at = static_cast<std::ptrdiff_t>(repetition % (others.size() + 1));
    others.insert(others.begin() + at, pair.begin(), pair.end());
    return others;
}

// ---- The figures ----

struct Spread {
    double min, median, max;
};

Spread spread_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {values.front(), median, values.back()};
}

// One queue on one case, one value per repetition.
struct Figures {
    std::vector<double> rate;            // items (ping-pong: round trips) per second
    std::vector<double> ratio;           // rate over the best peer's
    std::vector<double> crossbeam_ratio; // rate over crossbeam's
    std::vector<double> cpu_per_item;    // seconds
    std::vector<double> cpu_ratio;       // cpu_per_item over the best peer's
    std::vector<double> kernel_share;    // system / (user + system)
    std::vector<double> switches_per_1k; // voluntary context switches per thousand items
};

// runs[queue][repetition] of one case.
std::vector<Figures> figures_of(const std::vector<std::vector<Run>> &runs, const std::vector<bool> &selected, double count) {
    std::vector<Figures> figures(queue_count);
    for (std::size_t q = 0; q < queue_count; ++q) {
        if (!selected[q]) {
            continue;
        }
        for (const Run &run : runs[q]) {
            const double cpu = run.used.user_seconds + run.used.system_seconds;
            Figures &f = figures[q];
            f.rate.push_back(count / run.seconds);
            f.cpu_per_item.push_back(cpu / count);
            f.kernel_share.push_back(cpu > 0 ? run.used.system_seconds / cpu : 0);
            f.switches_per_1k.push_back(static_cast<double>(run.used.voluntary_switches) / count * 1000);
        }
    }
    // Against the best peer of the same repetition: the faster one for speed, the thriftier for CPU.
    for (std::size_t r = 0; r < runs[peers[0]].size(); ++r) {
        double best_rate = 0, best_cpu = 1e300;
        for (const std::size_t p : peers) {
            best_rate = std::max(best_rate, figures[p].rate[r]);
            best_cpu = std::min(best_cpu, figures[p].cpu_per_item[r]);
        }
        for (Figures &f : figures) {
            if (!f.rate.empty()) {
                f.ratio.push_back(f.rate[r] / best_rate);
                f.crossbeam_ratio.push_back(f.rate[r] / figures[crossbeam_index].rate[r]);
                f.cpu_ratio.push_back(f.cpu_per_item[r] / best_cpu);
            }
        }
    }
    return figures;
}

std::string format(const char *pattern, double a, double b = 0, double c = 0) {
    char text[96];
    std::snprintf(text, sizeof text, pattern, a, b, c);
    return text;
}

// "1.20–1.35–1.52": minimum, median, maximum.
std::string spread_text(const Spread &s, const char *unit = "") {
    return format("%.2f–%.2f–%.2f", s.min, s.median, s.max) + unit;
}

// The speed column: million items a second, or for ping-pong microseconds a round trip.
std::string speed_text(const Case &c, const std::vector<double> &rates) {
    std::vector<double> shown;
    for (const double rate : rates) {
        shown.push_back(c.ping_pong() ? 1e6 / rate : rate / 1e6);
    }
    return spread_text(spread_of(shown), c.ping_pong() ? " µs" : " M");
}

void print_row(const Case &c, const char *queue, const Figures &f) {
    std::printf("| %s | %s | %s | %s | %s | %.2f | %.2f | %.0f%% | %.1f |\n", c.name.c_str(), queue,
                speed_text(c, f.rate).c_str(), spread_text(spread_of(f.ratio)).c_str(),
                spread_text(spread_of(f.crossbeam_ratio)).c_str(),
                spread_of(f.cpu_per_item).median * 1e6, spread_of(f.cpu_ratio).median,
                spread_of(f.kernel_share).median * 100, spread_of(f.switches_per_1k).median);
}

// For pcomm: whether each case met each target in every repetition, and its worst repetition's value.
// The targets against the peers are counted apart from the one against crossbeam.
void print_targets(const std::vector<Case> &cases, const std::vector<std::vector<Figures>> &figures) {
    int checked = 0, missed = 0;
    const auto verdict_of = [](bool held, const std::string &worst) {
        return (held ? "yes, worst " : "**no**, worst ") + worst;
    };
    const auto verdict = [&](bool held, const std::string &worst) {
        ++checked;
        missed += held ? 0 : 1;
        return verdict_of(held, worst);
    };
    int below_crossbeam = 0;
    std::printf("\npcomm against its targets, in every repetition:\n\n"
                "| case | ≥ %.1f× best peer | CPU per item ≤ %.1f× best peer's | ≤ %.1f µs a round trip | ≥ %.1f× crossbeam |\n"
                "|---|---|---|---|---|\n",
                least_ratio, most_cpu_ratio, most_round_trip_us, least_crossbeam_ratio);
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const Figures &f = figures[c][pcomm_index];
        const double worst_ratio = *std::min_element(f.ratio.begin(), f.ratio.end());
        const double worst_cpu_ratio = *std::max_element(f.cpu_ratio.begin(), f.cpu_ratio.end());
        std::string round_trip = "—";
        if (cases[c].ping_pong()) {
            const double worst_us = 1e6 / *std::min_element(f.rate.begin(), f.rate.end());
            round_trip = verdict(worst_us <= most_round_trip_us, format("%.2f µs", worst_us));
        }
        const double worst_crossbeam_ratio = *std::min_element(f.crossbeam_ratio.begin(), f.crossbeam_ratio.end());
        const bool crossbeam_held = worst_crossbeam_ratio >= least_crossbeam_ratio;
        below_crossbeam += crossbeam_held ? 0 : 1;
        std::printf("| %s | %s | %s | %s | %s |\n", cases[c].name.c_str(),
                    verdict(worst_ratio >= least_ratio, format("%.2f", worst_ratio)).c_str(),
                    verdict(worst_cpu_ratio <= most_cpu_ratio, format("%.2f", worst_cpu_ratio)).c_str(),
                    round_trip.c_str(), verdict_of(crossbeam_held, format("%.2f", worst_crossbeam_ratio)).c_str());
    }
    if (missed == 0) {
        std::printf("\npcomm met all %d targets against the peers in every repetition.\n", checked);
    } else {
        std::printf("\npcomm missed %d of %d targets against the peers in at least one repetition.\n", missed, checked);
    }
    if (below_crossbeam == 0) {
        std::printf("pcomm was at or above %.1f× crossbeam in every repetition of every case.\n", least_crossbeam_ratio);
    } else {
        std::printf("pcomm was below %.1f× crossbeam in at least one repetition of %d of %zu cases.\n",
                    least_crossbeam_ratio, below_crossbeam, cases.size());
    }
}

// CPU time that the given CPUs have spent busy since boot, whoever ran on them (/proc/stat counts in
// clock ticks: user, nice, system, idle, iowait, irq, softirq, ...).
double busy_seconds(const cpu_set_t &cpus) {
    FILE *f = std::fopen("/proc/stat", "r");
    char line[512];
    unsigned long long busy_ticks = 0;
    while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
        int cpu = -1;
        unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
        if (std::sscanf(line, "cpu%d %llu %llu %llu %llu %llu %llu %llu", &cpu, &user, &nice, &system, &idle, &iowait,
                        &irq, &softirq) == 8 &&
            cpu >= 0 && cpu < CPU_SETSIZE && CPU_ISSET(static_cast<std::size_t>(cpu), &cpus)) {
            busy_ticks += user + nice + system + irq + softirq;
        }
    }
    if (f != nullptr) {
        std::fclose(f);
    }
    return static_cast<double>(busy_ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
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
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int items = argc > 2 ? std::max(1000, std::atoi(argv[2])) : 500000;
    const std::string only_case = argc > 3 ? argv[3] : "";
    const std::string only_queue = argc > 4 ? argv[4] : "";

    std::vector<Case> cases{
        {"1p/1c cap 10", 1, 1, 10},    {"1p/1c cap 1024", 1, 1, 1024}, {"5p/1c cap 10", 5, 1, 10},
        {"5p/1c cap 1024", 5, 1, 1024}, {"4p/4c cap 10", 4, 4, 10},     {"4p/4c cap 1024", 4, 4, 1024},
        {"ping-pong cap 1", 0, 0, 1},
        {"1p/1c cap 1024, 64 B", 1, 1, 1024, true}, {"4p/4c cap 10, 64 B", 4, 4, 10, true},
    };
    std::erase_if(cases, [&](const Case &c) { return c.name.find(only_case) == std::string::npos; });

    // The peers and crossbeam always run: every ratio is to them.
    std::vector<bool> selected(queue_count);
    for (std::size_t q = 0; q < queue_count; ++q) {
        selected[q] = std::string(queue_names[q]).find(only_queue) != std::string::npos;
    }
    for (const std::size_t p : peers) {
        selected[p] = true;
    }
    selected[crossbeam_index] = true;

    check_ended_threads_are_counted();

    cpu_set_t allowed;
    sched_getaffinity(0, sizeof allowed, &allowed);

    // runs[case][queue][repetition]
    std::vector<std::vector<std::vector<Run>>> runs(cases.size(), std::vector<std::vector<Run>>(queue_count));
    // Whatever else ran on our CPUs meanwhile: their busy time, less ours.
    const double busy_before = busy_seconds(allowed);
    const Stopwatch whole_run;
    std::mt19937 random(2026); // the same placements in every run of the benchmark
    for (int r = 0; r < repetitions; ++r) {
        for (std::size_t c = 0; c < cases.size(); ++c) {
            const Placement placement = draw_placement(allowed, cases[c].threads(), random);
            for (const std::size_t q : turn_order(r, selected)) {
                runs[c][q].push_back(run_queue(q, cases[c], items, placement));
            }
        }
        std::fprintf(stderr, "repetition %d of %d done (%.0f s)\n", r + 1, repetitions, whole_run.read().seconds);
    }

    const Run whole = whole_run.read();
    const double others_busy = busy_seconds(allowed) - busy_before - (whole.used.user_seconds + whole.used.system_seconds);
    const int cpus = CPU_COUNT(&allowed);
    std::printf("%d CPUs usable (of %ld online), %s; %d items a case (ping-pong: %d round trips), %d repetitions; "
                "every case's checks passed. Other processes kept these CPUs %.0f%% busy meanwhile.\n\n",
                cpus, sysconf(_SC_NPROCESSORS_ONLN), cpu_model().c_str(), items, items / 5, repetitions,
                std::max(0.0, others_busy) / (whole.seconds * cpus) * 100);
    std::printf("| case | queue | M items/s (ping-pong: µs a round trip) | × best peer | × crossbeam | CPU µs per item "
                "| CPU × best peer | kernel | vol. switches per 1k items |\n|---|---|---:|---:|---:|---:|---:|---:|---:|\n");
    std::vector<std::vector<Figures>> figures;
    for (std::size_t c = 0; c < cases.size(); ++c) {
        figures.push_back(figures_of(runs[c], selected, cases[c].count(items)));
        for (std::size_t q = 0; q < queue_count; ++q) {
            if (selected[q]) {
                print_row(cases[c], queue_names[q], figures[c][q]);
            }
        }
    }
    std::printf("\nSpreads are minimum–median–maximum over the repetitions, the other columns medians; for ping-pong "
                "an item is a round trip. Best peer: the faster of tbb and moodycamel in the same repetition (for "
                "CPU, the one that used less); × crossbeam: items per second over crossbeam's in the same repetition "
                "(ping-pong: its round-trip time over the queue's). CPU time and voluntary context switches are the whole process's; "
                "kernel: the share of that CPU time spent in the kernel.\n");
    if (selected[pcomm_index]) {
        print_targets(cases, figures);
    }
    return 0;
}

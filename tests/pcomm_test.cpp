#include "one_cpu.h"
#include "pcomm.h"
#include "waiting.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <semaphore.h>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

// The library's allocations, semaphore set-ups and sleeps go through these wrappers (the test binary
// is linked with --wrap), so a test can make one of them fail, count what is left allocated, and
// see who sleeps.
namespace {
std::atomic<int> fail_malloc_at{0}, fail_calloc_at{0}, fail_sem_init_at{0};
std::atomic<int> malloc_calls{0}, calloc_calls{0}, sem_init_calls{0};
std::atomic<int> live_allocations{0};

bool fails_now(std::atomic<int> &calls, const std::atomic<int> &fail_at) {
    return ++calls == fail_at.load();
}
} // namespace

extern "C" {
void *__real_malloc(std::size_t);
void *__real_calloc(std::size_t, std::size_t);
void __real_free(void *);
int __real_sem_init(sem_t *, int, unsigned);

void *__wrap_malloc(std::size_t size) {
    if (fails_now(malloc_calls, fail_malloc_at)) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = __real_malloc(size);
    live_allocations += p != nullptr;
    return p;
}
void *__wrap_calloc(std::size_t count, std::size_t size) {
    if (fails_now(calloc_calls, fail_calloc_at)) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = __real_calloc(count, size);
    live_allocations += p != nullptr;
    return p;
}
void __wrap_free(void *p) {
    live_allocations -= p != nullptr;
    __real_free(p);
}
int __wrap_sem_init(sem_t *semaphore, int pshared, unsigned value) {
    if (fails_now(sem_init_calls, fail_sem_init_at)) {
        errno = ENOSPC;
        return -1;
    }
    return __real_sem_init(semaphore, pshared, value);
}
}

// pcomm's sleeps in sem_wait: the wrapper counts the threads inside the real sem_wait now, the
// waits that ended early, and those a signal ended among them; and it can end every other wait early
// itself, as a signal would, without a post.
namespace {
std::atomic<int> early_ends{0}, ended_by_signal{0};
std::atomic<int> in_sem_wait{0};
std::atomic<bool> end_every_other_wait_early{false};
std::atomic<unsigned> wait_calls{0};
} // namespace

extern "C" {
int __real_sem_wait(sem_t *);

int __wrap_sem_wait(sem_t *semaphore) {
    if (end_every_other_wait_early && wait_calls++ % 2 == 0) {
        ++early_ends;
        errno = EINTR;
        return -1;
    }
    ++in_sem_wait;
    const int result = __real_sem_wait(semaphore);
    --in_sem_wait;
    if (result != 0 && errno == EINTR) {
        ++early_ends;
        ++ended_by_signal;
    }
    return result;
}
}

namespace {

struct QueueDeleter {
    void operator()(pqueue *q) const { pq_destroy(q); }
};
using Queue = std::unique_ptr<pqueue, QueueDeleter>;

Queue make_queue(std::int32_t capacity) {
    Queue queue(pq_create(capacity));
    if (!queue) {
        std::abort();
    }
    return queue;
}

// Waits until `threads` threads sleep in sem_wait: blocked in the queue, and past their spin, not
// merely slow to start.
void wait_asleep(int threads, const char *what) {
    wait_for([threads] { return in_sem_wait == threads; }, what);
}

// A put or get running on a thread of its own, so that the test can see whether it is blocked.
class Background {
  public:
    template <typename F> explicit Background(F work) : thread_([this, work] {
        work();
        done_ = true;
    }) {}
    ~Background() { thread_.join(); }
    bool done() const { return done_; }
    bool stays_blocked() const { return stays_false([this] { return done(); }); }
    void wait_done(const char *what) const { wait_for([this] { return done(); }, what); }

  private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

TEST(Queue, GetOnNewQueueWaitsForFirstPut) {
    auto queue = make_queue(4);
    std::int32_t got = 0;
    Background get([&] { got = pq_get(queue.get()); });
    wait_asleep(1, "the get sleeps on the empty queue");
    EXPECT_TRUE(get.stays_blocked());
    pq_put(queue.get(), 42);
    get.wait_done("the get is released by the first put");
    EXPECT_EQ(got, 42);
}

TEST(Queue, PutsReturnAtOnceUntilFullThenWaitForGet) {
    for (std::int32_t capacity = 1; capacity <= 10; ++capacity) {
        SCOPED_TRACE(capacity);
        auto queue = make_queue(capacity);
        {
            Background fill([&] {
                for (std::int32_t i = 0; i < capacity; ++i) {
                    pq_put(queue.get(), i);
                }
            });
            fill.wait_done("capacity puts return without a get");
        }
        Background extra([&] { pq_put(queue.get(), capacity); });
        wait_asleep(1, "the put sleeps on the full queue");
        EXPECT_TRUE(extra.stays_blocked());
        EXPECT_EQ(pq_get(queue.get()), 0);
        extra.wait_done("the put on a full queue is released by a get");
        for (std::int32_t i = 1; i <= capacity; ++i) {
            EXPECT_EQ(pq_get(queue.get()), i);
        }
    }
}

TEST(Queue, ValuesComeBackUnchangedInOrder) {
    const std::vector<std::int32_t> values{INT32_MIN, -1, 0, 1, INT32_MAX, -123456, 7};
    auto queue = make_queue(static_cast<std::int32_t>(values.size()));
    for (auto v : values) {
        pq_put(queue.get(), v);
    }
    for (auto v : values) {
        EXPECT_EQ(pq_get(queue.get()), v);
    }
}

TEST(Queue, WrapsAroundTheEndOfTheSlots) {
    auto queue = make_queue(10);
    for (std::int32_t i = 0; i < 10; ++i) {
        pq_put(queue.get(), i);
    }
    for (std::int32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(pq_get(queue.get()), i);
    }
    for (std::int32_t i = 100; i < 103; ++i) {
        pq_put(queue.get(), i);
    }
    const std::vector<std::int32_t> expected{3, 4, 5, 6, 7, 8, 9, 100, 101, 102};
    for (auto v : expected) {
        EXPECT_EQ(pq_get(queue.get()), v);
    }
    // Full again across the wrap: the next put waits.
    for (std::int32_t i = 0; i < 10; ++i) {
        pq_put(queue.get(), i);
    }
    Background extra([&] { pq_put(queue.get(), 10); });
    wait_asleep(1, "the put sleeps on the full queue");
    EXPECT_TRUE(extra.stays_blocked());
    EXPECT_EQ(pq_get(queue.get()), 0);
    extra.wait_done("the put is released after the wrap");
}

TEST(Queue, CapacityOneAlternatesPutAndGet) {
    auto queue = make_queue(1);
    for (std::int32_t i = 0; i < 1000; ++i) {
        pq_put(queue.get(), i);
        EXPECT_EQ(pq_get(queue.get()), i);
    }
    pq_put(queue.get(), 1);
    Background second([&] { pq_put(queue.get(), 2); });
    wait_asleep(1, "the put sleeps on the full queue");
    EXPECT_TRUE(second.stays_blocked());
    EXPECT_EQ(pq_get(queue.get()), 1);
    second.wait_done("the second put is released by a get");
    EXPECT_EQ(pq_get(queue.get()), 2);
}

// Transitions that nobody waited for leave posts in the semaphores; they must not let a get out of
// an empty queue nor a put into a full one.
TEST(Queue, StalePostsLetNoGetOutOfAnEmptyQueue) {
    auto queue = make_queue(3);
    for (std::int32_t i = 0; i < 5; ++i) {
        pq_put(queue.get(), i);
        EXPECT_EQ(pq_get(queue.get()), i);
    }
    std::int32_t got = -1;
    Background get([&] { got = pq_get(queue.get()); });
    wait_asleep(1, "the get sleeps on the empty queue");
    EXPECT_TRUE(get.stays_blocked());
    pq_put(queue.get(), 99);
    get.wait_done("the get is released by the put");
    EXPECT_EQ(got, 99);
}

TEST(Queue, StalePostsLetNoPutIntoAFullQueue) {
    auto queue = make_queue(2);
    pq_put(queue.get(), 0);
    pq_put(queue.get(), 1);
    for (std::int32_t i = 2; i < 7; ++i) {
        EXPECT_EQ(pq_get(queue.get()), i - 2); // full to one below: a post nobody waits for
        pq_put(queue.get(), i);
    }
    Background put([&] { pq_put(queue.get(), 7); });
    wait_asleep(1, "the put sleeps on the full queue");
    EXPECT_TRUE(put.stays_blocked());
    EXPECT_EQ(pq_get(queue.get()), 5);
    put.wait_done("the put is released by the get");
    EXPECT_EQ(pq_get(queue.get()), 6);
    EXPECT_EQ(pq_get(queue.get()), 7);
}

// Several threads asleep on one side, then the other side makes room (or values) for all of them in
// one burst: every one must complete, although each transition posts only once.
class NoStrandedWaiter : public testing::TestWithParam<std::tuple<std::int32_t, int>> {};

TEST_P(NoStrandedWaiter, BlockedProducersAllCompleteWhenOneConsumerDrains) {
    // Not a structured binding: clang 14 cannot capture one in a lambda.
    const std::int32_t capacity = std::get<0>(GetParam());
    const int producers = std::get<1>(GetParam());
    auto queue = make_queue(capacity);
    for (std::int32_t i = 0; i < capacity; ++i) {
        pq_put(queue.get(), -1);
    }
    std::atomic<int> started{0}, finished{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            ++started;
            pq_put(queue.get(), p);
            ++finished;
        });
    }
    wait_for([&] { return started == producers; }, "all producers started");
    wait_asleep(producers, "every producer sleeps on the full queue");
    EXPECT_TRUE(stays_false([&] { return finished > 0; })) << "a put went into a full queue";

    std::multiset<std::int32_t> got;
    Background drain([&] {
        for (int i = 0; i < capacity + producers; ++i) {
            got.insert(pq_get(queue.get()));
        }
    });
    drain.wait_done("the consumer gets every value of every blocked producer");
    wait_for([&] { return finished == producers; }, "every producer completes");
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(got.count(-1), static_cast<std::size_t>(capacity));
    for (int p = 0; p < producers; ++p) {
        EXPECT_EQ(got.count(p), 1u) << p;
    }
}

TEST_P(NoStrandedWaiter, BlockedConsumersAllCompleteWhenOneProducerFills) {
    const std::int32_t capacity = std::get<0>(GetParam());
    const int consumers = std::get<1>(GetParam());
    auto queue = make_queue(capacity);
    std::atomic<int> started{0}, finished{0};
    std::vector<std::int32_t> got(static_cast<std::size_t>(consumers), -1);
    std::vector<std::thread> threads;
    for (int c = 0; c < consumers; ++c) {
        threads.emplace_back([&, c] {
            ++started;
            got[static_cast<std::size_t>(c)] = pq_get(queue.get());
            ++finished;
        });
    }
    wait_for([&] { return started == consumers; }, "all consumers started");
    wait_asleep(consumers, "every consumer sleeps on the empty queue");
    EXPECT_TRUE(stays_false([&] { return finished > 0; })) << "a get came out of an empty queue";

    Background fill([&] {
        for (int i = 0; i < consumers; ++i) {
            pq_put(queue.get(), i);
        }
    });
    fill.wait_done("the producer puts a value for every blocked consumer");
    wait_for([&] { return finished == consumers; }, "every consumer completes");
    for (auto &t : threads) {
        t.join();
    }
    std::sort(got.begin(), got.end());
    for (int c = 0; c < consumers; ++c) {
        EXPECT_EQ(got[static_cast<std::size_t>(c)], c);
    }
}

INSTANTIATE_TEST_SUITE_P(CapacityAndWaiters, NoStrandedWaiter,
                         testing::Combine(testing::Values(1, 2, 10), testing::Values(2, 3, 8)));

// Many producers and consumers at once: every value arrives exactly once, and each consumer sees
// each producer's values in the order they were put.
class Stress : public testing::TestWithParam<std::tuple<int, int, std::int32_t>> {};

TEST_P(Stress, EveryValueOnceAndInProducerOrder) {
    const auto [producers, consumers, capacity] = GetParam();
    constexpr int total = 24000;
    const int per_producer = total / producers;
    auto queue = make_queue(capacity);
    constexpr std::int32_t stop = -1;

    std::vector<std::vector<std::int32_t>> received(static_cast<std::size_t>(consumers));
    std::vector<std::thread> consumer_threads;
    for (int c = 0; c < consumers; ++c) {
        consumer_threads.emplace_back([&, c] {
            auto &mine = received[static_cast<std::size_t>(c)];
            for (std::int32_t v; (v = pq_get(queue.get())) != stop;) {
                mine.push_back(v);
            }
        });
    }
    std::vector<std::thread> producer_threads;
    for (int p = 0; p < producers; ++p) {
        producer_threads.emplace_back([&, p] {
            for (int step = 0; step < per_producer; ++step) {
                pq_put(queue.get(), p * per_producer + step);
            }
        });
    }
    for (auto &t : producer_threads) {
        t.join();
    }
    for (int c = 0; c < consumers; ++c) {
        pq_put(queue.get(), stop);
    }
    for (auto &t : consumer_threads) {
        t.join();
    }

    std::vector<int> seen(static_cast<std::size_t>(producers * per_producer), 0);
    for (const auto &mine : received) {
        std::vector<std::int32_t> last(static_cast<std::size_t>(producers), -1);
        for (auto v : mine) {
            ASSERT_GE(v, 0);
            ASSERT_LT(v, producers * per_producer);
            const auto p = static_cast<std::size_t>(v / per_producer);
            ASSERT_GT(v, last[p]) << "producer " << p << "'s values out of order";
            last[p] = v;
            ++seen[static_cast<std::size_t>(v)];
        }
    }
    for (std::size_t v = 0; v < seen.size(); ++v) {
        ASSERT_EQ(seen[v], 1) << "value " << v;
    }
}

INSTANTIATE_TEST_SUITE_P(ProducersConsumersCapacity, Stress,
                         testing::Combine(testing::Values(1, 5, 8), testing::Values(1, 3, 8),
                                          testing::Values(1, 2, 10, 1024)));

TEST(Create, RefusesCapacityBelowOne) {
    for (std::int32_t capacity : {0, -1, -10, INT32_MIN}) {
        errno = 0;
        EXPECT_EQ(pq_create(capacity), nullptr) << capacity;
        EXPECT_EQ(errno, EINVAL) << capacity;
    }
}

// Each step of creation that can fail leaves nothing allocated behind it.
TEST(Create, FailureLeavesNothingAllocated) {
    struct Case {
        const char *what;
        std::atomic<int> &fail_at;
        int expected_errno;
    };
    const Case cases[] = {
        {"record", fail_malloc_at, ENOMEM},
        {"slots", fail_calloc_at, ENOMEM},
        {"first semaphore", fail_sem_init_at, ENOSPC},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        malloc_calls = calloc_calls = sem_init_calls = 0;
        c.fail_at = 1;
        const int before = live_allocations;
        errno = 0;
        EXPECT_EQ(pq_create(8), nullptr);
        EXPECT_EQ(errno, c.expected_errno);
        EXPECT_EQ(live_allocations, before);
        c.fail_at = 0;
    }
    sem_init_calls = 0;
    fail_sem_init_at = 2;
    const int before = live_allocations;
    EXPECT_EQ(pq_create(8), nullptr) << "second semaphore";
    EXPECT_EQ(live_allocations, before);
    fail_sem_init_at = 0;
}

TEST(Destroy, NullAndNonEmptyQueues) {
    pq_destroy(nullptr);
    const int before = live_allocations;
    pqueue *queue = pq_create(5);
    ASSERT_NE(queue, nullptr);
    EXPECT_EQ(live_allocations, before + 2);
    pq_put(queue, 1);
    pq_put(queue, 2);
    pq_destroy(queue);
    EXPECT_EQ(live_allocations, before);
}

} // namespace

// ---- Spinning waiters, waits that end early, and the bound on stale posts ----

#include "pcomm_internal.h"

#include <chrono>
#include <csignal>
#include <ctime>
#include <functional>
#include <mutex>
#include <pthread.h>

namespace {

using pcomm::test_hooks::side;
using pcomm::test_hooks::untaken_posts;
const int pq_stale_bound = pcomm::test_hooks::stale_bound;
int stale_in_not_empty(pqueue *queue) { return untaken_posts(queue, side::not_empty); }
int stale_in_not_full(pqueue *queue) { return untaken_posts(queue, side::not_full); }

TEST(StaleBound, IsAFewDozenAtMost) {
    EXPECT_GE(pq_stale_bound, 5) << "five put-and-get pairs must still leave five posts";
    EXPECT_LE(pq_stale_bound, 48);
}

// Below the bound every transition that nobody waits for leaves its post; at the bound further
// ones leave none. A get that then finds the queue empty passes all of them in one wait and sleeps
// until the next put.
TEST(StaleBound, PutsOnAnEmptyQueuePostUpToTheBound) {
    for (int pairs : {0, 1, 5, pq_stale_bound - 1, pq_stale_bound, pq_stale_bound + 1, 10 * pq_stale_bound}) {
        SCOPED_TRACE(pairs);
        auto queue = make_queue(3);
        for (int i = 0; i < pairs; ++i) {
            pq_put(queue.get(), i);
            EXPECT_EQ(pq_get(queue.get()), i);
        }
        EXPECT_EQ(stale_in_not_empty(queue.get()), std::min(pairs, pq_stale_bound));
        EXPECT_EQ(stale_in_not_full(queue.get()), 0);

        std::int32_t got = -1;
        {
            Background get([&] { got = pq_get(queue.get()); });
            wait_asleep(1, "the get sleeps on the empty queue");
            EXPECT_TRUE(get.stays_blocked());
            EXPECT_EQ(stale_in_not_empty(queue.get()), 0) << "the waiting get passed every stale post";
            pq_put(queue.get(), 99);
            get.wait_done("the get is released by the put");
        }
        EXPECT_EQ(got, 99);
        EXPECT_EQ(stale_in_not_empty(queue.get()), 0);
    }
}

TEST(StaleBound, GetsFromAFullQueuePostUpToTheBound) {
    for (int pairs : {1, 5, pq_stale_bound, pq_stale_bound + 1, 10 * pq_stale_bound}) {
        SCOPED_TRACE(pairs);
        auto queue = make_queue(2);
        pq_put(queue.get(), 0);
        pq_put(queue.get(), 1);
        for (int i = 0; i < pairs; ++i) {
            EXPECT_EQ(pq_get(queue.get()), i);
            pq_put(queue.get(), i + 2);
        }
        EXPECT_EQ(stale_in_not_full(queue.get()), std::min(pairs, pq_stale_bound));
        {
            Background put([&] { pq_put(queue.get(), -5); });
            wait_asleep(1, "the put sleeps on the full queue");
            EXPECT_TRUE(put.stays_blocked());
            EXPECT_EQ(stale_in_not_full(queue.get()), 0) << "the waiting put passed every stale post";
            EXPECT_EQ(pq_get(queue.get()), pairs);
            put.wait_done("the put is released by the get");
        }
        EXPECT_EQ(pq_get(queue.get()), pairs + 1);
        EXPECT_EQ(pq_get(queue.get()), -5);
    }
}

#if defined(__SANITIZE_THREAD__)
constexpr bool under_thread_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool under_thread_sanitizer = true;
#else
constexpr bool under_thread_sanitizer = false;
#endif
#else
constexpr bool under_thread_sanitizer = false;
#endif

#if defined(__SANITIZE_ADDRESS__)
constexpr bool under_address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool under_address_sanitizer = true;
#else
constexpr bool under_address_sanitizer = false;
#endif
#else
constexpr bool under_address_sanitizer = false;
#endif

// Millions of transitions that nobody waits for: each would leave a post behind, and without the
// bound the semaphores would hold millions. (ThreadSanitizer slows every step down many times
// over: it runs fewer.)
TEST(StaleBound, HoldsThroughMillionsOfTransitionsNobodyWaitsFor) {
    const int transitions = under_thread_sanitizer ? 500'000 : 5'000'000;
    auto queue = make_queue(10);
    for (int i = 0; i < 10; ++i) {
        pq_put(queue.get(), i);
    }
    int out_of_order = 0;
    for (int i = 10; i < 10 + transitions; ++i) {
        out_of_order += pq_get(queue.get()) != i - 10; // full to one below full
        pq_put(queue.get(), i);
    }
    for (int i = transitions; i < 10 + transitions; ++i) {
        out_of_order += pq_get(queue.get()) != i;
    }
    for (int i = 0; i < transitions; ++i) {
        pq_put(queue.get(), i); // empty to one value
        out_of_order += pq_get(queue.get()) != i;
    }
    EXPECT_EQ(out_of_order, 0);
    EXPECT_EQ(stale_in_not_full(queue.get()), pq_stale_bound);
    EXPECT_EQ(stale_in_not_empty(queue.get()), pq_stale_bound);
}

// A pipeline without pause: one producer, one consumer, no pause. Their waits take the stale
// posts they find, and the bound caps the rest; a watcher samples both semaphores all through the
// run.
// (Either sanitizer slows every step down several times over: it moves fewer items, which on two
// busy CPUs would otherwise take minutes.)
TEST(StaleBound, HoldsThroughMillionsOfItemsWithoutPause) {
    const int items = under_thread_sanitizer || under_address_sanitizer ? 1'000'000 : 10'000'000;
    auto queue = make_queue(10);
    std::atomic<bool> running{true};
    std::atomic<int> most_seen{0};
    std::thread watcher([&] {
        while (running) {
            most_seen = std::max({most_seen.load(), stale_in_not_empty(queue.get()), stale_in_not_full(queue.get())});
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    std::thread producer([&] {
        for (int i = 0; i < items; ++i) {
            pq_put(queue.get(), i);
        }
    });
    int out_of_order = 0;
    for (int i = 0; i < items; ++i) {
        out_of_order += pq_get(queue.get()) != i;
    }
    producer.join();
    running = false;
    watcher.join();
    EXPECT_EQ(out_of_order, 0);
    EXPECT_LE(most_seen, pq_stale_bound);
    EXPECT_LE(stale_in_not_empty(queue.get()), pq_stale_bound);
    EXPECT_LE(stale_in_not_full(queue.get()), pq_stale_bound);
}

// Producers and consumers over one queue. Each producer puts `per_producer` values
// (producer * per_producer + step) in bursts with pauses between them, so that waiters spin, give
// up, sleep, and are woken in every order; consumers claim the values to get from a shared count.
// `meanwhile` runs again and again on the test's thread until all are done, given the threads.
struct Bursty {
    int producers, consumers;
    std::int32_t capacity;
    int per_producer;
    int burst;
    std::chrono::microseconds pause;
};

void PrintTo(const Bursty &run, std::ostream *out) {
    *out << run.producers << "p/" << run.consumers << "c cap " << run.capacity << ", bursts of " << run.burst
         << ", pauses of " << run.pause.count() << " us";
}

void run_bursty(const Bursty &run, pqueue *queue,
                const std::function<void(const std::vector<std::thread> &)> &meanwhile = {}) {
    const int total = run.producers * run.per_producer;
    const int thread_count = run.producers + run.consumers;
    std::atomic<int> claimed{0}, finished{0};
    std::vector<std::vector<std::int32_t>> received(static_cast<std::size_t>(run.consumers));
    std::vector<std::thread> threads;
    for (int c = 0; c < run.consumers; ++c) {
        threads.emplace_back([&, c] {
            auto &mine = received[static_cast<std::size_t>(c)];
            while (claimed.fetch_add(1) < total) {
                mine.push_back(pq_get(queue));
            }
            ++finished;
        });
    }
    for (int p = 0; p < run.producers; ++p) {
        threads.emplace_back([&, p] {
            for (int step = 0; step < run.per_producer; ++step) {
                pq_put(queue, p * run.per_producer + step);
                if ((step + 1) % run.burst == 0) {
                    std::this_thread::sleep_for(run.pause * (1 + (step / run.burst + p) % 3));
                }
            }
            ++finished;
        });
    }
    wait_for([&] {
        if (meanwhile) {
            meanwhile(threads); // threads are joined only below: their handles stay valid
        }
        return finished == thread_count;
    }, "every producer and consumer completes");
    for (auto &t : threads) {
        t.join();
    }
    std::vector<int> seen(static_cast<std::size_t>(total), 0);
    for (const auto &mine : received) {
        std::vector<std::int32_t> last(static_cast<std::size_t>(run.producers), -1);
        for (auto v : mine) {
            ASSERT_GE(v, 0);
            ASSERT_LT(v, total);
            const auto p = static_cast<std::size_t>(v / run.per_producer);
            ASSERT_GT(v, last[p]) << "producer " << p << "'s values out of order";
            last[p] = v;
            ++seen[static_cast<std::size_t>(v)];
        }
    }
    for (std::size_t v = 0; v < seen.size(); ++v) {
        ASSERT_EQ(seen[v], 1) << "value " << v;
    }
    EXPECT_LE(stale_in_not_empty(queue), pq_stale_bound);
    EXPECT_LE(stale_in_not_full(queue), pq_stale_bound);
}

// Pauses shorter and longer than a waiter spins: posts arrive while waiters spin, just as they give
// up, and while they sleep, with one waiter and with many on each side.
class WakeTiming : public testing::TestWithParam<Bursty> {};

TEST_P(WakeTiming, EveryValueOnceAndInProducerOrder) {
    const Bursty &run = GetParam();
    auto queue = make_queue(run.capacity);
    run_bursty(run, queue.get());
}

INSTANTIATE_TEST_SUITE_P(ShapesAndPauses, WakeTiming,
                         testing::Values(Bursty{1, 1, 1, 3000, 7, std::chrono::microseconds(10)},
                                         Bursty{1, 1, 10, 3000, 13, std::chrono::microseconds(30)},
                                         Bursty{5, 1, 10, 600, 3, std::chrono::microseconds(20)},
                                         Bursty{1, 5, 2, 3000, 5, std::chrono::microseconds(40)},
                                         Bursty{8, 8, 1, 300, 2, std::chrono::microseconds(15)},
                                         Bursty{8, 8, 4, 300, 9, std::chrono::microseconds(100)},
                                         Bursty{16, 16, 3, 200, 4, std::chrono::microseconds(25)}));

// Every thread of a run on one CPU: threads are preempted while they hold a side's lock, between
// counting a post and making it, and while they spin, and a waiter gets anywhere only by giving the
// CPU up (its spin yields, the lock's waiters sleep when nobody takes it). Everything must arrive.
class OneCpu : public testing::TestWithParam<Bursty> {};

TEST_P(OneCpu, EveryValueOnceAndInProducerOrder) {
    const Bursty &run = GetParam();
    const OnOneCpu pinned; // the threads run_bursty starts inherit it
    auto queue = make_queue(run.capacity);
    run_bursty(run, queue.get());
}

// Bursts longer than any run: no pauses, only preemption.
INSTANTIATE_TEST_SUITE_P(Shapes, OneCpu,
                         testing::Values(Bursty{1, 1, 1, 20000, 1 << 30, std::chrono::microseconds(0)},
                                         Bursty{5, 1, 10, 4000, 1 << 30, std::chrono::microseconds(0)},
                                         Bursty{4, 4, 10, 5000, 1 << 30, std::chrono::microseconds(0)},
                                         Bursty{8, 8, 1, 2000, 1 << 30, std::chrono::microseconds(0)}));

// A signal whose handler is installed without SA_RESTART ends a sem_wait early (EINTR), without a
// post. The waiter must test again and wait again: nothing lost, nobody left waiting.
class EarlyEnds : public testing::Test {
  protected:
    void SetUp() override {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0; // no SA_RESTART
        ASSERT_EQ(sigaction(SIGUSR1, &action, &previous_), 0);
        early_ends = 0;
        ended_by_signal = 0;
        wait_calls = 0; // with end_every_other_wait_early, the first wait ends early
    }
    void TearDown() override {
        end_every_other_wait_early = false;
        sigaction(SIGUSR1, &previous_, nullptr);
    }
    static void signal_all(const std::vector<std::thread> &threads) {
        for (const auto &t : threads) {
            pthread_kill(const_cast<std::thread &>(t).native_handle(), SIGUSR1);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    // Signals every thread as soon as one of them is asleep in sem_wait, where a signal ends its
    // wait early; after a millisecond without a sleeper, signals them all the same (a signal that
    // finds a thread spinning or waiting for a lock must do no harm either).
    static void signal_all_when_one_sleeps(const std::vector<std::thread> &threads) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
        while (in_sem_wait == 0 && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
        signal_all(threads);
    }

  private:
    struct sigaction previous_ {};
};

// Producers asleep on a full queue, then consumers asleep on an empty one, are hit by signals until
// many of their waits have ended early; none may get through, and all must be released after.
TEST_F(EarlyEnds, SignalledWaitersStayBlockedThenAllComplete) {
    constexpr int each = 4;
    auto queue = make_queue(2);
    pq_put(queue.get(), -1);
    pq_put(queue.get(), -2);
    std::atomic<int> puts_done{0}, gets_done{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < each; ++p) {
        producers.emplace_back([&, p] {
            pq_put(queue.get(), p);
            ++puts_done;
        });
    }
    wait_for([&] {
        signal_all(producers);
        return early_ends >= 4 * each || puts_done > 0;
    }, "signals end the producers' waits early");
    EXPECT_EQ(puts_done, 0) << "a put went into a full queue";

    std::vector<std::int32_t> got;
    for (int i = 0; i < 2 + each; ++i) {
        got.push_back(pq_get(queue.get()));
        signal_all(producers);
    }
    wait_for([&] {
        signal_all(producers);
        return puts_done == each;
    }, "every producer completes");
    for (auto &t : producers) {
        t.join();
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::int32_t>{-2, -1, 0, 1, 2, 3}));

    early_ends = 0;
    std::vector<std::thread> consumers;
    std::vector<std::int32_t> taken(each, -1);
    for (int c = 0; c < each; ++c) {
        consumers.emplace_back([&, c] {
            taken[static_cast<std::size_t>(c)] = pq_get(queue.get());
            ++gets_done;
        });
    }
    wait_for([&] {
        signal_all(consumers);
        return early_ends >= 4 * each || gets_done > 0;
    }, "signals end the consumers' waits early");
    EXPECT_EQ(gets_done, 0) << "a get came out of an empty queue";
    for (int i = 0; i < each; ++i) {
        pq_put(queue.get(), 10 + i);
        signal_all(consumers);
    }
    wait_for([&] {
        signal_all(consumers);
        return gets_done == each;
    }, "every consumer completes");
    for (auto &t : consumers) {
        t.join();
    }
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(taken, (std::vector<std::int32_t>{10, 11, 12, 13}));
}

// Values flowing in bursts while every thread is signalled again and again, and while every other
// wait ends early without any signal. A signal ends a wait early only if it comes while its thread
// sleeps in sem_wait, and even one sent when a thread is known to be there may come just before
// the thread sleeps or just after a post woke it: the whole run, each one checked in full, is
// repeated until a signal has ended a wait early.
class EarlyEndsDuringTransfer : public EarlyEnds, public testing::WithParamInterface<std::tuple<Bursty, bool>> {};

TEST_P(EarlyEndsDuringTransfer, EveryValueOnceAndInProducerOrder) {
    const auto &[run, every_other] = GetParam();
    constexpr int most_runs = 50;
    end_every_other_wait_early = every_other;
    int runs = 0;
    while (ended_by_signal == 0 && runs < most_runs) {
        ++runs;
        SCOPED_TRACE(runs);
        auto queue = make_queue(run.capacity);
        run_bursty(run, queue.get(), signal_all_when_one_sleeps);
        if (HasFailure()) {
            return;
        }
    }
    RecordProperty("runs", runs);
    EXPECT_GT(ended_by_signal, 0) << "no signal ended a wait early in " << runs << " runs: the test did not test";
    if (every_other) {
        EXPECT_GT(early_ends, ended_by_signal) << "no wait was ended early without a signal";
    }
}

INSTANTIATE_TEST_SUITE_P(ShapesAndPauses, EarlyEndsDuringTransfer,
                         testing::Combine(testing::Values(Bursty{1, 1, 1, 2000, 5, std::chrono::microseconds(50)},
                                                          Bursty{5, 1, 10, 400, 3, std::chrono::microseconds(100)},
                                                          Bursty{4, 4, 2, 400, 4, std::chrono::microseconds(60)}),
                                          testing::Bool()));

// A thread waiting on a queue that stays idle spins only briefly, then sleeps: it uses no CPU time
// however long the queue stays idle. Several waiters on each side at once.
double cpu_seconds_of(const std::vector<std::thread> &threads) {
    double total = 0;
    for (const auto &t : threads) {
        clockid_t clock{};
        if (pthread_getcpuclockid(const_cast<std::thread &>(t).native_handle(), &clock) != 0) {
            std::abort();
        }
        timespec used{};
        clock_gettime(clock, &used);
        total += static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) * 1e-9;
    }
    return total;
}

TEST(IdleQueue, WaitersSoonStopUsingCpu) {
    constexpr int each = 3;
    auto empty = make_queue(2);
    auto full = make_queue(2);
    pq_put(full.get(), 0);
    pq_put(full.get(), 0);
    std::atomic<int> done{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < each; ++i) {
        waiters.emplace_back([&] {
            pq_get(empty.get());
            ++done;
        });
        waiters.emplace_back([&] {
            pq_put(full.get(), 1);
            ++done;
        });
    }
    wait_for([&] {
        const double before = cpu_seconds_of(waiters);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return cpu_seconds_of(waiters) - before < 0.001;
    }, "the waiters use under 1 ms of CPU in 200 ms");
    EXPECT_EQ(done, 0);
    for (int i = 0; i < each; ++i) {
        pq_put(empty.get(), 1);
        pq_get(full.get());
    }
    wait_for([&] { return done == 2 * each; }, "every waiter is released");
    for (auto &t : waiters) {
        t.join();
    }
}

} // namespace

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

// The library's allocations and semaphore set-ups go through these wrappers (the test binary is
// linked with --wrap), so a test can make one of them fail and count what is left allocated.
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

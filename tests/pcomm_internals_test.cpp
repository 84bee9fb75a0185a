// pcomm's internals, through the hooks of pcomm_internal.h that only the tests' build of the code
// has: the bound on the posts that transitions leave in a semaphore when nobody waits for them.
#include "pcomm.h"
#include "pcomm_internal.h"
#include "pcomm_test_support.h"
#include "waiting.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <sched.h>
#include <thread>
#include <vector>

namespace {

using namespace pcomm_test;
using pcomm::test_hooks::side;
using pcomm::test_hooks::stale_bound;
using pcomm::test_hooks::untaken_posts;

int stale_in_not_empty(pqueue *queue) { return untaken_posts(queue, side::not_empty); }
int stale_in_not_full(pqueue *queue) { return untaken_posts(queue, side::not_full); }

// Below the bound every transition that nobody waits for leaves its post; at the bound further
// ones leave none. A get that then finds the queue empty passes all of them in one wait and sleeps
// until the next put.
TEST(StaleBound, PutsOnAnEmptyQueuePostUpToTheBound) {
    for (int pairs : {0, 1, stale_bound - 1, stale_bound, stale_bound + 1, 10 * stale_bound}) {
        SCOPED_TRACE(pairs);
        const Queue queue(fast_queue, 3);
        for (int i = 0; i < pairs; ++i) {
            queue.put(i);
            EXPECT_EQ(queue.get(), i);
        }
        EXPECT_EQ(stale_in_not_empty(queue.handle()), std::min(pairs, stale_bound));
        EXPECT_EQ(stale_in_not_full(queue.handle()), 0);

        std::int32_t got = -1;
        {
            Background get([&] { got = queue.get(); });
            wait_asleep(1, "the get sleeps on the empty queue");
            EXPECT_TRUE(get.stays_blocked());
            EXPECT_EQ(stale_in_not_empty(queue.handle()), 0) << "the waiting get passed every stale post";
            queue.put(99);
            get.wait_done("the get is released by the put");
        }
        EXPECT_EQ(got, 99);
        EXPECT_EQ(stale_in_not_empty(queue.handle()), 0);
    }
}

TEST(StaleBound, GetsFromAFullQueuePostUpToTheBound) {
    for (int pairs : {1, stale_bound - 1, stale_bound, stale_bound + 1, 10 * stale_bound}) {
        SCOPED_TRACE(pairs);
        const Queue queue(fast_queue, 2);
        queue.put(0);
        queue.put(1);
        for (int i = 0; i < pairs; ++i) {
            EXPECT_EQ(queue.get(), i);
            queue.put(i + 2);
        }
        EXPECT_EQ(stale_in_not_full(queue.handle()), std::min(pairs, stale_bound));
        {
            Background put([&] { queue.put(-5); });
            wait_asleep(1, "the put sleeps on the full queue");
            EXPECT_TRUE(put.stays_blocked());
            EXPECT_EQ(stale_in_not_full(queue.handle()), 0) << "the waiting put passed every stale post";
            EXPECT_EQ(queue.get(), pairs);
            put.wait_done("the put is released by the get");
        }
        EXPECT_EQ(queue.get(), pairs + 1);
        EXPECT_EQ(queue.get(), -5);
    }
}

// Millions of transitions that nobody waits for: each would leave a post behind, and without the
// bound the semaphores would hold millions. (ThreadSanitizer slows every step down many times
// over: it runs fewer.)
TEST(StaleBound, HoldsThroughMillionsOfTransitionsNobodyWaitsFor) {
    const int transitions = under_thread_sanitizer ? 500'000 : 5'000'000;
    const Queue queue(fast_queue, 10);
    for (int i = 0; i < 10; ++i) {
        queue.put(i);
    }
    int out_of_order = 0;
    for (int i = 10; i < 10 + transitions; ++i) {
        out_of_order += queue.get() != i - 10; // full to one below full
        queue.put(i);
    }
    for (int i = transitions; i < 10 + transitions; ++i) {
        out_of_order += queue.get() != i;
    }
    for (int i = 0; i < transitions; ++i) {
        queue.put(i); // empty to one value
        out_of_order += queue.get() != i;
    }
    EXPECT_EQ(out_of_order, 0);
    EXPECT_EQ(stale_in_not_full(queue.handle()), stale_bound);
    EXPECT_EQ(stale_in_not_empty(queue.handle()), stale_bound);
}

// A pipeline without pause: one producer, one consumer. Their waits take the stale posts they
// find, and the bound caps the rest; a watcher samples both semaphores all through the run.
// (Either sanitizer slows every step down several times over, and on one CPU each item waits for
// the other thread's turn: then it moves fewer items, which would otherwise take minutes.)
TEST(StaleBound, HoldsThroughMillionsOfItemsWithoutPause) {
    cpu_set_t usable;
    CPU_ZERO(&usable);
    const bool one_cpu = sched_getaffinity(0, sizeof usable, &usable) == 0 && CPU_COUNT(&usable) < 2;
    const int items = under_thread_sanitizer || under_address_sanitizer || one_cpu ? 1'000'000 : 10'000'000;
    const Queue queue(fast_queue, 10);
    std::atomic<bool> running{true};
    std::atomic<int> most_seen{0};
    Team watcher;
    watcher.start([&] {
        while (running) {
            most_seen =
                std::max({most_seen.load(), stale_in_not_empty(queue.handle()), stale_in_not_full(queue.handle())});
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    Team producer;
    producer.start([&] {
        for (int i = 0; i < items; ++i) {
            queue.put(i);
        }
    });
    int out_of_order = 0;
    for (int i = 0; i < items; ++i) {
        out_of_order += queue.get() != i;
    }
    producer.join("the producer's puts return");
    running = false;
    watcher.join("the watcher stops");
    EXPECT_EQ(out_of_order, 0);
    EXPECT_LE(most_seen, stale_bound);
    EXPECT_LE(stale_in_not_empty(queue.handle()), stale_bound);
    EXPECT_LE(stale_in_not_full(queue.handle()), stale_bound);
}

// Many producers and consumers that wait, spin, sleep and wake in every order, so that waiters
// pass wake-ups on to each other: those pass-ons, like the transitions, keep within the bound. The
// semaphores are sampled all through each run.
class StaleBoundWithManyWaiters : public testing::TestWithParam<Bursty> {};

TEST_P(StaleBoundWithManyWaiters, HoldsAllThroughTheRun) {
    const Bursty &run = GetParam();
    const Queue queue(fast_queue, run.capacity);
    int most_seen = 0;
    run_bursty(run, queue, [&](const std::vector<std::thread> &) {
        most_seen = std::max({most_seen, stale_in_not_empty(queue.handle()), stale_in_not_full(queue.handle())});
    });
    EXPECT_LE(most_seen, stale_bound);
    EXPECT_LE(stale_in_not_empty(queue.handle()), stale_bound);
    EXPECT_LE(stale_in_not_full(queue.handle()), stale_bound);
}

INSTANTIATE_TEST_SUITE_P(Shapes, StaleBoundWithManyWaiters,
                         testing::Values(Bursty{8, 8, 1, 1000, 2, std::chrono::microseconds(15)},
                                         Bursty{16, 16, 3, 500, 4, std::chrono::microseconds(25)},
                                         Bursty{8, 2, 10, 1000, 9, std::chrono::microseconds(100)}));

} // namespace

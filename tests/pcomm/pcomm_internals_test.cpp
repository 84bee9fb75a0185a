// pcomm's internals, through the hooks of pcomm_internal.h that only the tests' build of the code
// has: the posts that a semaphore holds and no wait has taken, none when nobody waits and never
// more than the bound.
#include "pcomm.h"
#include "pcomm_internal.h"
#include "one_cpu.h"
#include "pcomm_test_support.h"
#include "waiting.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace pcomm_test;
using pcomm::test_hooks::side;
using pcomm::test_hooks::stale_bound;
using pcomm::test_hooks::untaken_posts;
using pcomm::test_hooks::users_on_one_cpu;

int stale_in_not_empty(pqueue *queue) { return untaken_posts(queue, side::not_empty); }
int stale_in_not_full(pqueue *queue) { return untaken_posts(queue, side::not_full); }

// A put or get posts only to a waiter of the other side that has announced itself: with nobody
// waiting, however many puts and gets, no post is left in either semaphore. A get that then finds
// the queue empty sleeps until the next put, which wakes it with the one post it makes.
TEST(StaleBound, PutsAndGetsWithNobodyWaitingPostNothing) {
    for (int pairs : {0, 1, 2, 100}) {
        SCOPED_TRACE(pairs);
        const Queue queue(fast_queue, 3);
        for (int i = 0; i < pairs; ++i) {
            queue.put(i);
            EXPECT_EQ(queue.get(), i);
        }
        EXPECT_EQ(stale_in_not_empty(queue.handle()), 0);
        EXPECT_EQ(stale_in_not_full(queue.handle()), 0);

        std::int32_t got = -1;
        {
            Background get([&] { got = queue.get(); });
            wait_asleep(1, "the get sleeps on the empty queue");
            EXPECT_TRUE(get.stays_blocked());
            queue.put(99);
            get.wait_done("the get is released by the put");
        }
        EXPECT_EQ(got, 99);
        EXPECT_EQ(stale_in_not_empty(queue.handle()), 0) << "the get took the put's one post";
        EXPECT_EQ(stale_in_not_full(queue.handle()), 0);
    }
}

TEST(StaleBound, GetsFromAFullQueueWithNobodyWaitingPostNothing) {
    for (int pairs : {1, 2, 100}) {
        SCOPED_TRACE(pairs);
        const Queue queue(fast_queue, 2);
        queue.put(0);
        queue.put(1);
        for (int i = 0; i < pairs; ++i) {
            EXPECT_EQ(queue.get(), i);
            queue.put(i + 2);
        }
        EXPECT_EQ(stale_in_not_full(queue.handle()), 0);
        EXPECT_EQ(stale_in_not_empty(queue.handle()), 0);
        {
            Background put([&] { queue.put(-5); });
            wait_asleep(1, "the put sleeps on the full queue");
            EXPECT_TRUE(put.stays_blocked());
            EXPECT_EQ(queue.get(), pairs);
            put.wait_done("the put is released by the get");
        }
        EXPECT_EQ(stale_in_not_full(queue.handle()), 0) << "the put took the get's one post";
        EXPECT_EQ(queue.get(), pairs + 1);
        EXPECT_EQ(queue.get(), -5);
    }
}

// Millions of puts and gets that nobody waits for, from full to one below full and from empty to
// one value and back: none posts. (ThreadSanitizer slows every step down many times over: it runs
// fewer.)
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
    EXPECT_EQ(stale_in_not_full(queue.handle()), 0);
    EXPECT_EQ(stale_in_not_empty(queue.handle()), 0);
}

// A pipeline without pause: one producer, one consumer, each waiting now and then for the other.
// Their waits take the posts made for them, a post left behind by a waiter that found its slot
// changed is taken by the next wait, and the bound caps the rest; a watcher samples both
// semaphores all through the run.
// (Either sanitizer slows every step down several times over, and on one CPU each item waits for
// the other thread's turn: then it moves fewer items, which would otherwise take minutes.)
TEST(StaleBound, HoldsThroughMillionsOfItemsWithoutPause) {
    const bool one_cpu = usable_cpus() == 1;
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
// pass wake-ups on to each other: those pass-ons, like the other side's posts, keep within the
// bound. The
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

// ---- Whether a queue's users all run on one CPU, which decides whether its waiters spin ----

constexpr int anywhere = -1; // a thread left on all the test's CPUs

// Confines the calling thread to `cpu`.
void pin_caller_to(int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<std::size_t>(cpu), &one);
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
}

// Runs `work` on a new thread pinned to `cpu` (or left on all the test's CPUs), to its end.
void on_thread_pinned_to(int cpu, const std::function<void()> &work) {
    std::thread thread([&] {
        if (cpu != anywhere) {
            pin_caller_to(cpu);
            if (testing::Test::HasFatalFailure()) {
                return;
            }
        }
        work();
    });
    thread.join();
}

// Which CPU each thread runs on, as an index into first_usable_cpus(2) (or `anywhere`): the thread
// that creates the queue, and the threads that then use it one after another, each with a try
// put and a try get.
struct UsersCase {
    std::string name;
    int creator;
    std::vector<int> users;
    bool one_cpu; // what the queue must say afterwards
};
void PrintTo(const UsersCase &c, std::ostream *out) { *out << c.name; }

class UsersCpu : public testing::TestWithParam<UsersCase> {};

TEST_P(UsersCpu, TheQueueJudgesByItsUsersNotItsCreator) {
    const UsersCase &c = GetParam();
    const std::vector<int> cpus = first_usable_cpus(2);
    // A second CPU to pin to, or a user that may run on several CPUs, takes two.
    const bool needs_two = std::any_of(c.users.begin(), c.users.end(), [](int user) { return user != 0; });
    if (cpus.size() < (needs_two ? 2U : 1U)) {
        GTEST_SKIP() << "needs two CPUs";
    }
    const auto cpu_of = [&](int index) { return index == anywhere ? anywhere : cpus[static_cast<std::size_t>(index)]; };
    pqueue *queue = nullptr;
    on_thread_pinned_to(cpu_of(c.creator), [&] { queue = pq_create(4); });
    ASSERT_NE(queue, nullptr);
    for (const int user : c.users) {
        on_thread_pinned_to(cpu_of(user), [&] {
            std::int32_t value = 0;
            EXPECT_EQ(pq_try_put(queue, 7), PQ_OK);
            EXPECT_EQ(pq_try_get(queue, &value), PQ_OK);
        });
    }
    EXPECT_EQ(users_on_one_cpu(queue), c.one_cpu);
    pq_destroy(queue);
}

INSTANTIATE_TEST_SUITE_P(
    Placements, UsersCpu,
    testing::Values(UsersCase{"CreatedOnOneCpuUsedOnTwo", 0, {0, 1}, false},
                    UsersCase{"CreatedOnOneCpuUsedOnAnother", 0, {1, 1}, true},
                    UsersCase{"UsedByTwoThreadsOnOneCpu", anywhere, {0, 0}, true},
                    UsersCase{"OneUserMayRunAnywhere", 0, {0, anywhere}, false}),
    [](const testing::TestParamInfo<UsersCase> &info) { return info.param.name; });

// A thread that moves itself to another CPU is judged by where it may run now, whether it then uses
// a queue for the first time or waits on one it used before moving.
struct MovedUserCase {
    std::string name;
    bool waits_on_queue_it_used; // else uses a new queue
};
void PrintTo(const MovedUserCase &c, std::ostream *out) { *out << c.name; }

class UsersCpuAfterAMove : public testing::TestWithParam<MovedUserCase> {};

TEST_P(UsersCpuAfterAMove, TheMovedThreadCountsWhereItRunsNow) {
    const MovedUserCase &c = GetParam();
    const std::vector<int> cpus = first_usable_cpus(2);
    if (cpus.size() < 2) {
        GTEST_SKIP() << "needs two CPUs to pin threads to";
    }
    std::int32_t value = 0;
    const auto put_and_get = [&](pqueue *queue) {
        EXPECT_EQ(pq_try_put(queue, 7), PQ_OK);
        EXPECT_EQ(pq_try_get(queue, &value), PQ_OK);
    };
    pqueue *used = pq_create(4);
    pqueue *fresh = pq_create(4);
    ASSERT_NE(used, nullptr);
    ASSERT_NE(fresh, nullptr);
    bool one_cpu = true;
    // The mover and a partner use a queue on the first CPU; the mover then moves to the second.
    on_thread_pinned_to(cpus[0], [&] {
        put_and_get(used);
        on_thread_pinned_to(cpus[0], [&] { put_and_get(used); });
        ASSERT_TRUE(users_on_one_cpu(used));
        pin_caller_to(cpus[1]);
        if (testing::Test::HasFatalFailure()) {
            return;
        }
        if (c.waits_on_queue_it_used) {
            const timespec soon = from_now(std::chrono::milliseconds(1));
            EXPECT_EQ(pq_get_until(used, &value, &soon), PQ_TIMED_OUT);
            one_cpu = users_on_one_cpu(used);
        } else {
            put_and_get(fresh);
            on_thread_pinned_to(cpus[0], [&] { put_and_get(fresh); });
            one_cpu = users_on_one_cpu(fresh);
        }
    });
    EXPECT_FALSE(one_cpu);
    pq_destroy(used);
    pq_destroy(fresh);
}

INSTANTIATE_TEST_SUITE_P(Moves, UsersCpuAfterAMove,
                         testing::Values(MovedUserCase{"ThenUsesANewQueue", false},
                                         MovedUserCase{"ThenWaitsOnTheQueueItUsed", true}),
                         [](const testing::TestParamInfo<MovedUserCase> &info) { return info.param.name; });

// A thread remembers the last queue it noted itself for by the queue's number, not its address: a
// queue created where a destroyed one lay is a new queue, for which the thread notes itself again.
TEST(UsersCpuOfANewQueue, ThreadsThatUsedTheOldOneAtItsAddressCountAgain) {
    const std::vector<int> cpus = first_usable_cpus(2);
    if (cpus.size() < 2) {
        GTEST_SKIP() << "needs two CPUs to pin threads to";
    }
    std::int32_t value = 0;
    bool same_address = false;
    bool one_cpu = true;
    // One thread on the first CPU uses a queue, and then a new one; a thread on the second uses
    // only the new one.
    std::function<void()> on_first = [&] {
        pqueue *old_queue = pq_create(4);
        ASSERT_EQ(pq_try_put(old_queue, 1), PQ_OK);
        pq_destroy(old_queue);
        pqueue *queue = pq_create(4);
        same_address = queue == old_queue;
        ASSERT_EQ(pq_try_put(queue, 2), PQ_OK);
        on_thread_pinned_to(cpus[1], [&] { EXPECT_EQ(pq_try_get(queue, &value), PQ_OK); });
        one_cpu = users_on_one_cpu(queue);
        pq_destroy(queue);
    };
    on_thread_pinned_to(cpus[0], on_first);
    if (!same_address) {
        GTEST_SKIP() << "the new queue did not get the old one's address";
    }
    EXPECT_EQ(value, 2);
    EXPECT_FALSE(one_cpu);
}

} // namespace

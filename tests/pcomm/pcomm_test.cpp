// pcomm's behaviour, as pcomm.h states it: what each operation returns and when it waits, with one
// thread and with many, and with waits ended early by signals. Every test runs on both
// implementations, the fast queue and the textbook queue. The fast queue's internals (the bound on
// the posts that nobody waits for) are checked in pcomm_internals_test.cpp.
#include "one_cpu.h"
#include "pcomm.h"
#include "pcomm_test_support.h"
#include "waiting.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <pthread.h>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using namespace pcomm_test;

// A test that runs once on each implementation of pcomm.h; the parameters of its own, if any, come
// after the implementation.
template <typename... Params>
class EachQueue : public testing::TestWithParam<std::tuple<const Implementation *, Params...>> {
  protected:
    const Implementation &implementation() const { return *std::get<0>(this->GetParam()); }
};

const auto both_queues = testing::Values(&fast_queue, &textbook_queue);

// Names a test by its parameters: the implementation's name, then what `rest` makes of the
// parameters of the test's own.
template <typename... Params, typename Rest> auto named(Rest rest) {
    return [rest](const testing::TestParamInfo<std::tuple<const Implementation *, Params...>> &info) {
        const std::string name = std::get<0>(info.param)->name;
        if constexpr (sizeof...(Params) == 0) {
            static_cast<void>(rest);
            return name;
        } else {
            return name + "_" +
                   std::apply([&](const Implementation *, const Params &...own) { return rest(own...); }, info.param);
        }
    };
}
const auto implementation_name = named([] { return std::string(); });

class PutAndGet : public EachQueue<> {};
INSTANTIATE_TEST_SUITE_P(EachQueue, PutAndGet, both_queues, implementation_name);

TEST_P(PutAndGet, GetOnNewQueueWaitsForFirstPut) {
    const Queue queue(implementation(), 4);
    std::int32_t got = 0;
    Background get([&] { got = queue.get(); });
    wait_asleep(1, "the get sleeps on the empty queue");
    EXPECT_TRUE(get.stays_blocked());
    queue.put(42);
    get.wait_done("the get is released by the first put");
    EXPECT_EQ(got, 42);
}

TEST_P(PutAndGet, PutsReturnAtOnceUntilFullThenWaitForGet) {
    for (std::int32_t capacity = 1; capacity <= 10; ++capacity) {
        SCOPED_TRACE(capacity);
        const Queue queue(implementation(), capacity);
        {
            Background fill([&] {
                for (std::int32_t i = 0; i < capacity; ++i) {
                    queue.put(i);
                }
            });
            fill.wait_done("capacity puts return without a get");
        }
        Background extra([&] { queue.put(capacity); });
        wait_asleep(1, "the put sleeps on the full queue");
        EXPECT_TRUE(extra.stays_blocked());
        EXPECT_EQ(queue.get(), 0);
        extra.wait_done("the put on a full queue is released by a get");
        for (std::int32_t i = 1; i <= capacity; ++i) {
            EXPECT_EQ(queue.get(), i);
        }
    }
}

TEST_P(PutAndGet, ValuesComeBackUnchangedInOrder) {
    const std::vector<std::int32_t> values{INT32_MIN, -1, 0, 1, INT32_MAX, -123456, 7};
    const Queue queue(implementation(), static_cast<std::int32_t>(values.size()));
    for (auto v : values) {
        queue.put(v);
    }
    for (auto v : values) {
        EXPECT_EQ(queue.get(), v);
    }
}

TEST_P(PutAndGet, WrapsAroundTheEndOfTheSlots) {
    const Queue queue(implementation(), 10);
    for (std::int32_t i = 0; i < 10; ++i) {
        queue.put(i);
    }
    for (std::int32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(queue.get(), i);
    }
    for (std::int32_t i = 100; i < 103; ++i) {
        queue.put(i);
    }
    const std::vector<std::int32_t> expected{3, 4, 5, 6, 7, 8, 9, 100, 101, 102};
    for (auto v : expected) {
        EXPECT_EQ(queue.get(), v);
    }
    // Full again across the wrap: the next put waits.
    for (std::int32_t i = 0; i < 10; ++i) {
        queue.put(i);
    }
    Background extra([&] { queue.put(10); });
    wait_asleep(1, "the put sleeps on the full queue");
    EXPECT_TRUE(extra.stays_blocked());
    EXPECT_EQ(queue.get(), 0);
    extra.wait_done("the put is released after the wrap");
}

TEST_P(PutAndGet, CapacityOneAlternatesPutAndGet) {
    const Queue queue(implementation(), 1);
    for (std::int32_t i = 0; i < 1000; ++i) {
        queue.put(i);
        EXPECT_EQ(queue.get(), i);
    }
    queue.put(1);
    Background second([&] { queue.put(2); });
    wait_asleep(1, "the put sleeps on the full queue");
    EXPECT_TRUE(second.stays_blocked());
    EXPECT_EQ(queue.get(), 1);
    second.wait_done("the second put is released by a get");
    EXPECT_EQ(queue.get(), 2);
}

// Transitions that nobody waited for leave posts in the semaphores; they must not let a get out of
// an empty queue nor a put into a full one.
TEST_P(PutAndGet, StalePostsLetNoGetOutOfAnEmptyQueue) {
    const Queue queue(implementation(), 3);
    for (std::int32_t i = 0; i < 5; ++i) {
        queue.put(i);
        EXPECT_EQ(queue.get(), i);
    }
    std::int32_t got = -1;
    Background get([&] { got = queue.get(); });
    wait_asleep(1, "the get sleeps on the empty queue");
    EXPECT_TRUE(get.stays_blocked());
    queue.put(99);
    get.wait_done("the get is released by the put");
    EXPECT_EQ(got, 99);
}

TEST_P(PutAndGet, StalePostsLetNoPutIntoAFullQueue) {
    const Queue queue(implementation(), 2);
    queue.put(0);
    queue.put(1);
    for (std::int32_t i = 2; i < 7; ++i) {
        EXPECT_EQ(queue.get(), i - 2); // full to one below: a post nobody waits for
        queue.put(i);
    }
    Background put([&] { queue.put(7); });
    wait_asleep(1, "the put sleeps on the full queue");
    EXPECT_TRUE(put.stays_blocked());
    EXPECT_EQ(queue.get(), 5);
    put.wait_done("the put is released by the get");
    EXPECT_EQ(queue.get(), 6);
    EXPECT_EQ(queue.get(), 7);
}

// Several threads asleep on one side, then the other side makes room (or values) for all of them in
// one burst: every one must complete, although each put (get) wakes one waiter at most.
class NoStrandedWaiter : public EachQueue<std::int32_t, int> {};

TEST_P(NoStrandedWaiter, BlockedProducersAllCompleteWhenOneConsumerDrains) {
    // Not a structured binding: clang 14 cannot capture one in a lambda.
    const std::int32_t capacity = std::get<1>(GetParam());
    const int producers = std::get<2>(GetParam());
    const Queue queue(implementation(), capacity);
    for (std::int32_t i = 0; i < capacity; ++i) {
        queue.put(-1);
    }
    std::atomic<int> started{0};
    Team team;
    for (int p = 0; p < producers; ++p) {
        team.start([&, p] {
            ++started;
            queue.put(p);
        });
    }
    wait_for([&] { return started == producers; }, "all producers started");
    wait_asleep(producers, "every producer sleeps on the full queue");
    EXPECT_TRUE(stays_false([&] { return team.done() > 0; })) << "a put went into a full queue";

    std::multiset<std::int32_t> got;
    Background drain([&] {
        for (int i = 0; i < capacity + producers; ++i) {
            got.insert(queue.get());
        }
    });
    drain.wait_done("the consumer gets every value of every blocked producer");
    team.join("every blocked producer completes");
    EXPECT_EQ(got.count(-1), static_cast<std::size_t>(capacity));
    for (int p = 0; p < producers; ++p) {
        EXPECT_EQ(got.count(p), 1u) << p;
    }
}

TEST_P(NoStrandedWaiter, BlockedConsumersAllCompleteWhenOneProducerFills) {
    const std::int32_t capacity = std::get<1>(GetParam());
    const int consumers = std::get<2>(GetParam());
    const Queue queue(implementation(), capacity);
    std::atomic<int> started{0};
    std::vector<std::int32_t> got(static_cast<std::size_t>(consumers), -1);
    Team team;
    for (int c = 0; c < consumers; ++c) {
        team.start([&, c] {
            ++started;
            got[static_cast<std::size_t>(c)] = queue.get();
        });
    }
    wait_for([&] { return started == consumers; }, "all consumers started");
    wait_asleep(consumers, "every consumer sleeps on the empty queue");
    EXPECT_TRUE(stays_false([&] { return team.done() > 0; })) << "a get came out of an empty queue";

    Background fill([&] {
        for (int i = 0; i < consumers; ++i) {
            queue.put(i);
        }
    });
    fill.wait_done("the producer puts a value for every blocked consumer");
    team.join("every blocked consumer completes");
    std::sort(got.begin(), got.end());
    for (int c = 0; c < consumers; ++c) {
        EXPECT_EQ(got[static_cast<std::size_t>(c)], c);
    }
}

INSTANTIATE_TEST_SUITE_P(CapacityAndWaiters, NoStrandedWaiter,
                         testing::Combine(both_queues, testing::Values(1, 2, 10), testing::Values(2, 3, 8)),
                         (named<std::int32_t, int>([](std::int32_t capacity, int waiters) {
                             return "Capacity" + std::to_string(capacity) + "_" + std::to_string(waiters) + "Waiters";
                         })));

// Many producers and consumers at once, without pause: every value arrives exactly once, and each
// consumer sees each producer's values in the order they were put. Each consumer stops at a stop
// value, put once the producers are done.
class Stress : public EachQueue<int, int, std::int32_t> {};

TEST_P(Stress, EveryValueOnceAndInProducerOrder) {
    const auto [implementation, producers, consumers, capacity] = GetParam();
    constexpr int total = 24000;
    const int per_producer = total / producers;
    const Queue queue(*implementation, capacity);
    constexpr std::int32_t stop = -1;
    std::ostringstream shape;
    shape << producers << " producers, " << consumers << " consumers, capacity " << capacity;

    std::vector<std::vector<std::int32_t>> received(static_cast<std::size_t>(consumers));
    Team consumer_team;
    for (int c = 0; c < consumers; ++c) {
        consumer_team.start([&, c] {
            auto &mine = received[static_cast<std::size_t>(c)];
            for (std::int32_t v; (v = queue.get()) != stop;) {
                mine.push_back(v);
            }
        });
    }
    Team producer_team;
    for (int p = 0; p < producers; ++p) {
        // Not the structured binding: clang 14 cannot capture one in a lambda.
        producer_team.start([&queue, p, per_producer] {
            for (int step = 0; step < per_producer; ++step) {
                queue.put(p * per_producer + step);
            }
        });
    }
    producer_team.join("every producer's puts return (" + shape.str() + ")");
    // From a thread of its own: with a consumer stranded, these puts would wait for good, and the
    // join below ends the test with a message instead.
    // Not the structured binding: clang 14 cannot capture one in a lambda.
    Team stopper;
    stopper.start([&queue, stops = consumers] {
        for (int c = 0; c < stops; ++c) {
            queue.put(stop);
        }
    });
    consumer_team.join("every consumer gets its stop value (" + shape.str() + ")");
    stopper.join("the stop values are put (" + shape.str() + ")");
    EXPECT_TRUE(each_value_once_in_producer_order(received, producers, per_producer));
}

INSTANTIATE_TEST_SUITE_P(ProducersConsumersCapacity, Stress,
                         testing::Combine(both_queues, testing::Values(1, 5, 8), testing::Values(1, 3, 8),
                                          testing::Values(1, 2, 10, 1024, 5000)),
                         (named<int, int, std::int32_t>([](int producers, int consumers, std::int32_t capacity) {
                             return std::to_string(producers) + "Producers_" + std::to_string(consumers) +
                                    "Consumers_Capacity" + std::to_string(capacity);
                         })));

class Create : public EachQueue<> {};
INSTANTIATE_TEST_SUITE_P(EachQueue, Create, both_queues, implementation_name);

TEST_P(Create, RefusesCapacityBelowOne) {
    for (std::int32_t capacity : {0, -1, -10, INT32_MIN}) {
        errno = 0;
        EXPECT_EQ(implementation().create(capacity), nullptr) << capacity;
        EXPECT_EQ(errno, EINVAL) << capacity;
    }
}

// Whichever allocation or semaphore set-up fails, pq_create returns null with that call's errno and
// leaves nothing allocated: each kind of call is made to fail at its first call, its second, and so
// on, until pq_create makes no more of them and succeeds.
TEST_P(Create, FailureLeavesNothingAllocated) {
    struct Case {
        const char *call;
        std::atomic<int> &fail_at;
        std::atomic<int> &calls;
        int expected_errno;
    };
    const Case cases[] = {
        {"malloc", fail_malloc_at, malloc_calls, ENOMEM},
        {"calloc", fail_calloc_at, calloc_calls, ENOMEM},
        {"sem_init", fail_sem_init_at, sem_init_calls, ENOSPC},
    };
    int allocation_failures = 0, semaphore_failures = 0;
    for (const auto &c : cases) {
        for (int failing = 1;; ++failing) {
            SCOPED_TRACE(testing::Message() << c.call << " call " << failing << " fails");
            ASSERT_LE(failing, 10) << "pq_create keeps making " << c.call << " calls";
            c.calls = 0;
            c.fail_at = failing;
            const int before = live_allocations;
            errno = 0;
            pqueue *queue = implementation().create(8);
            c.fail_at = 0;
            if (queue != nullptr) {
                EXPECT_LT(c.calls, failing) << "pq_create succeeded although a call failed";
                implementation().destroy(queue);
                EXPECT_EQ(live_allocations, before);
                break;
            }
            EXPECT_EQ(errno, c.expected_errno);
            EXPECT_EQ(live_allocations, before);
            (c.expected_errno == ENOMEM ? allocation_failures : semaphore_failures) += 1;
        }
    }
    EXPECT_GT(allocation_failures, 0) << "pq_create allocated nothing through malloc or calloc";
    EXPECT_GT(semaphore_failures, 0) << "pq_create set up no semaphore";
}

// Destroying a queue leaves nothing allocated, whatever it still holds.
class Destroy : public EachQueue<> {};
INSTANTIATE_TEST_SUITE_P(EachQueue, Destroy, both_queues, implementation_name);

TEST_P(Destroy, LeavesNothingAllocated) {
    implementation().destroy(nullptr);
    struct Case {
        const char *what;
        std::int32_t capacity;
        int puts, gets;
    };
    const Case cases[] = {
        {"empty", 5, 0, 0},   {"holding values", 5, 2, 0},   {"full", 5, 5, 0},
        {"wrapped", 5, 8, 6}, {"one slot, full", 1, 1, 0}, {"a thousand slots", 1000, 999, 0},
        {"five thousand slots, wrapped", 5000, 7000, 3000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const int before = live_allocations;
        pqueue *queue = implementation().create(c.capacity);
        ASSERT_NE(queue, nullptr);
        for (int i = 0; i < c.puts; ++i) {
            implementation().put(queue, i);
            if (i >= c.capacity - 1 && i - (c.capacity - 1) < c.gets) {
                EXPECT_EQ(implementation().get(queue), i - (c.capacity - 1));
            }
        }
        implementation().destroy(queue);
        EXPECT_EQ(live_allocations, before);
    }
}

// "5p1c_Capacity10_Bursts3_Pause20us": a name for a test of that run.
std::string bursty_name(const Bursty &run) {
    return std::to_string(run.producers) + "p" + std::to_string(run.consumers) + "c_Capacity" +
           std::to_string(run.capacity) + (run.burst < (1 << 30) ? "_Bursts" + std::to_string(run.burst) : "") +
           (run.pause.count() > 0 ? "_Pause" + std::to_string(run.pause.count()) + "us" : "");
}

// Pauses shorter and longer than a waiter spins: posts arrive while waiters spin, just as they give
// up, and while they sleep, with one waiter and with many on each side.
class WakeTiming : public EachQueue<Bursty> {};

TEST_P(WakeTiming, EveryValueOnceAndInProducerOrder) {
    const Bursty &run = std::get<1>(GetParam());
    const Queue queue(implementation(), run.capacity);
    run_bursty(run, queue);
}

INSTANTIATE_TEST_SUITE_P(ShapesAndPauses, WakeTiming,
                         testing::Combine(both_queues,
                                          testing::Values(Bursty{1, 1, 1, 3000, 7, std::chrono::microseconds(10)},
                                                          Bursty{1, 1, 10, 3000, 13, std::chrono::microseconds(30)},
                                                          Bursty{5, 1, 10, 600, 3, std::chrono::microseconds(20)},
                                                          Bursty{1, 5, 2, 3000, 5, std::chrono::microseconds(40)},
                                                          Bursty{8, 8, 1, 300, 2, std::chrono::microseconds(15)},
                                                          Bursty{8, 8, 4, 300, 9, std::chrono::microseconds(100)},
                                                          Bursty{16, 16, 3, 200, 4, std::chrono::microseconds(25)})),
                         named<Bursty>(bursty_name));

// Every thread of a run on one CPU: threads are preempted while they hold a side's lock, between
// counting a post and making it, and while they spin, and a waiter gets anywhere only by giving the
// CPU up (its spin ends, the lock's waiters sleep when nobody takes it). Everything must arrive.
class OneCpu : public EachQueue<Bursty> {};

TEST_P(OneCpu, EveryValueOnceAndInProducerOrder) {
    const Bursty &run = std::get<1>(GetParam());
    const OnOneCpu pinned; // the threads run_bursty starts inherit it
    const Queue queue(implementation(), run.capacity);
    run_bursty(run, queue);
}

// Bursts longer than any run: no pauses, only preemption.
INSTANTIATE_TEST_SUITE_P(Shapes, OneCpu,
                         testing::Combine(both_queues,
                                          testing::Values(Bursty{1, 1, 1, 20000, 1 << 30, std::chrono::microseconds(0)},
                                                          Bursty{5, 1, 10, 4000, 1 << 30, std::chrono::microseconds(0)},
                                                          Bursty{4, 4, 10, 5000, 1 << 30, std::chrono::microseconds(0)},
                                                          Bursty{8, 8, 1, 2000, 1 << 30, std::chrono::microseconds(0)})),
                         named<Bursty>(bursty_name));

// A signal whose handler is installed without SA_RESTART ends a sem_wait early (EINTR), without a
// post. The waiter must test again and wait again: nothing lost, nobody left waiting.
// While it lives, SIGUSR1 has a handler installed without SA_RESTART, and the counts of waits ended
// early start from 0.
class SignalsEndWaits {
  public:
    SignalsEndWaits() {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0; // no SA_RESTART
        if (sigaction(SIGUSR1, &action, &previous_) != 0) {
            std::abort();
        }
        early_ends = 0;
        ended_by_signal = 0;
        wait_calls = 0; // with end_every_other_wait_early, the first wait ends early
    }
    SignalsEndWaits(const SignalsEndWaits &) = delete;
    SignalsEndWaits &operator=(const SignalsEndWaits &) = delete;
    ~SignalsEndWaits() {
        end_every_other_wait_early = false;
        sigaction(SIGUSR1, &previous_, nullptr);
    }

  private:
    struct sigaction previous_ {};
};

void signal_each(const std::vector<std::thread> &threads) {
    for (const auto &t : threads) {
        pthread_kill(const_cast<std::thread &>(t).native_handle(), SIGUSR1);
    }
}

void signal_all(const std::vector<std::thread> &threads) {
    signal_each(threads);
    std::this_thread::sleep_for(std::chrono::microseconds(100));
}

// Signals every thread as soon as one of them is asleep in sem_wait, where a signal ends its wait
// early; after a millisecond without a sleeper, signals them all the same (a signal that finds a
// thread spinning or waiting for a lock must do no harm either).
void signal_all_when_one_sleeps(const std::vector<std::thread> &threads) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
    while (in_sem_wait == 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    signal_all(threads);
}

// Signals each of the team's `waiters` threads whenever all of them sleep in sem_wait, until
// signals have ended `ends` waits early (or a thread got through, which the caller checks).
void signal_while_all_sleep(const Team &team, int waiters, int ends) {
    wait_for([&] {
        if (in_sem_wait == waiters) {
            signal_each(team.threads());
        }
        return ended_by_signal >= ends || team.done() > 0;
    }, "signals end the waits early again and again");
}

class EarlyEnds : public EachQueue<> {
    SignalsEndWaits signals_;
};
INSTANTIATE_TEST_SUITE_P(EachQueue, EarlyEnds, both_queues, implementation_name);

// Producers asleep on a full queue, then consumers asleep on an empty one, are hit by signals until
// many of their waits have ended early; none may get through, and all must be released after.
TEST_P(EarlyEnds, SignalledWaitersStayBlockedThenAllComplete) {
    constexpr int each = 4;
    const Queue queue(implementation(), 2);
    queue.put(-1);
    queue.put(-2);
    Team producers;
    for (int p = 0; p < each; ++p) {
        producers.start([&, p] { queue.put(p); });
    }
    wait_for([&] {
        signal_all(producers.threads());
        return early_ends >= 4 * each || producers.done() > 0;
    }, "signals end the producers' waits early");
    EXPECT_EQ(producers.done(), 0) << "a put went into a full queue";

    std::vector<std::int32_t> got;
    for (int i = 0; i < 2 + each; ++i) {
        got.push_back(queue.get());
        signal_all(producers.threads());
    }
    wait_for([&] {
        signal_all(producers.threads());
        return producers.done() == each;
    }, "every producer completes");
    producers.join("every producer completes");
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::int32_t>{-2, -1, 0, 1, 2, 3}));

    early_ends = 0;
    Team consumers;
    std::vector<std::int32_t> taken(each, -1);
    for (int c = 0; c < each; ++c) {
        consumers.start([&, c] { taken[static_cast<std::size_t>(c)] = queue.get(); });
    }
    wait_for([&] {
        signal_all(consumers.threads());
        return early_ends >= 4 * each || consumers.done() > 0;
    }, "signals end the consumers' waits early");
    EXPECT_EQ(consumers.done(), 0) << "a get came out of an empty queue";
    for (int i = 0; i < each; ++i) {
        queue.put(10 + i);
        signal_all(consumers.threads());
    }
    wait_for([&] {
        signal_all(consumers.threads());
        return consumers.done() == each;
    }, "every consumer completes");
    consumers.join("every consumer completes");
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(taken, (std::vector<std::int32_t>{10, 11, 12, 13}));
}

// Signals only while the waiters must stay blocked, then a release with no signal at all: a wait
// that a signal ended counts no post taken, so the posts of the release (one transition, then a
// pass-on from each waiter that completes to the next) reach every waiter. Were an ended wait
// counted as a post, the waiters' count of posts on their way would fall below what is there, no
// pass-on would be made, and all but one waiter would stay asleep with values (or room) waiting.
enum class Blocked { consumers_on_empty, producers_on_full };

void PrintTo(Blocked blocked, std::ostream *out) {
    *out << (blocked == Blocked::consumers_on_empty ? "consumers on an empty queue" : "producers on a full queue");
}

class EarlyEndsThenQuietRelease : public EachQueue<Blocked> {
    SignalsEndWaits signals_;
};

TEST_P(EarlyEndsThenQuietRelease, NoneGetsThroughThenEachCompletesOnce) {
    constexpr int waiters = 3;
    constexpr std::int32_t capacity = 4;
    constexpr int signalled_ends = 30;
    const bool consumers = std::get<1>(GetParam()) == Blocked::consumers_on_empty;
    const Queue queue(implementation(), capacity);
    if (!consumers) {
        for (std::int32_t i = 0; i < capacity; ++i) {
            queue.put(100 + i);
        }
    }
    std::vector<std::int32_t> got(waiters, -1);
    Team team;
    for (int w = 0; w < waiters; ++w) {
        team.start([&, w] {
            if (consumers) {
                got[static_cast<std::size_t>(w)] = queue.get();
            } else {
                queue.put(w);
            }
        });
    }
    wait_asleep(waiters, "every waiter sleeps");
    signal_while_all_sleep(team, waiters, signalled_ends);
    EXPECT_EQ(team.done(), 0) << "a waiter got through: " << (consumers ? "a value was invented" : "a put overfilled");
    wait_asleep(waiters, "every waiter sleeps again after the signals");
    EXPECT_TRUE(stays_false([&] { return team.done() > 0; })) << "a waiter got through after the signals";

    // The release, in one burst: a value (or a slot) for each waiter.
    std::vector<std::int32_t> taken_by_test;
    for (int i = 0; i < waiters; ++i) {
        if (consumers) {
            queue.put(10 + i);
        } else {
            taken_by_test.push_back(queue.get());
        }
    }
    const bool all_released = team.all_done_within(std::chrono::milliseconds(10'000));
    EXPECT_TRUE(all_released) << "10 s after a release without signals, " << team.done() << " of " << waiters
                              << " waiters had completed: a wait ended by a signal was counted as a post, or a"
                              << " waiter that completed passed no wake-up on";
    if (!all_released) {
        // Signals end the stranded waits, and each re-test finds what it waits for.
        wait_for([&] {
            signal_all(team.threads());
            return team.done() == waiters;
        }, "signals rescue the stranded waiters");
    }
    team.join("every waiter completes");
    if (consumers) {
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (std::vector<std::int32_t>{10, 11, 12}));
    } else {
        for (std::int32_t i = 0; i < capacity; ++i) {
            taken_by_test.push_back(queue.get());
        }
        EXPECT_EQ(std::vector<std::int32_t>(taken_by_test.begin(), taken_by_test.begin() + capacity),
                  (std::vector<std::int32_t>{100, 101, 102, 103}));
        std::sort(taken_by_test.begin() + capacity, taken_by_test.end());
        EXPECT_EQ(std::vector<std::int32_t>(taken_by_test.begin() + capacity, taken_by_test.end()),
                  (std::vector<std::int32_t>{0, 1, 2}));
    }
}

INSTANTIATE_TEST_SUITE_P(Waiters, EarlyEndsThenQuietRelease,
                         testing::Combine(both_queues,
                                          testing::Values(Blocked::consumers_on_empty, Blocked::producers_on_full)),
                         named<Blocked>([](Blocked blocked) {
                             return std::string(blocked == Blocked::consumers_on_empty ? "ConsumersOnEmpty"
                                                                                      : "ProducersOnFull");
                         }));

// Posts that nobody takes stay few: no post is counted for a side while 16 are counted for it
// (the textbook queue's bound; the fast queue keeps a tighter one, 1), whatever came before. A wait
// that a signal ended counts no post taken, so signals leave the count as it was; and a pass-on is
// made only while no post is on its way. Were either counted wrong, posts would pile up past the
// bound.
constexpr int stale_bound = 16;

class StalePosts : public EachQueue<> {
    SignalsEndWaits signals_;
};
INSTANTIATE_TEST_SUITE_P(EachQueue, StalePosts, both_queues, implementation_name);

TEST_P(StalePosts, StayFewAfterWaitsThatSignalsEnded) {
    constexpr int waiters = 3;
    constexpr int signalled_ends = 40;
    const Queue queue(implementation(), 4);
    Team team;
    for (int w = 0; w < waiters; ++w) {
        team.start([&] { queue.get(); });
    }
    wait_asleep(waiters, "every consumer sleeps on the empty queue");
    signal_while_all_sleep(team, waiters, signalled_ends);
    for (int i = 0; i < waiters; ++i) {
        queue.put(i);
    }
    team.join("every consumer gets a value");
    // Transitions that nobody waits for, each from empty to one value and back.
    for (int i = 0; i < 2 * (stale_bound + signalled_ends); ++i) {
        queue.put(i);
        EXPECT_EQ(queue.get(), i);
    }
    EXPECT_LE(queue.most_untaken_posts(), stale_bound);
}

// Many producers and consumers that wait, spin, sleep and wake in every order, passing wake-ups on
// to each other; the semaphores are sampled all through the run.
TEST_P(StalePosts, StayFewWithManyWaitersPassingWakeupsOn) {
    for (const Bursty &run : {Bursty{8, 2, 10, 1000, 9, std::chrono::microseconds(100)},
                              Bursty{16, 16, 3, 500, 4, std::chrono::microseconds(25)}}) {
        SCOPED_TRACE(bursty_name(run));
        const Queue queue(implementation(), run.capacity);
        int most_seen = 0;
        run_bursty(run, queue, [&](const std::vector<std::thread> &) {
            most_seen = std::max(most_seen, queue.most_untaken_posts());
        });
        EXPECT_LE(std::max(most_seen, queue.most_untaken_posts()), stale_bound);
    }
}

// Values flowing in bursts while every thread is signalled again and again, and while every other
// wait ends early without any signal. A signal ends a wait early only if it comes while its thread
// sleeps in sem_wait, and even one sent when a thread is known to be there may come just before
// the thread sleeps or just after a post woke it: the whole run, each one checked in full, is
// repeated until a signal has ended a wait early.
class EarlyEndsDuringTransfer : public EachQueue<Bursty, bool> {
    SignalsEndWaits signals_;
};

TEST_P(EarlyEndsDuringTransfer, EveryValueOnceAndInProducerOrder) {
    const auto &[implementation, run, every_other] = GetParam();
    constexpr int most_runs = 50;
    end_every_other_wait_early = every_other;
    int runs = 0;
    while (ended_by_signal == 0 && runs < most_runs) {
        ++runs;
        SCOPED_TRACE(runs);
        const Queue queue(*implementation, run.capacity);
        run_bursty(run, queue, signal_all_when_one_sleeps);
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
                         testing::Combine(both_queues,
                                          testing::Values(Bursty{1, 1, 1, 2000, 5, std::chrono::microseconds(50)},
                                                          Bursty{5, 1, 10, 400, 3, std::chrono::microseconds(100)},
                                                          Bursty{4, 4, 2, 400, 4, std::chrono::microseconds(60)}),
                                          testing::Bool()),
                         (named<Bursty, bool>([](const Bursty &run, bool every_other) {
                             return bursty_name(run) + (every_other ? "_EveryOtherWaitEnded" : "");
                         })));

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

class IdleQueue : public EachQueue<> {};
INSTANTIATE_TEST_SUITE_P(EachQueue, IdleQueue, both_queues, implementation_name);

TEST_P(IdleQueue, WaitersSoonStopUsingCpu) {
    constexpr int each = 3;
    const Queue empty(implementation(), 2);
    const Queue full(implementation(), 2);
    full.put(0);
    full.put(0);
    Team waiters;
    for (int i = 0; i < each; ++i) {
        waiters.start([&] { empty.get(); });
        waiters.start([&] { full.put(1); });
    }
    wait_for([&] {
        const double before = cpu_seconds_of(waiters.threads());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return cpu_seconds_of(waiters.threads()) - before < 0.001;
    }, "the waiters use under 1 ms of CPU in 200 ms");
    EXPECT_EQ(waiters.done(), 0);
    for (int i = 0; i < each; ++i) {
        empty.put(1);
        full.get();
    }
    waiters.join("every waiter is released");
}

} // namespace

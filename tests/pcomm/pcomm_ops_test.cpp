// The fast queue's operations beyond the four that wait as long as it takes, as pcomm.h states
// them: pq_try_put and pq_try_get, which never wait; pq_put_until and pq_get_until, which wait
// until a deadline; and pq_close, with what every operation does on a closed queue. Then the races:
// close while threads wait, a timed get whose deadline comes just as a value does, and runs that mix
// every operation. The textbook queue has none of these.
#include "one_cpu.h"
#include "pcomm.h"
#include "pcomm_internal.h"
#include "pcomm_test_support.h"
#include "waiting.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <gtest/gtest.h>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <pthread.h>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace pcomm_test;

bool has_come(const timespec &deadline) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

const timespec far_deadline() { return from_now(std::chrono::seconds(60)); }

// Never waits: capacity puts are taken, the next is refused as full; the values come back in order,
// and the next get is refused as empty, leaving its output alone. For each capacity n.
TEST(Try, FillsToCapacityThenFullDrainsThenEmpty) {
    for (std::int32_t capacity : {1, 2, 3, 10}) {
        SCOPED_TRACE(capacity);
        const Queue queue(fast_queue, capacity);
        std::int32_t got = -7;
        EXPECT_EQ(pq_try_get(queue.handle(), &got), PQ_EMPTY);
        EXPECT_EQ(got, -7);
        for (std::int32_t i = 0; i < capacity; ++i) {
            EXPECT_EQ(pq_try_put(queue.handle(), 100 + i), PQ_OK);
        }
        EXPECT_EQ(pq_try_put(queue.handle(), -1), PQ_FULL);
        for (std::int32_t i = 0; i < capacity; ++i) {
            EXPECT_EQ(pq_try_get(queue.handle(), &got), PQ_OK);
            EXPECT_EQ(got, 100 + i);
        }
        got = -7;
        EXPECT_EQ(pq_try_get(queue.handle(), &got), PQ_EMPTY);
        EXPECT_EQ(got, -7);
    }
}

// A try that succeeds wakes a waiter of the other side, as a put or get does.
TEST(Try, WakesASleeperOfTheOtherSide) {
    const Queue queue(fast_queue, 1);
    std::int32_t got = -1;
    {
        Background get([&] { got = queue.get(); });
        wait_asleep(1, "the get sleeps on the empty queue");
        EXPECT_EQ(pq_try_put(queue.handle(), 5), PQ_OK);
        get.wait_done("the get is released by a try_put");
    }
    EXPECT_EQ(got, 5);
    queue.put(6);
    Background put([&] { queue.put(7); });
    wait_asleep(1, "the put sleeps on the full queue");
    EXPECT_EQ(pq_try_get(queue.handle(), &got), PQ_OK);
    EXPECT_EQ(got, 6);
    put.wait_done("the put is released by a try_get");
    EXPECT_EQ(queue.get(), 7);
}

// A deadline that has passed: an operation that can complete does; one that would wait times out
// at once. Deadlines long past, just past, and the clock's zero.
TEST(Until, DeadlineInThePastCompletesOrTimesOutAtOnce) {
    const timespec deadlines[] = {timespec{0, 0}, from_now(-std::chrono::seconds(5)),
                                  from_now(-std::chrono::nanoseconds(1))};
    for (const timespec &deadline : deadlines) {
        SCOPED_TRACE(testing::Message() << deadline.tv_sec << " s " << deadline.tv_nsec << " ns");
        const Queue queue(fast_queue, 2);
        std::int32_t got = -7;
        EXPECT_EQ(pq_get_until(queue.handle(), &got, &deadline), PQ_TIMED_OUT);
        EXPECT_EQ(got, -7);
        EXPECT_EQ(pq_put_until(queue.handle(), 1, &deadline), PQ_OK);
        EXPECT_EQ(pq_put_until(queue.handle(), 2, &deadline), PQ_OK);
        EXPECT_EQ(pq_put_until(queue.handle(), 3, &deadline), PQ_TIMED_OUT);
        EXPECT_EQ(pq_get_until(queue.handle(), &got, &deadline), PQ_OK);
        EXPECT_EQ(got, 1);
        EXPECT_EQ(queue.get(), 2);
    }
}

// A timed wait that nothing ends returns PQ_TIMED_OUT, not before its deadline, having put (got)
// nothing; the queue works on as before.
TEST(Until, WaitsUntilTheDeadlineThenTimesOut) {
    struct Case {
        const char *what;
        std::int32_t prefill;
        bool put;
    };
    const Case cases[] = {{"get on an empty queue", 0, false}, {"put on a full queue", 2, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Queue queue(fast_queue, 2);
        for (std::int32_t i = 0; i < c.prefill; ++i) {
            queue.put(i);
        }
        const timespec deadline = from_now(std::chrono::milliseconds(50));
        std::int32_t got = -7;
        const pq_status status =
            c.put ? pq_put_until(queue.handle(), 99, &deadline) : pq_get_until(queue.handle(), &got, &deadline);
        EXPECT_TRUE(has_come(deadline)) << "returned before its deadline";
        EXPECT_EQ(status, PQ_TIMED_OUT);
        EXPECT_EQ(got, -7);
        for (std::int32_t i = 0; i < c.prefill; ++i) {
            EXPECT_EQ(queue.get(), i) << "a timed-out put changed the queue";
        }
        queue.put(42);
        EXPECT_EQ(queue.get(), 42);
    }
}

// A timed wait ended by the other side long before its deadline completes.
TEST(Until, WokenBeforeTheDeadline) {
    const Queue queue(fast_queue, 1);
    std::int32_t got = -1;
    pq_status status = PQ_TIMED_OUT;
    {
        Background get([&] {
            const timespec deadline = far_deadline();
            status = pq_get_until(queue.handle(), &got, &deadline);
        });
        wait_asleep(1, "the timed get sleeps");
        queue.put(3);
        get.wait_done("the timed get is released by a put");
    }
    EXPECT_EQ(status, PQ_OK);
    EXPECT_EQ(got, 3);
    queue.put(4);
    Background put([&] {
        const timespec deadline = far_deadline();
        status = pq_put_until(queue.handle(), 5, &deadline);
    });
    wait_asleep(1, "the timed put sleeps");
    EXPECT_EQ(queue.get(), 4);
    put.wait_done("the timed put is released by a get");
    EXPECT_EQ(status, PQ_OK);
    EXPECT_EQ(queue.get(), 5);
}

// A value arrives at the very moment a timed get's deadline comes, while an untimed get waits
// beside it. Either the timed get takes the value, or it times out and the value goes to the
// untimed one: a timed get that gives up must not take the post with it. Many rounds, the put
// made from 160 us before the deadline to 40 us after it (the timed get starts late, so both
// outcomes come up).
TEST(Until, TimedGetWokenAtItsDeadlineLosesNoPost) {
    constexpr int rounds = 300;
    const Queue queue(fast_queue, 1);
    int timed_got = 0, timed_out = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        std::int32_t untimed = -1;
        Background other([&] { untimed = queue.get(); });
        wait_asleep(1, "the untimed get sleeps");
        const timespec deadline = from_now(std::chrono::microseconds(300));
        std::int32_t got = -1;
        pq_status status = PQ_CLOSED;
        Background timed([&] { status = pq_get_until(queue.handle(), &got, &deadline); });
        const timespec put_at = from_now(std::chrono::microseconds(300 + (round % 11 - 8) * 20));
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &put_at, nullptr);
        queue.put(round);
        timed.wait_done("the timed get returns");
        if (status == PQ_OK) {
            ++timed_got;
            EXPECT_EQ(got, round);
            EXPECT_TRUE(stays_false([&] { return other.done(); }, std::chrono::milliseconds(2)))
                << "the untimed get got a value that was taken already";
            queue.put(-2);
            other.wait_done("the untimed get is released by the next put");
            EXPECT_EQ(untimed, -2);
        } else {
            ++timed_out;
            EXPECT_EQ(status, PQ_TIMED_OUT);
            other.wait_done("the untimed get takes the value the timed one left");
            EXPECT_EQ(untimed, round);
        }
    }
    RecordProperty("timed_got", timed_got);
    RecordProperty("timed_out", timed_out);
}

// Deadlines far from now, anywhere in time_t's range: nanoseconds from now to them overflow a
// signed 64-bit count (292 years) where time_t has 64 bits. 10^10 s is a common way to say "no
// limit"; where time_t has 32 bits, its largest stands for it. Each with tv_nsec at both bounds.
constexpr time_t latest = std::numeric_limits<time_t>::max();
constexpr time_t earliest = std::numeric_limits<time_t>::min();
constexpr time_t ten_billion = static_cast<time_t>(std::min<std::int64_t>(10'000'000'000, latest));

std::vector<timespec> at_both_nanosecond_bounds(std::initializer_list<time_t> seconds) {
    std::vector<timespec> deadlines;
    for (const time_t s : seconds) {
        deadlines.push_back(timespec{s, 0});
        deadlines.push_back(timespec{s, 999'999'999});
    }
    return deadlines;
}

// A timed put on a full queue or a timed get on an empty one, and how the other side ends it.
struct TimedWait {
    const char *what;
    bool put;
};
constexpr TimedWait timed_waits[] = {{"get on an empty queue", false}, {"put on a full queue", true}};

// A queue of one slot, made full for a put; the wait's status and what it got.
struct TimedWaitRun {
    explicit TimedWaitRun(const TimedWait &wait) : wait(wait) {
        if (wait.put) {
            queue.put(1);
        }
    }
    void run(const timespec &deadline) {
        status = wait.put ? pq_put_until(queue.handle(), 2, &deadline) : pq_get_until(queue.handle(), &got, &deadline);
    }
    const TimedWait &wait;
    const Queue queue{fast_queue, 1};
    std::atomic<pq_status> status{PQ_CLOSED};
    std::int32_t got = -7;
};

std::string describe(const timespec &deadline) {
    return std::to_string(deadline.tv_sec) + " s " + std::to_string(deadline.tv_nsec) + " ns";
}

// A deadline long past gives up at once, without a sleep, as one just past does: PQ_TIMED_OUT,
// nothing put or got. The call runs on a thread of its own, so that a wait that never gives up
// fails the test instead of hanging it.
TEST(FarDeadline, PastTimesOutAtOnce) {
    std::vector<timespec> deadlines = at_both_nanosecond_bounds({earliest, earliest + 1, -ten_billion, -1});
    deadlines.push_back(from_now(-std::chrono::nanoseconds(1)));
    for (const TimedWait &wait : timed_waits) {
        for (const timespec &deadline : deadlines) {
            SCOPED_TRACE(testing::Message() << wait.what << ", deadline " << describe(deadline));
            TimedWaitRun run(wait);
            const unsigned sleeps = timed_sleeps;
            {
                Background call([&] { run.run(deadline); });
                call.wait_done("the wait with a deadline long past gives up");
            }
            EXPECT_EQ(run.status, PQ_TIMED_OUT);
            EXPECT_EQ(timed_sleeps, sleeps) << "it slept before it gave up";
            EXPECT_EQ(run.got, -7);
            if (wait.put) {
                EXPECT_EQ(run.queue.get(), 1) << "the timed-out put changed the queue";
            }
        }
    }
}

// A deadline far ahead waits as long as it takes: it is still waiting after a short window, asleep
// on its semaphore and not waking again and again (a sleep that the kernel refused would end at
// once, and the wait would spin on them), and it completes once the other side makes room (puts a
// value).
TEST(FarDeadline, FutureSleepsUntilTheOtherSideEndsIt) {
    const std::vector<timespec> deadlines = at_both_nanosecond_bounds({latest, latest - 1, ten_billion});
    for (const TimedWait &wait : timed_waits) {
        for (const timespec &deadline : deadlines) {
            SCOPED_TRACE(testing::Message() << wait.what << ", deadline " << describe(deadline));
            TimedWaitRun run(wait);
            Background call([&] { run.run(deadline); });
            ASSERT_TRUE(call.stays_blocked()) << "gave up with " << run.status << " long before its deadline";
            wait_asleep(1, "the wait with a deadline far ahead sleeps");
            const unsigned sleeps = timed_sleeps;
            EXPECT_TRUE(stays_false([&] { return timed_sleeps != sleeps; })) << "its sleep ends again and again";
            if (wait.put) {
                EXPECT_EQ(run.queue.get(), 1);
            } else {
                run.queue.put(5);
            }
            call.wait_done("the wait is ended by the other side");
            EXPECT_EQ(run.status, PQ_OK);
            EXPECT_EQ(wait.put ? run.queue.get() : run.got, wait.put ? 2 : 5);
        }
    }
}

// What each operation does on a closed queue, empty or holding values: puts fail at once (pq_put
// drops its value), gets return the values held, then fail (pq_get returns 0); closing again does
// nothing.
TEST(Close, PutsFailGetsDrainThenFail) {
    for (std::int32_t held : {0, 1, 3}) {
        SCOPED_TRACE(testing::Message() << held << " values held");
        const Queue queue(fast_queue, 3);
        for (std::int32_t i = 0; i < held; ++i) {
            queue.put(10 + i);
        }
        pq_close(queue.handle());
        const timespec past{0, 0};
        const timespec far = far_deadline();
        EXPECT_EQ(pq_try_put(queue.handle(), 1), PQ_CLOSED);
        EXPECT_EQ(pq_put_until(queue.handle(), 2, &past), PQ_CLOSED);
        EXPECT_EQ(pq_put_until(queue.handle(), 3, &far), PQ_CLOSED);
        queue.put(4);
        pq_close(queue.handle());
        std::int32_t got = -1;
        for (std::int32_t i = 0; i < held; ++i) {
            switch (i % 3) { // each form of get once
            case 0:
                ASSERT_EQ(pq_try_get(queue.handle(), &got), PQ_OK);
                break;
            case 1:
                ASSERT_EQ(pq_get_until(queue.handle(), &got, &past), PQ_OK);
                break;
            default:
                got = queue.get();
            }
            EXPECT_EQ(got, 10 + i);
        }
        got = -7;
        EXPECT_EQ(pq_try_get(queue.handle(), &got), PQ_CLOSED);
        EXPECT_EQ(pq_get_until(queue.handle(), &got, &past), PQ_CLOSED);
        EXPECT_EQ(pq_get_until(queue.handle(), &got, &far), PQ_CLOSED);
        EXPECT_EQ(got, -7);
        EXPECT_EQ(queue.get(), 0);
    }
}

// Threads asleep in a put on a full queue, or in a get on an empty one, in each form that waits;
// pq_close releases every one of them with PQ_CLOSED, and the values held are still got. On one CPU
// and on all.
struct Waiters {
    bool producers;
    bool timed;
    int threads;
    bool one_cpu;
};

void PrintTo(const Waiters &w, std::ostream *out) {
    *out << w.threads << (w.timed ? " timed " : " ") << (w.producers ? "producers" : "consumers")
         << (w.one_cpu ? " on one CPU" : "");
}

class CloseReleases : public testing::TestWithParam<Waiters> {};

TEST_P(CloseReleases, EveryWaiterWithClosed) {
    const Waiters w = GetParam();
    std::optional<OnOneCpu> pinned;
    if (w.one_cpu) {
        pinned.emplace();
    }
    constexpr std::int32_t capacity = 2;
    const Queue queue(fast_queue, capacity);
    if (w.producers) {
        for (std::int32_t i = 0; i < capacity; ++i) {
            queue.put(i);
        }
    }
    std::vector<pq_status> status(static_cast<std::size_t>(w.threads), PQ_OK);
    std::vector<std::int32_t> got(static_cast<std::size_t>(w.threads), -7);
    Team team;
    for (int t = 0; t < w.threads; ++t) {
        team.start([&, t] {
            const auto i = static_cast<std::size_t>(t);
            const timespec deadline = far_deadline();
            if (w.producers && w.timed) {
                status[i] = pq_put_until(queue.handle(), 100 + t, &deadline);
            } else if (w.producers) {
                queue.put(100 + t);
                status[i] = PQ_CLOSED; // pq_put says nothing: returning is all it can show
            } else if (w.timed) {
                status[i] = pq_get_until(queue.handle(), &got[i], &deadline);
            } else {
                got[i] = queue.get();
                status[i] = PQ_CLOSED;
            }
        });
    }
    wait_asleep(w.threads, "every waiter sleeps");
    EXPECT_EQ(team.done(), 0);
    pq_close(queue.handle());
    team.join("pq_close releases every waiter");
    for (int t = 0; t < w.threads; ++t) {
        EXPECT_EQ(status[static_cast<std::size_t>(t)], PQ_CLOSED) << t;
        EXPECT_EQ(got[static_cast<std::size_t>(t)], w.producers ? -7 : (w.timed ? -7 : 0)) << t;
    }
    for (std::int32_t i = 0; i < (w.producers ? capacity : 0); ++i) {
        EXPECT_EQ(queue.get(), i) << "a value held at the close was lost";
    }
    std::int32_t last = -7;
    EXPECT_EQ(pq_try_get(queue.handle(), &last), PQ_CLOSED) << "a put went through after the close: " << last;
}

std::vector<Waiters> waiter_cases() {
    std::vector<Waiters> cases;
    for (bool producers : {false, true}) {
        for (bool timed : {false, true}) {
            for (int threads : {1, 3, 8}) {
                for (bool one_cpu : {false, true}) {
                    cases.push_back({producers, timed, threads, one_cpu});
                }
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Waiters, CloseReleases, testing::ValuesIn(waiter_cases()),
                         [](const testing::TestParamInfo<Waiters> &info) {
                             const Waiters &w = info.param;
                             return std::to_string(w.threads) + (w.timed ? "Timed" : "") +
                                    (w.producers ? "Producers" : "Consumers") + (w.one_cpu ? "_OneCpu" : "");
                         });

// Runs that mix every operation. Producers put per_producer values each (producer * per_producer +
// step), each with a form picked at random: a waiting put, a try until it is taken, or a put with a
// deadline of up to 200 us, again until taken. Consumers get likewise, until the queue is closed
// and drained. The values are 32-bit, through the int32_t operations, or of 64 bytes or 4 KiB that
// carry their producer and step, through the sized ones (see Carrier). With `close_early`, the
// queue is closed while the producers are still at work (once a quarter of the values have
// arrived): a producer stops at its first PQ_CLOSED, and exactly the values it was told were put
// must arrive. Otherwise it is closed once every producer is done, and every value must arrive.
// Either way each once, and each producer's in the order put.
struct Mix {
    int producers, consumers;
    std::int32_t capacity;
    int per_producer;
    bool one_cpu;
    bool close_early;
    std::size_t value_size; // 0: 32-bit values, through the int32_t operations
};

void PrintTo(const Mix &m, std::ostream *out) {
    *out << m.producers << "p/" << m.consumers << "c cap " << m.capacity << (m.one_cpu ? " on one CPU" : "")
         << (m.close_early ? ", closed early" : "");
    if (m.value_size > 0) {
        *out << ", values of " << m.value_size << " bytes";
    }
}

// Between two tries: a short sleep, not a yield. Where other programs keep the CPU busy, a yield
// hands it to one of them for a whole time slice, again and again, while the thread that would make
// room (or a value) waits behind them; a sleeper is run again soon after its timer ends.
void pause_before_trying_again() { std::this_thread::sleep_for(std::chrono::microseconds(20)); }

// The three forms of a put or a get: waiting as long as it takes, trying, or with a deadline.
enum class Form { waiting, trying, timed };

// How the torture's values travel. Value `id` (producer * per_producer + step) goes either as the
// 32-bit id + 1 through the int32_t operations (so that pq_get's 0 means closed), or as
// `value_size` bytes through the sized ones: the producer and the step, then bytes made from both,
// which a get checks whole (a value torn by a put and a get at once, or mixed with another, fails).
struct Carrier {
    pqueue *queue;
    std::size_t value_size;
    int per_producer;

    std::vector<unsigned char> bytes_of(std::int32_t id) const {
        std::vector<unsigned char> bytes(value_size);
        const std::int32_t producer = id / per_producer, step = id % per_producer;
        std::memcpy(bytes.data(), &producer, sizeof producer);
        std::memcpy(bytes.data() + sizeof producer, &step, sizeof step);
        for (std::size_t i = 2 * sizeof(std::int32_t); i < value_size; ++i) {
            bytes[i] = static_cast<unsigned char>(static_cast<std::size_t>(producer) * 37 + static_cast<std::size_t>(step) * 11 + i);
        }
        return bytes;
    }
    // The id that `bytes` carry, or -1 if they are not whole.
    std::int32_t id_of(const std::vector<unsigned char> &bytes) const {
        std::int32_t producer = 0, step = 0;
        std::memcpy(&producer, bytes.data(), sizeof producer);
        std::memcpy(&step, bytes.data() + sizeof producer, sizeof step);
        const std::int32_t id = producer * per_producer + step;
        return producer >= 0 && step >= 0 && step < per_producer && bytes == bytes_of(id) ? id : -1;
    }

    // Waiting puts on a queue that may be closed before they are done go through pq_put_until,
    // since pq_put cannot say whether it put.
    pq_status put(Form form, std::int32_t id, const timespec &deadline, bool may_close) const {
        if (value_size == 0) {
            const std::int32_t carried = id + 1;
            switch (form) {
            case Form::waiting:
                if (!may_close) {
                    pq_put(queue, carried);
                    return PQ_OK;
                }
                return pq_put_until(queue, carried, &deadline);
            case Form::trying:
                return pq_try_put(queue, carried);
            default:
                return pq_put_until(queue, carried, &deadline);
            }
        }
        const std::vector<unsigned char> bytes = bytes_of(id);
        switch (form) {
        case Form::waiting:
            return pq_put_value(queue, bytes.data());
        case Form::trying:
            return pq_try_put_value(queue, bytes.data());
        default:
            return pq_put_value_until(queue, bytes.data(), &deadline);
        }
    }
    pq_status get(Form form, std::int32_t &id, const timespec &deadline) const {
        pq_status status = PQ_OK;
        if (value_size == 0) {
            std::int32_t carried = 0;
            switch (form) {
            case Form::waiting:
                carried = pq_get(queue);
                status = carried == 0 ? PQ_CLOSED : PQ_OK;
                break;
            case Form::trying:
                status = pq_try_get(queue, &carried);
                break;
            default:
                status = pq_get_until(queue, &carried, &deadline);
            }
            id = carried - 1;
            return status;
        }
        std::vector<unsigned char> bytes(value_size);
        switch (form) {
        case Form::waiting:
            status = pq_get_value(queue, bytes.data());
            break;
        case Form::trying:
            status = pq_try_get_value(queue, bytes.data());
            break;
        default:
            status = pq_get_value_until(queue, bytes.data(), &deadline);
        }
        if (status == PQ_OK) {
            id = id_of(bytes);
            EXPECT_GE(id, 0) << "a value arrived torn or mixed with another";
        }
        return status;
    }
};

class Torture : public testing::TestWithParam<Mix> {};

TEST_P(Torture, EveryValuePutArrivesOnceInProducerOrder) {
    const Mix m = GetParam();
    std::optional<OnOneCpu> pinned;
    if (m.one_cpu) {
        pinned.emplace();
    }
    const std::unique_ptr<pqueue, void (*)(pqueue *)> made(
        m.value_size == 0 ? pq_create(m.capacity) : pq_create_sized(m.capacity, m.value_size), pq_destroy);
    ASSERT_NE(made, nullptr);
    pqueue *const q = made.get();
    const Carrier carrier{q, m.value_size, m.per_producer};
    std::vector<int> put_count(static_cast<std::size_t>(m.producers), 0);
    std::vector<std::vector<std::int32_t>> received(static_cast<std::size_t>(m.consumers));
    std::atomic<int> producers_done{0}, arrived_so_far{0};
    Team team;
    for (int p = 0; p < m.producers; ++p) {
        team.start([&, p] {
            std::minstd_rand random(static_cast<unsigned>(p) + 1);
            int step = 0;
            for (; step < m.per_producer; ++step) {
                const auto form = static_cast<Form>(random() % 3);
                pq_status status = PQ_OK;
                do {
                    if (status == PQ_FULL) {
                        pause_before_trying_again();
                    }
                    const timespec deadline = form == Form::timed ? from_now(std::chrono::microseconds(random() % 200))
                                                                  : far_deadline();
                    status = carrier.put(form, p * m.per_producer + step, deadline, m.close_early);
                } while (status == PQ_FULL || status == PQ_TIMED_OUT);
                if (status != PQ_OK) {
                    EXPECT_EQ(status, PQ_CLOSED);
                    break;
                }
            }
            put_count[static_cast<std::size_t>(p)] = step;
            ++producers_done;
        });
    }
    for (int c = 0; c < m.consumers; ++c) {
        team.start([&, c] {
            std::minstd_rand random(static_cast<unsigned>(c) + 1000);
            auto &mine = received[static_cast<std::size_t>(c)];
            for (;;) {
                const auto form = static_cast<Form>(random() % 3);
                std::int32_t id = -1;
                pq_status status = PQ_OK;
                do {
                    if (status == PQ_EMPTY) {
                        pause_before_trying_again();
                    }
                    const timespec deadline = form == Form::timed ? from_now(std::chrono::microseconds(random() % 200))
                                                                  : far_deadline();
                    status = carrier.get(form, id, deadline);
                } while (status == PQ_EMPTY || status == PQ_TIMED_OUT);
                if (status != PQ_OK) {
                    EXPECT_EQ(status, PQ_CLOSED);
                    return;
                }
                mine.push_back(id);
                ++arrived_so_far;
            }
        });
    }
    if (m.close_early) {
        wait_for([&] { return arrived_so_far >= m.producers * m.per_producer / 4 || producers_done == m.producers; },
                 "a quarter of the values arrive");
    } else {
        wait_for([&] { return producers_done == m.producers; }, "every producer is done");
    }
    pq_close(q);
    team.join("every producer and consumer returns after the close");
    // Exactly the values put: each producer's first put_count steps.
    std::vector<std::vector<std::int32_t>> put_values(received);
    for (auto &values : put_values) {
        values.erase(std::remove_if(values.begin(), values.end(),
                                    [&](std::int32_t v) {
                                        return v >= 0 && v < m.producers * m.per_producer &&
                                               v % m.per_producer >= put_count[static_cast<std::size_t>(v / m.per_producer)];
                                    }),
                     values.end());
    }
    std::size_t arrived = 0, expected = 0;
    for (std::size_t c = 0; c < received.size(); ++c) {
        arrived += received[c].size();
        EXPECT_EQ(received[c].size(), put_values[c].size()) << "consumer " << c << " got values never put";
    }
    for (int n : put_count) {
        expected += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(arrived, expected);
    if (!m.close_early) {
        EXPECT_TRUE(each_value_once_in_producer_order(received, m.producers, m.per_producer));
    } else {
        // Values renumbered as if each producer had put only what it did put: the check then asks for
        // every one once, in order.
        std::vector<std::vector<std::int32_t>> renumbered(received.size());
        const int most = *std::max_element(put_count.begin(), put_count.end());
        for (std::size_t c = 0; c < received.size(); ++c) {
            for (auto v : received[c]) {
                const int p = v / m.per_producer, step = v % m.per_producer;
                renumbered[c].push_back(p * most + step);
            }
        }
        std::vector<std::vector<std::int32_t>> padding(1);
        for (int p = 0; p < m.producers; ++p) {
            for (int step = put_count[static_cast<std::size_t>(p)]; step < most; ++step) {
                padding[0].push_back(p * most + step); // the steps never put, so that each counts once
            }
        }
        renumbered.push_back(padding[0]);
        EXPECT_TRUE(each_value_once_in_producer_order(renumbered, m.producers, most));
        RecordProperty("values_put", static_cast<int>(expected));
    }
}

std::vector<Mix> mixes() {
    std::vector<Mix> cases;
    const Mix shapes[] = {{1, 1, 1, 20000}, {5, 1, 10, 4000}, {4, 4, 2, 5000}, {8, 8, 1, 2000}};
    // 32-bit values through the int32_t operations, and values of 64 bytes and 4 KiB through the
    // sized ones: fewer of these, which take longer to make, copy and check (under ThreadSanitizer,
    // on one CPU shared with other tests, 20,000 of them took past the wait's deadline).
    for (const std::size_t value_size : {std::size_t{0}, std::size_t{64}, std::size_t{4096}}) {
        for (const Mix &shape : shapes) {
            for (bool one_cpu : {false, true}) {
                for (bool close_early : {false, true}) {
                    Mix m = shape;
                    m.one_cpu = one_cpu;
                    m.close_early = close_early;
                    m.value_size = value_size;
                    if (value_size > 0) {
                        m.per_producer /= value_size > 64 ? 16 : 4;
                    }
                    cases.push_back(m);
                }
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Shapes, Torture, testing::ValuesIn(mixes()), [](const testing::TestParamInfo<Mix> &info) {
    const Mix &m = info.param;
    return std::to_string(m.producers) + "Producers_" + std::to_string(m.consumers) + "Consumers_Capacity" +
           std::to_string(m.capacity) + (m.one_cpu ? "_OneCpu" : "") + (m.close_early ? "_ClosedEarly" : "") +
           (m.value_size > 0 ? "_Values" + std::to_string(m.value_size) + "Bytes" : "");
});

} // namespace

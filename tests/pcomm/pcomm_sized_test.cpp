// The fast queue's values of any size, as pcomm.h and pcomm.hpp state them: pq_create_sized and its
// errors, each sized operation's main paths and errors with values of 1 byte, 64 bytes and 4 KiB,
// and pcomm::queue<T> over them. (The torture mix of every operation with such values is in
// pcomm_ops_test.cpp.)
#include "pcomm.h"
#include "pcomm.hpp"
#include "pcomm_test_support.h"
#include "waiting.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace {

using namespace pcomm_test;
using Bytes = std::vector<unsigned char>;

bool has_come(const timespec &deadline) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// Refusals, each with its errno and nothing left allocated: a capacity below one or a size of 0
// (EINVAL), and rings that no memory could hold (ENOMEM).
TEST(SizedCreate, RefusesWhatItCannotMake) {
    constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
    struct Case {
        std::int32_t capacity;
        std::size_t value_size;
        int expected_errno;
    };
    const Case cases[] = {{0, 64, EINVAL},       {-1, 1, EINVAL},
                          {INT32_MIN, 4096, EINVAL}, {4, 0, EINVAL},
                          {1, most, ENOMEM},     {2, most / 2, ENOMEM},
                          {INT32_MAX, most / 8, ENOMEM}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.capacity << " values of " << c.value_size << " bytes");
        const int before = live_allocations;
        errno = 0;
        EXPECT_EQ(pq_create_sized(c.capacity, c.value_size), nullptr);
        EXPECT_EQ(errno, c.expected_errno);
        EXPECT_EQ(live_allocations, before);
    }
}

TEST(SizedCreate, ValueSizeIsTheOneMadeWith) {
    for (const std::size_t size : {std::size_t{1}, std::size_t{4}, std::size_t{64}, std::size_t{4096}}) {
        pqueue *queue = pq_create_sized(3, size);
        ASSERT_NE(queue, nullptr);
        EXPECT_EQ(pq_value_size(queue), size);
        pq_destroy(queue);
    }
    pqueue *queue = pq_create(3);
    ASSERT_NE(queue, nullptr);
    EXPECT_EQ(pq_value_size(queue), sizeof(std::int32_t));
    pq_destroy(queue);
}

// A sized queue made for one test, destroyed after it; and values whose every byte tells which
// value it is (for 1-byte values, the number itself).
class Sized : public testing::TestWithParam<std::size_t> {
  protected:
    std::size_t size() const { return GetParam(); }
    Bytes value(int number) const {
        Bytes bytes(size());
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<unsigned char>(static_cast<std::size_t>(number) * 29 + i * 7 + 1);
        }
        return bytes;
    }
    // What a failed get must leave alone.
    Bytes untouched() const { return Bytes(size(), 0xEE); }
    std::unique_ptr<pqueue, void (*)(pqueue *)> make(std::int32_t capacity) const {
        std::unique_ptr<pqueue, void (*)(pqueue *)> queue(pq_create_sized(capacity, size()), pq_destroy);
        if (queue == nullptr) {
            std::abort();
        }
        return queue;
    }
};

INSTANTIATE_TEST_SUITE_P(ValueSizes, Sized, testing::Values(1, 64, 4096),
                         [](const testing::TestParamInfo<std::size_t> &info) {
                             return std::to_string(info.param) + "Bytes";
                         });

// Never waits: capacity puts are taken, the next is refused as full; the values come back whole and
// in order, and the next get is refused as empty, leaving its output alone. Through the wrap of the
// ring, twice over.
TEST_P(Sized, TryFillsToCapacityThenFullDrainsThenEmpty) {
    constexpr std::int32_t capacity = 3;
    const auto queue = make(capacity);
    Bytes got = untouched();
    EXPECT_EQ(pq_try_get_value(queue.get(), got.data()), PQ_EMPTY);
    EXPECT_EQ(got, untouched());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        for (int i = 0; i < capacity; ++i) {
            EXPECT_EQ(pq_try_put_value(queue.get(), value(10 * round + i).data()), PQ_OK);
        }
        EXPECT_EQ(pq_try_put_value(queue.get(), value(99).data()), PQ_FULL);
        for (int i = 0; i < capacity; ++i) {
            ASSERT_EQ(pq_try_get_value(queue.get(), got.data()), PQ_OK);
            EXPECT_EQ(got, value(10 * round + i));
        }
        got = untouched();
        EXPECT_EQ(pq_try_get_value(queue.get(), got.data()), PQ_EMPTY);
        EXPECT_EQ(got, untouched());
    }
}

// A get waits on an empty queue until a put; a put waits on a full one until a get.
TEST_P(Sized, WaitingPutAndGetWaitForTheOtherSide) {
    const auto queue = make(1);
    Bytes got = untouched();
    pq_status status = PQ_CLOSED;
    {
        Background get([&] { status = pq_get_value(queue.get(), got.data()); });
        wait_asleep(1, "the get sleeps on the empty queue");
        EXPECT_TRUE(get.stays_blocked());
        EXPECT_EQ(pq_put_value(queue.get(), value(1).data()), PQ_OK);
        get.wait_done("the get is released by the put");
    }
    EXPECT_EQ(status, PQ_OK);
    EXPECT_EQ(got, value(1));
    EXPECT_EQ(pq_put_value(queue.get(), value(2).data()), PQ_OK);
    {
        Background put([&] { status = pq_put_value(queue.get(), value(3).data()); });
        wait_asleep(1, "the put sleeps on the full queue");
        EXPECT_TRUE(put.stays_blocked());
        EXPECT_EQ(pq_get_value(queue.get(), got.data()), PQ_OK);
        EXPECT_EQ(got, value(2));
        put.wait_done("the put is released by the get");
    }
    EXPECT_EQ(status, PQ_OK);
    EXPECT_EQ(pq_get_value(queue.get(), got.data()), PQ_OK);
    EXPECT_EQ(got, value(3));
}

// With a deadline: one that has passed completes what can complete and times out at once
// otherwise; one ahead times out after it, having put (got) nothing; one far ahead is ended by the
// other side.
TEST_P(Sized, UntilTimesOutOrCompletes) {
    const auto queue = make(1);
    const timespec past{0, 0};
    Bytes got = untouched();
    EXPECT_EQ(pq_get_value_until(queue.get(), got.data(), &past), PQ_TIMED_OUT);
    EXPECT_EQ(got, untouched());
    EXPECT_EQ(pq_put_value_until(queue.get(), value(1).data(), &past), PQ_OK);
    EXPECT_EQ(pq_put_value_until(queue.get(), value(2).data(), &past), PQ_TIMED_OUT);
    const timespec soon = from_now(std::chrono::milliseconds(20));
    EXPECT_EQ(pq_put_value_until(queue.get(), value(3).data(), &soon), PQ_TIMED_OUT);
    EXPECT_TRUE(has_come(soon)) << "the timed put returned before its deadline";
    EXPECT_EQ(pq_get_value_until(queue.get(), got.data(), &past), PQ_OK);
    EXPECT_EQ(got, value(1)) << "a timed-out put changed the queue";
    got = untouched();
    const timespec later = from_now(std::chrono::milliseconds(20));
    EXPECT_EQ(pq_get_value_until(queue.get(), got.data(), &later), PQ_TIMED_OUT);
    EXPECT_TRUE(has_come(later)) << "the timed get returned before its deadline";
    EXPECT_EQ(got, untouched());

    pq_status status = PQ_CLOSED;
    Background get([&] {
        const timespec far = from_now(std::chrono::seconds(60));
        status = pq_get_value_until(queue.get(), got.data(), &far);
    });
    wait_asleep(1, "the timed get sleeps");
    EXPECT_EQ(pq_put_value(queue.get(), value(4).data()), PQ_OK);
    get.wait_done("the timed get is released by a put");
    EXPECT_EQ(status, PQ_OK);
    EXPECT_EQ(got, value(4));
}

// On a closed queue every put fails at once, gets return the values held, whole, then fail,
// leaving their output alone; a waiting get is released with PQ_CLOSED.
TEST_P(Sized, ClosedPutsFailGetsDrainThenFail) {
    const auto queue = make(3);
    Bytes got = untouched();
    pq_status waiting_status = PQ_OK;
    {
        Background get([&] { waiting_status = pq_get_value(queue.get(), got.data()); });
        wait_asleep(1, "the get sleeps on the empty queue");
        pq_close(queue.get());
        get.wait_done("the close releases the waiting get");
    }
    EXPECT_EQ(waiting_status, PQ_CLOSED);
    EXPECT_EQ(got, untouched());

    const auto held = make(3);
    EXPECT_EQ(pq_put_value(held.get(), value(1).data()), PQ_OK);
    EXPECT_EQ(pq_put_value(held.get(), value(2).data()), PQ_OK);
    pq_close(held.get());
    const timespec far = from_now(std::chrono::seconds(60));
    EXPECT_EQ(pq_put_value(held.get(), value(3).data()), PQ_CLOSED);
    EXPECT_EQ(pq_try_put_value(held.get(), value(3).data()), PQ_CLOSED);
    EXPECT_EQ(pq_put_value_until(held.get(), value(3).data(), &far), PQ_CLOSED);
    EXPECT_EQ(pq_try_get_value(held.get(), got.data()), PQ_OK);
    EXPECT_EQ(got, value(1));
    EXPECT_EQ(pq_get_value_until(held.get(), got.data(), &far), PQ_OK);
    EXPECT_EQ(got, value(2));
    got = untouched();
    EXPECT_EQ(pq_get_value(held.get(), got.data()), PQ_CLOSED);
    EXPECT_EQ(pq_try_get_value(held.get(), got.data()), PQ_CLOSED);
    EXPECT_EQ(pq_get_value_until(held.get(), got.data(), &far), PQ_CLOSED);
    EXPECT_EQ(got, untouched());
}

// Rings above the size whose slots each start a cache line (4096) lay their slots side by side:
// every value still comes back whole, across the wrap.
TEST_P(Sized, LargeRingKeepsEveryValueWhole) {
    constexpr std::int32_t capacity = 5000;
    const auto queue = make(capacity);
    Bytes got(size());
    for (int i = 0; i < capacity; ++i) {
        ASSERT_EQ(pq_try_put_value(queue.get(), value(i).data()), PQ_OK);
    }
    int wrong = 0;
    for (int i = 0; i < 3 * capacity; ++i) {
        ASSERT_EQ(pq_try_get_value(queue.get(), got.data()), PQ_OK);
        wrong += got != value(i);
        ASSERT_EQ(pq_try_put_value(queue.get(), value(i + capacity).data()), PQ_OK);
    }
    EXPECT_EQ(wrong, 0);
}

// The int32_t operations are the sized ones on values of 4 bytes: either kind reads what the
// other put, on a queue made either way.
TEST(SizedAndInt32, EitherKindOfOperationServesTheOther) {
    for (const bool sized : {false, true}) {
        SCOPED_TRACE(sized ? "pq_create_sized(4, 4)" : "pq_create(4)");
        const std::unique_ptr<pqueue, void (*)(pqueue *)> queue(
            sized ? pq_create_sized(4, sizeof(std::int32_t)) : pq_create(4), pq_destroy);
        ASSERT_NE(queue, nullptr);
        const std::int32_t put = -123456;
        EXPECT_EQ(pq_put_value(queue.get(), &put), PQ_OK);
        EXPECT_EQ(pq_get(queue.get()), put);
        pq_put(queue.get(), INT32_MAX);
        std::int32_t got = 0;
        EXPECT_EQ(pq_get_value(queue.get(), &got), PQ_OK);
        EXPECT_EQ(got, INT32_MAX);
    }
}

// ---- pcomm::queue<T> ----

struct OneByte {
    unsigned char b;
};
struct Line {
    std::array<unsigned char, 64> b;
};
struct Page {
    std::array<unsigned char, 4096> b;
};
// Trivially copyable, with no default constructor: the queue needs none.
struct Reading {
    Reading(int at, double level) : at(at), level(level) {}
    int at;
    double level;
};

template <typename T> T numbered(int number) {
    T value{};
    if constexpr (std::is_same_v<T, OneByte>) {
        value.b = static_cast<unsigned char>(number);
    } else {
        for (std::size_t i = 0; i < value.b.size(); ++i) {
            value.b[i] = static_cast<unsigned char>(static_cast<std::size_t>(number) * 13 + i);
        }
    }
    return value;
}
template <typename T> bool same(const T &a, const T &b) { return std::memcmp(&a, &b, sizeof(T)) == 0; }

template <typename T> class CppQueue : public testing::Test {};
using ValueTypes = testing::Types<OneByte, Line, Page>;
TYPED_TEST_SUITE(CppQueue, ValueTypes);

TYPED_TEST(CppQueue, PutsAndGetsInEachForm) {
    using T = TypeParam;
    pcomm::queue<T> queue(2);
    EXPECT_EQ(pq_value_size(queue.handle()), sizeof(T));
    EXPECT_FALSE(queue.try_get().has_value());
    EXPECT_EQ(queue.put(numbered<T>(1)), PQ_OK);
    EXPECT_EQ(queue.try_put(numbered<T>(2)), PQ_OK);
    EXPECT_EQ(queue.try_put(numbered<T>(3)), PQ_FULL);
    EXPECT_EQ(queue.put_for(numbered<T>(3), std::chrono::milliseconds(5)), PQ_TIMED_OUT);
    const std::optional<T> first = queue.get();
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(same(*first, numbered<T>(1)));
    EXPECT_EQ(queue.put_until(numbered<T>(3), std::chrono::steady_clock::now() + std::chrono::seconds(60)), PQ_OK);
    const auto second = queue.get_for(std::chrono::seconds(60));
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(same(*second, numbered<T>(2)));
    // A deadline of another clock, long past: what can complete does.
    const auto third = queue.get_until(std::chrono::system_clock::now() - std::chrono::hours(1));
    ASSERT_TRUE(third.has_value());
    EXPECT_TRUE(same(*third, numbered<T>(3)));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(queue.get_for(std::chrono::milliseconds(20)).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

TYPED_TEST(CppQueue, GetWaitsForAPutAndCloseEndsIt) {
    using T = TypeParam;
    pcomm::queue<T> queue(1);
    std::optional<T> got;
    {
        // A deadline at the end of the clock's range: no limit.
        Background get([&] { got = queue.get_until(std::chrono::steady_clock::time_point::max()); });
        wait_asleep(1, "the get sleeps on the empty queue");
        EXPECT_EQ(queue.put(numbered<T>(7)), PQ_OK);
        get.wait_done("the get is released by the put");
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(same(*got, numbered<T>(7)));
    {
        Background get([&] { got = queue.get(); });
        wait_asleep(1, "the get sleeps on the empty queue");
        queue.close();
        get.wait_done("the close releases the get");
    }
    EXPECT_FALSE(got.has_value());
    EXPECT_EQ(queue.put(numbered<T>(8)), PQ_CLOSED);
    EXPECT_EQ(queue.put_for(numbered<T>(8), std::chrono::seconds(1)), PQ_CLOSED);
    // The earliest time of another clock: gives up at once.
    EXPECT_FALSE(queue.get_until(std::chrono::system_clock::time_point::min()).has_value());
}

TEST(CppQueueOwnership, MovesTheQueueAndRefusesWhatItCannotMake) {
    const int before = live_allocations;
    {
        pcomm::queue<Reading> made(4);
        EXPECT_EQ(made.put(Reading{1, 2.5}), PQ_OK);
        pcomm::queue<Reading> moved(std::move(made));
        EXPECT_EQ(made.handle(), nullptr);
        pcomm::queue<Reading> other(1);
        other = std::move(moved); // `other`'s own queue is destroyed
        const auto got = other.get();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->at, 1);
        EXPECT_EQ(got->level, 2.5);
    }
    EXPECT_EQ(live_allocations, before) << "a queue was not destroyed";
    try {
        pcomm::queue<Line> refused(0);
        ADD_FAILURE() << "a queue of capacity 0 was made";
    } catch (const std::system_error &error) {
        EXPECT_EQ(error.code(), std::errc::invalid_argument);
    }
}

} // namespace

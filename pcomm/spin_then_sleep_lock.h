// The lock each side of the fast queue (producers, consumers) holds for a few dozen nanoseconds at
// a time, around its test of the queue and its step on the ring (and a put on a full ring, while
// it waits for a run of room, up to `longest_room_wait`: spin_policy.h).
//
// A thread that finds it taken tries again after a pause that doubles after each miss, from
// `first_backoff` up to `last_backoff`: threads that kept trying at once would take the lock's
// cache line away from its holder again and again, and a thread that holds the lock can take it
// again for its next put (or get) while the others wait, instead of handing it over for every
// item. The first pause is many times what a put or get takes: the holder makes a run of puts
// (gets) meanwhile, with the lock, its side's position and the slots it fills staying in its own
// cache, before another thread takes over; with pauses of 100 ns they went from core to core at
// nearly every item. It sleeps only when nobody has taken the lock for `stuck_time` (its holder is
// most likely not running), not merely because others got it first. It is not fair: a thread that
// has just released it may take it again before a waiter's next try.
//
// Private to fast_queue.cpp, which alone includes it: of internal linkage, so that the installed
// library defines no symbol of its own beyond the pq_* operations.
#pragma once

#include "cpu_pause.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace {

class SpinThenSleepLock {
  public:
    void lock() {
        if (try_take()) {
            return;
        }
        auto now = Clock::now();
        auto give_up = now + stuck_time;
        std::uint32_t takes_seen = takes_.load(std::memory_order_relaxed);
        for (auto backoff = first_backoff;; backoff = std::min(2 * backoff, last_backoff)) {
            const auto until = now + backoff;
            do {
                pcomm::detail::cpu_pause();
                now = Clock::now();
            } while (now < until);
            if (try_take()) {
                return;
            }
            const std::uint32_t takes = takes_.load(std::memory_order_relaxed);
            if (takes != takes_seen) {
                takes_seen = takes;
                give_up = now + stuck_time;
            } else if (now >= give_up) {
                break;
            }
        }
        while (state_.exchange(2, std::memory_order_acquire) != 0) {
            state_.wait(2, std::memory_order_relaxed);
        }
        count_take();
    }
    void unlock() {
        if (state_.exchange(0, std::memory_order_release) == 2) {
            state_.notify_one();
        }
    }

  private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::nanoseconds first_backoff{3200};
    static constexpr std::chrono::nanoseconds last_backoff = std::chrono::microseconds(64);
    static constexpr auto stuck_time = std::chrono::microseconds(20);

    // Reads before it writes, so that threads waiting for the lock do not take its cache line
    // away from the holder again and again.
    bool try_take() {
        int expected = 0;
        if (state_.load(std::memory_order_relaxed) == 0 &&
            state_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
            count_take();
            return true;
        }
        return false;
    }
    // Changed only by the holder: a waiter that sees it change knows the lock is moving.
    void count_take() { takes_.store(takes_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }

    // 0 when the lock is free, 1 when it is held, and 2 when it is held and a thread may be asleep
    // on it: only then must unlock wake one.
    std::atomic<int> state_{0};
    std::atomic<std::uint32_t> takes_{0};
};

} // namespace

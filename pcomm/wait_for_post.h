// How a thread of the fast queue waits for a post: it spins for a few microseconds, watching its
// side's semaphore, and sleeps in sem_wait only if no post came meanwhile (steps W1 to W6 of
// pcomm/model/README.md). A sleep and a wake-up each cost a system call, and the woken thread waits
// for the scheduler, while a put or get takes well under a microsecond: a waiter that watches for a
// while usually takes the post in user space, and the poster's sem_post finds no sleeper to wake.
//
// Private to fast_queue.cpp, which alone includes it: of internal linkage, so that the installed
// library defines no symbol of its own beyond the pq_* operations.
#pragma once

#include "cpu_pause.h"
#include "spin_then_sleep_lock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include <semaphore.h>

namespace {

// Two pieces of data that different threads write often must not share a cache line, or every
// write by one thread takes the line away from the others. 64 bytes is the line of x86-64 and of
// most ARM64 cores.
constexpr std::size_t cache_line = 64;

// How long a waiter spins before it sleeps, at the most and at the least: the longest is several
// times what a put and a get take, so that a post from a busy partner usually arrives within it.
// Each side learns between the two from its spins (see spin_for_post).
constexpr auto longest_spin = std::chrono::microseconds(30);
constexpr auto shortest_spin = std::chrono::microseconds(4);

// Waiters of one side that may spin at once; the others sleep at once. Enough that on a machine
// with cores to spare the waiters of a busy queue spin and none sleeps; few enough that waiters
// cannot crowd out the threads that do the work.
constexpr std::int32_t max_spinners = 4;

// A spinner looks at the clock only every so many looks at the semaphore.
constexpr int looks_per_clock_read = 16;

// One side of the queue, producers or consumers: its lock and what its waiters share.
struct Side {
    SpinThenSleepLock lock;
    std::int32_t waiting = 0;              // W1 to W6; guarded by `lock`
    std::atomic<std::int32_t> spinners{0}; // in W3 now
    // How long W3 spins now, learnt from the spins before; only a hint. On a cache line of its
    // own, away from the lock's.
    alignas(cache_line) std::atomic<std::int32_t> spin_limit_ns{
        static_cast<std::int32_t>(std::chrono::nanoseconds(longest_spin).count())};
};

// The semaphore one side waits on, with the posts counted for it (changed by both sides) and the
// threads asleep on it.
struct WakeSemaphore {
    sem_t sem;
    std::atomic<std::int32_t> posts{0};    // counted and not yet counted out
    std::atomic<std::int32_t> sleepers{0}; // in W4 now
};

int semaphore_value(sem_t *sem) {
    int value = 0;
    sem_getvalue(sem, &value);
    return value;
}

// W3: spins on `wake` for a short while. True when it took a post. Only `max_spinners` a side
// spin at once. A spinner does not yield its CPU between looks: where other programs keep the CPUs
// busy, a yield hands the CPU to one of them for a whole time slice, while a thread asleep in
// sem_wait runs again soon after a post wakes it. It leaves a post to a thread asleep on the
// semaphore: sem_post wakes a sleeper, with a system call, whoever takes the post, and a sleeper
// woken for nothing would sleep again, every post, while spinners took everything.
bool spin_for_post(WakeSemaphore &wake, Side &side) {
    using Clock = std::chrono::steady_clock;
    if (side.spinners.fetch_add(1) >= max_spinners) {
        side.spinners.fetch_sub(1);
        return false;
    }
    bool took = false;
    bool saw_post = false;
    const std::chrono::nanoseconds limit(side.spin_limit_ns.load(std::memory_order_relaxed));
    const auto start = Clock::now();
    auto spun = Clock::duration::zero();
    do {
        for (int look = 0; look < looks_per_clock_read && !took; ++look) {
            const bool posted = semaphore_value(&wake.sem) > 0;
            saw_post = saw_post || posted;
            took = posted && wake.sleepers.load(std::memory_order_relaxed) == 0 && sem_trywait(&wake.sem) == 0;
            pcomm::detail::cpu_pause();
        }
        spun = Clock::now() - start;
    } while (!took && spun < limit);
    // A spin that took a post lets the next ones spin longer; one in which no post came at all,
    // shorter: the partner did not post within it, most likely because it waits for a CPU itself
    // (more threads than cores, or other programs keeping the CPUs busy), and spinning only keeps
    // it waiting. (A post that another spinner or a sleeper took shows a partner at work.)
    std::chrono::nanoseconds next = limit;
    if (took) {
        next = std::min<std::chrono::nanoseconds>(2 * limit, longest_spin);
    } else if (!saw_post) {
        next = std::max<std::chrono::nanoseconds>(limit / 2, shortest_spin);
    }
    if (next != limit) {
        side.spin_limit_ns.store(static_cast<std::int32_t>(next.count()), std::memory_order_relaxed);
    }
    side.spinners.fetch_sub(1);
    return took;
}

// W4: sleeps on `wake`. True when it took a post, false when a signal ended the sleep.
bool sleep_for_post(WakeSemaphore &wake) {
    wake.sleepers.fetch_add(1);
    const bool took = sem_wait(&wake.sem) == 0;
    wake.sleepers.fetch_sub(1);
    return took;
}

// W1 to W6: waits on `wake` with the side's lock `held` released, while `count` is `blocked`. The
// caller tests the queue again afterwards.
void wait_for_post(const std::atomic<std::int32_t> &count, std::int32_t blocked, WakeSemaphore &wake, Side &side,
                   std::unique_lock<SpinThenSleepLock> &held) {
    ++side.waiting; // W1
    held.unlock();  // W2
    std::int32_t taken = 0;
    if (spin_for_post(wake, side) || sleep_for_post(wake)) { // W3, W4
        taken = 1;
    }
    // W5: stale posts cost one turn of this loop each, not one wait each.
    while (count.load() == blocked && sem_trywait(&wake.sem) == 0) {
        ++taken;
    }
    held.lock(); // W6
    --side.waiting;
    wake.posts -= taken;
}

} // namespace

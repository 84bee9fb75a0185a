// How a thread of the fast queue waits for room (a value) at the slot it found full (empty): it
// watches that slot for a few microseconds with its side's lock released, and only if the slot did
// not change meanwhile does it announce itself in its side's `waiting`, test the slot again, and
// sleep on its side's semaphore (steps W1 to W6 of pcomm/model/README.md); a wait with a deadline
// spins and sleeps no later than that. A put or get takes well under a microsecond, while a sleep
// and a wake-up each cost a system call and the woken thread waits for the scheduler: a waiter that
// watches for a while usually sees its partner's step, and since it never announced itself, the
// partner makes no post at all.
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
#include <limits>
#include <mutex>

#include <pthread.h>
#include <semaphore.h>
#include <time.h>

namespace {

// Two pieces of data that different threads write often must not share a cache line, or every
// write by one thread takes the line away from the others. 64 bytes is the line of x86-64 and of
// most ARM64 cores.
constexpr std::size_t cache_line = 64;

// How long a waiter watches its slot before it sleeps, at the most and at the least: the longest
// is many times what a put and a get take, so that a busy partner's step usually comes within it.
// Each side learns between the two from its spins (see spin_for_change).
constexpr auto longest_spin = std::chrono::microseconds(30);
constexpr auto shortest_spin = std::chrono::microseconds(4);
// How long a waiter spins at the most while its partner is waking (see spin_for_change): longer
// than a wake-up usually takes, even on a machine whose idle CPUs doze.
constexpr auto longest_wake = std::chrono::microseconds(200);

// A spinner looks at the clock only every so many looks at its slot.
constexpr int looks_per_clock_read = 16;

// One side of the queue, producers or consumers: its lock, and what its waiters share. The lock's
// line is written by every put (get) of the side; `waiting` is read by every step of the other
// side and written only by waiters, so it has a line of its own.
struct Side {
    SpinThenSleepLock lock;
    // The threads of this side from W2 until W5: announced, so that the other side's steps and
    // this side's pass-ons post for them. Changed only under `lock`, read without it.
    alignas(cache_line) std::atomic<std::int32_t> waiting{0};
    // How long W1 spins now, learnt from the spins before; only a hint.
    std::atomic<std::int32_t> spin_limit_ns{static_cast<std::int32_t>(std::chrono::nanoseconds(longest_spin).count())};
};

// The queue's threads that spin in W1 now, of both sides, and how many CPUs they may run on (as
// pq_create found it): when as many spin as there are CPUs, no thread of the queue is at work, and
// the threads the spinners wait for are waiting for a CPU.
struct Spinners {
    alignas(cache_line) std::atomic<std::int32_t> count{0};
    std::int32_t cpus = 1;
};

// The semaphore one side sleeps on, with the posts counted for it: changed by both sides.
struct WakeSemaphore {
    sem_t sem;
    std::atomic<std::int32_t> posts{0}; // counted and not yet counted out: 0 or 1
};

// Nanoseconds from now to `deadline`, a time of CLOCK_MONOTONIC; 0 or less once it has come. A
// deadline may lie anywhere in time_t's range (10^10 s is a common way to say "no limit"), and
// nanoseconds of a signed 64-bit count reach only 292 years: one further from now counts as that
// far, seconds clamped before they are multiplied. Now, the time since boot, is far from both ends.
std::int64_t nanoseconds_until(const timespec &deadline) {
    constexpr std::int64_t farthest_seconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::int64_t seconds = std::clamp<std::int64_t>(deadline.tv_sec, now.tv_sec - farthest_seconds,
                                                          now.tv_sec + farthest_seconds) - now.tv_sec;
    return seconds * 1'000'000'000 + (deadline.tv_nsec - now.tv_nsec);
}

// How long W1 spins: the side's next spins a little longer (`longer`) or shorter, between
// `shortest_spin` and `longest_spin`.
void learn(Side &side, bool longer) {
    const std::chrono::nanoseconds limit(side.spin_limit_ns.load(std::memory_order_relaxed));
    const std::chrono::nanoseconds next = longer ? std::min<std::chrono::nanoseconds>(2 * limit, longest_spin)
                                                 : std::max<std::chrono::nanoseconds>(limit / 2, shortest_spin);
    if (next != limit) {
        side.spin_limit_ns.store(static_cast<std::int32_t>(next.count()), std::memory_order_relaxed);
    }
}

// True when `stamp` is no longer `blocked` or the queue is `closed`, at one look.
bool changed_now(const std::atomic<std::uint32_t> &stamp, std::uint32_t blocked, const std::atomic<bool> &closed) {
    return stamp.load(std::memory_order_relaxed) != blocked || closed.load(std::memory_order_relaxed);
}

// The same, at one of a few looks.
bool changes_soon(const std::atomic<std::uint32_t> &stamp, std::uint32_t blocked, const std::atomic<bool> &closed) {
    for (int look = 0; look < looks_per_clock_read; ++look) {
        if (changed_now(stamp, blocked, closed)) {
            return true;
        }
        pcomm::detail::cpu_pause();
    }
    return false;
}

// W1: watches `stamp` while it is `blocked` and the queue not `closed`, for a short while (no
// later than `deadline`): a few looks with the lock `held` (a partner that is at work usually comes
// within them, and the side's other threads wait for the lock no longer than a put or get would
// hold it), then with the lock released, until the slot changes or the time is up; then takes the
// lock again. True when the slot changed or the queue was closed. The loads are relaxed: the
// caller tests the queue again under the lock.
//
// A spin ends at once, the slot unchanged, while as many of the queue's threads spin as there are
// CPUs for them: none of them is at work, and the partner it waits for is waiting for a CPU, which
// spinning would only keep from it. It never yields the CPU instead (sched_yield): where other
// programs keep the CPU busy, a yield hands it to one of them for a whole time slice, milliseconds
// in which neither the waiter nor its deadline is seen to; asleep on the semaphore (W4), a waiter
// is run again as soon as the kernel wakes it, by a post or by its deadline.
bool spin_for_change(const std::atomic<std::uint32_t> &stamp, std::uint32_t blocked, const std::atomic<bool> &closed,
                     Side &side, const Side &partner, const WakeSemaphore &partner_wake, Spinners &spinners,
                     std::unique_lock<SpinThenSleepLock> &held, const timespec *deadline) {
    using Clock = std::chrono::steady_clock;
    if (changes_soon(stamp, blocked, closed)) {
        return true;
    }
    held.unlock();
    const bool crowded = spinners.count.fetch_add(1, std::memory_order_relaxed) + 1 >= spinners.cpus;
    bool changed = false;
    bool cut_short = crowded;
    const std::chrono::nanoseconds limit(side.spin_limit_ns.load(std::memory_order_relaxed));
    const auto start = Clock::now();
    const auto spun_by = [&](std::chrono::nanoseconds time) {
        return deadline == nullptr ? time : std::min(time, std::chrono::nanoseconds(nanoseconds_until(*deadline)));
    };
    // While a post is on its way to a partner that waits (it slept, and is waking: the sleep of
    // one side often ends only after the other has spun its longest), a side whose spins see their
    // change (its limit at the longest) spins on past the limit, for up to `longest_wake`: the
    // partner is about to come, and a spinner that slept now would make the partner wait for its
    // own wake-up in turn, and so on, a sleep for every few items. Where spins do not see their
    // change, the partner most likely waits for a CPU, which spinning only keeps from it.
    const bool may_wait_for_waking = limit >= longest_spin;
    bool partner_waking = false;
    auto spun = Clock::duration::zero();
    while (!cut_short) {
        changed = changes_soon(stamp, blocked, closed);
        spun = Clock::now() - start;
        partner_waking = partner_wake.posts.load(std::memory_order_relaxed) > 0 &&
                         partner.waiting.load(std::memory_order_relaxed) > 0;
        if (changed ||
            spun >= spun_by(partner_waking && may_wait_for_waking ? std::chrono::nanoseconds(longest_wake) : limit)) {
            break;
        }
        cut_short = spinners.count.load(std::memory_order_relaxed) >= spinners.cpus;
    }
    // A spin that saw the change lets the next ones spin longer; one that did not, shorter: the
    // partner did not come within it, most likely because it waits for a CPU itself (more threads
    // than cores, or other programs keeping the CPUs busy), and spinning only keeps it waiting. A
    // spin cut short by its deadline or by a crowd of spinners teaches nothing, nor does one ended
    // at its limit while the partner was waking.
    if (changed) {
        learn(side, true);
    } else if (!cut_short && spun_by(limit) == limit && (!partner_waking || may_wait_for_waking)) {
        learn(side, false);
    }
    spinners.count.fetch_sub(1, std::memory_order_relaxed);
    held.lock();
    return changed;
}

// The longest timed sleep of W4: a deadline further off is slept for in pieces this long, each of
// which ends as a wake-up without a post does, with one more test of the queue, so that no clock
// arithmetic (here or in the kernel) meets a time near time_t's end.
constexpr std::int64_t longest_sleep_ns = std::chrono::nanoseconds(std::chrono::hours(1)).count();

// A time of `clock`, `nanoseconds` (0 to `longest_sleep_ns`) from now.
timespec from_now(clockid_t clock, std::int64_t nanoseconds) {
    timespec time{};
    clock_gettime(clock, &time);
    const std::int64_t nanoseconds_of_second = time.tv_nsec + nanoseconds % 1'000'000'000;
    time.tv_sec += static_cast<time_t>(nanoseconds / 1'000'000'000 + nanoseconds_of_second / 1'000'000'000);
    time.tv_nsec = static_cast<long>(nanoseconds_of_second % 1'000'000'000);
    return time;
}

// The timed sleep of W4, no later than `deadline` nor longer than `longest_sleep_ns`:
// sem_clockwait where the C library has it (glibc 2.30 and later), else sem_timedwait, whose
// deadline is of CLOCK_REALTIME: the time left, added to that clock's now. A wake-up a little early
// or late only means one more test of the queue, or one less.
int sleep_until(sem_t *sem, const timespec &deadline) {
    const std::int64_t left = std::clamp<std::int64_t>(nanoseconds_until(deadline), 0, longest_sleep_ns);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 30))
    const timespec until = left < longest_sleep_ns ? deadline : from_now(CLOCK_MONOTONIC, left);
    return sem_clockwait(sem, CLOCK_MONOTONIC, &until);
#else
    const timespec until = from_now(CLOCK_REALTIME, left);
    return sem_timedwait(sem, &until);
#endif
}

// A thread cancelled in W4's sleep (its one cancellation point; the spin and the lock have none)
// ends its wait there as a signal would, without a post: W5 without W6. The sleep took no post, so
// a post on its way to the side stays in the semaphore for the next wait, as any untaken post does.
// It leaves the lock free again: the thread goes on to its own cleanup, not back to the queue.
struct CancelledWait {
    Side &side;
    std::unique_lock<SpinThenSleepLock> &held;
};
void end_cancelled_wait(void *wait) {
    auto &cancelled = *static_cast<CancelledWait *>(wait);
    cancelled.held.lock();
    cancelled.side.waiting.fetch_sub(1);
    cancelled.held.unlock();
}

// W1 to W6: waits, with the side's lock `held` released meanwhile, while `stamp` is `blocked` and
// the queue not `closed`, on `wake`, and with a `deadline` (null for none) no later than that.
// Entered and left holding the lock; the caller tests the queue again afterwards, whatever ended
// the wait. A wait that ends at its deadline counts no post taken, and one that took a post just as
// the deadline came counts it, as every wait does.
void wait_for_post(const std::atomic<std::uint32_t> &stamp, std::uint32_t blocked, const std::atomic<bool> &closed,
                   WakeSemaphore &wake, Side &side, const Side &partner, const WakeSemaphore &partner_wake,
                   Spinners &spinners, std::unique_lock<SpinThenSleepLock> &held, const timespec *deadline) {
    if (spin_for_change(stamp, blocked, closed, side, partner, partner_wake, spinners, held, deadline) || // W1
        (deadline != nullptr && nanoseconds_until(*deadline) <= 0)) {
        return;
    }
    // W2: announce, then test again (W3). Sequentially consistent, both: with the other side's
    // publication of its step on the slot and its load of `waiting` after it (P3 and P4, G3 and
    // G4), a store-buffering pair, in which at least one of the two must see the other's store:
    // either this test sees the slot changed, or that step sees this thread waiting and posts.
    side.waiting.fetch_add(1);
    if (stamp.load() != blocked || closed.load()) {
        side.waiting.fetch_sub(1);
        return;
    }
    held.unlock(); // W4: sleep; a signal may end the sleep early, without a post
    bool took = false;
    CancelledWait cancelled{side, held};
    pthread_cleanup_push(end_cancelled_wait, &cancelled);
    took = (deadline == nullptr ? sem_wait(&wake.sem) : sleep_until(&wake.sem, *deadline)) == 0;
    pthread_cleanup_pop(0);
    held.lock(); // W5
    side.waiting.fetch_sub(1);
    if (took) {
        // W6: count the post out. Sequentially consistent: with the caller's test after it and
        // the other side's step on the slot and its counting, which finds a post on its way
        // (P4, G4), a store-buffering pair: either that counting sees `posts` at 0 and counts a
        // post, or the test after this sees the slot changed (where this wait then gives up at its
        // deadline, another waiter of the side may depend on it).
        wake.posts.fetch_sub(1);
    }
}

} // namespace

// Deadlines of the fast queue's timed waits, absolute times of CLOCK_MONOTONIC anywhere in time_t's
// range: how far off one is, and the timed sleep of W4 (wait_for_post.h), which never sleeps past
// one.
//
// Private to fast_queue.cpp, which alone includes it: of internal linkage, so that the installed
// library defines no symbol of its own beyond the pq_* operations.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

#include <semaphore.h>
#include <time.h>

namespace {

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

// Whether a wait with `deadline` (null for none) must give up now.
bool deadline_has_come(const timespec *deadline) { return deadline != nullptr && nanoseconds_until(*deadline) <= 0; }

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

} // namespace

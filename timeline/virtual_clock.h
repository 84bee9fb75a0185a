// The clock of an explored run: nanoseconds since the run began, which move only when the
// scheduler moves them. Every clock the program can read that tells the time of day or time
// since boot reads it, from a fixed start, so that a run prints the same times on every replay.
#pragma once

#include <cstdint>
#include <ctime>

namespace virtual_clock {

// Where the run begins on each clock: the time of day 2027-01-15 08:00:00 UTC, and 1,000 s since
// boot.
inline constexpr std::int64_t day_start_seconds = 1'800'000'000;
inline constexpr std::int64_t boot_start_seconds = 1'000;

// The run's start on `clock`, in seconds; false for the clocks of CPU time, which stay real.
inline bool start_of(clockid_t clock, std::int64_t &seconds) {
    switch (clock) {
    case CLOCK_REALTIME:
    case CLOCK_REALTIME_COARSE:
    case CLOCK_TAI: seconds = day_start_seconds; return true;
    case CLOCK_MONOTONIC:
    case CLOCK_MONOTONIC_COARSE:
    case CLOCK_MONOTONIC_RAW:
    case CLOCK_BOOTTIME: seconds = boot_start_seconds; return true;
    default: return false;
    }
}

// Each read of a clock by the program moves the run's clock on by this much, so that a loop that
// waits for the clock to pass a time (a spin with a time limit, as a fast queue's wait makes) ends.
inline constexpr std::uint64_t read_tick_ns = 1'000;

// A duration, with a negative or malformed one taken as none, and a vast one clamped.
inline std::uint64_t nanoseconds(const timespec &duration) {
    if (duration.tv_sec < 0 || duration.tv_nsec < 0 || duration.tv_nsec >= 1'000'000'000) {
        return 0;
    }
    constexpr std::int64_t most_seconds = 1'000'000'000; // 31 years: past any run
    const std::int64_t seconds = duration.tv_sec < most_seconds ? duration.tv_sec : most_seconds;
    return static_cast<std::uint64_t>(seconds) * 1'000'000'000U + static_cast<std::uint64_t>(duration.tv_nsec);
}

// A time of `clock` as a time of the run: 0 for one before the run began.
inline std::uint64_t to_run(clockid_t clock, const timespec &time) {
    std::int64_t start = 0;
    if (!start_of(clock, start)) {
        start = day_start_seconds;
    }
    if (time.tv_sec < start) {
        return 0;
    }
    timespec since = time;
    since.tv_sec -= static_cast<time_t>(start);
    return nanoseconds(since);
}

inline bool read(clockid_t clock, std::uint64_t run_ns, timespec *time) {
    std::int64_t start = 0;
    if (!start_of(clock, start)) {
        return false;
    }
    if (time != nullptr) {
        time->tv_sec = static_cast<time_t>(start + static_cast<std::int64_t>(run_ns / 1'000'000'000U));
        time->tv_nsec = static_cast<long>(run_ns % 1'000'000'000U);
    }
    return true;
}

} // namespace virtual_clock

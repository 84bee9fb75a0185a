// pcomm for C++ (C++17 and later): pcomm::queue<T>, a bounded blocking queue of values of a
// trivially copyable type T, over the sized queue of pcomm.h (pq_create_sized and the *_value
// operations), which copies each value's bytes in and out. The queue is owned by its object:
// destroyed with it, moved, never copied. Gets return std::optional (empty when nothing was got),
// puts a pq_status; deadlines are std::chrono time points of any clock, or durations from now.
// Every contract is that of the C operation it calls (pcomm.h), cancellation included.
#ifndef PCOMM_HPP
#define PCOMM_HPP

#include "pcomm.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>
#include <new>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

namespace pcomm {

namespace detail {

// `deadline` as a time of CLOCK_MONOTONIC, which std::chrono::steady_clock reads on Linux: a
// time of another clock is taken as that clock's distance from its now, from steady_clock's now.
// A time beyond what timespec holds becomes the farthest it holds, which pcomm waits for as long as
// it takes (or, far in the past, not at all).
template <typename Clock, typename Duration>
timespec monotonic_timespec(const std::chrono::time_point<Clock, Duration> &deadline) {
    using std::chrono::duration_cast;
    using Seconds = std::chrono::duration<long double>;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // In long double seconds, which hold any time_point's distance from now without overflow.
    const long double ahead = duration_cast<Seconds>(deadline.time_since_epoch()).count() -
                              duration_cast<Seconds>(Clock::now().time_since_epoch()).count();
    const long double at = static_cast<long double>(now.tv_sec) + static_cast<long double>(now.tv_nsec) * 1e-9L + ahead;
    constexpr auto latest = std::numeric_limits<time_t>::max();
    constexpr auto earliest = std::numeric_limits<time_t>::min();
    if (at >= static_cast<long double>(latest)) {
        return timespec{latest, 0};
    }
    if (at <= static_cast<long double>(earliest)) {
        return timespec{earliest, 0};
    }
    auto seconds = static_cast<time_t>(at);
    auto nanoseconds = static_cast<long>((at - static_cast<long double>(seconds)) * 1e9L);
    if (nanoseconds < 0) {
        --seconds;
        nanoseconds += 1'000'000'000;
    }
    if (nanoseconds > 999'999'999) {
        nanoseconds = 999'999'999;
    }
    return timespec{seconds, nanoseconds};
}

} // namespace detail

template <typename T> class queue {
    static_assert(std::is_trivially_copyable_v<T>, "pcomm::queue copies its values' bytes: T must be trivially copyable");

  public:
    // An empty queue with room for `capacity` values. Throws std::system_error with pq_create_sized's
    // errno (EINVAL for a capacity of 0 or less, ENOMEM, ...) when it cannot be made.
    explicit queue(std::int32_t capacity) : handle_(pq_create_sized(capacity, sizeof(T))) {
        if (handle_ == nullptr) {
            throw std::system_error(errno, std::generic_category(), "pq_create_sized");
        }
    }
    ~queue() { pq_destroy(handle_); }
    queue(const queue &) = delete;
    queue &operator=(const queue &) = delete;
    // A queue moved from has no queue left: only destroying it, or moving another into it, is allowed.
    queue(queue &&other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    queue &operator=(queue &&other) noexcept {
        if (this != &other) {
            pq_destroy(handle_);
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }

    // Waits while full: PQ_OK, or PQ_CLOSED (nothing put).
    pq_status put(const T &value) { return pq_put_value(handle_, &value); }
    // Never waits for room: PQ_OK, PQ_FULL or PQ_CLOSED.
    pq_status try_put(const T &value) { return pq_try_put_value(handle_, &value); }
    // Waits no later than `deadline`: PQ_OK, PQ_TIMED_OUT or PQ_CLOSED.
    template <typename Clock, typename Duration>
    pq_status put_until(const T &value, const std::chrono::time_point<Clock, Duration> &deadline) {
        const timespec until = detail::monotonic_timespec(deadline);
        return pq_put_value_until(handle_, &value, &until);
    }
    template <typename Rep, typename Period>
    pq_status put_for(const T &value, const std::chrono::duration<Rep, Period> &timeout) {
        return put_until(value, std::chrono::steady_clock::now() + timeout);
    }

    // Waits while empty: the oldest value, or none once the queue is closed and drained.
    std::optional<T> get() { return got(pq_get_value); }
    // Never waits for a value: none when the queue is empty (or closed and drained).
    std::optional<T> try_get() { return got(pq_try_get_value); }
    // Waits no later than `deadline`: none when it came first (or the queue is closed and drained).
    template <typename Clock, typename Duration>
    std::optional<T> get_until(const std::chrono::time_point<Clock, Duration> &deadline) {
        const timespec until = detail::monotonic_timespec(deadline);
        return got([&until](pqueue *q, void *value) { return pq_get_value_until(q, value, &until); });
    }
    template <typename Rep, typename Period> std::optional<T> get_for(const std::chrono::duration<Rep, Period> &timeout) {
        return get_until(std::chrono::steady_clock::now() + timeout);
    }

    // pq_close: every put fails from now on, gets drain what is held, and every waiter returns.
    void close() { pq_close(handle_); }

    // The C handle, for the operations of pcomm.h (its values are sizeof(T) bytes).
    pqueue *handle() const { return handle_; }

  private:
    // The value that `get` copies out, whose bytes make a T (T is trivially copyable, so they
    // need no constructor of T; nor need T have a default one).
    template <typename Get> std::optional<T> got(Get get) {
        alignas(T) unsigned char bytes[sizeof(T)];
        if (get(handle_, bytes) != PQ_OK) {
            return std::nullopt;
        }
        return *std::launder(reinterpret_cast<T *>(bytes));
    }

    pqueue *handle_;
};

} // namespace pcomm

#endif

// Waiting for a condition in a test, with a deadline that fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

// Generous: only a hang should ever reach it.
inline constexpr auto deadline = std::chrono::seconds(30);

// Waits until `condition` holds. On the deadline the test process is aborted, since threads left
// blocked in the code under test could otherwise never be joined.
inline void wait_for(const std::function<bool()> &condition, const char *what) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            std::fprintf(stderr, "timed out waiting until %s\n", what);
            std::abort();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// True when `condition` stays false for the whole of a short window: used to show that a thread is
// still blocked. A pass here is never a hope: the release that follows is waited for with a deadline.
inline bool stays_false(const std::function<bool()> &condition,
                        std::chrono::milliseconds window = std::chrono::milliseconds(100)) {
    const auto end = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return !condition();
}

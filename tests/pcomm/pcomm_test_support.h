// What pcomm's two test programs share: the two implementations of pcomm.h, the wrappers that their
// calls go through, a queue that destroys itself, threads joined under a deadline, and runs of many
// producers and consumers.
#pragma once

#include "pcomm.h"
#include "waiting.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <semaphore.h>
#include <time.h>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace pcomm_test {

// The library's allocations, semaphore set-ups and sleeps go through wrappers (the test programs
// are linked with --wrap; pcomm_test_support.cpp), so a test can make one of them fail, count what
// is left allocated, and see who sleeps.
//   fail_*_at          the call (counted from 1 in *_calls) that fails; 0 for none
//   live_allocations   blocks from malloc and calloc not yet freed
//   in_sem_wait        threads inside the real sem_wait or sem_clockwait now
//   early_ends         sem_waits that ended without a post, by a signal or by the wrapper itself
//   ended_by_signal    those among them that a signal ended
//   end_every_other_wait_early: the wrapper itself ends every other wait (counted in wait_calls)
//                      early, as a signal would, without calling sem_wait
//   timed_sleeps       calls of the real sem_clockwait
extern std::atomic<int> fail_malloc_at, fail_calloc_at, fail_sem_init_at;
extern std::atomic<int> malloc_calls, calloc_calls, sem_init_calls;
extern std::atomic<int> live_allocations;
extern std::atomic<int> in_sem_wait, early_ends, ended_by_signal;
extern std::atomic<bool> end_every_other_wait_early;
extern std::atomic<unsigned> wait_calls, timed_sleeps;

#if defined(__SANITIZE_THREAD__)
inline constexpr bool under_thread_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool under_thread_sanitizer = true;
#else
inline constexpr bool under_thread_sanitizer = false;
#endif
#else
inline constexpr bool under_thread_sanitizer = false;
#endif

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool under_address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool under_address_sanitizer = true;
#else
inline constexpr bool under_address_sanitizer = false;
#endif
#else
inline constexpr bool under_address_sanitizer = false;
#endif

// One implementation of pcomm.h. The test programs link both: the fast queue (the library's code)
// as pq_*, and the textbook queue with its operations renamed textbook_pq_* (pcomm/CMakeLists.txt).
struct Implementation {
    const char *name;
    pqueue *(*create)(std::int32_t capacity);
    void (*destroy)(pqueue *queue);
    void (*put)(pqueue *queue, std::int32_t value);
    std::int32_t (*get)(pqueue *queue);
};
extern const Implementation fast_queue, textbook_queue;
inline void PrintTo(const Implementation *implementation, std::ostream *out) { *out << implementation->name; }

// A queue of one implementation, which it destroys at the end.
class Queue {
  public:
    // Aborts the test program if the implementation's create fails.
    Queue(const Implementation &implementation, std::int32_t capacity);
    Queue(const Queue &) = delete;
    Queue &operator=(const Queue &) = delete;
    ~Queue() { implementation_.destroy(handle_); }
    void put(std::int32_t value) const { implementation_.put(handle_, value); }
    std::int32_t get() const { return implementation_.get(handle_); }
    pqueue *handle() const { return handle_; }
    // The most posts that one of the queue's semaphores holds now, untaken (read with
    // sem_getvalue on the semaphores that its create set up, as the sem_init wrapper saw them).
    int most_untaken_posts() const;

  private:
    const Implementation &implementation_;
    pqueue *handle_;
    std::vector<sem_t *> semaphores_;
};

// Waits until `threads` threads sleep in sem_wait: blocked in the queue, and past their spin, not
// merely slow to start.
void wait_asleep(int threads, const char *what);

// A put or get running on a thread of its own, so that the test can see whether it is blocked.
class Background {
  public:
    template <typename F> explicit Background(F work) : thread_([this, work] {
        work();
        done_ = true;
    }) {}
    ~Background() { thread_.join(); }
    bool done() const { return done_; }
    bool stays_blocked() const { return stays_false([this] { return done(); }); }
    void wait_done(const char *what) const { wait_for([this] { return done(); }, what); }

  private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// A test's threads, each counted done when its work returns, and joined only then: a thread stuck in
// the queue ends the test program with a message that names the test and what was waited for,
// instead of hanging it until ctest kills it without a word.
class Team {
  public:
    Team() = default;
    Team(const Team &) = delete;
    Team &operator=(const Team &) = delete;
    ~Team() { join("the test's threads end"); }

    template <typename F> void start(F work) {
        threads_.emplace_back([this, work] {
            work();
            ++done_;
        });
    }
    int done() const { return done_; }
    int size() const { return static_cast<int>(threads_.size()); }
    const std::vector<std::thread> &threads() const { return threads_; }
    // True once every thread is done; false if they are not all done within `limit`.
    bool all_done_within(std::chrono::milliseconds limit) const;
    // Joins every thread once all are done (at once if joined already). Past `deadline`, prints
    // the test's name, `what` and how many are done, and aborts.
    void join(const std::string &what);

  private:
    std::atomic<int> done_{0};
    std::vector<std::thread> threads_;
};

// Checks what consumers received from `producers` producers, each of which put `per_producer`
// values, producer * per_producer + step for step 0, 1, ...: every value arrived exactly once, and
// each consumer saw each producer's values in the order they were put.
testing::AssertionResult each_value_once_in_producer_order(const std::vector<std::vector<std::int32_t>> &received,
                                                           int producers, int per_producer);

// Producers and consumers over one queue. Each producer puts `per_producer` values
// (producer * per_producer + step) in bursts with pauses between them, so that waiters spin, give
// up, sleep, and are woken in every order; consumers claim the values to get from a shared count.
struct Bursty {
    int producers, consumers;
    std::int32_t capacity;
    int per_producer;
    int burst;
    std::chrono::microseconds pause;
};

void PrintTo(const Bursty &run, std::ostream *out);

// Runs `run` on `queue` and checks every value. `meanwhile` runs again and again on the test's
// thread until all are done, given the threads.
void run_bursty(const Bursty &run, const Queue &queue,
                const std::function<void(const std::vector<std::thread> &)> &meanwhile = {});

// A time of CLOCK_MONOTONIC, `offset` from now (before it when negative): a deadline for the timed
// operations.
timespec from_now(std::chrono::nanoseconds offset);

} // namespace pcomm_test

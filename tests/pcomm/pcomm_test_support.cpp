/*
 * Counts and, on request, fails the allocations, semaphore set-ups and waits that the linker
 * routes here, and runs queues under producer and consumer threads whose results it checks. The
 * wrappers share atomic counters with the tests. The sem_init wrapper also notes each semaphore in
 * a per-thread array, which Queue's constructor empties before it creates a queue and copies
 * afterwards. In a bursty run, threads fill one vector per consumer, a Team joins them under a
 * deadline, and then the order check reads the vectors.
 */
#include "pcomm_test_support.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <semaphore.h>
#include <sstream>

namespace pcomm_test {

timespec from_now(std::chrono::nanoseconds offset) {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    // The sum is taken in nanoseconds so that carry and borrow need no cases of their own: 5 s 200
    // ns with an offset of -300 ns gives 4'999'999'900, split into 4 s and 999'999'900 ns. The sum
    // must not be negative, or the remainder would be a negative tv_nsec.
    const std::int64_t ns = static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec + offset.count();
    return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

std::atomic<int> fail_malloc_at{0}, fail_calloc_at{0}, fail_sem_init_at{0};
std::atomic<int> malloc_calls{0}, calloc_calls{0}, sem_init_calls{0};
std::atomic<int> live_allocations{0};
std::atomic<int> in_sem_wait{0}, early_ends{0}, ended_by_signal{0};
std::atomic<bool> end_every_other_wait_early{false};
std::atomic<unsigned> wait_calls{0};
std::atomic<unsigned> timed_sleeps{0};

// The semaphores that this thread's sem_init calls set up, since the count was last set to 0: a
// fixed array, since an allocation here would count as the queue's.
thread_local std::array<sem_t *, 4> semaphores_set_up{};
thread_local std::size_t semaphores_set_up_count = 0;

namespace {
// The atomic increment gives each concurrent call its own number, so a setting of 3 fails the
// third call alone and later ones succeed again. Counting starts from whatever calls holds, so it
// has to be set back to 0 before a new failure is planned. A failing call is counted too.
bool fails_now(std::atomic<int> &calls, const std::atomic<int> &fail_at) {
    return ++calls == fail_at.load();
}
} // namespace

} // namespace pcomm_test

using namespace pcomm_test;

extern "C" {
// With --wrap, the linker binds calls of malloc to __wrap_malloc and __real_malloc to the
// original. C linkage keeps these names unmangled, so that they match.
void *__real_malloc(std::size_t);
void *__real_calloc(std::size_t, std::size_t);
void __real_free(void *);
int __real_sem_init(sem_t *, int, unsigned);
int __real_sem_wait(sem_t *);
int __real_sem_clockwait(sem_t *, clockid_t, const timespec *);

void *__wrap_malloc(std::size_t size) {
    if (fails_now(malloc_calls, fail_malloc_at)) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = __real_malloc(size);
    live_allocations += p != nullptr;
    return p;
}
void *__wrap_calloc(std::size_t count, std::size_t size) {
    if (fails_now(calloc_calls, fail_calloc_at)) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = __real_calloc(count, size);
    live_allocations += p != nullptr;
    return p;
}
void __wrap_free(void *p) {
    // Freeing null is legal and releases nothing, so it must leave the count alone, just as a
    // failed allocation adds nothing to it.
    live_allocations -= p != nullptr;
    __real_free(p);
}
int __wrap_sem_init(sem_t *semaphore, int pshared, unsigned value) {
    if (fails_now(sem_init_calls, fail_sem_init_at)) {
        errno = ENOSPC;
        return -1;
    }
    const int result = __real_sem_init(semaphore, pshared, value);
    // A set-up that failed leaves no semaphore to read later. Those beyond the array's size still
    // succeed but go unrecorded.
    if (result == 0 && semaphores_set_up_count < semaphores_set_up.size()) {
        semaphores_set_up[semaphores_set_up_count++] = semaphore;
    }
    return result;
}
// Counts a thread in in_sem_wait while it lives: also when a thread cancelled in the wait unwinds.
struct InSemWait {
    InSemWait() { ++in_sem_wait; }
    ~InSemWait() { --in_sem_wait; }
    InSemWait(const InSemWait &) = delete;
    InSemWait &operator=(const InSemWait &) = delete;
};

int __wrap_sem_wait(sem_t *semaphore) {
    // The flag is tested first, so wait_calls advances only while it is on. From an even count,
    // the first wait ends early, the second really waits, the third ends early, and so on.
    if (end_every_other_wait_early && wait_calls++ % 2 == 0) {
        ++early_ends;
        errno = EINTR;
        return -1;
    }
    // The lambda limits the life of counted to the wait itself, so the thread has left in_sem_wait
    // before early_ends goes up.
    const int result = [semaphore] {
        const InSemWait counted;
        return __real_sem_wait(semaphore);
    }();
    if (result != 0 && errno == EINTR) {
        ++early_ends;
        ++ended_by_signal;
    }
    return result;
}
// A timed sleep is counted as a sleep too; no wait of it is ended early by the wrapper.
int __wrap_sem_clockwait(sem_t *semaphore, clockid_t clock, const timespec *deadline) {
    ++timed_sleeps;
    const InSemWait counted;
    return __real_sem_clockwait(semaphore, clock, deadline);
}
}

// The textbook queue's operations, as the test programs have them (pcomm/CMakeLists.txt).
extern "C" {
pqueue *textbook_pq_create(std::int32_t capacity);
void textbook_pq_destroy(pqueue *queue);
void textbook_pq_put(pqueue *queue, std::int32_t value);
std::int32_t textbook_pq_get(pqueue *queue);
}

namespace pcomm_test {

const Implementation fast_queue{"Fast", pq_create, pq_destroy, pq_put, pq_get};
const Implementation textbook_queue{"Textbook", textbook_pq_create, textbook_pq_destroy, textbook_pq_put,
                                    textbook_pq_get};

Queue::Queue(const Implementation &implementation, std::int32_t capacity) : implementation_(implementation) {
    // Create must run on this thread, since both the count and the array are thread-local. Without
    // the reset, semaphores of an earlier queue would be taken for this one's.
    semaphores_set_up_count = 0;
    handle_ = implementation.create(capacity);
    if (handle_ == nullptr) {
        std::abort();
    }
    // A copy is needed because the next Queue made on this thread overwrites the array.
    semaphores_.assign(semaphores_set_up.begin(),
                       semaphores_set_up.begin() + static_cast<std::ptrdiff_t>(semaphores_set_up_count));
}

// The semaphores are read one after another, so while other threads use the queue the result is no
// snapshot of a single moment. It is 0 if none was recorded.
int Queue::most_untaken_posts() const {
    int most = 0;
    for (sem_t *semaphore : semaphores_) {
        int value = 0;
        sem_getvalue(semaphore, &value);
        most = std::max(most, value);
    }
    return most;
}

void wait_asleep(int threads, const char *what) {
    // The count must match exactly: with more sleepers than asked for, the condition stays false.
    wait_for([threads] { return in_sem_wait == threads; }, what);
}

bool Team::all_done_within(std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    // size() reads the thread vector without a lock, so no thread may be started while another
    // thread waits here.
    while (done_ != size()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void Team::join(const std::string &what) {
    if (!all_done_within(std::chrono::duration_cast<std::chrono::milliseconds>(deadline))) {
        const auto *test = testing::UnitTest::GetInstance()->current_test_info();
        std::fprintf(stderr, "%s.%s: timed out waiting until %s (%d of %d threads done)\n",
                     test != nullptr ? test->test_suite_name() : "?", test != nullptr ? test->name() : "?",
                     what.c_str(), done_.load(), size());
        std::abort();
    }
    for (auto &t : threads_) {
        // The destructor calls join again after an explicit one. By then done_ still equals
        // size(), and the joined threads are skipped.
        if (t.joinable()) {
            t.join();
        }
    }
}

// With 2 producers of 3 values each, 0 to 5 are valid, and 4 is producer 1's step 1. A consumer
// may see gaps in a producer's values, since others take the rest, but they must rise. A value
// repeated to one consumer fails that order test; one given to two consumers, or lost, shows up
// only in the final count.
testing::AssertionResult each_value_once_in_producer_order(const std::vector<std::vector<std::int32_t>> &received,
                                                           int producers, int per_producer) {
    const int total = producers * per_producer;
    std::vector<int> seen(static_cast<std::size_t>(total), 0);
    for (std::size_t c = 0; c < received.size(); ++c) {
        std::vector<std::int32_t> last(static_cast<std::size_t>(producers), -1);
        for (auto v : received[c]) {
            // The range check comes first because v indexes seen, and v / per_producer indexes
            // last. It also rejects everything when per_producer is 0, before the division.
            if (v < 0 || v >= total) {
                return testing::AssertionFailure() << "consumer " << c << " got " << v << ", which no producer put";
            }
            const auto p = static_cast<std::size_t>(v / per_producer);
            if (v <= last[p]) {
                return testing::AssertionFailure()
                       << "consumer " << c << " got producer " << p << "'s " << v << " after its " << last[p];
            }
            last[p] = v;
            ++seen[static_cast<std::size_t>(v)];
        }
    }
    for (std::size_t v = 0; v < seen.size(); ++v) {
        if (seen[v] != 1) {
            return testing::AssertionFailure() << "value " << v << " arrived " << seen[v] << " times";
        }
    }
    return testing::AssertionSuccess();
}

void PrintTo(const Bursty &run, std::ostream *out) {
    *out << run.producers << "p/" << run.consumers << "c cap " << run.capacity << ", bursts of " << run.burst
         << ", pauses of " << run.pause.count() << " us";
}

void run_bursty(const Bursty &run, const Queue &queue,
                const std::function<void(const std::vector<std::thread> &)> &meanwhile) {
    const int total = run.producers * run.per_producer;
    std::atomic<int> claimed{0};
    std::vector<std::vector<std::int32_t>> received(static_cast<std::size_t>(run.consumers));
    // Declared after claimed and received, the team is destroyed first, so its threads are joined
    // before the data they refer to goes away.
    Team team;
    for (int c = 0; c < run.consumers; ++c) {
        team.start([&, c] {
            auto &mine = received[static_cast<std::size_t>(c)];
            // A consumer claims a value before it calls get, so exactly total gets are made and
            // none blocks for a value that nobody will put. With total 6 and 2 consumers, claims 0
            // to 5 lead to a get, and claims 6 and 7 end the two loops.
            while (claimed.fetch_add(1) < total) {
                mine.push_back(queue.get());
            }
        });
    }
    for (int p = 0; p < run.producers; ++p) {
        team.start([&, p] {
            for (int step = 0; step < run.per_producer; ++step) {
                queue.put(p * run.per_producer + step);
                if ((step + 1) % run.burst == 0) {
                    // The factor runs through 1, 2 and 3, shifted by producer, so that producers
                    // do not pause in step. With bursts of 4 and a pause of 25 us, producer 1
                    // sleeps 50 us after step 3, 75 after step 7 and 25 after step 11. The burst
                    // must not be 0, as it is a divisor.
                    std::this_thread::sleep_for(run.pause * (1 + (step / run.burst + p) % 3));
                }
            }
        });
    }
    std::ostringstream what;
    what << "every producer and consumer of ";
    PrintTo(run, &what);
    what << " completes";
    if (meanwhile) {
        // The threads are joined only below: their handles stay valid.
        wait_for([&] {
            meanwhile(team.threads());
            return team.done() == team.size();
        }, what.str().c_str());
    }
    team.join(what.str());
    // Only after the join are the consumers' vectors complete and free of concurrent writes.
    EXPECT_TRUE(each_value_once_in_producer_order(received, run.producers, run.per_producer));
}

} // namespace pcomm_test

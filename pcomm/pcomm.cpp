#include "pcomm.h"
#include "cpu_pause.h"
#ifdef PCOMM_TEST_HOOKS
#include "pcomm_internal.h"
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>

#include <semaphore.h>

// How the queue waits and wakes
// =============================
//
// The two semaphores only put callers to sleep and wake them; they count neither values nor free
// slots. A put that takes the queue from empty to one value posts `not_empty`, and a get that takes
// it from full to one below full posts `not_full`. A post that nobody waits for stays in the
// semaphore and ends a later wait at once; every wait is followed by a re-test, so such a stale
// post costs a little time, never a wrong result.
//
// Two locks make the record safe for many threads: producers take `producers.lock`, consumers
// `consumers.lock`. A put and a get never touch the same slot at once: a put writes only a slot
// that `count` shows free, a get reads only a slot that `count` shows filled, and each changes
// `count` only when it is done with its slot. So a put and a get run side by side, and each lock is
// handed among the threads of one side only. `count` is the one field both sides change: an atomic
// counter. Nobody waits on a semaphore while holding a lock.
//
// Each side, producers and consumers, keeps two counts:
//   waiting  the threads of that side that found the queue full (or empty) and have not yet taken
//            their side's lock again after their wait; guarded by that lock;
//   posts    the posts for that side's semaphore that no waiter has counted out yet: those counted
//            by a poster that has not made them yet, those in the semaphore, and those taken by a
//            waiter that has not yet taken the lock again. An atomic counter: the other side
//            counts its transitions in without this side's lock.
//
// pq_put, step by step (pq_get is the same with the sides exchanged: it waits while `count` is 0,
// its transition is `count` going from capacity to capacity - 1, which posts `not_full`, and it
// passes a wake-up on to the consumers while values are left):
//
//   P1  Take the producers' lock (see SpinThenSleepLock).
//   P2  Test: while `count` equals capacity, wait on `not_full` (steps W1 to W6), then test again.
//   P3  Store the value in slots[put_index] and advance put_index; then increase `count`, in one
//       atomic step that also tells what `count` became.
//   P4  Transition: if `count` went from 0 to 1, and the consumers' `posts` is below `stale_bound`,
//       count a post in their `posts`.
//   P5  Pass-on: if the queue still had room after this put, some producers are waiting, and their
//       `posts` is 0 (no post is on its way to any of them), count a post in their `posts`.
//   P6  Release the lock.
//   P7  Make the posts counted in P4 (on `not_empty`) and P5 (on `not_full`).
//
// The wait, on the side's semaphore `sem`, entered and left holding the side's lock:
//
//   W1  Count this thread into the side's `waiting`; it has taken no post yet.
//   W2  Release the lock.
//   W3  Spin: if fewer than `max_spinners` of this side spin already, look at the semaphore's value
//       again and again for up to the side's spin limit; whenever it is above 0 and no thread of
//       this side sleeps on it (W4), try to take a post (sem_trywait). Having taken one, go to W5;
//       having taken none when the time is up, or not spinning at all, go on to W4.
//   W4  Sleep in sem_wait, counted in the semaphore's `sleepers` meanwhile. It ends having taken a
//       post, or early, without one, on a signal.
//   W5  Drain: while `count` still shows the queue full (or empty), take any further post that is
//       there (sem_trywait), so that stale posts cost one turn of the loop, not one each.
//   W6  Take the lock; count this thread out of `waiting`, and the posts it took out of `posts`.
//
// Why spin (W3): a sleep and a wake-up each cost a system call, and the woken thread waits for the
// scheduler; a put or get takes well under a microsecond. A waiter that watches its semaphore for
// a few microseconds before it sleeps usually sees the post arrive, takes it in user space, and the
// poster's sem_post finds no sleeper to wake, so neither enters the kernel. Only `max_spinners` per
// side spin at once, each for `longest_spin` at most, and a side whose spins see no post at all
// spins less, down to `shortest_spin`: where the threads that post must wait for a CPU themselves (more
// threads than cores, or other programs keeping the CPUs busy), a long spin only keeps them
// waiting. A spinner does not yield its CPU between looks: where other programs keep the CPUs busy,
// a yield hands the CPU to one of them for a whole time slice, milliseconds in which the post has
// long arrived, while a thread asleep in sem_wait runs again soon after a post wakes it. The spin
// is short, so a queue that stays idle costs no CPU time: its waiters are asleep within
// `longest_spin`.
//
// Why a spinner leaves a post to a sleeper (W3): sem_post wakes a thread that sleeps on the
// semaphore, with a system call, whoever takes the post. If a spinner took it, the sleeper would
// wake for nothing and sleep again, and so on for every post while it sleeps: the posting thread
// enters the kernel every time, and the sleeper may sleep for good while spinners take everything.
//
// Why make the posts after releasing the lock (P7): a sem_post that wakes a sleeper is a system
// call of several microseconds, and the side's other threads would wait for the lock meanwhile.
// The post is counted in `posts` before the lock is released, so the counts stay right.
//
// Why pass a wake-up on (P5): each transition posts once and so ends one wait. When several
// producers wait on a full queue and gets make room for more than one of them, a producer that
// finds room after its put wakes one more, unless a post is on its way already: that one's taker
// passes the wake-up on in its turn. So waiters wake one after another while there is room, never
// all at once only to find the queue full again.
//
// Why no waiter is stranded. Every post counted in a side's `posts` leads to a waiter of that side
// taking the side's lock again later: a post counted is made (P7), a post made is taken later, and
// every take is followed by W5 and W6; a post taken stays counted until its taker has the lock
// again. So whenever `posts` is above 0, some waiter of that side will hold the lock after that
// moment and test the queue again.
// Suppose a producer slept for good while the queue had room. It decided to wait while the queue
// was full, so a get took the queue from full to capacity - 1 afterwards; take the last such get.
// After it the queue is never full again, so no producer starts waiting, and every producer that
// takes the producers' lock after that get puts and reaches P5 with room left. That get left the
// producers' `posts` above 0 (P4 either counted a post, or skipped because `posts` was at the
// bound), so some producer takes the lock after it. Take the last producer that does. Only
// producers holding the lock count posts out, and after that get only producers holding the lock
// count posts in (P5), so `posts` did not change from that producer's P5 on. In the end it is 0:
// no post is left in the semaphore, where our sleeper would take it, none is still to be made, and
// no taker is on its way back to the lock. So `posts` was 0 at that P5, where our sleeper was still
// counted in `waiting`: a post was counted, and a further producer took the lock after it. A
// contradiction. The same holds for consumers.
//
// Why stale posts stay few (P4, P5): a transition that nobody waits for leaves a post behind; a
// saturated queue that never waits would pile them up without end, until sem_post failed at
// SEM_VALUE_MAX, and a later wait would take them all one by one. So no post is counted while the
// side's `posts` is at `stale_bound`. Skipping is safe by the argument above: a transition needs
// only that some waiter take the lock after it, and the posts already counted see to that. P5
// counts a post only when `posts` is 0. Each counting is one atomic step that checks the limit,
// and a post is counted before it is made, so a semaphore never holds more posts than its side's
// `posts`, which never exceeds `stale_bound`.
// Below the bound the queue behaves as if every transition posted: after k puts and gets with
// nobody waiting (k at most `stale_bound`), a get on the empty queue passes k waits at once, then
// sleeps until a put.
//
// Memory order: every atomic step on `count` and `posts` is sequentially consistent, the order the
// argument above takes for granted. A put's increase of `count` comes after its store to the slot,
// and a get reads a slot only after it has seen that increase; a get's decrease comes after its
// read of the slot, and a put writes a slot only after it has seen that decrease.

namespace {

using Clock = std::chrono::steady_clock;
using pcomm::detail::cpu_pause;

// How long a waiter spins before it sleeps (W3), at the most and at the least: the longest is
// several times what a put and a get take, so that a post from a busy partner usually arrives
// within it. Each side learns between the two from its spins (see spin_for_post).
constexpr auto longest_spin = std::chrono::microseconds(30);
constexpr auto shortest_spin = std::chrono::microseconds(4);

// Two pieces of data that different threads write often must not share a cache line, or every
// write by one thread takes the line away from the others. 64 bytes is the line of x86-64 and of
// most ARM64 cores.
constexpr std::size_t cache_line = 64;

// A side's lock, held for a few dozen nanoseconds at a time. A thread that finds it taken tries
// again after a pause that doubles after each miss, from `first_backoff` up to `last_backoff`:
// threads that keep trying at once would take the lock's cache line away from its holder again
// and again, and a thread that holds the lock can take it again for its next put (or get) while
// the others wait, instead of handing it over for every item. It sleeps only when nobody has taken
// the lock for `stuck_time` (its holder is most likely not running), not merely because others got
// it first. It is not fair: a thread that has just released it may take it again before a waiter's
// next try.
// `state` is 0 when the lock is free, 1 when it is held, and 2 when it is held and a thread may be
// asleep on it: only then must unlock wake one. `takes` is changed only by the holder.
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
                cpu_pause();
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
    static constexpr std::chrono::nanoseconds first_backoff{100};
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
    void count_take() { takes_.store(takes_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }

    std::atomic<int> state_{0};
    std::atomic<std::uint32_t> takes_{0};
};

// One side, producers or consumers: its lock and its threads that wait.
struct Sleepers {
    SpinThenSleepLock lock;
    std::int32_t waiting = 0;              // W1 to W6; guarded by `lock`
    std::atomic<std::int32_t> spinners{0}; // in W3 now
    // How long W3 spins now, learnt from the spins before (see spin_for_post); only a hint. On a
    // cache line of its own, away from the lock's.
    alignas(cache_line) std::atomic<std::int32_t> spin_limit_ns{
        static_cast<std::int32_t>(std::chrono::nanoseconds(longest_spin).count())};
};

// The semaphore one side waits on, with the posts counted for it (changed by both sides) and the
// threads asleep on it.
struct Wakeups {
    sem_t sem;
    std::atomic<std::int32_t> posts{0};    // counted and not yet counted out
    std::atomic<std::int32_t> sleepers{0}; // in W4 now
};

// The queue's record, which a `pqueue *` handle points to (pqueue itself is never defined: the
// record's type, like everything here but the pq_* operations, stays private to this file). Each
// side's lock and index, `count`, and each semaphore (which waiters watch while they spin) lie on
// cache lines of their own.
struct Queue {
    alignas(cache_line) std::int32_t put_index; // guarded by producers.lock
    Sleepers producers;
    alignas(cache_line) std::int32_t get_index; // guarded by consumers.lock
    Sleepers consumers;
    alignas(cache_line) std::atomic<std::int32_t> count; // changed by puts and gets alike
    alignas(cache_line) std::int32_t capacity;           // never changed after pq_create
    std::int32_t *slots;
    void *memory; // what malloc returned, which the record starts a little after
    alignas(cache_line) Wakeups not_full;
    alignas(cache_line) Wakeups not_empty;
};

Queue *record(pqueue *handle) { return reinterpret_cast<Queue *>(handle); }

// No post is counted for a side while its `posts` is at this bound, so no semaphore ever holds
// more posts than this. Enough that the few stale posts of ordinary use all stay (a wait that finds
// them passes them all in one drain, W5); few enough that a drain takes well under a microsecond,
// and far below SEM_VALUE_MAX, so that sem_post never fails.
constexpr std::int32_t stale_bound = 16;

// Waiters of one side that may spin at once (W3); the others sleep at once. Enough that on a
// machine with cores to spare the waiters of a busy queue spin and none sleeps; few enough that
// waiters cannot crowd out the threads that do the work.
constexpr std::int32_t max_spinners = 4;

// Looks at the clock only every so many looks at the semaphore.
constexpr int looks_per_clock_read = 16;

int semaphore_value(sem_t *sem) {
    int value = 0;
    sem_getvalue(sem, &value);
    return value;
}

// W3: spins on `wake` for a short while. True when it took a post.
bool spin_for_post(Wakeups &wake, Sleepers &side) {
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
            cpu_pause();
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
bool sleep_for_post(Wakeups &wake) {
    wake.sleepers.fetch_add(1);
    const bool took = sem_wait(&wake.sem) == 0;
    wake.sleepers.fetch_sub(1);
    return took;
}

// W1 to W6: waits on `wake` with the side's lock `held` released, while `count` is `blocked`. The
// caller tests the queue again afterwards.
void wait_on(Queue *queue, Wakeups &wake, Sleepers &side, std::int32_t blocked,
             std::unique_lock<SpinThenSleepLock> &held) {
    ++side.waiting; // W1
    held.unlock();  // W2
    std::int32_t taken = 0;
    if (spin_for_post(wake, side) || sleep_for_post(wake)) { // W3, W4
        taken = 1;
    }
    while (queue->count.load() == blocked && sem_trywait(&wake.sem) == 0) { // W5
        ++taken;
    }
    held.lock(); // W6
    --side.waiting;
    wake.posts -= taken;
}

// P4: counts the post of a transition, within the bound on stale posts. True when counted.
bool count_transition(Wakeups &wake) {
    std::int32_t posts = wake.posts.load();
    while (posts < stale_bound) {
        if (wake.posts.compare_exchange_weak(posts, posts + 1)) {
            return true;
        }
    }
    return false;
}

// P5: counts a post to wake one more waiter of `side`, unless none waits or a post is on its way
// to them already. True when counted.
bool count_pass_on(Wakeups &wake, const Sleepers &side) {
    std::int32_t none = 0;
    return side.waiting > 0 && wake.posts.compare_exchange_strong(none, 1);
}

} // namespace

pqueue *pq_create(std::int32_t capacity) {
    if (capacity <= 0) {
        errno = EINVAL;
        return nullptr;
    }
    // The record starts on a cache line: take a line more than it needs and start it at the first
    // line boundary.
    std::size_t space = sizeof(Queue) + alignof(Queue);
    void *memory = std::malloc(space);
    if (memory == nullptr) {
        return nullptr;
    }
    auto *slots =
        static_cast<std::int32_t *>(std::calloc(static_cast<std::size_t>(capacity), sizeof(std::int32_t)));
    if (slots == nullptr) {
        std::free(memory);
        return nullptr;
    }
    void *start = memory;
    auto *queue = new (std::align(alignof(Queue), sizeof(Queue), start, space)) Queue{};
    queue->memory = memory;
    queue->slots = slots;
    queue->capacity = capacity;
    const bool not_full_ready = sem_init(&queue->not_full.sem, 1, 0) == 0;
    if (not_full_ready && sem_init(&queue->not_empty.sem, 1, 0) == 0) {
        return reinterpret_cast<pqueue *>(queue);
    }
    const int error = errno;
    if (not_full_ready) {
        sem_destroy(&queue->not_full.sem);
    }
    queue->~Queue();
    std::free(slots);
    std::free(memory);
    errno = error;
    return nullptr;
}

void pq_destroy(pqueue *handle) {
    if (handle == nullptr) {
        return;
    }
    Queue *queue = record(handle);
    sem_destroy(&queue->not_full.sem);
    sem_destroy(&queue->not_empty.sem);
    std::free(queue->slots);
    void *memory = queue->memory;
    queue->~Queue();
    std::free(memory);
}

void pq_put(pqueue *handle, std::int32_t value) {
    Queue *queue = record(handle);
    std::unique_lock held(queue->producers.lock);    // P1
    while (queue->count.load() == queue->capacity) { // P2
        wait_on(queue, queue->not_full, queue->producers, queue->capacity, held);
    }
    queue->slots[queue->put_index] = value; // P3
    queue->put_index = (queue->put_index + 1) % queue->capacity;
    const std::int32_t count = queue->count.fetch_add(1) + 1;
    const bool transition = count == 1 && count_transition(queue->not_empty);                      // P4
    const bool pass_on = count < queue->capacity && count_pass_on(queue->not_full, queue->producers); // P5
    held.unlock(); // P6
    if (transition) { // P7
        sem_post(&queue->not_empty.sem);
    }
    if (pass_on) {
        sem_post(&queue->not_full.sem);
    }
}

std::int32_t pq_get(pqueue *handle) {
    Queue *queue = record(handle);
    std::unique_lock held(queue->consumers.lock); // G1
    while (queue->count.load() == 0) {            // G2
        wait_on(queue, queue->not_empty, queue->consumers, 0, held);
    }
    const std::int32_t value = queue->slots[queue->get_index]; // G3
    queue->get_index = (queue->get_index + 1) % queue->capacity;
    const std::int32_t count = queue->count.fetch_sub(1) - 1;
    const bool transition = count == queue->capacity - 1 && count_transition(queue->not_full); // G4
    const bool pass_on = count > 0 && count_pass_on(queue->not_empty, queue->consumers);        // G5
    held.unlock(); // G6
    if (transition) { // G7
        sem_post(&queue->not_full.sem);
    }
    if (pass_on) {
        sem_post(&queue->not_empty.sem);
    }
    return value;
}

#ifdef PCOMM_TEST_HOOKS
namespace pcomm::test_hooks {

const int stale_bound = ::stale_bound;

int untaken_posts(pqueue *queue, side which) {
    Queue *q = record(queue);
    return semaphore_value(which == side::not_full ? &q->not_full.sem : &q->not_empty.sem);
}

} // namespace pcomm::test_hooks
#endif

#include "pcomm.h"
#include "cpu_pause.h"
#include "pcomm_internal.h"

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
// post costs a little time, never a wrong result. `lock` makes the record safe for many threads;
// nobody waits on a semaphore while holding it. Posts are made while holding it, so that what the
// counts below say about the semaphores holds whenever the lock is free. (Measured: posting after
// the release instead made five producers feeding one consumer through ten slots two to three
// times slower.)
//
// Each side, producers and consumers, keeps two counts, guarded by `lock`:
//   waiting  the threads of that side that found the queue full (or empty) and have not yet taken
//            the lock again after their wait;
//   posts    the posts made on that side's semaphore that no waiter has counted yet: those still
//            in the semaphore, and those taken by a waiter that has not yet taken the lock again.
//            A waiter counts what it took when it has the lock again.
//
// pq_put, step by step (pq_get is the same with the sides exchanged: it waits while `count` is 0,
// its transition is `count` becoming capacity - 1, which posts `not_full`, and it passes a wake-up
// on to the consumers while values are left):
//
//   P1  Take the lock (trying for a few microseconds before sleeping on it: SpinThenSleepLock).
//   P2  Test: while `count` equals capacity, wait on `not_full` (steps W1 to W6), then test again.
//   P3  Store the value in slots[put_index], advance put_index, increase `count`.
//   P4  Transition: if `count` is now 1, and the consumers' `posts` is below `stale_bound`, post
//       `not_empty` and count the post in their `posts`.
//   P5  Pass-on: if `count` is still below capacity, some producers are waiting, and their `posts`
//       is 0 (no post is on its way to any of them), post `not_full` and count it in their
//       `posts`.
//   P6  Release the lock.
//
// The wait, on the side's semaphore `sem`, entered and left holding the lock:
//
//   W1  Count this thread into the side's `waiting`; it has taken no post yet.
//   W2  Release the lock.
//   W3  Spin: if fewer than `max_spinners` of this side spin already, look at the semaphore's value
//       again and again for up to `spin_time`; whenever it is above 0, try to take a post
//       (sem_trywait). Having taken one, go to W5; having taken none when the time is up, or not
//       spinning at all, go on to W4.
//   W4  Sleep in sem_wait. It ends having taken a post, or early, without one, on a signal.
//   W5  Drain: while `count` still shows the queue full (or empty), take any further post that is
//       there (sem_trywait), so that stale posts cost one turn of the loop, not one each.
//   W6  Take the lock; count this thread out of `waiting`, and the posts it took out of `posts`.
//
// Why spin (W3): a sleep and a wake-up each cost a system call, and the woken thread waits for the
// scheduler; a put or get takes well under a microsecond. A waiter that watches its semaphore for
// a few microseconds before it sleeps usually sees the post arrive, takes it in user space, and the
// poster's sem_post finds no sleeper to wake, so neither enters the kernel. Only `max_spinners` per
// side spin at once, so spinning threads cannot crowd out the threads that do the work on a
// machine with few cores, and the spin is short, so a queue that stays idle costs no CPU time: its
// waiters are asleep within `spin_time`.
//
// Why pass a wake-up on (P5): each transition posts once and so ends one wait. When several
// producers wait on a full queue and gets make room for more than one of them, a producer that
// finds room after its put wakes one more, unless a post is on its way already: that one's taker
// passes the wake-up on in its turn. So waiters wake one after another while there is room, never
// all at once only to find the queue full again.
//
// Why no waiter is stranded. Every post counted in a side's `posts` leads to a waiter of that side
// taking the lock again later: a post in the semaphore is taken later, and every take is followed
// by W5 and W6; a post already taken stays counted until its taker has the lock again. So whenever
// `posts` is above 0 under the lock, some waiter of that side will hold the lock after that moment
// and test the queue again.
// Suppose a producer slept for good while the queue had room. It decided to wait while the queue
// was full, so a get took the queue from full to capacity - 1 afterwards; take the last such get.
// After it the queue is never full again, so no producer starts waiting, and every producer that
// takes the lock after its wait puts and reaches P5 with room left. That get left the producers'
// `posts` above 0 (P4 either posted, or skipped because `posts` was at the bound), so some producer
// takes the lock after it. Take the last producer that does. After its W6 nobody counts a post out
// of `posts` any more, and in the end `posts` is 0 (no post is left in the semaphore, where our
// sleeper would take it, and no taker is on its way back to the lock); so `posts` was 0 at its P5,
// where our sleeper was still counted in `waiting`: it posted, and a further producer took the
// lock after it. A contradiction. The same holds for consumers.
//
// Why stale posts stay few (P4, P5): a transition that nobody waits for leaves a post behind; a
// saturated queue that never waits would pile them up without end, until sem_post failed at
// SEM_VALUE_MAX, and a later wait would take them all one by one. So no post is made while the
// side's `posts` is at `stale_bound`. Skipping is safe by the argument above: a transition needs
// only that some waiter take the lock after it, and the posts already counted see to that. P5
// posts only when `posts` is 0. A semaphore never holds more posts than its side's `posts`, so
// never more than `stale_bound`.
// Below the bound the queue behaves as if every transition posted: after k puts and gets with
// nobody waiting (k at most `stale_bound`), a get on the empty queue passes k waits at once, then
// sleeps until a put.

// One side, producers or consumers, and the threads of it that wait on its semaphore.
struct Sleepers {
    std::int32_t waiting = 0;              // W1 to W6; guarded by the lock
    std::int32_t posts = 0;                // made and not yet counted out; guarded by the lock
    std::atomic<std::int32_t> spinners{0}; // in W3 now; read and changed without the lock
};

namespace {

// Two pieces of data that different threads write often must not share a cache line, or every
// write by one thread takes the line away from the others. 64 bytes is the line of x86-64 and of
// most ARM64 cores.
constexpr std::size_t cache_line = 64;

// The queue's lock. It is held for a few dozen nanoseconds at a time, far less than a sleep and a
// wake-up cost, so a thread that finds it taken first tries again for a while (up to
// `lock_spin_time`), waiting twice as long after each miss so that threads trying at once soon fall
// out of step instead of fighting over the lock's cache line. Only then does it sleep.
// `state` is 0 when the lock is free, 1 when it is held, and 2 when it is held and a thread may be
// asleep on it: only then must unlock wake one.
class SpinThenSleepLock {
  public:
    void lock() {
        if (try_take()) {
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + lock_spin_time;
        for (int pauses = 1; std::chrono::steady_clock::now() < deadline; pauses = std::min(2 * pauses, max_pauses)) {
            for (int i = 0; i < pauses; ++i) {
                cpu_pause();
            }
            if (try_take()) {
                return;
            }
        }
        while (state_.exchange(2, std::memory_order_acquire) != 0) {
            state_.wait(2, std::memory_order_relaxed);
        }
    }
    void unlock() {
        if (state_.exchange(0, std::memory_order_release) == 2) {
            state_.notify_one();
        }
    }

  private:
    static constexpr auto lock_spin_time = std::chrono::microseconds(10);
    static constexpr int max_pauses = 64;

    // Reads before it writes, so that threads waiting for the lock do not take its cache line
    // away from the holder again and again.
    bool try_take() {
        int expected = 0;
        return state_.load(std::memory_order_relaxed) == 0 &&
               state_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
    }

    std::atomic<int> state_{0};
};

} // namespace

struct pqueue {
    std::int32_t put_index;
    std::int32_t get_index;
    std::int32_t capacity;
    std::atomic<std::int32_t> count; // changed only under `lock`; read without it in W5
    std::int32_t *slots;
    // Waiters watch a semaphore while the lock's holder changes the fields above: each semaphore
    // has a cache line of its own.
    alignas(cache_line) sem_t not_full;
    alignas(cache_line) sem_t not_empty;
    // Added for safe use by many threads at once. `lock` guards every field above but the
    // semaphores, and the sides' `waiting` and `posts`.
    alignas(cache_line) SpinThenSleepLock lock;
    Sleepers producers;
    Sleepers consumers;
    void *memory; // what malloc returned, which the record starts a little after
};

namespace {

// No post is made for a side while its `posts` is at this bound, so no semaphore ever holds
// more posts than this. Enough that the few stale posts of ordinary use all stay (a wait that finds
// them passes them all in one drain, W5); few enough that a drain takes well under a microsecond,
// and far below SEM_VALUE_MAX, so that sem_post never fails.
constexpr std::int32_t stale_bound = 16;

// Waiters of one side that may spin at once (W3); the others sleep at once. Enough that on a
// machine with cores to spare the waiters of a busy queue all spin and none sleeps: a sleeper on a
// semaphore is woken by every post, with a system call, even when a spinner takes the post first,
// and then sleeps again. Few enough that waiters cannot crowd out the threads that do the work.
constexpr std::int32_t max_spinners = 4;

// How long a waiter spins before it sleeps (W3): several times what a put and a get take, so that
// a post from a busy partner usually arrives within it.
constexpr auto spin_time = std::chrono::microseconds(30);

// Looks at the clock only every so many looks at the semaphore.
constexpr int looks_per_clock_read = 16;

int semaphore_value(sem_t *sem) {
    int value = 0;
    sem_getvalue(sem, &value);
    return value;
}

// W3: spins on `sem` for a short while. True when it took a post.
bool spin_for_post(sem_t *sem, Sleepers &side) {
    if (side.spinners.fetch_add(1, std::memory_order_relaxed) >= max_spinners) {
        side.spinners.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    bool took = false;
    const auto deadline = std::chrono::steady_clock::now() + spin_time;
    do {
        for (int look = 0; look < looks_per_clock_read && !took; ++look) {
            took = semaphore_value(sem) > 0 && sem_trywait(sem) == 0;
            cpu_pause();
        }
    } while (!took && std::chrono::steady_clock::now() < deadline);
    side.spinners.fetch_sub(1, std::memory_order_relaxed);
    return took;
}

// W1 to W6: waits on `sem` with `held` released, while `count` is `blocked`. The caller tests the
// queue again afterwards.
void wait_on(pqueue *queue, sem_t *sem, Sleepers &side, std::int32_t blocked,
             std::unique_lock<SpinThenSleepLock> &held) {
    ++side.waiting; // W1
    std::int32_t taken = 0;
    held.unlock(); // W2
    if (spin_for_post(sem, side)) { // W3
        taken = 1;
    } else if (sem_wait(sem) == 0) { // W4; on a signal it ends early (EINTR), having taken nothing
        taken = 1;
    }
    while (queue->count.load(std::memory_order_relaxed) == blocked && sem_trywait(sem) == 0) { // W5
        ++taken;
    }
    held.lock(); // W6
    --side.waiting;
    side.posts -= taken;
}

// P4: the post of a transition, within the bound on stale posts.
void post_transition(sem_t *sem, Sleepers &side) {
    if (side.posts < stale_bound) {
        sem_post(sem);
        ++side.posts;
    }
}

// P5: wakes one more waiter of `side`, unless none waits or a post is on its way to them already.
void pass_on(sem_t *sem, Sleepers &side) {
    if (side.waiting > 0 && side.posts == 0) {
        sem_post(sem);
        ++side.posts;
    }
}

} // namespace

pqueue *pq_create(std::int32_t capacity) {
    if (capacity <= 0) {
        errno = EINVAL;
        return nullptr;
    }
    // The record starts on a cache line: take a line more than it needs and start it at the first
    // line boundary.
    std::size_t space = sizeof(pqueue) + alignof(pqueue);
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
    auto *queue = new (std::align(alignof(pqueue), sizeof(pqueue), start, space)) pqueue{};
    queue->memory = memory;
    queue->slots = slots;
    queue->capacity = capacity;
    const bool not_full_ready = sem_init(&queue->not_full, 1, 0) == 0;
    if (not_full_ready && sem_init(&queue->not_empty, 1, 0) == 0) {
        return queue;
    }
    const int error = errno;
    if (not_full_ready) {
        sem_destroy(&queue->not_full);
    }
    queue->~pqueue();
    std::free(slots);
    std::free(memory);
    errno = error;
    return nullptr;
}

void pq_destroy(pqueue *queue) {
    if (queue == nullptr) {
        return;
    }
    sem_destroy(&queue->not_full);
    sem_destroy(&queue->not_empty);
    std::free(queue->slots);
    void *memory = queue->memory;
    queue->~pqueue();
    std::free(memory);
}

void pq_put(pqueue *queue, std::int32_t value) {
    std::unique_lock held(queue->lock);                                       // P1
    while (queue->count.load(std::memory_order_relaxed) == queue->capacity) { // P2
        wait_on(queue, &queue->not_full, queue->producers, queue->capacity, held);
    }
    queue->slots[queue->put_index] = value; // P3
    queue->put_index = (queue->put_index + 1) % queue->capacity;
    const std::int32_t count = queue->count.load(std::memory_order_relaxed) + 1;
    queue->count.store(count, std::memory_order_relaxed);
    if (count == 1) { // P4
        post_transition(&queue->not_empty, queue->consumers);
    }
    if (count < queue->capacity) { // P5
        pass_on(&queue->not_full, queue->producers);
    }
} // P6: `held` releases the lock

std::int32_t pq_get(pqueue *queue) {
    std::unique_lock held(queue->lock);                         // G1
    while (queue->count.load(std::memory_order_relaxed) == 0) { // G2
        wait_on(queue, &queue->not_empty, queue->consumers, 0, held);
    }
    const std::int32_t value = queue->slots[queue->get_index]; // G3
    queue->get_index = (queue->get_index + 1) % queue->capacity;
    const std::int32_t count = queue->count.load(std::memory_order_relaxed) - 1;
    queue->count.store(count, std::memory_order_relaxed);
    if (count == queue->capacity - 1) { // G4
        post_transition(&queue->not_full, queue->producers);
    }
    if (count > 0) { // G5
        pass_on(&queue->not_empty, queue->consumers);
    }
    return value;
} // G6: `held` releases the lock

const int pq_stale_bound = stale_bound;

int pq_untaken_posts(pqueue *queue, pq_side side) {
    return semaphore_value(side == pq_side::not_full ? &queue->not_full : &queue->not_empty);
}

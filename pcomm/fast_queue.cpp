// The fast queue: a ring of slots that a put and a get use side by side, each under its own side's
// lock, with `count`, the one field both sides change, an atomic counter. This file holds the record
// and the steps of pq_put (P1 to P7) and pq_get (G1 to G7); the wait is in wait_for_post.h, the
// sides' lock in spin_then_sleep_lock.h. pcomm/model/README.md argues step by step why no waiter is
// stranded and why stale posts stay few; pcomm/model/pcomm.pml checks it. The textbook queue
// (textbook_queue.cpp) is the same protocol under one lock, without the speed.
#include "pcomm.h"
#include "wait_for_post.h"
#ifdef PCOMM_TEST_HOOKS
#include "pcomm_internal.h"
#endif

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>

#include <semaphore.h>

namespace {

// The queue's record, which a `pqueue *` handle points to (pqueue itself is never defined: the
// record's type, like everything here but the pq_* operations, stays private to this file). Each
// side's lock and index, `count`, and each semaphore (which waiters watch while they spin) lie on
// cache lines of their own.
struct Queue {
    alignas(cache_line) std::int32_t put_index; // guarded by producers.lock
    Side producers;
    alignas(cache_line) std::int32_t get_index; // guarded by consumers.lock
    Side consumers;
    alignas(cache_line) std::atomic<std::int32_t> count; // changed by puts and gets alike
    alignas(cache_line) std::int32_t capacity;           // never changed after pq_create
    std::int32_t *slots;
    void *memory; // what malloc returned, which the record starts a little after
    alignas(cache_line) WakeSemaphore not_full;
    alignas(cache_line) WakeSemaphore not_empty;
};

Queue *record(pqueue *handle) { return reinterpret_cast<Queue *>(handle); }

// No post is counted for a side while its `posts` is at this bound, so no semaphore ever holds
// more posts than this. Enough that the few stale posts of ordinary use all stay (a wait that finds
// them passes them all in one drain, W5); few enough that a drain takes well under a microsecond,
// and far below SEM_VALUE_MAX, so that sem_post never fails.
constexpr std::int32_t stale_bound = 16;

// P4 (G4): counts the post of a transition, within the bound on stale posts. True when counted.
bool count_transition(WakeSemaphore &wake) {
    std::int32_t posts = wake.posts.load();
    while (posts < stale_bound) {
        if (wake.posts.compare_exchange_weak(posts, posts + 1)) {
            return true;
        }
    }
    return false;
}

// P5 (G5), the pass-on: counts a post to wake one more waiter of `side`, unless none waits or a
// post is on its way to them already (its taker passes the wake-up on in its turn). Each
// transition posts once and so ends one wait; when gets make room for several waiting producers,
// they wake one after another while there is room, never all at once only to find it full again.
// True when counted.
bool count_pass_on(WakeSemaphore &wake, const Side &side) {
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
        wait_for_post(queue->count, queue->capacity, queue->not_full, queue->producers, held);
    }
    // P3: the store before the increase that shows it to the gets, whose load of `count` (G2)
    // comes before they read the slot. Every step on `count` and `posts` is sequentially
    // consistent; the argument needs it (pcomm/model/README.md, "Memory order").
    queue->slots[queue->put_index] = value;
    queue->put_index = (queue->put_index + 1) % queue->capacity;
    const std::int32_t count = queue->count.fetch_add(1) + 1;
    const bool transition = count == 1 && count_transition(queue->not_empty);                      // P4
    const bool pass_on = count < queue->capacity && count_pass_on(queue->not_full, queue->producers); // P5
    held.unlock(); // P6; the posts are counted already, and made outside the lock (a sem_post
                   // that wakes a sleeper is a system call the side's other threads need not wait for)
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
        wait_for_post(queue->count, 0, queue->not_empty, queue->consumers, held);
    }
    // G3: the read before the decrease that shows the slot free to the puts.
    const std::int32_t value = queue->slots[queue->get_index];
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

// The textbook queue: pcomm.h's four operations the plain way, to read before the fast queue
// (fast_queue.cpp), which keeps the same protocol but lets a put and a get run side by side.
//
// One lock guards the whole record. A thread that finds the queue full (or empty) waits on a
// semaphore with the lock released, and tests the queue again when the wait ends. The semaphores
// count no values or free slots; they only put threads to sleep and wake them: a put that takes the
// queue from empty to one value posts `not_empty`, a get that takes it from full to one below full
// posts `not_full`. Three things make that safe for any number of threads:
//   - the re-test: a post may be stale (left by a transition nobody waited for), or a signal may end
//     sem_wait early, so a woken thread never assumes the queue has changed;
//   - the pass-on: one transition wakes one waiter, so a thread that finds room (or values) left
//     after its own put (or get) wakes one more waiter of its side, unless a post is on its way to
//     them already;
//   - bounded stale posts: a transition posts only while fewer than `stale_bound` posts are counted
//     for that side, so a queue that never waits cannot pile posts up without end.
// Each side counts its `posts`: made and not yet taken, or taken by a waiter that has not yet taken
// the lock again. While it is above 0, some waiter of that side will test the queue again; that is
// why no waiter is left asleep while there is room (pcomm/model/README.md argues it for the fast
// queue, whose steps these are, and pcomm/model/textbook.pml checks this code's).
#include "pcomm.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <new>

#include <pthread.h>
#include <semaphore.h>

namespace {

// A transition does not post while this many posts are counted for its side.
constexpr int stale_bound = 16;

// The semaphore one side waits on, and its threads that wait.
struct Waiters {
    sem_t sem;
    int waiting = 0; // threads between their test of the queue and taking the lock again after it
    int posts = 0;   // posts made and not yet counted out by the waiter that took them
};

// A thread cancelled in its sleep (the operations' one cancellation point) ends its wait there as a
// signal would, without a post: W5 without W6, so that its side counts it waiting no more (else a
// later pass-on would post for it, a post nobody takes). A post on its way to the side stays in the
// semaphore for the next wait, as any untaken post does. The lock is left free: the thread goes on
// to its own cleanup, not back to the queue.
struct CancelledWait {
    Waiters &side;
    std::unique_lock<std::mutex> &held;
};
void end_cancelled_wait(void *wait) {
    auto &cancelled = *static_cast<CancelledWait *>(wait);
    cancelled.held.lock();
    --cancelled.side.waiting;
    cancelled.held.unlock();
}

// With the lock held: waits for a post on `side`, then takes the lock again. The caller tests the
// queue again afterwards. The steps carry the fast queue's labels (W1 to W6).
void wait_for_post(Waiters &side, std::unique_lock<std::mutex> &held) {
    // No W1, W3: the lock is held from the test to here.
    ++side.waiting; // W2: announce
    held.unlock();  // W4: sleep
    bool took = false;
    CancelledWait cancelled{side, held};
    pthread_cleanup_push(end_cancelled_wait, &cancelled);
    took = sem_wait(&side.sem) == 0; // false when a signal ended the wait
    pthread_cleanup_pop(0);
    held.lock(); // W5
    --side.waiting;
    if (took) {
        --side.posts; // W6: count the post out
    }
}

// With the lock held: posts on `side` if `wanted`, unless `limit` posts are counted for it already.
void post_if(bool wanted, Waiters &side, int limit) {
    if (wanted && side.posts < limit) {
        ++side.posts;
        sem_post(&side.sem);
    }
}

} // namespace

struct pqueue {
    std::mutex lock;
    std::int32_t *slots;
    std::int32_t capacity;
    std::int32_t count = 0;
    std::int32_t put_index = 0;
    std::int32_t get_index = 0;
    Waiters not_full;
    Waiters not_empty;
};

pqueue *pq_create(std::int32_t capacity) {
    if (capacity <= 0) {
        errno = EINVAL;
        return nullptr;
    }
    void *memory = std::malloc(sizeof(pqueue));
    auto *slots = static_cast<std::int32_t *>(std::calloc(static_cast<std::size_t>(capacity), sizeof(std::int32_t)));
    if (memory == nullptr || slots == nullptr) {
        std::free(memory);
        std::free(slots);
        return nullptr;
    }
    auto *queue = new (memory) pqueue{};
    queue->slots = slots;
    queue->capacity = capacity;
    const bool not_full_ready = sem_init(&queue->not_full.sem, 0, 0) == 0;
    if (not_full_ready && sem_init(&queue->not_empty.sem, 0, 0) == 0) {
        return queue;
    }
    const int error = errno;
    if (not_full_ready) {
        sem_destroy(&queue->not_full.sem);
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
    sem_destroy(&queue->not_full.sem);
    sem_destroy(&queue->not_empty.sem);
    std::free(queue->slots);
    queue->~pqueue();
    std::free(queue);
}

// The steps carry the fast queue's labels (P1 to P7, G1 to G7; fast_queue.cpp), which this queue
// takes in the same order: its posts are made under the lock, so P6 (G6) comes last.
void pq_put(pqueue *queue, std::int32_t value) {
    std::unique_lock held(queue->lock);         // P1
    while (queue->count == queue->capacity) {   // P2: the test
        wait_for_post(queue->not_full, held);
    }
    queue->slots[queue->put_index] = value;     // P3
    queue->put_index = (queue->put_index + 1) % queue->capacity;
    ++queue->count;
    post_if(queue->count == 1, queue->not_empty, stale_bound);                                  // P4 and P7: the transition
    post_if(queue->count < queue->capacity && queue->not_full.waiting > 0, queue->not_full, 1); // P5: the pass-on
}                                                                                               // P6

std::int32_t pq_get(pqueue *queue) {
    std::unique_lock held(queue->lock); // G1
    while (queue->count == 0) {         // G2: the test
        wait_for_post(queue->not_empty, held);
    }
    const std::int32_t value = queue->slots[queue->get_index]; // G3
    queue->get_index = (queue->get_index + 1) % queue->capacity;
    --queue->count;
    post_if(queue->count == queue->capacity - 1, queue->not_full, stale_bound);    // G4 and G7: the transition
    post_if(queue->count > 0 && queue->not_empty.waiting > 0, queue->not_empty, 1); // G5: the pass-on
    return value;
}                                                                                   // G6

#ifdef PCOMM_TEST_HOOKS
// For the build's own tests (declared in pcomm_internal.h): the threads that `which` side counts
// waiting. Compiled only into the copy of this code that the tests link.
#include "pcomm_internal.h"

namespace pcomm::test_hooks {

int textbook_announced_waiters(pqueue *queue, side which) {
    const std::lock_guard held(queue->lock);
    return (which == side::not_full ? queue->not_full : queue->not_empty).waiting;
}

} // namespace pcomm::test_hooks
#endif

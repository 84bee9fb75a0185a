#include "pcomm.h"
#include "cpu_pause.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <new>

#include <semaphore.h>

// The two semaphores only put callers to sleep and wake them; they count neither values nor free
// slots. A put that takes the queue from empty to one value posts `not_empty` once, and a get that
// takes it from full to one below full posts `not_full` once. A post that nobody waits for stays in
// the semaphore and ends a later wait at once; every wait is followed by a re-test, so such a stale
// post costs a little time, never a wrong result.
//
// `lock` makes the record safe for many threads; nobody sleeps on a semaphore while holding it.
//
// A single post per transition wakes a single waiter. So that no other waiter stays asleep while the
// queue has room (or values), the thread that completes a put or get passes the wake-up on: it posts
// once more if a waiter of its own side is asleep that no post is on its way to yet, and the queue
// still has room (or values). Woken waiters do the same, so they wake one after another, only as
// long as there is something for them to do, and never two posts for one sleeper.
//
// Before sleeping, a caller that finds the queue full (or empty) watches `count` for a moment: a
// slot or value that turns up within a microsecond or two is then taken without a sleep and a
// wake-up, which cost far more. Only `max_watchers` threads per side watch at once, and the watch is
// short, so an idle queue costs no CPU time.

// The threads of one side, producers or consumers, that sleep on that side's semaphore.
struct Sleepers {
    std::int32_t waiting = 0; // decided to sleep, and not yet holding the lock again
    std::int32_t posted = 0;  // posts made for them that no wait has taken yet
    std::atomic<std::int32_t> watchers{0};

    // Under the lock: true, and counted, when a post would reach a sleeper that no post is on its
    // way to yet.
    bool claim_one() {
        if (waiting <= posted) {
            return false;
        }
        ++posted;
        return true;
    }
};

struct pqueue {
    std::int32_t put_index;
    std::int32_t get_index;
    std::int32_t capacity;
    std::atomic<std::int32_t> count; // changed only under `lock`; read without it while watching
    std::int32_t *slots;
    sem_t not_full;
    sem_t not_empty;
    // Added for safe use by many threads at once.
    std::mutex lock; // guards every field above but the semaphores, and the sleepers' counts
    Sleepers producers;
    Sleepers consumers;
};

namespace {

constexpr std::int32_t max_watchers = 1;
constexpr auto watch_time = std::chrono::microseconds(2);
// Reading `count` again and again would keep pulling its cache line away from the thread that is
// about to change it, and slow that thread down: the watch looks only this often.
constexpr auto check_every = std::chrono::nanoseconds(500);

// Waits, without the lock and for a short time at most, until `count` is no longer `blocked`.
void watch_count(const pqueue *queue, std::int32_t blocked, std::atomic<std::int32_t> &watchers) {
    if (watchers.load(std::memory_order_relaxed) >= max_watchers) {
        return;
    }
    if (watchers.fetch_add(1, std::memory_order_relaxed) < max_watchers) {
        auto now = std::chrono::steady_clock::now();
        const auto deadline = now + watch_time;
        for (auto next_check = now + check_every; now < deadline; now = std::chrono::steady_clock::now()) {
            cpu_pause();
            if (now >= next_check) {
                if (queue->count.load(std::memory_order_relaxed) != blocked) {
                    break;
                }
                next_check = now + check_every;
            }
        }
    }
    watchers.fetch_sub(1, std::memory_order_relaxed);
}

// Sleeps on `semaphore`, with `held` released, while `count` is `blocked`; the caller re-tests its
// condition afterwards.
void sleep_on(const pqueue *queue, std::int32_t blocked, sem_t *semaphore, Sleepers &side,
              std::unique_lock<std::mutex> &held) {
    ++side.waiting;
    held.unlock();
    sem_wait(semaphore); // ends on a post, or early on a signal (EINTR): both lead to the re-test
    // Posts left by transitions that nobody waited for end a wait at once. Take all of them here,
    // testing again after each, rather than one turn of the caller's loop and its lock apiece.
    std::int32_t taken = 1;
    while (queue->count.load(std::memory_order_relaxed) == blocked && sem_trywait(semaphore) == 0) {
        ++taken;
    }
    held.lock();
    --side.waiting;
    // Some of the posts taken may not have been counted, and on EINTR none was taken: counting too
    // few posts on their way can only make a later caller post once too often, never too rarely.
    side.posted -= std::min(side.posted, taken);
}

} // namespace

pqueue *pq_create(std::int32_t capacity) {
    if (capacity <= 0) {
        errno = EINVAL;
        return nullptr;
    }
    void *record = std::malloc(sizeof(pqueue));
    if (record == nullptr) {
        return nullptr;
    }
    auto *slots =
        static_cast<std::int32_t *>(std::calloc(static_cast<std::size_t>(capacity), sizeof(std::int32_t)));
    if (slots == nullptr) {
        std::free(record);
        return nullptr;
    }
    auto *queue = new (record) pqueue{};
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
    std::free(record);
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
    queue->~pqueue();
    std::free(queue);
}

void pq_put(pqueue *queue, std::int32_t value) {
    if (queue->count.load(std::memory_order_relaxed) == queue->capacity) {
        watch_count(queue, queue->capacity, queue->producers.watchers);
    }
    std::unique_lock held(queue->lock);
    while (queue->count.load(std::memory_order_relaxed) == queue->capacity) {
        sleep_on(queue, queue->capacity, &queue->not_full, queue->producers, held);
    }
    queue->slots[queue->put_index] = value;
    queue->put_index = (queue->put_index + 1) % queue->capacity;
    const std::int32_t count = queue->count.load(std::memory_order_relaxed) + 1;
    queue->count.store(count, std::memory_order_relaxed);
    const bool was_empty = count == 1;
    if (was_empty) {
        queue->consumers.claim_one();
    }
    const bool wake_next_producer = count < queue->capacity && queue->producers.claim_one();
    held.unlock();

    if (was_empty) {
        sem_post(&queue->not_empty);
    }
    if (wake_next_producer) {
        sem_post(&queue->not_full);
    }
}

std::int32_t pq_get(pqueue *queue) {
    if (queue->count.load(std::memory_order_relaxed) == 0) {
        watch_count(queue, 0, queue->consumers.watchers);
    }
    std::unique_lock held(queue->lock);
    while (queue->count.load(std::memory_order_relaxed) == 0) {
        sleep_on(queue, 0, &queue->not_empty, queue->consumers, held);
    }
    const std::int32_t value = queue->slots[queue->get_index];
    queue->get_index = (queue->get_index + 1) % queue->capacity;
    const std::int32_t count = queue->count.load(std::memory_order_relaxed) - 1;
    queue->count.store(count, std::memory_order_relaxed);
    const bool was_full = count == queue->capacity - 1;
    if (was_full) {
        queue->producers.claim_one();
    }
    const bool wake_next_consumer = count > 0 && queue->consumers.claim_one();
    held.unlock();

    if (was_full) {
        sem_post(&queue->not_full);
    }
    if (wake_next_consumer) {
        sem_post(&queue->not_empty);
    }
    return value;
}

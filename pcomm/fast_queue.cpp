// The fast queue: a ring of slots, each with a stamp that says whether it holds a value and for
// which turn of the ring, so that a put and a get each touch mostly their own slot and their own
// side's fields; each side's threads take turns under their side's lock. This file holds the steps
// of a put (P1 to P7, PX) and a get (G1 to G7, GX), in their three forms (waiting as long as it
// takes, not at all, or until a deadline), and of pq_close (C1 to C4). The rooms around it: the
// record in queue_record.h, the wait (W1 to W6) in wait_for_post.h, its spinning policy in
// spin_policy.h and whether its users share one CPU in users_cpu.h, deadlines in deadline.h, the
// sides' lock in spin_then_sleep_lock.h.
// pcomm/model/README.md argues step by step why no waiter is stranded and why stale posts stay few;
// pcomm/model/pcomm.pml checks it. The textbook queue (textbook_queue.cpp) is the same waking
// protocol under one lock, without the speed, and pcomm/README.md pairs its steps with these.
#include "pcomm.h"
#include "queue_record.h"
#include "wait_for_post.h"
#ifdef PCOMM_TEST_HOOKS
#include "pcomm_internal.h"
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>

#include <semaphore.h>

namespace {


// Copies a value of `size` bytes; a 32-bit one, the pq_put and pq_get kind, without a call.
void copy_value(void *to, const void *from, std::size_t size) {
    if (size == sizeof(std::int32_t)) {
        std::memcpy(to, from, sizeof(std::int32_t));
    } else {
        std::memcpy(to, from, size);
    }
}

// P4 and P5 (G4 and G5), PX (GX), C2 and C3: counts a post to wake one waiter of `side`, unless
// none waits or a post is on its way to them already (its taker tests the queue again, and passes
// the wake-up on in its turn). Each post so ends one wait; when room (values) comes for several
// waiters, they wake one after another while there is room, never all at once only to find the
// queue full again. True when counted. Both loads are sequentially consistent: each is the second
// half of a store-buffering pair (see P4, W2 and W6).
//
// `posts` is looked at before the exchange is tried: an exchange takes the cache line for itself
// even when it fails, and it fails at every step of one side while a post is on its way to the
// other, which lasts as long as the woken thread waits for a CPU. Where threads outnumber CPUs,
// those failed exchanges took as long as the rest of the put and get together (bench/README.md).
// A look that finds the post on its way answers as the exchange would have at that moment, with
// the exchange's own sequentially consistent load.
bool count_wake(WakeSemaphore &wake, const Side &side) {
    std::int32_t none = 0;
    return side.waiting.load() > 0 && wake.posts.load() == 0 && wake.posts.compare_exchange_strong(none, 1);
}

// P3, G3 and C1: a sequentially consistent store, which the step follows with loads of the other
// side's fields, the first half of a store-buffering pair each (see count_wake). The C++ memory
// model keeps the store before those loads, and so do x86 (where the store is a full barrier) and
// ARM64 (whose store-release and load-acquire keep their order). qemu-user running ARM64 code on
// an x86 host does not: there a put read the consumers' `waiting` before its stamp was seen, missed
// a consumer that had just announced itself, and both sides slept for good. The ops torture test of
// one producer and one consumer on one slot hung in 4 of 480 runs, eight at a time. Elsewhere than
// on x86 a fence follows the store; it costs a step an ARM64 barrier.
template <typename T> void publish(std::atomic<T> &field, T value) {
    field.store(value);
#if !defined(__x86_64__) && !defined(__i386__)
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

// The stamps that tell a put (get) at `at` that its slot is free (holds a value).
std::uint32_t free_stamp(Position at) { return 2 * at.lap; }
std::uint32_t filled_stamp(Position at) { return 2 * at.lap + 1; }

// The position after `at`, in a ring of `capacity` slots.
Position next(Position at, std::uint32_t capacity) {
    return at.index + 1 == capacity ? Position{0, at.lap + 1} : Position{at.index + 1, at.lap};
}

// The position `steps` after `at` (fewer than `capacity`), in a ring of `capacity` slots.
Position ahead(Position at, std::uint32_t steps, std::uint32_t capacity) {
    const std::uint32_t index = at.index + steps;
    return index >= capacity ? Position{index - capacity, at.lap + 1} : Position{index, at.lap};
}

// The same slot, on the ring's next turn.
Position next_lap(Position at) { return Position{at.index, at.lap + 1}; }

// Each queue's number (Queue::number), from 1 on.
std::atomic<std::uint64_t> queues_created{0};

} // namespace

pqueue *pq_create_sized(std::int32_t capacity, std::size_t value_size) {
    if (capacity <= 0 || value_size == 0) {
        errno = EINVAL;
        return nullptr;
    }
    // A slot of this size, and the ring of them, must fit in memory's addresses.
    const std::size_t most = std::numeric_limits<std::size_t>::max() / 2;
    if (value_size > most - value_offset - cache_line ||
        static_cast<std::size_t>(capacity) > most / round_up(value_offset + value_size, cache_line)) {
        errno = ENOMEM;
        return nullptr;
    }
    const std::size_t stride = slot_size(value_size);
    const std::size_t ring_bytes = round_up(static_cast<std::size_t>(capacity) * stride, cache_line);
    // The record starts on a cache line: take a line more than it needs and start it at the first
    // line boundary.
    std::size_t space = sizeof(Queue) + alignof(Queue);
    void *memory = std::malloc(space);
    if (memory == nullptr) {
        return nullptr;
    }
    // The slots too start on a cache line: a line more than they need.
    void *slot_memory = std::calloc(ring_bytes + cache_line, 1);
    if (slot_memory == nullptr) {
        std::free(memory);
        return nullptr;
    }
    std::size_t slot_space = ring_bytes + cache_line;
    void *slot_start = slot_memory;
    auto *slots = static_cast<std::byte *>(std::align(cache_line, ring_bytes, slot_start, slot_space));
    for (std::size_t i = 0; i < static_cast<std::size_t>(capacity); ++i) {
        new (slots + i * stride) Stamp{0};
    }
    void *start = memory;
    auto *queue = new (std::align(alignof(Queue), sizeof(Queue), start, space)) Queue{};
    queue->memory = memory;
    queue->slots = slots;
    queue->stride = stride;
    queue->value_size = value_size;
    queue->slot_memory = slot_memory;
    queue->capacity = static_cast<std::uint32_t>(capacity);
    queue->number = queues_created.fetch_add(1, std::memory_order_relaxed) + 1;
    // Shared by the threads of this process only (pshared 0): the C library then waits on private
    // futexes, which cost the kernel less than shared ones.
    const bool not_full_ready = sem_init(&queue->not_full.sem, 0, 0) == 0;
    if (not_full_ready && sem_init(&queue->not_empty.sem, 0, 0) == 0) {
        return reinterpret_cast<pqueue *>(queue);
    }
    const int error = errno;
    if (not_full_ready) {
        sem_destroy(&queue->not_full.sem);
    }
    queue->~Queue();
    std::free(slot_memory);
    std::free(memory);
    errno = error;
    return nullptr;
}

pqueue *pq_create(std::int32_t capacity) { return pq_create_sized(capacity, sizeof(std::int32_t)); }

std::size_t pq_value_size(const pqueue *handle) {
    return reinterpret_cast<const Queue *>(handle)->value_size;
}

void pq_destroy(pqueue *handle) {
    if (handle == nullptr) {
        return;
    }
    Queue *queue = record(handle);
    sem_destroy(&queue->not_full.sem);
    sem_destroy(&queue->not_empty.sem);
    std::free(queue->slot_memory);
    void *memory = queue->memory;
    queue->~Queue();
    std::free(memory);
}

namespace {

// How long a put or a get may wait for room (values): not at all (pq_try_*), until a deadline
// (pq_*_until), or as long as it takes (pq_put, pq_get; `deadline` null).
struct Patience {
    bool waits;
    const timespec *deadline;
};
constexpr Patience no_wait{false, nullptr};
constexpr Patience no_limit{true, nullptr};

// What a put or get does when its test finds the queue full (empty) and not closed: give up with
// `when_not_waiting` (PQ_FULL or PQ_EMPTY) or PQ_TIMED_OUT, or wait (PQ_OK).
pq_status give_up(Patience patience, pq_status when_not_waiting) {
    if (!patience.waits) {
        return when_not_waiting;
    }
    if (deadline_has_come(patience.deadline)) {
        return PQ_TIMED_OUT;
    }
    return PQ_OK;
}

// PX (GX): a put (get) that fails leaves, holding its side's lock. On a closed queue it passes the
// wake-up on to one more waiter of its side, as P5 (G5) does, which leaves in its turn: so close
// wakes every waiter, one after another, with at most one post on its way to them at a time.
pq_status leave(pq_status status, const SideOf &leaving, std::unique_lock<SpinThenSleepLock> &held) {
    const bool pass_on = status == PQ_CLOSED && count_wake(leaving.wake, leaving.side);
    held.unlock();
    if (pass_on) {
        sem_post(&leaving.wake.sem);
    }
    return status;
}

pq_status put(Queue *queue, const void *value, Patience patience) {
    queue->users_cpu.note_caller(queue->number);
    std::unique_lock held(queue->producers.lock); // P1
    std::byte *slot = nullptr;
    for (;;) { // P2
        if (queue->closed.load()) {
            return leave(PQ_CLOSED, producers_of(queue), held);
        }
        slot = slot_at(queue, queue->put_at.index);
        const std::uint32_t stamp = stamp_of(slot).load();
        if (stamp == free_stamp(queue->put_at)) {
            break;
        }
        if (const pq_status status = give_up(patience, PQ_FULL); status != PQ_OK) {
            return leave(status, producers_of(queue), held);
        }
        // W1 waits first for a run of room: for the gets to free the slots up to `run - 1` ahead,
        // the last of which holds the value of the turn before its own until then. A ring of fewer
        // than four slots has no room for a run.
        const std::uint32_t run = std::min(room_run, queue->capacity / 2);
        const Position run_end = ahead(queue->put_at, run > 0 ? run - 1 : 0, queue->capacity);
        const Watch room{stamp_of(slot_at(queue, run_end.index)), free_stamp(run_end) - 1, queue->closed};
        wait_for_post(producers_of(queue), stamp_of(slot), stamp, run >= 2 ? &room : nullptr, held,
                      patience.deadline);
    }
    // P3: the value, then the stamp that shows it to the gets, whose load of the stamp (G2) comes
    // before they read the value. No close comes between P2 and P6: it takes this lock to close.
    // The stamp's store is sequentially consistent: with P4's load of the consumers' `waiting`, it
    // is this side of a store-buffering pair against a consumer's W2 and W3 (wait_for_post.h).
    copy_value(value_of(slot), value, queue->value_size);
    publish(stamp_of(slot), filled_stamp(queue->put_at));
    queue->put_at = next(queue->put_at, queue->capacity);
    // P4: wake a consumer if one waits and no post is on its way to them.
    const bool wake = count_wake(queue->not_empty, queue->consumers);
    // P5, the pass-on: wake one more producer if one waits, the queue has room still, and no post
    // is on its way to them.
    const bool pass_on = queue->producers.waiting.load() > 0 &&
                         stamp_of(slot_at(queue, queue->put_at.index)).load() == free_stamp(queue->put_at) &&
                         count_wake(queue->not_full, queue->producers);
    held.unlock(); // P6; the posts are counted already, and made outside the lock (a sem_post
                   // that wakes a sleeper is a system call the side's other threads need not wait for)
    if (wake) { // P7
        sem_post(&queue->not_empty.sem);
    }
    if (pass_on) {
        sem_post(&queue->not_full.sem);
    }
    return PQ_OK;
}

pq_status get(Queue *queue, void *value, Patience patience) {
    queue->users_cpu.note_caller(queue->number);
    std::unique_lock held(queue->consumers.lock); // G1
    std::byte *slot = nullptr;
    for (;;) { // G2
        // `closed` first: once it is set no put stores a value any more (pq_close sets it under
        // the producers' lock), so a slot found empty after it stays so for good.
        const bool closed = queue->closed.load();
        slot = slot_at(queue, queue->get_at.index);
        const std::uint32_t stamp = stamp_of(slot).load();
        if (stamp == filled_stamp(queue->get_at)) {
            break;
        }
        if (closed) {
            return leave(PQ_CLOSED, consumers_of(queue), held);
        }
        if (const pq_status status = give_up(patience, PQ_EMPTY); status != PQ_OK) {
            return leave(status, consumers_of(queue), held);
        }
        wait_for_post(consumers_of(queue), stamp_of(slot), stamp, nullptr, held, patience.deadline);
    }
    // G3: the read, then the stamp that shows the slot free to the puts of the next turn;
    // sequentially consistent, as P3's.
    copy_value(value, value_of(slot), queue->value_size);
    publish(stamp_of(slot), free_stamp(next_lap(queue->get_at)));
    queue->get_at = next(queue->get_at, queue->capacity);
    // G4: wake a producer if one waits and no post is on its way to them.
    const bool wake = count_wake(queue->not_full, queue->producers);
    // G5, the pass-on: wake one more consumer if one waits, a value is left (or the queue is
    // closed, when the waiters of an empty one leave too), and no post is on its way to them.
    const bool pass_on = queue->consumers.waiting.load() > 0 &&
                         (stamp_of(slot_at(queue, queue->get_at.index)).load() == filled_stamp(queue->get_at) ||
                          queue->closed.load()) &&
                         count_wake(queue->not_empty, queue->consumers);
    held.unlock(); // G6
    if (wake) { // G7
        sem_post(&queue->not_full.sem);
    }
    if (pass_on) {
        sem_post(&queue->not_empty.sem);
    }
    return PQ_OK;
}

} // namespace

// The 32-bit operations are the sized ones, on a value of 4 bytes.
void pq_put(pqueue *handle, std::int32_t value) { put(record(handle), &value, no_limit); }

std::int32_t pq_get(pqueue *handle) {
    std::int32_t value = 0;
    get(record(handle), &value, no_limit);
    return value;
}

pq_status pq_try_put(pqueue *handle, std::int32_t value) { return put(record(handle), &value, no_wait); }

pq_status pq_try_get(pqueue *handle, std::int32_t *value) { return get(record(handle), value, no_wait); }

pq_status pq_put_until(pqueue *handle, std::int32_t value, const timespec *deadline) {
    return put(record(handle), &value, Patience{true, deadline});
}

pq_status pq_get_until(pqueue *handle, std::int32_t *value, const timespec *deadline) {
    return get(record(handle), value, Patience{true, deadline});
}

pq_status pq_put_value(pqueue *handle, const void *value) { return put(record(handle), value, no_limit); }

pq_status pq_get_value(pqueue *handle, void *value) { return get(record(handle), value, no_limit); }

pq_status pq_try_put_value(pqueue *handle, const void *value) { return put(record(handle), value, no_wait); }

pq_status pq_try_get_value(pqueue *handle, void *value) { return get(record(handle), value, no_wait); }

pq_status pq_put_value_until(pqueue *handle, const void *value, const timespec *deadline) {
    return put(record(handle), value, Patience{true, deadline});
}

pq_status pq_get_value_until(pqueue *handle, void *value, const timespec *deadline) {
    return get(record(handle), value, Patience{true, deadline});
}

void pq_close(pqueue *handle) {
    Queue *queue = record(handle);
    // C1: set under the producers' lock, so that every put that has passed its test before has
    // stored its value and stamp already, and every later one finds the queue closed.
    std::unique_lock producers(queue->producers.lock);
    publish(queue->closed, true);
    // C2: wake one waiter of each side, as a pass-on does (P5, G5); each passes the wake-up on as
    // it leaves (PX, GX). A consumer that tests after C3 finds the queue closed; one counted in
    // `waiting` before it is woken from here.
    const bool wake_producers = count_wake(queue->not_full, queue->producers);
    producers.unlock();
    std::unique_lock consumers(queue->consumers.lock); // C3
    const bool wake_consumers = count_wake(queue->not_empty, queue->consumers);
    consumers.unlock();
    if (wake_producers) { // C4
        sem_post(&queue->not_full.sem);
    }
    if (wake_consumers) {
        sem_post(&queue->not_empty.sem);
    }
}

#ifdef PCOMM_TEST_HOOKS
namespace pcomm::test_hooks {

// count_wake counts a post only while `posts` is 0, and a post is counted before it is made.
const int stale_bound = 1;

int untaken_posts(pqueue *queue, side which) {
    Queue *q = record(queue);
    int value = 0;
    sem_getvalue(which == side::not_full ? &q->not_full.sem : &q->not_empty.sem, &value);
    return value;
}

int announced_waiters(pqueue *queue, side which) {
    const Queue *q = record(queue);
    return (which == side::not_full ? q->producers : q->consumers).waiting.load();
}

bool users_on_one_cpu(pqueue *queue) { return record(queue)->users_cpu.one_cpu(); }

} // namespace pcomm::test_hooks
#endif

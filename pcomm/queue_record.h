// The fast queue's record, which a `pqueue *` handle points to, and the types it is made of: the
// ring of stamped slots, each side's lock, position and waiters, and the semaphores the sides sleep
// on. (pqueue itself is never defined: the record's type, like everything here but the pq_*
// operations, stays private to the library.)
//
// Private to fast_queue.cpp, which alone includes it: of internal linkage, so that the installed
// library defines no symbol of its own beyond the pq_* operations.
#pragma once

#include "pcomm.h"
#include "spin_policy.h"
#include "spin_then_sleep_lock.h"
#include "users_cpu.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include <semaphore.h>

namespace {

// Two pieces of data that different threads write often must not share a cache line, or every
// write by one thread takes the line away from the others. 64 bytes is the line of x86-64 and of
// most ARM64 cores.
constexpr std::size_t cache_line = 64;

// `bytes`, rounded up to a multiple of `unit`.
constexpr std::size_t round_up(std::size_t bytes, std::size_t unit) { return (bytes + unit - 1) / unit * unit; }

// One slot of the ring: a stamp, then the value's bytes, `value_size` of them (fixed when the queue
// is created), from `value_offset` on. On the ring's turn `lap`, the stamp is 2 * lap while the
// slot is free for that turn's put, and 2 * lap + 1 once that put has stored its value, until the
// get of that turn has read it and set the stamp to 2 * (lap + 1). (Stamps wrap around; only
// equality matters.) A slot takes `value_offset` plus the value, rounded up as `slot_size` says,
// to `slot_alignment` at the least: a slot of 32-bit values takes 16 bytes, four to a cache line.
using Stamp = std::atomic<std::uint32_t>;
constexpr std::size_t value_offset = 8;
constexpr std::size_t slot_alignment = 16;

// How the slots lie: side by side, and the ring takes whole lines, shared with no other data. A slot
// that fits in a line takes a power of two, so that no line boundary cuts it; a larger one takes its
// bytes rounded up to `value_offset`, so that every stamp and value stays as aligned as the first.
// Where the consumers lag behind, as they do whenever they are the slower side, a line that a put
// has filled goes to a get once for all the slots in it, and comes back once: of 32-bit values,
// four to a line. (A ring with each slot on a line of its own moved a line to and fro for every
// value, and slots of 64-byte values rounded up to two whole lines moved 128 bytes for each 72 of
// them; bench/README.md shows what each cost.)
std::size_t slot_size(std::size_t value_size) {
    const std::size_t bytes = value_offset + value_size;
    if (bytes > cache_line) {
        return round_up(bytes, value_offset);
    }
    std::size_t size = slot_alignment;
    while (size < bytes) {
        size *= 2;
    }
    return size;
}

// Where a side is in the ring: the slot its next put (get) uses, and the ring's turn there.
// Guarded by the side's lock.
struct Position {
    std::uint32_t index = 0;
    std::uint32_t lap = 0;
};

// One side of the queue, producers or consumers: its lock, and what its waiters share. The lock's
// line is written by every put (get) of the side; `waiting` is read by every step of the other
// side and written only by waiters, so it has a line of its own.
struct Side {
    SpinThenSleepLock lock;
    // The threads of this side from W2 until W5: announced, so that the other side's steps and
    // this side's pass-ons post for them. Changed only under `lock`, read without it.
    alignas(cache_line) std::atomic<std::int32_t> waiting{0};
    SpinLimit spin_limit; // how long this side's W1 spins
};

// The semaphore one side sleeps on, with the posts counted for it: changed by both sides.
struct WakeSemaphore {
    sem_t sem;
    std::atomic<std::int32_t> posts{0}; // counted and not yet counted out: 0 or 1
};

// Each side's lock and position share a line, which only that side writes; its `waiting` (in Side)
// has a line of its own, as have the fields that never change (with `users_cpu`, which changes only
// as threads use the queue for the first time), and each semaphore.
struct Queue {
    alignas(cache_line) Position put_at; // guarded by producers.lock
    Side producers;
    alignas(cache_line) Position get_at; // guarded by consumers.lock
    Side consumers;
    alignas(cache_line) std::uint32_t capacity; // never changed after pq_create
    std::atomic<bool> closed;                   // set once, by pq_close (C1)
    std::byte *slots;       // slot i at slots + i * stride; the first on a cache line
    std::size_t stride;     // bytes from one slot to the next (slot_size); never changed
    std::size_t value_size; // bytes of a value; never changed
    std::uint64_t number;   // this queue's, never another's (UsersCpu); never changed
    UsersCpu users_cpu;     // whether its users all run on one CPU (see spin_for_change)
    void *slot_memory;      // what calloc returned, which the slots start a little after
    void *memory;           // what malloc returned, which the record starts a little after
    alignas(cache_line) WakeSemaphore not_full;
    alignas(cache_line) WakeSemaphore not_empty;
};

Queue *record(pqueue *handle) { return reinterpret_cast<Queue *>(handle); }

// Slot `index`: its stamp, and where its value lies.
std::byte *slot_at(const Queue *queue, std::uint32_t index) { return queue->slots + index * queue->stride; }
Stamp &stamp_of(std::byte *slot) { return *std::launder(reinterpret_cast<Stamp *>(slot)); }
std::byte *value_of(std::byte *slot) { return slot + value_offset; }

// One side as its steps and waits see it: the side itself, the semaphore it sleeps on, the other
// side and its semaphore, the queue's `closed`, and whether its users all run on one CPU.
struct SideOf {
    Side &side;
    WakeSemaphore &wake;
    const Side &partner;
    const WakeSemaphore &partner_wake;
    const std::atomic<bool> &closed;
    UsersCpu &users_cpu;
};
SideOf producers_of(Queue *q) { return {q->producers, q->not_full, q->consumers, q->not_empty, q->closed, q->users_cpu}; }
SideOf consumers_of(Queue *q) { return {q->consumers, q->not_empty, q->producers, q->not_full, q->closed, q->users_cpu}; }

} // namespace

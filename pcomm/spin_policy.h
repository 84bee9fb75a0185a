// W1's spinning policy: how long a waiter of the fast queue watches its slot before it sleeps, what
// each side learns from its spins, and when a spin ends at once. None of it changes what the wait
// reads or writes of the queue: it only decides when W1 ends and W2 begins (wait_for_post.h).
//
// A put or get takes well under a microsecond, while a sleep and a wake-up each cost a system call
// and the woken thread waits for the scheduler: a waiter that watches for a while usually sees its
// partner's step, and since it never announced itself, the partner makes no post at all.
//
// Private to fast_queue.cpp, which alone includes it: of internal linkage, so that the installed
// library defines no symbol of its own beyond the pq_* operations.
#pragma once

#include "cpu_pause.h"
#include "deadline.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace {

// How long a waiter watches its slot before it sleeps, at the most and at the least: the longest
// is many times what a put and a get take, so that a busy partner's step usually comes within it.
// Each side learns between the two from its spins (see spin_for_change).
constexpr auto longest_spin = std::chrono::microseconds(30);
constexpr auto shortest_spin = std::chrono::microseconds(4);
// How long a waiter spins at the most while its partner is waking (see spin_for_change): longer
// than a wake-up usually takes, even on a machine whose idle CPUs doze.
constexpr auto longest_wake = std::chrono::microseconds(200);

// How much room a put that finds the ring full waits for before it goes on, and for how long at the
// most (see wait_for_room_run): a run of many cache lines (of 32-bit values, four slots to a line),
// where the two sides would otherwise share one or two; and time enough for a busy consumer to
// free that many slots, while a consumer that stops short holds the put up for about as long as a
// sleeping thread takes to wake (bench/wait_lateness).
constexpr std::uint32_t room_run = 64; // slots, or half the ring where that is fewer
constexpr auto longest_room_wait = std::chrono::microseconds(5);

// A spinner looks at the clock only every so many looks at its slot.
constexpr int looks_per_clock_read = 16;

// What one side has learnt of its spins: how long the next one lasts, from `shortest_spin` to
// `longest_spin`. Only a hint, read and written without order.
struct SpinLimit {
    std::atomic<std::int32_t> ns{static_cast<std::int32_t>(std::chrono::nanoseconds(longest_spin).count())};

    std::chrono::nanoseconds now() const { return std::chrono::nanoseconds(ns.load(std::memory_order_relaxed)); }
    // The next spins a little longer (`longer`) or shorter.
    void learn(bool longer) {
        const std::chrono::nanoseconds limit = now();
        const std::chrono::nanoseconds next = longer ? std::min<std::chrono::nanoseconds>(2 * limit, longest_spin)
                                                     : std::max<std::chrono::nanoseconds>(limit / 2, shortest_spin);
        if (next != limit) {
            ns.store(static_cast<std::int32_t>(next.count()), std::memory_order_relaxed);
        }
    }
};

// What a spin watches: the stamp of the waiter's slot, while it is `blocked`, and the queue's
// `closed`. The loads are relaxed: the waiter tests the queue again under its lock.
struct Watch {
    const std::atomic<std::uint32_t> &stamp;
    std::uint32_t blocked;
    const std::atomic<bool> &closed;

    // True when the slot is no longer blocked or the queue is closed, at one look.
    bool changed_now() const {
        return stamp.load(std::memory_order_relaxed) != blocked || closed.load(std::memory_order_relaxed);
    }
    // The same, at one of a few looks.
    bool changes_soon() const {
        for (int look = 0; look < looks_per_clock_read; ++look) {
            if (changed_now()) {
                return true;
            }
            pcomm::detail::cpu_pause();
        }
        return false;
    }
};

// `time`, or less where the `deadline` (null for none) comes sooner.
inline std::chrono::nanoseconds cut_by_deadline(std::chrono::nanoseconds time, const timespec *deadline) {
    return deadline == nullptr ? time : std::min(time, std::chrono::nanoseconds(nanoseconds_until(*deadline)));
}

// The first part of W1 for a put that finds the ring full: with the producers' lock held, it
// watches the slot `room_run` ahead of its own (`run_end`), which the gets, freeing slots in order,
// free after its own, until that slot changes, the queue is closed, `longest_room_wait` has passed
// or the `deadline` (null for none) comes. True when the slot changed or the queue was closed.
//
// Without it, a producer faster than its consumer keeps the ring full and fills each slot as soon as
// the consumer has freed it, one slot behind: the two write the same cache lines by turns, and the
// lines go from one CPU to the other and back for every value (slots of 32-bit values lie four to a
// line). Waiting for a run of room, the put lets the consumer free a run of lines in its own cache,
// and then fills them while the consumer works on the lines beyond. Only a put waits so: the values
// already in the ring keep the consumer busy meanwhile, where a get that waited for more values
// would hold back the one it could take. As the other looks of W1, it only decides when the wait
// goes on; a put whose own slot is free by then fills it whether the run end changed or not.
inline bool wait_for_room_run(const Watch &run_end, bool one_cpu, const timespec *deadline) {
    using Clock = std::chrono::steady_clock;
    if (one_cpu) {
        return false;
    }
    const std::chrono::nanoseconds most = cut_by_deadline(longest_room_wait, deadline);
    const auto start = Clock::now();
    while (!run_end.changes_soon()) {
        if (Clock::now() - start >= most) {
            return false;
        }
    }
    return true;
}

// The spin of W1, with the side's lock released: watches until the slot changes, the side's limit
// is spun, or the `deadline` (null for none) comes. True when the slot changed or the queue was
// closed. `partner_waking()` tells whether a post is on its way to a waiter of the other side.
//
// There is no spin at all while the queue's users all run on one CPU (`one_cpu`, users_cpu.h): the
// partner it waits for cannot step while it spins, and spinning would only keep the CPU from it.
// With more CPUs, spins teach each side how long to spin (below); a count of the threads that
// spin at once, ending spins while they were as many as the CPUs, ended them far too often where
// threads outnumber CPUs, since a spinner the scheduler has stopped counts all the same. A spin
// never yields the CPU (sched_yield): where other programs keep the CPU busy, a yield hands it to
// one of them for a whole time slice, milliseconds in which neither the waiter nor its deadline is
// seen to; asleep on the semaphore (W4), a waiter is run again as soon as the kernel wakes it, by a
// post or by its deadline.
template <typename PartnerWaking>
bool spin_for_change(const Watch &watch, SpinLimit &side_limit, bool one_cpu, PartnerWaking partner_waking,
                     const timespec *deadline) {
    using Clock = std::chrono::steady_clock;
    if (one_cpu) {
        return false;
    }
    bool changed = false;
    const std::chrono::nanoseconds limit = side_limit.now();
    const auto start = Clock::now();
    const auto spun_by = [deadline](std::chrono::nanoseconds time) { return cut_by_deadline(time, deadline); };
    // While a post is on its way to a partner that waits (it slept, and is waking: the sleep of
    // one side often ends only after the other has spun its longest), a side whose spins see their
    // change (its limit at the longest) spins on past the limit, for up to `longest_wake`: the
    // partner is about to come, and a spinner that slept now would make the partner wait for its
    // own wake-up in turn, and so on, a sleep for every few items. Where spins do not see their
    // change, the partner most likely waits for a CPU, which spinning only keeps from it.
    const bool may_wait_for_waking = limit >= longest_spin;
    bool waking = false;
    for (;;) {
        changed = watch.changes_soon();
        const auto spun = Clock::now() - start;
        waking = partner_waking();
        if (changed || spun >= spun_by(waking && may_wait_for_waking ? std::chrono::nanoseconds(longest_wake) : limit)) {
            break;
        }
    }
    // A spin that saw the change lets the next ones spin longer; one that did not, shorter: the
    // partner did not come within it, most likely because it waits for a CPU itself (more threads
    // than cores, or other programs keeping the CPUs busy), and spinning only keeps it waiting. A
    // spin cut short by its deadline teaches nothing, nor does one ended at its limit while the
    // partner was waking.
    if (changed) {
        side_limit.learn(true);
    } else if (spun_by(limit) == limit && (!waking || may_wait_for_waking)) {
        side_limit.learn(false);
    }
    return changed;
}

} // namespace

// How a thread of the fast queue waits for room (a value) at the slot it found full (empty), steps
// W1 to W6 of pcomm/model/README.md: it watches that slot for a few microseconds with its side's
// lock released (W1, whose policy is spin_policy.h's), and only if the slot did not change
// meanwhile does it announce itself in its side's `waiting` (W2), test the slot again (W3), and
// sleep on its side's semaphore (W4); then it takes the lock again (W5) and counts out the post it
// took (W6). A wait with a deadline spins and sleeps no later than that (deadline.h).
//
// Private to fast_queue.cpp, which alone includes it: of internal linkage, so that the installed
// library defines no symbol of its own beyond the pq_* operations.
#pragma once

#include "deadline.h"
#include "queue_record.h"
#include "spin_policy.h"
#include "spin_then_sleep_lock.h"

#include <atomic>
#include <cstdint>
#include <mutex>

#include <pthread.h>
#include <semaphore.h>
#include <time.h>

namespace {

// A thread cancelled in W4's sleep (its one cancellation point; the spin and the lock have none)
// ends its wait there as a signal would, without a post: W5 without W6. The sleep took no post, so
// a post on its way to the side stays in the semaphore for the next wait, as any untaken post does.
// It leaves the lock free again: the thread goes on to its own cleanup, not back to the queue.
struct CancelledWait {
    Side &side;
    std::unique_lock<SpinThenSleepLock> &held;
};
void end_cancelled_wait(void *wait) {
    auto &cancelled = *static_cast<CancelledWait *>(wait);
    cancelled.held.lock();
    cancelled.side.waiting.fetch_sub(1);
    cancelled.held.unlock();
}

// W1 to W6: waits, with the side's lock `held` released meanwhile, while `stamp` is `blocked` and
// the queue not closed, on the side's semaphore, and with a `deadline` (null for none) no later than
// that. Entered and left holding the lock; the caller tests the queue again afterwards, whatever
// ended the wait. A wait that ends at its deadline counts no post taken, and one that took a post
// just as the deadline came counts it, as every wait does. A put on a full ring passes the end of
// the run of room it waits for first (`room_run_end`, see wait_for_room_run); a get passes null.
void wait_for_post(const SideOf &waiter, const Stamp &stamp, std::uint32_t blocked, const Watch *room_run_end,
                   std::unique_lock<SpinThenSleepLock> &held, const timespec *deadline) {
    // W1: for a put, the wait for a run of room; then a few looks with the lock held (a partner
    // that is at work usually comes within them, and the side's other threads wait for the lock no
    // longer than a put or get would hold it); then the spin with the lock released.
    const Watch watch{stamp, blocked, waiter.closed};
    const bool one_cpu = waiter.users_cpu.waiter_on_one_cpu();
    if (room_run_end != nullptr && wait_for_room_run(*room_run_end, one_cpu, deadline)) {
        return;
    }
    if (watch.changes_soon()) {
        return;
    }
    held.unlock();
    const bool changed = spin_for_change(watch, waiter.side.spin_limit, one_cpu, [&waiter] {
        return waiter.partner_wake.posts.load(std::memory_order_relaxed) > 0 &&
               waiter.partner.waiting.load(std::memory_order_relaxed) > 0;
    }, deadline);
    held.lock();
    if (changed || deadline_has_come(deadline)) {
        return;
    }
    // W2: announce, then test again (W3). Sequentially consistent, both: with the other side's
    // publication of its step on the slot and its load of `waiting` after it (P3 and P4, G3 and
    // G4), a store-buffering pair, in which at least one of the two must see the other's store:
    // either this test sees the slot changed, or that step sees this thread waiting and posts.
    waiter.side.waiting.fetch_add(1);
    if (stamp.load() != blocked || waiter.closed.load()) {
        waiter.side.waiting.fetch_sub(1);
        return;
    }
    held.unlock(); // W4: sleep; a signal may end the sleep early, without a post
    bool took = false;
    CancelledWait cancelled{waiter.side, held};
    pthread_cleanup_push(end_cancelled_wait, &cancelled);
    took = (deadline == nullptr ? sem_wait(&waiter.wake.sem) : sleep_until(&waiter.wake.sem, *deadline)) == 0;
    pthread_cleanup_pop(0);
    held.lock(); // W5
    waiter.side.waiting.fetch_sub(1);
    if (took) {
        // W6: count the post out. Sequentially consistent: with the caller's test after it and
        // the other side's step on the slot and its counting, which finds a post on its way
        // (P4, G4), a store-buffering pair: either that counting sees `posts` at 0 and counts a
        // post, or the test after this sees the slot changed (where this wait then gives up at its
        // deadline, another waiter of the side may depend on it).
        waiter.wake.posts.fetch_sub(1);
    }
}

} // namespace

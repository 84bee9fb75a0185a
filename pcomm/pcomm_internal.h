// What the build's own tests may look at inside pcomm. Not part of the queue's interface, and not in
// the library that is installed: these are compiled only into the variant of pcomm's code that the
// tests link (with PCOMM_TEST_HOOKS defined; see pcomm/CMakeLists.txt).
#pragma once

#include "pcomm.h"

namespace pcomm::test_hooks {

// No post is counted for a semaphore while this many are on their way to it already (see
// fast_queue.cpp): it never holds more.
extern const int stale_bound;

enum class side { not_full, not_empty };

// The posts that `which` semaphore holds and no wait has taken yet (its value, as sem_getvalue
// reads it). Meaningful only while no thread is inside pq_put or pq_get on the queue.
int untaken_posts(pqueue *queue, side which);

// The threads that have announced themselves waiting on `which` semaphore (the side's `waiting`).
int announced_waiters(pqueue *queue, side which);

// Whether every thread that has put or got on the fast queue so far may run on one CPU only, the
// same for all (users_cpu.h): its waiters then do not spin.
bool users_on_one_cpu(pqueue *queue);

// The same count in the textbook queue (textbook_queue.cpp), whose operations the tests link as
// textbook_pq_*.
int textbook_announced_waiters(pqueue *queue, side which);

} // namespace pcomm::test_hooks

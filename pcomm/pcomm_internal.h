// pcomm's internals that tests look at. Not part of the queue's interface: programs use pcomm.h.
#pragma once

#include "pcomm.h"

// A transition does not post while its semaphore holds this many posts already (see pcomm.cpp).
extern const int pq_stale_bound;

enum class pq_side { not_full, not_empty };

// The posts that `side`'s semaphore holds and no wait has taken yet (its value, as sem_getvalue
// reads it). Meaningful only while no thread is inside pq_put or pq_get on the queue.
int pq_untaken_posts(pqueue *queue, pq_side side);

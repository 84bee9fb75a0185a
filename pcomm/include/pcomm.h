/*
 * pcomm: a bounded first-in, first-out queue of 32-bit integers that threads of one process use to
 * hand values to each other. A put waits while the queue is full, a get while it is empty. A thread
 * that must wait first spins for a few tens of microseconds at most, then sleeps: a queue that
 * stays idle costs no CPU time.
 *
 * Any number of threads may put and get on the same queue at once. The handle is opaque: callers
 * reach the queue only through these four operations. The header is C (C11 and later) and C++.
 */
#ifndef PCOMM_H
#define PCOMM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pqueue pqueue;

/*
 * Creates an empty queue with room for `capacity` values. Never waits.
 * Returns null, with errno set, when capacity is 0 or less (EINVAL) or when memory or a semaphore
 * cannot be had; nothing stays allocated then.
 */
pqueue *pq_create(int32_t capacity);

/*
 * Frees the queue and drops any values it still holds. A null handle does nothing.
 * Precondition: no thread is inside pq_put or pq_get on this queue or will call them later;
 * destroying a queue that a thread waits on is undefined behaviour.
 */
void pq_destroy(pqueue *queue);

/*
 * Appends `value`, waiting while the queue is full.
 * Precondition: `queue` is a live handle from pq_create.
 */
void pq_put(pqueue *queue, int32_t value);

/*
 * Removes and returns the oldest value, waiting while the queue is empty.
 * Precondition: `queue` is a live handle from pq_create.
 */
int32_t pq_get(pqueue *queue);

#ifdef __cplusplus
}
#endif

#endif

/*
 * pcomm: a bounded first-in, first-out queue of 32-bit integers, or of values of any size fixed at
 * creation, that threads of one process use to hand values to each other. A put waits while the
 * queue is full, a get while it is empty. A thread of the fast queue that must wait first spins
 * for some microseconds, then sleeps: a queue that stays idle costs no CPU time.
 *
 * Any number of threads may put and get on the same queue at once. The handle is opaque: callers
 * reach the queue only through these operations. Besides the four that wait as long as it takes,
 * there are forms that never wait (pq_try_*), forms that wait until a deadline (pq_*_until), and
 * pq_close, which shuts the queue down; these return a pq_status. The header is C (C11 and later)
 * and C++.
 *
 * Cancellation (pthread_cancel, deferred): a thread waiting in a put or a get may be cancelled
 * while it sleeps, which is the operations' only cancellation point. Its operation then puts (gets)
 * nothing, and the queue is left as if the wait had ended and the thread had never called it: its
 * other waiters and later calls behave as they would without it. Asynchronous cancellation inside an
 * operation is undefined behaviour.
 *
 * The installed library is the fast queue, which has every operation here. The suite's textbook
 * queue (pcomm/textbook_queue.cpp, which queue_demo links) has the first four only.
 */
#ifndef PCOMM_H
#define PCOMM_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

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
 * On a closed queue (pq_close) it returns at once and the value is dropped; pq_put_until says
 * which happened.
 * Precondition: `queue` is a live handle from pq_create.
 */
void pq_put(pqueue *queue, int32_t value);

/*
 * Removes and returns the oldest value, waiting while the queue is empty.
 * On a closed queue it goes on returning the values still held, then returns 0 at once; a 0 got
 * from a closed queue is ambiguous, so use pq_get_until or pq_try_get there.
 * Precondition: `queue` is a live handle from pq_create.
 */
int32_t pq_get(pqueue *queue);

/* What a put or a get that may fail did. */
typedef enum pq_status {
    PQ_OK = 0,    /* the value was put, or got */
    PQ_FULL,      /* pq_try_put only: the queue was full, nothing was put */
    PQ_EMPTY,     /* pq_try_get only: the queue was empty, nothing was got */
    PQ_TIMED_OUT, /* the deadline came while the queue stayed full (empty); nothing was put (got) */
    PQ_CLOSED     /* the queue is closed: a put put nothing; a get found no value left */
} pq_status;

/*
 * Appends `value` if the queue has room, without waiting for room: PQ_OK, PQ_FULL or PQ_CLOSED.
 * (It may wait a moment for another put to finish its step.)
 * Precondition: `queue` is a live handle from pq_create.
 */
pq_status pq_try_put(pqueue *queue, int32_t value);

/*
 * Removes the oldest value into `*value` if there is one, without waiting for one: PQ_OK,
 * PQ_EMPTY, or PQ_CLOSED once the queue is closed and holds no value. `*value` is left alone
 * unless PQ_OK.
 * Precondition: `queue` is a live handle from pq_create; `value` points to an int32_t.
 */
pq_status pq_try_get(pqueue *queue, int32_t *value);

/*
 * As pq_put, but waits no later than `deadline`, an absolute time of CLOCK_MONOTONIC
 * (clock_gettime(CLOCK_MONOTONIC, ...) plus the timeout): PQ_OK, PQ_TIMED_OUT or PQ_CLOSED.
 * A queue with room takes the value even when the deadline has passed already; a full one then
 * returns PQ_TIMED_OUT at once. The deadline's tv_sec may be any time_t, however far from now:
 * one long past (even the most negative) gives up at once, as one just past does; one far ahead
 * (10^10 s, or the largest time_t, to say "no limit") waits as long as it takes, asleep.
 * Precondition: `queue` is a live handle from pq_create; `deadline` points to a timespec whose
 * tv_nsec is from 0 to 999,999,999.
 */
pq_status pq_put_until(pqueue *queue, int32_t value, const struct timespec *deadline);

/*
 * As pq_get, but waits no later than `deadline` (as for pq_put_until): PQ_OK with the value in
 * `*value`, PQ_TIMED_OUT, or PQ_CLOSED once the queue is closed and holds no value. `*value` is
 * left alone unless PQ_OK.
 * Precondition: as pq_put_until; `value` points to an int32_t.
 */
pq_status pq_get_until(pqueue *queue, int32_t *value, const struct timespec *deadline);

/*
 * Closes the queue, for good. After it every put fails at once (PQ_CLOSED; pq_put drops its
 * value); gets go on returning the values still held, then fail (PQ_CLOSED; pq_get returns 0).
 * Every thread waiting in a put or a get returns at once, a waiting get with a value if one is
 * left for it. Closing a closed queue does nothing. Any thread may close the queue, at any time.
 * Precondition: `queue` is a live handle from pq_create; pq_destroy's precondition still holds
 * (join the threads that use the queue before destroying it).
 */
void pq_close(pqueue *queue);

/*
 * Values of any size. A queue made by pq_create_sized carries values of `value_size` bytes each,
 * fixed at creation, which the operations below copy in from `*value` and out to `*value`; they
 * are the operations above, with the same contracts and statuses, for values given by pointer (and
 * pq_put_value and pq_get_value, which wait as long as it takes, say PQ_CLOSED too). pq_destroy
 * and pq_close serve both kinds. The int32_t operations above are these on a queue of 4-byte
 * values: pq_create(n) is pq_create_sized(n, sizeof(int32_t)), and either kind of operation may be
 * used on such a queue. The C++ header pcomm.hpp wraps these as pcomm::queue<T>.
 *
 * Precondition of every operation but pq_create_sized: a queue whose values are 4 bytes for the
 * int32_t operations; `value` points to value_size bytes (readable for a put, writable for a get).
 */

/*
 * Creates an empty queue with room for `capacity` values of `value_size` bytes. Never waits.
 * Returns null, with errno set, when capacity is 0 or less or value_size is 0 (EINVAL), when the ring
 * would not fit in memory (ENOMEM), or when memory or a semaphore cannot be had; nothing stays
 * allocated then.
 */
pqueue *pq_create_sized(int32_t capacity, size_t value_size);

/* The size in bytes of the queue's values, as created (4 for pq_create). */
size_t pq_value_size(const pqueue *queue);

/* As pq_put: appends a copy of `*value`, waiting while the queue is full. PQ_OK or PQ_CLOSED. */
pq_status pq_put_value(pqueue *queue, const void *value);

/* As pq_get: removes the oldest value into `*value`, waiting while the queue is empty. PQ_OK, or
 * PQ_CLOSED once the queue is closed and holds no value; `*value` is left alone unless PQ_OK. */
pq_status pq_get_value(pqueue *queue, void *value);

/* As pq_try_put and pq_try_get. */
pq_status pq_try_put_value(pqueue *queue, const void *value);
pq_status pq_try_get_value(pqueue *queue, void *value);

/* As pq_put_until and pq_get_until. */
pq_status pq_put_value_until(pqueue *queue, const void *value, const struct timespec *deadline);
pq_status pq_get_value_until(pqueue *queue, void *value, const struct timespec *deadline);

#ifdef __cplusplus
}
#endif

#endif

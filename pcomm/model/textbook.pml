/*
 * A model of the textbook queue (textbook_queue.cpp) for the model checker spin: pq_put, pq_get and
 * their wait, with the one lock that guards the whole record and the two semaphores.
 *
 * Producers put PUTS values each and consumers get them all, the gets shared out as evenly as they
 * go, on a queue of CAPACITY slots. Up to SIGNALS times in a run, a signal may end a sem_wait early,
 * as EINTR does.
 *
 * The steps. Everything a thread does while it holds the lock is one step here: taking the lock
 * (a right mover: whatever another thread does just after it, it may as well do just before),
 * touching fields that only the lock's holder touches, the sem_posts (left movers: a post may as
 * well come later than a step of another thread just after it) and the release (a left mover) make
 * an indivisible block by Lipton's reduction theorem, which leaves the outcome of every run as it
 * is. So a put or a get is: the block that tests the queue and, finding it full (or empty), counts
 * itself as waiting and releases the lock; the sem_wait, a step of its own; the block that takes the
 * lock again, counts itself out and tests again; and the last block, which stores (or reads),
 * changes `count`, posts and releases the lock.
 *
 * What the checker proves, in every interleaving:
 *   - a put never stores into a slot whose value has not been read, and a get never reads one that
 *     holds no value (the ghost `filled`); `count` stays within 0 and CAPACITY;
 *   - every value is got exactly once, and each producer's values in the order it put them;
 *   - a side's `posts` is exactly the posts in its semaphore plus those taken by waiters that have
 *     not yet taken the lock again, and never more than STALE_BOUND (the pass-on adds one only when
 *     it is 0);
 *   - no thread is blocked for good (an "invalid end state"), and no run goes on for ever (a
 *     "non-progress cycle", with -DNP and pan -l). Signals are counted, so every run is finite and
 *     a waiter stranded while signals are left shows up once they are spent.
 *
 * Parameters, each given as -DNAME=value to spin: CAPACITY (default 1), PRODUCERS (1), CONSUMERS
 * (1), PUTS (2), SIGNALS (1), STALE_BOUND (1; the code has 16, and uses of its value only that it
 * is at least 1: a small bound makes the runs reach it, so that a transition that skips its post is
 * checked too). Deliberately broken versions, which the checker must find faulty:
 *   BROKEN_NO_PASS_ON        a completed put (get) never wakes a further producer (consumer)
 *   BROKEN_IF_NOT_WHILE      `if` in place of `while` around the wait: no test after it
 *   BROKEN_SIGNAL_COUNTED    a wait ended by a signal counts a post taken
 *   BROKEN_NO_STALE_BOUND    every transition posts, whatever is counted already
 *   BROKEN_READ_AFTER_UNLOCK a get reads its slot after releasing the lock
 */

#ifndef CAPACITY
#define CAPACITY 1
#endif
#ifndef PRODUCERS
#define PRODUCERS 1
#endif
#ifndef CONSUMERS
#define CONSUMERS 1
#endif
#ifndef PUTS
#define PUTS 2
#endif
#ifndef SIGNALS
#define SIGNALS 1
#endif
#ifndef STALE_BOUND
#define STALE_BOUND 1
#endif

#define VALUES (PRODUCERS * PUTS)

/* struct Waiters: the semaphore one side waits on, and its threads that wait */
typedef Waiters {
    byte sem;      /* sem_t sem: its value */
    byte waiting;  /* int waiting */
    short posts    /* int posts: made and not yet counted out (signed: below 0 shows a fault) */
};

/* struct pqueue */
bit lock;             /* std::mutex lock: 1 while a thread holds it */
byte slots[CAPACITY]; /* a value is producer * PUTS + step */
byte count;
byte put_index;
byte get_index;
Waiters not_full;
Waiters not_empty;

byte signals = SIGNALS;      /* signals still to come */

/* Ghost variables: the model's own bookkeeping for the checks */
bit filled[CAPACITY];        /* the slot holds a value stored and not yet read */
byte producers_in_hand;      /* posts of not_full taken by producers not yet back under the lock */
byte consumers_in_hand;
byte next_step[PRODUCERS];   /* the step of each producer's value that the next get must return */
byte finished;               /* producer and consumer processes that have ended */

/* post_if(wanted, side, limit), with the lock held */
inline post_if(wanted, side, limit) {
    if
    :: wanted && side.posts < limit -> side.posts++; side.sem++
    :: else
    fi
}

/* wait_for_post(side): entered with the lock released by the test that found the queue full (or
 * empty); `in_hand` is the side's ghost count of posts taken, and `owned` this thread's. The test
 * that follows is the caller's, in the same step as the taking of the lock (TEST). */
#ifndef BROKEN_SIGNAL_COUNTED
#define SIGNAL_TAKES 0
#else
#define SIGNAL_TAKES 1
#endif
#define WAIT_FOR_POST(side, in_hand, TEST) \
    if \
    :: atomic { side.sem > 0 -> side.sem--; in_hand++; owned = 1; took = 1 } /* sem_wait(&side.sem) == 0 */ \
    :: atomic { signals > 0 -> signals--; took = SIGNAL_TAKES }             /* -1, EINTR */ \
    fi; \
    atomic { \
        lock == 0 -> lock = 1;                                          /* held.lock(); */ \
        side.waiting--; \
        if \
        :: took -> side.posts--                                         /* if (took) --side.posts; */ \
        :: else \
        fi; \
        in_hand = in_hand - owned; \
        took = 0; \
        owned = 0; \
        TEST \
    }

inline put_test() {
    if
    :: count == CAPACITY -> not_full.waiting++; lock = 0; waited = true /* wait: ++waiting; unlock */
    :: else -> waited = false
    fi
}

inline get_test() {
    if
    :: count == 0 -> not_empty.waiting++; lock = 0; waited = true
    :: else -> waited = false
    fi
}

inline pq_put(value) {
    atomic { lock == 0 -> lock = 1; put_test() }   /* std::unique_lock held(queue->lock); while (count == capacity) */
    do
    :: waited ->
#ifndef BROKEN_IF_NOT_WHILE
       WAIT_FOR_POST(not_full, producers_in_hand, put_test())
#else
       WAIT_FOR_POST(not_full, producers_in_hand, waited = false)
#endif
    :: else -> break
    od;
    atomic {
        assert(!filled[put_index]);
        slots[put_index] = value;
        filled[put_index] = true;
        put_index = (put_index + 1) % CAPACITY;
        count++;
#ifndef BROKEN_NO_STALE_BOUND
        post_if(count == 1, not_empty, STALE_BOUND);
#else
        post_if(count == 1, not_empty, 255);
#endif
#ifndef BROKEN_NO_PASS_ON
        post_if(count < CAPACITY && not_full.waiting > 0, not_full, 1);
#endif
        lock = 0
    }
}

inline check_value(value) {
    assert(value % PUTS == next_step[value / PUTS]);
    next_step[value / PUTS]++
}

inline pq_get() {
    atomic { lock == 0 -> lock = 1; get_test() }
    do
    :: waited ->
#ifndef BROKEN_IF_NOT_WHILE
       WAIT_FOR_POST(not_empty, consumers_in_hand, get_test())
#else
       WAIT_FOR_POST(not_empty, consumers_in_hand, waited = false)
#endif
    :: else -> break
    od;
#ifndef BROKEN_READ_AFTER_UNLOCK
    atomic {
        assert(filled[get_index]);
        value = slots[get_index];
        filled[get_index] = false;
        check_value(value);
        index = get_index;
        get_index = (get_index + 1) % CAPACITY;
        count--;
        post_if(count == CAPACITY - 1, not_full, STALE_BOUND);
#ifndef BROKEN_NO_PASS_ON
        post_if(count > 0 && not_empty.waiting > 0, not_empty, 1);
#endif
        lock = 0
    }
#else
    /* The broken version: the index taken and `count` lowered under the lock, the slot read after. */
    atomic {
        index = get_index;
        get_index = (get_index + 1) % CAPACITY;
        count--;
        post_if(count == CAPACITY - 1, not_full, STALE_BOUND);
        post_if(count > 0 && not_empty.waiting > 0, not_empty, 1);
        lock = 0
    };
    atomic {
        assert(filled[index]);
        value = slots[index];
        filled[index] = false;
        check_value(value)
    }
#endif
    value = 0;
    index = 0
}

proctype producer(byte id) {
    byte step;
    bool waited, took, owned;
    do
    :: step < PUTS -> pq_put(id * PUTS + step); step++
    :: else -> break
    od;
    atomic { finished++; step = 0 }
}

proctype consumer(byte gets) {
    byte got, value, index;
    bool waited, took, owned;
    do
    :: got < gets -> pq_get(); got++
    :: else -> break
    od;
    atomic { finished++; got = 0 }
}

/* The accounting and the bound, in every state: `posts` is the posts in the semaphore plus those in
 * hand, and never above STALE_BOUND. WITHOUT_MONITOR leaves these checks out, so that only the
 * end-state check can find a stranded waiter. */
#define ACCOUNTED(side, in_hand) (side.posts == side.sem + in_hand)
#define BOUNDED(side) (side.posts <= STALE_BOUND)

#ifndef WITHOUT_MONITOR
active proctype monitor() {
end:
    do
    :: !ACCOUNTED(not_full, producers_in_hand) -> assert(ACCOUNTED(not_full, producers_in_hand))
    :: !ACCOUNTED(not_empty, consumers_in_hand) -> assert(ACCOUNTED(not_empty, consumers_in_hand))
    :: !BOUNDED(not_full) -> assert(BOUNDED(not_full))
    :: !BOUNDED(not_empty) -> assert(BOUNDED(not_empty))
    :: count > CAPACITY -> assert(count <= CAPACITY)
    od
}
#endif

init {
    byte i;
    atomic {
        do
        :: i < PRODUCERS -> run producer(i); i++
        :: else -> break
        od;
        i = 0;
        /* The first VALUES % CONSUMERS consumers get one value more than the others. */
        do
        :: i < CONSUMERS ->
           run consumer(VALUES / CONSUMERS + (i < VALUES % CONSUMERS -> 1 : 0));
           i++
        :: else -> break
        od;
        i = 0
    }
    finished == PRODUCERS + CONSUMERS;
    do
    :: i < PRODUCERS -> assert(next_step[i] == PUTS); i++
    :: else -> break
    od;
    assert(count == 0 && not_full.waiting == 0 && not_empty.waiting == 0)
}

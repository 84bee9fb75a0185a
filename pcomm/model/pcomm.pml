/*
 * A model of pq_put, pq_get and their waking protocol (pcomm.cpp), for the model checker spin.
 *
 * Producers put PUTS values each and consumers get them all, the gets shared out as evenly as they
 * go, on a queue of CAPACITY slots. Every step of the C++ code that another thread can see is a
 * step here (a whole critical section is one: see the lock below). Each is commented with its
 * name in pcomm.cpp's top comment (P1 to P6 for pq_put, G1 to G6 for pq_get, W1 to W6 for the
 * wait) and the line of code it mirrors. Up to SIGNALS times in a run, a signal may end a sem_wait
 * early, as EINTR does.
 *
 * What the checker proves, in every interleaving:
 *   - a put never stores into a full queue and a get never reads from an empty one (asserts in the
 *     critical sections);
 *   - every value is got exactly once, and each producer's values in the order it put them: a get
 *     asserts that its value is the next one of its producer, and at the end `init` asserts that
 *     all have been got;
 *   - the accounting that the code relies on (a side's `posts` is exactly the posts in its
 *     semaphore plus those taken and not yet counted out), the bound on stale posts (neither
 *     `posts` nor a semaphore ever above STALE_BOUND), and that no waiter is left waiting while
 *     the queue has room (or values) with nothing on its way to wake it: the monitor process below;
 *   - no thread is ever blocked for good: spin reports a state in which some process has not ended
 *     and none can move as an "invalid end state";
 *   - no run goes on for ever: with -DNP and `pan -l` and no progress label in the model, spin
 *     reports every cycle as a "non-progress cycle".
 * The last two together say that every process ends, without any fairness assumption. They hold
 * because every run is finite: posts come only from puts and gets, of which there are finitely
 * many, a spin makes finitely many looks, and signals are counted. Signals are counted for two
 * reasons: a signal always lets a thread out of its wait, so with signals without end a stranded
 * waiter would be rescued by the next one and the fault hidden; and a thread interrupted without
 * end never finishes, through no fault of the queue. A stranded waiter shows up as an invalid end
 * state only once the signals are spent, so the runner checks each shape with no signal as well as
 * with some.
 *
 * Parameters, each given as -DNAME=value to spin:
 *   CAPACITY      slots in the queue (default 1)
 *   PRODUCERS     producer threads (default 1)
 *   CONSUMERS     consumer threads (default 1)
 *   PUTS          values that each producer puts (default 2)
 *   SIGNALS       waits that a signal may end early, in the whole run (default 1)
 *   STALE_BOUND   the code's stale_bound (default 1; the code has 16: see below)
 *   MAX_SPINNERS  the code's max_spinners (default 4, as in the code)
 *   SPIN_LOOKS    the most looks in one spin that find no post (default 1: see spin_for_post)
 * WITHOUT_MONITOR leaves the monitor out, so that only the end-state check can find a stranded
 * waiter. Deliberately broken versions, which the checker must find faulty:
 *   BROKEN_NO_PASS_ON           a completed put (get) never wakes a further producer (consumer)
 *   BROKEN_IF_NOT_WHILE         `if` in place of `while` around the wait: no re-test after it
 *   BROKEN_NO_STALE_BOUND       every transition posts, whatever `posts` holds already
 *   BROKEN_PASS_ON_IGNORES_POSTS  the pass-on posts whenever some wait, even while posts are on
 *                               their way to them already
 *   BROKEN_DRAIN_NOT_COUNTED    the drain takes posts without counting them in `taken`
 *   BROKEN_SIGNAL_COUNTED       a wait ended by a signal counts a post taken, as if sem_wait's
 *                               result did not matter
 *   BROKEN_READ_AFTER_UNLOCK    a get reads its slot after releasing the lock
 *
 * Why a small STALE_BOUND covers the code's 16. The bound enters the code in one test only, P4's
 * (G4's) `side.posts < stale_bound`, and the argument for the code's correctness uses of its value
 * only that it is at least 1. What it changes is whether a transition posts or skips; with a bound
 * of 16 the few transitions of a small run never reach it, and the skip would go unchecked. A
 * bound of 1 or 2 makes the runs reach it: the checks then cover the skip, a semaphore holding
 * exactly the bound, and (with 2) a wait that drains several stale posts, which is all that a bound
 * of 16 adds, reached there only after more transitions. That neither `posts` nor the semaphore
 * ever exceeds the bound holds by induction for any bound of at least 1: `posts` grows only under
 * the lock, by P4 only below the bound and by P5 only from 0; and the semaphore never holds more
 * than `posts` (the accounting above). The runner checks the code's own 16 as well, on the largest
 * shape, where it behaves as if there were no bound.
 *
 * Left out of the model, because it cannot change what the code does, only when:
 *   - The lock's spinning before it sleeps (SpinThenSleepLock): taking the lock is one step here.
 *   - Memory order. The model runs every step in one total order. The one shared field read
 *     without the lock, `count` in the drain W5, is read relaxed and may be stale; the model lets
 *     that test come out either way, which covers whatever the read returns. `spinners` is read
 *     and changed only by atomic read-modify-writes, which are in one order anyway.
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
#ifndef MAX_SPINNERS
#define MAX_SPINNERS 4
#endif
#ifndef SPIN_LOOKS
#define SPIN_LOOKS 1
#endif

#define VALUES (PRODUCERS * PUTS)

/* ---- The queue record, struct pqueue ---- */
byte put_index;       /* std::int32_t put_index */
byte get_index;       /* std::int32_t get_index */
byte count;           /* std::atomic<std::int32_t> count */
byte slots[CAPACITY]; /* std::int32_t *slots; a value is producer * PUTS + step */
byte not_full;        /* sem_t not_full: its value, the posts that no wait has taken yet */
byte not_empty;       /* sem_t not_empty */
bit lock;             /* SpinThenSleepLock lock: 1 while a thread holds it */

/* struct Sleepers: one side, producers or consumers */
typedef Sleepers {
    byte waiting;  /* std::int32_t waiting: W1 to W6 */
    short posts;   /* std::int32_t posts: made and not yet counted out (signed, as in the code) */
    byte spinners  /* std::atomic<std::int32_t> spinners: in W3 */
};
Sleepers producers;
Sleepers consumers;

/* Signals still to come: each may end one sem_wait early with EINTR. */
byte signals = SIGNALS;

/* ---- Ghost variables: the model's own bookkeeping for the checks; the code has none ---- */
byte producers_asleep;   /* producers from W2 until they have taken a post, or a signal ended W4 */
byte consumers_asleep;
byte producers_in_hand;  /* posts of not_full taken by producers that have not yet reached W6 */
byte consumers_in_hand;
byte producers_spinning; /* producers in the spin of W3, let in by `spinners` */
byte consumers_spinning;
byte producers_live;     /* producers that have not yet returned from their last put */
byte consumers_live;
byte next_step[PRODUCERS]; /* the step of each producer's value that the next get must return */
byte finished;           /* producer and consumer processes that have ended */

/* ---- The lock ----
 * Each critical section of the code is one indivisible step of the model, from taking the lock to
 * releasing it. That loses nothing. The other threads see the fields it changes only under the
 * lock, apart from the relaxed read of `count` in W5, which the model lets come out either way
 * anyway. A critical section also posts semaphores that waiters take from without the lock, but
 * it never reads them, and a take and a post give the same value in either order; so a take that
 * falls inside a critical section can be moved to just after it without changing what anybody
 * reads. So `lock` is always 0 between steps; it is kept so that a critical section split into
 * several steps stays right. */
inline lock_acquire() {
    lock == 0 -> lock = 1
}
inline lock_release() {
    lock = 0
}

/* sem_post(sem), inside a critical section. */
inline sem_post(sem) {
    assert(sem < 255); /* far below SEM_VALUE_MAX in the code; a byte here */
    sem++
}

/* A post taken, with the ghost count of the posts in hand. */
inline take(sem, in_hand) {
    sem--;
    in_hand++;
    owned++
}

/* ---- The wait: wait_on, W1 to W6 ---- */

/* W1 and W2, at the end of a critical section:
 *     ++side.waiting; // W1
 *     std::int32_t taken = 0;
 *     held.unlock();  // W2
 * (`taken` is 0 here already: W6 leaves it so.) */
inline start_wait(side, asleep) {
    side.waiting++;
    asleep++;
    waited = true;
    lock_release()
}

/* W3, spin_for_post, whose result is `took`.
 * A look, `semaphore_value(sem) > 0 && sem_trywait(sem) == 0`, is one step: a look whose sem_getvalue
 * finds a post and whose sem_trywait then fails (another thread took it in between) does the same
 * as a look that finds none at the moment of its sem_trywait. The spin ends on a post taken, or
 * once the deadline has passed after a look that found none. A look that finds none changes
 * nothing that another thread sees: the number of such looks changes only how long the spinner
 * stays, and the model lets it stay as long as it likes between looks anyway. SPIN_LOOKS bounds
 * them only so that the spin ends.
 * The max_spinners rule is modelled as the code has it. With fewer waiters a side than the code's
 * 4 it never refuses, so the runner checks a MAX_SPINNERS of 1 as well, where a waiter that is
 * refused goes to sleep at once, as the fifth of a side would in the code. */
inline spin_for_post(sem, side, asleep, in_hand, spinning) {
    atomic {
        refused = side.spinners >= MAX_SPINNERS;  /* if (side.spinners.fetch_add(1, ...) >= max_spinners) { */
        side.spinners++;
        if
        :: !refused -> spinning++
        :: else
        fi
    }
    if
    :: refused ->
       side.spinners--;                           /*     side.spinners.fetch_sub(1, ...); return false; */
       refused = false
    :: else ->
       do
       :: atomic { sem > 0 -> take(sem, in_hand); asleep--; took = true }; break /* took = semaphore_value(sem) > 0 && sem_trywait(sem) == 0; */
       :: atomic { sem == 0 && looks < SPIN_LOOKS -> looks++ }                    /* a look that found no post */
       :: looks > 0 -> break                      /* } while (!took && now() < deadline); */
       od;
       atomic { side.spinners--; spinning--; looks = 0 }  /* side.spinners.fetch_sub(1, ...); return took; */
    fi
}

/* W3 to W5, without the lock:
 *     if (spin_for_post(sem, side)) { // W3
 *         taken = 1;
 *     } else if (sem_wait(sem) == 0) { // W4; on a signal it ends early (EINTR), having taken nothing
 *         taken = 1;
 *     }
 *     while (queue->count.load(std::memory_order_relaxed) == blocked && sem_trywait(sem) == 0) { // W5
 *         ++taken;
 *     }
 * sem_wait ends on a post taken, or early on a signal, having taken none. One turn of the drain,
 * test and body, is one step. The read of `count` may be stale, so the model lets it come out
 * either way: the drain may go on while there is a post, and may end at any turn. */
inline wait_for_post(sem, side, asleep, in_hand, spinning) {
    spin_for_post(sem, side, asleep, in_hand, spinning);
    if
    :: took -> taken = 1; took = false                                   /* taken = 1; */
    :: else ->
       if
       :: atomic { sem > 0 -> take(sem, in_hand); asleep--; taken = 1 } /* sem_wait(sem) == 0: taken = 1; */
       :: atomic { signals > 0 -> signals--; asleep--;                   /* sem_wait(sem) == -1, EINTR */
#ifdef BROKEN_SIGNAL_COUNTED
                   taken = 1
#endif
          }
       fi
    fi;
    do
    :: atomic { sem > 0 -> take(sem, in_hand);  /* read `blocked`, and sem_trywait(sem) == 0 */
#ifndef BROKEN_DRAIN_NOT_COUNTED
                taken++                         /* ++taken; */
#endif
       }
    :: break                                    /* read a changed `count`, or sem_trywait found no post */
    od
}

/* W6, the start of a critical section:
 *     held.lock(); // W6
 *     --side.waiting;
 *     side.posts -= taken; */
inline end_wait(side, in_hand) {
    lock_acquire();
    side.waiting--;
    side.posts = side.posts - taken;
    in_hand = in_hand - owned;
    taken = 0;
    owned = 0
}

/* ---- P4 and G4, P5 and G5 ---- */

/* post_transition(sem, side):
 *     if (side.posts < stale_bound) {
 *         sem_post(sem);
 *         ++side.posts;
 *     } */
inline post_transition(sem, side) {
    if
#ifndef BROKEN_NO_STALE_BOUND
    :: side.posts < STALE_BOUND -> sem_post(sem); side.posts++
#else
    :: true -> sem_post(sem); side.posts++
#endif
    :: else
    fi
}

/* pass_on(sem, side):
 *     if (side.waiting > 0 && side.posts == 0) {
 *         sem_post(sem);
 *         ++side.posts;
 *     } */
inline pass_on(sem, side) {
    if
#ifndef BROKEN_PASS_ON_IGNORES_POSTS
    :: side.waiting > 0 && side.posts == 0 -> sem_post(sem); side.posts++
#else
    :: side.waiting > 0 -> sem_post(sem); side.posts++
#endif
    :: else
    fi
}

/* ---- pq_put ---- */

/* pq_put in the critical section: the test P2, and, once it finds room, P3 to P6. `waited` tells
 * the caller whether it went on to W1 and W2. `retest` is false only after a wait in the broken
 * version that does not test again. */
inline put_locked(value, retest) {
    if
    :: retest && count == CAPACITY ->           /* P2 while (queue->count.load(...) == queue->capacity) { */
       start_wait(producers, producers_asleep)  /*        wait_on(queue, &queue->not_full, queue->producers, queue->capacity, held); */
    :: else ->
       waited = false;
       assert(count < CAPACITY);                /* never a put into a full queue */
       slots[put_index] = value;                /* P3 queue->slots[queue->put_index] = value; */
       put_index = (put_index + 1) % CAPACITY;  /*    queue->put_index = (queue->put_index + 1) % queue->capacity; */
       count++;                                 /*    count = ... + 1; queue->count.store(count, ...); */
       if
       :: count == 1 ->                         /* P4 if (count == 1) { */
          post_transition(not_empty, consumers) /*        post_transition(&queue->not_empty, queue->consumers); */
       :: else
       fi;
#ifndef BROKEN_NO_PASS_ON
       if
       :: count < CAPACITY ->                   /* P5 if (count < queue->capacity) { */
          pass_on(not_full, producers)          /*        pass_on(&queue->not_full, queue->producers); */
       :: else
       fi;
#endif
       lock_release()                           /* P6 `held` releases the lock */
    fi
}

inline pq_put(value) {
    atomic {
        lock_acquire();                         /* P1 std::unique_lock held(queue->lock); */
        put_locked(value, true)
    }
    do
    :: waited ->                                /* the rest of wait_on, W3 to W6 */
       wait_for_post(not_full, producers, producers_asleep, producers_in_hand, producers_spinning);
       atomic {
           end_wait(producers, producers_in_hand);
#ifndef BROKEN_IF_NOT_WHILE
           put_locked(value, true)              /* back to the test P2 */
#else
           put_locked(value, false)             /* `if`: on to P3 without a test */
#endif
       }
    :: else -> break
    od
}

/* ---- pq_get ---- */

/* The value read from a slot: every value once, each producer's in the order it put them. */
inline check_value(value) {
    assert(value % PUTS == next_step[value / PUTS]);
    next_step[value / PUTS]++;
    value = 0
}

/* pq_get in the critical section: the test G2, and, once it finds a value, G3 to G6. The value
 * read is checked here, where the lock puts all gets in one order. */
inline get_locked(retest) {
    if
    :: retest && count == 0 ->                  /* G2 while (queue->count.load(...) == 0) { */
       start_wait(consumers, consumers_asleep)  /*        wait_on(queue, &queue->not_empty, queue->consumers, 0, held); */
    :: else ->
       waited = false;
       assert(count > 0);                       /* never a get from an empty queue */
#ifndef BROKEN_READ_AFTER_UNLOCK
       value = slots[get_index];                /* G3 const std::int32_t value = queue->slots[queue->get_index]; */
       check_value(value);
#else
       index = get_index;
#endif
       get_index = (get_index + 1) % CAPACITY;  /*    queue->get_index = (queue->get_index + 1) % queue->capacity; */
       count--;                                 /*    count = ... - 1; queue->count.store(count, ...); */
       if
       :: count == CAPACITY - 1 ->              /* G4 if (count == queue->capacity - 1) { */
          post_transition(not_full, producers)  /*        post_transition(&queue->not_full, queue->producers); */
       :: else
       fi;
#ifndef BROKEN_NO_PASS_ON
       if
       :: count > 0 ->                          /* G5 if (count > 0) { */
          pass_on(not_empty, consumers)         /*        pass_on(&queue->not_empty, queue->consumers); */
       :: else
       fi;
#endif
       lock_release()                           /* G6 `held` releases the lock */
    fi
}

inline pq_get() {
    atomic {
        lock_acquire();                         /* G1 std::unique_lock held(queue->lock); */
        get_locked(true)
    }
    do
    :: waited ->                                /* the rest of wait_on, W3 to W6 */
       wait_for_post(not_empty, consumers, consumers_asleep, consumers_in_hand, consumers_spinning);
       atomic {
           end_wait(consumers, consumers_in_hand);
#ifndef BROKEN_IF_NOT_WHILE
           get_locked(true)                     /* back to the test G2 */
#else
           get_locked(false)                    /* `if`: on to G3 without a test */
#endif
       }
    :: else -> break
    od;
#ifdef BROKEN_READ_AFTER_UNLOCK
    atomic { value = slots[index]; index = 0; check_value(value) }
#endif
    skip
}

/* ---- The threads ---- */

/* Locals of pq_put and pq_get: whether the test sent the thread to wait (`waited`); wait_on's
 * `taken`; spin_for_post's refusal by `spinners`, result `took` and looks that found no post; and
 * `owned`, the model's own count of the posts that the wait has really taken. */
#define OPERATION_LOCALS \
    bool waited, refused, took; \
    byte taken, looks, owned

proctype producer(byte id) {
    byte step;
    OPERATION_LOCALS;
    do
    :: step < PUTS -> pq_put(id * PUTS + step); step++
    :: else -> break
    od;
    atomic { producers_live--; finished++; step = 0 }
}

proctype consumer(byte gets) {
    byte got, value, index;
    OPERATION_LOCALS;
    do
    :: got < gets -> pq_get(); got++
    :: else -> break
    od;
    atomic { consumers_live--; finished++; got = 0 }
}

/* ---- The checks on every state ---- */

/* A side's accounting, as the code relies on it:
 *   `posts` is exactly the posts in the semaphore plus those taken by waiters that have not yet
 *     taken the lock again: so `posts` above 0 means a post to be taken, or a taker on its way back
 *     to the lock, which the argument against stranded waiters in pcomm.cpp rests on;
 *   `waiting` counts every thread between W2 and its take, and never more threads than the side
 *     has (a count below 0 would show here as a byte's 255);
 *   no more than max_spinners threads of the side spin at once. */
#define PRODUCERS_ACCOUNTED (producers.posts == not_full + producers_in_hand && producers.waiting <= PRODUCERS && producers_asleep <= producers.waiting && producers_spinning <= MAX_SPINNERS)
#define CONSUMERS_ACCOUNTED (consumers.posts == not_empty + consumers_in_hand && consumers.waiting <= CONSUMERS && consumers_asleep <= consumers.waiting && consumers_spinning <= MAX_SPINNERS)

/* The bound on stale posts. */
#define NOT_FULL_BOUNDED (producers.posts <= STALE_BOUND && not_full <= STALE_BOUND)
#define NOT_EMPTY_BOUNDED (consumers.posts <= STALE_BOUND && not_empty <= STALE_BOUND)

/* A wake-up owed is on its way: while producers are counted in `waiting` and the queue has room,
 * the producers' `posts` is above 0, so (by the accounting) a post is in not_full or a producer
 * that took one will hold the lock again. The same for consumers. This is the core of the argument
 * against stranded waiters in pcomm.cpp, and it holds in every state, not only in the end: it
 * shows, too, that only a thread that has just waited ever makes a pass-on post, since any other
 * finds `posts` above 0 whenever some wait and room is left. */
#define PRODUCERS_OWED_POST (producers.waiting == 0 || count == CAPACITY || producers.posts > 0)
#define CONSUMERS_OWED_POST (consumers.waiting == 0 || count == 0 || consumers.posts > 0)

/* No waiter stranded, said without the code's counts: while a producer waits for a post (or is
 * about to) and the queue has room, a post of not_full is in the semaphore, or another producer is
 * still running and so will pass a wake-up on once it has put its value, or fill the queue. The
 * same for consumers. */
#define NO_PRODUCER_STRANDED (producers_asleep == 0 || count == CAPACITY || not_full > 0 || producers_live > producers_asleep)
#define NO_CONSUMER_STRANDED (consumers_asleep == 0 || count == 0 || not_empty > 0 || consumers_live > consumers_asleep)

#ifndef WITHOUT_MONITOR
/* Blocked while all holds, so it neither adds states nor hides an invalid end state. */
active proctype monitor() {
end:
    do
    :: !PRODUCERS_ACCOUNTED -> assert(PRODUCERS_ACCOUNTED)
    :: !CONSUMERS_ACCOUNTED -> assert(CONSUMERS_ACCOUNTED)
    :: !NOT_FULL_BOUNDED -> assert(NOT_FULL_BOUNDED)
    :: !NOT_EMPTY_BOUNDED -> assert(NOT_EMPTY_BOUNDED)
    :: !PRODUCERS_OWED_POST -> assert(PRODUCERS_OWED_POST)
    :: !CONSUMERS_OWED_POST -> assert(CONSUMERS_OWED_POST)
    :: !NO_PRODUCER_STRANDED -> assert(NO_PRODUCER_STRANDED)
    :: !NO_CONSUMER_STRANDED -> assert(NO_CONSUMER_STRANDED)
    od
}
#endif

init {
    byte i;
    atomic {
        producers_live = PRODUCERS;
        consumers_live = CONSUMERS;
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
    /* Once every thread has ended, all values have been got and nobody is counted as waiting or
     * spinning. */
    finished == PRODUCERS + CONSUMERS;
    do
    :: i < PRODUCERS -> assert(next_step[i] == PUTS); i++
    :: else -> break
    od;
    assert(count == 0 && producers.waiting == 0 && consumers.waiting == 0);
    assert(producers.spinners == 0 && consumers.spinners == 0)
}

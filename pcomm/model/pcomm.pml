/*
 * A model of pq_put, pq_get and their waking protocol (fast_queue.cpp and wait_for_post.h), for the
 * model checker spin.
 *
 * Producers put PUTS values each and consumers get them all, the gets shared out as evenly as they
 * go, on a queue of CAPACITY slots. Producers take the producers' lock and consumers the
 * consumers' lock, so a put and a get run side by side, and every step of the C++ code that the
 * other side can see is a step here: each access to a slot's stamp, to a side's `waiting`, to a
 * side's `posts` and to a semaphore. Steps that touch only the fields that the side's lock guards
 * are merged with a neighbouring step where that cannot hide an interleaving (see "The locks"
 * below). Each step is commented with its name in README.md ("The steps") (P1 to P7 for pq_put, G1
 * to G7 for pq_get, W1 to W6 for the wait, C1 to C4 for pq_close) and the line of code it mirrors.
 * Up to SIGNALS times in a run, a signal may end a sem_wait early, as EINTR does.
 *
 * A slot's stamp is `stamp` here, one bit: 1 while the slot holds the value of its turn (the code's
 * filled_stamp), 0 while it is free for the put of its turn (free_stamp). With each side under its
 * own lock, the stamp of the slot a put (get) is at only ever has one of these two values for that
 * put's (get's) turn, so the turn itself need not be modelled.
 *
 * What the checker proves, in every interleaving:
 *   - a put never stores into a slot whose last value has not been read, and a get never reads a
 *     slot that holds no value stored and not yet read (asserts on the ghost `filled`, which is
 *     set by the store itself and cleared by the read itself, not by the stamps);
 *   - every value is got exactly once, and each producer's values in the order it put them: a get
 *     asserts that its value is the next one of its producer, and at the end `init` asserts that
 *     all have been got;
 *   - the accounting that the code relies on: a side's `posts` is exactly the posts counted and
 *     not yet made, plus those in its semaphore, plus those taken and not yet counted out; the
 *     bound on stale posts (the semaphore never above `posts`, `posts` never above STALE_BOUND, the
 *     code's 1); and that no waiter is left waiting while the queue has room (or values) with
 *     nothing on its way to wake it: the monitor process below, whose comments give each
 *     invariant's exact form;
 *   - no thread is ever blocked for good: spin reports a state in which some process has not ended
 *     and none can move as an "invalid end state";
 *   - no run goes on for ever: with -DNP and `pan -l` and no progress label in the model, spin
 *     reports every cycle as a "non-progress cycle".
 * The last two together say that every process ends, without any fairness assumption. They hold
 * because every run is finite: a spin ends early only on a change of its slot, which only puts and
 * gets make, posts come only from puts, gets and a close, of which there are finitely many, and
 * signals are counted. Signals are counted for two reasons: a signal always lets a thread out of
 * its wait, so with signals without end a stranded waiter would be rescued by the next one and the
 * fault hidden; and a thread interrupted without end never finishes, through no fault of the
 * queue. A stranded waiter shows up as an invalid end state only once the signals are spent, so
 * the runner checks each shape with no signal as well as with some.
 *
 * Parameters, each given as -DNAME=value to spin:
 *   CAPACITY      slots in the queue (default 1)
 *   PRODUCERS     producer threads (default 1)
 *   CONSUMERS     consumer threads (default 1)
 *   PUTS          values that each producer puts (default 2)
 *   SIGNALS       waits that a signal may end early, in the whole run (default 1)
 *   TIMEOUTS      deadlines that may end a wait, in the whole run (default 0): each may end a spin
 *                 or a sleep, with a post arriving at that moment or not, or come just as a wait
 *                 took a post, so that the test after it gives up if the queue is still full
 *                 (empty)
 *   TRIES         tests that may leave at once when the queue is full (empty), as a try does
 *                 (default 0)
 * CLOSE adds a thread that closes the queue at any moment (C1 to C4); producers then stop at their
 * first put refused as closed, and consumers get until refused as closed, and every value put
 * must have been got. A put (get) that times out or is refused as full (empty) is made again.
 * WITHOUT_MONITOR leaves the monitor out, so that only the end-state check can find a stranded
 * waiter. Deliberately broken versions, which the checker must find faulty:
 *   BROKEN_NO_PASS_ON           a completed put (get) never wakes a further producer (consumer)
 *   BROKEN_IF_NOT_WHILE_PUT     `if` in place of `while` around a put's wait: no test after it
 *   BROKEN_IF_NOT_WHILE_GET     the same for a get
 *   BROKEN_NO_RETEST_PUT        a producer that has announced itself (W2) sleeps without testing
 *                               its slot again (W3)
 *   BROKEN_NO_RETEST_GET        the same for a consumer
 *   BROKEN_NO_STALE_BOUND       P4 (G4) counts a post whenever the other side has waiters, even
 *                               while a post is on its way to them already
 *   BROKEN_PASS_ON_IGNORES_POSTS  the pass-on counts a post whenever some wait, even while a
 *                               post is on its way to them already
 *   BROKEN_TAKE_NOT_COUNTED     W6 does not count the post taken out of `posts`
 *   BROKEN_SIGNAL_COUNTED       a wait ended by a signal counts a post taken, as if sem_wait's
 *                               result did not matter
 *   BROKEN_READ_AFTER_UNLOCK    a get reads its slot after releasing the consumers' lock
 *   BROKEN_STAMP_BEFORE_STORE   a put sets its slot's stamp before it stores the value
 *   BROKEN_STAMP_BEFORE_READ    a get sets its slot's stamp before it reads the value
 *   BROKEN_COUNT_PLAIN          P4 and G4 count their post with a load and a store instead of
 *                               one compare-exchange
 *   BROKEN_POST_BEFORE_COUNT    P4 and P5 (G4 and G5) only decide, from a load of `posts`; P7
 *                               (G7) makes each post and then counts it
 *   BROKEN_TIMEOUT_SWALLOWS     a timed sleep that takes a post as its deadline comes counts it,
 *                               and gives up without testing the queue again
 *   BROKEN_CLOSE_WAKES_ONE      a put (get) that leaves a closed queue passes no wake-up on
 *   BROKEN_CLOSE_WITHOUT_LOCK   pq_close sets `closed` without the producers' lock
 *   BROKEN_TRY_SEES_CLOSED_ONLY a try get on a closed queue returns PQ_CLOSED without looking for
 *                               the values still held
 *
 * Why `posts` is counted with compare-exchange. A post is counted only while `posts` is 0, by the
 * other side's steps (P4, G4) and by this side's pass-ons, closes and leavers, which do not hold
 * the same lock: two of them may count at once, and only one atomic step that tests and counts
 * keeps `posts` at 1 or below (BROKEN_COUNT_PLAIN). W6's counting out, by contrast, could be a load
 * and a store as far as the counts go: it lowers `posts` from 1 to 0, and while it is 1 nobody
 * counts in, so nothing comes between the two (the checker finds no fault in such a version,
 * which is why there is no broken version of it). It is one read-modify-write in the code for its
 * order: see W6 in wait_for_post.h.
 *
 * Left out of the model, because it cannot change what the code does, only when:
 *   - The locks' spinning before they sleep (SpinThenSleepLock): taking a lock is one step here.
 *   - How long a spin (W1) lasts, and its learning: the model lets a spin end at any moment
 *     without having seen a change, and end early only on a change of its slot or a close, as the
 *     code's does. A put's wait for a run of room (wait_for_room_run), with the lock held, ends
 *     early on a change of a slot ahead of its own, which the gets free only after its own: its
 *     slot has changed by then too, and the put tests the queue again, as after the spin.
 *   - Memory order. The model runs every step in one total order. The code's steps on the stamps,
 *     `waiting` and `posts` are sequentially consistent, so they are in one total order anyway;
 *     a slot's value is ordered by its stamp (a put stores the value before the stamp, which a
 *     get loads before it reads the value; the other way round for a get).
 *     weak_memory/fast_queue_orders.cpp checks what weaker orders would do.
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
#ifndef TIMEOUTS
#define TIMEOUTS 0
#endif
#ifndef TRIES
#define TRIES 0
#endif

/* The code's stale_bound: a post is counted only while `posts` is 0. */
#define STALE_BOUND 1

/* What a put or get returns (pq_status). */
#define OK 0
#define REFUSED 1   /* PQ_FULL or PQ_EMPTY: a try that found no room (value) */
#define TIMED_OUT 3
#define CLOSED 4

#define VALUES (PRODUCERS * PUTS)

/* ---- The queue record, struct pqueue ---- */

/* struct Side: one side, producers or consumers */
typedef Side {
    bit lock;      /* SpinThenSleepLock lock: 1 while a thread holds it */
    byte waiting   /* std::atomic<std::int32_t> waiting: W2 to W5; changed under `lock` only */
};

/* struct WakeSemaphore: the semaphore one side sleeps on, and the posts counted for it. */
typedef WakeSemaphore {
    byte sem;      /* sem_t sem: its value, the posts made that no wait has taken yet */
    short posts    /* std::atomic<std::int32_t> posts: counted and not yet counted out (signed) */
};

byte put_index;       /* Position put_at; guarded by producers.lock */
Side producers;
byte get_index;       /* Position get_at; guarded by consumers.lock */
Side consumers;
bit stamp[CAPACITY];  /* each slot's stamp: 1 filled_stamp, 0 free_stamp (see above) */
byte slots[CAPACITY]; /* each slot's value; a value is producer * PUTS + step */
WakeSemaphore not_full;
WakeSemaphore not_empty;

/* Signals still to come: each may end one sem_wait early with EINTR. */
byte signals = SIGNALS;

/* pq_close's flag (Queue::closed); set once, under the producers' lock (C1). */
bit closed;
/* Deadlines still to come: each may end one spin or one timed sleep (sem_clockwait's ETIMEDOUT,
 * whether or not a post arrives at that moment), or make a test after a wait that took a post find
 * the deadline passed. A put (get) that gives up at its deadline is tried again, so every value
 * still goes through. */
byte timeouts = TIMEOUTS;
/* Tries still to come: each lets one test that finds the queue full (empty) leave at once, as
 * pq_try_put (pq_try_get) does; the thread then tries again. */
byte tries = TRIES;

/* ---- Ghost variables: the model's own bookkeeping for the checks; the code has none ---- */
bit filled[CAPACITY];    /* the slot holds a value stored and not yet read */
byte producers_asleep;   /* producers from W3 until they have taken a post, or a signal or a
                          * deadline ended W4 */
byte consumers_asleep;
byte producers_in_hand;  /* posts of not_full taken by producers that have not yet been through W6 */
byte consumers_in_hand;
byte not_full_to_make;   /* posts counted in not_full.posts whose sem_post is still to come */
byte not_empty_to_make;
bit not_full_due;        /* a get has freed a slot (G3) and not yet been through G4, where it
                          * counts a post if producers wait and none is on its way */
bit not_empty_due;       /* a put has filled a slot (P3) and not yet been through P4 */
bit producers_back;      /* a producer that is counted in `waiting` or back from its wait holds
                          * the producers' lock and has yet to test the queue (W3, P2) or to
                          * decide on a pass-on (P5): from W2 until it sleeps (W3), and from W5
                          * until it sleeps again, leaves, or has been through P5 */
bit consumers_back;
byte producers_live;     /* producers that have not yet returned from their last put */
byte consumers_live;
byte next_step[PRODUCERS]; /* the step of each producer's value that the next get must return */
byte puts_made[PRODUCERS]; /* each producer's puts that returned OK */
bit producers_close_due;   /* pq_close has set `closed` (C1) and not yet been through C2, where it
                            * passes a wake-up on to the producers */
bit consumers_close_due;   /* the same until C3, for the consumers */
byte finished;           /* producer and consumer processes that have ended */

/* ---- The locks ----
 * Taking a lock is one indivisible step: `lock == 0 -> lock = 1`. A step of a thread that holds
 * its side's lock may be merged with the steps next to it as long as the merged step touches at
 * most one field that the other side (or a thread of the same side outside the lock) can touch:
 * taking a lock commutes with every step that another thread can make just after it (none of them
 * touches the lock but to wait for it), and releasing one with every step that another thread can
 * make just before it; a field guarded by the lock is touched by nobody else meanwhile. So a run
 * of the code in which other threads' steps fall between the taking, the one shared access and
 * the release has the same outcome as one in which they fall before or after the merged step (the
 * reduction theorem of Lipton). A side's `waiting` is changed only under its lock, so for a thread
 * of that side holding the lock its load is a guarded one; a change of it, and every load of it by
 * the other side, is a shared access. `closed` is changed only under the producers' lock: guarded
 * for a producer holding it, shared for consumers. So P1 and the test P2 are one step, as are the
 * test and the release of the lock before the spin (W1), the lock taken again with the test after
 * a spin or with the announcement (W2), and W3 with the release before the sleep. Two accesses to
 * shared fields are never merged, except the loads of `closed` and a stamp by a consumer, which
 * the code makes one after the other (see get_test). */
inline lock_acquire(side) {
    side.lock == 0 -> side.lock = 1
}
inline lock_release(side) {
    side.lock = 0
}

/* sem_post(&wake.sem), at P7 or G7, once the lock is released: the post counted at P4 or P5 (G4
 * or G5) is made. */
inline sem_post(wake, to_make) {
    assert(wake.sem < 255); /* far below SEM_VALUE_MAX in the code; a byte here */
    wake.sem++;
    to_make--
}

/* A post taken, with the ghost count of the posts in hand. */
inline take(wake, in_hand) {
    wake.sem--;
    in_hand++;
    owned++
}

/* count_wake(wake, side), the counting of P4, P5, G4, G5, PX, GX, C2 and C3, after its load of
 * `waiting` found waiters:
 *     std::int32_t none = 0;
 *     return side.waiting.load() > 0 && wake.posts.load() == 0 &&
 *            wake.posts.compare_exchange_strong(none, 1);
 * The look at `posts` and the exchange are one step here: a look that finds a post on its way
 * returns false, as the exchange would at that moment, and one that finds none is followed by the
 * exchange, which tests again. Every run of the code is so a run of this step, taken at the look or
 * at the exchange. */
#ifndef BROKEN_POST_BEFORE_COUNT
#define COUNT_POST(wake, to_make, result) \
    if \
    :: wake.posts == 0 -> wake.posts++; to_make++; result = true \
    :: else \
    fi
#else
/* The broken version: a load only; the post is made, and then counted (MAKE_POST). */
#define COUNT_POST(wake, to_make, result) result = (wake.posts == 0)
#endif
/* The same, ignoring posts on their way (BROKEN_NO_STALE_BOUND, BROKEN_PASS_ON_IGNORES_POSTS). */
#define COUNT_POST_ALWAYS(wake, to_make, result) wake.posts++; to_make++; result = true

/* The post that COUNT_POST counted, made once the lock is released (P7, G7, PX, GX, C4):
 *     if (wake) { sem_post(&wake.sem); } */
#ifndef BROKEN_POST_BEFORE_COUNT
#define MAKE_POST(wake, to_make, flag) \
    if \
    :: flag -> atomic { sem_post(wake, to_make); flag = false } \
    :: else \
    fi
#else
#define MAKE_POST(wake, to_make, flag) \
    if \
    :: flag -> atomic { wake.sem++ }; atomic { wake.posts++; flag = false } \
    :: else \
    fi
#endif

/* PX (GX): a put (get) that fails leaves, holding its side's lock. On a closed queue it passes the
 * wake-up on to one more waiter of its side, as P5 (G5) does; the post is made in a step of its own
 * afterwards (leave_post). One step: `waiting` is guarded by the lock here, and `posts` is the one
 * shared field touched.
 *     const bool pass_on = status == PQ_CLOSED && count_wake(wake, side);
 *     held.unlock(); */
inline leave(wake, to_make, side, back, why) {
    status = why;
    waited = false;
    back = false;
#ifndef BROKEN_CLOSE_WAKES_ONE
    if
    :: why == CLOSED && side.waiting > 0 -> COUNT_POST(wake, to_make, pass_on)
    :: else
    fi;
#endif
    lock_release(side)
}

inline leave_post(wake, to_make) {
    MAKE_POST(wake, to_make, pass_on)
}

/* ---- The wait: the code's wait_for_post, W1 to W6 ---- */

/* W1, spin_for_change: the test that found the slot blocked releases the lock (in the caller's
 * step); the spin looks at the slot's stamp and `closed` without the lock until one of them
 * changes or its time is up, and then takes the lock again. Its looks change nothing that another
 * thread sees, so the spin is one step here: it ends early if the slot has changed or the queue
 * is closed (the code's look that sees it), or at any moment without (its time up, or a change
 * that came after its last look), or, with a deadline, when that comes. Then one step takes the
 * lock and, after a spin that ended early, tests the queue again (P2, G2), or else announces this
 * thread (W2). `changed` is the spin's result. The code's first looks, made before it releases the
 * lock, are the runs here in which no other thread takes the lock between the release and the
 * taking again. */
inline spin_for_change(blocked_now) {
    if
    :: atomic { !blocked_now -> changed = true }    /* a look: stamp != blocked || closed */
    :: atomic { timeouts > 0 -> timeouts--; timed_out = true; changed = true } /* the deadline came */
    :: changed = false                              /* the time is up */
    fi
}

/* W2 and W3, then W4, W5 and W6:
 *     side.waiting.fetch_add(1);                                        // W2
 *     if (stamp.load() != blocked || closed.load()) { side.waiting.fetch_sub(1); return; } // W3
 *     held.unlock();                                                    // W4
 *     const bool took = sem_wait(&wake.sem) == 0;
 *     held.lock();                                                      // W5
 *     side.waiting.fetch_sub(1);
 *     if (took) { wake.posts.fetch_sub(1); }                            // W6
 * W2 (with the lock taken again after the spin) is one step, W3 (with the release when it finds
 * the slot still blocked) another; a W3 that finds it changed counts the thread out again in a
 * step of its own, and then the caller tests (TEST) in another. W4 ends on a post taken, early on a signal,
 * or, with a deadline, when that comes; W5 (the lock and the counting out of `waiting`) is one
 * step, and W6 (the counting out of `posts`) another, only when a post was taken; then the caller
 * tests again. */
#define WAIT_FOR_POST(wake, side, asleep, in_hand, back, blocked_now, no_retest, TEST) \
    spin_for_change(blocked_now); \
    if \
    :: changed -> atomic { lock_acquire(side); changed = false; TEST } \
    :: else -> \
       atomic { lock_acquire(side); side.waiting++; back = true };        /* W2 */ \
       RETEST(side, asleep, back, blocked_now, no_retest); \
       if \
       :: waited -> \
          SLEEP_FOR_POST(wake, asleep, in_hand); \
          atomic { lock_acquire(side); side.waiting--; back = true };     /* W5 */ \
          COUNT_OUT(wake, in_hand); \
          atomic { TEST } \
       :: else -> \
          atomic { side.waiting-- };                                      /* W3 found it changed */ \
          atomic { TEST } \
       fi \
    fi

/* `no_retest`: the broken versions, which sleep whatever the slot shows. */
#define RETEST(side, asleep, back, blocked_now, no_retest) \
    atomic { \
        if \
        :: (blocked_now) || no_retest -> asleep++; back = false; lock_release(side) /* W3, then W4 held.unlock(); */ \
        :: else -> waited = false \
        fi \
    }
#ifdef BROKEN_NO_RETEST_PUT
#define PUT_NO_RETEST true
#else
#define PUT_NO_RETEST false
#endif
#ifdef BROKEN_NO_RETEST_GET
#define GET_NO_RETEST true
#else
#define GET_NO_RETEST false
#endif

/* W4: sem_wait (sem_clockwait with a deadline), ended by a post taken, a signal, or the deadline. */
#define SLEEP_FOR_POST(wake, asleep, in_hand) \
    if \
    :: atomic { wake.sem > 0 -> take(wake, in_hand); asleep--; taken = 1 }  /* sem_wait(&wake.sem) == 0 */ \
    :: atomic { timeouts > 0 -> timeouts--; asleep--; timed_out = true }   /* ETIMEDOUT: nothing taken */ \
    SWALLOW(wake, asleep, in_hand) \
    :: atomic { signals > 0 -> signals--; asleep--; SIGNAL_TAKEN }         /* EINTR */ \
    fi

#ifdef BROKEN_TIMEOUT_SWALLOWS
/* A post taken at the deadline, counted, but no test after it. */
#define SWALLOW(wake, asleep, in_hand) \
    :: atomic { timeouts > 0 && wake.sem > 0 -> timeouts--; take(wake, in_hand); asleep--; taken = 1; swallowed = true }
#else
#define SWALLOW(wake, asleep, in_hand)
#endif

#ifdef BROKEN_SIGNAL_COUNTED
#define SIGNAL_TAKEN taken = 1
#else
#define SIGNAL_TAKEN skip
#endif

/* W6: the post taken counted out of `posts`, one atomic step on a field that the other side
 * changes too; `owned` is the ghost count of the posts the wait really took. */
#if defined(BROKEN_TAKE_NOT_COUNTED)
#define COUNT_OUT(wake, in_hand) \
    atomic { in_hand = in_hand - owned; wake.posts = wake.posts - (taken - owned); taken = 0; owned = 0 }
#else
#define COUNT_OUT(wake, in_hand) \
    if \
    :: taken > 0 -> atomic { wake.posts = wake.posts - taken; in_hand = in_hand - owned; taken = 0; owned = 0 } \
    :: else -> atomic { in_hand = in_hand - owned; owned = 0 } \
    fi
#endif

/* ---- pq_put ---- */

/* The test P2; the caller holds the producers' lock. `closed` is guarded by it here. If it finds
 * the slot full and the put waits, it releases the lock for the spin (W1): `waited`. */
inline put_test() {
    if
    :: swallowed -> swallowed = false; leave(not_full, not_full_to_make, producers, producers_back, TIMED_OUT)
    :: closed && !swallowed -> leave(not_full, not_full_to_make, producers, producers_back, CLOSED) /* P2 if (queue->closed.load()) { return leave(PQ_CLOSED, ...); } */
    :: !closed && !swallowed && stamp[put_index] && timed_out -> /* give_up: the deadline has come */
       timed_out = false;
       leave(not_full, not_full_to_make, producers, producers_back, TIMED_OUT)
    :: !closed && !swallowed && stamp[put_index] && !timed_out && waited && timeouts > 0 -> /* it came as a post was taken */
       timeouts--;
       leave(not_full, not_full_to_make, producers, producers_back, TIMED_OUT)
    :: !closed && !swallowed && stamp[put_index] && !timed_out && !waited && tries > 0 -> /* pq_try_put: PQ_FULL */
       tries--;
       leave(not_full, not_full_to_make, producers, producers_back, REFUSED)
    :: !closed && !swallowed && stamp[put_index] && !timed_out -> /* P2: the stamp is not free_stamp */
       waited = true;
       producers_back = false;
       lock_release(producers)                      /* W1 spin_for_change: held.unlock(); */
    :: !closed && !swallowed && !stamp[put_index] -> waited = false; timed_out = false
    fi
}

inline pq_put(value) {
    atomic {
        status = OK;
        lock_acquire(producers);                     /* P1 std::unique_lock held(queue->producers.lock); */
        put_test()                                   /* P2 */
    }
    do
    :: waited ->                                     /* the wait, W1 to W6, and the test again */
#ifndef BROKEN_IF_NOT_WHILE_PUT
       WAIT_FOR_POST(not_full, producers, producers_asleep, producers_in_hand, producers_back,
                     (stamp[put_index] && !closed), PUT_NO_RETEST, put_test())
#else
       WAIT_FOR_POST(not_full, producers, producers_asleep, producers_in_hand, producers_back,
                     (stamp[put_index] && !closed), PUT_NO_RETEST, waited = false) /* `if`: on to P3 without a test */
#endif
    :: else -> break
    od;
    if
    :: status != OK -> leave_post(not_full, not_full_to_make); goto put_end
    :: else
    fi;
    /* P3: the value, then the stamp, one step: nobody reads the value before the stamp shows it. */
#ifndef BROKEN_STAMP_BEFORE_STORE
    atomic {
        assert(!closed);                             /* no put goes through once the queue is closed */
        assert(!filled[put_index]);                  /* never a store over a value not yet got */
        slots[put_index] = value;                    /* P3 slot->value = value; */
        filled[put_index] = true;
        stamp[put_index] = true;                      /*    slot->stamp.store(filled_stamp(queue->put_at)); */
        put_index = (put_index + 1) % CAPACITY;      /*    queue->put_at = next(...); */
        not_empty_due = true
    }
#else
    atomic { stamp[put_index] = true; index = put_index; not_empty_due = true }; /* the stamp, before the value */
    atomic {
        assert(!filled[index]);
        slots[index] = value;
        filled[index] = true;
        put_index = (put_index + 1) % CAPACITY;
        index = 0
    }
#endif
    /* P4: count_wake(queue->not_empty, queue->consumers): its load of the consumers' `waiting`,
     * then its counting. */
    atomic { wake = consumers.waiting > 0; not_empty_due = wake };
    if
    :: wake ->
#ifdef BROKEN_COUNT_PLAIN
       atomic { plain_posts = not_empty.posts };         /* the broken version: a load, then a store */
#endif
       atomic {
#if defined(BROKEN_NO_STALE_BOUND)
           COUNT_POST_ALWAYS(not_empty, not_empty_to_make, wake);
#elif defined(BROKEN_COUNT_PLAIN)
           wake = plain_posts == 0;
           if
           :: wake -> not_empty.posts = plain_posts + 1; not_empty_to_make++
           :: else
           fi;
           plain_posts = 0;
#else
           wake = false;
           COUNT_POST(not_empty, not_empty_to_make, wake);
#endif
           not_empty_due = false
       }
    :: else
    fi;
    /* P5: `producers.waiting` is guarded here; the stamp of the next slot is the shared load. When
     * no pass-on is to be counted, P6 is merged with this step. */
    atomic {
#ifndef BROKEN_NO_PASS_ON
        pass_test = producers.waiting > 0 && !stamp[put_index];
#endif
        if
        :: !pass_test -> producers_back = false; lock_release(producers) /* P6 held.unlock(); */
        :: else
        fi
    }
    if
    :: pass_test ->
       atomic {                                      /* P5 count_wake(queue->not_full, queue->producers) */
#ifndef BROKEN_PASS_ON_IGNORES_POSTS
           COUNT_POST(not_full, not_full_to_make, pass_on);
#else
           COUNT_POST_ALWAYS(not_full, not_full_to_make, pass_on);
#endif
           pass_test = false;
           producers_back = false;
           lock_release(producers)                   /* P6 held.unlock(); */
       }
    :: else
    fi;
    MAKE_POST(not_empty, not_empty_to_make, wake);   /* P7 if (wake) { sem_post(&queue->not_empty.sem); } */
    MAKE_POST(not_full, not_full_to_make, pass_on);  /*    if (pass_on) { sem_post(&queue->not_full.sem); } */
put_end:
    skip
}

/* ---- pq_get ---- */

/* The value read from a slot: every value once, each producer's in the order it put them. The
 * gets read their slots while holding the consumers' lock, so in the order of the gets. */
inline check_value(value) {
    assert(value % PUTS == next_step[value / PUTS]);
    next_step[value / PUTS]++;
    value = 0
}

/* G3's read of the slot. The slot keeps the value in the code; here it is cleared when read, a
 * model's reduction only: no step ever reads a slot whose `filled` is false without failing an
 * assert first, so what such a slot holds never matters. */
inline get_read(index) {
    assert(filled[index]);                           /* never a read of a slot with no value in it */
    value = slots[index];                            /* G3 value = slot->value; */
    filled[index] = false;
    slots[index] = 0;
    check_value(value)
}

/* The test G2; the caller holds the consumers' lock. `closed` and the stamp are loaded in one step
 * here, `closed` first in the code: only C1 and the puts' stores of stamps can come between the two
 * loads (C3 needs this lock), and no put stores after C1, so a run with steps between them has the
 * outcome of one without. If it finds the slot empty and the get waits, it releases the lock for
 * the spin (W1): `waited`. */
inline get_test() {
    if
    :: swallowed -> swallowed = false; leave(not_empty, not_empty_to_make, consumers, consumers_back, TIMED_OUT)
#ifdef BROKEN_TRY_SEES_CLOSED_ONLY
    :: closed && !swallowed && !waited && tries > 0 ->  /* a try that looks at `closed` alone */
       tries--;
       leave(not_empty, not_empty_to_make, consumers, consumers_back, CLOSED)
#endif
    :: stamp[get_index] && !swallowed -> waited = false; timed_out = false
    :: !stamp[get_index] && closed && !swallowed -> leave(not_empty, not_empty_to_make, consumers, consumers_back, CLOSED) /* G2 if (closed) { return leave(PQ_CLOSED, ...); } */
    :: !stamp[get_index] && !closed && !swallowed && timed_out ->
       timed_out = false;
       leave(not_empty, not_empty_to_make, consumers, consumers_back, TIMED_OUT)
    :: !stamp[get_index] && !closed && !swallowed && !timed_out && waited && timeouts > 0 ->
       timeouts--;
       leave(not_empty, not_empty_to_make, consumers, consumers_back, TIMED_OUT)
    :: !stamp[get_index] && !closed && !swallowed && !timed_out && !waited && tries > 0 -> /* pq_try_get: PQ_EMPTY */
       tries--;
       leave(not_empty, not_empty_to_make, consumers, consumers_back, REFUSED)
    :: !stamp[get_index] && !closed && !swallowed && !timed_out -> /* G2: the stamp is not filled_stamp */
       waited = true;
       consumers_back = false;
       lock_release(consumers)                      /* W1 spin_for_change: held.unlock(); */
    fi
}

inline pq_get() {
    atomic {
        status = OK;
        lock_acquire(consumers);                     /* G1 std::unique_lock held(queue->consumers.lock); */
        get_test()                                   /* G2 */
    }
    do
    :: waited ->
#ifndef BROKEN_IF_NOT_WHILE_GET
       WAIT_FOR_POST(not_empty, consumers, consumers_asleep, consumers_in_hand, consumers_back,
                     (!stamp[get_index] && !closed), GET_NO_RETEST, get_test())
#else
       WAIT_FOR_POST(not_empty, consumers, consumers_asleep, consumers_in_hand, consumers_back,
                     (!stamp[get_index] && !closed), GET_NO_RETEST, waited = false)
#endif
    :: else -> break
    od;
    if
    :: status != OK -> leave_post(not_empty, not_empty_to_make); goto get_end
    :: else
    fi;
    /* G3: the read, then the stamp, one step: no put stores before the stamp shows the slot free. */
#if !defined(BROKEN_STAMP_BEFORE_READ) && !defined(BROKEN_READ_AFTER_UNLOCK)
    atomic {
        get_read(get_index);                         /* G3 */
        stamp[get_index] = false;                     /*    slot->stamp.store(free_stamp(next_lap(queue->get_at))); */
        get_index = (get_index + 1) % CAPACITY;      /*    queue->get_at = next(...); */
        not_full_due = true
    }
#else
    atomic {
        index = get_index;                           /* the broken versions read slots[index] later */
        stamp[get_index] = false;
        get_index = (get_index + 1) % CAPACITY;
        not_full_due = true
    }
#endif
#ifdef BROKEN_STAMP_BEFORE_READ
    atomic { get_read(index); index = 0 }            /* the read, after the stamp */
#endif
    /* G4: count_wake(queue->not_full, queue->producers), as P4. */
    atomic { wake = producers.waiting > 0; not_full_due = wake };
    if
    :: wake ->
#ifdef BROKEN_COUNT_PLAIN
       atomic { plain_posts = not_full.posts };         /* the broken version: a load, then a store */
#endif
       atomic {
#if defined(BROKEN_NO_STALE_BOUND)
           COUNT_POST_ALWAYS(not_full, not_full_to_make, wake);
#elif defined(BROKEN_COUNT_PLAIN)
           wake = plain_posts == 0;
           if
           :: wake -> not_full.posts = plain_posts + 1; not_full_to_make++
           :: else
           fi;
           plain_posts = 0;
#else
           wake = false;
           COUNT_POST(not_full, not_full_to_make, wake);
#endif
           not_full_due = false
       }
    :: else
    fi;
    /* G5: the next slot's stamp and `closed`, loaded in one step as in get_test (a value left, or
     * the queue closed, when the waiters of an empty one leave too). */
    atomic {
#ifndef BROKEN_NO_PASS_ON
        pass_test = consumers.waiting > 0 && (stamp[get_index] || closed);
#endif
        if
        :: !pass_test -> consumers_back = false; lock_release(consumers) /* G6 held.unlock(); */
        :: else
        fi
    }
    if
    :: pass_test ->
       atomic {                                      /* G5 count_wake(queue->not_empty, queue->consumers) */
#ifndef BROKEN_PASS_ON_IGNORES_POSTS
           COUNT_POST(not_empty, not_empty_to_make, pass_on);
#else
           COUNT_POST_ALWAYS(not_empty, not_empty_to_make, pass_on);
#endif
           pass_test = false;
           consumers_back = false;
           lock_release(consumers)                   /* G6 held.unlock(); */
       }
    :: else
    fi;
#ifdef BROKEN_READ_AFTER_UNLOCK
    atomic { get_read(index); index = 0 }            /* the read, after the release */
#endif
    MAKE_POST(not_full, not_full_to_make, wake);     /* G7 if (wake) { sem_post(&queue->not_full.sem); } */
    MAKE_POST(not_empty, not_empty_to_make, pass_on); /*    if (pass_on) { sem_post(&queue->not_empty.sem); } */
get_end:
    skip
}

/* ---- The threads ---- */

/* Locals of pq_put and pq_get: whether the test sent the thread to wait (`waited`); whether the
 * spin ended early (`changed`); the wait's `taken`, and `owned`, the model's own count of the
 * posts that the wait has really taken; whether a pass-on is to be decided (P5, G5); the results
 * `wake` and `pass_on`; the deadline's state. */
#define OPERATION_LOCALS \
    bool waited, changed, pass_test, wake, pass_on, timed_out, swallowed; \
    byte taken, owned, status, index; \
    short plain_posts

/* A put that timed out, or a try that found the queue full, is made again; one refused as closed
 * ends the producer. */
proctype producer(byte id) {
    byte step;
    OPERATION_LOCALS;
    do
    :: step < PUTS -> pq_put(id * PUTS + step);
       if
       :: status == OK -> atomic { step++; puts_made[id]++ }
       :: status == CLOSED -> break
       :: else
       fi
    :: else -> break
    od;
    atomic { producers_live--; finished++; step = 0 }
}

/* Gets `gets` values; or, when the queue is closed in the run, gets until refused as closed. */
proctype consumer(byte gets) {
    byte got, value;
    OPERATION_LOCALS;
    do
#ifdef CLOSE
    :: pq_get();
       if
       :: status == CLOSED -> break
       :: else
       fi
#else
    :: got < gets -> pq_get();
       if
       :: status == OK -> got++
       :: else
       fi
    :: else -> break
#endif
    od;
    atomic { consumers_live--; finished++; got = 0 }
}

/* pq_close, at any moment of the run:
 *     std::unique_lock producers(queue->producers.lock);             // C1
 *     queue->closed.store(true);
 *     const bool wake_producers = count_wake(queue->not_full, queue->producers); // C2
 *     producers.unlock();
 *     std::unique_lock consumers(queue->consumers.lock);             // C3
 *     const bool wake_consumers = count_wake(queue->not_empty, queue->consumers);
 *     consumers.unlock();
 *     ... the posts                                                   // C4
 * C1's store and C2's counting are two shared accesses, so two steps. */
#ifdef CLOSE
proctype closer() {
    bool wake_producers, wake_consumers;
#ifndef BROKEN_CLOSE_WITHOUT_LOCK
    atomic { lock_acquire(producers); closed = 1; producers_close_due = 1; consumers_close_due = 1 }  /* C1 */
#else
    atomic { closed = 1; producers_close_due = 1; consumers_close_due = 1 };  /* the flag set without the producers' lock */
    atomic { lock_acquire(producers) };
#endif
    atomic {                                         /* C2 */
        if
        :: producers.waiting > 0 -> COUNT_POST(not_full, not_full_to_make, wake_producers)
        :: else
        fi;
        producers_close_due = 0;
        lock_release(producers)
    }
    atomic {                                         /* C3 */
        lock_acquire(consumers);
        if
        :: consumers.waiting > 0 -> COUNT_POST(not_empty, not_empty_to_make, wake_consumers)
        :: else
        fi;
        consumers_close_due = 0;
        lock_release(consumers)
    }
    MAKE_POST(not_full, not_full_to_make, wake_producers); /* C4 */
    MAKE_POST(not_empty, not_empty_to_make, wake_consumers);
    finished++
}
#endif

/* ---- The checks on every state ---- */

/* A side's accounting, as the code relies on it:
 *   `posts` is exactly the posts counted and not yet made (P7, G7 to come), plus those in the
 *     semaphore, plus those taken by waiters that have not yet been through W6: so `posts` above
 *     0 means a post to be made, a post to be taken, or a taker on its way back to the lock, which
 *     the argument against stranded waiters in README.md rests on;
 *   `waiting` counts every thread asleep, and never more threads than the side has (a count
 *     below 0 would show here as a byte's 255). */
#define PRODUCERS_ACCOUNTED (not_full.posts == not_full_to_make + not_full.sem + producers_in_hand && producers.waiting <= PRODUCERS && producers_asleep <= producers.waiting)
#define CONSUMERS_ACCOUNTED (not_empty.posts == not_empty_to_make + not_empty.sem + consumers_in_hand && consumers.waiting <= CONSUMERS && consumers_asleep <= consumers.waiting)

/* The bound on stale posts: a semaphore never holds more posts than are counted for it, and no
 * more are ever counted than STALE_BOUND. */
#define NOT_FULL_BOUNDED (not_full.sem <= not_full.posts && not_full.posts <= STALE_BOUND)
#define NOT_EMPTY_BOUNDED (not_empty.sem <= not_empty.posts && not_empty.posts <= STALE_BOUND)

/* A wake-up owed is on its way. The simple form, "while producers are counted in `waiting` and
 * the queue has room, the producers' `posts` is above 0", does not hold in every state: each side
 * has its own lock and posts are counted in steps of their own. The exact form is: while producers
 * are counted in `waiting` and the slot of the next put is free, either
 *   - the producers' `posts` is above 0 (so, by the accounting, a post is to be made or taken, or
 *     a producer that took one will hold the lock again), or
 *   - a get has freed a slot and is still to go through G4 (after which `posts` is above 0: G4
 *     saw the waiters, and counts a post or finds one on its way), or
 *   - a producer counted in `waiting` (W2 to W3), or back from its wait, holds the producers' lock
 *     and has yet to test (W3, P2) or to decide on a pass-on (P5), or
 *   - a close is still to pass a wake-up on to the producers (C2).
 * The second clause needs the order of the store-buffering pair: a get whose load of `waiting`
 * (G4) missed a producer's W2 left the clause at once, and that producer's W3 comes after its W2,
 * so after the get's store of the stamp, and sees the slot free (the third clause covers it until
 * then). The same for consumers, with P4 and G5. This is the core of the argument against stranded
 * waiters in README.md, and it holds in every state, not only in the end. */
#define PRODUCERS_OWED_POST (producers.waiting == 0 || (stamp[put_index] && !closed) || not_full.posts > 0 || not_full_due || producers_back || producers_close_due)
#define CONSUMERS_OWED_POST (consumers.waiting == 0 || (!stamp[get_index] && !closed) || not_empty.posts > 0 || not_empty_due || consumers_back || consumers_close_due)

/* No waiter stranded, said without the code's counts: while a producer sleeps and the queue has
 * room, a post of not_full is in the semaphore or is still to be made, or a get still owes its
 * wake-up (G4), or another producer is still running and so will pass a wake-up on once it has
 * put its value, or fill the queue. The same for consumers. */
#define NO_PRODUCER_STRANDED (producers_asleep == 0 || (stamp[put_index] && !closed) || not_full.sem > 0 || not_full_to_make > 0 || not_full_due || producers_close_due || producers_live > producers_asleep)
#define NO_CONSUMER_STRANDED (consumers_asleep == 0 || (!stamp[get_index] && !closed) || not_empty.sem > 0 || not_empty_to_make > 0 || not_empty_due || consumers_close_due || consumers_live > consumers_asleep)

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
        i = 0;
#ifdef CLOSE
        run closer()
#endif
    }
    /* Once every thread has ended, all values put have been got and nobody is counted as waiting,
     * and no post is counted that has not been made. */
#ifdef CLOSE
    finished == PRODUCERS + CONSUMERS + 1;
#else
    finished == PRODUCERS + CONSUMERS;
#endif
    do
    :: i < PRODUCERS -> assert(next_step[i] == puts_made[i]);
#ifndef CLOSE
       assert(puts_made[i] == PUTS);
#endif
       i++
    :: else -> break
    od;
    assert(producers.waiting == 0 && consumers.waiting == 0);
    assert(not_full_to_make == 0 && not_empty_to_make == 0)
}

/*
 * A model of pq_put, pq_get and their waking protocol (fast_queue.cpp and wait_for_post.h), for the model checker spin.
 *
 * Producers put PUTS values each and consumers get them all, the gets shared out as evenly as they
 * go, on a queue of CAPACITY slots. Producers take the producers' lock and consumers the
 * consumers' lock, so a put and a get run side by side, and every step of the C++ code that the
 * other side can see is a step here: each access to `count`, to a slot, to a side's `posts` and to
 * a semaphore. Steps that touch only the fields that the side's lock guards are merged with a
 * neighbouring step where that cannot hide an interleaving (see "The locks" below). Each step is
 * commented with its name in README.md ("The steps") (P1 to P7 for pq_put, G1 to G7 for pq_get,
 * W1 to W6 for the wait) and the line of code it mirrors. Up to SIGNALS times in a run, a signal
 * may end a sem_wait early, as EINTR does.
 *
 * What the checker proves, in every interleaving:
 *   - a put never stores into a full queue and a get never reads from an empty one. With two
 *     locks, "full" and "empty" are said of the slot itself, at the moment it is touched: a put
 *     stores only into a slot whose last value has been read (or that was never written), and a
 *     get reads only a slot that holds a value stored and not yet read (asserts on the ghost
 *     `filled` at the store and at the read). `count` never leaves 0 to CAPACITY (the monitor);
 *   - every value is got exactly once, and each producer's values in the order it put them: a get
 *     asserts that its value is the next one of its producer, and at the end `init` asserts that
 *     all have been got;
 *   - the accounting that the code relies on: a side's `posts` is exactly the posts counted and
 *     not yet made, plus those in its semaphore, plus those taken and not yet counted out; the
 *     bound on stale posts (the semaphore never above `posts`, `posts` never above STALE_BOUND);
 *     and that no waiter is left waiting while the queue has room (or values) with nothing on its
 *     way to wake it: the monitor process below, whose comments give each invariant's exact form;
 *   - no thread is ever blocked for good: spin reports a state in which some process has not ended
 *     and none can move as an "invalid end state";
 *   - no run goes on for ever: with -DNP and `pan -l` and no progress label in the model, spin
 *     reports every cycle as a "non-progress cycle".
 * The last two together say that every process ends, without any fairness assumption. They hold
 * because every run is finite: posts come only from puts and gets, of which there are finitely
 * many, a spin ends (see wait_for_post), and signals are counted. Signals are counted for two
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
 * WITHOUT_MONITOR leaves the monitor out, so that only the end-state check can find a stranded
 * waiter. Deliberately broken versions, which the checker must find faulty:
 *   BROKEN_NO_PASS_ON           a completed put (get) never wakes a further producer (consumer)
 *   BROKEN_IF_NOT_WHILE         `if` in place of `while` around the wait: no re-test after it
 *   BROKEN_NO_STALE_BOUND       every transition counts a post, whatever `posts` holds already
 *   BROKEN_PASS_ON_IGNORES_POSTS  the pass-on counts a post whenever some wait, even while posts
 *                               are on their way to them already
 *   BROKEN_DRAIN_NOT_COUNTED    the drain takes posts without counting them in `taken`
 *   BROKEN_SIGNAL_COUNTED       a wait ended by a signal counts a post taken, as if sem_wait's
 *                               result did not matter
 *   BROKEN_READ_AFTER_UNLOCK    a get reads its slot after releasing the consumers' lock
 *   BROKEN_COUNT_BEFORE_STORE   a put increases `count` before it stores into its slot
 *   BROKEN_COUNT_BEFORE_READ    a get decreases `count` before it reads its slot
 *   BROKEN_COUNT_PLAIN          `count` changed with a load and a store instead of fetch_add and
 *                               fetch_sub
 *   BROKEN_POSTS_PLAIN          W6 counts posts out of `posts` with a load and a store instead of
 *                               one atomic step
 *   BROKEN_POST_BEFORE_COUNT    P4 and P5 (G4 and G5) only decide, from a load of `posts`; P7
 *                               (G7) makes each post and then counts it
 *
 * Why a small STALE_BOUND covers the code's 16. The bound enters the code in one test only, the
 * `posts < stale_bound` of count_transition (P4, G4), and the argument for the code's correctness
 * uses of its value only that it is at least 1. What it changes is whether a transition counts a
 * post or skips; with a bound of 16 the few transitions of a small run never reach it, and the
 * skip would go unchecked. A bound of 1 or 2 makes the runs reach it: the checks then cover the
 * skip, a semaphore holding exactly the bound, and (with 2) a wait that drains several stale
 * posts, which is all that a bound of 16 adds, reached there only after more transitions. That
 * `posts` never exceeds the bound holds by induction for any bound of at least 1: `posts` grows
 * only in one atomic step that checks the bound (P4, G4) or goes from 0 to 1 (P5, G5); and the
 * semaphore never holds more than `posts`, since each post is counted before it is made. The
 * runner checks the code's own 16 as well, on the largest shape, where it behaves as if there
 * were no bound.
 *
 * Why `posts` is counted with compare-exchange and not with a load and then an add. The checker
 * finds no fault in a version whose P4 (G4) loads `posts`, tests it against the bound and then
 * adds 1, nor in one whose P5 (G5) loads it, tests it for 0 and then adds 1; so there are no
 * broken versions of that kind. The reason: two countings into the same `posts` never overlap.
 * A put counts into not_empty.posts at P4 only after its fetch_add took `count` from 0 to 1, and
 * it holds the producers' lock from then until P4 is done, so meanwhile `count` stays at 1 or
 * below. A get counts into it at G5 only after its fetch_sub left `count` above 0, and it holds
 * the consumers' lock from then until G5 is done, so meanwhile `count` stays above 0. If the two
 * spans overlapped, either the get's fetch_sub would fall inside the put's span, where it leaves
 * `count` at 0 and so leads to no G5, or the put's fetch_add would fall inside the get's span,
 * where it starts above 0 and so is no transition. The same holds for not_full.posts (P5 against
 * G4). What does race with a counting in is W6's counting out, which only lowers `posts`: so that
 * must be one atomic step (BROKEN_POSTS_PLAIN), while a load and an add would do for the countings
 * in. Nor does it matter whether the transition is tested with fetch_add's result or with a fresh
 * load of `count` (the checker finds no fault there either): until P4 only gets change `count`,
 * only downwards, so a fresh load that misses the transition finds `count` at 0 again, where no
 * consumer is owed a post and the next put makes the transition itself; and one that sees a
 * transition where fetch_add saw none only counts a stale post, within the bound. The code's
 * compare-exchange and its use of fetch_add's result are right; they are just not needed.
 *
 * Left out of the model, because it cannot change what the code does, only when:
 *   - The locks' spinning before they sleep (SpinThenSleepLock): taking a lock is one step here.
 *   - Memory order. The model runs every step in one total order. The code's atomic steps on
 *     `count`, `posts` and `spinners` are sequentially consistent, so they are in one total order
 *     anyway; the slots are ordered by `count` (a put's fetch_add comes after its store, which a
 *     get sees by its load of `count` before it reads the slot; the other way round for a get's
 *     fetch_sub). The relaxed load of `sleepers` in the spin is left out altogether (see
 *     wait_for_post).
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

#define VALUES (PRODUCERS * PUTS)

/* ---- The queue record, struct pqueue ---- */

/* struct Side: one side, producers or consumers */
typedef Side {
    bit lock;      /* SpinThenSleepLock lock: 1 while a thread holds it */
    byte waiting;  /* std::int32_t waiting: W1 to W6; guarded by `lock` */
    byte spinners  /* std::atomic<std::int32_t> spinners: in W3 */
};

/* struct WakeSemaphore: the semaphore one side waits on, and the posts counted for it. Its `sleepers`
 * is left out: see wait_for_post. */
typedef WakeSemaphore {
    byte sem;      /* sem_t sem: its value, the posts made that no wait has taken yet */
    short posts    /* std::atomic<std::int32_t> posts: counted and not yet counted out (signed) */
};

byte put_index;       /* std::int32_t put_index; guarded by producers.lock */
Side producers;
byte get_index;       /* std::int32_t get_index; guarded by consumers.lock */
Side consumers;
byte count;           /* std::atomic<std::int32_t> count */
byte slots[CAPACITY]; /* std::int32_t *slots; a value is producer * PUTS + step */
WakeSemaphore not_full;
WakeSemaphore not_empty;

/* Signals still to come: each may end one sem_wait early with EINTR. */
byte signals = SIGNALS;

/* ---- Ghost variables: the model's own bookkeeping for the checks; the code has none ---- */
bit filled[CAPACITY];    /* the slot holds a value stored and not yet read */
byte producers_asleep;   /* producers from W2 until they have taken a post, or a signal ended W4 */
byte consumers_asleep;
byte producers_in_hand;  /* posts of not_full taken by producers that have not yet reached W6 */
byte consumers_in_hand;
byte not_full_to_make;   /* posts counted in not_full.posts whose sem_post is still to come */
byte not_empty_to_make;
bit not_full_due;        /* a get has taken `count` from full to CAPACITY - 1 and not yet been
                          * through G4, where it counts its transition's post or finds `posts` at
                          * the bound */
bit not_empty_due;       /* a put has taken `count` from 0 to 1 and not yet been through P4 */
bit producers_back;      /* a producer back from its wait holds the producers' lock and has yet
                          * to test the queue (P2) or to decide on a pass-on (P5): from W6 until
                          * it waits again (W1, W2), or until P5, or until its fetch_add leaves
                          * no pass-on to decide (it filled the queue, or no producer waits) */
bit consumers_back;
byte producers_spinning; /* producers in the spin of W3, let in by `spinners` */
byte consumers_spinning;
byte producers_live;     /* producers that have not yet returned from their last put */
byte consumers_live;
byte next_step[PRODUCERS]; /* the step of each producer's value that the next get must return */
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
 * reduction theorem of Lipton). This is why P1 and the test P2, and the test with W1 and W2 when
 * it finds the queue full, are one step, and why P6 (G6) is merged with the step before it. Two
 * accesses to shared fields are never merged: P3's store and its fetch_add, P4's and P5's
 * countings, W6's counting out and the test P2 after it are each steps of their own. */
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

/* ---- The wait: the code's wait_for_post, W1 to W6 ---- */

/* W1 and W2, at the end of the test that found the queue full (or empty), in the same step:
 *     ++side.waiting; // W1
 *     held.unlock();  // W2
 *     std::int32_t taken = 0;
 * (`taken` is 0 here already: W6 leaves it so.) */
inline start_wait(side, asleep, back) {
    side.waiting++;
    asleep++;
    back = false;
    waited = true;
    lock_release(side)
}

/* W3, spin_for_post; then W4, sleep_for_post, if the spin took no post; then W5, the drain. All
 * without the lock:
 *     if (spin_for_post(wake, side) || sleep_for_post(wake)) { // W3, W4
 *         taken = 1;
 *     }
 *     while (queue->count.load() == blocked && sem_trywait(&wake.sem) == 0) { // W5
 *         ++taken;
 *     }
 *
 * W3. After the max_spinners test, a spin is a loop of looks,
 *     took = wake.sleepers.load(std::memory_order_relaxed) == 0 && semaphore_value(&wake.sem) > 0 &&
 *            sem_trywait(&wake.sem) == 0;
 * until one takes a post or the time is up. A look takes a post only in sem_trywait, one step on
 * the semaphore, possible exactly when the semaphore holds one: the model's take. A look that takes
 * none (`sleepers` seen above 0, a value of 0 seen, or the post lost to another thread before its
 * sem_trywait) changes nothing that another thread sees, and the model lets the spin give up at any
 * moment, whatever the semaphore and `sleepers` hold; how many such looks come before changes only
 * how long the spinner stays, and the model lets it stay as long as it likes anyway. So the
 * model's spin does everything the code's can, and more: a spinner here may take a post while a
 * thread sleeps on the semaphore, which the code's rule forbids, and may give up while a post is
 * there and nobody sleeps. That is why `sleepers` (W4's count of the threads in sem_wait) is left
 * out: its only reader is this look, which the model lets come out either way. The rule is there
 * for speed (a post left to a sleeper saves it a wake-up for nothing); it only takes runs away, so
 * every run of the code is one of the model, and whatever the checker proves of all the model's
 * runs holds of the code's. That covers the end-state check too: a spinner never blocks (it gives
 * up once its time is up), so a state in which every thread of the code is blocked has no spinner
 * in it, and shows here as the same invalid end state. Nor can the rule strand a waiter that the
 * model does not: it only ever leaves a post in the semaphore for a thread asleep on it, which
 * takes it.
 * The max_spinners test is modelled as the code has it. With fewer waiters a side than the code's
 * 4 it never refuses, so the runner checks a MAX_SPINNERS of 1 as well, where a waiter that is
 * refused goes to sleep at once, as the fifth of a side would in the code.
 *
 * W4, sleep_for_post, is
 *     wake.sleepers.fetch_add(1);
 *     const bool took = sem_wait(&wake.sem) == 0;
 *     wake.sleepers.fetch_sub(1);
 * and sem_wait ends on a post taken, or early on a signal, having taken none; the changes of
 * `sleepers` are left out with the spinners' rule that reads it.
 *
 * W5, the drain: its test of `count` is a load of a field that the other side changes, and its
 * sem_trywait a step on the semaphore. The model lets the test come out either way at every turn,
 * so one turn is one step: take a post if there is one, or end the drain. That covers whatever
 * the load returns, at whatever moment: a turn whose load finds the queue still blocked and whose
 * sem_trywait then takes a post is the model's take at the moment of the sem_trywait; any other
 * turn ends the drain, which the model allows at any moment. It allows more: a drain going on
 * after `count` has changed, or ending while it has not, which only adds runs to check. The drain
 * never blocks, so an invalid end state of the code is one of the model too. */
inline sleep_for_post(wake, asleep, in_hand) {
    if
    :: atomic { wake.sem > 0 -> take(wake, in_hand); asleep--; taken = 1 } /* sem_wait(&wake.sem) == 0: taken = 1; */
    :: atomic { signals > 0 -> signals--; asleep--;                       /* sem_wait(&wake.sem) == -1, EINTR */
#ifdef BROKEN_SIGNAL_COUNTED
                taken = 1
#endif
       }
    fi
}

inline wait_for_post(wake, side, asleep, in_hand, spinning) {
    atomic {
        refused = side.spinners >= MAX_SPINNERS;     /* W3 if (side.spinners.fetch_add(1) >= max_spinners) { */
        side.spinners++;
        if
        :: !refused -> spinning++
        :: else
        fi
    }
    if
    :: refused ->
       atomic { side.spinners--; refused = false }   /*        side.spinners.fetch_sub(1); return false; } */
    :: else ->
       if
       :: atomic { wake.sem > 0 -> take(wake, in_hand); asleep--; taken = 1 }; /* a look whose sem_trywait(&wake.sem) == 0; taken = 1; */
          atomic { side.spinners--; spinning-- };    /*    side.spinners.fetch_sub(1); return took; */
          goto drain
       :: atomic { side.spinners--; spinning-- }     /*    } while (!took && spun < spin_time); side.spinners.fetch_sub(1); */
       fi
    fi;
    sleep_for_post(wake, asleep, in_hand);           /* W4, when the spin took no post */
drain:
    do
    :: atomic { wake.sem > 0 -> take(wake, in_hand); /* W5 count.load() == blocked, and sem_trywait(&wake.sem) == 0 */
#ifndef BROKEN_DRAIN_NOT_COUNTED
                taken++                              /*    ++taken; */
#endif
       }
    :: break                                         /*    a changed `count` loaded, or sem_trywait found no post */
    od
}

/* W6:
 *     held.lock(); // W6
 *     --side.waiting;
 *     wake.posts -= taken;
 * `wake.posts -= taken` is one atomic step on a field that the other side changes too (P4, G4),
 * so it is not merged with the test P2 (G2) that comes next, which loads `count`. With `taken` at
 * 0 it changes nothing, and W6 is one step with the test (TEST, put_test or get_test). `owned` is
 * the ghost count of the posts the wait really took. */
#ifndef BROKEN_POSTS_PLAIN
#define END_WAIT(wake, side, in_hand, back, TEST) \
    if \
    :: taken == 0 -> \
       atomic { lock_acquire(side); side.waiting--; back = true; in_hand = in_hand - owned; owned = 0; TEST } \
    :: else -> \
       atomic { lock_acquire(side); side.waiting--; back = true; \
                wake.posts = wake.posts - taken; in_hand = in_hand - owned; taken = 0; owned = 0 }; \
       atomic { TEST } \
    fi
#else
/* The broken version: `posts` counted out with a load and then a store. */
#define END_WAIT(wake, side, in_hand, back, TEST) \
    atomic { lock_acquire(side); side.waiting--; back = true; plain_posts = wake.posts }; \
    atomic { wake.posts = plain_posts - taken; plain_posts = 0; in_hand = in_hand - owned; taken = 0; owned = 0 }; \
    atomic { TEST }
#endif

/* ---- pq_put ---- */

/* The test P2, and W1 and W2 if it finds the queue full; the caller holds the producers' lock.
 * `waited` tells whether it went on to W1 and W2. */
inline put_test() {
    if
    :: count == CAPACITY ->                          /* P2 while (queue->count.load() == queue->capacity) { */
       start_wait(producers, producers_asleep, producers_back) /* wait_for_post(queue->count, queue->capacity, queue->not_full, queue->producers, held); */
    :: else -> waited = false
    fi
}

inline pq_put(value) {
    atomic {
        lock_acquire(producers);                     /* P1 std::unique_lock held(queue->producers.lock); */
        put_test()                                   /* P2 */
    }
    do
    :: waited ->                                     /* the rest of the wait, W3 to W6 */
       wait_for_post(not_full, producers, producers_asleep, producers_in_hand, producers_spinning);
#ifndef BROKEN_IF_NOT_WHILE
       END_WAIT(not_full, producers, producers_in_hand, producers_back, put_test())  /* W6, and back to the test P2 */
#else
       END_WAIT(not_full, producers, producers_in_hand, producers_back, waited = false) /* `if`: on to P3 without a test */
#endif
    :: else -> break
    od;
#ifndef BROKEN_COUNT_BEFORE_STORE
    atomic {
        assert(!filled[put_index]);                  /* never a store over a value not yet got */
        slots[put_index] = value;                    /* P3 queue->slots[queue->put_index] = value; */
        filled[put_index] = true;
        put_index = (put_index + 1) % CAPACITY       /*    queue->put_index = (queue->put_index + 1) % queue->capacity; */
    }
#endif
    /* P3's increase of `count`, a step of its own; `new_count` is the code's local `count`. P5's
     * `count < queue->capacity` and count_pass_on's `side.waiting > 0` read only this thread's own
     * local and a field that the lock guards, so they are decided here; so is P4's `count == 1`.
     * When neither P4's nor P5's counting is to come, P6 is merged with this step. */
    atomic {
#ifndef BROKEN_COUNT_PLAIN
        count++;                                     /*    const std::int32_t count = queue->count.fetch_add(1) + 1; */
        new_count = count;
#else
        new_count = count + 1                        /*    const std::int32_t count = queue->count.load() + 1; */
    };
    atomic {
        count = new_count;                           /*    queue->count.store(count); */
#endif
        not_empty_due = (new_count == 1);
#ifndef BROKEN_NO_PASS_ON
        pass_test = (new_count < CAPACITY && producers.waiting > 0);
#endif
        if
        :: !pass_test -> producers_back = false
        :: else
        fi;
#ifndef BROKEN_COUNT_BEFORE_STORE
        if
        :: new_count != 1 && !pass_test -> lock_release(producers) /* P6 held.unlock(); */
        :: else
        fi
#endif
    }
#ifdef BROKEN_COUNT_BEFORE_STORE
    atomic {
        assert(!filled[put_index]);
        slots[put_index] = value;                    /* the store, after the increase */
        filled[put_index] = true;
        put_index = (put_index + 1) % CAPACITY;
        if
        :: new_count != 1 && !pass_test -> lock_release(producers)
        :: else
        fi
    }
#endif
    /* P4. count_transition's loop
     *     std::int32_t posts = wake.posts.load();
     *     while (posts < stale_bound) {
     *         if (wake.posts.compare_exchange_weak(posts, posts + 1)) { return true; }
     *     }
     *     return false;
     * is one step here: a failed exchange changes nothing and only loads `posts` again, so the loop
     * ends either with an exchange that found `posts` below the bound and raised it, or with a load
     * (or a failed exchange) that found it at the bound, and each of these is one atomic step on
     * `posts`. */
    if
    :: new_count == 1 ->
       atomic {                                      /* P4 const bool transition = count == 1 && count_transition(queue->not_empty); */
#ifndef BROKEN_POST_BEFORE_COUNT
           if
#ifndef BROKEN_NO_STALE_BOUND
           :: not_empty.posts < STALE_BOUND ->       /*    while (posts < stale_bound) { */
#else
           :: true ->
#endif
              not_empty.posts++;                     /*        if (wake.posts.compare_exchange_weak(posts, posts + 1)) { return true; } */
              not_empty_to_make++;
              transition = true
           :: else                                   /*    return false; */
           fi;
#else
           transition = not_empty.posts < STALE_BOUND; /* the broken version: a load only */
#endif
           not_empty_due = false;
           if
           :: !pass_test -> lock_release(producers)  /* P6 held.unlock(); */
           :: else
           fi
       }
    :: else
    fi;
    if
    :: pass_test ->
       atomic {                                      /* P5 const bool pass_on = count < queue->capacity && count_pass_on(queue->not_full, queue->producers); */
#ifndef BROKEN_POST_BEFORE_COUNT
           if
#ifndef BROKEN_PASS_ON_IGNORES_POSTS
           :: not_full.posts == 0 ->                 /*    return side.waiting > 0 && wake.posts.compare_exchange_strong(none, 1); */
#else
           :: true ->
#endif
              not_full.posts++;
              not_full_to_make++;
              pass_on = true
           :: else
           fi;
#else
           pass_on = not_full.posts == 0;            /* the broken version: a load only */
#endif
           pass_test = false;
           producers_back = false;
           lock_release(producers)                   /* P6 held.unlock(); */
       }
    :: else
    fi;
    if
    :: transition ->                                 /* P7 if (transition) { */
#ifdef BROKEN_POST_BEFORE_COUNT
       atomic { not_empty.sem++ };                   /* the broken version: the post, then its counting */
       atomic { not_empty.posts++; transition = false }
#else
       atomic { sem_post(not_empty, not_empty_to_make); transition = false } /* sem_post(&queue->not_empty.sem); */
#endif
    :: else
    fi;
    if
    :: pass_on ->                                    /*    if (pass_on) { */
#ifdef BROKEN_POST_BEFORE_COUNT
       atomic { not_full.sem++ };
       atomic { not_full.posts++; pass_on = false }
#else
       atomic { sem_post(not_full, not_full_to_make); pass_on = false } /* sem_post(&queue->not_full.sem); */
#endif
    :: else
    fi;
    new_count = 0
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
    value = slots[index];                            /* G3 const std::int32_t value = queue->slots[queue->get_index]; */
    filled[index] = false;
    slots[index] = 0;
    check_value(value)
}

/* The test G2, and W1 and W2 if it finds the queue empty; the caller holds the consumers' lock. */
inline get_test() {
    if
    :: count == 0 ->                                 /* G2 while (queue->count.load() == 0) { */
       start_wait(consumers, consumers_asleep, consumers_back) /* wait_for_post(queue->count, 0, queue->not_empty, queue->consumers, held); */
    :: else -> waited = false
    fi
}

inline pq_get() {
    atomic {
        lock_acquire(consumers);                     /* G1 std::unique_lock held(queue->consumers.lock); */
        get_test()                                   /* G2 */
    }
    do
    :: waited ->                                     /* the rest of the wait, W3 to W6 */
       wait_for_post(not_empty, consumers, consumers_asleep, consumers_in_hand, consumers_spinning);
#ifndef BROKEN_IF_NOT_WHILE
       END_WAIT(not_empty, consumers, consumers_in_hand, consumers_back, get_test())  /* W6, and back to the test G2 */
#else
       END_WAIT(not_empty, consumers, consumers_in_hand, consumers_back, waited = false) /* `if`: on to G3 without a test */
#endif
    :: else -> break
    od;
#if !defined(BROKEN_COUNT_BEFORE_READ) && !defined(BROKEN_READ_AFTER_UNLOCK)
    atomic {
        get_read(get_index);                         /* G3 */
        get_index = (get_index + 1) % CAPACITY       /*    queue->get_index = (queue->get_index + 1) % queue->capacity; */
    }
#else
    atomic {
        index = get_index;                           /* the broken versions read slots[index] later */
        get_index = (get_index + 1) % CAPACITY
    }
#endif
    atomic {                                         /* G3's decrease of `count`; see pq_put */
#ifndef BROKEN_COUNT_PLAIN
        count--;                                     /*    const std::int32_t count = queue->count.fetch_sub(1) - 1; */
        new_count = count;
#else
        new_count = count - 1                        /*    const std::int32_t count = queue->count.load() - 1; */
    };
    atomic {
        count = new_count;                           /*    queue->count.store(count); */
#endif
        not_full_due = (new_count == CAPACITY - 1);
#ifndef BROKEN_NO_PASS_ON
        pass_test = (new_count > 0 && consumers.waiting > 0);
#endif
        if
        :: !pass_test -> consumers_back = false
        :: else
        fi;
#ifndef BROKEN_COUNT_BEFORE_READ
        if
        :: new_count != CAPACITY - 1 && !pass_test -> lock_release(consumers) /* G6 held.unlock(); */
        :: else
        fi
#endif
    }
#ifdef BROKEN_COUNT_BEFORE_READ
    atomic {
        get_read(index);                             /* the read, after the decrease */
        index = 0;
        if
        :: new_count != CAPACITY - 1 && !pass_test -> lock_release(consumers)
        :: else
        fi
    }
#endif
    /* G4: one step, as P4 is. */
    if
    :: new_count == CAPACITY - 1 ->
       atomic {                                      /* G4 const bool transition = count == queue->capacity - 1 && count_transition(queue->not_full); */
#ifndef BROKEN_POST_BEFORE_COUNT
           if
#ifndef BROKEN_NO_STALE_BOUND
           :: not_full.posts < STALE_BOUND ->        /*    while (posts < stale_bound) { */
#else
           :: true ->
#endif
              not_full.posts++;                      /*        if (wake.posts.compare_exchange_weak(posts, posts + 1)) { return true; } */
              not_full_to_make++;
              transition = true
           :: else                                   /*    return false; */
           fi;
#else
           transition = not_full.posts < STALE_BOUND;
#endif
           not_full_due = false;
           if
           :: !pass_test -> lock_release(consumers)  /* G6 held.unlock(); */
           :: else
           fi
       }
    :: else
    fi;
    if
    :: pass_test ->
       atomic {                                      /* G5 const bool pass_on = count > 0 && count_pass_on(queue->not_empty, queue->consumers); */
#ifndef BROKEN_POST_BEFORE_COUNT
           if
#ifndef BROKEN_PASS_ON_IGNORES_POSTS
           :: not_empty.posts == 0 ->                /*    return side.waiting > 0 && wake.posts.compare_exchange_strong(none, 1); */
#else
           :: true ->
#endif
              not_empty.posts++;
              not_empty_to_make++;
              pass_on = true
           :: else
           fi;
#else
           pass_on = not_empty.posts == 0;
#endif
           pass_test = false;
           consumers_back = false;
           lock_release(consumers)                   /* G6 held.unlock(); */
       }
    :: else
    fi;
#ifdef BROKEN_READ_AFTER_UNLOCK
    atomic { get_read(index); index = 0 }          /* the read, after the release */
#endif
    if
    :: transition ->                                 /* G7 if (transition) { */
#ifdef BROKEN_POST_BEFORE_COUNT
       atomic { not_full.sem++ };
       atomic { not_full.posts++; transition = false }
#else
       atomic { sem_post(not_full, not_full_to_make); transition = false } /* sem_post(&queue->not_full.sem); */
#endif
    :: else
    fi;
    if
    :: pass_on ->                                    /*    if (pass_on) { */
#ifdef BROKEN_POST_BEFORE_COUNT
       atomic { not_empty.sem++ };
       atomic { not_empty.posts++; pass_on = false }
#else
       atomic { sem_post(not_empty, not_empty_to_make); pass_on = false } /* sem_post(&queue->not_empty.sem); */
#endif
    :: else
    fi;
    new_count = 0
}

/* ---- The threads ---- */

/* Locals of pq_put and pq_get: whether the test sent the thread to wait (`waited`); the wait's
 * `taken`; spin_for_post's refusal by `spinners`;
 * `owned`, the model's own count of the posts that the wait has really taken; the count that
 * fetch_add (fetch_sub) returned, plus (minus) 1; whether a pass-on is to be decided (P5, G5);
 * and the results `transition` and `pass_on`. */
#define OPERATION_LOCALS \
    bool waited, refused, pass_test, transition, pass_on; \
    byte taken, owned, new_count; \
    short plain_posts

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
 *   `posts` is exactly the posts counted and not yet made (P7, G7 to come), plus those in the
 *     semaphore, plus those taken by waiters that have not yet been through W6: so `posts` above
 *     0 means a post to be made, a post to be taken, or a taker on its way back to the lock, which
 *     the argument against stranded waiters in README.md rests on;
 *   `waiting` counts every thread between W2 and its take, and never more threads than the side
 *     has (a count below 0 would show here as a byte's 255);
 *   no more than max_spinners threads of the side spin at once. */
#define PRODUCERS_ACCOUNTED (not_full.posts == not_full_to_make + not_full.sem + producers_in_hand && producers.waiting <= PRODUCERS && producers_asleep <= producers.waiting && producers_spinning <= MAX_SPINNERS)
#define CONSUMERS_ACCOUNTED (not_empty.posts == not_empty_to_make + not_empty.sem + consumers_in_hand && consumers.waiting <= CONSUMERS && consumers_asleep <= consumers.waiting && consumers_spinning <= MAX_SPINNERS)

/* The bound on stale posts: a semaphore never holds more posts than are counted for it, and no
 * more are ever counted than STALE_BOUND. */
#define NOT_FULL_BOUNDED (not_full.sem <= not_full.posts && not_full.posts <= STALE_BOUND)
#define NOT_EMPTY_BOUNDED (not_empty.sem <= not_empty.posts && not_empty.posts <= STALE_BOUND)

/* `count` never goes below 0 (a byte's 255 here) nor above the capacity. */
#define COUNT_IN_RANGE (count <= CAPACITY)

/* A wake-up owed is on its way. The simple form, "while producers are counted in `waiting` and
 * the queue has room, the producers' `posts` is above 0", does not hold in every state: each side
 * has its own lock and posts are counted in steps of their own. The exact form is: while producers
 * are counted in `waiting` and `count` shows room, either
 *   - the producers' `posts` is above 0 (so, by the accounting, a post is to be made or taken, or
 *     a producer that took one will hold the lock again), or
 *   - a get has taken `count` from full to CAPACITY - 1 and is still to go through G4 (after
 *     which `posts` is above 0: G4 counts a post or finds `posts` at the bound), or
 *   - a producer back from its wait holds the producers' lock and has yet to test (P2) or to
 *     decide on a pass-on (P5).
 * The states that need the last two: a get between its fetch_sub and G4; and a waiter that has
 * just counted its post out at W6, leaving `posts` at 0 while another producer is counted in
 * `waiting`, and that passes the wake-up on at P5 once it has put. A fetch_add that fills the
 * queue ends that producer's part: it decides no pass-on, and if a get makes room again after it,
 * that get owes G4. So does one that finds no producer waiting: none can start waiting before it
 * releases the lock. (Any holder of the lock in the last clause would do for the argument; the
 * checker shows that one back from a wait is enough.) The same for consumers, with P4 and G5.
 * This is the core of the argument against stranded waiters in README.md, and it holds in every
 * state, not only in the end.
 * It shows, too, that only a thread that has waited in the same put (get) ever counts a pass-on.
 * A producer that takes the lock at P1 finds the last clause false (nobody held the lock), so, if
 * producers wait and there is room, either `posts` is above 0, and stays so until this producer's
 * P5, since only a holder of the producers' lock lowers it; or a get owes G4, and holds the
 * consumers' lock until then, so `count` stays at CAPACITY - 1 or above and this put fills the
 * queue, unless G4 comes first and leaves `posts` above 0. Either way its P5 counts nothing. */
#define PRODUCERS_OWED_POST (producers.waiting == 0 || count == CAPACITY || not_full.posts > 0 || not_full_due || producers_back)
#define CONSUMERS_OWED_POST (consumers.waiting == 0 || count == 0 || not_empty.posts > 0 || not_empty_due || consumers_back)

/* No waiter stranded, said without the code's counts: while a producer waits for a post (or is
 * about to) and the queue has room, a post of not_full is in the semaphore or is still to be
 * made, or a get still owes the transition's post (G4), or another producer is still running and
 * so will pass a wake-up on once it has put its value, or fill the queue. The same for consumers. */
#define NO_PRODUCER_STRANDED (producers_asleep == 0 || count == CAPACITY || not_full.sem > 0 || not_full_to_make > 0 || not_full_due || producers_live > producers_asleep)
#define NO_CONSUMER_STRANDED (consumers_asleep == 0 || count == 0 || not_empty.sem > 0 || not_empty_to_make > 0 || not_empty_due || consumers_live > consumers_asleep)

#ifndef WITHOUT_MONITOR
/* Blocked while all holds, so it neither adds states nor hides an invalid end state. */
active proctype monitor() {
end:
    do
    :: !PRODUCERS_ACCOUNTED -> assert(PRODUCERS_ACCOUNTED)
    :: !CONSUMERS_ACCOUNTED -> assert(CONSUMERS_ACCOUNTED)
    :: !NOT_FULL_BOUNDED -> assert(NOT_FULL_BOUNDED)
    :: !NOT_EMPTY_BOUNDED -> assert(NOT_EMPTY_BOUNDED)
    :: !COUNT_IN_RANGE -> assert(COUNT_IN_RANGE)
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
     * spinning, and no post is counted that has not been made. */
    finished == PRODUCERS + CONSUMERS;
    do
    :: i < PRODUCERS -> assert(next_step[i] == PUTS); i++
    :: else -> break
    od;
    assert(count == 0 && producers.waiting == 0 && consumers.waiting == 0);
    assert(producers.spinners == 0 && consumers.spinners == 0);
    assert(not_full_to_make == 0 && not_empty_to_make == 0)
}

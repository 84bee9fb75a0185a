/*
 * A model of pq_put, pq_get and their waking protocol (pcomm.cpp), for the model checker spin.
 *
 * Producers put PUTS values each and consumers get them all, the gets shared out as evenly as they
 * go, on a queue of CAPACITY slots. Every step of the C++ code that another thread can see is a
 * step here (a whole critical section is one: see the lock below), with the line it mirrors in its
 * comment. Up to SIGNALS times in a run, a signal may end a semaphore wait early, as EINTR does.
 *
 * What the checker proves, in every interleaving:
 *   - a put never stores into a full queue and a get never reads from an empty one (asserts in the
 *     critical sections);
 *   - every value is got exactly once, and each producer's values in the order it put them: a get
 *     asserts that its value is the next one of its producer, and at the end `init` asserts that
 *     all have been got;
 *   - the accounting that the code relies on, and that no sleeper is left asleep while the queue
 *     has room (or values) with nothing on its way to wake it: the monitor process below;
 *   - no thread is ever blocked for good: spin reports a state in which some process has not ended
 *     and none can move as an "invalid end state";
 *   - no run goes on for ever: with -DNP and `pan -l` and no progress label in the model, spin
 *     reports every cycle as a "non-progress cycle".
 * The last two together say that every process ends, without any fairness assumption. They hold
 * because every run is finite: posts come only from puts and gets, of which there are finitely
 * many, and signals are counted. Signals are counted for two reasons: a signal always lets a thread
 * out of its wait, so with signals without end a stranded sleeper would be rescued by the next one
 * and the fault hidden; and a thread interrupted without end never finishes, through no fault of
 * the queue. A stranded sleeper shows up as an invalid end state only once the signals are spent,
 * so the runner checks each shape with no signal as well as with some.
 *
 * Parameters, each given as -DNAME=value to spin:
 *   CAPACITY   slots in the queue (default 1)
 *   PRODUCERS  producer threads (default 1)
 *   CONSUMERS  consumer threads (default 1)
 *   PUTS       values that each producer puts (default 2)
 *   SIGNALS    waits that a signal may end early, in the whole run (default 1)
 * WITHOUT_MONITOR leaves the monitor out, so that only the end-state check can find a stranded
 * sleeper. SEMAPHORE_MAX, when given, is checked as the most posts that either semaphore may hold;
 * the current code keeps no such bound: stale posts pile up with the number of transitions.
 * Deliberately broken versions, which the checker must find faulty:
 *   BROKEN_NO_PASS_ON           a completed put (get) never wakes a further producer (consumer)
 *   BROKEN_IF_NOT_WHILE         `if` in place of `while` around the wait: no re-test after it
 *   BROKEN_NO_POSTED_DECREMENT  a woken sleeper does not uncount the posts it took
 *   BROKEN_READ_AFTER_UNLOCK    a get reads its slot after releasing the lock
 *
 * Left out of the model, because it cannot change what the code does, only when:
 *   - watch_count, the short watch of `count` before the lock: it reads `count` and changes nothing
 *     but its own count of watchers, so it is only a delay before the lock, and the model already
 *     lets every thread take the lock at any moment.
 *   - Memory order. The model runs every step in one total order. The one shared field read
 *     without the lock, `count` in the drain loop of sleep_on, is read relaxed and may be stale;
 *     the model lets that test come out either way, which covers whatever the read returns.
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

#define VALUES (PRODUCERS * PUTS)

/* ---- The queue record, struct pqueue ---- */
byte put_index;       /* std::int32_t put_index */
byte get_index;       /* std::int32_t get_index */
byte count;           /* std::atomic<std::int32_t> count */
byte slots[CAPACITY]; /* std::int32_t *slots; a value is producer * PUTS + step */
byte not_full;        /* sem_t not_full: its value, the posts that no wait has taken yet */
byte not_empty;       /* sem_t not_empty */
bit lock;             /* std::mutex lock: 1 while a thread holds it */

/* struct Sleepers: the threads of one side that sleep on that side's semaphore */
typedef Sleepers {
    byte waiting;  /* decided to sleep, and not yet holding the lock again */
    byte posted    /* posts made for them that no wait has taken yet */
};
Sleepers producers;
Sleepers consumers;

/* Signals still to come: each may end one sem_wait early with EINTR. */
byte signals = SIGNALS;

/* ---- Ghost variables: the model's own bookkeeping for the checks; the code has none ---- */
byte producers_pending;  /* posts of not_full decided under the lock and not yet made */
byte consumers_pending;  /* the same for not_empty */
byte producers_asleep;   /* producers from the unlock before sem_wait until sem_wait returns */
byte consumers_asleep;
byte producers_in_hand;  /* the sum of `taken` over producers from sem_wait until held.lock() */
byte consumers_in_hand;
byte producers_live;     /* producers that have not yet returned from their last put */
byte consumers_live;
byte next_step[PRODUCERS]; /* the step of each producer's value that the next get must return */
byte finished;           /* producer and consumer processes that have ended */

/* ---- The lock, std::mutex ----
 * Each critical section of the code is one indivisible step of the model, from taking the lock to
 * releasing it. That loses nothing: the other threads see the fields it changes only under the
 * lock, apart from the relaxed read of `count` in the drain loop, which the model lets come out
 * either way anyway; and no semaphore is touched while the lock is held. So `lock` is always 0
 * between steps; it is kept so that a critical section split into several steps stays right. */
inline lock_acquire() {
    lock == 0 -> lock = 1
}
inline lock_release() {
    lock = 0
}

/* ---- The semaphores: a counter each ---- */

/* sem_post(&semaphore), then the flag that asked for it is cleared. */
inline sem_post(semaphore, pending, flag) {
    atomic {
        flag ->
        assert(semaphore < 255); /* far below SEM_VALUE_MAX in the code; a byte here */
        semaphore++;
        pending--;
        flag = false
    }
}

/* sem_wait(&semaphore): blocks until a post can be taken, or a signal ends it early (EINTR). The
 * code ignores its result and goes on with `std::int32_t taken = 1;`, done here in the same step. */
inline sem_wait_then_taken_1(semaphore, asleep, in_hand) {
    if
    :: atomic { semaphore > 0 -> semaphore--; asleep--; taken = 1; in_hand++ } /* took a post */
    :: atomic { signals > 0 -> signals--; asleep--; taken = 1; in_hand++ }     /* EINTR: took none */
    fi
}

/* sem_trywait(&semaphore) == 0, as the first statement of a step: takes a post, and cannot be
 * taken when there is none (the failing sem_trywait is then the other branch of the caller). */
inline sem_trywait_took(semaphore) {
    semaphore > 0 -> semaphore--
}

/* sem_getvalue(&semaphore, &value), inside a step. Not used by the code at present. */
inline sem_getvalue(semaphore, value) {
    value = semaphore
}

/* ---- struct Sleepers ---- */

/* bool claim_one(), under the lock: true, and counted, when a post would reach a sleeper that no
 * post is on its way to yet. */
inline claim_one(side, claimed) {
    if
    :: side.waiting <= side.posted -> claimed = false /* if (waiting <= posted) return false; */
    :: else -> side.posted++; claimed = true          /* ++posted; return true; */
    fi
}

/* ---- sleep_on ---- */

/* The start of sleep_on, still under the lock:
 *     ++side.waiting;
 *     held.unlock(); */
inline go_to_sleep(side, asleep) {
    side.waiting++;
    asleep++;
    lock_release()
}

/* The middle of sleep_on, without the lock:
 *     sem_wait(semaphore);
 *     std::int32_t taken = 1;
 *     while (queue->count.load(std::memory_order_relaxed) == blocked && sem_trywait(semaphore) == 0) {
 *         ++taken;
 *     }
 * One turn of the loop, test and body, is one step. The read of `count` may be stale, so the model
 * lets it come out either way: the loop may go on while there is a post, and may end at any turn. */
inline sleep_and_drain(semaphore, asleep, in_hand) {
    sem_wait_then_taken_1(semaphore, asleep, in_hand);
    do
    :: atomic { sem_trywait_took(semaphore); taken++; in_hand++ } /* read `blocked`, took a post */
    :: break                         /* read a changed `count`, or sem_trywait found no post */
    od
}

/* The end of sleep_on, under the lock again:
 *     held.lock();
 *     --side.waiting;
 *     side.posted -= std::min(side.posted, taken);
 * The caller holds the lock from here on. */
inline wake_up(side, in_hand) {
    lock_acquire();
    side.waiting--;
    in_hand = in_hand - taken;
#ifndef BROKEN_NO_POSTED_DECREMENT
    if
    :: side.posted >= taken -> side.posted = side.posted - taken
    :: else -> side.posted = 0
    fi;
#endif
    taken = 0
}

/* ---- pq_put ---- */

/* pq_put under the lock: the test of
 *     while (queue->count.load(std::memory_order_relaxed) == queue->capacity) { sleep_on(...); }
 * and, once it finds room, everything up to held.unlock(). `retest` is false only in the broken
 * version that does not test again after a wait. */
inline put_locked(value, retest) {
    if
    :: retest && count == CAPACITY ->
       go_to_sleep(producers, producers_asleep);
       sleeping = true
    :: else ->
       sleeping = false;
       assert(count < CAPACITY);                /* never a put into a full queue */
       slots[put_index] = value;                /* queue->slots[queue->put_index] = value; */
       put_index = (put_index + 1) % CAPACITY;  /* queue->put_index = (... + 1) % queue->capacity; */
       count++;                                 /* queue->count.store(count + 1, ...); */
       wake_other_side = count == 1;            /* const bool was_empty = count == 1; */
       if
       :: wake_other_side ->                    /* if (was_empty) */
          claim_one(consumers, claimed);        /*     queue->consumers.claim_one(); */
          consumers_pending++;
          claimed = false
       :: else
       fi;
#ifndef BROKEN_NO_PASS_ON
       if                                       /* const bool wake_next_producer = */
       :: count < CAPACITY ->                   /*     count < queue->capacity && */
          claim_one(producers, wake_own_side)   /*     queue->producers.claim_one(); */
       :: else
       fi;
#endif
       if
       :: wake_own_side -> producers_pending++
       :: else
       fi;
       lock_release()                           /* held.unlock(); */
    fi
}

inline pq_put(value) {
    /* if (count == capacity) watch_count(...): left out, a delay only */
    atomic {
        lock_acquire();                         /* std::unique_lock held(queue->lock); */
        put_locked(value, true)
    }
    do
    :: sleeping ->                              /* sleep_on(queue, capacity, &queue->not_full, ...) */
       sleep_and_drain(not_full, producers_asleep, producers_in_hand);
       atomic {
           wake_up(producers, producers_in_hand);
#ifndef BROKEN_IF_NOT_WHILE
           put_locked(value, true)              /* back to the test of the while loop */
#else
           put_locked(value, false)             /* `if`: on to the store without a test */
#endif
       }
    :: else -> break
    od;
    if
    :: sem_post(not_empty, consumers_pending, wake_other_side) /* if (was_empty) sem_post(&queue->not_empty); */
    :: else
    fi;
    if
    :: sem_post(not_full, producers_pending, wake_own_side)    /* if (wake_next_producer) sem_post(&queue->not_full); */
    :: else
    fi
}

/* ---- pq_get ---- */

/* The value read from a slot: every value once, each producer's in the order it put them. */
inline check_value(value) {
    assert(value % PUTS == next_step[value / PUTS]);
    next_step[value / PUTS]++;
    value = 0
}

/* pq_get under the lock: the test of
 *     while (queue->count.load(std::memory_order_relaxed) == 0) { sleep_on(...); }
 * and, once it finds a value, everything up to held.unlock(). The value read is checked here,
 * where the lock puts all gets in one order. */
inline get_locked(retest) {
    if
    :: retest && count == 0 ->
       go_to_sleep(consumers, consumers_asleep);
       sleeping = true
    :: else ->
       sleeping = false;
       assert(count > 0);                       /* never a get from an empty queue */
#ifndef BROKEN_READ_AFTER_UNLOCK
       value = slots[get_index];                /* const std::int32_t value = queue->slots[queue->get_index]; */
       check_value(value);
#else
       index = get_index;
#endif
       get_index = (get_index + 1) % CAPACITY;  /* queue->get_index = (... + 1) % queue->capacity; */
       count--;                                 /* queue->count.store(count - 1, ...); */
       wake_other_side = count == CAPACITY - 1; /* const bool was_full = count == queue->capacity - 1; */
       if
       :: wake_other_side ->                    /* if (was_full) */
          claim_one(producers, claimed);        /*     queue->producers.claim_one(); */
          producers_pending++;
          claimed = false
       :: else
       fi;
#ifndef BROKEN_NO_PASS_ON
       if                                       /* const bool wake_next_consumer = */
       :: count > 0 ->                          /*     count > 0 && */
          claim_one(consumers, wake_own_side)   /*     queue->consumers.claim_one(); */
       :: else
       fi;
#endif
       if
       :: wake_own_side -> consumers_pending++
       :: else
       fi;
       lock_release()                           /* held.unlock(); */
    fi
}

inline pq_get() {
    /* if (count == 0) watch_count(...): left out, a delay only */
    atomic {
        lock_acquire();                         /* std::unique_lock held(queue->lock); */
        get_locked(true)
    }
    do
    :: sleeping ->                              /* sleep_on(queue, 0, &queue->not_empty, ...) */
       sleep_and_drain(not_empty, consumers_asleep, consumers_in_hand);
       atomic {
           wake_up(consumers, consumers_in_hand);
#ifndef BROKEN_IF_NOT_WHILE
           get_locked(true)                     /* back to the test of the while loop */
#else
           get_locked(false)                    /* `if`: on to the read without a test */
#endif
       }
    :: else -> break
    od;
#ifdef BROKEN_READ_AFTER_UNLOCK
    atomic { value = slots[index]; index = 0; check_value(value) }
#endif
    if
    :: sem_post(not_full, producers_pending, wake_other_side)  /* if (was_full) sem_post(&queue->not_full); */
    :: else
    fi;
    if
    :: sem_post(not_empty, consumers_pending, wake_own_side)   /* if (wake_next_consumer) sem_post(&queue->not_empty); */
    :: else
    fi
}

/* ---- The threads ---- */

/* Locals of pq_put and pq_get: the code's `was_empty` or `was_full` (wake_other_side), its
 * `wake_next_producer` or `wake_next_consumer` (wake_own_side), and sleep_on's `taken`. */
#define OPERATION_LOCALS \
    bool sleeping, claimed, wake_other_side, wake_own_side; \
    byte taken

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
 *   waiting <= the side's threads, and posted <= waiting: no more posts are counted than there are
 *     sleepers to take them (a count that went below 0 would show here too, as a byte's 255);
 *   posted <= posts in the semaphore + posts decided and not yet made + the `taken` of the sleepers
 *     that have woken and not yet uncounted what they took: every post counted as on its way is
 *     really there. Were it not, claim_one would refuse a post that a sleeper needs. */
#define PRODUCERS_ACCOUNTED (producers.waiting <= PRODUCERS && producers.posted <= producers.waiting && producers.posted <= not_full + producers_pending + producers_in_hand)
#define CONSUMERS_ACCOUNTED (consumers.waiting <= CONSUMERS && consumers.posted <= consumers.waiting && consumers.posted <= not_empty + consumers_pending + consumers_in_hand)

/* No sleeper stranded: while a producer sleeps (or is about to) and the queue has room, a post of
 * not_full is in the semaphore or on its way, or another producer is still running and so will
 * pass a wake-up on once it has put its value, or fill the queue. The same for consumers. */
#define NO_PRODUCER_STRANDED (producers_asleep == 0 || count == CAPACITY || not_full > 0 || producers_pending > 0 || producers_live > producers_asleep)
#define NO_CONSUMER_STRANDED (consumers_asleep == 0 || count == 0 || not_empty > 0 || consumers_pending > 0 || consumers_live > consumers_asleep)

#ifndef WITHOUT_MONITOR
/* Blocked while all holds, so it neither adds states nor hides an invalid end state. */
active proctype monitor() {
end:
    do
    :: !PRODUCERS_ACCOUNTED -> assert(PRODUCERS_ACCOUNTED)
    :: !CONSUMERS_ACCOUNTED -> assert(CONSUMERS_ACCOUNTED)
    :: !NO_PRODUCER_STRANDED -> assert(NO_PRODUCER_STRANDED)
    :: !NO_CONSUMER_STRANDED -> assert(NO_CONSUMER_STRANDED)
#ifdef SEMAPHORE_MAX
    :: !(not_full <= SEMAPHORE_MAX && not_empty <= SEMAPHORE_MAX) ->
       assert(not_full <= SEMAPHORE_MAX && not_empty <= SEMAPHORE_MAX)
#endif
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
    /* Once every thread has ended, all values have been got and nobody is counted as waiting. */
    finished == PRODUCERS + CONSUMERS;
    do
    :: i < PRODUCERS -> assert(next_step[i] == PUTS); i++
    :: else -> break
    od;
    assert(count == 0 && producers.waiting == 0 && consumers.waiting == 0)
}

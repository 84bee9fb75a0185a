// The fast queue's steps on the stamps, `waiting` and `posts`, with their memory orders, checked
// under the C++ memory model by Relacy (Debian package relacy-dev): it runs the threads below in
// every interleaving with up to a bound of context switches, and lets a load read a value older
// than the latest where the model allows it (in this search, the one before the latest), not only
// the latest.
//
// The pairs checked: each side changes one field and then reads the other's (store buffering).
//  - A consumer that announces itself (W2, fetch_add on the consumers' `waiting`) and then tests
//    its slot again (W3, a load of the stamp), against a put that publishes its value (P3, a store
//    of the stamp) and then loads the consumers' `waiting` (P4). If both loads return the value
//    from before the other's change, the put posts nothing and the consumer sleeps on a queue with
//    a value: stranded.
//  - The same with the sides exchanged: a producer's W2 and W3 against a get's G3 and G4.
// The code has a second pair of each side, a waiter that counts the post it took out of `posts`
// (W6) and then tests its slot (G2, P2), against a step that publishes and then finds that post on
// its way (P4's, G4's look at `posts` finds 1). It matters only when that waiter then gives up at
// its deadline while another of its side waits (pcomm/model/README.md, "Memory order"); a waiter
// that waits again announces itself and tests again, and the first pair covers it. With one thread
// a side and no deadlines, as here, no weakening of that pair can strand anyone, so it is not
// searched: its steps keep the code's order in every variant.
// Sequential consistency forbids those outcomes: the steps of a pair lie in one total order, so one
// of the two reads comes after the other side's change. Acquire and release do not (nothing makes
// either change happen before the other side's read), nor does seq_cst on only some of the steps;
// yet no x86 test could show it, since there every read-modify-write and every seq_cst store is a
// full fence.
//
// What runs: capacity 1, holding one value, with a stale post in each semaphore (left by a waiter
// that found its slot changed when it tested again, W3, after the other side had counted a post
// for it). Then one producer puts 2 and 3 while one consumer gets three values: each side waits at
// least once, and takes the stale post first. Every run must end with both threads done, the values
// got in order, no data race on a slot's value (plain memory, ordered only by the stamps), and the
// posts counted matching the semaphores. A stranded waiter shows as Relacy's DEADLOCK: the other
// thread ends, or sleeps in its turn, and the waiter sleeps for good. The variants, and what each
// must find, are listed at choose_variant: the code's orders pass; weakening any one of the eight
// steps of the pairs strands a waiter; relaxing a step on a stamp lets a slot's store and read race.
//
// Left out, as the spin model (../pcomm.pml) covers them under one total order and they take no
// part in the pairs: the spin of W1 (which ends only in a test under the lock), the pass-ons (one
// thread a side), signals, deadlines, close, larger capacities. The side locks are plain mutexes.
// Left out too: the fence that follows a stamp's store elsewhere than on x86 (`publish` in
// fast_queue.cpp): the C++ memory model keeps the pairs without it, and it is there for an emulator
// that does not.
//
//   fast_queue_orders VARIANT [CONTEXT_BOUND]   runs one variant's search and prints Relacy's
//       result (with the execution that shows a fault); the exit status is 0 when the result is the
//       one the variant must find.
#include <relacy/relacy.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Every step on a stamp, `waiting` and `posts` whose order a variant chooses.
enum Step {
    put_test,            // P2: the stamp's load
    put_publish,         // P3: the stamp's store
    put_waiters_load,    // P4: the consumers' waiting.load
    producers_announce,  // W2 of a producer: waiting.fetch_add
    producers_retest,    // W3 of a producer: the stamp's load
    producers_count_out, // W6 of a producer: posts.fetch_sub
    get_test,            // G2
    get_publish,         // G3
    get_waiters_load,    // G4: the producers' waiting.load
    consumers_announce,  // W2 of a consumer
    consumers_retest,    // W3 of a consumer
    consumers_count_out, // W6 of a consumer
    step_count
};
const char *const step_names[step_count] = {
    "put_test",    "put_publish", "put_waiters_load", "producers_announce", "producers_retest", "producers_count_out",
    "get_test",    "get_publish", "get_waiters_load", "consumers_announce", "consumers_retest", "consumers_count_out"};

bool is_load(int step) {
    return step == put_test || step == put_waiters_load || step == producers_retest || step == get_test ||
           step == get_waiters_load || step == consumers_retest;
}
bool is_store(int step) { return step == put_publish || step == get_publish; }
bool on_stamp(int step) {
    return step == put_test || step == put_publish || step == get_test || step == get_publish ||
           step == producers_retest || step == consumers_retest;
}

// The pairs: the one a stranded producer needs weakened, and a consumer's.
bool in_get_from_full_pair(int step) {
    return step == get_publish || step == get_waiters_load || step == producers_announce || step == producers_retest;
}
bool in_put_into_empty_pair(int step) {
    return step == put_publish || step == put_waiters_load || step == consumers_announce || step == consumers_retest;
}
bool in_a_pair(int step) { return in_get_from_full_pair(step) || in_put_into_empty_pair(step); }

// A step taken out of the one total order: a load acquire, a store release, a read-modify-write
// acq_rel.
rl::memory_order weakened(int step) {
    return is_load(step) ? rl::mo_acquire : is_store(step) ? rl::mo_release : rl::mo_acq_rel;
}

// The variant being checked, chosen in main before the search starts: the order of each step, and
// whether a step posts only to waiters with no post on its way (as the code does) or always.
rl::memory_order orders[step_count];
bool always_post = false;

// Sets up the variant NAME and says what its search must find (false for no such variant):
//   sound                      every step sequentially consistent, as the code has it: no fault;
//   acquire_release            the eight steps of the pairs weakened: a stranded waiter (a
//                              deadlock);
//   get_from_full_pair         the four steps of a producer's pair weakened: a stranded producer;
//   put_into_empty_pair        those of a consumer's: a stranded consumer;
//   weak.STEP                  STEP alone weakened (a step of a pair): a stranded waiter;
//   relaxed.STEP               STEP alone relaxed, for the four steps on a stamp that order the
//                              slot's value (put_test, put_publish, get_test, get_publish): a data
//                              race on the slot;
//   acquire_release.always_post the eight weakened, but every put and get posts, whether or not
//                              the other side waits or a post is on its way: no fault (the weak
//                              orders do for the slot, and strand nobody but through a post not
//                              made).
bool choose_variant(const char *name, rl::test_result_e &expected) {
    const bool all =
        std::strcmp(name, "acquire_release") == 0 || std::strcmp(name, "acquire_release.always_post") == 0;
    const bool weak_one = std::strncmp(name, "weak.", 5) == 0;
    const bool relaxed_one = std::strncmp(name, "relaxed.", 8) == 0;
    const char *one = weak_one ? name + 5 : relaxed_one ? name + 8 : "";
    bool found = all || std::strcmp(name, "sound") == 0 || std::strcmp(name, "get_from_full_pair") == 0 ||
                 std::strcmp(name, "put_into_empty_pair") == 0;
    for (int step = 0; step < step_count; ++step) {
        orders[step] = rl::mo_seq_cst;
        if ((all && in_a_pair(step)) || (std::strcmp(name, "get_from_full_pair") == 0 && in_get_from_full_pair(step)) ||
            (std::strcmp(name, "put_into_empty_pair") == 0 && in_put_into_empty_pair(step))) {
            orders[step] = weakened(step);
        }
        if (std::strcmp(one, step_names[step]) == 0) {
            found = true;
            orders[step] = weak_one ? weakened(step) : rl::mo_relaxed;
            if ((weak_one && !in_a_pair(step)) ||
                (relaxed_one && (!on_stamp(step) || step == producers_retest || step == consumers_retest))) {
                found = false;
            }
        }
    }
    always_post = std::strcmp(name, "acquire_release.always_post") == 0;
    const bool passes = std::strcmp(name, "sound") == 0 || always_post;
    expected = passes ? rl::test_result_success : relaxed_one ? rl::test_result_data_race : rl::test_result_deadlock;
    return found;
}

// The compare-and-swaps of P4 and G4 keep the code's order in every variant. One that succeeds
// reads the latest value whatever its order (every read-modify-write does), and Relacy lets one
// that fails read only the latest too (as the hardware's compare-and-swap does).
constexpr rl::memory_order cas_order = rl::mo_seq_cst;

constexpr unsigned capacity = 1;
constexpr int first_value = 1;    // in the queue before the threads start
constexpr int last_value = 3;     // the producer puts 2 and 3
constexpr int consumer_gets = 3;  // got: 1, 2, 3

// Relacy's search runs every interleaving with at most this many context switches.
constexpr unsigned default_context_bound = 6;

// Counted across the executions, to show that the search reaches the pairs at all: executions run
// to their end, and those among them in which a step posted nothing while a waiter of the other
// side had announced itself (W2 to W5), as in the pairs.
unsigned long long executions = 0;
unsigned long long unposted_with_waiter = 0;

struct semaphore_tag;
using Semaphore = rl::semaphore<semaphore_tag>;

// One side: its lock, its count of waiters, its place in the ring (guarded by the lock), and a
// monitor's count of its announced waiters.
struct Side {
    rl::mutex lock;
    rl::atomic<int> waiting;
    unsigned index = 0;
    unsigned lap = 0;
    int announced = 0; // only a monitor's look: the model runs one thread at a time
};

// The semaphore one side sleeps on and the posts counted for it.
struct WakeSemaphore {
    Semaphore sem;
    rl::atomic<int> posts;
};

unsigned free_stamp(const Side &at) { return 2 * at.lap; }
unsigned filled_stamp(const Side &at) { return 2 * at.lap + 1; }
void advance(Side &at) {
    if (++at.index == capacity) {
        at.index = 0;
        ++at.lap;
    }
}

struct FastQueue : rl::test_suite<FastQueue, 2> {
    rl::var<int> values[capacity];
    rl::atomic<unsigned> stamps[capacity];
    Side producers;
    Side consumers;
    WakeSemaphore not_full;
    WakeSemaphore not_empty;
    bool unposted = false; // a step posted nothing while a waiter of the other side had announced
    int next_value = first_value;

    static rl::memory_order mo(Step step) { return orders[step]; }

    void before() {
        // One value in the slot: the producers are a turn ahead of the consumers.
        values[0]($) = first_value;
        stamps[0]($).store(1);
        producers.index = consumers.index = 0;
        producers.lap = 1;
        consumers.lap = 0;
        for (Side *side : {&producers, &consumers}) {
            side->waiting($).store(0);
            side->announced = 0;
        }
        // A stale post in each semaphore, counted in its `posts`.
        for (WakeSemaphore *wake : {&not_full, &not_empty}) {
            wake->sem.init(false, 1, 1000, $); // no spurious wake-ups: signals are left out
            wake->posts($).store(1);
        }
        unposted = false;
        next_value = first_value;
    }

    void thread(unsigned index) {
        if (index == 0) {
            for (int value = first_value + 1; value <= last_value; ++value) {
                put(value);
            }
        } else {
            for (int i = 0; i < consumer_gets; ++i) {
                RL_ASSERT(get() == next_value);
                ++next_value;
            }
        }
    }

    void after() {
        // Both threads are done: every value put was got, and the posts counted are those in the
        // semaphores (nobody waits, so none is in a waiter's hand).
        RL_ASSERT(next_value == last_value + 1);
        for (WakeSemaphore *wake : {&not_full, &not_empty}) {
            RL_ASSERT(wake->posts($).load() == wake->sem.get_value($));
            wake->sem.deinit($);
        }
        ++executions;
        if (unposted) {
            ++unposted_with_waiter;
        }
    }

    // count_wake, for P4 (G4), with the order of `step` on the load of `waiting`; `side` is the one
    // `wake` wakes.
    bool count_wake(WakeSemaphore &wake, Side &side, Step step) {
        if (always_post) {
            wake.posts($).fetch_add(1, cas_order);
            return true;
        }
        int none = 0;
        const bool counted = side.waiting($).load(mo(step)) > 0 && wake.posts($).load(cas_order) == 0 &&
                             wake.posts($).compare_exchange_strong(none, 1, cas_order, cas_order);
        unposted = unposted || (!counted && side.announced > 0);
        return counted;
    }

    void post(WakeSemaphore &wake) {
        unsigned before_post = 0;
        wake.sem.post(1, before_post, $);
    }

    // W2 to W6 (W1's spin left out): waits while the stamp is `blocked`; the steps' orders are
    // those of `announce`, `retest` and `count_out`.
    void wait_for_post(rl::atomic<unsigned> &stamp, unsigned blocked, WakeSemaphore &wake, Side &side,
                       Step announce, Step retest, Step count_out) {
        side.waiting($).fetch_add(1, mo(announce)); // W2
        ++side.announced;
        if (stamp($).load(mo(retest)) != blocked) { // W3
            --side.announced;
            side.waiting($).fetch_sub(1, mo(announce));
            return;
        }
        side.lock.unlock($); // W4: sem_wait, which no signal ends here
        const bool took = wake.sem.wait(false, false, $) == rl::sema_wakeup_reason_success;
        side.lock.lock($); // W5
        --side.announced;
        side.waiting($).fetch_sub(1, mo(announce));
        if (took) {
            wake.posts($).fetch_sub(1, mo(count_out)); // W6
        }
    }

    void put(int value) {
        producers.lock.lock($); // P1
        rl::atomic<unsigned> &stamp = stamps[producers.index];
        for (;;) { // P2
            const unsigned seen = stamp($).load(mo(put_test));
            if (seen == free_stamp(producers)) {
                break;
            }
            wait_for_post(stamp, seen, not_full, producers, producers_announce, producers_retest,
                          producers_count_out);
        }
        values[producers.index]($) = value; // P3
        stamp($).store(filled_stamp(producers), mo(put_publish));
        advance(producers);
        const bool wake = count_wake(not_empty, consumers, put_waiters_load); // P4
        producers.lock.unlock($);                                            // P6
        if (wake) {                                                          // P7
            post(not_empty);
        }
    }

    int get() {
        consumers.lock.lock($); // G1
        rl::atomic<unsigned> &stamp = stamps[consumers.index];
        for (;;) { // G2
            const unsigned seen = stamp($).load(mo(get_test));
            if (seen == filled_stamp(consumers)) {
                break;
            }
            wait_for_post(stamp, seen, not_empty, consumers, consumers_announce, consumers_retest,
                          consumers_count_out);
        }
        const int value = values[consumers.index]($); // G3
        stamp($).store(2 * (consumers.lap + 1), mo(get_publish));
        advance(consumers);
        const bool wake = count_wake(not_full, producers, get_waiters_load); // G4
        consumers.lock.unlock($);                                          // G6
        if (wake) {                                                        // G7
            post(not_full);
        }
        return value;
    }
};

} // namespace

int main(int argc, char **argv) {
    const unsigned context_bound = argc == 3 ? static_cast<unsigned>(std::atoi(argv[2])) : default_context_bound;
    rl::test_result_e expected = rl::test_result_success;
    if (argc < 2 || argc > 3 || context_bound == 0 || !choose_variant(argv[1], expected)) {
        std::fprintf(stderr,
                     "usage: %s VARIANT [CONTEXT_BOUND]; VARIANT: sound, acquire_release, acquire_release.always_post, "
                     "get_from_full_pair, put_into_empty_pair, weak.STEP or relaxed.STEP\n",
                     argv[0]);
        return 2;
    }
    const bool sound = std::strcmp(argv[1], "sound") == 0;
    rl::test_params params;
    params.search_type = rl::sched_bound;
    params.context_bound = context_bound;
    rl::simulate<FastQueue>(params);
    std::printf("result: %s (expected: %s); executions run to their end: %llu, in which a step posted nothing "
                "while a waiter of the other side had announced itself: %llu\n",
                rl::test_result_str(params.test_result), rl::test_result_str(expected), executions,
                unposted_with_waiter);
    if (params.test_result != expected) {
        return 1;
    }
    // A pass in which no execution reached a pair would check nothing.
    if (sound && unposted_with_waiter == 0) {
        std::printf("no execution reached a pair\n");
        return 1;
    }
    return 0;
}

// The fast queue's steps on `count` and `posts`, with their memory orders, checked under the C++
// memory model by Relacy (Debian package relacy-dev): it runs the threads below in every
// interleaving with up to a bound of context switches, and lets a load read a value older than the
// latest where the model allows it (in this search, the one before the latest), not only the latest.
//
// The pairs checked: each side changes one field and then reads the other's (store buffering).
//  - A get that takes the queue from full (G3, fetch_sub on `count`) and then reads the producers'
//    `posts` at the bound (G4, which so skips its post), against a producer back from its wait that
//    counts its posts out of `posts` (W6, `posts -= taken`) and then tests `count` again (P2).
//  - The same with the sides exchanged: a put that takes the queue from empty (P3, P4) against a
//    consumer's W6 and G2.
// If both reads of a pair return the value from before the other's change, the transition skips
// its post and the waiter sleeps again on a queue with room (or values), with no post on its way:
// stranded. Sequential consistency forbids that outcome: the four steps lie in one total order, so
// one of the two reads comes after the other side's change. Acquire and release do not (nothing
// makes either change happen before the other side's read), nor does seq_cst on only some of the
// four; yet no x86 test could show it, since there every read-modify-write is a full fence.
//
// What runs: capacity 1 and a bound on stale posts of 1, reached from an empty queue by put(1),
// get, put(2), none of which waits: the queue is full, and each semaphore holds a stale post with
// its side's `posts` at the bound. Then one producer puts 3 while one consumer gets twice. Every
// run must end with both threads done, the values 2 and 3 got in order, no data race on a slot
// (plain memory, ordered only by the steps on `count`), and the posts counted matching the
// semaphores. A stranded waiter shows as Relacy's DEADLOCK: the other thread ends, or sleeps in its
// turn, and the waiter sleeps for good. The variants, and what each must find, are listed at
// choose_variant: the code's orders pass; weakening any one of the eight steps of the two pairs
// strands a waiter; relaxing a step on `count` lets a slot's store and read race.
//
// Left out, as the spin model (../pcomm.pml) covers them under one total order and they take no
// part in the pairs: the spin of W3 (a wait here is sem_wait), signals, the spinners' and sleepers'
// counts, more than one thread a side, larger capacities. The side locks are plain mutexes.
//
//   fast_queue_orders VARIANT [CONTEXT_BOUND]   runs one variant's search and prints Relacy's
//       result (with the execution that shows a fault); the exit status is 0 when the result is the
//       one the variant must find.
#include <relacy/relacy.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Every step on `count` and `posts` whose order a variant chooses.
enum Step {
    put_test,            // P2 (and W5 of a producer): count.load
    put_increase,        // P3: count.fetch_add
    put_transition_load, // P4: the consumers' posts.load
    get_test,            // G2 (and W5 of a consumer): count.load
    get_decrease,        // G3: count.fetch_sub
    get_transition_load, // G4: the producers' posts.load
    producers_count_out, // W6 of a producer: posts -= taken
    consumers_count_out, // W6 of a consumer
    step_count
};
const char *const step_names[step_count] = {"put_test",     "put_increase",        "put_transition_load",
                                            "get_test",     "get_decrease",        "get_transition_load",
                                            "producers_count_out", "consumers_count_out"};

bool is_load(int step) {
    return step == put_test || step == put_transition_load || step == get_test || step == get_transition_load;
}

// The two pairs.
bool in_get_from_full_pair(int step) {
    return step == get_decrease || step == get_transition_load || step == producers_count_out || step == put_test;
}
bool in_put_into_empty_pair(int step) {
    return step == put_increase || step == put_transition_load || step == consumers_count_out || step == get_test;
}

// A step taken out of the one total order: a load acquire, a read-modify-write acq_rel.
rl::memory_order weakened(int step) { return is_load(step) ? rl::mo_acquire : rl::mo_acq_rel; }

// The variant being checked, chosen in main before the search starts: the order of each step, and
// the bound on stale posts (1, reached at once; runs this short would never reach the code's 16).
rl::memory_order orders[step_count];
int stale_bound = 1;

// Sets up the variant NAME and says what its search must find (false for no such variant):
//   sound                    every step sequentially consistent, as the code has it: no fault;
//   acquire_release          all eight steps weakened: a stranded waiter (a deadlock);
//   get_from_full_pair       the four steps of the first pair weakened: a stranded producer;
//   put_into_empty_pair      those of the second: a stranded consumer;
//   weak.STEP                STEP alone weakened (one of step_names): a stranded waiter;
//   relaxed.STEP             STEP alone relaxed, for the four steps on `count` that order the
//                            slots: a data race on a slot;
//   acquire_release.no_bound all eight weakened, but no bound on stale posts, so that no
//                            transition skips its post: no fault (the weak orders do for the
//                            slots, and strand nobody but through a skipped post).
bool choose_variant(const char *name, rl::test_result_e &expected) {
    const bool all = std::strcmp(name, "acquire_release") == 0 || std::strcmp(name, "acquire_release.no_bound") == 0;
    const bool weak_one = std::strncmp(name, "weak.", 5) == 0;
    const bool relaxed_one = std::strncmp(name, "relaxed.", 8) == 0;
    const char *one = weak_one ? name + 5 : relaxed_one ? name + 8 : "";
    bool found = all || std::strcmp(name, "sound") == 0 || std::strcmp(name, "get_from_full_pair") == 0 ||
                 std::strcmp(name, "put_into_empty_pair") == 0;
    for (int step = 0; step < step_count; ++step) {
        orders[step] = rl::mo_seq_cst;
        if (all || (std::strcmp(name, "get_from_full_pair") == 0 && in_get_from_full_pair(step)) ||
            (std::strcmp(name, "put_into_empty_pair") == 0 && in_put_into_empty_pair(step))) {
            orders[step] = weakened(step);
        }
        if (std::strcmp(one, step_names[step]) == 0) {
            found = true;
            orders[step] = weak_one ? weakened(step) : rl::mo_relaxed;
            if (relaxed_one && step != put_test && step != put_increase && step != get_test && step != get_decrease) {
                found = false;
            }
        }
    }
    if (std::strcmp(name, "acquire_release.no_bound") == 0) {
        stale_bound = 1 << 20;
    }
    const bool passes = std::strcmp(name, "sound") == 0 || std::strcmp(name, "acquire_release.no_bound") == 0;
    expected = passes ? rl::test_result_success : relaxed_one ? rl::test_result_data_race : rl::test_result_deadlock;
    return found;
}

// The compare-and-swaps of P4, P5, G4 and G5 keep the code's order in every variant. One that
// succeeds reads the latest value whatever its order (every read-modify-write does), and Relacy
// lets one that fails read only the latest too (as the hardware's compare-and-swap does), so they
// take no part in a pair here.
constexpr rl::memory_order cas_order = rl::mo_seq_cst;

constexpr int capacity = 1;
constexpr int values = 3;       // put(1), get and put(2) before the threads start; then put(3)
constexpr int consumer_gets = 2; // got: 2, 3

// Relacy's search runs every interleaving with at most this many context switches: about 4.5
// million executions of the code's orders, in about 15 s. (Its search of every interleaving
// would run about 10^12.)
constexpr unsigned default_context_bound = 6;

// Counted across the executions, to show that the search reaches the pairs at all: executions run
// to their end, and those among them in which a transition skipped its post at the bound while a
// waiter of that side was in its wait (between W1 and W6), as in the pairs.
unsigned long long executions = 0;
unsigned long long skipped_with_waiter = 0;

struct semaphore_tag;
using Semaphore = rl::semaphore<semaphore_tag>;

// One side: its lock and its count of waiters (guarded by the lock).
struct Side {
    rl::mutex lock;
    int waiting = 0;
};

// The semaphore one side waits on and the posts counted for it.
struct WakeSemaphore {
    Semaphore sem;
    rl::atomic<int> posts;
};

struct FastQueue : rl::test_suite<FastQueue, 2> {
    rl::var<int> slots[capacity];
    int put_index = 0; // guarded by producers.lock
    int get_index = 0; // guarded by consumers.lock
    rl::atomic<int> count;
    Side producers;
    Side consumers;
    WakeSemaphore not_full;
    WakeSemaphore not_empty;
    bool skipped = false; // a transition skipped its post at the bound while that side waited
    int next_value = 2;   // the value the consumer gets next

    static rl::memory_order mo(Step step) { return orders[step]; }

    void before() {
        for (auto &slot : slots) {
            slot($) = 0;
        }
        count($).store(0);
        for (WakeSemaphore *wake : {&not_full, &not_empty}) {
            wake->sem.init(false, 0, 1000, $); // no spurious wake-ups: signals are left out
            wake->posts($).store(0);
        }
        // A history with no wait: it leaves a stale post in each semaphore, at the bound.
        put(1);
        RL_ASSERT(get() == 1);
        put(2);
        RL_ASSERT(count($).load() == capacity);
        for (WakeSemaphore *wake : {&not_full, &not_empty}) {
            RL_ASSERT(wake->posts($).load() == wake->sem.get_value($));
            RL_ASSERT(stale_bound > 1 || wake->posts($).load() == stale_bound);
        }
        skipped = false;
    }

    void thread(unsigned index) {
        if (index == 0) {
            put(values);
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
        RL_ASSERT(next_value == values + 1);
        RL_ASSERT(count($).load() == 0);
        for (WakeSemaphore *wake : {&not_full, &not_empty}) {
            RL_ASSERT(wake->posts($).load() == wake->sem.get_value($));
            wake->sem.deinit($);
        }
        ++executions;
        if (skipped) {
            ++skipped_with_waiter;
        }
    }

    // P4 (G4), with the order of `step` on the load; `side` is the one `wake` wakes.
    bool count_transition(WakeSemaphore &wake, const Side &side, Step step) {
        int posts = wake.posts($).load(mo(step));
        while (posts < stale_bound) {
            if (wake.posts($).compare_exchange_weak(posts, posts + 1, cas_order, cas_order)) {
                return true;
            }
        }
        skipped = skipped || side.waiting > 0; // only a monitor's look: the model runs one thread at a time
        return false;
    }

    // P5 (G5).
    bool count_pass_on(WakeSemaphore &wake, Side &side) {
        int none = 0;
        return side.waiting > 0 && wake.posts($).compare_exchange_strong(none, 1, cas_order, cas_order);
    }

    bool take(WakeSemaphore &wake, bool try_only) {
        return wake.sem.wait(try_only, false, $) == rl::sema_wakeup_reason_success;
    }

    void post(WakeSemaphore &wake) {
        unsigned before_post = 0;
        wake.sem.post(1, before_post, $);
    }

    // W1 to W6; `test` is the step whose order W5's load of `count` takes.
    void wait_for_post(int blocked, WakeSemaphore &wake, Side &side, Step test, Step count_out) {
        ++side.waiting;      // W1
        side.lock.unlock($); // W2
        int taken = 0;
        if (take(wake, false)) { // W3, W4: sem_wait, which no signal ends here
            taken = 1;
        }
        while (count($).load(mo(test)) == blocked && take(wake, true)) { // W5
            ++taken;
        }
        side.lock.lock($); // W6
        --side.waiting;
        wake.posts($).fetch_sub(taken, mo(count_out));
    }

    void put(int value) {
        producers.lock.lock($);                           // P1
        while (count($).load(mo(put_test)) == capacity) { // P2
            wait_for_post(capacity, not_full, producers, put_test, producers_count_out);
        }
        slots[put_index]($) = value; // P3
        put_index = (put_index + 1) % capacity;
        const int now = count($).fetch_add(1, mo(put_increase)) + 1;
        const bool transition = now == 1 && count_transition(not_empty, consumers, put_transition_load); // P4
        const bool pass_on = now < capacity && count_pass_on(not_full, producers);          // P5
        producers.lock.unlock($);                                                           // P6
        if (transition) {                                                                   // P7
            post(not_empty);
        }
        if (pass_on) {
            post(not_full);
        }
    }

    int get() {
        consumers.lock.lock($);                    // G1
        while (count($).load(mo(get_test)) == 0) { // G2
            wait_for_post(0, not_empty, consumers, get_test, consumers_count_out);
        }
        const int value = slots[get_index]($); // G3
        get_index = (get_index + 1) % capacity;
        const int now = count($).fetch_sub(1, mo(get_decrease)) - 1;
        const bool transition = now == capacity - 1 && count_transition(not_full, producers, get_transition_load); // G4
        const bool pass_on = now > 0 && count_pass_on(not_empty, consumers);                          // G5
        consumers.lock.unlock($);                                                                     // G6
        if (transition) {                                                                             // G7
            post(not_full);
        }
        if (pass_on) {
            post(not_empty);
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
                     "usage: %s VARIANT [CONTEXT_BOUND]; VARIANT: sound, acquire_release, acquire_release.no_bound, "
                     "get_from_full_pair, put_into_empty_pair, weak.STEP or relaxed.STEP\n",
                     argv[0]);
        return 2;
    }
    const bool sound = std::strcmp(argv[1], "sound") == 0;
    rl::test_params params;
    params.search_type = rl::sched_bound;
    params.context_bound = context_bound;
    rl::simulate<FastQueue>(params);
    std::printf("result: %s (expected: %s); executions run to their end: %llu, in which a transition skipped "
                "its post at the bound while a waiter of that side was in its wait: %llu\n",
                rl::test_result_str(params.test_result), rl::test_result_str(expected), executions,
                skipped_with_waiter);
    if (params.test_result != expected) {
        return 1;
    }
    // A pass in which no execution reached a pair would check nothing.
    if (sound && skipped_with_waiter == 0) {
        std::printf("no execution reached a pair\n");
        return 1;
    }
    return 0;
}

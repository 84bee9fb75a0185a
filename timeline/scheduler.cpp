// The scheduler inside an explored program (control.h): the run is handed from thread to thread,
// one at a time, and at each step the strategy (choosing.h) picks which thread goes on among
// those that can. A thread that cannot go on (its lock is held, its semaphore at zero, its
// condition not signalled) is parked on a word of its own until it is chosen; the clock of the
// run moves only when no thread can go on and one sleeps, or waits with a deadline.
//
// All of the scheduler's state is touched only by the thread that holds the run, so none of it
// needs a lock; the hand-over is a release store and a futex wake on the next thread's word, and
// the acquire load that ends its wait.
#include "control.h"

#include "choosing.h"
#include "next_definition.h"
#include "virtual_clock.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/futex.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace control {

namespace {

namespace cb = control_buffer;
using cb::no_thread;

constexpr std::uint64_t no_deadline = UINT64_MAX;

enum class State : std::uint8_t { unused, unstarted, ready, blocked, ended };
enum class Until : std::uint8_t { lock, condition, semaphore, join, barrier, futex, sleep };
enum class Woken : std::uint8_t { ready, timed_out, spurious };

struct Thread {
    std::atomic<std::uint32_t> turn; // 1 while this thread holds the run
    State state;
    Op op;              // the call it goes on into when chosen
    const void *object; // that call's object
    // While blocked: what it waits for.
    Until until;
    Hold hold;
    const void *waited;
    const void *mutex;     // a condition wait's mutex, taken back on its wake
    std::uint32_t target;  // the thread a join waits for
    std::uint32_t generation; // the barrier's generation it arrived in
    std::uint64_t deadline;   // on the run's clock
    std::uint64_t since;      // when it began to wait, in steps: signals wake the longest waiter
    bool signalled;
    bool spurious_spent; // woke without a signal, and no other thread has gone on since
    Woken woken;
    pthread_t handle;
    bool has_handle;
};

// A lock, condition variable or barrier the run has used.
struct Object {
    const void *address;
    std::uint32_t holder; // the thread that holds it exclusively
    std::uint32_t depth;  // times the holder took it (recursive mutexes)
    std::uint32_t sharers; // threads holding it to read
    std::uint32_t barrier_count;
    std::uint32_t arrived;
    std::uint32_t generation;
    clockid_t clock;
};

constexpr std::uint32_t object_capacity = 4096; // a power of two

cb::Header *shared;
cb::Forced *forced;
cb::Step *steps;
bool active;
pid_t explored_pid;

Thread threads[cb::max_threads];
Object objects[object_capacity];
std::uint32_t object_count;
std::uint64_t clock_ns;
std::uint64_t step_number;

Random *random;
Priorities *priorities;
std::vector<Alternative> *alternatives;

__attribute__((tls_model("initial-exec"))) thread_local std::uint32_t me = no_thread;

long futex(std::atomic<std::uint32_t> &word, int operation, std::uint32_t value) {
    return NEXT(syscall)(SYS_futex, reinterpret_cast<std::uint32_t *>(&word), operation | FUTEX_PRIVATE_FLAG, value,
                         nullptr, nullptr, 0);
}

Object *find(const void *address, bool add) {
    const auto hash = static_cast<std::uint32_t>((reinterpret_cast<std::uintptr_t>(address) >> 3U) * 2654435761U);
    for (std::uint32_t i = 0; i < object_capacity; ++i) {
        Object &object = objects[(hash + i) & (object_capacity - 1)];
        if (object.address == address) {
            return &object;
        }
        if (object.address == nullptr) {
            if (!add) {
                return nullptr;
            }
            if (object_count == object_capacity / 2) {
                break;
            }
            ++object_count;
            object = Object{address, no_thread, 0, 0, 0, 0, 0, CLOCK_REALTIME};
            return &object;
        }
    }
    return nullptr;
}

[[noreturn]] void end_run(cb::Status status);

Object &object_of(const void *address) {
    Object *object = find(address, true);
    if (object == nullptr) {
        end_run(cb::Status::too_many_objects);
    }
    return *object;
}

bool lock_free_for(const void *address, Hold hold) {
    const Object *object = find(address, false);
    if (object == nullptr) {
        return true;
    }
    return object->holder == no_thread && (hold == Hold::shared || object->sharers == 0);
}

int semaphore_value(const void *semaphore) {
    int value = 0;
    sem_getvalue(const_cast<sem_t *>(static_cast<const sem_t *>(semaphore)), &value);
    return value;
}

// Whether `thread` can go on now, and how its wait would end.
bool can_go_on(const Thread &thread, Woken &how) {
    how = Woken::ready;
    if (thread.state == State::ready || thread.state == State::unstarted) {
        return true;
    }
    if (thread.state != State::blocked) {
        return false;
    }
    bool ready = false;
    switch (thread.until) {
    case Until::lock: ready = lock_free_for(thread.waited, thread.hold); break;
    case Until::condition:
        if (!lock_free_for(thread.mutex, Hold::exclusive)) {
            return false; // woken or not, it must take the mutex back first
        }
        ready = thread.signalled;
        break;
    case Until::semaphore: ready = semaphore_value(thread.waited) > 0; break;
    case Until::join: ready = threads[thread.target].state == State::ended; break;
    case Until::barrier: {
        const Object *barrier = find(thread.waited, false);
        ready = barrier != nullptr && barrier->generation != thread.generation;
        break;
    }
    case Until::futex: ready = thread.signalled; break;
    case Until::sleep: ready = clock_ns >= thread.deadline; break;
    }
    if (ready) {
        return true;
    }
    if (thread.deadline != no_deadline && clock_ns >= thread.deadline) {
        how = Woken::timed_out;
        return true;
    }
    return false;
}

bool may_wake_spuriously(const Thread &thread) {
    return shared->request.spurious != 0 && thread.state == State::blocked && thread.until == Until::condition &&
           !thread.signalled && !thread.spurious_spent && lock_free_for(thread.mutex, Hold::exclusive);
}

cb::Waiting waiting_of(const Thread &thread) {
    if (thread.state != State::blocked) {
        return cb::Waiting::nothing;
    }
    switch (thread.until) {
    case Until::lock: return thread.hold == Hold::shared ? cb::Waiting::read_lock : cb::Waiting::lock;
    case Until::condition: return cb::Waiting::condition;
    case Until::semaphore: return cb::Waiting::semaphore;
    case Until::join: return cb::Waiting::join;
    case Until::barrier: return cb::Waiting::barrier;
    case Until::futex: return cb::Waiting::futex;
    case Until::sleep: return cb::Waiting::sleep;
    }
    return cb::Waiting::nothing;
}

// Ends the run from inside: says how, gives the program's buffered output to its files, as a
// process that hangs leaves it in a terminal, and ends the process. No other thread runs now.
[[noreturn]] void end_run(cb::Status status) {
    for (std::uint32_t i = 0; i < shared->threads; ++i) {
        const Thread &thread = threads[i];
        cb::Blocked &blocked = shared->blocked[i];
        blocked.waiting = static_cast<std::uint32_t>(waiting_of(thread));
        blocked.object = reinterpret_cast<std::uintptr_t>(thread.waited);
        blocked.holder = no_thread;
        if (thread.state == State::blocked && thread.until == Until::lock) {
            if (const Object *lock = find(thread.waited, false)) {
                blocked.holder = lock->holder;
            }
        } else if (thread.state == State::blocked && thread.until == Until::join) {
            blocked.holder = thread.target;
        }
    }
    shared->virtual_ns = clock_ns;
    std::atomic_ref(shared->status).store(static_cast<std::uint32_t>(status), std::memory_order_release);
    std::fflush(nullptr);
    kill(getpid(), SIGKILL);
    for (;;) {
        pause();
    }
}

std::uint64_t mask_of(std::uint32_t thread) {
    return thread < 64 ? std::uint64_t{1} << thread : 0;
}

// Picks one of `alternatives` (two or more): the decision explore asked for, while there is one,
// then the strategy's.
std::size_t decide(const std::vector<Alternative> &alternatives) {
    const std::uint32_t decision = shared->decision_count++;
    if (decision < shared->request.forced_count && shared->departed == 0) {
        const cb::Forced want = forced[decision];
        for (std::size_t i = 0; i < alternatives.size(); ++i) {
            if (alternatives[i].thread == want.thread && alternatives[i].spurious == (want.spurious != 0)) {
                return i;
            }
        }
        shared->departed = decision + 1;
        shared->departed_wanted = want.thread;
        std::uint64_t could = 0;
        for (const Alternative &alternative : alternatives) {
            could |= mask_of(alternative.thread);
        }
        shared->departed_could = could;
    }
    switch (static_cast<cb::Strategy>(shared->request.strategy)) {
    case cb::Strategy::random: return static_cast<std::size_t>(random->below(alternatives.size()));
    case cb::Strategy::pct: return priorities->choose(alternatives);
    case cb::Strategy::in_turn: break;
    }
    for (std::size_t i = 0; i < alternatives.size(); ++i) {
        if (alternatives[i].thread == me && !alternatives[i].spurious) {
            return i;
        }
    }
    for (std::size_t i = 0; i < alternatives.size(); ++i) {
        if (!alternatives[i].spurious) {
            return i;
        }
    }
    return 0;
}

void log_step(const Alternative &chosen, std::uint64_t enabled, std::uint64_t spurious, std::uint32_t decision) {
    const Thread &thread = threads[chosen.thread];
    if (shared->step_count < cb::step_capacity) {
        cb::Step &step = steps[shared->step_count++];
        step.object = reinterpret_cast<std::uintptr_t>(thread.object);
        step.enabled = enabled;
        step.spurious = spurious;
        step.thread = static_cast<std::uint16_t>(chosen.thread);
        step.op = static_cast<std::uint8_t>(thread.op);
        step.woke_spuriously = chosen.spurious ? 1 : 0;
        step.decision = decision;
    }
    shared->last_op = static_cast<std::uint32_t>(thread.op);
}

// Hands the run to `next` and, unless this thread has ended, waits until it comes back.
void hand_over(std::uint32_t next) {
    shared->running = next;
    if (next == me) {
        return;
    }
    const std::uint32_t from = me;
    if (from != no_thread) {
        threads[from].turn.store(0, std::memory_order_relaxed);
    }
    threads[next].turn.store(1, std::memory_order_release);
    futex(threads[next].turn, FUTEX_WAKE, 1);
    if (from == no_thread || threads[from].state == State::ended) {
        return;
    }
    while (threads[from].turn.load(std::memory_order_acquire) == 0) {
        futex(threads[from].turn, FUTEX_WAIT, 0);
    }
}

// The step: this thread (ready, blocked or ended) lets the strategy choose who goes on.
void reschedule() {
    std::vector<Alternative> &choices = *alternatives;
    for (;;) {
        choices.clear();
        std::uint64_t enabled = 0, spurious = 0, nearest = no_deadline;
        Woken how[cb::max_threads];
        bool anyone_alive = false;
        for (std::uint32_t i = 0; i < shared->threads; ++i) {
            const Thread &thread = threads[i];
            anyone_alive = anyone_alive || thread.state == State::blocked;
            if (can_go_on(thread, how[i])) {
                choices.push_back(Alternative{i, false});
                enabled |= mask_of(i);
            } else if (may_wake_spuriously(thread)) {
                spurious |= mask_of(i);
            } else if (thread.state == State::blocked && thread.deadline < nearest) {
                nearest = thread.deadline;
            }
        }
        if (choices.empty()) {
            if (nearest != no_deadline) {
                clock_ns = nearest;
                continue;
            }
            if (!anyone_alive) {
                return; // every thread has ended: the process ends with the last
            }
            end_run(cb::Status::deadlock);
        }
        // A spurious wake-up is one way on among others, never the only one: a run in which
        // only a wake-up without a signal could go on is deadlocked.
        for (std::uint32_t i = 0; i < shared->threads && spurious != 0; ++i) {
            if ((spurious & mask_of(i)) != 0) {
                choices.push_back(Alternative{i, true});
            }
        }
        std::size_t pick = 0;
        std::uint32_t decision = 0;
        if (choices.size() > 1) {
            pick = decide(choices);
            decision = shared->decision_count;
        }
        const Alternative chosen = choices[pick];
        ++step_number;
        std::atomic_ref(shared->progress).store(step_number, std::memory_order_relaxed);
        log_step(chosen, enabled, spurious, decision);
        if (priorities != nullptr) {
            priorities->stepped(step_number, chosen.thread);
        }
        for (std::uint32_t i = 0; i < shared->threads; ++i) {
            if (i != chosen.thread) {
                threads[i].spurious_spent = false;
            }
        }
        Thread &next = threads[chosen.thread];
        next.woken = chosen.spurious ? Woken::spurious : how[chosen.thread];
        next.spurious_spent = chosen.spurious;
        if (step_number >= shared->request.max_steps) {
            end_run(cb::Status::step_limit);
        }
        hand_over(chosen.thread);
        return;
    }
}

Thread &mine() {
    return threads[me];
}

// Parks this thread until it can go on, as `until` says, and the strategy picks it.
Woken block(Until until, const void *waited, std::uint64_t deadline) {
    Thread &thread = mine();
    thread.state = State::blocked;
    thread.until = until;
    thread.waited = waited;
    thread.deadline = deadline;
    thread.since = step_number;
    thread.signalled = false;
    reschedule();
    thread.state = State::ready;
    return thread.woken;
}

void set_op(Op op, const void *object) {
    Thread &thread = mine();
    thread.op = op;
    thread.object = object;
}

std::uint64_t deadline_of(const timespec *deadline, clockid_t clock) {
    return deadline == nullptr ? no_deadline : virtual_clock::to_run(clock, *deadline);
}

// Wakes the longest waiter on `object` (all of them with `all`), as waiting `until`; how many.
int wake(Until until, const void *object, bool all, int most) {
    int woken = 0;
    while (all || woken < most) {
        Thread *longest = nullptr;
        for (std::uint32_t i = 0; i < shared->threads; ++i) {
            Thread &thread = threads[i];
            if (thread.state == State::blocked && thread.until == until && thread.waited == object &&
                !thread.signalled && (longest == nullptr || thread.since < longest->since)) {
                longest = &thread;
            }
        }
        if (longest == nullptr) {
            break;
        }
        longest->signalled = true;
        ++woken;
    }
    return woken;
}

} // namespace

bool on() {
    return active && me != no_thread && getpid() == explored_pid;
}

bool attach(int fd) {
    void *memory = mmap(nullptr, cb::Layout::size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) {
        return false;
    }
    auto *header = static_cast<cb::Header *>(memory);
    if (std::memcmp(header->magic, cb::magic, sizeof cb::magic) != 0) {
        munmap(memory, cb::Layout::size);
        return false;
    }
    shared = header;
    forced = reinterpret_cast<cb::Forced *>(static_cast<char *>(memory) + cb::Layout::forced);
    steps = reinterpret_cast<cb::Step *>(static_cast<char *>(memory) + cb::Layout::steps);
    random = new Random(header->request.seed);
    alternatives = new std::vector<Alternative>();
    alternatives->reserve(2 * cb::max_threads);
    if (static_cast<cb::Strategy>(header->request.strategy) == cb::Strategy::pct) {
        priorities = new Priorities(*random, header->request.depth, header->request.expected_steps);
        priorities->thread_created(0);
    }
    explored_pid = getpid();
    me = 0;
    threads[0].state = State::ready;
    threads[0].turn.store(1, std::memory_order_relaxed);
    threads[0].handle = pthread_self();
    threads[0].has_handle = true;
    shared->threads = 1;
    shared->running = 0;
    active = true;
    return true;
}

void forked_child() {
    if (active) {
        std::atomic_ref(shared->forked).store(1, std::memory_order_relaxed);
    }
    active = false;
}

void point(Op op, const void *object) {
    set_op(op, object);
    reschedule();
}

std::uint32_t creating() {
    point(Op::create, nullptr);
    if (shared->threads == cb::max_threads) {
        end_run(cb::Status::too_many_threads);
    }
    const std::uint32_t number = shared->threads++;
    Thread &thread = threads[number];
    thread.state = State::unused;
    thread.turn.store(0, std::memory_order_relaxed);
    thread.op = Op::start;
    thread.object = nullptr;
    thread.deadline = no_deadline;
    if (priorities != nullptr) {
        priorities->thread_created(number);
    }
    return number;
}

void created(std::uint32_t thread, pthread_t handle, bool started) {
    threads[thread].handle = handle;
    threads[thread].has_handle = started;
    threads[thread].state = started ? State::unstarted : State::unused;
}

void starting(std::uint32_t thread) {
    me = thread;
    while (threads[thread].turn.load(std::memory_order_acquire) == 0) {
        futex(threads[thread].turn, FUTEX_WAIT, 0);
    }
    threads[thread].state = State::ready;
}

void ending() {
    mine().state = State::ended;
    set_op(Op::exit, nullptr);
    reschedule();
    me = no_thread;
}

int joining(pthread_t handle, const timespec *deadline, clockid_t clock) {
    std::uint32_t target = no_thread;
    for (std::uint32_t i = 0; i < shared->threads; ++i) {
        if (threads[i].has_handle && pthread_equal(threads[i].handle, handle) != 0) {
            target = i;
        }
    }
    if (target == no_thread) {
        ++shared->uncontrolled;
        return -1;
    }
    set_op(Op::join, nullptr);
    mine().target = target;
    return block(Until::join, nullptr, deadline_of(deadline, clock)) == Woken::timed_out ? ETIMEDOUT : 0;
}

bool free_now(const void *lock, Hold hold) {
    return lock_free_for(lock, hold);
}

bool held_by_me(const void *lock) {
    const Object *object = find(lock, false);
    return object != nullptr && object->holder == me;
}

// The caller has just made its scheduling point: a lock that is free now is taken at once.
int until_free(const void *lock, Hold hold, const timespec *deadline, clockid_t clock) {
    if (lock_free_for(lock, hold)) {
        return 0;
    }
    set_op(hold == Hold::shared ? Op::read_lock : Op::lock, lock);
    mine().hold = hold;
    return block(Until::lock, lock, deadline_of(deadline, clock)) == Woken::timed_out ? ETIMEDOUT : 0;
}

void taken(const void *lock, Hold hold) {
    if (!on()) {
        return;
    }
    Object &object = object_of(lock);
    if (hold == Hold::shared) {
        ++object.sharers;
    } else {
        object.holder = me;
        ++object.depth;
    }
}

void released(const void *lock) {
    if (!on()) {
        return;
    }
    Object *object = find(lock, false);
    if (object == nullptr) {
        return;
    }
    if (object->holder == me) {
        if (--object->depth == 0) {
            object->holder = no_thread;
        }
    } else if (object->sharers > 0) {
        --object->sharers;
    }
}

int condition_wait(pthread_cond_t *condition, pthread_mutex_t *mutex, const timespec *deadline, clockid_t clock) {
    set_op(Op::wait, condition);
    // The mutex is given up for real, as the wait would; the scheduler ends the wait.
    Object *lock = find(mutex, false);
    const std::uint32_t depth = lock != nullptr && lock->holder == me ? lock->depth : 1;
    if (NEXT(pthread_mutex_unlock)(mutex) != 0) {
        return EPERM;
    }
    if (lock != nullptr && lock->holder == me) {
        lock->holder = no_thread;
        lock->depth = 0;
    }
    mine().mutex = mutex;
    const Woken woken = block(Until::condition, condition, deadline_of(deadline, clock));
    mine().op = Op::relock;
    NEXT(pthread_mutex_lock)(mutex); // free: the wait ends only when it is
    Object &taken_back = object_of(mutex);
    taken_back.holder = me;
    taken_back.depth = depth;
    return woken == Woken::timed_out ? ETIMEDOUT : 0;
}

void condition_wake(pthread_cond_t *condition, bool all) {
    wake(Until::condition, condition, all, 1);
}

void condition_clock(pthread_cond_t *condition, clockid_t clock) {
    object_of(condition).clock = clock;
}

clockid_t clock_of(pthread_cond_t *condition) {
    const Object *object = find(condition, false);
    return object != nullptr ? object->clock : CLOCK_REALTIME;
}

int until_posted(sem_t *semaphore, const timespec *deadline, clockid_t clock) {
    if (semaphore_value(semaphore) > 0) {
        return 0; // as for a lock: the caller has just made its scheduling point
    }
    set_op(Op::sem_wait, semaphore);
    if (block(Until::semaphore, semaphore, deadline_of(deadline, clock)) == Woken::timed_out) {
        errno = ETIMEDOUT;
        return -1;
    }
    return 0;
}

void barrier_init(pthread_barrier_t *barrier, unsigned count) {
    Object &object = object_of(barrier);
    object.barrier_count = count;
    object.arrived = 0;
}

int barrier_wait(pthread_barrier_t *barrier) {
    point(Op::barrier, barrier);
    Object &object = object_of(barrier);
    if (++object.arrived >= object.barrier_count) {
        object.arrived = 0;
        ++object.generation;
        return PTHREAD_BARRIER_SERIAL_THREAD;
    }
    mine().generation = object.generation;
    block(Until::barrier, barrier, no_deadline);
    return 0;
}

long futex_wait(const std::uint32_t *word, std::uint32_t expected, const timespec *timeout, bool relative,
                clockid_t clock) {
    point(Op::futex_wait, word);
    if (std::atomic_ref(*const_cast<std::uint32_t *>(word)).load(std::memory_order_relaxed) != expected) {
        errno = EAGAIN;
        return -1;
    }
    const std::uint64_t deadline = timeout == nullptr ? no_deadline
                                   : relative         ? clock_ns + virtual_clock::nanoseconds(*timeout)
                                                      : virtual_clock::to_run(clock, *timeout);
    if (block(Until::futex, word, deadline) == Woken::timed_out) {
        errno = ETIMEDOUT;
        return -1;
    }
    return 0;
}

long futex_wake(const std::uint32_t *word, int count) {
    point(Op::futex_wake, word);
    return wake(Until::futex, word, false, count);
}

void sleep_for(const timespec &duration) {
    set_op(Op::sleep, nullptr);
    block(Until::sleep, nullptr, clock_ns + virtual_clock::nanoseconds(duration));
}

void sleep_until(clockid_t clock, const timespec &time) {
    set_op(Op::sleep, nullptr);
    block(Until::sleep, nullptr, virtual_clock::to_run(clock, time));
}

bool read_clock(clockid_t clock, timespec *time) {
    return virtual_clock::read(clock, clock_ns, time);
}

} // namespace control

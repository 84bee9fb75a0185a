// The memory that explore shares with the scheduler inside the program it runs: what explore asks
// of the run (the strategy and its seed, the decisions to follow) and what the run did (each step:
// which thread went on, at which call, among which threads that could; how it ended when no
// thread could go on). explore creates it as a memory file and hands its descriptor to the
// recorder library through the environment, as timeline does with its trace memory; the two can
// be handed together, for a run that is scheduled and recorded at once.
//
// Every field has a fixed width, so the layout is the same for 32-bit and 64-bit programs. The
// program writes its fields only while it holds the run, one thread at a time, except `progress`,
// which explore reads while the run goes on.
#pragma once

#include <cstddef>
#include <cstdint>

namespace control_buffer {

inline constexpr const char *fd_variable = "TIMELINE_CONTROL_FD";
inline constexpr char magic[8] = {'e', 'x', 'p', 'l', 'o', 'r', 'e', '1'};

// A run controls at most this many threads; a program that creates more ends with
// Status::too_many_threads. The sets of threads in a step are bit masks of this width.
inline constexpr std::uint32_t max_threads = 64;
// Steps logged for explore; a run may go on past them (up to Request::max_steps), unlogged.
inline constexpr std::uint32_t step_capacity = 1U << 16;
// Decisions a run can be told to follow.
inline constexpr std::uint32_t forced_capacity = 1U << 16;
inline constexpr std::uint32_t no_thread = UINT32_MAX;

enum class Strategy : std::uint32_t {
    random,  // each choice uniform among the alternatives
    pct,     // probabilistic concurrency testing: priorities, and depth - 1 change points
    in_turn, // no choice made: the running thread goes on while it can, then the lowest number
};

// What a step is: the call that a thread makes when it goes on.
enum class Op : std::uint32_t {
    start, // the thread's first step
    create,
    exit,  // the thread ends
    join,
    lock,   // mutex or spin lock
    trylock,
    unlock,
    read_lock,
    write_lock,
    try_read_lock,
    try_write_lock,
    rw_unlock,
    wait,      // a condition wait: gives up the mutex and waits
    relock,    // a condition wait, after its wake: takes the mutex back
    signal,
    broadcast,
    sem_wait,
    sem_trywait,
    sem_post,
    barrier,
    futex_wait,
    futex_wake,
    sleep,
    output, // a write to standard output or standard error
    yield,
    created,     // just after a pthread_create: the new thread, or another, may go on first
    end_process, // exit, _exit or the return from main: the others may go on before it ends them
    count
};

// How a run ended, as far as the program could say; explore adds what it saw from outside (the
// exit status or signal, a run that stopped making steps).
enum class Status : std::uint32_t {
    running,           // still going on, or ended by exit, a signal or being killed
    deadlock,          // no thread could go on and none was asleep
    step_limit,        // the run made Request::max_steps steps
    too_many_threads,  // more than max_threads threads
    too_many_objects,  // more locks, conditions and barriers than the scheduler keeps
};

// What a thread waited for when the run ended in a deadlock.
enum class Waiting : std::uint32_t {
    nothing, // ended, or never started
    lock,    // object: the lock; holder: its holder
    read_lock,
    write_lock,
    condition, // object: the condition variable
    semaphore,
    join, // holder: the thread it joins
    barrier,
    futex,
    sleep,
};

struct Request {
    std::uint32_t strategy;      // Strategy
    std::uint32_t depth;         // pct: the bug depth d
    std::uint64_t seed;
    std::uint64_t expected_steps; // pct: the length of a run, over which its change points lie
    std::uint64_t max_steps;      // a run that makes this many steps ends with Status::step_limit
    std::uint32_t forced_count;   // the first decisions follow `forced`
    std::uint32_t spurious;       // 1: a condition wait may end without a signal
};

// One scheduling decision to follow: the thread that goes on, and whether it is a condition
// waiter woken without a signal.
struct Forced {
    std::uint16_t thread;
    std::uint16_t spurious;
    bool operator==(const Forced &) const = default;
};

struct Step {
    std::uint64_t object;   // the lock, condition, semaphore... of the call; 0 for none
    std::uint64_t other;    // a condition wait's mutex; the thread a join waits for, or a create makes
    std::uint64_t enabled;  // the threads that could go on, the chosen one among them
    std::uint64_t spurious; // the condition waiters that could have woken without a signal
    std::uint16_t thread;   // the one that went on
    std::uint8_t op;        // Op: the call it went on into
    std::uint8_t woke_spuriously;
    std::uint8_t timed;     // the call had a deadline on the run's clock
    std::uint8_t unused[3];
    std::uint32_t decision; // 1 + the decision this step made, 0 where there was no choice
    std::uint32_t unused2;
};

struct Blocked {
    std::uint32_t waiting; // Waiting
    std::uint32_t holder;  // the thread it waits for, or no_thread
    std::uint64_t object;
};

struct Header {
    char magic[8];
    Request request;
    // Written by the run.
    std::uint64_t progress;  // steps so far, atomic: explore watches it to tell a stuck run
    std::uint32_t status;    // Status
    std::uint32_t threads;   // controlled threads so far, main included
    std::uint32_t running;   // the thread that holds the run
    std::uint32_t last_op;   // the call it last went on into
    std::uint32_t step_count;     // steps logged
    std::uint32_t decision_count; // steps that chose among two or more alternatives
    std::uint32_t departed;       // 1 + the decision at which the forced decisions could not be followed
    std::uint32_t departed_wanted;
    std::uint64_t departed_could;
    std::uint32_t forked;         // the program forked: its children ran uncontrolled
    std::uint32_t uncontrolled;   // calls that were passed on without control (see Op)
    std::uint64_t virtual_ns;     // the run's clock at its end
    Blocked blocked[max_threads];
};

struct Layout {
    static constexpr std::size_t header = 0;
    static constexpr std::size_t forced = (sizeof(Header) + 63) / 64 * 64;
    static constexpr std::size_t steps = forced + forced_capacity * sizeof(Forced);
    static constexpr std::size_t size = steps + step_capacity * sizeof(Step);
};

static_assert(sizeof(Request) == 40 && sizeof(Step) == 48 && sizeof(Blocked) == 16);

} // namespace control_buffer

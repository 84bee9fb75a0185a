// The memory that the recorder, loaded into the traced program, shares with timeline: a header, a
// table of the threads that pthread_create started, a fixed array of event records and an arena
// for the text of output lines and thread names. timeline creates it as a memory file, the
// program maps it, and timeline reads it once the program has ended, so nothing the program
// recorded is lost however it ends, and recording needs no exit handler.
//
// Every field has a fixed width, so the layout is the same for a 32-bit and a 64-bit build.
// Counters that several threads advance are used through std::atomic_ref; every other field is
// written by one thread only. The reader trusts nothing it finds here: the traced program can
// scribble over this memory like over any other.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trace_buffer {

// The environment through which timeline hands the memory to the recorder. The recorder removes
// these variables, and puts back what timeline changed, as soon as it is loaded, so the programs
// that the traced program starts run untraced, in the environment it was given. Only when the
// traced process itself execs another program does the recorder hand them on, to follow it.
inline constexpr const char *fd_variable = "TIMELINE_FD";
// The values LD_PRELOAD and ASAN_OPTIONS had before timeline changed them; absent when unset.
inline constexpr const char *saved_preload_variable = "TIMELINE_SAVED_LD_PRELOAD";
inline constexpr const char *saved_asan_options_variable = "TIMELINE_SAVED_ASAN_OPTIONS";

inline constexpr char magic[8] = {'t', 'i', 'm', 'e', 'l', 'i', 'n', '2'};

inline constexpr std::uint32_t event_capacity = 1U << 17; // beyond this, events are dropped
inline constexpr std::uint32_t thread_capacity = 1U << 14;
inline constexpr std::uint32_t text_capacity = 4U << 20; // bytes of output text
inline constexpr std::uint32_t max_line = 1024;          // longer lines keep only their start

enum class Kind : std::uint16_t {
    none = 0, // slot reserved but not written: the process died in between
    sleep,
    lock_wait,
    lock_held,
    semaphore_wait,
    join_wait,
    condition_wait,
    output, // instant; text in the arena
    post,   // instant
    exit,   // instant: this thread called exit or _exit, ending the process
    signal,    // instant: pthread_cond_signal
    broadcast, // instant: pthread_cond_broadcast
    read_wait,  // for a read-write lock, to read
    write_wait, // and to write
    read_held,
    write_held,
    barrier_wait,
    spin_held,
    futex_wait, // made through syscall()
    futex_wake, // instant; detail: how many waiters it woke
    child_wait, // waitpid and the like; object: the pid as waitpid takes it
    thread_name, // instant: pthread_setname_np; tid: the thread named; text in the arena
    exec,        // instant: the traced process called exec; its program's path in the arena, and
                 // an `end` when the call failed and returned
    fork,        // instant: the traced process forked; object: the child's pid (the child is not traced)
    crash,       // instant: a fatal signal struck this thread; detail: the signal's number
};

inline constexpr std::uint16_t last_kind = static_cast<std::uint16_t>(Kind::crash);

// How a wait ended, for the waits that can end without what they waited for: written with the
// span's end, and left `unknown` by a wait that cannot time out.
enum class Outcome : std::uint16_t {
    unknown = 0,
    got,       // the lock was acquired, or the waiter woken
    timed_out, // its deadline passed
    failed,    // another error (interrupted, not a valid object, ...)
    no_wait,   // a futex whose value had already changed: the call returned at once
};

struct Event {
    std::uint16_t kind;   // a Kind; stored last, with release order, when the rest is written
    std::uint16_t detail; // an Outcome for a wait, a count for a futex wake
    std::int32_t tid;
    std::uint64_t start; // CLOCK_MONOTONIC nanoseconds
    std::uint64_t end;   // spans: 0 while the span is open
    // The address of the mutex, read-write lock, semaphore, condition, barrier, spin lock or
    // futex; the joined pthread_t; the pid a child wait waits for; for an output line or a
    // thread's name, where its text lies in the arena: text_place(offset, length).
    std::uint64_t object;
};

constexpr std::uint64_t text_place(std::uint32_t offset, std::uint32_t length) {
    return static_cast<std::uint64_t>(offset) << 32 | length;
}
constexpr std::uint32_t text_offset(std::uint64_t place) {
    return static_cast<std::uint32_t>(place >> 32);
}
constexpr std::uint32_t text_length(std::uint64_t place) {
    return static_cast<std::uint32_t>(place);
}

enum class ThreadState : std::uint32_t {
    reserved = 0, // pthread_create in progress (or the process died inside it)
    created,
    failed,
};

struct Thread {
    std::uint32_t state; // a ThreadState, written by the creator
    std::int32_t tid;    // written by the creator once the thread exists; 0 when it could not tell
    std::uint64_t routine; // start routine's address, in the program's address space
    std::uint64_t arg;
    std::uint64_t handle; // the pthread_t, for naming the thread a join waits for
    std::uint64_t created;
    // Written by the thread itself.
    std::int32_t own_tid;
    std::int32_t creator; // the thread that called pthread_create, written by it
    std::uint64_t start; // 0 until it runs
    std::uint64_t end;   // 0 until it ends
    // What the start routine was handed, for naming a thread whose routine lies outside the
    // program (std::thread's, in the C++ library): the first `arg_length` bytes at `arg` (none
    // when it is not a pointer to readable memory), and, taking the first word there as a pointer
    // to a table of virtual functions, the function in its third slot, where a std::thread's
    // state keeps the function that runs the thread's callable (0 when unreadable). Written by the
    // creator before the thread starts.
    std::uint64_t run;
    std::uint32_t arg_length;
    std::uint32_t arg_padding;
    std::uint8_t arg_bytes[48];
};

// The counters that threads advance at once each have a cache line of their own.
struct Header {
    char magic[8];
    std::uint32_t event_capacity;
    std::uint32_t thread_capacity;
    std::uint32_t text_capacity;
    std::uint32_t attached; // set by the recorder once it has mapped this memory
    std::int32_t main_tid;
    std::uint32_t padding;
    std::uint64_t main_start; // the program's start: the time origin of the trace
    std::uint64_t main_end;   // when the main thread ended by pthread_exit; 0 otherwise
    std::uint64_t load_bias;  // where the executable's addresses were moved to (position independent)
    std::uint64_t main_handle; // the main thread's pthread_t
    alignas(64) std::uint32_t event_count; // slots handed out (may run past capacity by a few)
    alignas(64) std::uint32_t thread_count;
    alignas(64) std::uint32_t text_used;
    alignas(64) std::uint32_t dropped; // events that were not kept
    std::uint32_t execs_followed;      // programs that the process exec'd and the recorder came into
    std::uint64_t first_dropped;       // when the first event was dropped: recording stopped there
    alignas(64) char executable[4096]; // the traced executable's path, as /proc/self/exe names it
};

struct Layout {
    static constexpr std::size_t threads = (sizeof(Header) + 63) / 64 * 64;
    static constexpr std::size_t events = threads + sizeof(Thread) * thread_capacity;
    static constexpr std::size_t text = events + sizeof(Event) * event_capacity;
    static constexpr std::size_t size = text + text_capacity;
};

static_assert(sizeof(Event) == 32);
static_assert(sizeof(Thread) == 128);
static_assert(Layout::events % 8 == 0 && Layout::text % 8 == 0);

} // namespace trace_buffer

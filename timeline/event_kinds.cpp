// How the recorder's kinds of event read in the model: the span, mark and object each stands for.
#include "steps.h"

#include <cstring>
#include <utility>

namespace timeline {

namespace tb = trace_buffer;

Mark mark_of(MarkKind kind, double time, std::string text) {
    Mark mark;
    mark.kind = kind;
    mark.time = time;
    mark.text = std::move(text);
    return mark;
}

// Gives nullopt for a kind that stands for no span, such as post or signal. Both waits on a
// read-write lock fold into rwlock_wait, so a caller that must tell a read wait from a write wait
// has to look at the recorded kind, as find_holders does.
std::optional<Kind> span_kind(tb::Kind kind) {
    switch (kind) {
    case tb::Kind::sleep: return Kind::sleep;
    case tb::Kind::lock_wait: return Kind::lock_wait;
    case tb::Kind::lock_held: return Kind::lock_held;
    case tb::Kind::semaphore_wait: return Kind::semaphore_wait;
    case tb::Kind::join_wait: return Kind::join_wait;
    case tb::Kind::condition_wait: return Kind::condition_wait;
    case tb::Kind::read_wait:
    case tb::Kind::write_wait: return Kind::rwlock_wait;
    case tb::Kind::read_held: return Kind::read_held;
    case tb::Kind::write_held: return Kind::write_held;
    case tb::Kind::barrier_wait: return Kind::barrier_wait;
    case tb::Kind::spin_held: return Kind::spin_held;
    case tb::Kind::futex_wait: return Kind::futex_wait;
    case tb::Kind::child_wait: return Kind::child_wait;
    default: return std::nullopt;
    }
}

// Shares no kind with span_kind: a recorded kind gives a span or a wake mark, not both.
std::optional<MarkKind> wake_kind(tb::Kind kind) {
    switch (kind) {
    case tb::Kind::post: return MarkKind::post;
    case tb::Kind::signal: return MarkKind::signal;
    case tb::Kind::broadcast: return MarkKind::broadcast;
    case tb::Kind::futex_wake: return MarkKind::futex_wake;
    default: return std::nullopt;
    }
}

// Waits, holds and wakes on one sort of object map to the same value. Kinds that concern no such
// object, such as sleep, join_wait and child_wait, give nullopt.
std::optional<ObjectKind> object_kind(tb::Kind kind) {
    switch (kind) {
    case tb::Kind::lock_wait:
    case tb::Kind::lock_held: return ObjectKind::mutex;
    case tb::Kind::semaphore_wait:
    case tb::Kind::post: return ObjectKind::semaphore;
    case tb::Kind::condition_wait:
    case tb::Kind::signal:
    case tb::Kind::broadcast: return ObjectKind::condition;
    case tb::Kind::read_wait:
    case tb::Kind::write_wait:
    case tb::Kind::read_held:
    case tb::Kind::write_held: return ObjectKind::rwlock;
    case tb::Kind::barrier_wait: return ObjectKind::barrier;
    case tb::Kind::spin_held: return ObjectKind::spin_lock;
    case tb::Kind::futex_wait:
    case tb::Kind::futex_wake: return ObjectKind::futex;
    default: return std::nullopt;
    }
}

// The detail comes from memory the traced program can overwrite, so a number matching none of the
// cases reads as none.
Outcome outcome_of(tb::Kind kind, std::uint16_t detail) {
    switch (static_cast<tb::Outcome>(detail)) {
    case tb::Outcome::got:
        // The same recorded result reads differently by kind: a lock was acquired, while a
        // semaphore or condition wait was woken.
        return kind == tb::Kind::lock_wait || kind == tb::Kind::read_wait || kind == tb::Kind::write_wait
                   ? Outcome::acquired
                   : Outcome::woken;
    case tb::Outcome::timed_out: return Outcome::timed_out;
    case tb::Outcome::failed: return Outcome::failed;
    default: return Outcome::none;
    }
}

// Which child a child wait waits for, from the pid as waitpid takes it.
std::string child_of(std::int64_t pid) {
    if (pid > 0) {
        return "pid " + std::to_string(pid);
    }
    // Tested ahead of the last return, where a negative pid names a process group: -1 gives "any
    // child", but -4321 gives "any child in group 4321".
    if (pid == -1) {
        return "any child";
    }
    return pid == 0 ? "any child in its group" : "any child in group " + std::to_string(-pid);
}

std::string signal_name(int number) {
    // sigabbrev_np leaves out the prefix and returns null for a number it has no name for: 9 gives
    // "SIGKILL", the real-time signal 34 gives "signal 34".
    if (const char *abbreviation = sigabbrev_np(number)) {
        return std::string("SIG") + abbreviation;
    }
    return "signal " + std::to_string(number);
}

} // namespace timeline

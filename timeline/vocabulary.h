// The words every part of timeline shares: the kinds of span, mark, object and wake-up, with their
// names in the trace (PREFIX.json), their colours, legend words and glyphs; the trace's argument
// keys; how a timed wait ended. The analysis, the trace's writer and reader, the SVG, the text
// view and the page (which gets the tables inlined in its model) take them from here, and nowhere
// else spells them. FORMAT.md documents the trace that uses them.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace timeline {

// ---------------------------------------------------------------------------------------------
// Spans: what a thread was doing from one moment to another.

enum class Kind {
    thread,
    off_cpu,
    sleep,
    join_wait,
    condition_wait,
    semaphore_wait,
    lock_wait,
    rwlock_wait,
    barrier_wait,
    futex_wait,
    child_wait,
    lock_held,
    read_held,
    write_held,
    spin_held,
    other
};

struct KindStyle {
    Kind kind;
    const char *name;   // the span's name in the trace
    const char *css;    // its class in the SVG
    const char *colour;
    const char *legend; // the legend's words for it
    char glyph;         // its character in the text drawing
};

// In the SVG's drawing order (later kinds on top), which is also the legend's order.
// The colours are from the Okabe-Ito and Paul Tol palettes, told apart with any colour vision;
// the held locks, drawn as a band along the bottom of the lane, are told apart from each other
// there: the exclusive ones dark, a read lock, which others share, lighter.
inline constexpr std::array<KindStyle, 16> kind_styles{{
    {Kind::thread, "thread", "thread", "#c5cad3", "alive (running or ready)", '='},
    {Kind::off_cpu, "off CPU, not recorded", "off-cpu", "#ddcc77", "off CPU, not recorded", '.'},
    {Kind::sleep, "sleep", "sleep", "#56b4e9", "sleep", 'z'},
    {Kind::join_wait, "join wait", "join-wait", "#e69f00", "join wait", 'J'},
    {Kind::condition_wait, "condition wait", "condition-wait", "#cc79a7", "condition wait", 'C'},
    {Kind::semaphore_wait, "semaphore wait", "semaphore-wait", "#009e73", "semaphore wait", 'S'},
    {Kind::lock_wait, "lock wait", "lock-wait", "#d55e00", "lock wait", 'L'},
    {Kind::rwlock_wait, "rwlock wait", "rwlock-wait", "#882255", "rwlock wait", 'R'},
    {Kind::barrier_wait, "barrier wait", "barrier-wait", "#f0e442", "barrier wait", 'B'},
    {Kind::futex_wait, "futex wait", "futex-wait", "#0072b2", "futex wait", 'F'},
    {Kind::child_wait, "child wait", "child-wait", "#999933", "child wait", 'W'},
    {Kind::lock_held, "lock held", "lock-held", "#332288", "lock held", '#'},
    {Kind::read_held, "read held", "read-held", "#cc6677", "read held", 'r'},
    {Kind::write_held, "write held", "write-held", "#661100", "write held", 'w'},
    {Kind::spin_held, "spin held", "spin-held", "#000000", "spin held", '%'},
    {Kind::other, "other", "other", "#777777", "other", '?'},
}};

constexpr const KindStyle &style(Kind kind) { return kind_styles[static_cast<std::size_t>(kind)]; }

// The kind whose trace name is `name`; `other` for a name this table does not hold.
constexpr Kind kind_named(std::string_view name) {
    for (const KindStyle &s : kind_styles) {
        if (s.kind != Kind::other && name == s.name) {
            return s.kind;
        }
    }
    return Kind::other;
}

// The kinds of a lock held, rather than of a wait: drawn as a band along the lane's bottom.
constexpr bool is_held(Kind kind) {
    return kind == Kind::lock_held || kind == Kind::read_held || kind == Kind::write_held || kind == Kind::spin_held;
}

// The kinds in which the thread is blocked (not running): every wait and the sleep.
constexpr bool is_wait(Kind kind) {
    return kind != Kind::thread && kind != Kind::off_cpu && kind != Kind::other && !is_held(kind);
}

// ---------------------------------------------------------------------------------------------
// Marks: what a thread did at one moment.

enum class MarkKind { output, post, signal, broadcast, futex_wake, exec, fork, crash };

struct MarkStyle {
    MarkKind kind;
    const char *name;   // the instant's name in the trace
    const char *colour; // its colour in the SVG and the page
    const char *legend;
    char glyph;         // its character in the text drawing
};

inline constexpr std::array<MarkStyle, 8> mark_styles{{
    {MarkKind::output, "output", "#222222", "output line (hover)", '*'},
    {MarkKind::post, "post", "#555555", "post, signal or wake", '^'},
    {MarkKind::signal, "signal", "#555555", "post, signal or wake", '^'},
    {MarkKind::broadcast, "broadcast", "#555555", "post, signal or wake", '^'},
    {MarkKind::futex_wake, "futex wake", "#555555", "post, signal or wake", '^'},
    {MarkKind::exec, "exec", "#222222", "exec", 'X'},
    {MarkKind::fork, "fork", "#222222", "fork (not traced)", 'f'},
    {MarkKind::crash, "crash", "#c00000", "crashed", '!'},
}};

constexpr const MarkStyle &style(MarkKind kind) { return mark_styles[static_cast<std::size_t>(kind)]; }

// The instants that can end another thread's wait.
constexpr bool is_wake(MarkKind kind) {
    return kind == MarkKind::post || kind == MarkKind::signal || kind == MarkKind::broadcast ||
           kind == MarkKind::futex_wake;
}

// A wake that found nobody waiting (a lost wake-up) is drawn in this colour, in every view.
inline constexpr const char *lost_wake_colour = "#d00000";

// What the drawings show besides the kinds and the marks, with the legend's words for each and,
// where the text drawing has one, its character.
namespace drawn {
inline constexpr const char *life = "thread start, end (hover)";
inline constexpr const char *unfinished = "hatched: still in that state when the process ended";
inline constexpr const char *never_ran = "created, never ran";
inline constexpr char never_ran_glyph = ':';
inline constexpr const char *lost_wake = "wake-up that found nobody waiting";
inline constexpr char lost_wake_glyph = 'x';
inline constexpr const char *woke = "woke (hover)";
inline constexpr const char *sleep_holding = "sleep holding a lock";
inline constexpr char sleep_holding_glyph = 'Z';
inline constexpr const char *cut_off = "still going at exit";
inline constexpr char cut_off_glyph = '>';
} // namespace drawn

// ---------------------------------------------------------------------------------------------
// Objects: what the spans and marks are about. Their names are also the trace's argument keys
// for the object's name ("mutex": "fork_mutex[1]").

enum class ObjectKind { mutex, rwlock, spin_lock, semaphore, condition, barrier, futex };

inline constexpr std::array<const char *, 7> object_words{"mutex",     "rwlock",    "spin lock", "semaphore",
                                                          "condition", "barrier",   "futex"};

constexpr const char *words(ObjectKind kind) { return object_words[static_cast<std::size_t>(kind)]; }

// ---------------------------------------------------------------------------------------------
// How a timed wait ended, and what ended a wait.

enum class Outcome { none, acquired, woken, timed_out, failed };
inline constexpr std::array<const char *, 5> outcome_words{"", "acquired", "woken", "timed out", "failed"};
constexpr const char *words(Outcome outcome) { return outcome_words[static_cast<std::size_t>(outcome)]; }

enum class Mode { none, read, write };
inline constexpr std::array<const char *, 3> mode_words{"", "read", "write"};
constexpr const char *words(Mode mode) { return mode_words[static_cast<std::size_t>(mode)]; }

// What a link's start was: "unlock of mutex", "end of child 3", "post to all_completed", ...
enum class LinkBy { unlock, end, post, signal, broadcast, futex_wake, arrival };
inline constexpr std::array<const char *, 7> link_words{"unlock of", "end of",       "post to", "signal of",
                                                        "broadcast of", "wake of", "arrival at"};
constexpr const char *words(LinkBy by) { return link_words[static_cast<std::size_t>(by)]; }

// The SVG's and the page's colour for the arrows of who woke whom.
inline constexpr const char *wake_colour = "#0072b2";

// The colours of what is not a kind or a mark, in the SVG and on the page (which sets them as its
// style's variables: --warning-colour, ...).
namespace colour {
inline constexpr const char *text = "#222222";
inline constexpr const char *quiet = "#666666";
inline constexpr const char *mark = "#111111";
inline constexpr const char *cut_off = "#555555";
inline constexpr const char *warning = "#b00020"; // a deadlock, a notice of what the trace cannot show
inline constexpr const char *stripe = "#f3f4f6";  // every other lane's background
inline constexpr const char *grid = "#dfe2e6";
inline constexpr const char *axis = "#888888";
inline constexpr const char *latest = "#fff3b0"; // the page's latest line written up to the cursor
} // namespace colour

// ---------------------------------------------------------------------------------------------
// The trace's argument keys (FORMAT.md), besides the object kinds' words above.

namespace key {
inline constexpr const char *address = "address";
inline constexpr const char *holder = "holder";         // who held a lock when the wait began, in words
inline constexpr const char *holder_tids = "holder_tids";
inline constexpr const char *mode = "mode";
inline constexpr const char *outcome = "outcome";
inline constexpr const char *thread = "thread";         // the thread a join waited for
inline constexpr const char *thread_tid = "thread_tid";
inline constexpr const char *had_ended = "had_ended";   // a join of a thread that had ended before it began
inline constexpr const char *child = "child";
inline constexpr const char *pid = "pid";
inline constexpr const char *on_cpu = "on_cpu";
inline constexpr const char *unfinished = "unfinished";
inline constexpr const char *recording_stopped = "recording_stopped";
inline constexpr const char *created_at = "created_at";
inline constexpr const char *created_by = "created_by";
inline constexpr const char *created_by_tid = "created_by_tid";
inline constexpr const char *never_ran = "never_ran";
inline constexpr const char *text = "text";
inline constexpr const char *program = "program";
inline constexpr const char *followed = "followed";
inline constexpr const char *woke = "woke";             // a futex wake's count, as the call returned it
inline constexpr const char *nobody_waiting = "nobody_waiting";
inline constexpr const char *signal = "signal";         // a crash's signal
// A link's flow events.
inline constexpr const char *waker = "waker";
inline constexpr const char *by = "by";
inline constexpr const char *woken = "woken";
inline constexpr const char *wait = "wait";
inline constexpr const char *waiters = "waiters";
inline constexpr const char *note = "note";
// Exact ends of a link: a wait's `woken_by` is the id of the flow that ended it, a wake's `links`
// the ids of the flows it started.
inline constexpr const char *woken_by = "woken_by";
inline constexpr const char *links = "links";
// A step of a deadlock's cycle, or a thread still waiting at the end: the thread (`thread`, `tid`),
// its wait (`wait`, its kind's name, and `since`, its start in µs), in words (`waits`), and the
// thread it waits on (`on`, `on_tid`). `ender` and `crashed` name a thread the same way.
inline constexpr const char *tid = "tid";
inline constexpr const char *since = "since";
inline constexpr const char *waits = "waits";
inline constexpr const char *on = "on";
inline constexpr const char *on_tid = "on_tid";
// otherData.
inline constexpr const char *exit = "exit";
inline constexpr const char *dropped_events = "dropped_events";
inline constexpr const char *timed_out = "timed_out";
inline constexpr const char *ended = "ended";
inline constexpr const char *ender = "ender";
inline constexpr const char *crashed = "crashed";
inline constexpr const char *deadlock = "deadlock";
inline constexpr const char *deadlock_cycles = "deadlock_cycles";
inline constexpr const char *blocked = "blocked";
inline constexpr const char *blocked_threads = "blocked_threads";
inline constexpr const char *ending = "ending";
inline constexpr const char *recording_stopped_at = "recording_stopped_at";
inline constexpr const char *run_end = "run_end";
inline constexpr const char *notices = "notices";
// The objects table, in the model's order, each as a span's args name it: {"mutex": name, "address": hex}.
inline constexpr const char *objects = "objects";
inline constexpr const char *cpu_sampling = "cpu_sampling";
inline constexpr const char *period_us = "period_us";
inline constexpr const char *longest_period_us = "longest_period_us";
inline constexpr const char *sweeps = "sweeps";
inline constexpr const char *sampler_cpu_us = "sampler_cpu_us";
inline constexpr const char *from_us = "from_us";
inline constexpr const char *to_us = "to_us";
} // namespace key

} // namespace timeline

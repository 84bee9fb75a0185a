// The run's model, read once from its trace (the document timeline writes to PREFIX.json), that
// every view draws: one lane per thread, in the trace's thread_sort_index order, holding the
// thread's spans, the lines it wrote and its semaphore posts, with times in seconds from the run's
// start; the links from what ended each wait to the wait's end; the deadlocks, the threads still
// waiting at the end and what the trace cannot show. Each kind of span has one colour, one legend
// entry and one character, the same in every view. A wait says what it was for, in the names the
// trace gives: the thread joined, the mutex or read-write lock (and who held it), the semaphore,
// the condition variable, the barrier, the futex or the child process.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace views {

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
    const char *legend; // the SVG legend's words for it
    char symbol;        // its character in the text drawing
};

// In the SVG's drawing order (later kinds on top), which is also the legend's order.
// The colours are from the Okabe-Ito and Paul Tol palettes, told apart with any colour vision;
// the held locks, drawn as a band along the bottom of the lane, are told apart from each other
// there: the exclusive ones dark, a read lock, which others share, lighter.
constexpr std::array<KindStyle, 16> kind_styles{{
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
    {Kind::other, "", "other", "#777777", "other", '?'},
}};

inline const KindStyle &style(Kind kind) { return kind_styles[static_cast<std::size_t>(kind)]; }

// The kinds of a lock held, rather than of a wait: drawn as a band along the lane's bottom.
inline bool is_held(Kind kind) {
    return kind == Kind::lock_held || kind == Kind::read_held || kind == Kind::write_held || kind == Kind::spin_held;
}

Kind kind_named(std::string_view name);

struct Span {
    Kind kind;
    std::string name;
    double start; // seconds
    double end;
    bool unfinished;
    std::string object; // what it waited for or held: "child 9", "mutex, held by child 2"; may be empty
    std::string origin; // a thread's: "created by main at 1.20 ms"; may be empty
    std::string about;  // the object alone: the mutex, semaphore, ... or the thread joined; may be empty
    std::string holder; // a lock wait's: who held the lock when the wait began; may be empty
    std::string outcome; // a timed wait's: "acquired", "woken", "timed out"; may be empty
    std::optional<std::size_t> woken_by; // the link (index into Run::links) that ended the wait
};


// A span's short label: "join child 9", "mutex, held by child 2", "all_completed", "table to
// write, held by 3 readers", "pid 1234"; empty for a kind that waits for nothing in particular.
inline std::string label_of(const Span &span) {
    if (span.object.empty()) {
        return "";
    }
    return span.kind == Kind::join_wait ? "join " + span.object : span.object;
}

struct Mark {
    double time;
    std::string text;
    std::string about; // a post's semaphore; may be empty
};

struct Lane {
    std::string pid;
    std::string name;
    std::string tid; // as the trace gives it, for a thread that has no name
    std::optional<double> sort_index;
    std::vector<Span> spans;
    std::vector<Mark> outputs;
    std::vector<Mark> posts;
    std::vector<Mark> execs; // the program it went on as

    bool cut_off() const {
        return std::any_of(spans.begin(), spans.end(), [](const Span &s) { return s.unfinished; });
    }
};

// A flow event's two ends: what ended a wait, and the end of the wait.
struct Link {
    std::string from_pid, from_tid, to_pid, to_tid;
    double from = -1; // seconds; negative until that end is read
    double to = -1;
    std::string title;
    bool certain = true;
    std::size_t from_lane = 0; // indices into Run::lanes, once the lanes are in order
    std::size_t to_lane = 0;
};

// One step of a deadlock's cycle: a thread, what it waits for, and the thread it waits on, which
// is the next step's.
struct CycleStep {
    std::size_t lane;
    std::string waits; // "waits for mutex_b", "waits to join joiner 1"
    std::size_t on;    // a lane
};

struct Run {
    std::string program;
    std::string exit;
    double dropped = 0;
    bool sampled = false; // timeline sampled the threads' CPU time: off-CPU stretches would show
    double end = 0; // seconds from the start to the last thing recorded
    std::vector<Lane> lanes;
    std::vector<Link> links;
    std::vector<std::string> deadlocks; // one sentence a cycle of waits
    std::vector<std::vector<CycleStep>> cycles; // the same cycles, step by step, where the trace has them
    std::vector<std::string> blocked;   // "reader waits for semaphore #1"
    std::vector<std::string> notices;   // what the trace cannot show, and why
    std::optional<double> stopped;      // seconds: where recording stopped, when it stopped early

    bool has(Kind kind) const {
        return std::any_of(lanes.begin(), lanes.end(), [kind](const Lane &lane) {
            return std::any_of(lane.spans.begin(), lane.spans.end(), [kind](const Span &s) { return s.kind == kind; });
        });
    }
    bool has_unfinished() const {
        return std::any_of(lanes.begin(), lanes.end(), [](const Lane &lane) { return lane.cut_off(); });
    }
    bool has_outputs() const {
        return std::any_of(lanes.begin(), lanes.end(), [](const Lane &lane) { return !lane.outputs.empty(); });
    }
    bool has_posts() const {
        return std::any_of(lanes.begin(), lanes.end(), [](const Lane &lane) { return !lane.posts.empty(); });
    }
};

// The length of time that a drawing spans: the run's, but at least the trace's unit (1 µs), so
// that an empty or odd trace still has an axis.
inline double drawn_length(const Run &run) { return std::max(run.end, 1e-6); }

// Reads a trace (the document timeline writes to PREFIX.json). The trace may come from elsewhere
// or from an older timeline: a field that is missing or of the wrong type is treated as absent.
Run read_run(const nlohmann::json &trace);

} // namespace views

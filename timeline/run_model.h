// The run's model: everything timeline knows of one run, worked out once, either from the
// recording (analysis.h) or from a saved trace (trace_json.h), and drawn by every view (the SVG,
// the text view, the page and the trace itself). It holds facts, not sentences: who, what, when
// and which; the words a view shows are made from it by words.h. Times are seconds from the run's
// start. A link is drawn only where the recording proves it: its two ends are exact (the mark or
// the span's end that woke, and the wait it ended), never guessed after the fact.
#pragma once

#include "vocabulary.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace timeline {

// A mutex, read-write lock, spin lock, semaphore, condition variable, barrier or futex.
struct Object {
    ObjectKind kind;
    std::string name;          // "mutex", "fork_mutex[1]", "slots[2]+8", "semaphore #1"
    std::uint64_t address = 0; // in the traced program
};

struct Span {
    Kind kind = Kind::other;
    double start = 0;
    double end = 0;
    bool unfinished = false; // still so when the process ended
    bool stopped = false;    // cut where recording stopped: what came after is not known
    std::optional<std::size_t> object;   // into Run::objects
    std::optional<std::size_t> thread;   // a join wait's: the lane of the thread joined
    std::string thread_name;             // a join of a thread without a lane: its name, if known
    bool had_ended = false;              // a join of a thread that had ended before it began
    std::vector<std::size_t> holders;    // a lock wait's: the lanes that held the lock as it began
    Mode mode = Mode::none;              // a read-write lock wait's
    Outcome outcome = Outcome::none;     // a wait that could time out or fail: how it ended
    std::optional<std::size_t> woken_by; // into Run::links: what ended the wait
    std::string child;                   // a child wait's: "pid 1234", "any child"
    std::int64_t pid = 0;                // and the pid, when it names one
    double on_cpu = 0;                   // an off-CPU span's share of its time on a CPU, 0 to 1
    std::string name;                    // a span of a kind this version does not know: its name
};

struct Mark {
    MarkKind kind = MarkKind::output;
    double time = 0;
    std::string text;                  // an output's line, an exec's program, a crash's signal name
    std::optional<std::size_t> object; // a wake's object, into Run::objects
    std::vector<std::size_t> woke;     // a wake's links, into Run::links
    bool nobody_waiting = false;       // a wake made while no thread waited: it woke nobody
    std::uint32_t count = 0;           // a futex wake's count of waiters woken; a fork's child pid
    bool followed = false;             // an exec the trace followed into the new program

    // A wake-up that found nobody waiting and left nothing behind: a signal, a broadcast or a
    // futex wake. A post that found nobody waiting is not lost: the semaphore's count keeps it.
    bool lost() const { return nobody_waiting && kind != MarkKind::post; }
};

struct Lane {
    std::string pid;                      // as the trace gives them
    std::string tid;
    std::string name;                     // "main", "child 3", "worker", or the name it was given
    std::optional<double> created;        // when pthread_create made it
    std::optional<std::size_t> creator;   // which lane made it
    bool ran = true;                      // false: created, and never ran before the process ended
    std::vector<Span> spans;              // by start; the `thread` span, when it ran, among them
    std::vector<Mark> outputs;            // by time
    std::vector<Mark> wakes;              // posts, signals, broadcasts and futex wakes, by time
    std::vector<Mark> others;             // execs, forks and a crash, by time

    bool cut_off() const {
        return std::any_of(spans.begin(), spans.end(), [](const Span &s) { return s.unfinished; });
    }
};

// What ended a wait: a mark (a wake), the end of a hold (an unlock), the end of a thread or the
// start of a barrier wait (the last arrival); and the wait it ended.
struct Link {
    LinkBy by = LinkBy::end;
    std::size_t from_lane = 0;
    double from = 0;
    std::size_t to_lane = 0;
    std::size_t to_span = 0; // into the waiting lane's spans
    double to = 0;           // that span's end
    std::optional<std::size_t> object; // the mutex, semaphore, ... it was about; none for a thread's end
    std::size_t waiters = 1; // more than 1: the wake ended one of that many waits, the trace cannot tell which
    bool certain() const { return waiters <= 1; }
};

// One step of a deadlock's cycle: a thread, the wait it is stuck in, and the thread it waits on,
// which is the next step's.
struct CycleStep {
    std::size_t lane;
    std::size_t span;
    std::size_t on;
};

// A thread still waiting when the run ended, outside any cycle.
struct Blocked {
    std::size_t lane;
    std::size_t span;
    std::optional<std::size_t> on; // the thread it waits for, when one can say
};

// How the process ended, and what its end cut off.
enum class Ender { returned, exit_call, last_thread, signal, unknown };
// Its words in the trace's otherData ("ended").
inline constexpr std::array<const char *, 5> ender_words{"returned", "exit", "last thread", "signal", "unknown"};
constexpr const char *words(Ender ender) { return ender_words[static_cast<std::size_t>(ender)]; }

struct Run {
    std::string program;  // the command, as one string
    std::string exit;     // "status 0", "signal 11", "signal 15 (timed out)"
    Ender ended = Ender::unknown;
    std::optional<std::size_t> ender;  // the lane that returned from main or called exit
    std::optional<std::size_t> crashed; // the lane that a fatal signal struck, when the recorder saw it
    std::uint64_t dropped = 0;          // events not kept, past the cap
    bool sampled = false;               // CPU time was sampled: off-CPU stretches would show
    double end = 0;                     // seconds from the start to the run's end
    std::optional<double> stopped;      // where recording stopped, when it stopped early
    std::vector<Lane> lanes;            // in drawing order: main first
    std::vector<Object> objects;
    std::vector<Link> links;            // by the time of the end they point to
    std::vector<std::vector<CycleStep>> cycles;
    std::vector<Blocked> blocked;
    std::vector<std::string> notices;   // what the trace cannot show, and why, as sentences
    // The CPU sampling, for the trace's otherData: period and longest gap, in µs; sweeps; the
    // sampler's own CPU time; the span sampled.
    struct Sampling {
        double period_us = 0, longest_period_us = 0, sampler_cpu_us = 0, from_us = 0, to_us = 0;
        std::uint64_t sweeps = 0;
    };
    std::optional<Sampling> sampling;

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
    bool has_wakes() const {
        return std::any_of(lanes.begin(), lanes.end(), [](const Lane &lane) { return !lane.wakes.empty(); });
    }
    const Object *object_of(const std::optional<std::size_t> &index) const {
        return index && *index < objects.size() ? &objects[*index] : nullptr;
    }
    const Span &span_of(const Link &link) const { return lanes[link.to_lane].spans[link.to_span]; }
};

// The length of time that a drawing spans: the run's, but at least 1 µs, so that an empty or odd
// trace still has an axis.
inline double drawn_length(const Run &run) { return std::max(run.end, 1e-6); }

} // namespace timeline

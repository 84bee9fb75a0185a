// What the steps of the analysis (analysis.h) share: the recording, the model being filled, and
// each recorded event placed in it: on which lane, as which span or mark.
#pragma once

#include "analysis.h"
#include "cpu_samples.h"
#include "decode.h"
#include "elf_symbols.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

namespace timeline {

class Holds;

inline constexpr std::size_t none = std::numeric_limits<std::size_t>::max();

// A recorded span or mark, with the times kept in nanoseconds for the searches.
struct Placed {
    trace_buffer::Event e;
    trace_buffer::Kind kind;
    std::size_t lane = 0;
    std::uint64_t key = 0;       // its object's address, kept apart from a later program's after an exec
    bool open = false;           // drawn unfinished: open when the process ended, not cut by an exec or the stop
    std::uint64_t end = 0;       // its end as drawn: cut at the stop or the exec, or the run's end
    std::size_t span = none;     // into its lane's spans, once they are sorted
    std::size_t mark = none;     // into its lane's wakes, once they are sorted
};

struct Analysis {
    const Recording &rec;
    const RunSummary &summary;
    Run run;
    ElfSymbols symbols;
    std::uint64_t image_start = 0; // the last exec that the recorder followed; 0 for none
    std::uint64_t stop = 0;        // where recording stopped, when it stopped early; 0 otherwise
    std::unordered_map<pid_t, std::size_t> lane_of; // by tid
    std::vector<std::size_t> thread_lane;            // each of rec.threads' lanes
    std::vector<Placed> spans;                       // every wait, hold and sleep
    std::vector<Placed> wakes;                       // posts, signals, broadcasts and futex wakes
    std::vector<std::optional<Interval>> lives;      // each lane's thread span, as drawn

    double seconds(std::uint64_t ns) const {
        return ns > rec.origin ? static_cast<double>(ns - rec.origin) / 1e9 : 0.0;
    }
};

// What a recorded kind of event stands for in the model; none for a kind that is not one.
std::optional<Kind> span_kind(trace_buffer::Kind kind);
std::optional<MarkKind> wake_kind(trace_buffer::Kind kind);
std::optional<ObjectKind> object_kind(trace_buffer::Kind kind);
Outcome outcome_of(trace_buffer::Kind kind, std::uint16_t detail);
// Which child a child wait waits for, from the pid as waitpid takes it: "pid 12", "any child".
std::string child_of(std::int64_t pid);
// "SIGSEGV"; "signal 70" for a number without a name.
std::string signal_name(int number);
Mark mark_of(MarkKind kind, double time, std::string text = "");

// The steps, in the order analysis.cpp takes them.
// Lanes for main, the threads pthread_create started and any other that left an event; named.
void name_lanes(Analysis &a);
// The holders of each lock wait as it began (Span::holders).
void find_holders(Analysis &a, const Holds &holds);
// What ended each wait (Run::links, Span::woken_by, Mark::woke), and the wakes that woke nobody.
void link_waits(Analysis &a, const Holds &holds);
// The threads still waiting at the end, and the cycles among them.
void find_blocked(Analysis &a, const Holds &holds);
// The stretches off the CPU outside the recorded waits, as spans, before the spans are sorted.
void add_off_cpu(Analysis &a, const CpuSamples *cpu);
// Whether `cpu` spans enough of the run to tell anything.
bool sampled_long_enough(const Analysis &a, const CpuSamples &cpu);

} // namespace timeline

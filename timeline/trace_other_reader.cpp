// What a trace's otherData says of the run: how it ended, the deadlocks' cycles and the threads
// still waiting, where recording stopped, the notices and the CPU sampling.
#include "trace_reading.h"

#include <algorithm>

namespace timeline::reading {
namespace {

// The wait a step names by its kind and start; in an older trace, which does not, the last wait of
// the thread still unfinished, or else its last wait.
std::optional<std::size_t> wait_in(const Lane &lane, const json &step) {
    // The spans must already be sorted by start, as the binary search below relies on it.
    const auto &spans = lane.spans;
    const auto name = string_field(step, key::wait);
    if (const auto since = number_field(step, key::since)) {
        // Compared with == below: the span's start went through the same seconds(), so equal
        // numbers in the trace give equal doubles.
        const double start = seconds(*since);
        const auto first =
            std::lower_bound(spans.begin(), spans.end(), start, [](const Span &s, double t) { return s.start < t; });
        for (auto it = first; it != spans.end() && it->start == start; ++it) {
            // Spans that start together are told apart by name; a step without a name takes the
            // first of them.
            if (!name || *name == name_of(*it)) {
                return static_cast<std::size_t>(it - spans.begin());
            }
        }
    }
    // Reached also when `since` matches no span. Going backwards, the first unfinished wait
    // returns at once, while value_or keeps the first wait met, which is the latest. With waits at
    // 2, 5 and 8, the result is 5 if only that one is unfinished, and 8 if none is.
    std::optional<std::size_t> last;
    for (std::size_t s = spans.size(); s-- > 0;) {
        if (is_wait(spans[s].kind)) {
            if (spans[s].unfinished) {
                return s;
            }
            last = last.value_or(s);
        }
    }
    return last;
}

// Turns each step into lane, span and the lane waited on. A step where one of the three cannot be
// found discards its whole cycle, so the indices in run.cycles are ones that were looked up.
void read_cycles(const json &other, const LaneNames &lanes, Run &run) {
    for (const json &steps : array_field(other, key::deadlock_cycles)) {
        std::vector<CycleStep> cycle;
        for (const json &step : steps.is_array() ? steps : json::array()) {
            const auto lane = lanes.thread_in(step);
            const auto on = lanes.find(step, key::on_tid, key::on);
            const auto span = lane ? wait_in(run.lanes[*lane], step) : std::nullopt;
            if (!lane || !on || !span) {
                cycle.clear();
                break; // a cycle is whole, or not at all
            }
            cycle.push_back({*lane, *span, *on});
        }
        if (!cycle.empty()) {
            run.cycles.push_back(std::move(cycle));
        }
    }
}

void read_blocked(const json &other, const LaneNames &lanes, Run &run) {
    // The key's presence alone selects the newer form: even an empty list is an answer, and the
    // guess from unfinished waits further down is then not made.
    if (field(other, key::blocked_threads) != nullptr) {
        for (const json &step : array_field(other, key::blocked_threads)) {
            const auto lane = lanes.thread_in(step);
            const auto span = lane ? wait_in(run.lanes[*lane], step) : std::nullopt;
            if (lane && span) {
                // Unlike in a cycle, the thread waited on may be unknown here; the entry is kept
                // without it.
                run.blocked.push_back({*lane, *span, lanes.find(step, key::on_tid, key::on)});
            }
        }
        return;
    }
    if (array_field(other, key::blocked).empty()) {
        return;
    }
    // An older trace, with the sentences only: the threads outside any cycle still in a wait.
    std::vector<bool> in_cycle(run.lanes.size(), false);
    // Needs run.cycles filled in, so read_cycles has to run before this.
    for (const auto &cycle : run.cycles) {
        for (const CycleStep &step : cycle) {
            in_cycle[step.lane] = true;
        }
    }
    for (std::size_t lane = 0; lane < run.lanes.size(); ++lane) {
        // An empty step names neither kind nor start, which sends wait_in straight to its
        // fallback. That may give a finished wait, hence the test of `unfinished` next.
        const auto span = in_cycle[lane] ? std::nullopt : wait_in(run.lanes[lane], json::object());
        if (span && run.lanes[lane].spans[*span].unfinished) {
            const Span &wait = run.lanes[lane].spans[*span];
            // A single holder is the thread waited on. With none or several there is no one holder
            // to name, and the wait's own thread, if it has one, is used.
            run.blocked.push_back({lane, *span, wait.holders.size() == 1 ? wait.holders.front() : wait.thread});
        }
    }
}

void read_sampling(const json &other, Run &run) {
    const json *sampling = field(other, key::cpu_sampling);
    // An empty object still means that sampling was on, only without figures: other_data_of writes
    // it so, and `sampled` without `sampling` keeps the difference.
    run.sampled = sampling != nullptr && sampling->is_object();
    if (run.sampled && !sampling->empty()) {
        const auto value = [&](const char *name) { return number_field(*sampling, name).value_or(0); };
        run.sampling = Run::Sampling{.period_us = value(key::period_us),
                                     .longest_period_us = value(key::longest_period_us),
                                     .sampler_cpu_us = value(key::sampler_cpu_us),
                                     .from_us = value(key::from_us),
                                     .to_us = value(key::to_us),
                                     .sweeps = whole<std::uint64_t>(value(key::sweeps))};
    }
}

} // namespace

// Runs after the lanes have their sorted spans, since steps are matched to spans by index. Within
// it, cycles come before blocked threads, and the dropped count before the notices, because the
// later step reads what the earlier one stored. `process_name` and `latest` stand in for a missing
// program and run end.
void read_other(const json &other, const LaneNames &lanes, const std::string &process_name, double latest, Run &run) {
    run.program = string_field(other, key::program).value_or(process_name);
    run.exit = string_field(other, key::exit).value_or("");
    run.ended = named<Ender>(ender_words, string_field(other, key::ended)).value_or(Ender::unknown);
    if (const json *ender = field(other, key::ender)) {
        run.ender = lanes.thread_in(*ender);
    }
    if (const json *crashed = field(other, key::crashed)) {
        run.crashed = lanes.thread_in(*crashed);
    }
    run.dropped = whole<std::uint64_t>(number_field(other, key::dropped_events).value_or(0));
    read_cycles(other, lanes, run);
    read_blocked(other, lanes, run);
    if (const auto stopped = number_field(other, key::recording_stopped_at)) {
        run.stopped = seconds(*stopped);
    }
    const auto end = number_field(other, key::run_end);
    run.end = end ? seconds(*end) : latest;
    for (const json &notice : array_field(other, key::notices)) {
        if (notice.is_string()) {
            run.notices.push_back(notice.get<std::string>());
        }
    }
    if (run.notices.empty() && run.dropped > 0) { // a trace from before notices were written
        run.notices.push_back(std::to_string(run.dropped) + " events were dropped: the picture is incomplete");
    }
    read_sampling(other, run);
}

} // namespace timeline::reading

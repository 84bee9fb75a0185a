// The trace's otherData (FORMAT.md): the command and how it ended, what the end cut off, the
// deadlocks' cycles and the threads still waiting, in sentences and as steps that lead back to
// their waits; where recording stopped; the notices and the CPU sampling. And how the trace
// writes times, ids and addresses.
#include "trace_writing.h"

#include "words.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace timeline::writing {

std::int64_t nanoseconds(double seconds) {
    const double ns = std::round(seconds * 1e9);
    if (!(ns > 0)) {
        return 0; // negative, or not a number
    }
    return ns < 9e18 ? static_cast<std::int64_t>(ns) : std::int64_t{9'000'000'000'000'000'000};
}

std::string hex(std::uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

json id_value(const std::string &id) {
    std::int64_t value = 0;
    const char *end = id.data() + id.size();
    const auto [stop, error] = std::from_chars(id.data(), end, value);
    if (error == std::errc() && stop == end && std::to_string(value) == id) {
        return value;
    }
    return id;
}

json lane_ref(const Lane &lane) { return json{{key::thread, lane.name}, {key::tid, id_value(lane.tid)}}; }

namespace {

const Lane *lane_at(const Run &run, const std::optional<std::size_t> &index) {
    return index && *index < run.lanes.size() ? &run.lanes[*index] : nullptr;
}

// A thread stuck in a wait: who, which wait (its kind and start, to find it again), in words,
// and the thread it waits on.
json step(const Run &run, std::size_t lane, std::size_t span, const std::optional<std::size_t> &on) {
    json result = lane_ref(run.lanes[lane]);
    if (lane < run.lanes.size() && span < run.lanes[lane].spans.size()) {
        const Span &wait = run.lanes[lane].spans[span];
        result[key::wait] = span_name(wait);
        result[key::since] = trace_time(wait.start);
        result[key::waits] = waits_clause(run, wait);
    }
    if (const Lane *other = lane_at(run, on)) {
        result[key::on] = other->name;
        result[key::on_tid] = id_value(other->tid);
    }
    return result;
}

} // namespace

json other_data_of(const Run &run) {
    json other = {{key::program, run.program}, {key::exit, run.exit}, {key::dropped_events, run.dropped}};
    if (run.exit.ends_with("(timed out)")) {
        other[key::timed_out] = true;
    }
    other[key::ended] = words(run.ended);
    if (lane_at(run, run.ender) != nullptr) {
        other[key::ender] = lane_ref(run.lanes[*run.ender]);
    }
    if (lane_at(run, run.crashed) != nullptr) {
        other[key::crashed] = lane_ref(run.lanes[*run.crashed]);
    }
    if (!run.cycles.empty()) {
        other[key::deadlock] = deadlock_sentences(run);
        json cycles = json::array();
        for (const auto &cycle : run.cycles) {
            json steps = json::array();
            for (const CycleStep &s : cycle) {
                if (s.lane < run.lanes.size()) {
                    steps.push_back(step(run, s.lane, s.span, s.on));
                }
            }
            cycles.push_back(std::move(steps));
        }
        other[key::deadlock_cycles] = std::move(cycles);
    }
    if (!run.blocked.empty()) {
        other[key::blocked] = blocked_sentences(run);
        json threads = json::array();
        for (const Blocked &b : run.blocked) {
            if (b.lane < run.lanes.size()) {
                threads.push_back(step(run, b.lane, b.span, b.on));
            }
        }
        other[key::blocked_threads] = std::move(threads);
    }
    if (const auto ending = ending_sentences(run); !ending.empty()) {
        other[key::ending] = ending;
    }
    if (run.stopped) {
        other[key::recording_stopped_at] = trace_time(*run.stopped);
    }
    other[key::run_end] = trace_time(run.end);
    if (!run.notices.empty()) {
        other[key::notices] = run.notices;
    }
    // The table in the model's order, which the views number objects by; the events alone would
    // give the order in which they first name them.
    if (!run.objects.empty()) {
        json objects = json::array();
        for (const Object &object : run.objects) {
            objects.push_back({{words(object.kind), object.name}, {key::address, hex(object.address)}});
        }
        other[key::objects] = std::move(objects);
    }
    if (run.sampling) {
        const Run::Sampling &s = *run.sampling;
        other[key::cpu_sampling] = {{key::period_us, s.period_us},     {key::longest_period_us, s.longest_period_us},
                                    {key::sweeps, s.sweeps},           {key::sampler_cpu_us, s.sampler_cpu_us},
                                    {key::from_us, s.from_us},         {key::to_us, s.to_us}};
    } else if (run.sampled) {
        other[key::cpu_sampling] = json::object();
    }
    return other;
}

} // namespace timeline::writing

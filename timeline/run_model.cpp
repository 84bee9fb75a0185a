// Reads the trace into the run's model (run_model.h).
#include "run_model.h"

#include "units.h"

#include <cmath>
#include <map>
#include <utility>

using nlohmann::json;

namespace views {

// Looks the name up in kind_styles by exact match. A name that no entry has falls through to
// Kind::other, so an unknown span is kept and not rejected.
Kind kind_named(std::string_view name) {
    for (const KindStyle &s : kind_styles) {
        if (s.kind != Kind::other && name == s.name) {
            return s.kind;
        }
    }
    return Kind::other;
}

namespace {

// The trace may come from elsewhere (or an older timeline): a field that is missing or of the
// wrong type is treated as absent, never as an error.
const json *field(const json &object, const char *key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(key);
    // The pointer leads into the trace itself, so it is good only while the trace lives. A key
    // whose value is JSON null still gives a non-null pointer, so callers that test only for
    // presence count it as present.
    return it == object.end() ? nullptr : &*it;
}

std::optional<double> number_field(const json &object, const char *key) {
    const json *value = field(object, key);
    if (value == nullptr || !value->is_number()) {
        return std::nullopt;
    }
    const double number = value->get<double>();
    // Infinity and NaN count as absent. These numbers become times and sort keys, and a NaN would
    // break the strict ordering that the sorts and the binary search in read_run rely on.
    return std::isfinite(number) ? std::optional<double>(number) : std::nullopt;
}

// An empty string is a present value here, unlike a missing one; callers that want both treated
// alike add value_or("").
std::optional<std::string> string_field(const json &object, const char *key) {
    const json *value = field(object, key);
    if (value == nullptr || !value->is_string()) {
        return std::nullopt;
    }
    return value->get<std::string>();
}

const json &object_field(const json &object, const char *key) {
    // Static, so the reference returned for a missing or wrongly typed field stays valid after the
    // call, and callers can look up further fields without a null check.
    static const json empty = json::object();
    const json *value = field(object, key);
    return value != nullptr && value->is_object() ? *value : empty;
}

// Turns an id into text to be used as a key. A string comes back without quotes and anything else
// as its JSON text, so 7 and "7" name the same thread. Events that lack the id all share "?". The
// replace handler keeps dump from throwing on invalid UTF-8.
std::string id_text(const json &event, const char *key) {
    const json *value = field(event, key);
    if (value == nullptr) {
        return "?";
    }
    return value->is_string() ? value->get<std::string>()
                              : value->dump(-1, ' ', false, json::error_handler_t::replace);
}

// The object alone that a span was about, without its holder or mode.
std::string about_of(Kind kind, const json &args) {
    switch (kind) {
    case Kind::join_wait: return string_field(args, "thread").value_or("");
    case Kind::lock_wait:
    case Kind::lock_held: return string_field(args, "mutex").value_or("");
    case Kind::rwlock_wait:
    case Kind::read_held:
    case Kind::write_held: return string_field(args, "rwlock").value_or("");
    case Kind::spin_held: return string_field(args, "spin lock").value_or("");
    case Kind::semaphore_wait: return string_field(args, "semaphore").value_or("");
    case Kind::condition_wait: return string_field(args, "condition").value_or("");
    case Kind::barrier_wait: return string_field(args, "barrier").value_or("");
    case Kind::futex_wait: return string_field(args, "futex").value_or("");
    case Kind::child_wait: return string_field(args, "child").value_or("");
    default: return "";
    }
}

// The words for what a span was about, from its args: the thread a join waited for; the mutex,
// read-write lock, spin lock, semaphore, condition variable, barrier or futex, and for a lock wait
// who held the lock when the wait began; the child a child wait waited for.
std::string object_of(Kind kind, const json &args) {
    switch (kind) {
    case Kind::lock_wait: {
        const std::string mutex = string_field(args, "mutex").value_or("");
        const std::string holder = string_field(args, "holder").value_or("");
        if (holder.empty()) {
            return mutex;
        }
        return (mutex.empty() ? "mutex" : mutex) + ", held by " + holder;
    }
    case Kind::rwlock_wait: {
        const std::string lock = string_field(args, "rwlock").value_or("rwlock");
        const std::string mode = string_field(args, "mode").value_or("");
        const std::string holder = string_field(args, "holder").value_or("");
        // Each part is added only if the trace has it: lock "table", mode "write" and holder
        // "main" give "table to write, held by main", while empty args give plain "rwlock".
        return lock + (mode.empty() ? "" : " to " + mode) + (holder.empty() ? "" : ", held by " + holder);
    }
    case Kind::off_cpu: {
        // The share is expected as ready text, so "35%" becomes "35% on CPU"; a bare number is
        // treated as absent and gives an empty string.
        const auto share = string_field(args, "on_cpu");
        return share ? *share + " on CPU" : "";
    }
    default: return about_of(kind, args);
    }
}

// A link's hover text, from its args: "child 2's unlock of mutex woke child 5's lock wait",
// "end of child 3 woke main's join wait", with the trace's doubt beside it: "(one of 3 waiters)".
std::string link_title(const json &args) {
    const std::string waker = string_field(args, "waker").value_or("?");
    const std::string by = string_field(args, "by").value_or("an event");
    // A cause starting with "end of " already names its thread, so the waker is left out;
    // otherwise the waker's name goes in front as a possessive. Missing parts get filler words, so
    // the sentence is whole even for empty args.
    std::string title = (by.starts_with("end of ") ? by : waker + "'s " + by) + " woke " +
                        string_field(args, "woken").value_or("?") + "'s " + string_field(args, "wait").value_or("wait");
    if (const auto note = string_field(args, "note")) {
        title += " (" + *note + ")";
    }
    return title;
}

// Who created a thread, and when, from its span's args: "created by main at 1.20 ms".
std::string origin_of(const json &args) {
    const auto by = string_field(args, "created_by");
    const auto at = number_field(args, "created_at");
    // Either half is enough: with only a creator the time is left out, and the other way round.
    // The time is in microseconds, so 1200 becomes 0.0012 seconds before it is formatted.
    if (!by && !at) {
        return "";
    }
    return "created" + (by ? " by " + *by : std::string()) + (at ? " at " + seconds_text(std::max(0.0, *at / 1e6)) : "");
}

// The deadlocks' cycles, each step's threads as lanes; a cycle that names a thread without a lane
// is left out.
std::vector<std::vector<CycleStep>> cycles_of(const json &other, const std::vector<Lane> &lanes) {
    std::vector<std::vector<CycleStep>> cycles;
    const json *list = field(other, "deadlock_cycles");
    if (list == nullptr || !list->is_array()) {
        return cycles;
    }
    // By the thread's id, which is the lane's; else by its name.
    const auto lane_of = [&lanes](const json &step, const char *tid, const char *name) -> std::optional<std::size_t> {
        const auto id = number_field(step, tid);
        const auto called = string_field(step, name);
        for (std::size_t i = 0; i < lanes.size(); ++i) {
            // A numeric id decides alone: if it matches no lane, the name is not tried. The id was
            // read as a double, so it goes through an integer first; to_string on 7.0 itself would
            // give "7.000000" and never match the lane's "7". The process id plays no part, and
            // the first matching lane wins.
            if (id ? lanes[i].tid == std::to_string(static_cast<long long>(*id)) : called && lanes[i].name == *called) {
                return i;
            }
        }
        return std::nullopt;
    };
    for (const json &steps : *list) {
        std::vector<CycleStep> cycle;
        // An entry that is not an array is walked as an empty one, so it yields an empty cycle and
        // is dropped below.
        for (const json &step : steps.is_array() ? steps : json::array()) {
            const auto lane = lane_of(step, "tid", "thread");
            const auto on = lane_of(step, "on_tid", "on");
            if (!lane || !on) {
                // One step that can't be placed discards the steps gathered so far too, since a
                // cycle with a gap would no longer close. The empty vector then fails the test
                // after the loop.
                cycle.clear();
                break;
            }
            cycle.push_back({*lane, string_field(step, "waits").value_or(""), *on});
        }
        if (!cycle.empty()) {
            cycles.push_back(std::move(cycle));
        }
    }
    return cycles;
}

} // namespace

// Works in two stages. One pass over the events fills the lanes and collects the two halves of
// each link; then everything is sorted and tied together. The order of the second stage matters:
// links and cycles store lane indexes, so lanes are sorted first, and spans store link indexes, so
// links are sorted before any wait is matched.
Run read_run(const json &trace) {
    Run run;
    // Accepts both shapes of a trace: a bare array of events, or an object holding them under
    // "traceEvents". A bare array has no "otherData", so the run's details then stay at their
    // defaults.
    const json *events = trace.is_array() ? &trace : field(trace, "traceEvents");
    const json &other = object_field(trace, "otherData");
    run.program = string_field(other, "program").value_or("");
    run.exit = string_field(other, "exit").value_or("");
    run.dropped = std::max(0.0, number_field(other, "dropped_events").value_or(0));
    run.sampled = field(other, "cpu_sampling") != nullptr;
    // Each key is paired with the list it fills. Items that are not strings are skipped one by
    // one, without giving up the rest of the list.
    for (auto [key, list] : {std::pair{"deadlock", &run.deadlocks}, {"blocked", &run.blocked}, {"notices", &run.notices}}) {
        const json *items = field(other, key);
        if (items != nullptr && items->is_array()) {
            for (const json &item : *items) {
                if (item.is_string()) {
                    list->push_back(item.get<std::string>());
                }
            }
        }
    }
    // The run's own end is read only when recording stopped early. It is a starting value: later
    // spans and marks can still push run.end further out.
    if (const auto stopped = number_field(other, "recording_stopped_at")) {
        run.stopped = std::max(0.0, *stopped / 1e6);
        run.end = std::max(0.0, number_field(other, "run_end").value_or(0) / 1e6);
    }
    if (run.notices.empty() && run.dropped > 0) { // a trace from before notices were written
        run.notices.push_back(number_text(run.dropped) + " events were dropped: the picture is incomplete");
    }
    // Without events the run still carries its details, deadlock texts and notices, but no lanes,
    // links or cycles.
    if (events == nullptr || !events->is_array()) {
        return run;
    }

    std::map<std::pair<std::string, std::string>, std::size_t> lane_index; // (pid, tid) -> lane
    const auto lane = [&](const json &event) -> Lane & {
        const auto key = std::make_pair(id_text(event, "pid"), id_text(event, "tid"));
        // The size before the insertion is the index the new lane will get. Keying on both ids
        // keeps equal thread ids in different processes apart.
        const auto [it, added] = lane_index.try_emplace(key, run.lanes.size());
        if (added) {
            run.lanes.emplace_back().tid = key.second;
            run.lanes.back().pid = key.first;
        }
        // The reference is good only until the next new lane, which may move the vector's storage,
        // so callers use it at once and ask again for each event.
        return run.lanes[it->second];
    };

    std::map<std::string, Link> links; // by flow id
    std::map<std::string, json> begun; // async spans begun and not yet ended, by category and id
    std::string process_name;
    for (const json &event : *events) {
        const std::string phase = string_field(event, "ph").value_or("");
        const std::string name = string_field(event, "name").value_or("");
        const json &args = object_field(event, "args");
        // Metadata is handled before the timestamp is looked at, because it needs none; any other
        // event without a usable time is skipped.
        if (phase == "M") {
            if (name == "thread_name") {
                lane(event).name = string_field(args, "name").value_or("");
            } else if (name == "thread_sort_index") {
                lane(event).sort_index = number_field(args, "sort_index");
            } else if (name == "process_name") {
                process_name = string_field(args, "name").value_or("");
            }
            continue;
        }
        const std::optional<double> ts = number_field(event, "ts");
        if (!ts) {
            continue;
        }
        // Trace times are microseconds and the model's are seconds: 2500000 becomes 2.5. Negative
        // times are clamped to zero.
        const double start = std::max(0.0, *ts / 1e6);
        if (phase == "s" || phase == "f") {
            lane(event); // a lane for a thread that shows only here
            // The start and the finish of a flow may come in either order: whichever is first
            // creates the entry and the other fills in its half. A repeated half overwrites the
            // earlier one.
            Link &link = links[id_text(event, "id")];
            (phase == "s" ? link.from_pid : link.to_pid) = id_text(event, "pid");
            (phase == "s" ? link.from_tid : link.to_tid) = id_text(event, "tid");
            (phase == "s" ? link.from : link.to) = start;
            if (phase == "s") {
                link.title = link_title(args);
                // Any note makes the link uncertain, even one that is not a string and so is
                // missing from the title.
                link.certain = field(args, "note") == nullptr;
            }
        } else if (phase == "b") {
            // Keyed by category and id together, so the same id in two categories does not pair
            // up. The event is copied whole, since its name and args describe the span once the
            // end arrives.
            begun[id_text(event, "cat") + " " + id_text(event, "id")] = event;
        } else if (phase == "X" || phase == "e") {
            // A span whole, or the end of one begun as an async event.
            const json *first = &event;
            double from = start;
            // A whole span without a duration, or with a negative one, gets zero length.
            double to = start + std::max(0.0, number_field(event, "dur").value_or(0) / 1e6);
            if (phase == "e") {
                const auto opened = begun.find(id_text(event, "cat") + " " + id_text(event, "id"));
                if (opened == begun.end()) {
                    continue; // ends nothing
                }
                first = &opened->second;
                from = std::max(0.0, number_field(*first, "ts").value_or(0) / 1e6);
                // An end stamped before its beginning gives a span of zero length, never a
                // negative one. A beginning at 2000000 and an end at 3500000 give 2.0 to 3.5.
                to = std::max(start, from);
            }
            const json &span_args = object_field(*first, "args");
            const std::string span_name = string_field(*first, "name").value_or("");
            // Only the JSON value true marks the span as unfinished; a 1 or the string "true" does
            // not.
            const json *unfinished = field(span_args, "unfinished");
            const Kind kind = kind_named(span_name);
            // The lane comes from the event at hand, which for an async span is its end, while the
            // name and args come from its beginning.
            lane(event).spans.push_back(Span{.kind = kind,
                                             .name = span_name,
                                             .start = from,
                                             .end = to,
                                             .unfinished = unfinished != nullptr && *unfinished == true,
                                             .object = object_of(kind, span_args),
                                             .origin = origin_of(span_args),
                                             .about = about_of(kind, span_args),
                                             .holder = string_field(span_args, "holder").value_or(""),
                                             .outcome = string_field(span_args, "outcome").value_or(""),
                                             .woken_by = std::nullopt});
            run.end = std::max(run.end, to);
        } else if (phase == "i" || phase == "I") {
            if (name == "output") {
                lane(event).outputs.push_back(Mark{start, string_field(args, "text").value_or(""), ""});
            } else if (name == "post") {
                lane(event).posts.push_back(Mark{start, "", string_field(args, "semaphore").value_or("")});
            } else if (name == "exec") {
                lane(event).execs.push_back(Mark{start, string_field(args, "program").value_or(""), ""});
            }
            // An instant event extends the run even if its name is not one of those kept above.
            run.end = std::max(run.end, start);
        }
    }

    if (run.program.empty()) {
        run.program = process_name;
    }
    for (Lane &l : run.lanes) {
        // Done before the cycles are read, because their steps may look lanes up by name.
        if (l.name.empty()) {
            l.name = "tid " + l.tid;
        }
        const auto earlier = [](const Mark &a, const Mark &b) { return a.time < b.time; };
        // Events need not come in time order in the trace. The stable sort keeps those with equal
        // times in the order they were read.
        std::stable_sort(l.spans.begin(), l.spans.end(), [](const Span &a, const Span &b) { return a.start < b.start; });
        std::stable_sort(l.outputs.begin(), l.outputs.end(), earlier);
        std::stable_sort(l.posts.begin(), l.posts.end(), earlier);
    }
    // Threads with a sort index first, in its order; any others after them, as first seen.
    std::stable_sort(run.lanes.begin(), run.lanes.end(), [](const Lane &a, const Lane &b) {
        // A lane with an index goes before one without. Two without compare as equal, so the
        // stable sort leaves them in place: indexes 2, none, 1 end up as 1, 2, none.
        if (a.sort_index.has_value() != b.sort_index.has_value()) {
            return a.sort_index.has_value();
        }
        return a.sort_index.has_value() && *a.sort_index < *b.sort_index;
    });
    // Searches afresh, because the sort above has made the indexes in lane_index out of date. Both
    // ends of a link made their lanes when they were read, so the search finds them.
    const auto position = [&run](const std::string &pid, const std::string &tid) {
        for (std::size_t i = 0; i < run.lanes.size(); ++i) {
            if (run.lanes[i].pid == pid && run.lanes[i].tid == tid) {
                return i;
            }
        }
        return std::size_t{0};
    };
    for (auto &[id, link] : links) {
        // Times that were read are never below zero, so zero is a valid time and a negative one
        // means that end never came. Such half links are dropped.
        if (link.from >= 0 && link.to >= 0) { // both ends there
            link.from_lane = position(link.from_pid, link.from_tid);
            link.to_lane = position(link.to_pid, link.to_tid);
            run.links.push_back(std::move(link));
        }
    }
    // Also settles who goes first below, where an earlier link claims its wait before a later one.
    std::stable_sort(run.links.begin(), run.links.end(), [](const Link &a, const Link &b) { return a.to < b.to; });
    run.cycles = cycles_of(object_field(trace, "otherData"), run.lanes);
    // A link ends the wait of its thread whose end is nearest to where it points.
    std::vector<std::vector<Span *>> waits(run.lanes.size()); // each lane's waits, by their end
    for (std::size_t i = 0; i < run.lanes.size(); ++i) {
        for (Span &s : run.lanes[i].spans) {
            if (s.kind != Kind::thread && s.kind != Kind::off_cpu && !is_held(s.kind)) {
                waits[i].push_back(&s);
            }
        }
        std::stable_sort(waits[i].begin(), waits[i].end(), [](const Span *a, const Span *b) { return a->end < b->end; });
    }
    for (std::size_t i = 0; i < run.links.size(); ++i) {
        const double to = run.links[i].to;
        const std::vector<Span *> &list = waits[run.links[i].to_lane];
        // The nearest end is either the first one at or after the link's time or the one just
        // before it, so only those two are compared. With ends at 1.0, 2.0 and 5.0 and a link at
        // 2.4, the candidates are 5.0 and 2.0, and 2.0 wins by 0.4 to 2.6.
        const auto after = std::lower_bound(list.begin(), list.end(), to, [](const Span *s, double t) { return s->end < t; });
        Span *woken = nullptr;
        if (after != list.end()) {
            woken = *after;
        }
        // The comparison is strict, so on a tie the later wait is kept. If no wait ends at or
        // after the link, the last one is taken however far back it is.
        if (after != list.begin() && (woken == nullptr || to - (*std::prev(after))->end < woken->end - to)) {
            woken = *std::prev(after);
        }
        // The first link to reach a wait keeps it. A later one that picks the same wait is not
        // moved to another; it stays in run.links with no span referring to it.
        if (woken != nullptr && !woken->woken_by) {
            woken->woken_by = i;
        }
    }
    return run;
}

} // namespace views

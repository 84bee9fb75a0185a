// The run's model written as a Chrome trace (FORMAT.md): metadata for the process and its lanes,
// an "X" span per model span, an instant per mark, a flow pair per link, and in otherData what
// the run's end left (deadlocks, threads still waiting, how it ended) and how it was recorded.
#include "trace_json.h"

#include "trace_events.h"
#include "trace_writing.h"
#include "words.h"

#include <algorithm>
#include <cmath>

namespace timeline {
namespace {

using namespace writing;
// An event's fields are kept in the order they were given, which is the order a reader looks for them.
using event_json = nlohmann::ordered_json;

class Writer {
  public:
    explicit Writer(const Run &run) : run_(run) {}

    // The trace's events: metadata first, then the rest in time order; at the same time, the
    // longer span first, so that it encloses the others.
    std::vector<event_json> events() {
        std::vector<event_json> events;
        add_metadata(events);
        for (std::size_t i = 0; i < run_.lanes.size(); ++i) {
            add_spans(i);
            add_marks(run_.lanes[i]);
        }
        add_links();
        std::stable_sort(timed_.begin(), timed_.end(), [](const Timed &a, const Timed &b) {
            return a.at != b.at ? a.at < b.at : a.length > b.length;
        });
        for (Timed &t : timed_) {
            events.push_back(std::move(t.event));
        }
        timed_.clear();
        return events;
    }

  private:
    struct Timed {
        std::int64_t at;
        std::int64_t length;
        event_json event;
    };

    const Lane *lane_at(const std::optional<std::size_t> &index) const {
        return index && *index < run_.lanes.size() ? &run_.lanes[*index] : nullptr;
    }

    // An event's fields in the order a reader looks for them: its phase and name, where and when.
    event_json event(const char *phase, const std::string &name, const Lane &lane,
                     std::optional<std::int64_t> at = std::nullopt) const {
        event_json e = {{chrome::phase, phase}, {chrome::name, name}, {chrome::pid, id_value(lane.pid)},
                        {chrome::tid, id_value(lane.tid)}};
        if (at) {
            e[chrome::ts] = microseconds(*at);
        }
        return e;
    }

    void add_timed(event_json event, std::int64_t at, std::int64_t length = 0) {
        timed_.push_back({at, length, std::move(event)});
    }

    void object_args(event_json &args, const std::optional<std::size_t> &index) const {
        if (const Object *object = run_.object_of(index)) {
            args[words(object->kind)] = object->name;
            args[key::address] = hex(object->address);
        }
    }

    // Who made a lane, and when: on its thread span, or for a lane without one on its metadata.
    void origin_args(event_json &args, const Lane &lane) const {
        if (lane.created) {
            args[key::created_at] = trace_time(*lane.created);
        }
        if (const Lane *creator = lane_at(lane.creator)) {
            args[key::created_by] = creator->name;
            args[key::created_by_tid] = id_value(creator->tid);
        }
    }

    void add_metadata(std::vector<event_json> &events) const {
        std::vector<std::string> pids;
        for (const Lane &lane : run_.lanes) {
            if (std::find(pids.begin(), pids.end(), lane.pid) != pids.end()) {
                continue;
            }
            pids.push_back(lane.pid);
            event_json process = event(chrome::metadata, chrome::process_name, lane);
            process[chrome::args] = {{chrome::name, process_name()}};
            events.push_back(std::move(process));
        }
        for (std::size_t i = 0; i < run_.lanes.size(); ++i) {
            const Lane &lane = run_.lanes[i];
            event_json name = event(chrome::metadata, chrome::thread_name, lane);
            event_json args = {{chrome::name, lane.name}};
            if (!lane.ran) {
                args[key::never_ran] = true;
            }
            const bool has_thread_span = std::any_of(lane.spans.begin(), lane.spans.end(),
                                                     [](const Span &s) { return s.kind == Kind::thread; });
            if (!has_thread_span) {
                origin_args(args, lane);
            }
            name[chrome::args] = std::move(args);
            events.push_back(std::move(name));
            event_json order = event(chrome::metadata, chrome::thread_sort_index, lane);
            order[chrome::args] = {{chrome::sort_index, i}};
            events.push_back(std::move(order));
        }
    }

    // The program's name, for the process: the command's first word, without its directory.
    std::string process_name() const {
        const std::string first = run_.program.substr(0, run_.program.find(' '));
        const auto slash = first.rfind('/');
        return slash == std::string::npos ? first : first.substr(slash + 1);
    }

    event_json span_args(const Lane &lane, const Span &span) const {
        event_json args = event_json::object();
        object_args(args, span.object);
        if (!span.holders.empty()) {
            args[key::holder] = holder_of(run_, span);
            event_json tids = event_json::array();
            for (const std::size_t holder : span.holders) {
                if (holder < run_.lanes.size()) {
                    tids.push_back(event_json(id_value(run_.lanes[holder].tid)));
                }
            }
            args[key::holder_tids] = std::move(tids);
        }
        if (span.mode != Mode::none) {
            args[key::mode] = words(span.mode);
        }
        if (span.outcome != Outcome::none) {
            args[key::outcome] = words(span.outcome);
        }
        if (const Lane *joined = lane_at(span.thread)) {
            args[key::thread] = joined->name;
            args[key::thread_tid] = id_value(joined->tid);
        } else if (!span.thread_name.empty()) {
            args[key::thread] = span.thread_name;
        }
        if (span.had_ended) {
            args[key::had_ended] = true;
        }
        if (!span.child.empty()) {
            args[key::child] = span.child;
        }
        if (span.pid != 0) {
            args[key::pid] = span.pid;
        }
        if (span.kind == Kind::off_cpu) {
            args[key::on_cpu] = std::to_string(std::lround(std::clamp(span.on_cpu, 0.0, 1.0) * 100)) + "%";
        }
        if (span.unfinished) {
            args[key::unfinished] = true;
        }
        if (span.stopped) {
            args[key::recording_stopped] = true;
        }
        if (span.kind == Kind::thread) {
            origin_args(args, lane);
        }
        if (span.woken_by && *span.woken_by < run_.links.size()) {
            args[key::woken_by] = *span.woken_by + 1;
        }
        return args;
    }

    // Trace viewers draw the spans of a thread as a stack, each inside the one below it. Holds
    // taken hand over hand (take a, take b, give up a) overlap without one inside the other: such
    // a hold becomes a pair of async events, which viewers draw on a track of their own. One sweep
    // in start order, with the spans still open as a stack, finds them.
    void add_spans(std::size_t index) {
        const Lane &lane = run_.lanes[index];
        struct Piece {
            std::int64_t start, end;
            const Span *span;
        };
        std::vector<Piece> pieces;
        pieces.reserve(lane.spans.size());
        for (const Span &span : lane.spans) {
            const std::int64_t start = nanoseconds(span.start);
            pieces.push_back({start, std::max(start, nanoseconds(span.end)), &span});
        }
        std::stable_sort(pieces.begin(), pieces.end(), [](const Piece &a, const Piece &b) {
            return a.start != b.start ? a.start < b.start : a.end > b.end;
        });
        std::vector<bool> apart(pieces.size(), false);
        std::vector<std::size_t> open; // each inside the one below it
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            while (!open.empty() && pieces[open.back()].end <= pieces[k].start) {
                open.pop_back();
            }
            while (!open.empty() && pieces[k].end > pieces[open.back()].end && !apart[k]) {
                if (is_held(pieces[k].span->kind)) {
                    apart[k] = true;
                } else if (is_held(pieces[open.back()].span->kind)) {
                    apart[open.back()] = true;
                    open.pop_back();
                } else {
                    break; // neither is a hold: left to the viewer
                }
            }
            if (!apart[k]) {
                open.push_back(k);
            }
        }
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            const Piece &p = pieces[k];
            event_json args = span_args(lane, *p.span);
            if (!apart[k]) {
                event_json span = event(chrome::complete, span_name(*p.span), lane, p.start);
                span[chrome::dur] = microseconds(p.end - p.start);
                if (!args.empty()) {
                    span[chrome::args] = std::move(args);
                }
                add_timed(std::move(span), p.start, p.end - p.start);
                continue;
            }
            const std::string id = chrome::hold_id + std::to_string(++holds_apart_);
            event_json begin = event(chrome::async_begin, span_name(*p.span), lane, p.start);
            begin[chrome::category] = chrome::lock_category;
            begin[chrome::id] = id;
            if (!args.empty()) {
                begin[chrome::args] = std::move(args);
            }
            event_json end = event(chrome::async_end, span_name(*p.span), lane, p.end);
            end[chrome::category] = chrome::lock_category;
            end[chrome::id] = id;
            add_timed(std::move(begin), p.start, p.end - p.start);
            add_timed(std::move(end), p.end);
        }
    }

    void add_marks(const Lane &lane) {
        for (const auto *marks : {&lane.outputs, &lane.wakes, &lane.others}) {
            for (const Mark &mark : *marks) {
                add_mark(lane, mark);
            }
        }
    }

    void add_mark(const Lane &lane, const Mark &mark) {
        event_json args = event_json::object();
        object_args(args, mark.object);
        switch (mark.kind) {
        case MarkKind::output: args[key::text] = mark.text; break;
        case MarkKind::exec:
            args[key::program] = mark.text;
            args[key::followed] = mark.followed;
            break;
        case MarkKind::fork: args[key::pid] = mark.count; break;
        case MarkKind::crash: args[key::signal] = mark.text; break;
        case MarkKind::futex_wake: args[key::woke] = mark.count; break;
        default: break;
        }
        if (mark.nobody_waiting) {
            args[key::nobody_waiting] = true;
        }
        event_json ids = event_json::array();
        for (const std::size_t link : mark.woke) {
            if (link < run_.links.size()) {
                ids.push_back(link + 1);
            }
        }
        if (!ids.empty()) {
            args[key::links] = std::move(ids);
        }
        event_json instant = event(chrome::instant, style(mark.kind).name, lane, nanoseconds(mark.time));
        instant[chrome::scope] = chrome::thread_scope;
        if (!args.empty()) {
            instant[chrome::args] = std::move(args);
        }
        add_timed(std::move(instant), nanoseconds(mark.time));
    }

    // What started a link, in words: "unlock of fork_mutex[1]", "end of child 3".
    std::string by_text(const Link &link) const {
        std::string text = words(link.by);
        if (const Object *object = run_.object_of(link.object)) {
            text += " " + object->name;
        } else if (link.by == LinkBy::end) {
            text += " " + run_.lanes[link.from_lane].name;
        }
        return text;
    }

    void add_links() {
        for (std::size_t i = 0; i < run_.links.size(); ++i) {
            const Link &link = run_.links[i];
            if (link.from_lane >= run_.lanes.size() || link.to_lane >= run_.lanes.size()) {
                continue;
            }
            const Lane &waker = run_.lanes[link.from_lane], &woken = run_.lanes[link.to_lane];
            event_json args = {{key::waker, waker.name}, {key::by, by_text(link)}, {key::woken, woken.name}};
            if (link.to_span < woken.spans.size()) {
                args[key::wait] = span_name(woken.spans[link.to_span]);
            }
            object_args(args, link.object);
            if (!link.certain()) {
                args[key::waiters] = link.waiters;
                args[key::note] = "one of " + std::to_string(link.waiters) + " waiters";
            }
            event_json start = event(chrome::flow_start, chrome::wakes, waker, nanoseconds(link.from));
            start[chrome::category] = chrome::wake_category;
            start[chrome::id] = i + 1;
            start[chrome::args] = args;
            event_json finish = event(chrome::flow_finish, chrome::wakes, woken, nanoseconds(link.to));
            finish[chrome::category] = chrome::wake_category;
            finish[chrome::id] = i + 1;
            finish[chrome::binding] = chrome::enclosing_slice;
            finish[chrome::args] = std::move(args);
            add_timed(std::move(start), nanoseconds(link.from));
            add_timed(std::move(finish), nanoseconds(link.to));
        }
    }

    const Run &run_;
    std::vector<Timed> timed_;
    std::uint64_t holds_apart_ = 0;
};

} // namespace

json trace_of(const Run &run) {
    json events = json::array();
    for (const event_json &event : Writer(run).events()) {
        events.push_back(json(event));
    }
    return json{{chrome::trace_events, std::move(events)},
                {chrome::display_time_unit, chrome::milliseconds},
                {chrome::other_data, other_data_of(run)}};
}

std::string trace_text(const Run &run) {
    const auto text = [](const auto &value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); };
    const std::vector<event_json> events = Writer(run).events();
    std::string result = "{" + text(json(chrome::trace_events)) + ":[\n";
    for (std::size_t i = 0; i < events.size(); ++i) {
        result += text(events[i]) + (i + 1 < events.size() ? ",\n" : "\n");
    }
    result += "],\n" + text(json(chrome::display_time_unit)) + ":" + text(json(chrome::milliseconds)) + ",\n" +
              text(json(chrome::other_data)) + ":" + text(other_data_of(run)) + "}\n";
    return result;
}

} // namespace timeline

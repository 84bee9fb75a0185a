// The run's model written as a Chrome trace (FORMAT.md): metadata for the process and its lanes,
// an "X" span per model span, an instant per mark, a flow pair per link, and in otherData what
// the run's end left (deadlocks, threads still waiting, how it ended) and how it was recorded.
#include "trace_json.h"

#include "trace_events.h"
#include "trace_writing.h"
#include "words.h"

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

namespace timeline {
namespace {

using namespace writing;
// An event's fields are kept in the order they were given, which is the order a reader looks for them.
using event_json = nlohmann::ordered_json;

class Writer {
  public:
    explicit Writer(const Run &run) : run_(run) {}

    // The trace's events, each handed to `each` as it is made: metadata first, then the rest in
    // time order; at the same time, the longer span first, so that it encloses the others. Only
    // what to write is kept and sorted; an event is made when its turn comes, so that a trace at
    // the event cap never stands whole in memory.
    template <typename Each> void events(Each each) {
        for (const event_json &event : metadata()) {
            each(event);
        }
        plan();
        for (std::size_t i = 0; i < planned(); ++i) {
            each(made(i));
        }
    }

    std::vector<event_json> metadata() const {
        std::vector<event_json> events;
        add_metadata(events);
        return events;
    }

    // Works out which events there are to write after the metadata, and their order.
    void plan() {
        timed_.clear();
        for (std::size_t i = 0; i < run_.lanes.size(); ++i) {
            add_spans(i);
            add_marks(run_.lanes[i]);
        }
        add_links();
        std::stable_sort(timed_.begin(), timed_.end(), [](const Timed &a, const Timed &b) {
            return a.at != b.at ? a.at < b.at : a.length > b.length;
        });
    }
    std::size_t planned() const { return timed_.size(); }
    // The i-th of them, made from the model; any number of threads may make events at once.
    event_json made(std::size_t i) const { return made(timed_[i]); }

  private:
    // An event to write: what it is of, and when.
    enum class What : std::uint8_t { span, hold_begin, hold_end, mark, flow_start, flow_finish };
    struct Timed {
        std::int64_t at;
        std::int64_t length;
        What what;
        const Lane *lane;
        const void *of;       // the Span or the Mark; the Link for a flow
        std::uint64_t id = 0; // a hold's async id, a link's flow id
    };

    event_json made(const Timed &t) const {
        switch (t.what) {
        case What::span: return span_event(*t.lane, *static_cast<const Span *>(t.of), t.at, t.length);
        case What::hold_begin:
        case What::hold_end: return hold_event(*t.lane, *static_cast<const Span *>(t.of), t.at, t.what, t.id);
        case What::mark: return mark_event(*t.lane, *static_cast<const Mark *>(t.of));
        case What::flow_start:
        case What::flow_finish: return flow_event(*static_cast<const Link *>(t.of), t.what, t.id);
        }
        return {};
    }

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
            if (!apart[k]) {
                timed_.push_back({p.start, p.end - p.start, What::span, &lane, p.span});
                continue;
            }
            const std::uint64_t id = ++holds_apart_;
            timed_.push_back({p.start, p.end - p.start, What::hold_begin, &lane, p.span, id});
            timed_.push_back({p.end, 0, What::hold_end, &lane, p.span, id});
        }
    }

    event_json span_event(const Lane &lane, const Span &span, std::int64_t start, std::int64_t length) const {
        event_json event = this->event(chrome::complete, span_name(span), lane, start);
        event[chrome::dur] = microseconds(length);
        event_json args = span_args(lane, span);
        if (!args.empty()) {
            event[chrome::args] = std::move(args);
        }
        return event;
    }

    // A hold that overlaps another span without lying inside it, as a pair of async events; its
    // args go with the first.
    event_json hold_event(const Lane &lane, const Span &span, std::int64_t at, What what, std::uint64_t number) const {
        const bool begin = what == What::hold_begin;
        event_json event = this->event(begin ? chrome::async_begin : chrome::async_end, span_name(span), lane, at);
        event[chrome::category] = chrome::lock_category;
        event[chrome::id] = chrome::hold_id + std::to_string(number);
        if (begin) {
            event_json args = span_args(lane, span);
            if (!args.empty()) {
                event[chrome::args] = std::move(args);
            }
        }
        return event;
    }

    void add_marks(const Lane &lane) {
        for (const auto *marks : {&lane.outputs, &lane.wakes, &lane.others}) {
            for (const Mark &mark : *marks) {
                add_mark(lane, mark);
            }
        }
    }

    void add_mark(const Lane &lane, const Mark &mark) {
        timed_.push_back({nanoseconds(mark.time), 0, What::mark, &lane, &mark});
    }

    event_json mark_event(const Lane &lane, const Mark &mark) const {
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
        return instant;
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
            timed_.push_back({nanoseconds(link.from), 0, What::flow_start, &run_.lanes[link.from_lane], &link, i + 1});
            timed_.push_back({nanoseconds(link.to), 0, What::flow_finish, &run_.lanes[link.to_lane], &link, i + 1});
        }
    }

    // One end of a link's flow: its start on the waker, its finish on the end of the wait.
    event_json flow_event(const Link &link, What what, std::uint64_t id) const {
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
        const bool start = what == What::flow_start;
        event_json event = this->event(start ? chrome::flow_start : chrome::flow_finish, chrome::wakes,
                                       start ? waker : woken, nanoseconds(start ? link.from : link.to));
        event[chrome::category] = chrome::wake_category;
        event[chrome::id] = id;
        if (!start) {
            event[chrome::binding] = chrome::enclosing_slice;
        }
        event[chrome::args] = std::move(args);
        return event;
    }

    const Run &run_;
    std::vector<Timed> timed_;
    std::uint64_t holds_apart_ = 0;
};

} // namespace

json trace_of(const Run &run) {
    json events = json::array();
    Writer(run).events([&events](const event_json &event) { events.push_back(json(event)); });
    return json{{chrome::trace_events, std::move(events)},
                {chrome::display_time_unit, chrome::milliseconds},
                {chrome::other_data, other_data_of(run)}};
}

void write_trace(const Run &run, const std::function<void(const std::string &)> &out) {
    const auto text = [](const auto &value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); };
    out("{" + text(json(chrome::trace_events)) + ":[\n");
    Writer writer(run);
    bool first = true;
    for (const event_json &event : writer.metadata()) {
        out((first ? "" : ",\n") + text(event));
        first = false;
    }
    // The events are made and written as text in blocks, a block to a thread at once: each event
    // is made from the model alone, and a block's text is small, however long the trace.
    writer.plan();
    const std::size_t workers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
    constexpr std::size_t block = 2048;
    std::vector<std::string> texts(workers);
    for (std::size_t from = 0; from < writer.planned(); from += block * workers) {
        const auto write_block = [&](std::size_t w) {
            texts[w].clear();
            const std::size_t begin = from + w * block, end = std::min(begin + block, writer.planned());
            for (std::size_t i = begin; i < end; ++i) {
                texts[w] += ",\n";
                texts[w] += text(writer.made(i));
            }
        };
        std::vector<std::thread> threads;
        for (std::size_t w = 1; w < workers; ++w) {
            threads.emplace_back(write_block, w);
        }
        write_block(0);
        for (std::thread &thread : threads) {
            thread.join();
        }
        for (std::string &piece : texts) {
            if (first && !piece.empty()) {
                piece.erase(0, 2); // the first event has no comma before it
                first = false;
            }
            out(piece);
        }
    }
    out(std::string(first ? "" : "\n") + "],\n" + text(json(chrome::display_time_unit)) + ":" +
        text(json(chrome::milliseconds)) + ",\n" + text(json(chrome::other_data)) + ":" + text(other_data_of(run)) + "}\n");
}

std::string trace_text(const Run &run) {
    std::string result;
    write_trace(run, [&result](const std::string &piece) { result += piece; });
    return result;
}

} // namespace timeline

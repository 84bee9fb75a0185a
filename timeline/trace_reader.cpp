// A Chrome trace read back into the run's model (FORMAT.md), for `timeline render`. The trace may
// come from elsewhere or from an older timeline: whatever is missing or of the wrong type is taken
// as absent, and the model that comes out holds only indices that lead somewhere, so that every
// view can draw it. A trace that says which wait each link ended (`woken_by`) and which links each
// wake started (`links`) gets exactly those; one that does not gets each link matched to the wait
// of its thread whose end is nearest to where it points.
#include "trace_json.h"

#include "trace_events.h"
#include "trace_reading.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <tuple>

namespace timeline {
namespace {

using namespace reading;

// Rebuilds a run from trace events in two passes. The first finds the lanes, since their indices
// must be final before an event can refer to a thread that appears later. The second turns events
// into spans, marks and flow ends, held in pending lists with the flow ids they name. Then these
// are sorted and moved into the lanes, and links and otherData are resolved last, because both
// point to spans by index. Lane and object tables are shared by these steps.
std::uint64_t address_of(const json &args) {
    if (const auto text = string_field(args, key::address)) {
        return std::strtoull(text->c_str(), nullptr, 16); // "0x7f..."; 0 when it is not hex
    }
    return whole<std::uint64_t>(number_field(args, key::address).value_or(0));
}

// Held back until finish_lanes, because the span's index in its lane, which the link needs, is
// known only after sorting.
struct PendingSpan {
    Span span;
    std::string link;     // the id of the flow that ended it
    std::size_t position; // of the event that began it, which orders spans that begin together
};

// The ids travel with the mark through the sort, so that each wake still has its own flows
// afterwards.
struct PendingMark {
    Mark mark;
    std::vector<std::string> links; // the ids of the flows it started
};

// Good for one read: read() moves the run out. It keeps references and pointers into the trace,
// which must stay alive and unchanged until then.
class Reader {
  public:
    // A trace is either a bare array of events or an object that holds them. For a bare array,
    // object_field finds no otherData and gives its empty object.
    explicit Reader(const json &trace)
        : events_(trace.is_array() ? trace : array_field(trace, chrome::trace_events)),
          other_(object_field(trace, chrome::other_data)) {}

    // The order is fixed. Lanes come first, as events look them up; the object table comes before
    // the events, so that its order sets the indices; finish_lanes comes before add_links and
    // read_other, which both need spans in their final places.
    Run read() {
        read_lanes();
        read_objects();
        for (const json &event : events_) {
            read_event(event);
            // Counts ignored events as well, so it is the event's index in the trace.
            ++position_;
        }
        finish_lanes();
        add_links(run_, links_, wait_of_link_, wake_flows_, exact_);
        read_other(other_, lanes_, process_name_, latest_, run_);
        return std::move(run_);
    }

  private:
    // --- Lanes: one per (pid, tid), in the order of their sort index, those without one after
    // them as first seen.

    static bool makes_lane(const std::string &phase) {
        // The end of an async span is not in the list, as that span goes to the lane of its begin.
        return phase == chrome::metadata || phase == chrome::complete || phase == chrome::async_begin ||
               phase == chrome::instant || phase == chrome::old_instant || phase == chrome::flow_start || phase == chrome::flow_finish;
    }

    // Ids are compared as text, so a tid written as 7 in one event and "7" in another is the same
    // thread; a missing id is the empty text.
    static std::pair<std::string, std::string> ids_of(const json &event) {
        return {id_field(event, chrome::pid), id_field(event, chrome::tid)};
    }

    void read_lanes() {
        struct Found {
            Lane lane;
            std::optional<double> order;
        };
        std::vector<Found> found;
        std::map<std::pair<std::string, std::string>, std::size_t> seen;
        for (const json &event : events_) {
            const std::string phase = string_field(event, chrome::phase).value_or("");
            const std::string name = string_field(event, chrome::name).value_or("");
            if (phase == chrome::metadata && name == chrome::process_name) {
                // A process name belongs to no one thread, so it makes no lane. One without a
                // readable name leaves the earlier name in place.
                process_name_ = string_field(object_field(event, chrome::args), chrome::name).value_or(process_name_);
                continue;
            }
            if (!makes_lane(phase)) {
                continue;
            }
            const auto ids = ids_of(event);
            // The size is the index a new lane will get; for a pair already seen, try_emplace
            // ignores it and `at` leads to the lane found before.
            const auto [at, added] = seen.try_emplace(ids, found.size());
            if (added) {
                found.emplace_back();
                found.back().lane.pid = ids.first;
                found.back().lane.tid = ids.second;
            }
            Found &f = found[at->second];
            const json &args = object_field(event, chrome::args);
            if (phase == chrome::metadata && name == chrome::thread_name) {
                f.lane.name = string_field(args, chrome::name).value_or("");
                f.lane.ran = !flag(args, key::never_ran);
            } else if (phase == chrome::metadata && name == chrome::thread_sort_index) {
                f.order = number_field(args, chrome::sort_index);
            }
        }
        // Lanes with a sort index go first, by its value; the stable sort keeps ties, and lanes
        // without one, as first seen. A without an index, B with 2 and C with 1 come out as C, B,
        // A.
        std::stable_sort(found.begin(), found.end(), [](const Found &a, const Found &b) {
            if (a.order.has_value() != b.order.has_value()) {
                return a.order.has_value();
            }
            return a.order && *a.order < *b.order;
        });
        for (Found &f : found) {
            if (f.lane.name.empty()) {
                f.lane.name = "tid " + f.lane.tid;
            }
            // From here on the lane's index is final. The pair of pid and tid finds the exact
            // lane, while by_tid and by_name keep the first lane when several share a tid or a
            // name.
            lane_index_[{f.lane.pid, f.lane.tid}] = run_.lanes.size();
            lanes_.by_tid.try_emplace(f.lane.tid, run_.lanes.size());
            lanes_.by_name.try_emplace(f.lane.name, run_.lanes.size());
            run_.lanes.push_back(std::move(f.lane));
        }
        // Events index these lists by lane without a check, so they must have one entry for each
        // lane before the second pass.
        spans_.resize(run_.lanes.size());
        wakes_.resize(run_.lanes.size());
        wake_flows_.resize(run_.lanes.size());
    }

    std::optional<std::size_t> lane_of(const json &event) const {
        const auto it = lane_index_.find(ids_of(event));
        return it == lane_index_.end() ? std::nullopt : std::optional<std::size_t>(it->second);
    }

    // Called for a thread's name event and again for its thread span. A field that is present
    // replaces the earlier value, an absent one leaves it. The creator may be a lane that appears
    // later in the trace, so this has to wait until all lanes are known.
    void read_origin(Lane &lane, const json &args) const {
        if (const auto at = number_field(args, key::created_at)) {
            lane.created = seconds(*at);
        }
        if (const auto creator = lanes_.find(args, key::created_by_tid, key::created_by)) {
            lane.creator = creator;
        }
    }

    // --- Objects: one per kind, name and address; first those of otherData's table, in its order,
    // which is the model's; then, in a trace without one, in the order the events first name them.

    void read_objects() {
        for (const json &entry : array_field(other_, key::objects)) {
            // Called for its effect: it adds the object, and the index is not needed here.
            object_in(entry);
        }
    }

    // Gives the index of the object the args name, adding it at first sight. The first of
    // object_words that is a key with a string value decides the kind. Two objects with the same
    // name but different addresses stay apart.
    std::optional<std::size_t> object_in(const json &args) {
        for (std::size_t k = 0; k < object_words.size(); ++k) {
            const auto name = string_field(args, object_words[k]);
            if (!name) {
                continue;
            }
            // The cast needs object_words to be in the order of ObjectKind.
            const auto kind = static_cast<ObjectKind>(k);
            const std::uint64_t address = address_of(args);
            const auto [it, added] = objects_.try_emplace({k, *name, address}, run_.objects.size());
            if (added) {
                run_.objects.push_back(Object{kind, *name, address});
            }
            return it->second;
        }
        return std::nullopt;
    }

    // --- Events.

    void read_event(const json &event) {
        const std::string phase = string_field(event, chrome::phase).value_or("");
        const std::string name = string_field(event, chrome::name).value_or("");
        const auto lane = lane_of(event);
        if (phase == chrome::metadata) {
            // Metadata is handled before the timestamp is asked for, so it needs none.
            if (lane && name == chrome::thread_name) {
                read_origin(run_.lanes[*lane], object_field(event, chrome::args));
            }
            return;
        }
        const auto ts = number_field(event, chrome::ts);
        if (!ts) {
            return;
        }
        const double at = seconds(*ts);
        // Tested before the lane, because the end event may come from a thread that has no lane;
        // the begin's lane is what counts.
        if (phase == chrome::async_end) {
            end_async(event, at); // on the begin's lane
        } else if (!lane) {
            return;
        } else if (phase == chrome::complete) {
            const double dur = std::max(0.0, number_field(event, chrome::dur).value_or(0));
            // Start and length are added as nanoseconds and converted once; a sum of two values
            // already in seconds could round to a slightly different end.
            add_span(*lane, event, position_, at, seconds_of(nanoseconds(*ts) + nanoseconds(dur)));
        } else if (phase == chrome::async_begin) {
            // Only remembered here: the span is added when its end comes, and a begin that gets
            // none adds no span. The stored position is the begin's, for sorting later.
            begun_[id_field(event, chrome::category) + " " + id_field(event, chrome::id)] = {&event, position_};
        } else if (phase == chrome::instant || phase == chrome::old_instant) {
            add_mark(*lane, name, at, object_field(event, chrome::args));
        } else if (phase == chrome::flow_start || phase == chrome::flow_finish) {
            add_flow_end(*lane, phase == chrome::flow_start, event, at);
        }
    }

    // A span begun as an async event, and ended by this one.
    void end_async(const json &event, double at) {
        const auto begin = begun_.find(id_field(event, chrome::category) + " " + id_field(event, chrome::id));
        if (begin == begun_.end()) {
            return; // ends nothing
        }
        const json &first = *begin->second.first;
        // The fallback to 0 is not reached, as read_event stores a begin only after it has found
        // its timestamp.
        const double from = seconds(number_field(first, chrome::ts).value_or(0));
        if (const auto lane = lane_of(first)) {
            // The begin's position goes along, so among spans that start together this one sorts
            // by where it began, not by where its end was read. An end before the start gives a
            // span of no length.
            add_span(*lane, first, begin->second.second, from, std::max(from, at));
        }
        // Frees the key, so that a later begin with the same category and id starts a new span.
        begun_.erase(begin);
    }

    void add_span(std::size_t lane, const json &event, std::size_t position, double start, double end) {
        const std::string name = string_field(event, chrome::name).value_or("");
        const json &args = object_field(event, chrome::args);
        PendingSpan pending{.span = {}, .link = {}, .position = position};
        Span &span = pending.span;
        // A name that is no known kind makes the span `other`, and its own name is kept to show.
        span.kind = kind_named(name);
        if (span.kind == Kind::other) {
            span.name = name;
        }
        span.start = start;
        span.end = std::max(start, end);
        span.unfinished = flag(args, key::unfinished);
        span.stopped = flag(args, key::recording_stopped);
        span.object = object_in(args);
        // The key's presence selects the newer form. Tids that have no lane are left out, so
        // holders has only valid indices. Without the key, find() below sees no tid either and
        // looks the holder up by name.
        if (field(args, key::holder_tids) != nullptr) {
            for (const json &tid : array_field(args, key::holder_tids)) {
                const auto it = lanes_.by_tid.find(id_text(&tid));
                if (it != lanes_.by_tid.end()) {
                    span.holders.push_back(it->second);
                }
            }
        } else if (const auto holder = lanes_.find(args, key::holder_tids, key::holder)) {
            span.holders.push_back(*holder); // an older trace, which named the holder only
        }
        span.mode = named<Mode>(mode_words, string_field(args, key::mode)).value_or(Mode::none);
        span.outcome = named<Outcome>(outcome_words, string_field(args, key::outcome)).value_or(Outcome::none);
        if (field(args, key::thread_tid) != nullptr) {
            span.thread = lanes_.find(args, key::thread_tid, key::thread);
        }
        // Covers both a tid that has no lane and a missing tid; the name is then kept as text and
        // not looked up among the lanes.
        if (!span.thread) {
            span.thread_name = string_field(args, key::thread).value_or("");
        }
        span.had_ended = flag(args, key::had_ended);
        span.child = string_field(args, key::child).value_or("");
        span.pid = whole<std::int64_t>(number_field(args, key::pid).value_or(0));
        if (const auto share = string_field(args, key::on_cpu)) {
            // strtod stops at the percent sign: "62%" reads as 62 and becomes 0.62, while "140%"
            // is held at 1.
            span.on_cpu = std::clamp(std::strtod(share->c_str(), nullptr) / 100, 0.0, 1.0); // "62%"
        }
        if (span.kind == Kind::thread) {
            read_origin(run_.lanes[lane], args);
        }
        pending.link = id_field(args, key::woken_by);
        // One span that names its link is enough to mark the whole trace as exact, and add_links
        // then does not match wakes to links by time.
        exact_ = exact_ || !pending.link.empty();
        // The latest time seen becomes the end of the run when otherData gives none.
        latest_ = std::max(latest_, span.end);
        spans_[lane].push_back(std::move(pending));
    }

    void add_mark(std::size_t lane, const std::string &name, double at, const json &args) {
        // An instant whose name is not in mark_styles is dropped whole, and does not move latest_
        // either.
        const auto kind = std::find_if(mark_styles.begin(), mark_styles.end(),
                                       [&](const MarkStyle &s) { return name == s.name; });
        if (kind == mark_styles.end()) {
            return;
        }
        PendingMark pending;
        Mark &mark = pending.mark;
        mark.kind = kind->kind;
        mark.time = at;
        mark.object = object_in(args);
        mark.nobody_waiting = flag(args, key::nobody_waiting);
        mark.followed = flag(args, key::followed);
        // `text` and `count` have a different source for each kind: a crash takes its signal as
        // text, a fork its pid as count, a futex wake the number it woke.
        switch (mark.kind) {
        case MarkKind::output: mark.text = string_field(args, key::text).value_or(""); break;
        case MarkKind::exec: mark.text = string_field(args, key::program).value_or(""); break;
        case MarkKind::crash: mark.text = string_field(args, key::signal).value_or(""); break;
        case MarkKind::fork: mark.count = whole<std::uint32_t>(number_field(args, key::pid).value_or(0)); break;
        case MarkKind::futex_wake: mark.count = whole<std::uint32_t>(number_field(args, key::woke).value_or(0)); break;
        default: break;
        }
        for (const json &id : array_field(args, key::links)) {
            pending.links.push_back(id_text(&id));
            // A wake that lists its links makes the trace exact, just as a span's woken_by does.
            exact_ = true;
        }
        latest_ = std::max(latest_, at);
        Lane &l = run_.lanes[lane];
        if (mark.kind == MarkKind::output) {
            l.outputs.push_back(std::move(mark));
        } else if (is_wake(mark.kind)) {
            // Wakes wait beside their flow ids; other marks have none to keep in step and go
            // straight to the lane.
            wakes_[lane].push_back(std::move(pending));
        } else {
            l.others.push_back(std::move(mark));
        }
    }

    void add_flow_end(std::size_t lane, bool start, const json &event, double at) {
        const json *id = field(event, chrome::id);
        // The two ends of a flow meet here through their id, in whichever order they come. Links
        // that have only one end by the last event are passed over in add_links.
        const auto [it, added] = link_ids_.try_emplace(id_text(id), links_.size());
        if (added) {
            links_.emplace_back();
            // Set after the entry is added, so it counts from 1. It settles the order of links
            // that arrive at the same time and have equal or no numbers.
            links_.back().seen = links_.size();
            links_.back().id = id_text(id);
            if (id != nullptr && id->is_number()) {
                // Kept as a number for sorting, where 9 comes before 10; as text, "10" would come
                // first.
                links_.back().number = id->get<double>();
            }
        }
        PendingLink &pending = links_[it->second];
        Link &link = pending.link;
        if (start) {
            pending.started = true;
            link.from_lane = lane;
            link.from = at;
            const json &args = object_field(event, chrome::args);
            const std::string by = string_field(args, key::by).value_or("");
            for (std::size_t b = 0; b < link_words.size(); ++b) {
                // The text may go on after the word. There is no break, so when several words fit,
                // the last one stands. The cast needs link_words to be in the order of LinkBy.
                if (by.starts_with(link_words[b])) {
                    link.by = static_cast<LinkBy>(b);
                }
            }
            link.object = object_in(args);
            // A link has at least one waiter: a missing count, 0 or a negative number all become
            // 1.
            link.waiters = whole<std::size_t>(std::max(1.0, number_field(args, key::waiters).value_or(1)));
        } else {
            pending.finished = true;
            link.to_lane = lane;
            link.to = at;
        }
    }

    // --- After the events: spans and marks in time order, links to the waits they ended.

    void finish_lanes() {
        const auto earlier = [](const Mark &a, const Mark &b) { return a.time < b.time; };
        for (std::size_t i = 0; i < run_.lanes.size(); ++i) {
            Lane &lane = run_.lanes[i];
            // The position of its event is different for each span, so the order is fully
            // determined and a stable sort is not needed.
            std::sort(spans_[i].begin(), spans_[i].end(), [](const PendingSpan &a, const PendingSpan &b) {
                return a.span.start != b.span.start ? a.span.start < b.span.start : a.position < b.position;
            });
            for (PendingSpan &p : spans_[i]) {
                if (!p.link.empty()) {
                    // Taken before the push below, so the size is the index this span is about to
                    // get. If several spans name the same flow, the first in this order keeps it.
                    wait_of_link_.try_emplace(p.link, std::pair{i, lane.spans.size()});
                }
                lane.spans.push_back(std::move(p.span));
            }
            // Wakes at the same time keep the order of their events, which matters when links are
            // matched to the first fitting wake at that time.
            std::stable_sort(wakes_[i].begin(), wakes_[i].end(), [](const PendingMark &a, const PendingMark &b) {
                return a.mark.time < b.mark.time;
            });
            std::stable_sort(lane.outputs.begin(), lane.outputs.end(), earlier);
            std::stable_sort(lane.others.begin(), lane.others.end(), earlier);
            for (PendingMark &p : wakes_[i]) {
                // Both lists grow together: wake_flows_[i][m] has the flows of lane.wakes[m], and
                // add_links relies on that to fill in what each wake woke.
                lane.wakes.push_back(std::move(p.mark));
                wake_flows_[i].push_back(std::move(p.links));
            }
        }
    }

    static std::string name_of(const Span &span) { return span.kind == Kind::other ? span.name : style(span.kind).name; }

    const json &events_;
    const json &other_;
    Run run_;
    std::map<std::pair<std::string, std::string>, std::size_t> lane_index_;
    LaneNames lanes_;
    // The key is the index into object_words, the name and the address; the value is the index
    // into Run::objects.
    std::map<std::tuple<std::size_t, std::string, std::uint64_t>, std::size_t> objects_;
    std::vector<std::vector<PendingSpan>> spans_;
    std::vector<std::vector<PendingMark>> wakes_;
    std::map<std::string, std::pair<const json *, std::size_t>> begun_; // by category and id: the event, its position
    std::size_t position_ = 0; // of the event being read
    std::map<std::string, std::size_t> link_ids_;
    std::vector<PendingLink> links_;
    std::map<std::string, std::pair<std::size_t, std::size_t>> wait_of_link_; // flow id -> (lane, span)
    std::vector<std::vector<std::vector<std::string>>> wake_flows_; // each lane's wakes' flow ids
    std::string process_name_;
    bool exact_ = false;
    double latest_ = 0;
};

} // namespace

Run read_trace(const json &trace) { return Reader(trace).read(); }

} // namespace timeline

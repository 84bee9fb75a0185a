// A Chrome trace read back into the run's model (FORMAT.md), for `timeline render`. The trace may
// come from elsewhere or from an older timeline: whatever is missing or of the wrong type is taken
// as absent, and the model that comes out holds only indices that lead somewhere, so that every
// view can draw it. A trace that says which wait each link ended (`woken_by`) and which links each
// wake started (`links`) gets exactly those; one that does not gets each link matched to the wait
// of its thread whose end is nearest to where it points.
#include "trace_json.h"

#include "trace_events.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <tuple>
#include <unordered_map>

namespace timeline {
namespace {

using nlohmann::json;

const json *field(const json &object, const char *key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<double> number_field(const json &object, const char *key) {
    const json *value = field(object, key);
    if (value == nullptr || !value->is_number()) {
        return std::nullopt;
    }
    const double number = value->get<double>();
    return std::isfinite(number) ? std::optional<double>(number) : std::nullopt;
}

std::optional<std::string> string_field(const json &object, const char *key) {
    const json *value = field(object, key);
    return value != nullptr && value->is_string() ? std::optional<std::string>(value->get<std::string>()) : std::nullopt;
}

bool flag(const json &object, const char *key) {
    const json *value = field(object, key);
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

const json &object_field(const json &object, const char *key) {
    static const json empty = json::object();
    const json *value = field(object, key);
    return value != nullptr && value->is_object() ? *value : empty;
}

const json &array_field(const json &object, const char *key) {
    static const json empty = json::array();
    const json *value = field(object, key);
    return value != nullptr && value->is_array() ? *value : empty;
}

// An id (pid, tid, a flow's): text as it is, a number as it is written; empty for anything else.
std::string id_text(const json *value) {
    if (value == nullptr) {
        return "";
    }
    if (value->is_string()) {
        return value->get<std::string>();
    }
    return value->is_number() ? value->dump() : "";
}

std::string id_field(const json &object, const char *key) { return id_text(field(object, key)); }

// A count or a pid from a number that may be anything: negative, fractional or past the type.
template <typename Int> Int whole(double value) {
    const double low = static_cast<double>(std::numeric_limits<Int>::min());
    const double high = static_cast<double>(std::numeric_limits<Int>::max());
    if (value <= low) {
        return std::numeric_limits<Int>::min();
    }
    return value >= high ? std::numeric_limits<Int>::max() : static_cast<Int>(value);
}

double seconds(double us) { return std::max(0.0, us / 1e6); }

template <typename Enum, std::size_t N>
std::optional<Enum> named(const std::array<const char *, N> &words, const std::optional<std::string> &text) {
    for (std::size_t i = 0; text && i < N; ++i) {
        if (*text == words[i]) {
            return static_cast<Enum>(i);
        }
    }
    return std::nullopt;
}

std::uint64_t address_of(const json &args) {
    if (const auto text = string_field(args, key::address)) {
        return std::strtoull(text->c_str(), nullptr, 16); // "0x7f..."; 0 when it is not hex
    }
    return whole<std::uint64_t>(number_field(args, key::address).value_or(0));
}

struct PendingSpan {
    Span span;
    std::string link; // the id of the flow that ended it
};

struct PendingMark {
    Mark mark;
    std::vector<std::string> links; // the ids of the flows it started
};

struct PendingLink {
    Link link;
    std::string id;
    bool started = false, finished = false;
    std::size_t seen = 0; // first seen, for ids that are not numbers
    std::optional<double> number; // the id, when it is one
};

class Reader {
  public:
    explicit Reader(const json &trace)
        : events_(trace.is_array() ? trace : array_field(trace, chrome::trace_events)),
          other_(object_field(trace, chrome::other_data)) {}

    Run read() {
        read_lanes();
        for (const json &event : events_) {
            read_event(event);
        }
        finish_lanes();
        finish_links();
        read_other();
        return std::move(run_);
    }

  private:
    // --- Lanes: one per (pid, tid), in the order of their sort index, those without one after
    // them as first seen.

    static bool makes_lane(const std::string &phase) {
        return phase == chrome::metadata || phase == chrome::complete || phase == chrome::async_begin ||
               phase == chrome::instant || phase == "I" || phase == chrome::flow_start || phase == chrome::flow_finish;
    }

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
                process_name_ = string_field(object_field(event, chrome::args), chrome::name).value_or(process_name_);
                continue;
            }
            if (!makes_lane(phase)) {
                continue;
            }
            const auto ids = ids_of(event);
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
            lane_index_[{f.lane.pid, f.lane.tid}] = run_.lanes.size();
            by_tid_.try_emplace(f.lane.tid, run_.lanes.size());
            by_name_.try_emplace(f.lane.name, run_.lanes.size());
            run_.lanes.push_back(std::move(f.lane));
        }
        spans_.resize(run_.lanes.size());
        wakes_.resize(run_.lanes.size());
        waits_by_end_.resize(run_.lanes.size());
        sorted_.resize(run_.lanes.size(), false);
    }

    std::optional<std::size_t> lane_of(const json &event) const {
        const auto it = lane_index_.find(ids_of(event));
        return it == lane_index_.end() ? std::nullopt : std::optional<std::size_t>(it->second);
    }

    // A thread named in args: by its id when given (`tid_key`), else by its name.
    std::optional<std::size_t> named_lane(const json &args, const char *tid_key, const char *name_key) const {
        if (const json *tid = field(args, tid_key)) {
            const auto it = by_tid_.find(id_text(tid));
            return it == by_tid_.end() ? std::nullopt : std::optional<std::size_t>(it->second);
        }
        const auto name = string_field(args, name_key);
        const auto it = name ? by_name_.find(*name) : by_name_.end();
        return it == by_name_.end() ? std::nullopt : std::optional<std::size_t>(it->second);
    }

    void read_origin(Lane &lane, const json &args) const {
        if (const auto at = number_field(args, key::created_at)) {
            lane.created = seconds(*at);
        }
        if (const auto creator = named_lane(args, key::created_by_tid, key::created_by)) {
            lane.creator = creator;
        }
    }

    // --- Objects: one per kind, name and address.

    std::optional<std::size_t> object_in(const json &args) {
        for (std::size_t k = 0; k < object_words.size(); ++k) {
            const auto name = string_field(args, object_words[k]);
            if (!name) {
                continue;
            }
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
        if (phase == chrome::async_end) {
            end_async(event, at); // on the begin's lane
        } else if (!lane) {
            return;
        } else if (phase == chrome::complete) {
            const double dur = std::max(0.0, number_field(event, chrome::dur).value_or(0));
            add_span(*lane, event, at, seconds(*ts + dur));
        } else if (phase == chrome::async_begin) {
            begun_[id_field(event, chrome::category) + " " + id_field(event, chrome::id)] = &event;
        } else if (phase == chrome::instant || phase == "I") {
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
        const json &first = *begin->second;
        const double from = seconds(number_field(first, chrome::ts).value_or(0));
        if (const auto lane = lane_of(first)) {
            add_span(*lane, first, from, std::max(from, at));
        }
        begun_.erase(begin);
    }

    void add_span(std::size_t lane, const json &event, double start, double end) {
        const std::string name = string_field(event, chrome::name).value_or("");
        const json &args = object_field(event, chrome::args);
        PendingSpan pending;
        Span &span = pending.span;
        span.kind = kind_named(name);
        if (span.kind == Kind::other) {
            span.name = name;
        }
        span.start = start;
        span.end = std::max(start, end);
        span.unfinished = flag(args, key::unfinished);
        span.stopped = flag(args, key::recording_stopped);
        span.object = object_in(args);
        if (field(args, key::holder_tids) != nullptr) {
            for (const json &tid : array_field(args, key::holder_tids)) {
                const auto it = by_tid_.find(id_text(&tid));
                if (it != by_tid_.end()) {
                    span.holders.push_back(it->second);
                }
            }
        } else if (const auto holder = named_lane(args, key::holder_tids, key::holder)) {
            span.holders.push_back(*holder); // an older trace, which named the holder only
        }
        span.mode = named<Mode>(mode_words, string_field(args, key::mode)).value_or(Mode::none);
        span.outcome = named<Outcome>(outcome_words, string_field(args, key::outcome)).value_or(Outcome::none);
        if (field(args, key::thread_tid) != nullptr) {
            span.thread = named_lane(args, key::thread_tid, key::thread);
        }
        if (!span.thread) {
            span.thread_name = string_field(args, key::thread).value_or("");
        }
        span.had_ended = flag(args, key::had_ended);
        span.child = string_field(args, key::child).value_or("");
        span.pid = whole<std::int64_t>(number_field(args, key::pid).value_or(0));
        if (const auto share = string_field(args, key::on_cpu)) {
            span.on_cpu = std::clamp(std::strtod(share->c_str(), nullptr) / 100, 0.0, 1.0); // "62%"
        }
        if (span.kind == Kind::thread) {
            read_origin(run_.lanes[lane], args);
        }
        pending.link = id_field(args, key::woken_by);
        exact_ = exact_ || !pending.link.empty();
        latest_ = std::max(latest_, span.end);
        spans_[lane].push_back(std::move(pending));
    }

    void add_mark(std::size_t lane, const std::string &name, double at, const json &args) {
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
            exact_ = true;
        }
        latest_ = std::max(latest_, at);
        Lane &l = run_.lanes[lane];
        if (mark.kind == MarkKind::output) {
            l.outputs.push_back(std::move(mark));
        } else if (is_wake(mark.kind)) {
            wakes_[lane].push_back(std::move(pending));
        } else {
            l.others.push_back(std::move(mark));
        }
    }

    void add_flow_end(std::size_t lane, bool start, const json &event, double at) {
        const json *id = field(event, chrome::id);
        const auto [it, added] = link_ids_.try_emplace(id_text(id), links_.size());
        if (added) {
            links_.emplace_back();
            links_.back().seen = links_.size();
            links_.back().id = id_text(id);
            if (id != nullptr && id->is_number()) {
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
                if (by.starts_with(link_words[b])) {
                    link.by = static_cast<LinkBy>(b);
                }
            }
            link.object = object_in(args);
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
            std::stable_sort(spans_[i].begin(), spans_[i].end(), [](const PendingSpan &a, const PendingSpan &b) {
                return a.span.start < b.span.start;
            });
            for (PendingSpan &p : spans_[i]) {
                if (!p.link.empty()) {
                    wait_of_link_.try_emplace(p.link, std::pair{i, lane.spans.size()});
                }
                lane.spans.push_back(std::move(p.span));
            }
            std::stable_sort(wakes_[i].begin(), wakes_[i].end(), [](const PendingMark &a, const PendingMark &b) {
                return a.mark.time < b.mark.time;
            });
            std::stable_sort(lane.outputs.begin(), lane.outputs.end(), earlier);
            std::stable_sort(lane.others.begin(), lane.others.end(), earlier);
            for (PendingMark &p : wakes_[i]) {
                lane.wakes.push_back(std::move(p.mark));
            }
        }
    }

    static std::string name_of(const Span &span) { return span.kind == Kind::other ? span.name : style(span.kind).name; }

    // The wait of `lane` whose end is nearest to `to`.
    std::optional<std::size_t> nearest_wait(std::size_t lane, double to) {
        const auto &spans = run_.lanes[lane].spans;
        auto &waits = waits_by_end_[lane];
        if (!sorted_[lane]) {
            sorted_[lane] = true;
            for (std::size_t s = 0; s < spans.size(); ++s) {
                if (is_wait(spans[s].kind)) {
                    waits.push_back(s);
                }
            }
            std::stable_sort(waits.begin(), waits.end(),
                             [&](std::size_t a, std::size_t b) { return spans[a].end < spans[b].end; });
        }
        const auto after = std::lower_bound(waits.begin(), waits.end(), to,
                                            [&](std::size_t s, double t) { return spans[s].end < t; });
        std::optional<std::size_t> best;
        if (after != waits.end()) {
            best = *after;
        }
        if (after != waits.begin() && (!best || to - spans[*std::prev(after)].end < spans[*best].end - to)) {
            best = *std::prev(after);
        }
        return best;
    }

    void finish_links() {
        std::vector<PendingLink *> order;
        for (PendingLink &p : links_) {
            if (p.started && p.finished) {
                order.push_back(&p);
            }
        }
        std::stable_sort(order.begin(), order.end(), [](const PendingLink *a, const PendingLink *b) {
            constexpr double none = std::numeric_limits<double>::infinity();
            return std::tuple(a->link.to, a->number.value_or(none), a->seen) <
                   std::tuple(b->link.to, b->number.value_or(none), b->seen);
        });
        // Each link's wait: the one that names it, else the nearest; a link that ends no wait is
        // left out, as the views draw a link to the wait it ended.
        std::vector<bool> exact;
        for (PendingLink *p : order) {
            const auto wait = wait_of_link_.find(p->id);
            std::optional<std::size_t> span;
            if (wait != wait_of_link_.end() && wait->second.first == p->link.to_lane) {
                span = wait->second.second;
            } else {
                span = nearest_wait(p->link.to_lane, p->link.to);
            }
            if (span) {
                p->link.to_span = *span;
                exact.push_back(wait != wait_of_link_.end() && wait->second.first == p->link.to_lane);
                index_of_id_[p->id] = run_.links.size();
                run_.links.push_back(p->link);
            }
        }
        // The waits that name their link first, so that a link matched by nearness takes only a
        // wait that no other link ended.
        for (bool pass : {true, false}) {
            for (std::size_t i = 0; i < run_.links.size(); ++i) {
                Span &wait = run_.lanes[run_.links[i].to_lane].spans[run_.links[i].to_span];
                if (exact[i] == pass && !wait.woken_by) {
                    wait.woken_by = i;
                }
            }
        }
        for (std::size_t lane = 0; lane < run_.lanes.size(); ++lane) {
            for (std::size_t m = 0; m < wakes_[lane].size(); ++m) {
                for (const std::string &id : wakes_[lane][m].links) {
                    if (const auto it = index_of_id_.find(id); it != index_of_id_.end()) {
                        run_.lanes[lane].wakes[m].woke.push_back(it->second);
                    }
                }
            }
        }
        if (!exact_) {
            match_wakes();
        }
    }

    static bool started_by(const Mark &wake, const Link &link) {
        switch (link.by) {
        case LinkBy::post: return wake.kind == MarkKind::post;
        case LinkBy::signal: return wake.kind == MarkKind::signal;
        case LinkBy::broadcast: return wake.kind == MarkKind::broadcast;
        case LinkBy::futex_wake: return wake.kind == MarkKind::futex_wake;
        default: return false; // an unlock, a thread's end, an arrival: no mark starts them
        }
    }

    // An older trace: a wake started the links of its kind that begin on its thread at its very time.
    void match_wakes() {
        for (std::size_t i = 0; i < run_.links.size(); ++i) {
            const Link &link = run_.links[i];
            auto &wakes = run_.lanes[link.from_lane].wakes;
            const auto at = std::lower_bound(wakes.begin(), wakes.end(), link.from,
                                             [](const Mark &m, double t) { return m.time < t; });
            for (auto it = at; it != wakes.end() && it->time == link.from; ++it) {
                if (started_by(*it, link)) {
                    it->woke.push_back(i);
                    break;
                }
            }
        }
    }

    // --- otherData.

    // The wait a step names by its kind and start; in an older trace, which does not, the last
    // wait of the thread still unfinished, or else its last wait.
    std::optional<std::size_t> wait_in(std::size_t lane, const json &step) const {
        const auto &spans = run_.lanes[lane].spans;
        const auto name = string_field(step, key::wait);
        if (const auto since = number_field(step, key::since)) {
            const double start = seconds(*since);
            const auto first = std::lower_bound(spans.begin(), spans.end(), start,
                                                [](const Span &s, double t) { return s.start < t; });
            for (auto it = first; it != spans.end() && it->start == start; ++it) {
                if (!name || *name == name_of(*it)) {
                    return static_cast<std::size_t>(it - spans.begin());
                }
            }
        }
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

    std::optional<std::size_t> thread_in(const json &value) const {
        if (value.is_string()) {
            const auto it = by_name_.find(value.get<std::string>());
            return it == by_name_.end() ? std::nullopt : std::optional<std::size_t>(it->second);
        }
        return value.is_object() ? named_lane(value, key::tid, key::thread) : std::nullopt;
    }

    void read_cycles() {
        for (const json &steps : array_field(other_, key::deadlock_cycles)) {
            std::vector<CycleStep> cycle;
            for (const json &step : steps.is_array() ? steps : json::array()) {
                const auto lane = thread_in(step);
                const auto on = named_lane(step, key::on_tid, key::on);
                const auto span = lane ? wait_in(*lane, step) : std::nullopt;
                if (!lane || !on || !span) {
                    cycle.clear();
                    break; // a cycle is whole, or not at all
                }
                cycle.push_back({*lane, *span, *on});
            }
            if (!cycle.empty()) {
                run_.cycles.push_back(std::move(cycle));
            }
        }
    }

    void read_blocked() {
        if (field(other_, key::blocked_threads) != nullptr) {
            for (const json &step : array_field(other_, key::blocked_threads)) {
                const auto lane = thread_in(step);
                const auto span = lane ? wait_in(*lane, step) : std::nullopt;
                if (lane && span) {
                    run_.blocked.push_back({*lane, *span, named_lane(step, key::on_tid, key::on)});
                }
            }
            return;
        }
        if (array_field(other_, key::blocked).empty()) {
            return;
        }
        // An older trace, with the sentences only: the threads outside any cycle still in a wait.
        std::vector<bool> in_cycle(run_.lanes.size(), false);
        for (const auto &cycle : run_.cycles) {
            for (const CycleStep &step : cycle) {
                in_cycle[step.lane] = true;
            }
        }
        for (std::size_t lane = 0; lane < run_.lanes.size(); ++lane) {
            const auto span = in_cycle[lane] ? std::nullopt : wait_in(lane, json::object());
            if (span && run_.lanes[lane].spans[*span].unfinished) {
                const Span &wait = run_.lanes[lane].spans[*span];
                run_.blocked.push_back({lane, *span, wait.holders.size() == 1 ? wait.holders.front() : wait.thread});
            }
        }
    }

    void read_other() {
        run_.program = string_field(other_, key::program).value_or(process_name_);
        run_.exit = string_field(other_, key::exit).value_or("");
        run_.ended = named<Ender>(ender_words, string_field(other_, key::ended)).value_or(Ender::unknown);
        if (const json *ender = field(other_, key::ender)) {
            run_.ender = thread_in(*ender);
        }
        if (const json *crashed = field(other_, key::crashed)) {
            run_.crashed = thread_in(*crashed);
        }
        run_.dropped = whole<std::uint64_t>(number_field(other_, key::dropped_events).value_or(0));
        read_cycles();
        read_blocked();
        if (const auto stopped = number_field(other_, key::recording_stopped_at)) {
            run_.stopped = seconds(*stopped);
        }
        const auto end = number_field(other_, key::run_end);
        run_.end = end ? seconds(*end) : latest_;
        for (const json &notice : array_field(other_, key::notices)) {
            if (notice.is_string()) {
                run_.notices.push_back(notice.get<std::string>());
            }
        }
        if (run_.notices.empty() && run_.dropped > 0) { // a trace from before notices were written
            run_.notices.push_back(std::to_string(run_.dropped) + " events were dropped: the picture is incomplete");
        }
        const json *sampling = field(other_, key::cpu_sampling);
        run_.sampled = sampling != nullptr && sampling->is_object();
        if (run_.sampled && !sampling->empty()) {
            const auto value = [&](const char *name) { return number_field(*sampling, name).value_or(0); };
            run_.sampling = Run::Sampling{.period_us = value(key::period_us),
                                          .longest_period_us = value(key::longest_period_us),
                                          .sampler_cpu_us = value(key::sampler_cpu_us),
                                          .from_us = value(key::from_us),
                                          .to_us = value(key::to_us),
                                          .sweeps = whole<std::uint64_t>(value(key::sweeps))};
        }
    }

    const json &events_;
    const json &other_;
    Run run_;
    std::map<std::pair<std::string, std::string>, std::size_t> lane_index_;
    std::unordered_map<std::string, std::size_t> by_tid_, by_name_;
    std::map<std::tuple<std::size_t, std::string, std::uint64_t>, std::size_t> objects_;
    std::vector<std::vector<PendingSpan>> spans_;
    std::vector<std::vector<PendingMark>> wakes_;
    std::map<std::string, const json *> begun_;
    std::map<std::string, std::size_t> link_ids_;
    std::vector<PendingLink> links_;
    std::map<std::string, std::pair<std::size_t, std::size_t>> wait_of_link_; // flow id -> (lane, span)
    std::map<std::string, std::size_t> index_of_id_;                         // flow id -> into Run::links
    std::vector<std::vector<std::size_t>> waits_by_end_; // each lane's waits by their end, once needed
    std::vector<bool> sorted_;
    std::string process_name_;
    bool exact_ = false;
    double latest_ = 0;
};

} // namespace

Run read_trace(const json &trace) { return Reader(trace).read(); }

} // namespace timeline

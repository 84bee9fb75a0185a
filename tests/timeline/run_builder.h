// Runs built by hand for the views' tests: lanes, spans, marks and links put in the run's model
// (run_model.h) as the analysis would leave them, in a few calls each.
#pragma once

#include "run_model.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

namespace timeline::testing {

class RunBuilder {
public:
    explicit RunBuilder(std::string program = "build/bin/example", std::string exit = "status 0") {
        run.program = std::move(program);
        run.exit = std::move(exit);
        run.ended = Ender::returned;
    }

    // A thread that ran from `start` to `end` (still running at the end when `unfinished`).
    std::size_t lane(const std::string &name, double start, double end, bool unfinished = false) {
        Lane &lane = run.lanes.emplace_back();
        lane.pid = "4000";
        lane.tid = std::to_string(4000 + run.lanes.size() - 1);
        lane.name = name;
        lane.spans.push_back(made(Kind::thread, start, end, std::nullopt));
        lane.spans.back().unfinished = unfinished;
        grow(end);
        return run.lanes.size() - 1;
    }
    // A thread created at `created` by `creator` that never ran.
    std::size_t never_ran(const std::string &name, double created, std::size_t creator) {
        Lane &lane = run.lanes.emplace_back();
        lane.tid = std::to_string(4000 + run.lanes.size() - 1);
        lane.name = name;
        lane.created = created;
        lane.creator = creator;
        lane.ran = false;
        return run.lanes.size() - 1;
    }
    std::size_t object(ObjectKind kind, const std::string &name) {
        run.objects.push_back(Object{kind, name, 0x1000 + 0x40 * run.objects.size()});
        return run.objects.size() - 1;
    }
    // A span of `kind` in `lane`; the reference holds until the lane's next span.
    Span &span(std::size_t lane, Kind kind, double start, double end, std::optional<std::size_t> object = std::nullopt) {
        grow(end);
        return run.lanes[lane].spans.emplace_back(made(kind, start, end, object));
    }
    std::size_t last_span(std::size_t lane) const { return run.lanes[lane].spans.size() - 1; }
    Mark &wake(std::size_t lane, MarkKind kind, double time, std::size_t object) {
        grow(time);
        Mark &mark = run.lanes[lane].wakes.emplace_back();
        mark.kind = kind;
        mark.time = time;
        mark.object = object;
        return mark;
    }
    void output(std::size_t lane, double time, const std::string &text) {
        grow(time);
        Mark &mark = run.lanes[lane].outputs.emplace_back();
        mark.time = time;
        mark.text = text;
    }
    // A link from `from_lane` at `from` to the end of span `to_span` of `to_lane`, which it ends.
    std::size_t link(LinkBy by, std::size_t from_lane, double from, std::size_t to_lane, std::size_t to_span,
                     std::optional<std::size_t> object = std::nullopt, std::size_t waiters = 1) {
        Span &woken = run.lanes[to_lane].spans[to_span];
        run.links.push_back(Link{by, from_lane, from, to_lane, to_span, woken.end, object, waiters});
        woken.woken_by = run.links.size() - 1;
        return run.links.size() - 1;
    }

    Run run;

private:
    void grow(double time) { run.end = std::max(run.end, time); }
    static Span made(Kind kind, double start, double end, std::optional<std::size_t> object) {
        Span span;
        span.kind = kind;
        span.start = start;
        span.end = end;
        span.object = object;
        return span;
    }
};

} // namespace timeline::testing

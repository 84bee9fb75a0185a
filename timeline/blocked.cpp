// The threads still waiting when the process ended, and the cycles among them (deadlocks): a
// thread that waits for a mutex or a read-write lock waits on its holder, one in a join on the
// thread it joins. Each waits on at most one other, so following those steps from any thread
// either leaves the waiting threads or comes round to a cycle.
#include "holds.h"
#include "steps.h"

#include <algorithm>
#include <map>

namespace timeline {

namespace tb = trace_buffer;

namespace {

bool is_lock(tb::Kind kind) {
    return kind == tb::Kind::lock_wait || kind == tb::Kind::read_wait || kind == tb::Kind::write_wait;
}

bool is_waiting(tb::Kind kind) {
    return is_lock(kind) || kind == tb::Kind::join_wait || kind == tb::Kind::semaphore_wait ||
           kind == tb::Kind::condition_wait || kind == tb::Kind::barrier_wait || kind == tb::Kind::futex_wait ||
           kind == tb::Kind::child_wait;
}

// Whether a lane's thread was still alive at the end (or never ran, so never ended).
bool still_alive(const Lane &lane) {
    if (!lane.ran) {
        return true;
    }
    return std::any_of(lane.spans.begin(), lane.spans.end(),
                       [](const Span &s) { return s.kind == Kind::thread && s.unfinished; });
}

std::optional<std::size_t> waits_on(const Analysis &a, const Holds &holds, const Placed &wait) {
    const Span &span = a.run.lanes[wait.lane].spans[wait.span];
    if (is_lock(wait.kind)) {
        if (std::find(span.holders.begin(), span.holders.end(), wait.lane) != span.holders.end()) {
            return wait.lane; // it holds the lock itself
        }
        std::optional<std::size_t> on;
        if (const LockHolds *lock = holds.of(wait.key)) {
            for (const std::size_t lane : lock->held_at_end) {
                if (lane != wait.lane) {
                    on = lane;
                }
            }
        }
        if (!on && wait.kind == tb::Kind::lock_wait && !span.holders.empty()) {
            on = span.holders.front();
        }
        return on;
    }
    if (wait.kind == tb::Kind::join_wait && span.thread && still_alive(a.run.lanes[*span.thread])) {
        return span.thread;
    }
    return std::nullopt;
}

} // namespace

void find_blocked(Analysis &a, const Holds &holds) {
    if (a.stop != 0) {
        return; // what came after the stop is not known
    }
    std::map<std::size_t, Blocked> blocked; // by lane
    for (const Placed &p : a.spans) {
        if (p.open && is_waiting(p.kind)) {
            blocked[p.lane] = Blocked{p.lane, p.span, waits_on(a, holds, p)};
        }
    }
    // Each thread is walked from once: a walk stops at a thread an earlier walk went through.
    std::map<std::size_t, bool> in_cycle, walked;
    for (const auto &[lane, b] : blocked) {
        std::vector<std::size_t> path;
        std::optional<std::size_t> at = lane;
        while (at && blocked.contains(*at) && !walked.contains(*at)) {
            walked[*at] = true;
            path.push_back(*at);
            at = blocked.at(*at).on;
        }
        // A cycle only when this walk came round to itself.
        const auto first = at ? std::find(path.begin(), path.end(), *at) : path.end();
        if (first == path.end()) {
            continue;
        }
        std::vector<std::size_t> lanes(first, path.end());
        // Told from the thread that comes first in the picture.
        std::rotate(lanes.begin(), std::min_element(lanes.begin(), lanes.end()), lanes.end());
        std::vector<CycleStep> cycle;
        for (const std::size_t l : lanes) {
            in_cycle[l] = true;
            cycle.push_back({l, blocked.at(l).span, *blocked.at(l).on});
        }
        a.run.cycles.push_back(std::move(cycle));
    }
    for (const auto &[lane, b] : blocked) {
        if (!in_cycle.contains(lane)) {
            a.run.blocked.push_back(b);
        }
    }
}

} // namespace timeline

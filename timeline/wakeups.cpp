// Who woke whom: each wait that ended is linked to what ended it, where the recording proves it.
// A lock wait to the last unlock before it took the lock; a join to the end of the thread it
// joined; a barrier wait to the last arrival of its round; a semaphore, condition or futex wait
// to the first wake of its object, made while it waited, that is not spent on other waits. Where
// the recording cannot tell which of several waiters a wake woke, the link says how many there
// were. Every search goes through an index of the object's waits or wakes, sorted once.
#include "holds.h"
#include "steps.h"
#include "wake_queue.h"

#include <algorithm>
#include <map>
#include <utility>

namespace timeline {

namespace tb = trace_buffer;

namespace {

// The kind of wait that a wake can end; none for an instant that ends no wait.
tb::Kind woken_kind(tb::Kind wake) {
    switch (wake) {
    case tb::Kind::post: return tb::Kind::semaphore_wait;
    case tb::Kind::signal:
    case tb::Kind::broadcast: return tb::Kind::condition_wait;
    case tb::Kind::futex_wake: return tb::Kind::futex_wait;
    default: return tb::Kind::none;
    }
}

LinkBy link_by(tb::Kind wake) {
    switch (wake) {
    case tb::Kind::post: return LinkBy::post;
    case tb::Kind::signal: return LinkBy::signal;
    case tb::Kind::broadcast: return LinkBy::broadcast;
    default: return LinkBy::futex_wake;
    }
}

// How many waits one wake can end: a post or a signal one, a futex wake as many as it woke, a
// broadcast all of them.
std::uint32_t capacity(const Placed &wake) {
    switch (wake.kind) {
    case tb::Kind::broadcast: return UINT32_MAX;
    case tb::Kind::futex_wake: return std::max<std::uint32_t>(wake.e.detail, 1);
    default: return 1;
    }
}

bool gave_up(const Placed &wait) {
    const auto outcome = static_cast<tb::Outcome>(wait.e.detail);
    return outcome == tb::Outcome::timed_out || outcome == tb::Outcome::failed;
}

using ObjectKey = std::pair<std::uint64_t, tb::Kind>; // an object, and the kind of wait on it

// The waits of one kind on one object, for counting how many were open at a moment.
struct OpenCount {
    std::vector<std::uint64_t> starts, ends; // sorted; a wait that never ended ends at the top
    std::size_t at(std::uint64_t t) const {
        const auto begun = std::upper_bound(starts.begin(), starts.end(), t) - starts.begin();
        const auto over = std::upper_bound(ends.begin(), ends.end(), t) - ends.begin();
        return static_cast<std::size_t>(begun - over);
    }
};

// One object's wakes by time, and which of them are free to end another wait.
struct ObjectWakes {
    std::vector<std::size_t> wakes; // into Analysis::wakes
    std::optional<WakeQueue> free;
};

struct Linker {
    Analysis &a;
    const Holds &holds;
    std::vector<std::pair<Link, std::size_t>> links; // each with the wake it starts at, or none
    std::map<ObjectKey, OpenCount> open;
    std::map<ObjectKey, ObjectWakes> queues;
    std::map<std::uint64_t, std::vector<const Placed *>> arrivals; // barrier waits by start
    std::map<std::uint64_t, std::vector<std::size_t>> arrivals_before_other;
    std::map<std::uint64_t, std::vector<std::size_t>> handles; // created threads by handle and time

    void add(LinkBy by, std::size_t from_lane, std::uint64_t from, const Placed &wait,
             std::optional<std::size_t> object, std::size_t waiters, std::size_t wake) {
        Link link;
        link.by = by;
        link.from_lane = from_lane;
        link.from = a.seconds(from);
        link.to_lane = wait.lane;
        link.to_span = wait.span;
        link.to = a.run.lanes[wait.lane].spans[wait.span].end;
        link.object = object;
        link.waiters = waiters;
        links.emplace_back(link, wake);
    }

    Span &span_of(const Placed &p) { return a.run.lanes[p.lane].spans[p.span]; }

    // The wait ended within what was recorded (not at the process's end, an exec or the stop).
    bool ended(const Placed &p) const { return !p.open && !a.rec.open(p.e) && (a.stop == 0 || p.e.end <= a.stop); }

    void index() {
        for (const Placed &p : a.spans) {
            if (p.kind == tb::Kind::semaphore_wait || p.kind == tb::Kind::condition_wait ||
                p.kind == tb::Kind::futex_wait) {
                OpenCount &count = open[{p.key, p.kind}];
                count.starts.push_back(p.e.start);
                count.ends.push_back(a.rec.open(p.e) ? UINT64_MAX : p.e.end);
            } else if (p.kind == tb::Kind::barrier_wait) {
                arrivals[p.key].push_back(&p);
            }
        }
        for (auto &[key, count] : open) {
            std::sort(count.starts.begin(), count.starts.end());
            std::sort(count.ends.begin(), count.ends.end());
        }
        for (auto &[key, list] : arrivals) {
            std::stable_sort(list.begin(), list.end(),
                             [](const Placed *x, const Placed *y) { return x->e.start < y->e.start; });
            std::vector<std::size_t> &before = arrivals_before_other[key];
            before.assign(list.size(), none);
            for (std::size_t i = 1; i < list.size(); ++i) {
                before[i] = list[i - 1]->lane != list[i]->lane ? i - 1 : before[i - 1];
            }
        }
        for (std::size_t i = 0; i < a.wakes.size(); ++i) {
            queues[{a.wakes[i].key, woken_kind(a.wakes[i].kind)}].wakes.push_back(i);
        }
        for (auto &[key, queue] : queues) {
            std::stable_sort(queue.wakes.begin(), queue.wakes.end(), [this](std::size_t x, std::size_t y) {
                return a.wakes[x].e.start < a.wakes[y].e.start;
            });
            std::vector<std::size_t> lanes;
            std::vector<std::uint32_t> capacities;
            for (const std::size_t w : queue.wakes) {
                lanes.push_back(a.wakes[w].lane);
                capacities.push_back(capacity(a.wakes[w]));
            }
            queue.free.emplace(std::move(lanes), std::move(capacities));
        }
        for (std::size_t i = 0; i < a.rec.threads.size(); ++i) {
            handles[a.rec.threads[i].entry.handle].push_back(i);
        }
        for (auto &[handle, list] : handles) {
            std::stable_sort(list.begin(), list.end(), [this](std::size_t x, std::size_t y) {
                return a.rec.threads[x].entry.created < a.rec.threads[y].entry.created;
            });
        }
    }

    // A lock wait ends when its thread takes the lock: the last hold of another thread given up
    // by then gave it up to it. A wait that timed out took nothing.
    void lock(const Placed &wait) {
        const LockHolds *lock = holds.of(wait.key);
        if (gave_up(wait) || lock == nullptr) {
            return;
        }
        if (const Hold *release = Holds::last_release(*lock, wait.lane, wait.e.end)) {
            add(LinkBy::unlock, release->lane, release->end, wait, span_of(wait).object, 1, none);
        }
    }

    // The thread a join of `handle` begun at `at` joins: the last created with that handle by then,
    // since a handle is used again once its thread is joined.
    const CreatedThread *joined(std::uint64_t handle, std::uint64_t at) const {
        const auto found = handles.find(handle);
        if (found == handles.end()) {
            return nullptr;
        }
        const auto &list = found->second;
        const auto after = std::upper_bound(list.begin(), list.end(), at, [this](std::uint64_t t, std::size_t i) {
            return t < a.rec.threads[i].entry.created;
        });
        return after == list.begin() ? nullptr : &a.rec.threads[*std::prev(after)];
    }

    // A join returns once its thread has ended: at once when it had ended before the join began,
    // which nothing then woke.
    void join(const Placed &wait) {
        Span &span = span_of(wait);
        const CreatedThread *thread = joined(wait.e.object, wait.e.start);
        std::size_t lane = 0;
        std::uint64_t end = 0;
        if (thread != nullptr) {
            lane = a.thread_lane[thread->index];
            end = a.rec.ended(*thread);
        } else if (wait.e.object == a.rec.header.main_handle) {
            // Main, which ended by pthread_exit, if it ended.
            end = a.rec.in_run(a.rec.header.main_end) ? a.rec.header.main_end : 0;
        } else {
            return;
        }
        span.thread = lane;
        if (end != 0 && end <= wait.e.start) {
            span.had_ended = true;
        } else if (end != 0 && ended(wait) && end <= wait.e.end) {
            add(LinkBy::end, lane, end, wait, std::nullopt, 1, none);
        }
    }

    // A barrier wait ends when the last thread of its round arrives: the latest arrival of
    // another thread while it waited. Nothing ends the last arrival's own wait.
    void barrier(const Placed &wait) {
        const auto &list = arrivals.at(wait.key);
        const auto &before = arrivals_before_other.at(wait.key);
        const auto after = std::upper_bound(list.begin(), list.end(), wait.e.end,
                                            [](std::uint64_t t, const Placed *p) { return t < p->e.start; });
        if (after == list.begin()) {
            return;
        }
        auto i = static_cast<std::size_t>(after - list.begin()) - 1;
        if (list[i]->lane == wait.lane) {
            i = before[i];
        }
        if (i != none && list[i]->e.start >= wait.e.start) {
            add(LinkBy::arrival, list[i]->lane, list[i]->e.start, wait, span_of(wait).object, 1, none);
        }
    }

    // The first wake of the object made while the wait lasted and not spent on others; for a
    // semaphore or a futex, whose wakes are counted, one made just before the wait began when
    // none came during it.
    void wake(const Placed &wait) {
        const auto found = queues.find({wait.key, wait.kind});
        if (gave_up(wait) || found == queues.end()) {
            return;
        }
        ObjectWakes &queue = found->second;
        const auto from = static_cast<std::size_t>(
            std::lower_bound(queue.wakes.begin(), queue.wakes.end(), wait.e.start,
                             [&](std::size_t w, std::uint64_t t) { return a.wakes[w].e.start < t; }) -
            queue.wakes.begin());
        std::size_t chosen = queue.free->first_from(from, wait.lane);
        if (chosen != WakeQueue::nothing && a.wakes[queue.wakes[chosen]].e.start > wait.e.end) {
            chosen = WakeQueue::nothing;
        }
        if (chosen == WakeQueue::nothing && wait.kind != tb::Kind::condition_wait) {
            chosen = queue.free->last_before(from, wait.lane);
        }
        if (chosen == WakeQueue::nothing) {
            return; // woken without a recorded wake
        }
        const Placed &w = a.wakes[queue.wakes[chosen]];
        queue.free->spend(chosen);
        const auto waiting = open.at({wait.key, wait.kind}).at(w.e.start);
        const Mark &mark = a.run.lanes[w.lane].wakes[w.mark];
        add(link_by(w.kind), w.lane, w.e.start, wait, mark.object, waiting > capacity(w) ? waiting : 1,
            queue.wakes[chosen]);
    }
};

} // namespace

void link_waits(Analysis &a, const Holds &holds) {
    Linker linker{a, holds, {}, {}, {}, {}, {}, {}};
    linker.index();
    std::vector<const Placed *> ended;
    for (const Placed &p : a.spans) {
        if (p.kind == tb::Kind::join_wait) {
            linker.join(p); // its thread, whether it ended or not
        } else if (linker.ended(p)) {
            ended.push_back(&p);
        }
    }
    // In the order they ended, so that a wake is spent on the waits it ended first.
    std::stable_sort(ended.begin(), ended.end(), [](const Placed *x, const Placed *y) { return x->e.end < y->e.end; });
    for (const Placed *p : ended) {
        switch (p->kind) {
        case tb::Kind::lock_wait:
        case tb::Kind::read_wait:
        case tb::Kind::write_wait: linker.lock(*p); break;
        case tb::Kind::barrier_wait: linker.barrier(*p); break;
        case tb::Kind::semaphore_wait:
        case tb::Kind::condition_wait:
        case tb::Kind::futex_wait: linker.wake(*p); break;
        default: break;
        }
    }

    auto &links = linker.links;
    std::stable_sort(links.begin(), links.end(), [](const auto &x, const auto &y) { return x.first.to < y.first.to; });
    for (std::size_t i = 0; i < links.size(); ++i) {
        const auto &[link, wake] = links[i];
        a.run.lanes[link.to_lane].spans[link.to_span].woken_by = i;
        if (wake != none) {
            a.run.lanes[a.wakes[wake].lane].wakes[a.wakes[wake].mark].woke.push_back(i);
        }
        a.run.links.push_back(link);
    }
    // A wake made while no wait it could end was open woke nobody: a lost wake-up, unless a wait
    // that began just after it took it (a post counted by the semaphore), or the kernel says that
    // a futex wake woke someone (a waiter the recorder did not see).
    for (const Placed &w : a.wakes) {
        Mark &mark = a.run.lanes[w.lane].wakes[w.mark];
        const auto count = linker.open.find({w.key, woken_kind(w.kind)});
        const bool kernel_woke = w.kind == tb::Kind::futex_wake && w.e.detail > 0;
        mark.nobody_waiting = mark.woke.empty() && !kernel_woke &&
                              (count == linker.open.end() || count->second.at(w.e.start) == 0);
    }
}

} // namespace timeline

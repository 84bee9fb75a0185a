// Runs in the shapes of the suite's programs, built by hand (run_builder.h), for the views' tests.
#pragma once

#include "run_builder.h"

#include <string>

namespace timeline::testing {

// glob_join_all: main joins child 0 to 9 in turn. Child 0 ends a second later; by then the rest
// have ended too, so their joins return at once: one arrow, from child 0's end, and nine joins of
// threads that had ended already.
inline Run glob_join_all() {
    RunBuilder b("build/bin/glob_join_all");
    const std::size_t main = b.lane("main", 0, 1.003);
    for (int i = 0; i < 10; ++i) {
        const double start = 0.00006 * (i + 1);
        const std::size_t child = b.lane("child " + std::to_string(i), start, start + 1.0002);
        b.run.lanes[child].created = start - 0.00002;
        b.run.lanes[child].creator = main;
        b.output(child, start + 0.00001, "Child " + std::to_string(i) + " entering. Glob is currently " + std::to_string(2 * i));
        b.span(child, Kind::sleep, start + 0.00002, start + 1.0001);
        b.output(child, start + 1.00015, "Child " + std::to_string(i) + " exiting. Glob is currently " + std::to_string(2 * i + 2));
    }
    double at = 0.0007;
    for (std::size_t i = 0; i < 10; ++i) {
        const double end = i == 0 ? 1.00026 : at + 0.000004;
        Span &join = b.span(main, Kind::join_wait, at, end);
        join.thread = i + 1;
        join.had_ended = i > 0;
        if (i == 0) {
            b.link(LinkBy::end, 1, 1.00026, main, b.last_span(main));
        }
        at = end + 0.00001;
    }
    b.output(main, 1.0028, "Final value of glob is 20");
    b.run.ender = main;
    return std::move(b.run);
}

// glob_join_last: main joins only child 9, which ends last.
inline Run glob_join_last() {
    RunBuilder b("build/bin/glob_join_last");
    const std::size_t main = b.lane("main", 0, 1.003);
    for (int i = 0; i < 10; ++i) {
        const double start = 0.00006 * (i + 1);
        const std::size_t child = b.lane("child " + std::to_string(i), start, start + 1.0002);
        b.span(child, Kind::sleep, start + 0.00002, start + 1.0001);
    }
    Span &join = b.span(main, Kind::join_wait, 0.0007, 1.0009);
    join.thread = 10;
    b.link(LinkBy::end, 10, 1.0008, main, b.last_span(main));
    b.run.ender = main;
    return std::move(b.run);
}

// glob_locked: main returns at once; child 0 sleeps holding the mutex, the other nine wait for it.
inline Run glob_locked() {
    RunBuilder b("build/bin/glob_locked");
    const std::size_t main = b.lane("main", 0, 0.0012);
    const std::size_t mutex = b.object(ObjectKind::mutex, "mutex");
    for (int i = 0; i < 10; ++i) {
        const double start = 0.0001 * (i + 1);
        const std::size_t child = b.lane("child " + std::to_string(i), start, 0.0015, true);
        if (i == 0) {
            b.span(child, Kind::lock_held, start + 0.00001, 0.0015, mutex).unfinished = true;
            b.span(child, Kind::sleep, start + 0.00002, 0.0015).unfinished = true;
        } else {
            Span &wait = b.span(child, Kind::lock_wait, start + 0.00001, 0.0015, mutex);
            wait.unfinished = true;
            wait.holders = {1};
            b.run.blocked.push_back(Blocked{child, b.last_span(child), std::size_t{1}});
        }
    }
    b.run.end = 0.0015;
    b.run.ender = main;
    return std::move(b.run);
}

// glob_threads cut short: four children asleep when main returned, five never ran.
inline Run cut_short() {
    RunBuilder b("build/bin/glob_threads");
    const std::size_t main = b.lane("main", 0, 0.0009);
    for (int i = 0; i < 10; ++i) {
        const std::string name = "child " + std::to_string(i);
        if (i >= 5) {
            b.never_ran(name, 0.0004 + 0.00001 * i, main);
            continue;
        }
        const double start = 0.0001 * (i + 1);
        const std::size_t child = b.lane(name, start, 0.001, i > 0);
        if (i > 0) {
            b.span(child, Kind::sleep, start + 0.00001, 0.001).unfinished = true;
        } else {
            b.run.lanes[child].spans[0].end = 0.0006;
        }
    }
    b.run.end = 0.001;
    b.run.ender = main;
    return std::move(b.run);
}

// A signal made before anyone waits: the worker then waits for ever, and the run is ended.
inline Run lost_signal() {
    RunBuilder b("build/bin/lost_signal", "signal 15 (timed out)");
    const std::size_t main = b.lane("main", 0, 1.0, true);
    const std::size_t worker = b.lane("worker", 0.0001, 1.0, true);
    const std::size_t ready = b.object(ObjectKind::condition, "ready_cv");
    const std::size_t lock = b.object(ObjectKind::mutex, "ready_lock");
    b.span(main, Kind::lock_held, 0.0002, 0.03, lock); // readies the work, then signals
    b.wake(main, MarkKind::signal, 0.0299, ready).nobody_waiting = true;
    Span &join = b.span(main, Kind::join_wait, 0.0301, 1.0);
    join.thread = worker;
    join.unfinished = true;
    b.run.blocked.push_back(Blocked{main, b.last_span(main), worker});
    b.span(worker, Kind::sleep, 0.0002, 0.0402);
    b.span(worker, Kind::condition_wait, 0.0403, 1.0, ready).unfinished = true;
    b.run.blocked.push_back(Blocked{worker, b.last_span(worker), std::nullopt});
    b.run.ended = Ender::signal;
    return std::move(b.run);
}

// A thread that locks a mutex it already holds, which main waits to join.
inline Run relocker() {
    RunBuilder b("build/bin/relocker", "signal 15 (timed out)");
    const std::size_t main = b.lane("main", 0, 1.0, true);
    const std::size_t relocker = b.lane("relocker", 0.0001, 1.0, true);
    const std::size_t lock = b.object(ObjectKind::mutex, "self_lock");
    b.span(relocker, Kind::lock_held, 0.0002, 1.0, lock).unfinished = true;
    Span &again = b.span(relocker, Kind::lock_wait, 0.0003, 1.0, lock);
    again.unfinished = true;
    again.holders = {relocker};
    b.run.cycles.push_back({CycleStep{relocker, b.last_span(relocker), relocker}});
    Span &join = b.span(main, Kind::join_wait, 0.0002, 1.0);
    join.thread = relocker;
    join.unfinished = true;
    b.run.blocked.push_back(Blocked{main, b.last_span(main), relocker});
    b.run.ended = Ender::signal;
    return std::move(b.run);
}

// A semaphore: a writer's post wakes main's wait; main's next, timed, wait times out; the trace
// could not see 12 µs of it.
inline Run semaphores() {
    RunBuilder b("build/bin/semaphores");
    const std::size_t main = b.lane("main", 0, 2.0);
    const std::size_t writer = b.lane("writer", 0.001, 1.5);
    const std::size_t done = b.object(ObjectKind::semaphore, "all_completed");
    b.span(main, Kind::semaphore_wait, 0.1, 1.0, done);
    Mark &post = b.wake(writer, MarkKind::post, 0.9999, done);
    post.woke.push_back(b.link(LinkBy::post, writer, 0.9999, main, b.last_span(main), done));
    b.span(main, Kind::semaphore_wait, 1.1, 1.9, done).outcome = Outcome::timed_out;
    b.run.notices.push_back("the clock stepped back by 12 µs once; the spans around it are kept in order");
    b.run.ender = main;
    return std::move(b.run);
}

} // namespace timeline::testing

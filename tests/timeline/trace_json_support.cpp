/*
 * Compares two runs of the timeline model, and checks one run for indices that point outside their
 * lists, reporting through GoogleTest. The run comparison goes from the run's own fields to
 * objects, lanes, links, cycles and blocked threads, handing each lane's spans and marks to
 * helpers. Objects are compared through a text built from each run's own table, while lanes, spans
 * and links are compared by bare index, so both runs must hold them in the same order. A fatal
 * failure leaves only the function it occurs in, so a test calling these goes on afterwards.
 */
#include "trace_json_support.h"

#include <gtest/gtest.h>

using namespace timeline;

namespace trace_test {
namespace {

// The slack for times held in seconds. A test that needs the very same bits has to compare the
// numbers itself with EXPECT_EQ.
constexpr double nanosecond = 1e-9;

// An object by where it lies in the table and what it is: the views number objects by the table's
// order, so a run read back must have both the same.
std::string object_text(const Run &run, const std::optional<std::size_t> &index) {
    const Object *object = run.object_of(index);
    // A set index that finds no object gets another text than an unset one, so a lost index does
    // not pass for a dangling one. Two dangling indices do compare equal, whatever their values;
    // expect_indices_lead_somewhere is the check that tells them.
    if (object == nullptr) {
        return index ? "(out of range)" : "(none)";
    }
    // The address is printed in decimal: an object `hand_b` at index 2 with address 0x20 gives a
    // text that starts with "#2 " and ends with "hand_b @32".
    return "#" + std::to_string(*index) + " " + words(object->kind) + " " + object->name + " @" +
           std::to_string(object->address);
}

// `a_span` belongs to the run `e` and `b` to the run `a`. Each span's object must be looked up in
// its own run, or a reordered object table would go unnoticed.
void expect_same_span(const Run &e, const Span &a_span, const Run &a, const Span &b) {
    const Span &s = a_span;
    EXPECT_EQ(s.kind, b.kind);
    EXPECT_NEAR(s.start, b.start, nanosecond);
    EXPECT_NEAR(s.end, b.end, nanosecond);
    EXPECT_EQ(s.unfinished, b.unfinished);
    EXPECT_EQ(s.stopped, b.stopped);
    EXPECT_EQ(object_text(e, s.object), object_text(a, b.object));
    // Compared as a bare lane index, as are the holders; `woken_by` is likewise a bare index into
    // the run's links.
    EXPECT_EQ(s.thread, b.thread);
    EXPECT_EQ(s.thread_name, b.thread_name);
    EXPECT_EQ(s.had_ended, b.had_ended);
    EXPECT_EQ(s.holders, b.holders);
    EXPECT_EQ(s.mode, b.mode);
    EXPECT_EQ(s.outcome, b.outcome);
    EXPECT_EQ(s.woken_by, b.woken_by);
    EXPECT_EQ(s.child, b.child);
    EXPECT_EQ(s.pid, b.pid);
    // Half a percent is the most that rounding to a whole percent can move the share.
    EXPECT_NEAR(s.on_cpu, b.on_cpu, 0.005); // the trace keeps it to the percent
    EXPECT_EQ(s.name, b.name);
}

void expect_same_marks(const Run &e, const std::vector<Mark> &x, const Run &a, const std::vector<Mark> &y) {
    // Fatal, because the loop below indexes `y` by the size of `x`. It ends only this call, so the
    // lane's other lists are still compared.
    ASSERT_EQ(x.size(), y.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        SCOPED_TRACE("mark " + std::to_string(i));
        EXPECT_EQ(x[i].kind, y[i].kind);
        EXPECT_NEAR(x[i].time, y[i].time, nanosecond);
        EXPECT_EQ(x[i].text, y[i].text);
        EXPECT_EQ(object_text(e, x[i].object), object_text(a, y[i].object));
        EXPECT_EQ(x[i].woke, y[i].woke);
        EXPECT_EQ(x[i].nobody_waiting, y[i].nobody_waiting);
        EXPECT_EQ(x[i].count, y[i].count);
        EXPECT_EQ(x[i].followed, y[i].followed);
    }
}

} // namespace

// The expected run comes first. Each list's size is asserted before its elements are read, so a
// wrong size ends the comparison there and the later parts go unreported.
void expect_same_run(const Run &e, const Run &a) {
    EXPECT_EQ(e.program, a.program);
    EXPECT_EQ(e.exit, a.exit);
    EXPECT_EQ(e.ended, a.ended);
    EXPECT_EQ(e.ender, a.ender);
    EXPECT_EQ(e.crashed, a.crashed);
    EXPECT_EQ(e.dropped, a.dropped);
    EXPECT_EQ(e.sampled, a.sampled);
    EXPECT_NEAR(e.end, a.end, nanosecond);
    EXPECT_EQ(e.stopped.has_value(), a.stopped.has_value());
    // A stop time present in one run only has already failed above; both must be there before
    // either is dereferenced.
    if (e.stopped && a.stopped) {
        EXPECT_NEAR(*e.stopped, *a.stopped, nanosecond);
    }
    EXPECT_EQ(e.notices, a.notices);
    ASSERT_EQ(e.objects.size(), a.objects.size());
    for (std::size_t i = 0; i < e.objects.size(); ++i) {
        EXPECT_EQ(object_text(e, i), object_text(a, i));
    }
    ASSERT_EQ(e.sampling.has_value(), a.sampling.has_value());
    if (e.sampling) {
        EXPECT_EQ(e.sampling->period_us, a.sampling->period_us);
        EXPECT_EQ(e.sampling->longest_period_us, a.sampling->longest_period_us);
        EXPECT_EQ(e.sampling->sampler_cpu_us, a.sampling->sampler_cpu_us);
        EXPECT_EQ(e.sampling->from_us, a.sampling->from_us);
        EXPECT_EQ(e.sampling->to_us, a.sampling->to_us);
        EXPECT_EQ(e.sampling->sweeps, a.sampling->sweeps);
    }
    ASSERT_EQ(e.lanes.size(), a.lanes.size());
    for (std::size_t l = 0; l < e.lanes.size(); ++l) {
        const Lane &x = e.lanes[l], &y = a.lanes[l];
        // Stays in force to the end of this pass of the loop, so failures inside the span and mark
        // helpers name the lane too.
        SCOPED_TRACE("lane " + x.name);
        EXPECT_EQ(x.pid, y.pid);
        EXPECT_EQ(x.tid, y.tid);
        EXPECT_EQ(x.name, y.name);
        EXPECT_EQ(x.created.has_value(), y.created.has_value());
        if (x.created && y.created) {
            EXPECT_NEAR(*x.created, *y.created, nanosecond);
        }
        EXPECT_EQ(x.creator, y.creator);
        EXPECT_EQ(x.ran, y.ran);
        ASSERT_EQ(x.spans.size(), y.spans.size());
        for (std::size_t s = 0; s < x.spans.size(); ++s) {
            SCOPED_TRACE("span " + std::to_string(s) + " (" + style(x.spans[s].kind).name + ")");
            expect_same_span(e, x.spans[s], a, y.spans[s]);
        }
        expect_same_marks(e, x.outputs, a, y.outputs);
        expect_same_marks(e, x.wakes, a, y.wakes);
        expect_same_marks(e, x.others, a, y.others);
    }
    ASSERT_EQ(e.links.size(), a.links.size());
    for (std::size_t i = 0; i < e.links.size(); ++i) {
        SCOPED_TRACE("link " + std::to_string(i));
        const Link &x = e.links[i], &y = a.links[i];
        EXPECT_EQ(x.by, y.by);
        EXPECT_EQ(x.from_lane, y.from_lane);
        EXPECT_NEAR(x.from, y.from, nanosecond);
        EXPECT_EQ(x.to_lane, y.to_lane);
        EXPECT_EQ(x.to_span, y.to_span);
        EXPECT_NEAR(x.to, y.to, nanosecond);
        EXPECT_EQ(object_text(e, x.object), object_text(a, y.object));
        EXPECT_EQ(x.waiters, y.waiters);
    }
    ASSERT_EQ(e.cycles.size(), a.cycles.size());
    for (std::size_t c = 0; c < e.cycles.size(); ++c) {
        ASSERT_EQ(e.cycles[c].size(), a.cycles[c].size());
        for (std::size_t s = 0; s < e.cycles[c].size(); ++s) {
            EXPECT_EQ(e.cycles[c][s].lane, a.cycles[c][s].lane);
            EXPECT_EQ(e.cycles[c][s].span, a.cycles[c][s].span);
            EXPECT_EQ(e.cycles[c][s].on, a.cycles[c][s].on);
        }
    }
    ASSERT_EQ(e.blocked.size(), a.blocked.size());
    for (std::size_t b = 0; b < e.blocked.size(); ++b) {
        EXPECT_EQ(e.blocked[b].lane, a.blocked[b].lane);
        EXPECT_EQ(e.blocked[b].span, a.blocked[b].span);
        EXPECT_EQ(e.blocked[b].on, a.blocked[b].on);
    }
}

// Needs no second run. Everything that refers to a lane, span, object or link by number is held
// against the size of the list it points into.
void expect_indices_lead_somewhere(const Run &run) {
    const std::size_t lanes = run.lanes.size();
    // An unset index passes, and one equal to the size fails: with 2 lanes, 1 is accepted and 2 is
    // not.
    const auto in = [](const std::optional<std::size_t> &index, std::size_t size) { return !index || *index < size; };
    EXPECT_TRUE(in(run.ender, lanes));
    EXPECT_TRUE(in(run.crashed, lanes));
    for (const Lane &lane : run.lanes) {
        EXPECT_TRUE(in(lane.creator, lanes));
        for (const Span &s : lane.spans) {
            EXPECT_TRUE(in(s.object, run.objects.size()));
            EXPECT_TRUE(in(s.thread, lanes));
            EXPECT_TRUE(in(s.woken_by, run.links.size()));
            // A span of no length is accepted; one that ends before it starts is not.
            EXPECT_LE(s.start, s.end);
            for (const std::size_t h : s.holders) {
                EXPECT_LT(h, lanes);
            }
        }
        for (const auto *marks : {&lane.outputs, &lane.wakes, &lane.others}) {
            for (const Mark &m : *marks) {
                EXPECT_TRUE(in(m.object, run.objects.size()));
                for (const std::size_t link : m.woke) {
                    EXPECT_LT(link, run.links.size());
                }
            }
        }
    }
    for (const Link &link : run.links) {
        ASSERT_LT(link.from_lane, lanes);
        // Fatal, since the next line uses it to index `run.lanes`. `to_span` counts within that
        // lane's spans, not across the run.
        ASSERT_LT(link.to_lane, lanes);
        EXPECT_LT(link.to_span, run.lanes[link.to_lane].spans.size());
        EXPECT_TRUE(in(link.object, run.objects.size()));
    }
    for (const auto &cycle : run.cycles) {
        for (const CycleStep &step : cycle) {
            ASSERT_LT(step.lane, lanes);
            EXPECT_LT(step.span, run.lanes[step.lane].spans.size());
            // A step of a cycle must name the lane it waits on, unlike a blocked thread below,
            // whose `on` may be unset when it waits on nobody in particular.
            EXPECT_LT(step.on, lanes);
        }
    }
    for (const Blocked &b : run.blocked) {
        ASSERT_LT(b.lane, lanes);
        EXPECT_LT(b.span, run.lanes[b.lane].spans.size());
        EXPECT_TRUE(in(b.on, lanes));
    }
}

} // namespace trace_test

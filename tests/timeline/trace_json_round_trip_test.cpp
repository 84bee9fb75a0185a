// The run's model written as a trace and read back: every field comes back as it was.
#include "trace_json.h"
#include "trace_json_support.h"

#include <gtest/gtest.h>

using namespace timeline;
using nlohmann::json;

namespace {

constexpr double ms = 1e-3;

// A run made by hand, with every kind of span, mark, object and link in it. Its spans are added
// in start order; links are numbered once all are there.
class HandMadeRun {
  public:
    HandMadeRun() {
        run.program = "build/bin/timeline_fixture mix 3";
        run.exit = "signal 15 (timed out)";
        run.ended = Ender::signal;
        run.dropped = 7;
        run.end = 100 * ms;
        for (const char *name : {"main", "worker 0", "worker 1", "child 3", "reader", "waiter"}) {
            Lane lane;
            lane.pid = "100";
            lane.tid = std::to_string(100 + run.lanes.size());
            lane.name = name;
            run.lanes.push_back(lane);
        }
        for (const auto &[kind, name] : std::initializer_list<std::pair<ObjectKind, const char *>>{
                 {ObjectKind::mutex, "m_a"},
                 {ObjectKind::mutex, "m_b"},
                 {ObjectKind::rwlock, "table"},
                 {ObjectKind::spin_lock, "spin"},
                 {ObjectKind::semaphore, "semaphore #1"},
                 {ObjectKind::condition, "ready_cv"},
                 {ObjectKind::barrier, "bar"},
                 {ObjectKind::futex, "slots[2]+8"}}) {
            run.objects.push_back({kind, name, 0x55aa0000u + 0x40u * run.objects.size()});
        }
    }

    std::size_t span(std::size_t lane, Kind kind, double start, double end, std::optional<std::size_t> object = {}) {
        Span s;
        s.kind = kind;
        s.start = start;
        s.end = end;
        s.object = object;
        run.lanes[lane].spans.push_back(s);
        return run.lanes[lane].spans.size() - 1;
    }
    Span &at(std::size_t lane, std::size_t span) { return run.lanes[lane].spans[span]; }

    std::size_t mark(std::size_t lane, MarkKind kind, double time) {
        Mark m;
        m.kind = kind;
        m.time = time;
        auto &list = kind == MarkKind::output ? run.lanes[lane].outputs
                     : is_wake(kind)          ? run.lanes[lane].wakes
                                              : run.lanes[lane].others;
        list.push_back(m);
        return list.size() - 1;
    }

    // A link to the end of a wait, started by the wake `wake` of the waker's lane, if any.
    void link(LinkBy by, std::size_t from_lane, double from, std::size_t to_lane, std::size_t to_span,
              std::optional<std::size_t> object, std::size_t waiters = 1, std::optional<std::size_t> wake = {}) {
        Link l{by, from_lane, from, to_lane, to_span, at(to_lane, to_span).end, object, waiters};
        pending_.push_back({l, wake});
    }

    timeline::Run done() {
        std::stable_sort(pending_.begin(), pending_.end(),
                         [](const Pending &a, const Pending &b) { return a.link.to < b.link.to; });
        for (const Pending &p : pending_) {
            at(p.link.to_lane, p.link.to_span).woken_by = run.links.size();
            if (p.wake) {
                run.lanes[p.link.from_lane].wakes[*p.wake].woke.push_back(run.links.size());
            }
            run.links.push_back(p.link);
        }
        return run;
    }

    timeline::Run run;

  private:
    struct Pending {
        Link link;
        std::optional<std::size_t> wake;
    };
    std::vector<Pending> pending_;
};

enum : std::size_t { main_lane, worker0, worker1, child3, reader, waiter };
enum : std::size_t { m_a, m_b, table, spin, semaphore, ready_cv, bar, futex };

timeline::Run every_field() {
    HandMadeRun h;
    timeline::Run &run = h.run;
    run.ender = main_lane;
    run.crashed = reader;
    run.stopped = 95 * ms;
    run.sampled = true;
    run.sampling = timeline::Run::Sampling{.period_us = 1000, .longest_period_us = 2500.5, .sampler_cpu_us = 120.3,
                                 .from_us = 10, .to_us = 99000, .sweeps = 97};
    run.notices = {"the trace holds the first 131072 events; 7 more were dropped"};

    // main: its thread, every kind of wait that is not about a lock.
    h.span(main_lane, Kind::thread, 0, 100 * ms);
    Span &off = h.at(main_lane, h.span(main_lane, Kind::off_cpu, 10 * ms, 20 * ms));
    off.on_cpu = 0.62;
    h.span(main_lane, Kind::sleep, 30 * ms, 40 * ms);
    h.at(main_lane, h.span(main_lane, Kind::other, 41 * ms, 42 * ms)).name = "a kind from elsewhere";
    const std::size_t join = h.span(main_lane, Kind::join_wait, 50 * ms, 60 * ms);
    h.at(main_lane, join).thread = worker0;
    Span &joined_ended = h.at(main_lane, h.span(main_lane, Kind::join_wait, 61 * ms, 61.001 * ms));
    joined_ended.thread_name = "a thread without a lane";
    joined_ended.had_ended = true;
    Span &child = h.at(main_lane, h.span(main_lane, Kind::child_wait, 80 * ms, 90 * ms));
    child.child = "pid 1234";
    child.pid = 1234;
    h.mark(main_lane, MarkKind::output, 1.5 * ms);
    run.lanes[main_lane].outputs[0].text = "I am main \xC3\xA9";

    // worker 0: holds hand over hand, and waits ended by others.
    run.lanes[worker0].created = 0.5 * ms;
    run.lanes[worker0].creator = main_lane;
    h.span(worker0, Kind::thread, 1 * ms, 55 * ms);
    h.span(worker0, Kind::lock_held, 2 * ms, 10 * ms, m_a);
    h.span(worker0, Kind::lock_held, 5 * ms, 15 * ms, m_b);
    h.span(worker0, Kind::read_held, 16 * ms, 18 * ms, table);
    const std::size_t sem_wait = h.span(worker0, Kind::semaphore_wait, 20 * ms, 25 * ms, semaphore);
    h.at(worker0, sem_wait).outcome = Outcome::woken;
    h.at(worker0, h.span(worker0, Kind::condition_wait, 30 * ms, 31 * ms, ready_cv)).outcome = Outcome::timed_out;
    const std::size_t barrier_wait = h.span(worker0, Kind::barrier_wait, 40 * ms, 45 * ms, bar);
    const std::size_t signal = h.mark(worker0, MarkKind::signal, 32 * ms);
    run.lanes[worker0].wakes[signal].object = ready_cv;
    run.lanes[worker0].wakes[signal].nobody_waiting = true;
    const std::size_t broadcast = h.mark(worker0, MarkKind::broadcast, 33 * ms);
    run.lanes[worker0].wakes[broadcast].object = ready_cv;
    const std::size_t futex_wake = h.mark(worker0, MarkKind::futex_wake, 47 * ms);
    run.lanes[worker0].wakes[futex_wake].object = futex;
    run.lanes[worker0].wakes[futex_wake].count = 2;

    // worker 1: lock waits, the rest of the holds, and a lock it waits for while holding it.
    run.lanes[worker1].created = 0.6 * ms;
    run.lanes[worker1].creator = main_lane;
    h.span(worker1, Kind::thread, 1 * ms, 100 * ms);
    h.at(worker1, 0).unfinished = true;
    const std::size_t lock_wait = h.span(worker1, Kind::lock_wait, 3 * ms, 10 * ms, m_a);
    h.at(worker1, lock_wait).holders = {worker0};
    h.at(worker1, lock_wait).outcome = Outcome::acquired;
    h.span(worker1, Kind::lock_held, 10 * ms, 12 * ms, m_a);
    Span &rw = h.at(worker1, h.span(worker1, Kind::rwlock_wait, 17 * ms, 19 * ms, table));
    rw.mode = Mode::write;
    rw.holders = {worker0, reader};
    h.span(worker1, Kind::write_held, 19 * ms, 21 * ms, table);
    const std::size_t post = h.mark(worker1, MarkKind::post, 22 * ms);
    run.lanes[worker1].wakes[post].object = semaphore;
    h.span(worker1, Kind::spin_held, 23 * ms, 24 * ms, spin);
    h.span(worker1, Kind::barrier_wait, 44.5 * ms, 45 * ms, bar);
    const std::size_t futex_wait = h.span(worker1, Kind::futex_wait, 46 * ms, 47.5 * ms, futex);
    h.span(worker1, Kind::lock_held, 89 * ms, 100 * ms, m_b);
    h.at(worker1, h.span(worker1, Kind::lock_held, 89 * ms, 100 * ms, m_b)).unfinished = true;
    const std::size_t self_wait = h.span(worker1, Kind::lock_wait, 90 * ms, 100 * ms, m_b);
    h.at(worker1, self_wait).unfinished = true;
    h.at(worker1, self_wait).holders = {worker1};

    // child 3: made, and never ran.
    run.lanes[child3].ran = false;
    run.lanes[child3].created = 4 * ms;
    run.lanes[child3].creator = main_lane;

    // reader: cut where recording stopped; an exec, a fork and a crash.
    h.span(reader, Kind::thread, 2 * ms, 95 * ms);
    h.at(reader, 0).stopped = true;
    const std::size_t exec = h.mark(reader, MarkKind::exec, 70 * ms);
    run.lanes[reader].others[exec].text = "/bin/true";
    run.lanes[reader].others[exec].followed = true;
    run.lanes[reader].others[h.mark(reader, MarkKind::fork, 71 * ms)].count = 4321;
    run.lanes[reader].others[h.mark(reader, MarkKind::crash, 94 * ms)].text = "SIGSEGV";

    // waiter: still waiting at the end, on nobody in particular.
    h.span(waiter, Kind::thread, 3 * ms, 100 * ms);
    h.at(waiter, 0).unfinished = true;
    const std::size_t stuck = h.span(waiter, Kind::semaphore_wait, 50 * ms, 100 * ms, semaphore);
    h.at(waiter, stuck).unfinished = true;

    h.link(LinkBy::unlock, worker0, 10 * ms, worker1, lock_wait, m_a);
    h.link(LinkBy::end, worker0, 55 * ms, main_lane, join, std::nullopt);
    h.link(LinkBy::post, worker1, 22 * ms, worker0, sem_wait, semaphore, 3, post);
    h.link(LinkBy::arrival, worker1, 44.5 * ms, worker0, barrier_wait, bar);
    h.link(LinkBy::futex_wake, worker0, 47 * ms, worker1, futex_wait, futex, 1, futex_wake);
    run.cycles = {{CycleStep{worker1, self_wait, worker1}}};
    run.blocked = {Blocked{waiter, stuck, std::nullopt}};
    return h.done();
}

// Events of the trace whose phase is `phase`.
std::vector<json> events_of(const json &trace, const std::string &phase) {
    std::vector<json> found;
    for (const json &event : trace["traceEvents"]) {
        if (event["ph"] == phase) {
            found.push_back(event);
        }
    }
    return found;
}

TEST(TraceRoundTrip, KeepsEveryField) {
    const timeline::Run run = every_field();
    trace_test::expect_indices_lead_somewhere(run); // the hand-made run is itself sound
    const timeline::Run back = read_trace(trace_of(run));
    trace_test::expect_same_run(run, back);
    trace_test::expect_indices_lead_somewhere(back);
}

// As an older timeline wrote it: without the flows' ids on the waits and the wakes, the threads
// still waiting at the end as sentences only, and the cycles' steps without their waits. The
// links' ends, the wakes' links, the cycle and the thread still waiting come back all the same.
TEST(TraceRoundTrip, WithoutTheIdsOfAnOlderTrace) {
    const timeline::Run run = every_field();
    json trace = trace_of(run);
    for (json &event : trace["traceEvents"]) {
        if (event.contains("args")) {
            event["args"].erase("woken_by");
            event["args"].erase("links");
        }
    }
    json &other = trace["otherData"];
    other.erase("blocked_threads");
    for (json &cycle : other["deadlock_cycles"]) {
        for (json &step : cycle) {
            step.erase("since");
            step.erase("wait");
        }
    }
    ASSERT_FALSE(other["blocked"].empty());
    trace_test::expect_same_run(run, read_trace(trace));
}

TEST(TraceRoundTrip, TheTextParsesToTheSameTrace) {
    const timeline::Run run = every_field();
    const std::string text = trace_text(run);
    EXPECT_EQ(json::parse(text), trace_of(run));
    // One event a line: the lines between the brackets are the events.
    const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    EXPECT_EQ(lines, trace_of(run)["traceEvents"].size() + 4);
}

// The program's bytes need not be UTF-8; the trace's text always is.
TEST(TraceRoundTrip, TextThatIsNotUtf8) {
    timeline::Run run;
    run.program = "prog\xff";
    run.lanes.resize(1);
    run.lanes[0].pid = run.lanes[0].tid = "1";
    run.lanes[0].name = "bad \xC3";
    Mark output;
    output.text = "\xed\xa0\x80 surrogate";
    run.lanes[0].outputs.push_back(output);
    std::string text;
    ASSERT_NO_THROW(text = trace_text(run));
    const timeline::Run back = read_trace(json::parse(text));
    ASSERT_EQ(back.lanes.size(), 1u);
    EXPECT_EQ(back.lanes[0].name, "bad \xEF\xBF\xBD");
    EXPECT_EQ(back.program, "prog\xEF\xBF\xBD");
    ASSERT_EQ(back.lanes[0].outputs.size(), 1u);
    EXPECT_TRUE(back.lanes[0].outputs[0].text.ends_with(" surrogate"));
}

TEST(TraceRoundTrip, AnEmptyRun) {
    const timeline::Run back = read_trace(trace_of(timeline::Run{}));
    trace_test::expect_same_run(timeline::Run{}, back);
}

// The lanes' ids as the trace gives them, numbers or not, come back as they were.
TEST(TraceRoundTrip, LaneIdsOfEveryForm) {
    for (const char *id : {"0", "12345", "-3", "007", "tid 4", "", "99999999999999999999"}) {
        SCOPED_TRACE(std::string("tid \"") + id + "\"");
        timeline::Run run;
        run.lanes.resize(2);
        run.lanes[0].pid = "1";
        run.lanes[0].tid = "1";
        run.lanes[0].name = "main";
        run.lanes[1].pid = "1";
        run.lanes[1].tid = id;
        run.lanes[1].name = "other";
        run.lanes[1].spans.push_back(Span{.kind = Kind::lock_wait, .start = 0, .end = 1e-3, .holders = {0}});
        run.lanes[0].spans.push_back(Span{.kind = Kind::lock_wait, .start = 0, .end = 1e-3, .holders = {1}});
        run.end = 1e-3;
        trace_test::expect_same_run(run, read_trace(trace_of(run)));
    }
}

TEST(TraceRoundTrip, HowTheProcessEnded) {
    for (const Ender ended : {Ender::returned, Ender::exit_call, Ender::last_thread, Ender::signal, Ender::unknown}) {
        timeline::Run run;
        run.ended = ended;
        EXPECT_EQ(read_trace(trace_of(run)).ended, ended) << words(ended);
    }
}

TEST(TraceRoundTrip, SampledWithoutItsFigures) {
    timeline::Run run;
    run.sampled = true;
    const timeline::Run back = read_trace(trace_of(run));
    EXPECT_TRUE(back.sampled);
    EXPECT_FALSE(back.sampling.has_value());
}

// Times as the analysis makes them, whole nanoseconds of the recording's clock over 1e9, come back
// as the very numbers they were, not merely within a nanosecond: the views add and round them (a
// block of waits' time "in all"), and a last bit's difference can change a digit. For one time in
// four, µs / 1e6 is a bit off; these are such times.
TEST(TraceRoundTrip, TimesComeBackAsTheyWere) {
    const auto at = [](std::int64_t ns) { return static_cast<double>(ns) / 1e9; };
    for (const std::int64_t ns : {13LL, 19LL, 1'056'433LL, 1'065'901LL, 59'999'999'999LL, 3'600'000'000'123LL}) {
        SCOPED_TRACE(std::to_string(ns) + " ns");
        timeline::Run run;
        run.lanes.resize(2);
        for (std::size_t l = 0; l < 2; ++l) {
            run.lanes[l].pid = "1";
            run.lanes[l].tid = std::to_string(l + 1);
            run.lanes[l].name = l == 0 ? "main" : "worker";
        }
        run.objects = {{ObjectKind::mutex, "a", 0x10}, {ObjectKind::mutex, "b", 0x20}};
        const double start = at(ns), middle = at(ns + 21), end = at(ns + 38), last = at(ns + 50);
        // Holds taken hand over hand, the second written as an async pair; a wait ended by a link.
        run.lanes[0].spans = {Span{.kind = Kind::thread, .start = 0, .end = last},
                              Span{.kind = Kind::lock_held, .start = start, .end = end, .object = 0},
                              Span{.kind = Kind::lock_held, .start = middle, .end = last, .object = 1}};
        run.lanes[1].created = start;
        run.lanes[1].creator = 0;
        run.lanes[1].spans = {Span{.kind = Kind::thread, .start = start, .end = last},
                              Span{.kind = Kind::lock_wait, .start = middle, .end = last, .object = 1, .holders = {0},
                                   .woken_by = 0}};
        run.lanes[1].outputs.push_back(Mark{.kind = MarkKind::output, .time = end, .text = "x"});
        run.links = {Link{.by = LinkBy::unlock, .from_lane = 0, .from = last, .to_lane = 1, .to_span = 1, .to = last,
                          .object = 1}};
        run.end = last;
        run.stopped = end;

        const timeline::Run back = read_trace(trace_of(run));
        trace_test::expect_same_run(run, back);
        ASSERT_EQ(back.lanes.size(), 2u);
        for (std::size_t l = 0; l < 2; ++l) {
            ASSERT_EQ(back.lanes[l].spans.size(), run.lanes[l].spans.size());
            for (std::size_t s = 0; s < run.lanes[l].spans.size(); ++s) {
                EXPECT_EQ(back.lanes[l].spans[s].start, run.lanes[l].spans[s].start) << "lane " << l << " span " << s;
                EXPECT_EQ(back.lanes[l].spans[s].end, run.lanes[l].spans[s].end) << "lane " << l << " span " << s;
            }
        }
        EXPECT_EQ(back.lanes[1].created, run.lanes[1].created);
        ASSERT_EQ(back.lanes[1].outputs.size(), 1u);
        EXPECT_EQ(back.lanes[1].outputs[0].time, end);
        ASSERT_EQ(back.links.size(), 1u);
        EXPECT_EQ(back.links[0].from, last);
        EXPECT_EQ(back.links[0].to, last);
        EXPECT_EQ(back.end, last);
        EXPECT_EQ(back.stopped, end);
    }
}

// The objects in an order other than the one the events first name them in, as the analysis
// numbers them: `hand_c` first named at 2 ms, `hand_b` at 1 ms, and `spare` by no event at all.
class ObjectsTable : public ::testing::Test {
  protected:
    ObjectsTable() {
        run.lanes.resize(1);
        run.lanes[0].pid = run.lanes[0].tid = "1";
        run.lanes[0].name = "main";
        run.objects = {{ObjectKind::mutex, "hand_c", 0x30}, {ObjectKind::semaphore, "spare", 0x40},
                       {ObjectKind::mutex, "hand_b", 0x20}};
        run.lanes[0].spans = {Span{.kind = Kind::thread, .start = 0, .end = 4 * ms},
                              Span{.kind = Kind::lock_held, .start = 1 * ms, .end = 3 * ms, .object = 2},
                              Span{.kind = Kind::lock_held, .start = 2 * ms, .end = 3 * ms, .object = 0}};
        run.end = 4 * ms;
    }
    timeline::Run run;
};

TEST_F(ObjectsTable, ComesBackInTheModelsOrder) {
    const timeline::Run back = read_trace(trace_of(run));
    trace_test::expect_same_run(run, back);
    trace_test::expect_indices_lead_somewhere(back);
}

// A trace without the table, from an older timeline, numbers the objects as its events first name
// them; each span still leads to its own object.
TEST_F(ObjectsTable, AnOlderTraceNumbersThemAsTheEventsNameThem) {
    json trace = trace_of(run);
    ASSERT_EQ(trace["otherData"].erase("objects"), 1u);
    const timeline::Run back = read_trace(trace);
    ASSERT_EQ(back.objects.size(), 2u);
    EXPECT_EQ(back.objects[0].name, "hand_b");
    EXPECT_EQ(back.objects[1].name, "hand_c");
    ASSERT_EQ(back.lanes.size(), 1u);
    ASSERT_EQ(back.lanes[0].spans.size(), 3u);
    EXPECT_EQ(back.lanes[0].spans[1].object, 0u);
    EXPECT_EQ(back.lanes[0].spans[2].object, 1u);
    EXPECT_EQ(back.objects[1].address, 0x30u);
}

// A table from elsewhere may hold anything: entries that name no object are passed over, a second
// entry for the same object adds none, and the events' own objects still come after.
TEST_F(ObjectsTable, ATableThatHoldsAnything) {
    json trace = trace_of(run);
    json &table = trace["otherData"]["objects"];
    table = json::array({7, json::object(), {{"mutex", 3}}, {{"mutex", "hand_b"}, {"address", "0x20"}},
                         {{"mutex", "hand_b"}, {"address", "0x20"}}});
    const timeline::Run back = read_trace(trace);
    ASSERT_EQ(back.objects.size(), 2u);
    EXPECT_EQ(back.objects[0].name, "hand_b");
    EXPECT_EQ(back.objects[1].name, "hand_c");
    trace_test::expect_indices_lead_somewhere(back);
}

TEST(TraceWriter, WritesTheArgumentsTodaysViewersShow) {
    const json trace = trace_of(every_field());
    bool lock_wait = false, link = false, never_ran = false;
    for (const json &event : trace["traceEvents"]) {
        const json &args = event.value("args", json::object());
        if (event["ph"] == "X" && event["name"] == "rwlock wait") {
            lock_wait = true;
            EXPECT_EQ(args["rwlock"], "table");
            EXPECT_EQ(args["mode"], "write");
            EXPECT_EQ(args["address"], "0x55aa0080");
            EXPECT_EQ(args["holder_tids"], json::array({101, 104}));
        }
        if (event["ph"] == "s" && event["args"]["by"] == "post to semaphore #1") {
            link = true;
            EXPECT_EQ(event["cat"], "wake");
            EXPECT_EQ(args["waker"], "worker 1");
            EXPECT_EQ(args["woken"], "worker 0");
            EXPECT_EQ(args["wait"], "semaphore wait");
            EXPECT_EQ(args["note"], "one of 3 waiters");
        }
        if (event["ph"] == "M" && event["name"] == "thread_name" && args.value("never_ran", false)) {
            never_ran = true;
            EXPECT_EQ(args["name"], "child 3");
            EXPECT_EQ(args["created_by"], "main");
            EXPECT_EQ(args["created_at"], 4000.0);
        }
        if (event["ph"] == "X" && event["name"] == "off CPU, not recorded") {
            EXPECT_EQ(args["on_cpu"], "62%");
        }
    }
    EXPECT_TRUE(lock_wait && link && never_ran);
    const json &other = trace["otherData"];
    EXPECT_EQ(other["timed_out"], true);
    EXPECT_EQ(other["ended"], "signal");
    EXPECT_EQ(other["crashed"], json({{"thread", "reader"}, {"tid", 104}}));
    EXPECT_EQ(other["recording_stopped_at"], 95000.0);
    EXPECT_EQ(other["deadlock_cycles"][0][0]["since"], 90000.0);
    EXPECT_EQ(events_of(trace, "s").size(), 5u);
    EXPECT_EQ(events_of(trace, "f").size(), 5u);
}

// A model whose indices lead nowhere is written without them, and reads back sound.
TEST(TraceWriter, IndicesThatLeadNowhereAreLeftOut) {
    timeline::Run run;
    run.lanes.resize(1);
    run.lanes[0].pid = run.lanes[0].tid = "1";
    run.lanes[0].name = "main";
    run.lanes[0].creator = 5;
    Span wait;
    wait.kind = Kind::join_wait;
    wait.thread = 9;
    wait.object = 3;
    wait.woken_by = 4;
    run.lanes[0].spans.push_back(wait);
    Mark post;
    post.kind = MarkKind::post;
    post.object = 8;
    post.woke = {0, 7};
    run.lanes[0].wakes.push_back(post);
    run.links = {Link{.by = LinkBy::post, .from_lane = 2, .to_lane = 0},
                 Link{.by = LinkBy::unlock, .from_lane = 0, .to_lane = 0, .to_span = 6}};
    const timeline::Run back = read_trace(trace_of(run));
    trace_test::expect_indices_lead_somewhere(back);
    ASSERT_EQ(back.lanes.size(), 1u);
    EXPECT_FALSE(back.lanes[0].creator.has_value());
    EXPECT_FALSE(back.lanes[0].spans[0].thread.has_value());
    EXPECT_FALSE(back.lanes[0].spans[0].object.has_value());
    EXPECT_TRUE(back.lanes[0].wakes[0].woke.empty());
    // The link from a lane that is not there is gone; the one to a wait that is not there ends the
    // nearest wait of its lane, as in a trace that does not name its waits.
    ASSERT_EQ(back.links.size(), 1u);
    EXPECT_EQ(back.links[0].by, LinkBy::unlock);
    EXPECT_EQ(back.links[0].to_span, 0u);
}

TEST(TraceWriter, EventsInTimeOrderTheLongerFirst) {
    const json trace = trace_of(every_field());
    double last = -1;
    double last_length = 0;
    for (const json &event : trace["traceEvents"]) {
        if (event["ph"] == "M") {
            continue;
        }
        const double ts = event["ts"], length = event.value("dur", 0.0);
        EXPECT_TRUE(ts > last || (ts == last && length <= last_length)) << event.dump();
        last = ts;
        last_length = length;
    }
}

} // namespace

// Traces read back that timeline did not write just now: older ones, without the ids that make
// links exact; malformed ones; and holds taken hand over hand, written as async pairs.
#include "trace_json.h"
#include "trace_json_support.h"

#include <gtest/gtest.h>

#include <map>

using namespace timeline;
using nlohmann::json;

namespace {

// Feeds trace JSON to read_trace and checks the lanes, spans, links and cycles of the Run that
// comes back. Some input starts as a Run built by hand, goes through trace_of and is compared with
// itself after the round trip; the rest is literal JSON with the expected result spelt out. A Run
// keeps seconds and a trace microseconds, so 10 * ms here is a ts of 10000. Lanes, spans, objects
// and links refer to each other by index, so the order in which a test fills those vectors is part
// of its data.
constexpr double ms = 1e-3;

// object is an index into the run's objects, and left empty for spans that concern none. Holders,
// thread and woken_by keep their defaults; a test that needs them sets them afterwards.
Span span_of(Kind kind, double start, double end, std::optional<std::size_t> object = {}) {
    Span s;
    s.kind = kind;
    s.start = start;
    s.end = end;
    s.object = object;
    return s;
}

// main waits twice, for a lock and in a join, and worker ends both waits; worker posts to a
// semaphore nobody waits for, at the time of its unlock.
timeline::Run two_threads() {
    timeline::Run run;
    run.end = 20 * ms;
    run.objects = {{ObjectKind::mutex, "m", 0x1000}, {ObjectKind::semaphore, "s", 0x2000}};
    run.lanes.resize(2);
    run.lanes[0] = Lane{.pid = "7", .tid = "7", .name = "main"};
    // Created at 0.5 ms by lane 0, while its thread span starts at 1 ms: creation and first run
    // are separate times, and both have to survive the round trip.
    run.lanes[1] = Lane{.pid = "7", .tid = "8", .name = "worker", .created = 0.5 * ms, .creator = 0};
    // References into the elements of run.lanes, valid because the resize came first. Adding a
    // lane after this point could reallocate the vector and leave both dangling.
    auto &main = run.lanes[0].spans, &worker = run.lanes[1].spans;
    main = {span_of(Kind::thread, 0, 20 * ms), span_of(Kind::lock_wait, 2 * ms, 5 * ms, 0),
            span_of(Kind::join_wait, 6 * ms, 9 * ms)};
    // Holders are lane indices: 1 is worker, whose lock_held span on object 0 covers this wait
    // from 2 ms until just before it ends.
    main[1].holders = {1};
    main[2].thread = 1;
    worker = {span_of(Kind::thread, 1 * ms, 8.9 * ms), span_of(Kind::lock_held, 1.5 * ms, 4.9 * ms, 0)};
    Mark post;
    post.kind = MarkKind::post;
    post.time = 4.9 * ms;
    post.object = 1;
    // The post shares its time, 4.9 ms, with the start of the unlock link below but belongs to no
    // link. A reader that matched wakes to links by time alone could confuse the two.
    post.nobody_waiting = true;
    run.lanes[1].wakes.push_back(post);
    // to_span counts within the target lane, where the thread span is 0, so the lock wait is 1 and
    // the join wait 2. Each link lands exactly at the end of its wait, 5 ms and 9 ms, which is
    // what lets the wait be found again without ids.
    run.links = {Link{.by = LinkBy::unlock, .from_lane = 1, .from = 4.9 * ms, .to_lane = 0, .to_span = 1, .to = 5 * ms, .object = 0},
                 Link{.by = LinkBy::end, .from_lane = 1, .from = 8.9 * ms, .to_lane = 0, .to_span = 2, .to = 9 * ms}};
    // Indices into run.links, the reverse of to_span. Reordering the links means changing these
    // two as well.
    main[1].woken_by = 0;
    main[2].woken_by = 1;
    return run;
}

// The trace as an older timeline wrote it: no link ids, and cycle steps without their wait.
json without_ids(json trace) {
    // The trace came in by value, so the caller's copy keeps its ids.
    for (json &event : trace["traceEvents"]) {
        // Without this test, operator[] would insert a null args into the event, and erasing a key
        // from null throws. Erasing a key that an args object lacks does nothing.
        if (event.contains("args")) {
            event["args"].erase(key::woken_by);
            event["args"].erase(key::links);
        }
    }
    return trace;
}

TEST(OlderTrace, LinksEndAtTheNearestWait) {
    const timeline::Run run = two_threads();
    const json old = without_ids(trace_of(run));
    // Makes sure the ids are really gone. If woken_by were still there, the comparison below could
    // succeed through it and say nothing about finding the wait by time.
    ASSERT_EQ(old.dump().find("woken_by"), std::string::npos);
    trace_test::expect_same_run(run, read_trace(old));
}

TEST(OlderTrace, AFlowThatPointsBetweenWaits) {
    // As chrome://tracing would take it from elsewhere: the flow's end lies nearer the second wait.
    const json trace = json::parse(R"({"traceEvents":[
        {"ph":"X","name":"lock wait","pid":1,"tid":1,"ts":0,"dur":10,"args":{"mutex":"m"}},
        {"ph":"X","name":"semaphore wait","pid":1,"tid":1,"ts":12,"dur":8,"args":{"semaphore":"s"}},
        {"ph":"i","name":"post","pid":1,"tid":2,"ts":19,"s":"t","args":{"semaphore":"s"}},
        {"ph":"s","name":"wakes","cat":"wake","id":1,"pid":1,"tid":2,"ts":19,"args":{"by":"post to s"}},
        {"ph":"f","name":"wakes","cat":"wake","id":1,"pid":1,"tid":1,"ts":19.6,"bp":"e"}]})");
    const timeline::Run run = read_trace(trace);
    // The flow ends at 19.6, which is 0.4 from the end of the second wait (12 + 8 = 20) and 9.6
    // from the end of the first. It matches neither end exactly, so the reader has to tolerate a
    // gap.
    ASSERT_EQ(run.links.size(), 1u);
    EXPECT_EQ(run.links[0].by, LinkBy::post);
    EXPECT_EQ(run.links[0].to_span, 1u);
    EXPECT_EQ(run.lanes[0].spans[1].woken_by, std::optional<std::size_t>(0));
    EXPECT_FALSE(run.lanes[0].spans[0].woken_by.has_value());
    ASSERT_EQ(run.lanes[1].wakes.size(), 1u);
    // woke holds link indices, so the post at 19 is tied to link 0, which starts at the same
    // thread and time.
    EXPECT_EQ(run.lanes[1].wakes[0].woke, std::vector<std::size_t>{0});
    // The semaphore s is named by both the wait and the post but must become one object; with the
    // mutex m that makes two.
    ASSERT_EQ(run.objects.size(), 2u);
}

TEST(OlderTrace, HolderAndCreatorByNameCyclesByTheWaitStillOpen) {
    const json trace = json::parse(R"({"traceEvents":[
        {"ph":"M","name":"thread_name","pid":1,"tid":1,"args":{"name":"main"}},
        {"ph":"M","name":"thread_name","pid":1,"tid":2,"args":{"name":"worker"}},
        {"ph":"X","name":"thread","pid":1,"tid":2,"ts":1,"dur":99,"args":{"created_by":"main","created_at":0.5,"unfinished":true}},
        {"ph":"X","name":"lock wait","pid":1,"tid":1,"ts":10,"dur":90,"args":{"mutex":"b","holder":"worker","unfinished":true}},
        {"ph":"X","name":"lock wait","pid":1,"tid":2,"ts":20,"dur":80,"args":{"mutex":"a","holder":"main","unfinished":true}}],
      "otherData":{"deadlock":["deadlock: main waits for b, held by worker, which waits for a, held by main"],
        "deadlock_cycles":[[{"thread":"main","tid":1,"waits":"waits for b","on":"worker","on_tid":2},
                            {"thread":"worker","tid":2,"waits":"waits for a","on":"main","on_tid":1}]]}})");
    const timeline::Run run = read_trace(trace);
    ASSERT_EQ(run.lanes.size(), 2u);
    // The args give only the name "main", with no tid beside it, so the lane has to be found
    // through the thread_name events.
    EXPECT_EQ(run.lanes[1].creator, std::optional<std::size_t>(0));
    EXPECT_EQ(run.lanes[0].spans[0].holders, std::vector<std::size_t>{1});
    ASSERT_EQ(run.cycles.size(), 1u);
    ASSERT_EQ(run.cycles[0].size(), 2u);
    EXPECT_EQ(run.cycles[0][0].lane, 0u);
    // main has no thread span in this trace, so its unfinished lock wait is its first span.
    EXPECT_EQ(run.cycles[0][0].span, 0u);
    EXPECT_EQ(run.cycles[0][1].lane, 1u);
    EXPECT_EQ(run.cycles[0][1].span, 1u); // its thread span comes first
    EXPECT_EQ(run.cycles[0][1].on, 0u);
    // The three spans all end at 100 microseconds (1 + 99, 10 + 90, 20 + 80), and nothing in the
    // trace states a run end, so it follows from them.
    EXPECT_NEAR(run.end, 100e-6, 1e-12);
}

TEST(ForeignTrace, LanesInSortOrderThoseWithoutOneAfterAsFirstSeen) {
    const json trace = json::parse(R"([
        {"ph":"X","name":"sleep","pid":1,"tid":9,"ts":0,"dur":1},
        {"ph":"M","name":"thread_sort_index","pid":1,"tid":3,"args":{"sort_index":2}},
        {"ph":"i","name":"output","pid":1,"tid":8,"ts":0,"args":{"text":"x"}},
        {"ph":"M","name":"thread_sort_index","pid":1,"tid":1,"args":{"sort_index":0}},
        {"ph":"M","name":"thread_sort_index","pid":2,"tid":1,"args":{"sort_index":1}},
        {"ph":"M","name":"thread_name","pid":1,"tid":1,"args":{"name":"main"}}])");
    const timeline::Run run = read_trace(trace);
    std::vector<std::string> order;
    for (const Lane &lane : run.lanes) {
        order.push_back(lane.pid + "/" + lane.tid + " " + lane.name);
    }
    // Sort indices 0, 1 and 2 put 1/1, 2/1 and 1/3 first, whatever their order in the file. Tid 9
    // then precedes tid 8 because its event comes earlier, not by number. Tid 1 of pid 1 and tid 1
    // of pid 2 stay separate lanes, and a lane without a thread_name is called after its tid.
    EXPECT_EQ(order, (std::vector<std::string>{"1/1 main", "2/1 tid 1", "1/3 tid 3", "1/9 tid 9", "1/8 tid 8"}));
}

struct Malformed {
    // Also becomes the test's name, so no two rows may have descriptions that are equal once
    // punctuation and spaces are replaced.
    const char *what;
    // Has to be valid JSON, since a parse error would fail the test too; only the meaning is
    // malformed. A row using TWO_WAITS must open the array before it and add at least one event
    // after it, because the macro ends in a comma.
    const char *text;
    // What the reader should salvage, in the order the rows give it; spans are summed over all
    // lanes.
    std::size_t lanes, spans, links;
};

class MalformedTrace : public testing::TestWithParam<Malformed> {};

TEST_P(MalformedTrace, ReadsWithoutThrowing) {
    const Malformed &m = GetParam();
    timeline::Run run;
    ASSERT_NO_THROW(run = read_trace(json::parse(m.text)));
    // Counts alone would not notice a link or holder that points past the end of a vector, so the
    // indices are checked as well.
    trace_test::expect_indices_lead_somewhere(run);
    EXPECT_EQ(run.lanes.size(), m.lanes);
    std::size_t spans = 0;
    for (const Lane &lane : run.lanes) {
        spans += lane.spans.size();
    }
    EXPECT_EQ(spans, m.spans);
    EXPECT_EQ(run.links.size(), m.links);
}

// Two waits of tid 2 and a flow from tid 1 that ends the second; then each row's events.
#define TWO_WAITS                                                                                            \
    R"({"ph":"X","name":"lock wait","pid":1,"tid":2,"ts":0,"dur":10},)"                                     \
    R"({"ph":"X","name":"semaphore wait","pid":1,"tid":2,"ts":12,"dur":8,"args":{"woken_by":1}},)"

// An event can yield a lane and no span: a ts that is a string gives 1 lane and 0 spans, while an
// unknown phase gives neither. Flows need both halves: a start alone still adds the lane of tid 1
// but no link. Two halves that both lack an id are paired with each other. When the flow ends on
// tid 3, which only sleeps, the wait on tid 2 that names it by woken_by still gets the link, hence
// 3 lanes, 3 spans and 1 link.
INSTANTIATE_TEST_SUITE_P(
    Inputs, MalformedTrace,
    testing::Values(
        Malformed{"an empty object", "{}", 0, 0, 0},
        Malformed{"an empty array", "[]", 0, 0, 0},
        Malformed{"null", "null", 0, 0, 0},
        Malformed{"a number", "42", 0, 0, 0},
        Malformed{"a string", R"("trace")", 0, 0, 0},
        Malformed{"events at top level", R"([{"ph":"X","name":"sleep","pid":1,"tid":2,"ts":5,"dur":10}])", 1, 1, 0},
        Malformed{"traceEvents not an array", R"({"traceEvents":{"ph":"X"}})", 0, 0, 0},
        Malformed{"events that are not objects", R"({"traceEvents":[1,"x",null,[],true]})", 0, 0, 0},
        Malformed{"no phase", R"([{"name":"sleep","pid":1,"tid":2,"ts":5}])", 0, 0, 0},
        Malformed{"ts a string", R"([{"ph":"X","name":"sleep","pid":1,"tid":2,"ts":"5","dur":1}])", 1, 0, 0},
        Malformed{"no pid or tid", R"([{"ph":"X","name":"sleep","ts":5,"dur":1}])", 1, 1, 0},
        Malformed{"ids of other types", R"([{"ph":"X","name":"sleep","pid":{"a":1},"tid":[2],"ts":5,"dur":1}])", 1, 1, 0},
        Malformed{"a negative duration", R"([{"ph":"X","name":"sleep","pid":1,"tid":2,"ts":5,"dur":-10}])", 1, 1, 0},
        Malformed{"huge numbers",
                  R"([{"ph":"X","name":"child wait","pid":1,"tid":2,"ts":1e300,"dur":1e308,"args":{"pid":1e300}},
                      {"ph":"i","name":"fork","pid":1,"tid":2,"ts":-1e300,"args":{"pid":-5e20}}])",
                  1, 1, 0},
        Malformed{"an unknown span", R"([{"ph":"X","name":"gc pause","pid":1,"tid":2,"ts":5,"dur":1}])", 1, 1, 0},
        Malformed{"an unknown instant", R"([{"ph":"i","name":"mystery","pid":1,"tid":2,"ts":5}])", 1, 0, 0},
        Malformed{"an unknown phase", R"([{"ph":"Q","name":"sleep","pid":1,"tid":2,"ts":5}])", 0, 0, 0},
        Malformed{"args not an object", R"([{"ph":"X","name":"sleep","pid":1,"tid":2,"ts":5,"dur":1,"args":[1,2]}])", 1, 1, 0},
        Malformed{"args of the wrong types",
                  R"([{"ph":"X","name":"rwlock wait","pid":1,"tid":2,"ts":5,"dur":1,"args":{"rwlock":7,
                      "holder_tids":"abc","woken_by":{},"thread_tid":[],"address":"zz","mode":3,"outcome":true,
                      "on_cpu":5,"pid":"x","had_ended":"yes","unfinished":1,"created_by_tid":null}},
                      {"ph":"i","name":"futex wake","pid":1,"tid":2,"ts":5,"args":{"futex":"f","woke":"2","links":5}},
                      {"ph":"M","name":"thread_sort_index","pid":1,"tid":2,"args":{"sort_index":"first"}},
                      {"ph":"M","name":"thread_name","pid":1,"tid":2,"args":{"name":12,"never_ran":"no"}}])",
                  1, 1, 0},
        Malformed{"an async end without its begin", R"([{"ph":"e","cat":"lock","id":"hold 1","pid":1,"tid":2,"ts":5}])", 0, 0, 0},
        Malformed{"an async begin without its end",
                  R"([{"ph":"b","name":"lock held","cat":"lock","id":"hold 1","pid":1,"tid":2,"ts":5}])", 1, 0, 0},
        Malformed{"a flow with its start only",
                  "[" TWO_WAITS R"({"ph":"s","name":"wakes","cat":"wake","id":1,"pid":1,"tid":1,"ts":19}])", 2, 2, 0},
        Malformed{"a flow with its end only",
                  "[" TWO_WAITS R"({"ph":"f","name":"wakes","cat":"wake","id":1,"pid":1,"tid":2,"ts":20}])", 1, 2, 0},
        Malformed{"a flow to a thread without waits",
                  R"([{"ph":"X","name":"thread","pid":1,"tid":2,"ts":0,"dur":10},
                      {"ph":"s","name":"wakes","id":1,"pid":1,"tid":1,"ts":3},
                      {"ph":"f","name":"wakes","id":1,"pid":1,"tid":2,"ts":4}])",
                  2, 1, 0},
        Malformed{"a flow without an id",
                  "[" TWO_WAITS R"({"ph":"s","name":"wakes","pid":1,"tid":1,"ts":19},
                                   {"ph":"f","name":"wakes","pid":1,"tid":2,"ts":20}])",
                  2, 2, 1},
        Malformed{"a wait naming a flow that ends elsewhere",
                  "[" TWO_WAITS R"({"ph":"X","name":"sleep","pid":1,"tid":3,"ts":0,"dur":10},
                                   {"ph":"s","name":"wakes","id":1,"pid":1,"tid":1,"ts":19},
                                   {"ph":"f","name":"wakes","id":1,"pid":1,"tid":3,"ts":20}])",
                  3, 3, 1},
        Malformed{"otherData of the wrong types",
                  R"({"traceEvents":[],"otherData":{"program":5,"exit":[],"dropped_events":-3,"ended":"vanished",
                      "ender":7,"crashed":{"tid":99},"deadlock_cycles":[[{"tid":"nobody"}],5,"x",[[]]],
                      "blocked_threads":{"a":1},"blocked":"all","cpu_sampling":12,"notices":[1,"one"],
                      "run_end":"late","recording_stopped_at":null}})",
                  0, 0, 0},
        Malformed{"otherData not an object", R"({"traceEvents":[],"otherData":[1]})", 0, 0, 0},
        Malformed{"cycles and blocked threads without waits",
                  R"({"traceEvents":[{"ph":"X","name":"thread","pid":1,"tid":1,"ts":0,"dur":10}],
                      "otherData":{"deadlock_cycles":[[{"thread":"tid 1","tid":1,"on_tid":1,"since":0}]],
                                   "blocked_threads":[{"tid":1,"on_tid":5}],"blocked":["x"]}})",
                  1, 1, 0}),
    [](const testing::TestParamInfo<Malformed> &info) {
        std::string name;
        for (const char *c = info.param.what; *c != '\0'; ++c) {
            // Test names may hold only letters, digits and underscores, so "a flow without an id"
            // becomes a_flow_without_an_id. The cast is needed because isalnum is undefined for
            // negative char values.
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        }
        return name;
    });

// --- Holds taken hand over hand.

// Whether the complete ("X") events of each thread nest, as viewers draw them: each inside the one
// it starts in.
bool spans_nest(const json &trace) {
    std::map<std::string, std::vector<std::pair<double, double>>> by_thread;
    for (const json &event : trace["traceEvents"]) {
        if (event["ph"] == "X") {
            const double ts = event["ts"], dur = event["dur"];
            // Keyed by tid alone, which is enough while the traces checked here have a single
            // process.
            by_thread[event["tid"].dump()].emplace_back(ts, ts + dur);
        }
    }
    for (auto &[tid, spans] : by_thread) {
        std::stable_sort(spans.begin(), spans.end(), [](const auto &a, const auto &b) {
            // At equal starts the longer span goes first, so the outer one is on the stack before
            // the inner. With 5..6 ahead of 5..15, the second would seem to outlast the first and
            // a proper nesting would be refused.
            return a.first != b.first ? a.first < b.first : a.second > b.second;
        });
        std::vector<double> open;
        for (const auto &[start, end] : spans) {
            // Spans that only touch are neighbours, not nested: a wait 4..5 is closed before a
            // hold 5..15 opens. With a strict comparison the 5 would stay open and 15 would count
            // as an overlap.
            while (!open.empty() && open.back() <= start) {
                open.pop_back();
            }
            // A hold 1..10 followed by a sleep 9..12 fails here, as 12 > 10. Passing this test
            // also keeps the innermost end on top of the stack, which the loop above relies on.
            if (!open.empty() && end > open.back()) {
                return false;
            }
            open.push_back(end);
        }
    }
    return true;
}

std::vector<json> with_phase(const json &trace, const char *phase) {
    std::vector<json> found;
    for (const json &event : trace["traceEvents"]) {
        if (event["ph"] == phase) {
            found.push_back(event);
        }
    }
    return found;
}

TEST(HandOverHand, AnOverlappingHoldBecomesAnAsyncPair) {
    timeline::Run run;
    run.end = 20 * ms;
    run.objects = {{ObjectKind::mutex, "a", 0x10}, {ObjectKind::mutex, "b", 0x20}, {ObjectKind::mutex, "c", 0x30}};
    run.lanes.resize(1);
    run.lanes[0] = Lane{.pid = "1", .tid = "1", .name = "main"};
    // b and the first sleep begin together: they come back in the order they were in.
    run.lanes[0].spans = {span_of(Kind::thread, 0, 20 * ms),       span_of(Kind::lock_held, 1 * ms, 10 * ms, 0),
                          span_of(Kind::lock_wait, 4 * ms, 5 * ms, 1), span_of(Kind::lock_held, 5 * ms, 15 * ms, 1),
                          span_of(Kind::sleep, 5 * ms, 6 * ms),         span_of(Kind::lock_held, 6 * ms, 7 * ms, 2),
                          span_of(Kind::sleep, 9 * ms, 12 * ms)};
    const json trace = trace_of(run);
    // With a and b out of the way, the thread 0..20 contains 4..5, 5..6, 6..7 and 9..12, which
    // only touch. The hold of c, 6..7, overlaps nothing and so stays a complete event.
    EXPECT_TRUE(spans_nest(trace));
    const auto begins = with_phase(trace, "b"), ends = with_phase(trace, "e");
    ASSERT_EQ(begins.size(), 2u); // b, which outlasts a; a, which the sleep outlasts
    ASSERT_EQ(ends.size(), 2u);
    // A set, so the test does not depend on which of the two holds is written first.
    std::set<std::string> moved;
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(begins[i]["cat"], "lock");
        EXPECT_EQ(begins[i]["name"], "lock held");
        moved.insert(begins[i]["args"]["mutex"].get<std::string>());
        // A begin finds its end by id, not by position: the holds overlap, and a ends before b
        // whatever the order of the begins.
        const auto end = std::find_if(ends.begin(), ends.end(), [&](const json &e) { return e["id"] == begins[i]["id"]; });
        ASSERT_NE(end, ends.end());
        EXPECT_EQ((*end)["ts"], begins[i]["args"]["mutex"] == "a" ? 10000.0 : 15000.0);
    }
    EXPECT_EQ(moved, (std::set<std::string>{"a", "b"}));
    // Beyond the times, this needs the async pairs to return to their old places among the other
    // spans, including b ahead of the sleep that starts with it.
    trace_test::expect_same_run(run, read_trace(trace));
}

TEST(HandOverHand, ALongChain) {
    // Each hold overlaps the next: every other one moves, and the rest nest.
    constexpr std::size_t holds = 4000;
    timeline::Run run;
    run.lanes.resize(1);
    run.lanes[0] = Lane{.pid = "1", .tid = "1", .name = "main"};
    run.lanes[0].spans.push_back(span_of(Kind::thread, 0, static_cast<double>(holds + 1) * ms));
    for (std::size_t i = 0; i < holds; ++i) {
        // A name and address of its own for each mutex, added in step with the spans, so that
        // object i belongs to hold i.
        run.objects.push_back({ObjectKind::mutex, "chain[" + std::to_string(i) + "]", 0x100 + 0x40 * i});
        run.lanes[0].spans.push_back(
            span_of(Kind::lock_held, static_cast<double>(i + 1) * ms, (static_cast<double>(i) + 2.5) * ms, i));
    }
    run.end = static_cast<double>(holds + 1) * ms;
    const json trace = trace_of(run);
    EXPECT_TRUE(spans_nest(trace));
    // Moving every hold would nest just as well, so the count is checked too. The 4000 holds form
    // 2000 separate overlapping pairs, each of which must lose one, so half is the fewest that
    // will do.
    EXPECT_EQ(with_phase(trace, "b").size(), holds / 2);
    trace_test::expect_same_run(run, read_trace(trace));
}

} // namespace

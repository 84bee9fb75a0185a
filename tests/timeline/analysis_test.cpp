// The analysis of a recording into the run's model, on recordings made up in memory: who woke
// whom, who held a lock as a wait began, the cycles among the threads still waiting; at the event
// cap, and on random recordings.
#include "model_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace timeline;
using namespace analysis_test;

// --- Who woke whom

struct ExpectedLink {
    // Lanes are given by name, so that a case reads without knowing their indices.
    LinkBy by;
    std::string from, to;
    // How many waits the wake could have ended. With 1 the link is certain; with more it is the
    // likeliest guess.
    std::size_t waiters;
};

struct LinkCase {
    const char *name;
    std::function<void(SyntheticRecording &)> make;
    std::vector<ExpectedLink> links; // by the time of the end they point to
};


// In these cases tid 101 is "thread 0", 102 "thread 1" and 103 "thread 2". Times are in
// nanoseconds.
const LinkCase link_cases[] = {
    {"LockHandedOverByItsUnlock",
     [](SyntheticRecording &r) {
         three_threads(r);
         // No separate unlock event exists here: the end of the hold at 5000 stands for it, and
         // main's wait ends 100 ns later.
         r.event(tb::lock_held, 101, 1000, 5000, mutex);
         r.event(tb::lock_wait, main_tid, 2000, 5100, mutex, got);
         r.event(tb::lock_held, main_tid, 5100, 6000, mutex);
     },
     {{LinkBy::unlock, "thread 0", "main", 1}}},
    {"SemaphoreWaitEndedByAPost",
     [](SyntheticRecording &r) {
         three_threads(r);
         r.event(tb::semaphore_wait, main_tid, 1000, 3000, semaphore);
         r.instant(tb::post, 101, 2900, semaphore);
     },
     {{LinkBy::post, "thread 0", "main", 1}}},
    {"OwnPostsNeverEndOwnWait",
     [](SyntheticRecording &r) {
         three_threads(r);
         // Three of main's posts come before its wait and one, at 1500, falls within it. A blocked
         // thread cannot wake itself, so only the post by 101 at 2000 qualifies.
         for (const std::uint64_t at : {500U, 600U, 700U, 1500U}) {
             r.instant(tb::post, main_tid, at, semaphore);
         }
         r.event(tb::semaphore_wait, main_tid, 1000, 3000, semaphore);
         r.instant(tb::post, 101, 2000, semaphore);
     },
     {{LinkBy::post, "thread 0", "main", 1}}},
    {"PostJustBeforeTheWaitWhenNoneDuringIt",
     [](SyntheticRecording &r) {
         three_threads(r);
         r.instant(tb::post, 101, 800, semaphore);
         // This post is nearer to the wait than the one at 800, but it is main's own and has to be
         // passed over.
         r.instant(tb::post, main_tid, 900, semaphore);
         r.event(tb::semaphore_wait, main_tid, 1000, 3000, semaphore);
     },
     {{LinkBy::post, "thread 0", "main", 1}}},
    {"WaitsThatTimedOutAreLinkedToNothing",
     [](SyntheticRecording &r) {
         three_threads(r);
         const auto timed_out = static_cast<std::uint16_t>(trace_buffer::Outcome::timed_out);
         // The hold ends at 2000, inside the lock wait, and the post at 3500 falls inside the
         // semaphore wait. Either would make a link if the outcome were ignored.
         r.event(tb::lock_held, 101, 1000, 2000, mutex);
         r.event(tb::lock_wait, main_tid, 1500, 2500, mutex, timed_out);
         r.event(tb::semaphore_wait, main_tid, 3000, 4000, semaphore, timed_out);
         r.instant(tb::post, 101, 3500, semaphore);
     },
     {}},
    {"SignalAmongThreeWaitersIsUncertain",
     [](SyntheticRecording &r) {
         three_threads(r);
         r.event(tb::condition_wait, 101, 1000, 5000, condition);
         r.event(tb::condition_wait, 102, 1100, 6000, condition);
         r.event(tb::condition_wait, 103, 1200, 7000, condition);
         // Three threads wait at 4000, and the wait that ends next, at 5000, gets the link. At
         // 5500 two are left and at 6500 one, which gives the waiter counts 3, 2 and 1.
         r.instant(tb::signal, main_tid, 4000, condition);
         r.instant(tb::signal, main_tid, 5500, condition);
         r.instant(tb::signal, main_tid, 6500, condition);
     },
     {{LinkBy::signal, "main", "thread 0", 3}, {LinkBy::signal, "main", "thread 1", 2},
      {LinkBy::signal, "main", "thread 2", 1}}},
    {"BroadcastWakesEveryWaiterCertainly",
     [](SyntheticRecording &r) {
         three_threads(r);
         r.event(tb::condition_wait, 101, 1000, 4100, condition);
         r.event(tb::condition_wait, 102, 1100, 4200, condition);
         r.event(tb::condition_wait, 103, 1200, 4300, condition);
         // Three threads are waiting here too, but a broadcast wakes them together, so there is no
         // doubt about whom it woke and each link counts 1.
         r.instant(tb::broadcast, main_tid, 4000, condition);
     },
     {{LinkBy::broadcast, "main", "thread 0", 1}, {LinkBy::broadcast, "main", "thread 1", 1},
      {LinkBy::broadcast, "main", "thread 2", 1}}},
    {"BarrierOpenedByTheLastArrival",
     [](SyntheticRecording &r) {
         three_threads(r);
         r.event(tb::barrier_wait, 101, 1000, 3010, barrier);
         r.event(tb::barrier_wait, 102, 2000, 3020, barrier);
         // Main arrives last, at 3000, and opens the barrier. Its own short wait ends first but
         // gets no link, because nobody else's arrival ended it.
         r.event(tb::barrier_wait, main_tid, 3000, 3005, barrier);
     },
     {{LinkBy::arrival, "main", "thread 0", 1}, {LinkBy::arrival, "main", "thread 1", 1}}},
    {"JoinEndedByTheThreadsEnd",
     [](SyntheticRecording &r) {
         // The thread ends at 4000, during the join. Had it ended before 1000, there would be
         // nothing to link.
         const std::size_t child = r.thread(101, 50, 100, 4000);
         r.event(tb::join_wait, main_tid, 1000, 4100, r.handle_of(child));
     },
     {{LinkBy::end, "thread 0", "main", 1}}},
};

std::ostream &operator<<(std::ostream &out, const LinkCase &c) { return out << c.name; }

class Links : public testing::TestWithParam<LinkCase> {};

TEST_P(Links, EachWaitIsLinkedToWhatEndedIt) {
    SyntheticRecording r;
    GetParam().make(r);
    const timeline::Run run = r.analyse(30'000);
    expect_consistent(run);
    const auto &expected = GetParam().links;
    // The loop indexes the run's links by the expected count, so a mismatch must stop the test
    // first.
    ASSERT_EQ(run.links.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Links are compared by position, which also checks their order: by the time at which the
        // woken wait ended.
        const Link &link = run.links[i];
        EXPECT_EQ(link.by, expected[i].by) << i;
        EXPECT_EQ(run.lanes[link.from_lane].name, expected[i].from) << i;
        EXPECT_EQ(run.lanes[link.to_lane].name, expected[i].to) << i;
        EXPECT_EQ(link.waiters, expected[i].waiters) << i;
        EXPECT_TRUE(is_wait(run.span_of(link).kind));
        // The end of a thread is the one cause without a synchronisation object, so the object is
        // absent exactly for those links.
        EXPECT_EQ(link.by == LinkBy::end, !link.object.has_value()) << i;
    }
}

// The case names become part of the test names, so they have to be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Analysis, Links, testing::ValuesIn(link_cases),
                         [](const testing::TestParamInfo<LinkCase> &info) { return info.param.name; });

// --- Who held a lock as a wait for it began

struct HolderCase {
    const char *name;
    std::function<void(SyntheticRecording &)> make; // main's one lock wait, and the holds around it
    // Reads and writes share one kind of wait in the model, so this is rwlock_wait for both.
    Kind wait;
    std::vector<std::size_t> holders; // lanes: thread 0 is lane 1
};

std::ostream &operator<<(std::ostream &out, const HolderCase &c) { return out << c.name; }

const HolderCase holder_cases[] = {
    {"TheThreadHoldingIt",
     [](SyntheticRecording &r) {
         r.event(tb::lock_held, 101, 1000, 5000, mutex);
         r.event(tb::lock_wait, main_tid, 2000, 5100, mutex, got);
     },
     Kind::lock_wait, {1}},
    {"BetweenTwoHoldsTheOneThatBeganSoonAfter",
     [](SyntheticRecording &r) {
         r.event(tb::lock_held, 101, 1000, 2000, mutex);
         r.event(tb::lock_held, 102, 2600, 4000, mutex);
         // At 2500 nobody holds the mutex: the first hold ended 500 ns earlier and the second
         // begins 100 ns later. The nearer one is taken as what main waited for.
         r.event(tb::lock_wait, main_tid, 2500, 2600, mutex, got);
     },
     Kind::lock_wait, {2}},
    {"BetweenTwoHoldsTheOneThatEndedJustBefore",
     [](SyntheticRecording &r) {
         r.event(tb::lock_held, 101, 1000, 2000, mutex);
         r.event(tb::lock_held, 102, 2600, 4000, mutex);
         // The same two holds, but now the wait begins 100 ns after the first ended and 500 ns
         // before the second, so the first is chosen.
         r.event(tb::lock_wait, main_tid, 2100, 2600, mutex, got);
     },
     Kind::lock_wait, {1}},
    {"AllTheReadersHoldingIt",
     [](SyntheticRecording &r) {
         for (int tid = 101; tid <= 103; ++tid) {
             // The holds begin at 1101, 1102 and 1103, staggered but well before the writer's wait
             // at 2000, so the three readers are holders together.
             r.event(tb::read_held, tid, 1000 + static_cast<std::uint64_t>(tid), 5000, rwlock);
         }
         r.event(tb::write_wait, main_tid, 2000, 5100, rwlock, got);
     },
     Kind::rwlock_wait, {1, 2, 3}},
    {"TheWriterHoldingIt",
     [](SyntheticRecording &r) {
         // This read ended at 1500, before the wait, and must not be listed beside the writer that
         // has held the lock since 1600.
         r.event(tb::read_held, 101, 1000, 1500, rwlock);
         r.event(tb::write_held, 102, 1600, 5000, rwlock);
         r.event(tb::read_wait, main_tid, 2000, 5100, rwlock, got);
     },
     Kind::rwlock_wait, {2}},
    {"ItselfWhenItHoldsItAlready",
     [](SyntheticRecording &r) {
         // An earlier hold by another thread, already over, which must not be preferred to main's
         // own open one.
         r.event(tb::lock_held, 101, 500, 900, mutex);
         r.event(tb::lock_held, main_tid, 1000, 0, mutex);
         r.event(tb::lock_wait, main_tid, 2000, 0, mutex);
     },
     Kind::lock_wait, {0}},
    {"NotItselfWhenBothAreReads",
     [](SyntheticRecording &r) {
         // Main's read hold covers the start of its wait, but one read does not block another. The
         // answer falls back to the writer whose hold ended at 900, although that is 1100 ns
         // before the wait.
         r.event(tb::read_held, main_tid, 1000, 5000, rwlock);
         r.event(tb::write_held, 101, 500, 900, rwlock);
         r.event(tb::read_wait, main_tid, 2000, 2100, rwlock, got);
     },
     Kind::rwlock_wait, {1}},
};

class Holders : public testing::TestWithParam<HolderCase> {};

TEST_P(Holders, AreFoundForALockWait) {
    SyntheticRecording r;
    // The threads are made before the case adds its events, so the cases only need to record holds
    // and waits.
    three_threads(r);
    GetParam().make(r);
    const timeline::Run run = r.analyse(30'000, false, 9);
    const Span &wait = only(run, "main", GetParam().wait);
    EXPECT_EQ(wait.holders, GetParam().holders);
    // The object is dereferenced on the next line, so an absent one has to end the test here.
    ASSERT_TRUE(wait.object.has_value());
    EXPECT_EQ(run.objects.at(*wait.object).kind, wait.kind == Kind::lock_wait ? ObjectKind::mutex : ObjectKind::rwlock);
}

INSTANTIATE_TEST_SUITE_P(Analysis, Holders, testing::ValuesIn(holder_cases),
                         [](const testing::TestParamInfo<HolderCase> &info) { return info.param.name; });

TEST(Analysis, ARwlockWaitKnowsItsModeAndOutcome) {
    SyntheticRecording r;
    // The mode comes from the kind of event and the outcome from its detail; the model folds both
    // events into one kind of span.
    r.event(tb::write_wait, main_tid, 2000, 5100, rwlock, got);
    r.event(tb::read_wait, main_tid, 6000, 7000, rwlock, static_cast<std::uint16_t>(trace_buffer::Outcome::timed_out));
    const timeline::Run run = r.analyse(30'000);
    const auto waits = spans_of(run.lanes[0], Kind::rwlock_wait);
    ASSERT_EQ(waits.size(), 2U);
    EXPECT_EQ(waits[0]->mode, Mode::write);
    EXPECT_EQ(waits[0]->outcome, Outcome::acquired);
    EXPECT_EQ(waits[1]->mode, Mode::read);
    EXPECT_EQ(waits[1]->outcome, Outcome::timed_out);
}

TEST(Analysis, TwoLocksTakenCrosswiseAreADeadlockCycle) {
    SyntheticRecording r;
    three_threads(r);
    r.event(tb::lock_held, 101, 1000, 0, mutex);
    // An address 64 bytes on serves as the second mutex. Thread 101 holds the first and wants the
    // second, and 102 the reverse.
    r.event(tb::lock_held, 102, 1100, 0, mutex + 64);
    r.event(tb::lock_wait, 102, 2000, 0, mutex);
    r.event(tb::lock_wait, 101, 2100, 0, mutex + 64);
    // Main waits too but takes no part in the cycle, which lets the test see that the two reports
    // are kept apart.
    r.event(tb::semaphore_wait, main_tid, 2200, 0, semaphore);
    const timeline::Run run = r.analyse(30'000, false, 9);
    ASSERT_EQ(run.cycles.size(), 1U);
    const auto &cycle = run.cycles.front();
    ASSERT_EQ(cycle.size(), 2U);
    EXPECT_EQ(cycle[0].lane, 1U); // told from the first lane in the picture
    // The lane this step waits for, so following it leads to the next step, and from the last step
    // back to the first.
    EXPECT_EQ(cycle[0].on, 2U);
    EXPECT_EQ(cycle[1].lane, 2U);
    EXPECT_EQ(cycle[1].on, 1U);
    for (const CycleStep &step : cycle) {
        const Span &span = run.lanes[step.lane].spans.at(step.span);
        EXPECT_EQ(span.kind, Kind::lock_wait);
        EXPECT_TRUE(span.unfinished);
        EXPECT_DOUBLE_EQ(span.end, run.end); // drawn to the process's end
    }
    ASSERT_EQ(run.blocked.size(), 1U); // main, on a semaphore that nobody holds
    EXPECT_EQ(run.blocked[0].lane, 0U);
    // A semaphore has no holder, so there is no lane to name as the one being waited for.
    EXPECT_FALSE(run.blocked[0].on.has_value());
    EXPECT_EQ(run.lanes[0].spans.at(run.blocked[0].span).kind, Kind::semaphore_wait);
}

TEST(Analysis, JoinOfMainIsLinkedToItsEnd) {
    SyntheticRecording r;
    r.thread(101, 50, 100, 3000);
    // Main's thread ends at 1000 while 101 runs on until 3000. The join is therefore satisfied by
    // a thread's end and not by the end of the process.
    r.main_ended(1000);
    r.event(tb::join_wait, 101, 500, 1100, SyntheticRecording::main_handle);
    const timeline::Run run = r.analyse(3000);
    ASSERT_EQ(run.links.size(), 1U);
    EXPECT_EQ(run.links[0].by, LinkBy::end);
    EXPECT_EQ(run.links[0].from_lane, 0U);
    EXPECT_DOUBLE_EQ(run.links[0].from, seconds(1000));
    EXPECT_EQ(only(run, "thread 0", Kind::join_wait).thread, 0U);
    EXPECT_EQ(run.ended, Ender::last_thread);
}

// some left open: whatever the memory holds, the model comes out whole.
TEST(Analysis, RandomRecordingsGiveAWholeModel) {
    // The fixed seed makes a failure repeatable with the same build. Another standard library may
    // draw other numbers from it, since the distribution's algorithm is not prescribed.
    std::mt19937_64 random(7);
    // Gives 0 to n - 1. It must not be called with 0, as the unsigned subtraction would wrap round
    // to the largest value.
    const auto pick = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(random); };
    for (int trial = 0; trial < 20; ++trial) {
        SyntheticRecording r;
        for (int t = 0; t < 5; ++t) {
            // About one thread in three never runs; the others start between 100 and 1099.
            const std::uint64_t start = pick(3) == 0 ? 0 : 100 + pick(1000);
            // Only a thread that started may be given an end, and about half of those stay
            // running. The creator may be a thread made later or even the thread itself, which the
            // analysis has to endure.
            r.thread(101 + t, 50, start, start != 0 && pick(2) == 0 ? start + pick(100'000) : 0,
                     pick(2) == 0 ? main_tid : 101 + static_cast<int>(pick(5)));
        }
        for (int i = 0; i < 2000; ++i) {
            // Kinds are drawn from 1 to the last one; 0 is left out.
            const auto kind = static_cast<tb>(1 + pick(trace_buffer::last_kind));
            // The tids go up to 106 while the table holds 101 to 105, so some events belong to a
            // thread that was never registered.
            const int tid = pick(6) == 0 ? main_tid : 101 + static_cast<int>(pick(6));
            const std::uint64_t start = pick(100'000), end = pick(4) == 0 ? 0 : start + pick(20'000);
            // Just three addresses are shared by the different kinds of event, so one address may
            // appear as a mutex, a semaphore and a barrier in the same recording.
            const std::uint64_t object = kind == tb::join_wait ? r.handle_of(pick(6)) : 0x5000 + 64 * pick(3);
            // Output and name events carry a place in the recorded text, so they get a real one
            // instead of an object's address.
            r.event(kind, tid, start, end, kind == tb::output || kind == tb::thread_name ? r.text("x") : object,
                    static_cast<std::uint16_t>(pick(5)));
        }
        // The latest closed span ends at 99'999 + 19'999 = 119'998, so the run's end lies after
        // the closed events.
        const timeline::Run run = r.analyse(130'000, pick(2) == 0, 9);
        expect_consistent(run);
        for (const auto &cycle : run.cycles) {
            for (const CycleStep &step : cycle) {
                EXPECT_LT(step.span, run.lanes.at(step.lane).spans.size());
                EXPECT_TRUE(run.lanes[step.lane].spans[step.span].unfinished);
            }
        }
        for (const Blocked &b : run.blocked) {
            EXPECT_LT(b.span, run.lanes.at(b.lane).spans.size());
        }
    }
}

// --- At the event cap

TEST(Analysis, PingPongAtTheCapLinksEveryWaitToItsPost) {
    // A round records four events, a post and a wait on each side, so this fills the recording
    // exactly, provided the capacity is a multiple of four. The check on the event count below
    // would catch it otherwise.
    constexpr std::uint64_t rounds = trace_buffer::event_capacity / 4;
    SyntheticRecording r;
    PingPong::make(r, rounds);
    ASSERT_EQ(r.header().event_count, trace_buffer::event_capacity);
    const timeline::Run run = r.analyse(PingPong::end(rounds));
    expect_consistent(run);
    ASSERT_EQ(run.lanes.size(), 2U);
    // Two waits end per round, each with its own link. The count must be right before the links
    // are indexed further down.
    ASSERT_EQ(run.links.size(), 2 * rounds);
    for (const Lane &lane : run.lanes) {
        ASSERT_EQ(lane.wakes.size(), rounds);
        // At this size one post matched to the wrong wait would leave another with nobody, so each
        // wake has to have exactly one waiter.
        EXPECT_TRUE(std::all_of(lane.wakes.begin(), lane.wakes.end(),
                                [](const Mark &m) { return m.woke.size() == 1 && !m.nobody_waiting; }));
        const auto waits = spans_of(lane, Kind::semaphore_wait);
        ASSERT_EQ(waits.size(), rounds);
        EXPECT_TRUE(std::all_of(waits.begin(), waits.end(), [](const Span *s) { return s->woken_by.has_value(); }));
    }
    EXPECT_TRUE(std::all_of(run.links.begin(), run.links.end(), [](const Link &l) { return l.certain(); }));
    // Round r: the other thread's wait ends first (woken by main's post), then main's.
    for (const std::uint64_t round : {std::uint64_t{0}, std::uint64_t{1000}, rounds - 1}) {
        // Links are ordered by the end of the wait, so round r owns links 2r and 2r + 1: round
        // 1000 has 2000 and 2001. The rounds looked at are the first, one further in and the last.
        const Link &to_other = run.links[2 * round];
        EXPECT_EQ(to_other.by, LinkBy::post);
        EXPECT_EQ(to_other.from_lane, 0U);
        EXPECT_EQ(to_other.to_lane, 1U);
        EXPECT_DOUBLE_EQ(to_other.from, seconds(PingPong::at(round)));
        EXPECT_DOUBLE_EQ(to_other.to, seconds(PingPong::at(round) + 100));
        const Link &to_main = run.links[2 * round + 1];
        EXPECT_EQ(to_main.from_lane, 1U);
        EXPECT_EQ(to_main.to_lane, 0U);
        // A round's steps are 100 ns apart: main posts at 0, the other's wait ends at 100, it
        // posts back at 200 and main's wait ends at 300.
        EXPECT_DOUBLE_EQ(to_main.from, seconds(PingPong::at(round) + 200));
        EXPECT_DOUBLE_EQ(to_main.to, seconds(PingPong::at(round) + 300));
        EXPECT_EQ(run.objects.at(*to_main.object).kind, ObjectKind::semaphore);
    }
}

} // namespace

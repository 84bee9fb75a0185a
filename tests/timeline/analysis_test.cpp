// The analysis of a recording into the run's model, on recordings made up in memory: who woke
// whom, who held what, who was still waiting and on whom, how the process ended, and what the
// recording could not show.
#include "cpu_samples.h"
#include "synthetic_recording.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <link.h>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace timeline;
using tb = trace_buffer::Kind;
constexpr int main_tid = SyntheticRecording::main_tid;

double seconds(std::uint64_t ns) { return static_cast<double>(ns) / 1e9; }

std::size_t lane_named(const Run &run, const std::string &name) {
    for (std::size_t i = 0; i < run.lanes.size(); ++i) {
        if (run.lanes[i].name == name) {
            return i;
        }
    }
    ADD_FAILURE() << "no lane named " << name;
    return 0;
}

std::vector<const Span *> spans_of(const Lane &lane, Kind kind) {
    std::vector<const Span *> result;
    for (const Span &s : lane.spans) {
        if (s.kind == kind) {
            result.push_back(&s);
        }
    }
    return result;
}

// The one span of `kind` on the lane.
const Span &only(const Run &run, const std::string &lane, Kind kind) {
    static const Span missing;
    const auto list = spans_of(run.lanes[lane_named(run, lane)], kind);
    EXPECT_EQ(list.size(), 1U) << lane << " " << style(kind).name;
    return list.empty() ? missing : *list.front();
}

// What every model must keep: spans by start, links by the end they point to, and each link's two
// ends pointing at each other.
void expect_consistent(const timeline::Run &run) {
    for (std::size_t i = 0; i < run.links.size(); ++i) {
        const Link &link = run.links[i];
        ASSERT_LT(link.to_lane, run.lanes.size());
        ASSERT_LT(link.to_span, run.lanes[link.to_lane].spans.size());
        const Span &span = run.span_of(link);
        EXPECT_EQ(span.woken_by, i);
        EXPECT_DOUBLE_EQ(span.end, link.to);
        if (i > 0) {
            EXPECT_LE(run.links[i - 1].to, link.to);
        }
    }
    for (const Lane &lane : run.lanes) {
        EXPECT_TRUE(std::is_sorted(lane.spans.begin(), lane.spans.end(),
                                   [](const Span &a, const Span &b) { return a.start < b.start; }));
        for (const Mark &wake : lane.wakes) {
            for (const std::size_t link : wake.woke) {
                ASSERT_LT(link, run.links.size());
                EXPECT_DOUBLE_EQ(run.links[link].from, wake.time);
            }
        }
    }
}

// --- Who woke whom

struct ExpectedLink {
    LinkBy by;
    std::string from, to;
    std::size_t waiters;
};

struct LinkCase {
    const char *name;
    std::function<void(SyntheticRecording &)> make;
    std::vector<ExpectedLink> links; // by the time of the end they point to
};

// Threads 101, 102 and 103, named "thread 0" to "thread 2", alive from 100 ns to 20 µs.
void three_threads(SyntheticRecording &r) {
    for (int tid = 101; tid <= 103; ++tid) {
        r.thread(tid, 50, 100, 20'000);
    }
}

constexpr std::uint64_t mutex = 0x5000, semaphore = 0x5100, condition = 0x5200, barrier = 0x5300,
                        rwlock = 0x5400;
constexpr auto got = static_cast<std::uint16_t>(trace_buffer::Outcome::got);

const LinkCase link_cases[] = {
    {"LockHandedOverByItsUnlock",
     [](SyntheticRecording &r) {
         three_threads(r);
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
         r.instant(tb::post, main_tid, 900, semaphore);
         r.event(tb::semaphore_wait, main_tid, 1000, 3000, semaphore);
     },
     {{LinkBy::post, "thread 0", "main", 1}}},
    {"WaitsThatTimedOutAreLinkedToNothing",
     [](SyntheticRecording &r) {
         three_threads(r);
         const auto timed_out = static_cast<std::uint16_t>(trace_buffer::Outcome::timed_out);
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
         r.instant(tb::broadcast, main_tid, 4000, condition);
     },
     {{LinkBy::broadcast, "main", "thread 0", 1}, {LinkBy::broadcast, "main", "thread 1", 1},
      {LinkBy::broadcast, "main", "thread 2", 1}}},
    {"BarrierOpenedByTheLastArrival",
     [](SyntheticRecording &r) {
         three_threads(r);
         r.event(tb::barrier_wait, 101, 1000, 3010, barrier);
         r.event(tb::barrier_wait, 102, 2000, 3020, barrier);
         r.event(tb::barrier_wait, main_tid, 3000, 3005, barrier);
     },
     {{LinkBy::arrival, "main", "thread 0", 1}, {LinkBy::arrival, "main", "thread 1", 1}}},
    {"JoinEndedByTheThreadsEnd",
     [](SyntheticRecording &r) {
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
    ASSERT_EQ(run.links.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Link &link = run.links[i];
        EXPECT_EQ(link.by, expected[i].by) << i;
        EXPECT_EQ(run.lanes[link.from_lane].name, expected[i].from) << i;
        EXPECT_EQ(run.lanes[link.to_lane].name, expected[i].to) << i;
        EXPECT_EQ(link.waiters, expected[i].waiters) << i;
        EXPECT_TRUE(is_wait(run.span_of(link).kind));
        EXPECT_EQ(link.by == LinkBy::end, !link.object.has_value()) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Analysis, Links, testing::ValuesIn(link_cases),
                         [](const testing::TestParamInfo<LinkCase> &info) { return info.param.name; });

// --- Who held a lock as a wait for it began

struct HolderCase {
    const char *name;
    std::function<void(SyntheticRecording &)> make; // main's one lock wait, and the holds around it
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
         r.event(tb::lock_wait, main_tid, 2500, 2600, mutex, got);
     },
     Kind::lock_wait, {2}},
    {"BetweenTwoHoldsTheOneThatEndedJustBefore",
     [](SyntheticRecording &r) {
         r.event(tb::lock_held, 101, 1000, 2000, mutex);
         r.event(tb::lock_held, 102, 2600, 4000, mutex);
         r.event(tb::lock_wait, main_tid, 2100, 2600, mutex, got);
     },
     Kind::lock_wait, {1}},
    {"AllTheReadersHoldingIt",
     [](SyntheticRecording &r) {
         for (int tid = 101; tid <= 103; ++tid) {
             r.event(tb::read_held, tid, 1000 + static_cast<std::uint64_t>(tid), 5000, rwlock);
         }
         r.event(tb::write_wait, main_tid, 2000, 5100, rwlock, got);
     },
     Kind::rwlock_wait, {1, 2, 3}},
    {"TheWriterHoldingIt",
     [](SyntheticRecording &r) {
         r.event(tb::read_held, 101, 1000, 1500, rwlock);
         r.event(tb::write_held, 102, 1600, 5000, rwlock);
         r.event(tb::read_wait, main_tid, 2000, 5100, rwlock, got);
     },
     Kind::rwlock_wait, {2}},
    {"ItselfWhenItHoldsItAlready",
     [](SyntheticRecording &r) {
         r.event(tb::lock_held, 101, 500, 900, mutex);
         r.event(tb::lock_held, main_tid, 1000, 0, mutex);
         r.event(tb::lock_wait, main_tid, 2000, 0, mutex);
     },
     Kind::lock_wait, {0}},
    {"NotItselfWhenBothAreReads",
     [](SyntheticRecording &r) {
         r.event(tb::read_held, main_tid, 1000, 5000, rwlock);
         r.event(tb::write_held, 101, 500, 900, rwlock);
         r.event(tb::read_wait, main_tid, 2000, 2100, rwlock, got);
     },
     Kind::rwlock_wait, {1}},
};

class Holders : public testing::TestWithParam<HolderCase> {};

TEST_P(Holders, AreFoundForALockWait) {
    SyntheticRecording r;
    three_threads(r);
    GetParam().make(r);
    const timeline::Run run = r.analyse(30'000, false, 9);
    const Span &wait = only(run, "main", GetParam().wait);
    EXPECT_EQ(wait.holders, GetParam().holders);
    ASSERT_TRUE(wait.object.has_value());
    EXPECT_EQ(run.objects.at(*wait.object).kind, wait.kind == Kind::lock_wait ? ObjectKind::mutex : ObjectKind::rwlock);
}

INSTANTIATE_TEST_SUITE_P(Analysis, Holders, testing::ValuesIn(holder_cases),
                         [](const testing::TestParamInfo<HolderCase> &info) { return info.param.name; });

TEST(Analysis, ARwlockWaitKnowsItsModeAndOutcome) {
    SyntheticRecording r;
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
    r.event(tb::lock_held, 102, 1100, 0, mutex + 64);
    r.event(tb::lock_wait, 102, 2000, 0, mutex);
    r.event(tb::lock_wait, 101, 2100, 0, mutex + 64);
    r.event(tb::semaphore_wait, main_tid, 2200, 0, semaphore);
    const timeline::Run run = r.analyse(30'000, false, 9);
    ASSERT_EQ(run.cycles.size(), 1U);
    const auto &cycle = run.cycles.front();
    ASSERT_EQ(cycle.size(), 2U);
    EXPECT_EQ(cycle[0].lane, 1U); // told from the first lane in the picture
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
    EXPECT_FALSE(run.blocked[0].on.has_value());
    EXPECT_EQ(run.lanes[0].spans.at(run.blocked[0].span).kind, Kind::semaphore_wait);
}

// --- Faults mended

TEST(Analysis, JoinOfAThreadThatHadEndedIsNotLinked) {
    SyntheticRecording r;
    const std::size_t child = r.thread(101, 50, 100, 800);
    r.event(tb::join_wait, main_tid, 1000, 1010, r.handle_of(child));
    const timeline::Run run = r.analyse(2000);
    const Span &join = only(run, "main", Kind::join_wait);
    EXPECT_TRUE(join.had_ended);
    EXPECT_EQ(join.thread, lane_named(run, "thread 0"));
    EXPECT_FALSE(join.woken_by.has_value());
    EXPECT_TRUE(run.links.empty());
}

TEST(Analysis, AWakeWithNobodyWaitingSaysSo) {
    SyntheticRecording r;
    three_threads(r);
    r.instant(tb::signal, main_tid, 1000, condition); // lost: nobody waits yet
    r.event(tb::condition_wait, 101, 1500, 2500, condition);
    r.instant(tb::signal, main_tid, 2000, condition); // wakes it
    r.instant(tb::post, main_tid, 3000, semaphore);   // counted, and taken by a wait just after
    r.event(tb::semaphore_wait, 102, 3010, 3020, semaphore);
    r.instant(tb::futex_wake, main_tid, 4000, semaphore + 8, 0); // nobody on that futex
    r.instant(tb::futex_wake, main_tid, 5000, semaphore + 8, 1); // a waiter the recorder did not see
    const timeline::Run run = r.analyse(30'000);
    expect_consistent(run);
    const auto &wakes = run.lanes[0].wakes;
    ASSERT_EQ(wakes.size(), 5U);
    EXPECT_TRUE(wakes[0].nobody_waiting);
    EXPECT_TRUE(wakes[0].woke.empty());
    EXPECT_FALSE(wakes[1].nobody_waiting);
    EXPECT_EQ(wakes[1].woke.size(), 1U);
    EXPECT_FALSE(wakes[2].nobody_waiting);
    EXPECT_EQ(wakes[2].woke.size(), 1U);
    EXPECT_TRUE(wakes[3].nobody_waiting);
    EXPECT_EQ(run.objects.at(*wakes[3].object).kind, ObjectKind::futex);
    EXPECT_FALSE(wakes[4].nobody_waiting);
    EXPECT_EQ(wakes[4].count, 1U);
}

TEST(Analysis, LockingAMutexItHoldsIsACycleOfOne) {
    SyntheticRecording r;
    r.event(tb::lock_held, main_tid, 1000, 0, mutex);
    r.event(tb::lock_wait, main_tid, 2000, 0, mutex);
    const timeline::Run run = r.analyse(30'000, false, 9);
    const Span &wait = only(run, "main", Kind::lock_wait);
    EXPECT_EQ(wait.holders, std::vector<std::size_t>{0});
    ASSERT_EQ(run.cycles.size(), 1U);
    ASSERT_EQ(run.cycles[0].size(), 1U);
    EXPECT_EQ(run.cycles[0][0].lane, 0U);
    EXPECT_EQ(run.cycles[0][0].on, 0U);
    EXPECT_EQ(&run.lanes[0].spans.at(run.cycles[0][0].span), &wait);
    EXPECT_TRUE(run.blocked.empty());
}

TEST(Analysis, AThreadThatNeverRanHasALaneSayingSo) {
    SyntheticRecording r;
    r.thread(101, 500, 0, 0);
    const timeline::Run run = r.analyse(2000);
    ASSERT_EQ(run.lanes.size(), 2U);
    const Lane &lane = run.lanes[1];
    EXPECT_FALSE(lane.ran);
    EXPECT_TRUE(run.lanes[0].ran);
    ASSERT_TRUE(lane.created.has_value());
    EXPECT_DOUBLE_EQ(*lane.created, seconds(500));
    EXPECT_EQ(lane.creator, 0U);
    EXPECT_TRUE(spans_of(lane, Kind::thread).empty());
}

// A thread asleep in a call that the recorder does not note, from 0 to 100 ms, sampled each ms.
CpuSamples asleep_throughout(int tid) {
    CpuSamples cpu;
    ThreadCpu thread{tid, {}};
    for (std::uint64_t ms = 0; ms <= 100; ++ms) {
        thread.samples.push_back({SyntheticRecording::origin + ms * 1'000'000, 5000, 100, false});
    }
    cpu.threads.push_back(thread);
    cpu.sweeps = 101;
    cpu.period = 1'000'000;
    cpu.longest = 1'000'000;
    cpu.first = thread.samples.front().at;
    cpu.last = thread.samples.back().at;
    return cpu;
}

struct OffCpuCase {
    const char *name;
    tb kind;
    bool off_cpu_inside; // drawn off the CPU while in that span
};

std::ostream &operator<<(std::ostream &out, const OffCpuCase &c) { return out << c.name; }

class OffCpu : public testing::TestWithParam<OffCpuCase> {};

TEST_P(OffCpu, OnlyWaitsAndSleepsCoverAThread) {
    SyntheticRecording r;
    r.thread(101, 50, 100, 100'000'000);
    r.event(GetParam().kind, 101, 10'000'000, 90'000'000, rwlock);
    const CpuSamples cpu = asleep_throughout(101);
    const timeline::Run run = r.analyse(100'000'000, true, 0, &cpu);
    EXPECT_TRUE(run.sampled);
    const Lane &lane = run.lanes[lane_named(run, "thread 0")];
    const auto pieces = spans_of(lane, Kind::off_cpu);
    EXPECT_FALSE(pieces.empty()); // before and after the span, at least
    const bool inside = std::any_of(pieces.begin(), pieces.end(), [](const Span *s) {
        return s->start < seconds(80'000'000) && s->end > seconds(20'000'000);
    });
    EXPECT_EQ(inside, GetParam().off_cpu_inside);
}

INSTANTIATE_TEST_SUITE_P(Analysis, OffCpu,
                         testing::Values(OffCpuCase{"ReadHeld", tb::read_held, true},
                                         OffCpuCase{"WriteHeld", tb::write_held, true},
                                         OffCpuCase{"ReadWait", tb::read_wait, false},
                                         OffCpuCase{"Sleep", tb::sleep, false}),
                         [](const testing::TestParamInfo<OffCpuCase> &info) { return info.param.name; });

struct EndingCase {
    const char *name;
    bool exit_call, main_ended, exited;
    Ender ended;
    std::optional<std::size_t> ender;
};

std::ostream &operator<<(std::ostream &out, const EndingCase &c) { return out << c.name; }

class Ending : public testing::TestWithParam<EndingCase> {};

TEST_P(Ending, SaysHowTheProcessEnded) {
    const EndingCase &c = GetParam();
    SyntheticRecording r;
    r.thread(101, 50, 100, 0);
    if (c.exit_call) {
        r.instant(tb::exit, 101, 1500, 0);
    }
    if (c.main_ended) {
        r.main_ended(1000);
    }
    const timeline::Run run = r.analyse(2000, c.exited, c.exited ? 0 : 15);
    EXPECT_EQ(run.ended, c.ended);
    EXPECT_EQ(run.ender, c.ender);
    // The thread that ended the process was not cut off by it; one still running was.
    EXPECT_EQ(only(run, "thread 0", Kind::thread).unfinished, c.ender != 1U);
}

INSTANTIATE_TEST_SUITE_P(Analysis, Ending,
                         testing::Values(EndingCase{"ExitCalled", true, false, true, Ender::exit_call, 1},
                                         EndingCase{"MainReturned", false, false, true, Ender::returned, 0},
                                         EndingCase{"LastThreadEnded", false, true, true, Ender::last_thread, {}},
                                         EndingCase{"Killed", false, false, false, Ender::signal, {}}),
                         [](const testing::TestParamInfo<EndingCase> &info) { return info.param.name; });

TEST(Analysis, ACrashIsMarkedOnTheThreadItStruck) {
    SyntheticRecording r;
    r.thread(101, 50, 100, 0);
    r.instant(tb::crash, 101, 1500, 0, 11);
    const timeline::Run run = r.analyse(2000, false, 11);
    EXPECT_EQ(run.crashed, 1U);
    EXPECT_EQ(run.ended, Ender::signal);
    ASSERT_EQ(run.lanes[1].others.size(), 1U);
    const Mark &crash = run.lanes[1].others[0];
    EXPECT_EQ(crash.kind, MarkKind::crash);
    EXPECT_EQ(crash.text, "SIGSEGV");
    EXPECT_DOUBLE_EQ(crash.time, seconds(1500));
}

TEST(Analysis, ForksAreMarkedAndNoticedOnce) {
    SyntheticRecording r;
    r.instant(tb::fork, main_tid, 2000, 4243);
    r.instant(tb::fork, main_tid, 1000, 4242);
    const timeline::Run run = r.analyse(3000);
    const auto &forks = run.lanes[0].others;
    ASSERT_EQ(forks.size(), 2U);
    EXPECT_EQ(forks[0].kind, MarkKind::fork);
    EXPECT_EQ(forks[0].count, 4242U);
    EXPECT_EQ(forks[1].count, 4243U);
    const auto forked = std::count_if(run.notices.begin(), run.notices.end(),
                                      [](const std::string &n) { return n.find("forked") != std::string::npos; });
    ASSERT_EQ(forked, 1);
    const std::string &notice = *std::find_if(run.notices.begin(), run.notices.end(), [](const std::string &n) {
        return n.find("forked") != std::string::npos;
    });
    EXPECT_NE(notice.find("pid 4242"), std::string::npos) << notice;
    EXPECT_NE(notice.find("1 more"), std::string::npos) << notice;
}

// --- What the recording could not show

TEST(Analysis, RecordingStoppedAtTheCapCutsWhatCameAfter) {
    SyntheticRecording r;
    r.thread(101, 50, 100, 0);
    r.event(tb::semaphore_wait, main_tid, 1000, 5000, semaphore);
    r.event(tb::lock_held, 101, 1500, 0, mutex);
    r.instant(tb::post, 101, 4000, semaphore); // after the stop: not known
    r.dropped(7, 3000);
    const timeline::Run run = r.analyse(6000, false, 9);
    ASSERT_TRUE(run.stopped.has_value());
    EXPECT_DOUBLE_EQ(*run.stopped, seconds(3000));
    EXPECT_EQ(run.dropped, 7U);
    const Span &wait = only(run, "main", Kind::semaphore_wait);
    EXPECT_TRUE(wait.stopped);
    EXPECT_FALSE(wait.unfinished);
    EXPECT_DOUBLE_EQ(wait.end, seconds(3000));
    EXPECT_TRUE(only(run, "thread 0", Kind::lock_held).stopped);
    EXPECT_TRUE(run.lanes[1].wakes.empty());
    EXPECT_TRUE(run.links.empty());
    EXPECT_TRUE(run.blocked.empty()); // what they waited for after the stop is not known
    EXPECT_FALSE(run.notices.empty());
}

TEST(Analysis, AStaticProgramShowsOnlyTheRunsLength) {
    const std::vector<unsigned char> nothing(trace_buffer::Layout::size, 0);
    const timeline::Run run = analyse(nothing.data(), nothing.size(), SyntheticRecording::summary(5000));
    ASSERT_EQ(run.lanes.size(), 1U);
    EXPECT_EQ(run.lanes[0].name, "main");
    ASSERT_EQ(run.notices.size(), 1U);
    EXPECT_NE(run.notices[0].find("not loaded"), std::string::npos);
    EXPECT_EQ(only(run, "main", Kind::thread).end, run.end);
}

TEST(Analysis, NamesGivenToThreadsAreNumberedWhenShared) {
    SyntheticRecording r;
    three_threads(r);
    r.instant(tb::thread_name, 101, 500, r.text("first"));
    r.instant(tb::thread_name, 101, 600, r.text("worker"));
    r.instant(tb::thread_name, 103, 700, r.text("worker"));
    r.instant(tb::post, 200, 800, semaphore); // a thread the table does not hold
    const timeline::Run run = r.analyse(30'000);
    ASSERT_EQ(run.lanes.size(), 5U);
    EXPECT_EQ(run.lanes[1].name, "worker 0");
    EXPECT_EQ(run.lanes[2].name, "thread 1");
    EXPECT_EQ(run.lanes[3].name, "worker 1");
    EXPECT_EQ(run.lanes[4].name, "thread 3");
    EXPECT_EQ(run.lanes[4].tid, "200");
}

TEST(Analysis, NothingOutsideTheRecordingIsTrusted) {
    SyntheticRecording r;
    r.instant(tb::output, main_tid, 1000, trace_buffer::text_place(100, 5)); // past the text used
    r.instant(static_cast<tb>(trace_buffer::last_kind + 1), main_tid, 1100, 0);
    r.instant(tb::post, 0, 1200, semaphore);
    r.instant(tb::post, main_tid, 1'000'000, semaphore); // after the run's end
    const timeline::Run run = r.analyse(2000);
    ASSERT_EQ(run.lanes.size(), 1U);
    ASSERT_EQ(run.lanes[0].outputs.size(), 1U);
    EXPECT_EQ(run.lanes[0].outputs[0].text, "");
    EXPECT_TRUE(run.lanes[0].wakes.empty());
}

TEST(Analysis, JoinOfMainIsLinkedToItsEnd) {
    SyntheticRecording r;
    r.thread(101, 50, 100, 3000);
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

// Threads named by the routine they run, from this test's own symbol table.
extern "C" void *analysis_test_worker(void *) { return nullptr; }
extern "C" void *analysis_test_reader(void *) { return nullptr; }

std::uint64_t load_bias() {
    std::uint64_t bias = 0;
    dl_iterate_phdr(
        [](dl_phdr_info *info, std::size_t, void *data) {
            *static_cast<std::uint64_t *>(data) = info->dlpi_addr; // the executable comes first
            return 1;
        },
        &bias);
    return bias;
}

TEST(Analysis, ThreadsAreNamedByTheirRoutineNumberedWhenShared) {
    SyntheticRecording r;
    r.program("/proc/self/exe", load_bias());
    const auto worker = reinterpret_cast<std::uintptr_t>(&analysis_test_worker);
    const auto reader = reinterpret_cast<std::uintptr_t>(&analysis_test_reader);
    r.routine(r.thread(101, 50, 100, 1000), worker);
    r.routine(r.thread(102, 50, 100, 1000), reader);
    r.routine(r.thread(103, 50, 100, 1000), worker);
    r.thread(104, 50, 100, 1000);
    const timeline::Run run = r.analyse(2000);
    ASSERT_EQ(run.lanes.size(), 5U);
    EXPECT_EQ(run.lanes[1].name, "analysis_test_worker 0");
    EXPECT_EQ(run.lanes[2].name, "analysis_test_reader");
    EXPECT_EQ(run.lanes[3].name, "analysis_test_worker 1");
    EXPECT_EQ(run.lanes[4].name, "thread 3");
}

struct ExecCase {
    const char *name;
    std::uint32_t followed;
};

std::ostream &operator<<(std::ostream &out, const ExecCase &c) { return out << c.name; }

class Exec : public testing::TestWithParam<ExecCase> {};

// Main execs at 2 µs while another thread waits: the exec ends that thread, as another program
// when the recorder came into it, and ends what is known of the run otherwise.
TEST_P(Exec, EndsTheOtherThreadsAndWhatIsKnownWhenNotFollowed) {
    const bool followed = GetParam().followed > 0;
    SyntheticRecording r;
    r.thread(101, 50, 100, 0);
    r.event(tb::semaphore_wait, 101, 1000, 0, semaphore);
    r.instant(tb::exec, main_tid, 2000, r.text("/bin/next"));
    r.event(tb::sleep, main_tid, 3000, 4000, 0);
    r.execs_followed(GetParam().followed);
    const timeline::Run run = r.analyse(5000);
    ASSERT_EQ(run.lanes[0].others.size(), 1U);
    const Mark &exec = run.lanes[0].others[0];
    EXPECT_EQ(exec.kind, MarkKind::exec);
    EXPECT_EQ(exec.text, "/bin/next");
    EXPECT_EQ(exec.followed, followed);
    const Span &wait = only(run, "thread 0", Kind::semaphore_wait);
    EXPECT_DOUBLE_EQ(wait.end, seconds(2000));
    EXPECT_FALSE(wait.unfinished);
    EXPECT_EQ(wait.stopped, !followed);
    EXPECT_EQ(spans_of(run.lanes[0], Kind::sleep).size(), followed ? 1U : 0U);
    EXPECT_EQ(run.stopped.has_value(), !followed);
    EXPECT_TRUE(run.blocked.empty());
    ASSERT_EQ(run.notices.size(), 1U);
    EXPECT_NE(run.notices[0].find("/bin/next"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Analysis, Exec, testing::Values(ExecCase{"Followed", 1}, ExecCase{"NotFollowed", 0}),
                         [](const testing::TestParamInfo<ExecCase> &info) { return info.param.name; });

// Events of every kind, on a few threads and objects, at random times and with random details,
// some left open: whatever the memory holds, the model comes out whole.
TEST(Analysis, RandomRecordingsGiveAWholeModel) {
    std::mt19937_64 random(7);
    const auto pick = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(random); };
    for (int trial = 0; trial < 20; ++trial) {
        SyntheticRecording r;
        for (int t = 0; t < 5; ++t) {
            const std::uint64_t start = pick(3) == 0 ? 0 : 100 + pick(1000);
            r.thread(101 + t, 50, start, start != 0 && pick(2) == 0 ? start + pick(100'000) : 0,
                     pick(2) == 0 ? main_tid : 101 + static_cast<int>(pick(5)));
        }
        for (int i = 0; i < 2000; ++i) {
            const auto kind = static_cast<tb>(1 + pick(trace_buffer::last_kind));
            const int tid = pick(6) == 0 ? main_tid : 101 + static_cast<int>(pick(6));
            const std::uint64_t start = pick(100'000), end = pick(4) == 0 ? 0 : start + pick(20'000);
            const std::uint64_t object = kind == tb::join_wait ? r.handle_of(pick(6)) : 0x5000 + 64 * pick(3);
            r.event(kind, tid, start, end, kind == tb::output || kind == tb::thread_name ? r.text("x") : object,
                    static_cast<std::uint16_t>(pick(5)));
        }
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
    constexpr std::uint64_t rounds = trace_buffer::event_capacity / 4;
    SyntheticRecording r;
    PingPong::make(r, rounds);
    ASSERT_EQ(r.header().event_count, trace_buffer::event_capacity);
    const timeline::Run run = r.analyse(PingPong::end(rounds));
    expect_consistent(run);
    ASSERT_EQ(run.lanes.size(), 2U);
    ASSERT_EQ(run.links.size(), 2 * rounds);
    for (const Lane &lane : run.lanes) {
        ASSERT_EQ(lane.wakes.size(), rounds);
        EXPECT_TRUE(std::all_of(lane.wakes.begin(), lane.wakes.end(),
                                [](const Mark &m) { return m.woke.size() == 1 && !m.nobody_waiting; }));
        const auto waits = spans_of(lane, Kind::semaphore_wait);
        ASSERT_EQ(waits.size(), rounds);
        EXPECT_TRUE(std::all_of(waits.begin(), waits.end(), [](const Span *s) { return s->woken_by.has_value(); }));
    }
    EXPECT_TRUE(std::all_of(run.links.begin(), run.links.end(), [](const Link &l) { return l.certain(); }));
    // Round r: the other thread's wait ends first (woken by main's post), then main's.
    for (const std::uint64_t round : {std::uint64_t{0}, std::uint64_t{1000}, rounds - 1}) {
        const Link &to_other = run.links[2 * round];
        EXPECT_EQ(to_other.by, LinkBy::post);
        EXPECT_EQ(to_other.from_lane, 0U);
        EXPECT_EQ(to_other.to_lane, 1U);
        EXPECT_DOUBLE_EQ(to_other.from, seconds(PingPong::at(round)));
        EXPECT_DOUBLE_EQ(to_other.to, seconds(PingPong::at(round) + 100));
        const Link &to_main = run.links[2 * round + 1];
        EXPECT_EQ(to_main.from_lane, 1U);
        EXPECT_EQ(to_main.to_lane, 0U);
        EXPECT_DOUBLE_EQ(to_main.from, seconds(PingPong::at(round) + 200));
        EXPECT_DOUBLE_EQ(to_main.to, seconds(PingPong::at(round) + 300));
        EXPECT_EQ(run.objects.at(*to_main.object).kind, ObjectKind::semaphore);
    }
}

} // namespace

// The faults the analysis mends, each on a made-up recording: a join of a thread that had ended,
// a lost wake-up, a mutex locked again by its holder, a thread that never ran, a thread off the
// CPU under a lock it held; and how the process ended, crashed or forked.
#include "cpu_samples.h"
#include "model_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace timeline;
using namespace analysis_test;

// --- Faults mended

TEST(Analysis, JoinOfAThreadThatHadEndedIsNotLinked) {
    SyntheticRecording r;
    // The arguments are the tid and the times of creation, start and end, in nanoseconds. The
    // thread ends at 800, so the join that begins at 1000 finds it already gone.
    const std::size_t child = r.thread(101, 50, 100, 800);
    r.event(tb::join_wait, main_tid, 1000, 1010, r.handle_of(child));
    const timeline::Run run = r.analyse(2000);
    const Span &join = only(run, "main", Kind::join_wait);
    EXPECT_TRUE(join.had_ended);
    EXPECT_EQ(join.thread, lane_named(run, "thread 0"));
    // The join still took 10 ns, but a thread that ended before the wait began cannot have woken
    // it, so the span names its thread and carries no link.
    EXPECT_FALSE(join.woken_by.has_value());
    EXPECT_TRUE(run.links.empty());
}

TEST(Analysis, AWakeWithNobodyWaitingSaysSo) {
    SyntheticRecording r;
    three_threads(r);
    r.instant(tb::signal, main_tid, 1000, condition); // lost: nobody waits yet
    r.event(tb::condition_wait, 101, 1500, 2500, condition);
    r.instant(tb::signal, main_tid, 2000, condition); // wakes it
    // The wait begins 10 ns after the post, so at 3000 nobody is waiting in the strict sense. The
    // post must still be matched to that wait and not be reported as lost.
    r.instant(tb::post, main_tid, 3000, semaphore);   // counted, and taken by a wait just after
    r.event(tb::semaphore_wait, 102, 3010, 3020, semaphore);
    // The last argument is the number of waiters the wake reported. No futex wait is recorded in
    // this test, so this number alone tells the two futex wakes apart.
    r.instant(tb::futex_wake, main_tid, 4000, semaphore + 8, 0); // nobody on that futex
    r.instant(tb::futex_wake, main_tid, 5000, semaphore + 8, 1); // a waiter the recorder did not see
    const timeline::Run run = r.analyse(30'000);
    expect_consistent(run);
    const auto &wakes = run.lanes[0].wakes;
    // The checks below index the wakes in time order, so a wrong count has to stop the test here.
    ASSERT_EQ(wakes.size(), 5U);
    EXPECT_TRUE(wakes[0].nobody_waiting);
    EXPECT_TRUE(wakes[0].woke.empty());
    EXPECT_FALSE(wakes[1].nobody_waiting);
    EXPECT_EQ(wakes[1].woke.size(), 1U);
    EXPECT_FALSE(wakes[2].nobody_waiting);
    EXPECT_EQ(wakes[2].woke.size(), 1U);
    EXPECT_TRUE(wakes[3].nobody_waiting);
    // The address lies 8 bytes past the semaphore and must become an object of its own, with its
    // kind taken from the event that named it.
    EXPECT_EQ(run.objects.at(*wakes[3].object).kind, ObjectKind::futex);
    EXPECT_FALSE(wakes[4].nobody_waiting);
    EXPECT_EQ(wakes[4].count, 1U);
}

TEST(Analysis, LockingAMutexItHoldsIsACycleOfOne) {
    SyntheticRecording r;
    // An end of 0 leaves a span open: main still holds the mutex when its own wait for it begins
    // at 2000.
    r.event(tb::lock_held, main_tid, 1000, 0, mutex);
    r.event(tb::lock_wait, main_tid, 2000, 0, mutex);
    const timeline::Run run = r.analyse(30'000, false, 9);
    const Span &wait = only(run, "main", Kind::lock_wait);
    EXPECT_EQ(wait.holders, std::vector<std::size_t>{0});
    ASSERT_EQ(run.cycles.size(), 1U);
    ASSERT_EQ(run.cycles[0].size(), 1U);
    EXPECT_EQ(run.cycles[0][0].lane, 0U);
    EXPECT_EQ(run.cycles[0][0].on, 0U);
    // Comparing addresses shows that the step's index leads to this very span in the lane, not
    // merely to one that looks equal.
    EXPECT_EQ(&run.lanes[0].spans.at(run.cycles[0][0].span), &wait);
    // A wait that is part of a cycle is reported there and must not be listed a second time as
    // blocked.
    EXPECT_TRUE(run.blocked.empty());
}

TEST(Analysis, AThreadThatNeverRanHasALaneSayingSo) {
    SyntheticRecording r;
    // A start of 0 means the thread was created, at 500, but never began to run.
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
    // Both ends are included, which makes 101 samples. The sweep count set below has to agree with
    // this loop.
    for (std::uint64_t ms = 0; ms <= 100; ++ms) {
        thread.samples.push_back({SyntheticRecording::origin + ms * 1'000'000, 5000, 100, false});
    }
    // The thread is copied, not moved, because its samples are read again below for the first and
    // last times.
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

// GoogleTest prints a parameter through this operator; without it a failure would show the raw
// bytes of the struct.
std::ostream &operator<<(std::ostream &out, const OffCpuCase &c) { return out << c.name; }

class OffCpu : public testing::TestWithParam<OffCpuCase> {};

TEST_P(OffCpu, OnlyWaitsAndSleepsCoverAThread) {
    SyntheticRecording r;
    r.thread(101, 50, 100, 100'000'000);
    // The span runs from 10 to 90 ms of a thread that lives for 100 ms, which leaves 10 ms
    // uncovered at either end. The rwlock address is passed for the sleep as well, where it plays
    // no part in the expectation.
    r.event(GetParam().kind, 101, 10'000'000, 90'000'000, rwlock);
    const CpuSamples cpu = asleep_throughout(101);
    const timeline::Run run = r.analyse(100'000'000, true, 0, &cpu);
    EXPECT_TRUE(run.sampled);
    const Lane &lane = run.lanes[lane_named(run, "thread 0")];
    const auto pieces = spans_of(lane, Kind::off_cpu);
    EXPECT_FALSE(pieces.empty()); // before and after the span, at least
    const bool inside = std::any_of(pieces.begin(), pieces.end(), [](const Span *s) {
        // Only a piece reaching into 20 to 80 ms counts as inside. The 10 ms margin keeps out the
        // pieces before and after the span even if their edges are off by a sample: one from 0 to
        // 10 ms fails the second test, one from 90 to 100 ms the first.
        return s->start < seconds(80'000'000) && s->end > seconds(20'000'000);
    });
    EXPECT_EQ(inside, GetParam().off_cpu_inside);
}

// Holding a lock does not explain why a thread is off the CPU, so the gap is drawn over a held
// span. A wait or a sleep already explains it.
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
    // The lane of the thread that ended the process, empty when no single thread did.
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
    // The last argument is an exit status when the process exited and a signal number when it was
    // killed, here 0 or 15.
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
    // The detail of a crash event is the signal number; 11 has to come out as the name SIGSEGV.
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
    // The later fork is recorded first on purpose: the marks have to be sorted by time, not left
    // in the order of recording.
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
    // This must be an ASSERT, since the search below is dereferenced and would yield the end
    // iterator if no notice matched.
    ASSERT_EQ(forked, 1);
    const std::string &notice = *std::find_if(run.notices.begin(), run.notices.end(), [](const std::string &n) {
        return n.find("forked") != std::string::npos;
    });
    // The single notice names the earliest fork and counts the rest: two forks give pid 4242 and
    // "1 more".
    EXPECT_NE(notice.find("pid 4242"), std::string::npos) << notice;
    EXPECT_NE(notice.find("1 more"), std::string::npos) << notice;
}

} // namespace

// What the analysis makes of the recording's limits and of what it reads beside the events: the
// stop at the event cap, a program the recorder could not enter, memory it cannot trust, execs,
// and the threads' names.
#include "model_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <link.h>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace timeline;
using namespace analysis_test;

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

} // namespace

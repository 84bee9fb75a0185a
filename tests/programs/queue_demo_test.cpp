/*
 * Runs the queue_demo program and checks what it prints and how it ends. For a normal run, tried
 * with three kinds of output, parse sorts the lines by kind and keeps their positions, so the test
 * can check order as well as content. The failure cases skip parsing: they make one call fail, or
 * give the program a full device to write to, and hand the run to expect_failure_report.
 */
#include "failure_report.h"
#include "message_line.h"
#include "run_program.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace {

// Positions count from 0, and -1 means the reader's created line was not seen. Repeated reads and
// sums are kept, so their counts show duplicates; a repeated created or exiting line goes to
// unknown instead.
struct Transcript {
    int reader_created_at = -1;
    std::map<int, int> writer_created_at; // writer -> line number
    std::map<int, int> writer_exiting_at;
    std::vector<std::pair<int, int>> reads; // (line number, value)
    std::vector<std::pair<int, int>> sums;  // (line number, sum)
    std::vector<std::string> unknown;
};

Transcript parse(const std::vector<std::string> &lines) {
    Transcript t;
    for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
        const auto &line = lines[static_cast<std::size_t>(i)];
        // The "not seen yet" test is part of the condition, so a second copy of this line falls
        // through every branch into unknown.
        if (line == "READER thread created" && t.reader_created_at < 0) {
            t.reader_created_at = i;
        } else if (auto read = match_line(line, "Read %d from the queue")) {
            t.reads.emplace_back(i, (*read)[0]);
        } else if (auto sum = match_line(line, "Final sum of numbers read from the queue is %d")) {
            t.sums.emplace_back(i, (*sum)[0]);
        } else if (auto created = match_line(line, "Writer thread %d created");
                   created && !t.writer_created_at.contains((*created)[0])) {
            t.writer_created_at[(*created)[0]] = i;
        } else if (auto exiting = match_line(line, "Writer thread %d exiting");
                   exiting && !t.writer_exiting_at.contains((*exiting)[0])) {
            t.writer_exiting_at[(*exiting)[0]] = i;
        } else {
            t.unknown.push_back(line);
        }
    }
    return t;
}

class QueueDemoRun : public testing::TestWithParam<Output> {};

TEST_P(QueueDemoRun, PrintsEveryValueOnceInWriterOrderThenTheSum) {
    const ProgramRun run = run_program(QUEUE_DEMO, {.output = GetParam()});
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_GE(run.elapsed.count(), 10.0) << "each writer pauses after each of its ten puts";
    EXPECT_TRUE(run.out.ends_with("\n"));

    const auto lines = run.lines();
    // One reader line, 5 created and 5 exiting lines for the writers, 50 reads and one sum make
    // 62.
    EXPECT_EQ(lines.size(), 62u) << run.out;
    const Transcript t = parse(lines);
    EXPECT_TRUE(t.unknown.empty()) << "unexpected or repeated line: " << t.unknown.front();

    // Stops here on -1, because every later "read after created" check would pass against it.
    ASSERT_GE(t.reader_created_at, 0);
    for (int w = 0; w < 5; ++w) {
        EXPECT_TRUE(t.writer_created_at.contains(w)) << w;
        EXPECT_TRUE(t.writer_exiting_at.contains(w)) << w;
    }

    // Fatal on a mismatch: the code below indexes values up to 49 and takes the last read.
    ASSERT_EQ(t.reads.size(), 50u);
    std::vector<int> values;
    std::map<int, int> last_of_writer;
    for (const auto &[at, value] : t.reads) {
        values.push_back(value);
        EXPECT_GT(at, t.reader_created_at) << "read before the reader's created line";
        // Writer w puts 10w to 10w + 9, so 37 belongs to writer 3. Only the order within one
        // writer is checked; reads from different writers may interleave.
        const int writer = value / 10;
        ASSERT_TRUE(t.writer_created_at.contains(writer)) << value;
        EXPECT_GT(at, t.writer_created_at.at(writer)) << "value " << value << " before its writer was created";
        if (last_of_writer.contains(writer)) {
            EXPECT_GT(value, last_of_writer[writer]) << "writer " << writer << " out of order";
        }
        last_of_writer[writer] = value;
    }
    std::sort(values.begin(), values.end());
    // Fifty sorted values that equal their own indexes mean that each of 0 to 49 was read exactly
    // once.
    for (int v = 0; v < 50; ++v) {
        EXPECT_EQ(values[static_cast<std::size_t>(v)], v);
    }

    ASSERT_EQ(t.sums.size(), 1u);
    // 0 + 1 + ... + 49 = 49 * 50 / 2 = 1225.
    EXPECT_EQ(t.sums[0].second, 1225);
    EXPECT_GT(t.sums[0].first, t.reads.back().first);
}

INSTANTIATE_TEST_SUITE_P(Outputs, QueueDemoRun,
                         testing::Values(Output::pipe, Output::file, Output::terminal),
                         [](const auto &info) { return output_name(info.param); });

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores. An inject of "sem_init:3" picks the third sem_init call; an empty one injects
// nothing.
struct FailureCase {
    const char *name;
    std::string inject;
    Output output;
    std::string message; // what the one line on standard error says
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the struct's
// raw bytes.
void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class QueueDemoFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(QueueDemoFailure, OneLineOnStandardErrorAndStatusOne) {
    const auto &c = GetParam();
    const ProgramRun run = run_program(QUEUE_DEMO, {.output = c.output, .inject_failure = c.inject, .limit = std::chrono::seconds(60)});
    // Only the start of the line is compared, so "pq_create failed: " leaves the reason after it
    // open.
    expect_failure_report(run, "queue_demo: " + c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, QueueDemoFailure,
    testing::Values(
        // The queue's own first semaphore is the first sem_init, so pq_create fails.
        FailureCase{"queue", "sem_init:1", Output::pipe, "pq_create failed: "},
        FailureCase{"completion_semaphore", "sem_init:3", Output::pipe, "sem_init failed: "},
        FailureCase{"reader_thread", "pthread_create:1", Output::pipe,
                    "pthread_create failed: Resource temporarily unavailable"},
        FailureCase{"writer_thread", "pthread_create:4", Output::pipe,
                    "pthread_create failed: Resource temporarily unavailable"},
        FailureCase{"full_output", "", Output::full_device,
                    "cannot write standard output: No space left on device"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace

#include "failure_report.h"
#include "message_line.h"
#include "run_program.h"

#include <algorithm>
#include <climits>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

// The lines of one family of programs: the per-child lines, each printed at most once per child,
// and the final line printed by main.
struct Family {
    std::vector<const char *> child_formats;
    const char *final_format;
};

const Family glob_family{{"Child %d entering. Glob is currently %d", "Child %d exiting. Glob is currently %d"},
                         "Final value of glob is %d"};
const Family ctr_family{{"I am child %d. Ctr=%d"}, "Value of ctr=%d"};

constexpr int entering = 0, exiting = 1, taken = 0;

struct Line {
    int at;    // line number
    int value; // the counter value printed
};

struct Transcript {
    std::vector<std::map<int, Line>> child; // per child format: child index -> its line
    std::optional<Line> final;
    std::vector<std::string> problems; // torn, unknown or repeated lines
};

Transcript parse(const ProgramRun &run, const Family &family) {
    Transcript t;
    t.child.resize(family.child_formats.size());
    if (!run.out.empty() && !run.out.ends_with('\n')) {
        t.problems.push_back("unterminated last line");
    }
    const auto lines = run.lines();
    for (int at = 0; at < static_cast<int>(lines.size()); ++at) {
        const auto &line = lines[static_cast<std::size_t>(at)];
        bool known = false;
        for (std::size_t f = 0; f < family.child_formats.size() && !known; ++f) {
            if (auto values = match_line(line, family.child_formats[f])) {
                const int index = (*values)[0];
                known = index >= 0 && index <= 9 && t.child[f].emplace(index, Line{at, (*values)[1]}).second;
            }
        }
        if (!known) {
            if (auto values = match_line(line, family.final_format); values && !t.final) {
                t.final = Line{at, (*values)[0]};
                known = true;
            }
        }
        if (!known) {
            t.problems.push_back("torn, unknown or repeated line: '" + line + "'");
        }
    }
    return t;
}

std::string path_of(const std::string &program) {
    return std::string(PROGRAM_DIR) + "/" + program;
}

void expect_clean_success(const ProgramRun &run, const Transcript &t) {
    ASSERT_FALSE(run.timed_out) << "hung";
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(t.problems.empty()) << t.problems.front() << "\nin:\n" << run.out;
    EXPECT_TRUE(t.final.has_value()) << run.out;
}

// Every program writes only whole lines, each at most once, whatever its standard output is, even
// where main ends the process while children are still printing.
struct WholeLinesCase {
    std::string program;
    const Family *family;
    Output output;
};

void PrintTo(const WholeLinesCase &c, std::ostream *os) { *os << c.program << "_" << output_name(c.output); }

class WholeLines : public testing::TestWithParam<WholeLinesCase> {};

TEST_P(WholeLines, EveryRunWritesWholeLinesEachOnce) {
    const auto &c = GetParam();
    constexpr int runs = 60;
    const auto results = run_many(path_of(c.program), {.output = c.output}, runs, 12);
    for (int i = 0; i < runs; ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        const auto &run = results[static_cast<std::size_t>(i)];
        expect_clean_success(run, parse(run, *c.family));
        if (HasFailure()) {
            break;
        }
    }
}

std::vector<WholeLinesCase> whole_lines_cases() {
    std::vector<WholeLinesCase> cases;
    for (auto output : {Output::pipe, Output::file, Output::terminal}) {
        for (const char *program : {"glob_threads", "glob_locked", "glob_join_last", "glob_join_all"}) {
            cases.push_back({program, &glob_family, output});
        }
        cases.push_back({"ctr_demo", &ctr_family, output});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Programs, WholeLines, testing::ValuesIn(whole_lines_cases()),
                         [](const auto &info) {
                             return info.param.program + "_" + output_name(info.param.output);
                         });

// glob_serial runs on one thread: its output is fully determined.
class GlobSerial : public testing::TestWithParam<Output> {};

TEST_P(GlobSerial, PrintsTheSameTwentyOneLinesOverTenSeconds) {
    const ProgramRun run = run_program(path_of("glob_serial"), {.output = GetParam()});
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    std::string expected;
    for (int i = 0; i < 10; ++i) {
        expected += "Child " + std::to_string(i) + " entering. Glob is currently " + std::to_string(2 * i) + "\n";
        expected += "Child " + std::to_string(i) + " exiting. Glob is currently " + std::to_string(2 * i + 2) + "\n";
    }
    expected += "Final value of glob is 20\n";
    EXPECT_EQ(run.out, expected);
    EXPECT_GE(run.elapsed.count(), 10.0) << "ten pauses of a second, one after another";
}

INSTANTIATE_TEST_SUITE_P(Outputs, GlobSerial, testing::Values(Output::pipe, Output::file, Output::terminal),
                         [](const auto &info) { return output_name(info.param); });

constexpr int repeats = 5;

TEST(GlobJoinAll, EveryChildEntersAndExitsThenTwenty) {
    for (int r = 0; r < repeats; ++r) {
        SCOPED_TRACE("run " + std::to_string(r));
        const ProgramRun run = run_program(path_of("glob_join_all"));
        const Transcript t = parse(run, glob_family);
        expect_clean_success(run, t);
        ASSERT_TRUE(t.final);
        EXPECT_EQ(run.lines().size(), 21u);
        EXPECT_EQ(t.final->at, 20) << "the final line comes last";
        EXPECT_EQ(t.final->value, 20);
        for (int i = 0; i < 10; ++i) {
            ASSERT_TRUE(t.child[entering].contains(i) && t.child[exiting].contains(i)) << i;
            EXPECT_LT(t.child[entering].at(i).at, t.child[exiting].at(i).at) << i;
        }
        EXPECT_GE(run.elapsed.count(), 1.0);
        // Pausing one after another, each child would print its exiting line before the next one
        // entered; pausing together, others enter while the first pauses. Told by the order of the
        // lines, not by the time taken, which a busy machine stretches.
        int first_exit = INT_MAX;
        for (const auto &[index, line] : t.child[exiting]) {
            first_exit = std::min(first_exit, line.at);
        }
        const auto entered_before = std::count_if(t.child[entering].begin(), t.child[entering].end(),
                                                  [&](const auto &entry) { return entry.second.at < first_exit; });
        EXPECT_GE(entered_before, 2) << "the children pause together, not one after another";
    }
}

TEST(GlobJoinLast, FinalLineFollowsChildNine) {
    for (int r = 0; r < repeats; ++r) {
        SCOPED_TRACE("run " + std::to_string(r));
        const ProgramRun run = run_program(path_of("glob_join_last"));
        const Transcript t = parse(run, glob_family);
        expect_clean_success(run, t);
        ASSERT_TRUE(t.final);
        ASSERT_TRUE(t.child[exiting].contains(9));
        const Line nine = t.child[exiting].at(9);
        EXPECT_GT(t.final->at, nine.at);
        // glob only grows, and main reads it after child 9's second increment.
        EXPECT_GE(t.final->value, nine.value);
        EXPECT_LE(t.final->value, 20);
        EXPECT_GE(run.elapsed.count(), 1.0);
    }
}

// glob_locked and glob_threads report without waiting for any child; their children, pausing or
// waiting for the lock, end with the process.
struct NoWaitCase {
    std::string program;
    int max_value; // the largest value any line may show
};

void PrintTo(const NoWaitCase &c, std::ostream *os) { *os << c.program; }

class NoWait : public testing::TestWithParam<NoWaitCase> {};

TEST_P(NoWait, FinalLineWithoutWaitingForChildren) {
    const auto &c = GetParam();
    for (int r = 0; r < repeats; ++r) {
        SCOPED_TRACE("run " + std::to_string(r));
        const ProgramRun run = run_program(path_of(c.program));
        const Transcript t = parse(run, glob_family);
        expect_clean_success(run, t);
        // The process ended within the children's one-second pause: no child has made its second
        // increment or printed its exiting line. (Told by the lines, not by the time taken, which a
        // busy machine stretches.)
        EXPECT_TRUE(t.child[exiting].empty());
        ASSERT_TRUE(t.final);
        EXPECT_GE(t.final->value, 0);
        EXPECT_LE(t.final->value, c.max_value);
        for (const auto &[index, line] : t.child[entering]) {
            EXPECT_GE(line.value, 0) << index;
            EXPECT_LE(line.value, c.max_value) << index;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, NoWait,
                         testing::Values(NoWaitCase{"glob_locked", 1}, // only the first holder increments
                                         NoWaitCase{"glob_threads", 10}),
                         [](const auto &info) { return info.param.program; });

class CtrDemo : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(CtrDemo, DistinctTakesAndChildNineBeforeTheFinalLine) {
    for (int r = 0; r < 10; ++r) {
        SCOPED_TRACE("run " + std::to_string(r));
        const ProgramRun run = run_program(path_of("ctr_demo"), {.args = GetParam()});
        const Transcript t = parse(run, ctr_family);
        expect_clean_success(run, t);
        ASSERT_TRUE(t.final);
        std::set<int> values;
        for (const auto &[index, line] : t.child[taken]) {
            EXPECT_GE(line.value, 0);
            EXPECT_LE(line.value, 9);
            EXPECT_TRUE(values.insert(line.value).second) << "value " << line.value << " taken twice";
        }
        ASSERT_TRUE(t.child[taken].contains(9));
        const Line nine = t.child[taken].at(9);
        EXPECT_LT(nine.at, t.final->at);
        // ctr only grows, and main reads it after child 9's take.
        EXPECT_GT(t.final->value, nine.value);
        EXPECT_GE(t.final->value, 1);
        EXPECT_LE(t.final->value, 10);
    }
}

INSTANTIATE_TEST_SUITE_P(Arguments, CtrDemo,
                         testing::Values(std::vector<std::string>{}, std::vector<std::string>{"5"},
                                         std::vector<std::string>{"--help", "-x", "10"}),
                         [](const auto &info) { return "args" + std::to_string(info.param.size()); });

// A failed thread start or an unwritable standard output: one line on standard error, status 1,
// and never a hang or a wait on a thread that did not start.
struct FailureCase {
    std::string program;
    std::string inject;
    Output output;
    std::string message;
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.program << " " << c.inject; }

class Failure : public testing::TestWithParam<FailureCase> {};

TEST_P(Failure, OneLineOnStandardErrorAndStatusOne) {
    const auto &c = GetParam();
    const ProgramRun run = run_program(path_of(c.program),
                                       {.output = c.output, .inject_failure = c.inject, .limit = std::chrono::seconds(60)});
    expect_failure_report(run, c.program + ": " + c.message);
    if (c.output == Output::pipe) {
        const Transcript t = parse(run, c.program == "ctr_demo" ? ctr_family : glob_family);
        EXPECT_TRUE(t.problems.empty()) << t.problems.front();
        EXPECT_FALSE(t.final) << "the final line after a failed start";
    }
}

std::vector<FailureCase> failure_cases() {
    const std::string thread_failed = "pthread_create failed: Resource temporarily unavailable";
    std::vector<FailureCase> cases;
    for (const char *program : {"glob_threads", "glob_locked", "glob_join_last", "glob_join_all", "ctr_demo"}) {
        cases.push_back({program, "pthread_create:1", Output::pipe, thread_failed});
        cases.push_back({program, "pthread_create:10", Output::pipe, thread_failed}); // child 9
    }
    for (const char *program :
         {"glob_serial", "glob_threads", "glob_locked", "glob_join_last", "glob_join_all", "ctr_demo"}) {
        cases.push_back({program, "", Output::full_device, "cannot write standard output: No space left on device"});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Programs, Failure, testing::ValuesIn(failure_cases()), [](const auto &info) {
    std::string name = info.param.program + "_" +
                       (info.param.inject.empty() ? output_name(info.param.output) : info.param.inject);
    std::replace(name.begin(), name.end(), ':', '_');
    return name;
});

} // namespace

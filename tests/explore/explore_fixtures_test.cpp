// explore on the tests' own buggy programs (explore_fixture.cpp): each bug found within a stated
// number of runs with both strategies, then replayed again and again with the same output.
#include "explore_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

namespace {

using nlohmann::json;

const std::string fixture = program("explore_fixture");

// Runs within which each bug must show. The runs that found them first, over 20 starting seeds,
// took at most a fifth of this.
constexpr int runs_bound = 200;
// Each found run is made again this many times.
constexpr int replays = 100;

struct Bug {
    const char *mode;
    std::vector<std::string> expectation; // what the correct program would meet
    const char *shows;                    // a pattern the broken run's output and end match
};

std::string name_of(const Bug &bug) {
    return bug.mode;
}

void PrintTo(const Bug &bug, std::ostream *os) {
    *os << bug.mode;
}

// explore matches --expect against the whole output, where "$" is its end only: a line's end is "\n".
const std::vector<Bug> bugs = {
    // The cycle may be told from either thread.
    {"opposite_locks", {"--expect-status", "0"},
     "deadlock: (forward waits for lock_b, held by backward, which waits for lock_a, held by forward|"
     "backward waits for lock_a, held by forward, which waits for lock_b, held by backward)"},
    {"lost_signal", {"--expect-status", "0"}, "deadlock: .*waiter waits on ready"},
    {"if_not_while", {"--expect-status", "0"}, "^consumer [01] took from an empty buffer\n.*exit 3$"},
    {"check_then_act", {"--expect", "^count is 1 "}, "^count is 2 \\(room for 1\\)\n"},
    {"use_before_init", {"--expect", "^reader read 42\\n"}, "^reader read 0\n"},
    {"early_return", {"--expect", "greeter says hello"}, "^main returns\nexit 0$"},
};

std::vector<std::string> strategy_options(const std::string &strategy) {
    return strategy == "pct" ? std::vector<std::string>{"--strategy", "pct", "--depth", "3"}
                             : std::vector<std::string>{"--strategy", "random"};
}

class Finds : public testing::TestWithParam<std::tuple<Bug, std::string>> {};

TEST_P(Finds, TheBugWithinItsBoundAndReplaysIt) {
    const auto &[bug, strategy] = GetParam();
    std::vector<std::string> args = strategy_options(strategy);
    args.insert(args.end(), {"--runs", std::to_string(runs_bound)});
    args.insert(args.end(), bug.expectation.begin(), bug.expectation.end());
    args.insert(args.end(), {fixture, bug.mode});
    const Explored explored = explore(args);
    ASSERT_EQ(explored.run.status, 1) << described(args, explored.run);
    ASSERT_TRUE(explored.json.is_object()) << described(args, explored.run);
    const json &broken = explored.json["broken"];
    ASSERT_TRUE(broken.is_object()) << described(args, explored.run);
    const auto seed = broken["seed"].get<std::uint64_t>();
    EXPECT_LE(seed, static_cast<std::uint64_t>(runs_bound));
    const std::string stdout_text = broken["stdout"].get<std::string>();
    const std::string found = stdout_text + broken["end"].get<std::string>();
    EXPECT_TRUE(std::regex_search(found, std::regex(bug.shows, std::regex::multiline)))
        << "seed " << seed << " shows:\n" << found;
    // The table says the same of the run: stopped at it, and its replay command names it.
    EXPECT_NE(explored.run.out.find("Seed " + std::to_string(seed) + " broke the expectation"), std::string::npos)
        << explored.run.out;
    EXPECT_NE(broken["replay"].get<std::string>().find("--replay " + std::to_string(seed)), std::string::npos);

    const std::vector<std::string> options = strategy_options(strategy);
    for (int i = 0; i < replays; ++i) {
        const ProgramRun again = replay(std::to_string(seed), options, {fixture, bug.mode});
        ASSERT_EQ(again.out, stdout_text) << "replay " << i << " of seed " << seed << ":\n" << again.err;
        ASSERT_EQ(again.status, 0) << again.err;
        ASSERT_NE(again.err.find("the same"), std::string::npos) << again.err;
    }
    // The schedule it printed makes the same run, whatever the strategy.
    const ProgramRun scheduled = replay(broken["schedule"].get<std::string>(), {}, {fixture, bug.mode});
    EXPECT_EQ(scheduled.out, stdout_text) << scheduled.err;
    EXPECT_EQ(scheduled.status, 0) << scheduled.err;
}

INSTANTIATE_TEST_SUITE_P(Fixture, Finds, testing::Combine(testing::ValuesIn(bugs), testing::Values("random", "pct")),
                         [](const testing::TestParamInfo<Finds::ParamType> &info) {
                             return name_of(std::get<0>(info.param)) + "_" + std::get<1>(info.param);
                         });

// Without spurious wakes the consumer that wakes to an empty buffer is one whose item the other
// consumer took first: random scheduling finds that too (PCT's few change points seldom do).
TEST(IfNotWhile, AnotherConsumerTakesTheItemWithoutSpuriousWakes) {
    const std::vector<std::string> args = {"--runs", std::to_string(runs_bound), "--no-spurious", "--expect-status", "0",
                                           fixture, "if_not_while"};
    const Explored explored = explore(args);
    ASSERT_EQ(explored.run.status, 1) << described(args, explored.run);
    const json &broken = explored.json["broken"];
    ASSERT_TRUE(broken.is_object());
    const std::string out = broken["stdout"].get<std::string>();
    EXPECT_EQ(captures(out, "^consumer ([01]) took from an empty buffer$").size(), 1U) << out;
    EXPECT_EQ(broken["schedule"].get<std::string>().find('s'), std::string::npos) << "a spurious wake was made";
    const ProgramRun again = replay(std::to_string(broken["seed"].get<std::uint64_t>()), {"--no-spurious"},
                                    {fixture, "if_not_while"});
    EXPECT_EQ(again.out, out) << again.err;
}

class Strategy : public testing::TestWithParam<std::string> {};

// A counter under a mutex: whatever the schedule, the same final value, and nothing breaks it.
TEST_P(Strategy, AtomicCounterHasOneOutcome) {
    std::vector<std::string> args = strategy_options(GetParam());
    args.insert(args.end(), {"--runs", "300", "--expect", "^counter is 6\\n", fixture, "atomic_counter"});
    const Explored explored = explore(args);
    ASSERT_EQ(explored.run.status, 0) << described(args, explored.run);
    EXPECT_TRUE(explored.json["broken"].is_null());
    EXPECT_EQ(explored.json["runs"], 300);
    ASSERT_EQ(explored.json["outcomes"].size(), 1U) << explored.run.out;
    EXPECT_EQ(explored.json["outcomes"][0]["stdout"], "counter is 6\n");
}

// Two threads of two lines each: the lines of each keep their order, so there are C(4, 2) = 6
// orders, and 500 runs find every one of them and nothing else.
TEST_P(Strategy, TwoLinesGiveExactlySixOrders) {
    std::vector<std::string> args = strategy_options(GetParam());
    // PCT needs its two change points on the two steps that make an order: one chance in some tens.
    args.insert(args.end(), {"--runs", "2000", fixture, "two_lines"});
    const Explored explored = explore(args);
    ASSERT_EQ(explored.run.status, 0) << described(args, explored.run);
    std::set<std::string> orders;
    for (const std::string &out : outcome_stdouts(explored.json)) {
        const auto first = captures(out, "^first (\\d)$"), second = captures(out, "^second (\\d)$");
        EXPECT_EQ(first, (std::vector<std::string>{"1", "2"})) << out;
        EXPECT_EQ(second, (std::vector<std::string>{"1", "2"})) << out;
        orders.insert(out);
    }
    EXPECT_EQ(orders.size(), 6U) << explored.run.out;
    EXPECT_EQ(explored.json["outcomes"].size(), 6U) << explored.run.out;
}

INSTANTIATE_TEST_SUITE_P(Both, Strategy, testing::Values("random", "pct"));

} // namespace

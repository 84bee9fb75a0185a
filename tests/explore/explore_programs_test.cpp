// explore on the suite's own programs: what each lesson says can happen does, within the runs each
// test states, and what cannot never does.
#include "explore_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <regex>
#include <set>

namespace {

using nlohmann::json;

// The values and words the counter programs print that differ from run to run though the lesson
// does not: left out when outcomes are compared by their set of lines.
const std::string glob_values = "Glob is currently [0-9]+";

const json &outcomes_of(const Explored &explored) {
    return explored.json.at("outcomes");
}

class Serial : public testing::TestWithParam<std::string> {};

// glob_serial calls its children one after another, glob_join_all joins them all: the final line
// is always the same, and so, the glob values of the children's lines aside, is the set of lines.
TEST_P(Serial, OneFinalLineAndOneSetOfLines) {
    const std::string path = program(GetParam());
    const std::vector<std::string> by_last = {"--runs", "200", "--by", "last-line", path};
    const Explored last = explore(by_last);
    ASSERT_EQ(last.run.status, 0) << described(by_last, last.run);
    ASSERT_EQ(outcomes_of(last).size(), 1U) << last.run.out;
    EXPECT_EQ(captures(outcomes_of(last)[0]["stdout"], "^(Final value of glob is [0-9]+)$").back(),
              "Final value of glob is 20");

    const std::vector<std::string> by_lines = {"--runs", "200", "--by", "lines", "--ignore", glob_values, path};
    const Explored lines = explore(by_lines);
    ASSERT_EQ(lines.run.status, 0) << described(by_lines, lines.run);
    ASSERT_EQ(outcomes_of(lines).size(), 1U) << lines.run.out;
    EXPECT_EQ(captures(outcomes_of(lines)[0]["stdout"], "^Child ([0-9]) exiting").size(), 10U);
}

INSTANTIATE_TEST_SUITE_P(Counters, Serial, testing::Values("glob_serial", "glob_join_all"));

// main joins child 9 only: in some run a child still pausing when main returns never prints its
// exiting line, though the final line is there.
TEST(Counters, GlobJoinLastLosesAnExitingLineWithin1000Runs) {
    const std::vector<std::string> args = {"--runs", "1000", "--by", "lines", "--ignore", glob_values,
                                           program("glob_join_last")};
    const Explored explored = explore(args);
    ASSERT_EQ(explored.run.status, 0) << described(args, explored.run);
    int missing = 0;
    for (const std::string &out : outcome_stdouts(explored.json)) {
        EXPECT_EQ(captures(out, "^Child ([0-9]) entering").size(), 10U) << out;
        EXPECT_EQ(captures(out, "^(Final value of glob is [0-9]+)$").size(), 1U) << out;
        missing += captures(out, "^Child ([0-9]) exiting").size() < 10 ? 1 : 0;
    }
    EXPECT_GT(missing, 0) << explored.run.out;
}

// Nobody is joined and the children pause between their two increments: main's final value is
// whatever the children have added by then.
TEST(Counters, GlobThreadsGivesSeveralFinalValues) {
    const std::vector<std::string> args = {"--runs", "300", program("glob_threads")};
    const Explored explored = explore(args);
    ASSERT_EQ(explored.run.status, 0) << described(args, explored.run);
    std::set<int> finals;
    for (const std::string &out : outcome_stdouts(explored.json)) {
        const auto values = captures(out, "^Final value of glob is ([0-9]+)$");
        ASSERT_EQ(values.size(), 1U) << out;
        const int value = std::stoi(values[0]);
        EXPECT_GE(value, 0);
        EXPECT_LE(value, 20);
        finals.insert(value);
    }
    EXPECT_GE(finals.size(), 3U) << explored.run.out;
}

// The child that takes glob_locked's mutex first, read from the trace of a replay of `seed`.
std::string first_holder(const std::string &seed) {
    json trace;
    const ProgramRun replayed = replay(seed, {}, {program("glob_locked")}, &trace);
    EXPECT_EQ(replayed.status, 0) << replayed.err;
    if (!trace.is_object()) {
        ADD_FAILURE() << "no trace for seed " << seed << ":\n" << replayed.err;
        return "";
    }
    std::map<long long, std::string> names;
    const json *first = nullptr;
    for (const json &event : trace["traceEvents"]) {
        if (event["ph"] == "M" && event["name"] == "thread_name") {
            names[event["tid"].get<long long>()] = event["args"]["name"].get<std::string>();
        } else if (event["ph"] == "X" && event["name"] == "lock held" &&
                   (first == nullptr || event["ts"].get<double>() < (*first)["ts"].get<double>())) {
            first = &event;
        }
    }
    if (first == nullptr) {
        ADD_FAILURE() << "nobody took the lock in seed " << seed;
        return "";
    }
    return names[(*first)["tid"].get<long long>()];
}

// The children take the one lock in turns, in an order the schedule makes: replays of distinct
// outcomes (up to 40 of them) show more than one child taking it first.
TEST(Counters, GlobLockedChildrenTakeTheLockInMoreThanOneOrder) {
    const std::vector<std::string> args = {"--runs", "100", program("glob_locked")};
    const Explored explored = explore(args);
    ASSERT_EQ(explored.run.status, 0) << described(args, explored.run);
    std::set<std::string> firsts;
    const json &outcomes = outcomes_of(explored);
    for (std::size_t i = 0; i < outcomes.size() && i < 40; ++i) {
        firsts.insert(first_holder(std::to_string(outcomes[i]["seed"].get<std::uint64_t>())));
    }
    for (const std::string &name : firsts) {
        EXPECT_TRUE(std::regex_match(name, std::regex("child [0-9]"))) << name;
    }
    EXPECT_GT(firsts.size(), 1U) << explored.run.out;
}

// Each child takes a number and bumps the counter in one indivisible step: the lines come in many
// orders, but no two children ever take the same number.
TEST(Counters, CtrDemoHasManyOrdersButNeverTheSameValueTwice) {
    const std::vector<std::string> args = {"--runs", "300", program("ctr_demo")};
    const Explored explored = explore(args);
    ASSERT_EQ(explored.run.status, 0) << described(args, explored.run);
    const auto stdouts = outcome_stdouts(explored.json);
    EXPECT_GT(stdouts.size(), 1U);
    for (const std::string &out : stdouts) {
        const auto taken = captures(out, "^I am child [0-9]\\. Ctr=([0-9]+)$");
        EXPECT_FALSE(taken.empty()) << out;
        const std::set<std::string> distinct(taken.begin(), taken.end());
        EXPECT_EQ(distinct.size(), taken.size()) << "a value taken twice:\n" << out;
    }
}

// The reader takes the writers' numbers in an order the schedule makes, but always all fifty, and
// the sum it prints is always theirs.
TEST(QueueDemo, ManyOrdersOfValuesAndAlwaysTheSameSum) {
    const std::vector<std::string> args = {"--runs", "100", program("queue_demo")};
    const Explored explored = explore(args);
    ASSERT_EQ(explored.run.status, 0) << described(args, explored.run);
    std::set<std::vector<std::string>> orders;
    std::set<std::string> sums;
    for (const std::string &out : outcome_stdouts(explored.json)) {
        const auto read = captures(out, "^Read ([0-9]+) from the queue$");
        std::vector<int> values;
        std::transform(read.begin(), read.end(), std::back_inserter(values), [](const std::string &v) { return std::stoi(v); });
        std::vector<int> sorted = values, expected(50);
        std::sort(sorted.begin(), sorted.end());
        std::iota(expected.begin(), expected.end(), 0);
        EXPECT_EQ(sorted, expected) << out;
        const auto sum = captures(out, "^Final sum of numbers read from the queue is ([0-9]+)$");
        ASSERT_EQ(sum.size(), 1U) << out;
        EXPECT_EQ(std::stoi(sum[0]), std::accumulate(values.begin(), values.end(), 0));
        sums.insert(sum[0]);
        orders.insert(read);
    }
    EXPECT_GT(orders.size(), 1U);
    EXPECT_EQ(sums.size(), 1U);
}

} // namespace

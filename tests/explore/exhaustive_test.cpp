// explore --strategy exhaustive on fixtures whose outcomes are known by hand: its verdict, the
// outcomes it finds, and the same set of outcomes with and without the reduction; and the
// exercises' check, which must call each broken exercise broken and each mend mended.
#include "explore_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace {

const std::string fixture = program("explore_fixture");

std::set<std::string> outcome_set(const nlohmann::json &table) {
    std::set<std::string> outcomes;
    for (const auto &outcome : table["outcomes"]) {
        outcomes.insert(outcome["end"].get<std::string>() + "\n" + outcome["stdout"].get<std::string>() +
                        outcome["stderr"].get<std::string>());
    }
    return outcomes;
}

struct Known {
    std::string mode;
    std::size_t outcomes;   // distinct outputs-and-ends, counted by hand
    std::string every_run;  // a line every outcome has; empty for none
    std::string some_run;   // the end of at least one outcome starts so; empty for none
};

class Complete : public testing::TestWithParam<Known> {};

TEST_P(Complete, VerdictAndOutcomesAsCountedByHand) {
    const Known &known = GetParam();
    const std::vector<std::string> args = {"--strategy", "exhaustive", fixture, known.mode};
    const Explored explored = explore(args);
    ASSERT_EQ(explored.run.status, 0) << described(args, explored.run);
    const nlohmann::json &table = explored.json;
    EXPECT_TRUE(table["complete"].get<bool>()) << table["verdict"];
    EXPECT_TRUE(table["verdict"].get<std::string>().starts_with("complete: ")) << table["verdict"];
    EXPECT_EQ(table["outcomes"].size(), known.outcomes) << table.dump(1);
    for (const std::string &out : outcome_stdouts(table)) {
        if (!known.every_run.empty()) {
            EXPECT_NE(out.find(known.every_run), std::string::npos) << out;
        }
    }
    if (!known.some_run.empty()) {
        const auto &outcomes = table["outcomes"];
        EXPECT_TRUE(std::any_of(outcomes.begin(), outcomes.end(), [&](const nlohmann::json &o) {
            return o["end"].get<std::string>().starts_with(known.some_run);
        })) << table.dump(1);
    }
}

// Two threads each printing two lines: the 4 lines in C(4,2) = 6 orders. Two threads taking a
// mutex 3 times each, each taking writing its name under it: C(6,3) = 20 orders, and the count
// always 6. Two locks taken in opposite orders: each worker done first, or the deadlock.
INSTANTIATE_TEST_SUITE_P(Fixtures, Complete,
                         testing::Values(Known{"two_lines", 6, "", ""},
                                         Known{"atomic_counter", 1, "counter is 6", ""},
                                         Known{"lock_orders", 20, "counter is 6", ""},
                                         Known{"opposite_locks", 3, "", "deadlock: "}),
                         [](const testing::TestParamInfo<Known> &info) { return info.param.mode; });

// The reduction leaves out only schedules that differ from a tried one in the order of independent
// steps: the outcomes are the same without it, on every fixture small enough to enumerate whole
// (without wake-ups that no signal made, which multiply the schedules of a condition wait, and
// with one where that stays small).
struct Whole {
    std::string mode;
    std::string spurious_wakeups;
};

class Reduction : public testing::TestWithParam<Whole> {};

TEST_P(Reduction, FindsTheSameOutcomesInFewerSchedules) {
    const std::vector<std::string> with = {"--strategy", "exhaustive", "--spurious-wakeups",
                                           GetParam().spurious_wakeups, fixture, GetParam().mode};
    std::vector<std::string> without = with;
    without.insert(without.begin() + 2, "--no-reduction");
    const Explored reduced = explore(with), whole = explore(without);
    ASSERT_EQ(reduced.run.status, 0) << described(with, reduced.run);
    ASSERT_EQ(whole.run.status, 0) << described(without, whole.run);
    ASSERT_TRUE(reduced.json["complete"].get<bool>()) << reduced.json["verdict"];
    ASSERT_TRUE(whole.json["complete"].get<bool>()) << whole.json["verdict"];
    EXPECT_EQ(outcome_set(reduced.json), outcome_set(whole.json));
    EXPECT_LE(reduced.json["runs"].get<std::uint64_t>(), whole.json["runs"].get<std::uint64_t>());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Reduction,
                         testing::Values(Whole{"two_lines", "0"}, Whole{"atomic_counter", "0"},
                                         Whole{"lock_orders", "0"}, Whole{"opposite_locks", "0"},
                                         Whole{"lost_signal", "0"},
                                         Whole{"check_then_act", "0"}, Whole{"use_before_init", "0"},
                                         Whole{"early_return", "0"}, Whole{"lost_signal", "1"},
                                         Whole{"check_then_act", "1"}),
                         [](const testing::TestParamInfo<Whole> &info) {
                             return info.param.mode + "_spurious_" + info.param.spurious_wakeups;
                         });

TEST(Exhaustive, TheBoundIsStatedWhereItStopped) {
    const std::vector<std::string> args = {"--strategy", "exhaustive", "--preemptions", "0", fixture, "two_lines"};
    const Explored explored = explore(args);
    ASSERT_EQ(explored.run.status, 0) << described(args, explored.run);
    EXPECT_TRUE(explored.json["verdict"].get<std::string>().starts_with("complete within 0 preemptions: "))
        << explored.json["verdict"];
    // Without a preemption, each thread runs to its end once it starts: the first's lines together.
    for (const std::string &out : outcome_stdouts(explored.json)) {
        EXPECT_TRUE(out.find("first 1\nfirst 2\n") != std::string::npos ||
                    out.find("second 1\nsecond 2\n") != std::string::npos)
            << out;
    }
}

TEST(Exhaustive, StopsAtTheBudgetAndSaysSo) {
    const std::vector<std::string> args = {"--strategy", "exhaustive", "--no-reduction", "--runs", "5",
                                           fixture, "lock_orders"};
    const Explored explored = explore(args);
    ASSERT_EQ(explored.run.status, 0) << described(args, explored.run);
    EXPECT_FALSE(explored.json["complete"].get<bool>());
    EXPECT_TRUE(explored.json["verdict"].get<std::string>().starts_with("stopped after 5 schedules (--runs)"))
        << explored.json["verdict"];
}

TEST(Exhaustive, TheBrokenScheduleReplaysTheDeadlock) {
    const std::vector<std::string> args = {"--strategy", "exhaustive", "--expect-status", "0", fixture,
                                           "opposite_locks"};
    const Explored explored = explore(args);
    ASSERT_EQ(explored.run.status, 1) << described(args, explored.run);
    const nlohmann::json &broken = explored.json["broken"];
    ASSERT_TRUE(broken.is_object()) << explored.json.dump(1);
    EXPECT_NE(broken["end"].get<std::string>().find("waits for lock_b, held by"), std::string::npos) << broken;
    const ProgramRun again = replay(broken["schedule"].get<std::string>(), {}, {fixture, "opposite_locks"});
    EXPECT_NE(again.err.find("it ended: signal 9 (deadlock: ended by explore)"), std::string::npos) << again.err;
}

} // namespace

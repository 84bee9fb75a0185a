// explore as a command: how it ends a run it cannot control, what it refuses, where it stops for a
// broken expectation, and that a seed makes the same runs however many run at once.
#include "explore_run.h"
#include "one_cpu.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using nlohmann::json;

const std::string fixture = program("explore_fixture");

// A thread blocked in a read of a pipe makes no scheduling call: the run is ended as stuck once
// its limit has passed, and explore says why.
TEST(Command, PipeReadEndsStuckAfterItsLimit) {
    const std::vector<std::string> args = {"--runs", "3", "--stuck-after", "0.3", fixture, "pipe_read"};
    const Explored explored = explore(args, std::chrono::seconds(60));
    ASSERT_FALSE(explored.run.timed_out) << described(args, explored.run);
    ASSERT_EQ(explored.run.status, 0) << described(args, explored.run);
    ASSERT_EQ(explored.json["outcomes"].size(), 1U);
    const json &outcome = explored.json["outcomes"][0];
    EXPECT_EQ(outcome["runs"], 3);
    EXPECT_EQ(outcome["stdout"], "");
    EXPECT_EQ(outcome["end"].get<std::string>().rfind("stuck: thread 1 ", 0), 0U) << outcome["end"];
    EXPECT_NE(explored.run.out.find("3 runs were stuck"), std::string::npos) << explored.run.out;
    // Each run waited its limit before it was ended.
    EXPECT_GE(explored.json["seconds"].get<double>(), 0.3);
}

// A static program never loads the scheduler: explore says so, and runs nothing.
TEST(Command, StaticProgramIsRefused) {
    for (const std::vector<std::string> &args : {std::vector<std::string>{"--runs", "5", program("static_program")},
                                                 std::vector<std::string>{"--replay", "1", program("static_program")}}) {
        const Explored explored = explore(args, std::chrono::seconds(60));
        EXPECT_EQ(explored.run.status, 2) << described(args, explored.run);
        EXPECT_NE(explored.run.err.find("is a static program: explore cannot control it"), std::string::npos)
            << explored.run.err;
        EXPECT_EQ(explored.run.out, "");
        EXPECT_TRUE(explored.json.is_null());
    }
}

TEST(Command, WrongCommandLinesAreUsageErrors) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--runs", "0", fixture, "two_lines"},
        {"--strategy", "fair", fixture, "two_lines"},
        {"--by", "words", fixture, "two_lines"},
        {"--expect", "(", fixture, "two_lines"},
        {"--stuck-after", "0", fixture, "two_lines"},
        {"--replay", "@0..1", fixture, "two_lines"},
        {"--replay", "seven", fixture, "two_lines"},
    };
    for (const auto &args : cases) {
        const Explored explored = explore(args, std::chrono::seconds(60));
        EXPECT_EQ(explored.run.status, 2) << described(args, explored.run);
        EXPECT_EQ(explored.run.err.rfind("explore: ", 0), 0U) << explored.run.err;
    }
}

// The lowest seed whose run meets `bad` in a full table of `runs` runs from seed 1.
std::uint64_t first_seed_where(const std::vector<std::string> &command, int runs,
                               const std::function<bool(const json &)> &bad) {
    std::vector<std::string> args = {"--runs", std::to_string(runs)};
    args.insert(args.end(), command.begin(), command.end());
    const Explored all = explore(args);
    EXPECT_EQ(all.run.status, 0) << described(args, all.run);
    std::uint64_t first = UINT64_MAX;
    for (const json &outcome : all.json["outcomes"]) {
        if (bad(outcome)) {
            first = std::min(first, outcome["seed"].get<std::uint64_t>());
        }
    }
    return first;
}

// The words of a replay command as the table prints it, with explore's own path.
std::vector<std::string> command_words(const std::string &command) {
    std::istringstream words(command);
    std::vector<std::string> found;
    for (std::string word; words >> word;) {
        found.push_back(word);
    }
    return found;
}

struct Expectation {
    const char *name;
    std::vector<std::string> option;
    const char *mode;
    std::function<bool(const json &)> breaks; // whether an outcome of the full table breaks it
};

void PrintTo(const Expectation &expectation, std::ostream *os) {
    *os << expectation.name;
}

class Stops : public testing::TestWithParam<Expectation> {};

// Eight runs at a time, explore still reports the lowest seed that breaks the expectation, stops
// soon after it, and the replay command it prints makes that run again.
TEST_P(Stops, AtTheFirstBrokenRunWhoseReplayReproducesIt) {
    const Expectation &expectation = GetParam();
    const std::uint64_t first =
        first_seed_where({fixture, expectation.mode}, 1000, expectation.breaks);
    ASSERT_NE(first, UINT64_MAX) << "no run breaks it";

    std::vector<std::string> args = {"--runs", "1000", "--jobs", "8"};
    args.insert(args.end(), expectation.option.begin(), expectation.option.end());
    args.insert(args.end(), {fixture, expectation.mode});
    const Explored explored = explore(args);
    ASSERT_EQ(explored.run.status, 1) << described(args, explored.run);
    const json &broken = explored.json["broken"];
    ASSERT_TRUE(broken.is_object());
    EXPECT_EQ(broken["seed"], first);
    EXPECT_LT(explored.json["runs"].get<int>(), 1000) << "it did not stop";
    EXPECT_TRUE(expectation.breaks(broken)) << broken.dump(2);

    auto words = command_words(broken["replay"].get<std::string>());
    ASSERT_GE(words.size(), 4U);
    ASSERT_EQ(words[0], "explore");
    ASSERT_EQ(words[1], "--replay");
    const ProgramRun again =
        replay(words[2], std::vector<std::string>(words.begin() + 3, words.end() - 2), {words.end() - 2, words.end()});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, broken["stdout"].get<std::string>());
    EXPECT_NE(again.err.find("the same"), std::string::npos) << again.err;
}

const std::vector<Expectation> expectations = {
    {"expect_status", {"--expect-status", "0"}, "opposite_locks",
     [](const json &outcome) { return outcome["end"].get<std::string>().rfind("deadlock", 0) == 0; }},
    {"expect", {"--expect", "^count is 1 "}, "check_then_act",
     [](const json &outcome) { return outcome["stdout"].get<std::string>().rfind("count is 2 ", 0) == 0; }},
};

INSTANTIATE_TEST_SUITE_P(Expectations, Stops, testing::ValuesIn(expectations),
                         [](const testing::TestParamInfo<Expectation> &info) { return std::string(info.param.name); });

// What a table says of its runs, without the time it took.
json runs_of(const Explored &explored) {
    json table = explored.json;
    table.erase("seconds");
    return table;
}

// The same seeds make the same runs, one at a time, eight at a time, and on one CPU.
TEST(Command, TheSameSeedGivesTheSameTableOnAnyNumberOfJobs) {
    for (const std::string &path : {program("glob_join_last"), fixture}) {
        std::vector<std::string> program_args = {path};
        if (path == fixture) {
            program_args.push_back("if_not_while");
        }
        const auto table_with = [&](const std::string &jobs) {
            std::vector<std::string> args = {"--runs", "200", "--seed", "77", "--jobs", jobs};
            args.insert(args.end(), program_args.begin(), program_args.end());
            const Explored explored = explore(args);
            EXPECT_EQ(explored.run.status, 0) << described(args, explored.run);
            return runs_of(explored);
        };
        const json one = table_with("1");
        ASSERT_TRUE(one.contains("outcomes"));
        EXPECT_GT(one["outcomes"].size(), 1U) << "too few outcomes to tell orders apart";
        EXPECT_EQ(table_with("8"), one) << path;
        if (usable_cpus() > 1) {
            OnOneCpu pinned;
            EXPECT_EQ(table_with("8"), one) << path << ", on one CPU";
        }
    }
}

} // namespace

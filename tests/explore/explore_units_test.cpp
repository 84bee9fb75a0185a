// explore's parts as functions: the schedule strings (schedule.cpp), the strategies' choosing
// (timeline/choosing.cpp) and the tally of outcomes with the words that set one apart (outcomes.cpp).
#include "choosing.h"
#include "outcomes.h"
#include "schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

using control_buffer::Forced;
using explore::By;
using explore::End;
using explore::RunResult;

// --- schedules

std::vector<Forced> decisions_of(std::initializer_list<int> threads) {
    // {0, -2} becomes Forced{0, 0} and Forced{2, 1}. Thread 0 cannot be given a spurious wake this
    // way, since -0 is 0.
    std::vector<Forced> decisions;
    for (const int thread : threads) {
        // A negative number stands for a spurious wake of that thread.
        decisions.push_back(Forced{static_cast<std::uint16_t>(thread < 0 ? -thread : thread),
                                   static_cast<std::uint16_t>(thread < 0 ? 1 : 0)});
    }
    return decisions;
}

// Each list is written as text and parsed back, and must come out equal. The empty list is a valid
// schedule, and the last case holds exactly forced_capacity decisions: the refusal test below goes
// one past that.
TEST(Schedule, RoundTripsEveryKindOfDecision) {
    const std::vector<std::vector<Forced>> cases = {
        {},
        decisions_of({0}),
        decisions_of({0, 0, 0, 1, -2, 1, 1}),
        decisions_of({3, -3, -3, 3}),
        decisions_of({63, 0, 63}),
        std::vector<Forced>(control_buffer::forced_capacity, Forced{5, 0}),
    };
    for (const auto &decisions : cases) {
        const std::string text = explore::schedule_text(decisions);
        SCOPED_TRACE(text.substr(0, 80));
        ASSERT_EQ(text[0], '@');
        const auto parsed = explore::parse_schedule(text);
        // This has to be an ASSERT: the next line dereferences the optional, which is undefined
        // when it is empty.
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(*parsed, decisions);
    }
}

TEST(Schedule, RepeatsAreCountedAndSpuriousWakesMarked) {
    // Three 0s fold into "0x3", a lone 1 carries no count, and "2s" is the spurious wake. It also
    // splits the 1s, so the last two start a group of their own, "1x2".
    EXPECT_EQ(explore::schedule_text(decisions_of({0, 0, 0, 1, -2, 1, 1})), "@0x3.1.2s.1x2");
    EXPECT_EQ(explore::schedule_text({}), "@");
    // A spurious wake is never folded into a plain decision of the same thread.
    EXPECT_EQ(explore::schedule_text(decisions_of({2, -2, -2})), "@2.2sx2");
}

// Among the refused are a missing "@", empty items, a count that is absent or zero, a doubled
// mark, and blanks or signs that a lenient number parser might let through. Thread 64 is one above
// the highest thread in the round trip, and the long number does not fit in 64 bits.
TEST(Schedule, MalformedStringsAreRefused) {
    const std::string too_many = "@0x" + std::to_string(control_buffer::forced_capacity + 1);
    // The count alone is within capacity, but the decision before it brings the total to one too
    // many. The limit must therefore hold for the sum over all items, not for each count.
    const std::string many_after_one = "@1.0x" + std::to_string(control_buffer::forced_capacity);
    const std::vector<std::string> cases = {
        "",        "0.1",  "17",   "@.",     "@0.",    "@.0",   "@0..1", "@a",   "@0x",   "@0x0",
        "@0xs",    "@0ss", "@0 1", "@ 0",    "@-1",    "@1,2",  "@64",   "@0x2x2", "@0.@1", "@99999999999999999999",
        too_many,  many_after_one,
    };
    for (const std::string &text : cases) {
        EXPECT_FALSE(explore::parse_schedule(text).has_value()) << "'" << text.substr(0, 40) << "' was taken";
    }
}

// --- Random

TEST(Random, TheSameSeedDrawsTheSameNumbers) {
    // All three are drawn from in step, so a and b can be equal only if the seed alone fixes the
    // sequence.
    control::Random one(42), two(42), other(43);
    std::vector<std::uint64_t> a, b, c;
    for (int i = 0; i < 100; ++i) {
        a.push_back(one.below(1000));
        b.push_back(two.below(1000));
        c.push_back(other.below(1000));
    }
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
}

TEST(Random, BelowStaysBelowItsBoundAndHitsEveryValue) {
    for (const std::uint64_t bound : {1ULL, 2ULL, 3ULL, 7ULL, 10ULL, 64ULL, 1000ULL}) {
        SCOPED_TRACE("bound " + std::to_string(bound));
        // Seeding with the bound makes the draws the same on each run of the test, so it cannot
        // fail by chance now and then.
        control::Random random(bound);
        std::vector<int> hits(bound, 0);
        // An average of 100 draws per value leaves a given value out with a chance of about
        // e^-100, so a zero count means that below() cannot reach it.
        for (std::uint64_t i = 0; i < 100 * bound; ++i) {
            const std::uint64_t value = random.below(bound);
            // ASSERT, not EXPECT: the value indexes hits just below, and one at or past the bound
            // would write outside the vector.
            ASSERT_LT(value, bound);
            ++hits[value];
        }
        EXPECT_EQ(std::count(hits.begin(), hits.end(), 0), 0) << "a value was never drawn";
    }
}

TEST(Random, BelowHugeBoundsStaysBelowThem) {
    // Bounds above 2^63 reject most products' low halves: the rejection loop is what is tried.
    for (const std::uint64_t bound : {(1ULL << 63) + 1, ~0ULL, (1ULL << 32) + 1}) {
        control::Random random(7);
        bool upper_half = false;
        for (int i = 0; i < 1000; ++i) {
            const std::uint64_t value = random.below(bound);
            ASSERT_LT(value, bound);
            // Staying below the bound would also be true of a generator that gives small numbers
            // only. For the two larger bounds, a draw cut to 32 bits would never reach the upper
            // half.
            upper_half = upper_half || value >= bound / 2;
        }
        EXPECT_TRUE(upper_half) << "bound " << bound;
    }
}

// --- Priorities

std::vector<control::Alternative> alternatives_of(const std::vector<std::uint32_t> &threads) {
    std::vector<control::Alternative> alternatives;
    for (const std::uint32_t thread : threads) {
        alternatives.push_back({thread, false});
    }
    return alternatives;
}

std::uint32_t chosen(const control::Priorities &priorities, const std::vector<std::uint32_t> &threads) {
    // choose() returns a position in the list of alternatives, not a thread number. The list is
    // built in the order of `threads`, so the same position gives the thread back; at() throws if
    // it is out of range.
    return threads.at(priorities.choose(alternatives_of(threads)));
}

// The threads from the highest priority down, found by choosing among fewer and fewer.
std::vector<std::uint32_t> ranking(const control::Priorities &priorities, std::vector<std::uint32_t> threads) {
    // With priorities 2 > 0 > 1, the threads {0, 1, 2} give 2, then {0, 1} gives 0, then 1 is
    // left. `threads` is a copy that shrinks, and `priorities` is const, so taking a ranking
    // between two steps does not disturb what is tested.
    std::vector<std::uint32_t> ranked;
    while (!threads.empty()) {
        const std::uint32_t best = chosen(priorities, threads);
        ranked.push_back(best);
        threads.erase(std::find(threads.begin(), threads.end(), best));
    }
    return ranked;
}

TEST(Priorities, TheHighestThatCanGoOnRunsInEverySubset) {
    const std::vector<std::uint32_t> all = {0, 1, 2, 3, 4};
    std::set<std::uint32_t> firsts;
    for (std::uint64_t seed = 1; seed <= 20; ++seed) {
        control::Random random(seed);
        // The arguments are the generator, the depth and the expected number of steps. stepped()
        // is not called in this test, so it sees the starting priorities alone.
        control::Priorities priorities(random, 3, 100);
        for (const std::uint32_t thread : all) {
            priorities.thread_created(thread);
        }
        const auto ranked = ranking(priorities, all);
        firsts.insert(ranked.front());
        // The bits of `subset` say which threads can go on: 5 is binary 00101, threads 0 and 2.
        // Counting from 1 to 31 covers the non-empty subsets of five threads; 0 is left out
        // because there would be nothing to choose from.
        for (unsigned subset = 1; subset < 32; ++subset) {
            std::vector<std::uint32_t> some;
            for (const std::uint32_t thread : all) {
                if ((subset & (1U << thread)) != 0) {
                    some.push_back(thread);
                }
            }
            // The expected thread is the first in the full ranking that is also in the subset: for
            // ranking 3, 0, 4, 2, 1 and subset {0, 2} it is 0. The dereference needs a hit, which
            // is certain as the subset is not empty and the ranking holds all five threads.
            const auto best = *std::find_if(ranked.begin(), ranked.end(), [&](std::uint32_t t) {
                return std::find(some.begin(), some.end(), t) != some.end();
            });
            EXPECT_EQ(chosen(priorities, some), best) << "seed " << seed << ", subset " << subset;
        }
    }
    EXPECT_GT(firsts.size(), 1U) << "the priorities are not random: the same thread always came first";
}

TEST(Priorities, AChangePointLowersTheThreadThatRanBelowAllOthers) {
    for (std::uint64_t seed = 1; seed <= 20; ++seed) {
        for (const std::uint32_t depth : {2U, 3U, 5U}) {
            control::Random random(seed);
            // One expected step: every change point falls on step 1.
            control::Priorities priorities(random, depth, 1);
            for (const std::uint32_t thread : {0U, 1U, 2U}) {
                priorities.thread_created(thread);
            }
            const auto before = ranking(priorities, {0, 1, 2});
            priorities.stepped(2, before.front()); // no change point: nothing changes
            EXPECT_EQ(ranking(priorities, {0, 1, 2}), before);
            priorities.stepped(1, before.front());
            // The thread that ran goes from first to last and the other two keep their order: 2,
            // 0, 1 becomes 0, 1, 2. The greater depths put several change points on the same step,
            // and the result must still be this one.
            const std::vector<std::uint32_t> after = {before[1], before[2], before[0]};
            EXPECT_EQ(ranking(priorities, {0, 1, 2}), after) << "seed " << seed << ", depth " << depth;
            // A thread created later starts above every lowered one.
            priorities.thread_created(3);
            // The new thread is compared with the lowered one alone. Where it lands among the two
            // that were not lowered is random, so nothing is expected of that.
            EXPECT_NE(chosen(priorities, {before[0], 3}), before[0]);
        }
    }
}

// PCT of depth d has d - 1 change points, so none here. With one expected step a change point
// would fall on step 1, which the loop includes, and it would lower the front thread that is named
// at each step.
TEST(Priorities, DepthOneHasNoChangePoint) {
    control::Random random(5);
    control::Priorities priorities(random, 1, 1);
    priorities.thread_created(0);
    priorities.thread_created(1);
    const auto before = ranking(priorities, {0, 1});
    for (std::uint64_t step = 1; step <= 10; ++step) {
        priorities.stepped(step, before.front());
    }
    EXPECT_EQ(ranking(priorities, {0, 1}), before);
}

// --- outcomes

RunResult run_of(const std::string &out, End end = End::exited, int status = 0, const std::string &err = "") {
    // `status` is read according to `end`: an exit code for End::exited, a signal number for
    // End::signalled.
    RunResult run;
    run.out = out;
    run.err = err;
    run.end = end;
    run.status = status;
    return run;
}

// One row of the table: `runs` are added to a tally made with `by` and `ignore`, which must then
// hold `outcomes` distinct outcomes.
struct KeyCase {
    const char *name;
    By by;
    std::string ignore;
    std::vector<RunResult> runs;
    std::size_t outcomes;
};

std::string by_name(By by) {
    return by == By::output ? "output" : by == By::lines ? "lines" : "last-line";
}

TEST(Tally, RunsAreOneOutcomeWhenTheirKeyIsTheSame) {
    // The two deadlocks differ in the last value of their blocked entry and in nothing else, so
    // they count as two outcomes only if that value is part of the key.
    RunResult waits_a = run_of("", End::deadlock), waits_b = run_of("", End::deadlock);
    waits_a.blocked.push_back({1, 2, 0x1000});
    waits_b.blocked.push_back({1, 2, 0x2000});
    // Several pairs differ in a single respect. "signal" has 11 on both sides, so the kind of end
    // alone tells them apart; "a line twice" shows that by lines the repeats count, not just which
    // lines occur; "other status, last line" shows that the end counts even when most of the
    // output is left out.
    const std::vector<KeyCase> cases = {
        {"same output", By::output, "", {run_of("a\nb\n"), run_of("a\nb\n")}, 1},
        {"lines swapped", By::output, "", {run_of("a\nb\n"), run_of("b\na\n")}, 2},
        {"lines swapped, any order", By::lines, "", {run_of("a\nb\n"), run_of("b\na\n")}, 1},
        {"a line fewer, any order", By::lines, "", {run_of("a\nb\n"), run_of("a\n")}, 2},
        {"a line twice, any order", By::lines, "", {run_of("a\na\n"), run_of("a\n")}, 2},
        {"same last line", By::last_line, "", {run_of("a\nz\n"), run_of("b\nc\nz\n")}, 1},
        {"other last line", By::last_line, "", {run_of("a\nz\n"), run_of("a\ny\n")}, 2},
        {"standard error apart", By::output, "", {run_of("a\n", End::exited, 0, "e\n"), run_of("a\n")}, 2},
        {"other status", By::output, "", {run_of("a\n"), run_of("a\n", End::exited, 1)}, 2},
        {"other status, last line", By::last_line, "", {run_of("a\n"), run_of("a\n", End::exited, 1)}, 2},
        {"signal", By::lines, "", {run_of("a\n", End::signalled, 11), run_of("a\n", End::exited, 11)}, 2},
        {"ignored numbers", By::output, "[0-9]+", {run_of("glob is 3\n"), run_of("glob is 14\n")}, 1},
        {"ignored numbers, other words", By::output, "[0-9]+", {run_of("glob is 3\n"), run_of("ctr is 3\n")}, 2},
        {"deadlocks on other locks", By::output, "", {waits_a, waits_b}, 2},
        {"the same deadlock", By::output, "", {waits_a, waits_a}, 1},
    };
    for (const KeyCase &c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", by " + by_name(c.by));
        explore::Tally tally(c.by, c.ignore);
        for (std::size_t i = 0; i < c.runs.size(); ++i) {
            // Seeds count from 1. The schedule is the same for all the runs, so it cannot be what
            // separates two outcomes.
            tally.add(i + 1, c.runs[i], "@");
        }
        // runs() counts what was added, size() the distinct outcomes: two equal runs give 2 and 1.
        EXPECT_EQ(tally.runs(), c.runs.size());
        EXPECT_EQ(tally.size(), c.outcomes);
    }
}

TEST(Tally, SortsByRunsThenFirstSeedAndKeepsTheLowestSeedsOutput) {
    // With numbers ignored, "x 9" and "x 4" are one outcome. The higher seed is added first for
    // both x and z, so keeping whichever run came first would fail the checks below.
    explore::Tally tally(By::output, "[0-9]+");
    tally.add(9, run_of("x 9\n"), "@9");
    tally.add(4, run_of("x 4\n"), "@4"); // the same outcome, from a lower seed
    tally.add(2, run_of("y\n"), "@2");
    tally.add(7, run_of("z\n"), "@7");
    tally.add(5, run_of("z\n"), "@5");
    tally.add(1, run_of("w\n"), "@1");
    const auto sorted = tally.sorted();
    // The checks below index up to sorted[3], so a wrong size has to stop the test here.
    ASSERT_EQ(sorted.size(), 4U);
    EXPECT_EQ(sorted[0].first_run, 4U);
    EXPECT_EQ(sorted[0].runs, 2U);
    // raw_out keeps the text as the run wrote it, while out has the ignored parts replaced. Output
    // and schedule must both come from seed 4, or the schedule would not belong to the output
    // shown.
    EXPECT_EQ(sorted[0].raw_out, "x 4\n");
    EXPECT_EQ(sorted[0].out, "x …\n");
    EXPECT_EQ(sorted[0].schedule, "@4");
    EXPECT_EQ(sorted[1].first_run, 5U); // two runs too, first seen later
    // w has the lowest seed of all but a single run, so it comes after x and z, which have two
    // each; against y, also with one run, its seed 1 beats 2.
    EXPECT_EQ(sorted[2].first_run, 1U);
    EXPECT_EQ(sorted[3].first_run, 2U);
    EXPECT_EQ(tally.deadlocks().size(), 0U);
}

// `common` comes before `other` here, while difference() takes the other outcome first; mind the
// order when adding a row.
struct DifferenceCase {
    By by;
    RunResult common, other;
    std::string words;
};

explore::Outcome outcome_of(const RunResult &run) {
    // Going through a Tally gives an Outcome filled in as in real use. One run was added, so
    // front() exists. The mode under test is not used here: it is passed to difference().
    explore::Tally tally(By::output, "");
    tally.add(1, run, "@");
    return tally.sorted().front();
}

TEST(Difference, SaysWhatSetsAnOutcomeApart) {
    // By output, the first line that differs is named, and a different end is added after a
    // semicolon. By lines, order is not mentioned: "c, a" against "a, b, c" merely lacks b, and of
    // several extra lines one is quoted and the rest counted. A quoted line is cut after 60
    // characters, so 70 z's become 60 and "...".
    const std::vector<DifferenceCase> cases = {
        {By::output, run_of("a\nb\n"), run_of("a\nc\n"), R"(line 2: "c" where the most frequent has "b")"},
        {By::output, run_of("a\nb\n"), run_of("a\n"), R"(no line 2 (the most frequent has "b"))"},
        {By::output, run_of("a\n"), run_of("a\nb\n"), R"(line 2: "b", after the most frequent's last)"},
        {By::output, run_of("a\n"), run_of("a"), "lines end differently (a line left without its newline)"},
        {By::output, run_of("a\n", End::exited, 0, "e\n"), run_of("a\n", End::exited, 0, "f\n"),
         R"(standard error line 1: "f" where the most frequent has "e")"},
        {By::output, run_of("a\n"), run_of("a\n", End::exited, 3), "ends: exit 3"},
        {By::output, run_of("a\n"), run_of("b\n", End::signalled, 11),
         R"(line 1: "b" where the most frequent has "a"; ends: signal 11 (SIGSEGV))"},
        {By::lines, run_of("a\nb\nc\n"), run_of("c\na\n"), R"(without "b")"},
        {By::lines, run_of("a\nb\n"), run_of("a\nx\ny\n"), R"(without "b"; with "x" and 1 more)"},
        {By::last_line, run_of("a\nb\n"), run_of("a\nc\n"), R"(the last line is "c")"},
        {By::last_line, run_of("a\n"), run_of(""), "the last line is none"},
        {By::output, run_of("a\n"), run_of(std::string(70, 'z') + "\n"),
         "line 1: \"" + std::string(60, 'z') + "...\" where the most frequent has \"a\""},
    };
    for (const DifferenceCase &c : cases) {
        const explore::Outcome common = outcome_of(c.common), other = outcome_of(c.other);
        EXPECT_EQ(explore::difference(other, common, c.by), c.words) << "by " << by_name(c.by) << ", " << other.raw_out;
    }
}

TEST(Difference, TheMostFrequentIsSaidByItsLines) {
    const explore::Outcome common = outcome_of(run_of("a\nb\nc\n"));
    // Giving the same outcome on both sides brings out the wording for the most frequent one
    // itself. By output and by lines it gives the number of lines, with "line" in the singular for
    // one; by last line it quotes that line.
    EXPECT_EQ(explore::difference(common, common, By::output), "the most frequent: 3 lines");
    EXPECT_EQ(explore::difference(common, common, By::last_line), R"(the most frequent: the last line is "c")");
    const explore::Outcome one = outcome_of(run_of("a\n"));
    EXPECT_EQ(explore::difference(one, one, By::lines), "the most frequent: 1 line");
}

TEST(EndWords, SayHowARunEnded) {
    EXPECT_EQ(explore::end_words(run_of("", End::exited, 3)), "exit 3");
    EXPECT_EQ(explore::end_words(run_of("", End::signalled, 6)), "signal 6 (SIGABRT)");
    EXPECT_EQ(explore::end_words(run_of("", End::deadlock)), "deadlock");
    // Only the word is looked for, so the rest of this message can change without breaking the
    // test; the three ends above are compared in full.
    EXPECT_NE(explore::end_words(run_of("", End::stuck)).find("stuck"), std::string::npos);
}

} // namespace

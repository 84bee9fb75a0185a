// Which stretches of a thread's life its CPU samples show it off the CPU: from samples made up
// here, a millisecond apart, with the thread asleep or runnable at each and its time on and
// waiting for a CPU growing at a steady rate.
#include "cpu_samples.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::uint64_t ms = 1'000'000;
constexpr std::uint64_t us = 1'000;

struct PiecesCase {
    std::string name;
    std::string states;          // a sample each millisecond from 0: 'S' asleep, 'R' running or ready
    std::uint64_t on_cpu = 0;    // its growth in each interval, µs
    std::uint64_t queued = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> covered; // recorded waits, ms
    std::pair<std::uint64_t, std::uint64_t> life{0, 1000};        // ms
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;  // expected, ms
    int percent = 0;             // each piece's time on a CPU
};

void PrintTo(const PiecesCase &c, std::ostream *os) { *os << c.name; }

class Pieces : public testing::TestWithParam<PiecesCase> {};

TEST_P(Pieces, AreTheStretchesAsleepAtEverySampleThatGrewLessThanHalf) {
    const PiecesCase &c = GetParam();
    ThreadCpu thread{1234, {}};
    const std::uint64_t origin = 5'000 * ms; // a clock that does not start at 0
    for (std::size_t i = 0; i < c.states.size(); ++i) {
        thread.samples.push_back(CpuSample{origin + i * ms, 7 * ms + i * c.on_cpu * us, 3 * ms + i * c.queued * us,
                                           c.states[i] == 'R'});
    }
    std::vector<Interval> covered;
    for (const auto &[start, end] : c.covered) {
        covered.push_back({origin + start * ms, origin + end * ms});
    }
    const auto pieces =
        off_cpu_pieces(thread, {origin + c.life.first * ms, origin + c.life.second * ms}, covered, 3 * ms);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> found;
    for (const OffCpu &p : pieces) {
        found.emplace_back((p.start - origin) / ms, (p.end - origin) / ms);
        EXPECT_NEAR(p.on_cpu * 100, c.percent, 0.01);
    }
    EXPECT_EQ(found, c.pieces);
}

INSTANTIATE_TEST_SUITE_P(
    OffCpu, Pieces,
    testing::Values(PiecesCase{.name = "AsleepThroughout", .states = "SSSSSSSSSS", .pieces = {{0, 9}}},
                    // Woken briefly between samples: off the CPU all the same, and its share said.
                    PiecesCase{.name = "WokenBriefly", .states = "SSSSSSSSSS", .on_cpu = 100, .pieces = {{0, 9}}, .percent = 10},
                    PiecesCase{.name = "RunningAtEverySample", .states = "RRRRRRRRRR", .on_cpu = 1000},
                    // The kernel had not yet counted the running time: the state tells.
                    PiecesCase{.name = "RunningUncounted", .states = "RRRRRRRRRR"},
                    PiecesCase{.name = "OnTheCpuHalfTheTime", .states = "SSSSSSSSSS", .on_cpu = 500},
                    PiecesCase{.name = "ReadyHalfTheTime", .states = "SSSSSSSSSS", .on_cpu = 100, .queued = 400},
                    // A sample that finds it runnable ends a stretch; one that is left too short is dropped.
                    PiecesCase{.name = "RunnableOnceInTheMiddle", .states = "SSSSSRSSSSSSSS", .pieces = {{0, 4}, {6, 13}}},
                    PiecesCase{.name = "RunnableTooOftenForAnyStretch", .states = "SSRSSRSSRSSR"},
                    // Recorded waits are left alone: only the time between them, inside the life.
                    PiecesCase{.name = "AroundARecordedWait", .states = "SSSSSSSSSSSSSSSSSSSS", .covered = {{5, 12}}, .pieces = {{0, 5}, {12, 19}}},
                    PiecesCase{.name = "WaitsCoverAll", .states = "SSSSSSSSSS", .covered = {{0, 4}, {3, 9}}},
                    PiecesCase{.name = "WithinTheLife", .states = "SSSSSSSSSSSSSSSSSSSS", .life = {4, 15}, .pieces = {{4, 15}}},
                    PiecesCase{.name = "ShorterThanThreeMilliseconds", .states = "SSS"},
                    PiecesCase{.name = "OneSample", .states = "S"}),
    [](const auto &info) { return info.param.name; });

} // namespace

// What the analysis's tests share: finding lanes and spans in a model, the checks every model
// must pass, and a few threads and objects for the made-up recordings.
#pragma once

#include "synthetic_recording.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace analysis_test {

using namespace timeline;
using tb = trace_buffer::Kind;
constexpr int main_tid = SyntheticRecording::main_tid;

inline double seconds(std::uint64_t ns) { return static_cast<double>(ns) / 1e9; }

inline std::size_t lane_named(const Run &run, const std::string &name) {
    for (std::size_t i = 0; i < run.lanes.size(); ++i) {
        if (run.lanes[i].name == name) {
            return i;
        }
    }
    ADD_FAILURE() << "no lane named " << name;
    return 0;
}

inline std::vector<const Span *> spans_of(const Lane &lane, Kind kind) {
    std::vector<const Span *> result;
    for (const Span &s : lane.spans) {
        if (s.kind == kind) {
            result.push_back(&s);
        }
    }
    return result;
}

// The one span of `kind` on the lane.
inline const Span &only(const Run &run, const std::string &lane, Kind kind) {
    static const Span missing;
    const auto list = spans_of(run.lanes[lane_named(run, lane)], kind);
    EXPECT_EQ(list.size(), 1U) << lane << " " << style(kind).name;
    return list.empty() ? missing : *list.front();
}

// What every model must keep: spans by start, links by the end they point to, and each link's two
// ends pointing at each other.
inline void expect_consistent(const timeline::Run &run) {
    for (std::size_t i = 0; i < run.links.size(); ++i) {
        const Link &link = run.links[i];
        ASSERT_LT(link.to_lane, run.lanes.size());
        ASSERT_LT(link.to_span, run.lanes[link.to_lane].spans.size());
        const Span &span = run.span_of(link);
        EXPECT_EQ(span.woken_by, i);
        EXPECT_DOUBLE_EQ(span.end, link.to);
        if (i > 0) {
            EXPECT_LE(run.links[i - 1].to, link.to);
        }
    }
    for (const Lane &lane : run.lanes) {
        EXPECT_TRUE(std::is_sorted(lane.spans.begin(), lane.spans.end(),
                                   [](const Span &a, const Span &b) { return a.start < b.start; }));
        for (const Mark &wake : lane.wakes) {
            for (const std::size_t link : wake.woke) {
                ASSERT_LT(link, run.links.size());
                EXPECT_DOUBLE_EQ(run.links[link].from, wake.time);
            }
        }
    }
}

// Threads 101, 102 and 103, named "thread 0" to "thread 2", alive from 100 ns to 20 µs.
inline void three_threads(SyntheticRecording &r) {
    for (int tid = 101; tid <= 103; ++tid) {
        r.thread(tid, 50, 100, 20'000);
    }
}

constexpr std::uint64_t mutex = 0x5000, semaphore = 0x5100, condition = 0x5200, barrier = 0x5300,
                        rwlock = 0x5400;
constexpr auto got = static_cast<std::uint16_t>(trace_buffer::Outcome::got);

} // namespace analysis_test

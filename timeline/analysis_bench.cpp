// How fast the analysis is at the event cap: a made-up semaphore ping-pong of as many events as
// the recorder keeps, analysed several times, with the events analysed per second of each pass.
#include "synthetic_recording.h"

#include <chrono>
#include <cstdio>

int main() {
    using namespace timeline;
    constexpr std::uint64_t rounds = trace_buffer::event_capacity / 4;
    SyntheticRecording recording;
    PingPong::make(recording, rounds);
    constexpr int passes = 5;
    for (int pass = 0; pass < passes; ++pass) {
        const auto start = std::chrono::steady_clock::now();
        const Run run = recording.analyse(PingPong::end(rounds));
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        std::printf("pass %d: %u events, %zu links in %.3f s: %.2f M events/s\n", pass + 1,
                    trace_buffer::event_capacity, run.links.size(), took.count(),
                    trace_buffer::event_capacity / took.count() / 1e6);
    }
    return 0;
}

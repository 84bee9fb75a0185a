// Off the CPU without a recorded call: for each thread, the times outside its recorded waits and
// sleeps in which timeline's samples saw it mostly neither on a CPU nor waiting for one. A lock
// held is not such a call: the thread runs while it holds one, and may block in a call the
// recorder does not note. Pieces shorter than a few sampling periods are left out, as noise;
// samples that span less than that (a program that ended at once) say nothing at all.
#include "steps.h"

#include <unordered_map>

namespace timeline {

namespace {

std::uint64_t shortest_piece(const CpuSamples &cpu) { return std::max<std::uint64_t>(3 * cpu.period, 3'000'000); }

} // namespace

bool sampled_long_enough(const Analysis &a, const CpuSamples &cpu) {
    const std::uint64_t from = std::max(cpu.first, a.rec.origin), to = std::min(cpu.last, a.rec.end);
    return to > from && to - from >= shortest_piece(cpu);
}

void add_off_cpu(Analysis &a, const CpuSamples *cpu) {
    if (cpu == nullptr) {
        return;
    }
    std::vector<std::vector<Interval>> covered(a.run.lanes.size());
    for (const Placed &p : a.spans) {
        // The kind as the model has it: a wait or a sleep, not a hold.
        const Span &span = a.run.lanes[p.lane].spans[p.span];
        if (is_wait(span.kind)) {
            covered[p.lane].push_back({p.e.start, p.end});
        }
    }
    std::unordered_multimap<pid_t, const ThreadCpu *> series;
    for (const ThreadCpu &thread : cpu->threads) {
        series.emplace(thread.tid, &thread);
    }
    const std::uint64_t shortest = shortest_piece(*cpu);
    for (std::size_t lane = 0; lane < a.run.lanes.size(); ++lane) {
        if (!a.lives[lane]) {
            continue;
        }
        const auto tid = static_cast<pid_t>(std::stol(a.run.lanes[lane].tid));
        // A thread id used again shows as several series of samples; each keeps to its own life.
        const auto [from, to] = series.equal_range(tid);
        for (auto it = from; it != to; ++it) {
            for (const OffCpu &piece : off_cpu_pieces(*it->second, *a.lives[lane], covered[lane], shortest)) {
                Span span;
                span.kind = Kind::off_cpu;
                span.start = a.seconds(piece.start);
                span.end = a.seconds(piece.end);
                span.on_cpu = piece.on_cpu;
                a.run.lanes[lane].spans.push_back(std::move(span));
            }
        }
    }
}

} // namespace timeline

// A recording made up in memory, laid out as the recorder lays out its shared memory
// (trace_buffer.h), for the analysis's tests and benchmark: a valid header, entries of the threads
// table and events placed one by one. Times are nanoseconds from the program's start.
#pragma once

#include "analysis.h"
#include "trace_buffer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace timeline {

class SyntheticRecording {
  public:
    static constexpr std::uint64_t origin = 1'000'000'000;
    static constexpr int main_tid = 100;
    static constexpr std::uint64_t main_handle = 0x7000;

    SyntheticRecording() : memory_(trace_buffer::Layout::size, 0) {
        trace_buffer::Header h{};
        std::memcpy(h.magic, trace_buffer::magic, sizeof h.magic);
        h.event_capacity = trace_buffer::event_capacity;
        h.thread_capacity = trace_buffer::thread_capacity;
        h.text_capacity = trace_buffer::text_capacity;
        h.attached = 1;
        h.main_tid = main_tid;
        h.main_start = origin;
        h.main_handle = main_handle;
        write(0, h);
    }

    // A thread that pthread_create started: `start` 0 for one that never ran, `end` 0 for one
    // still running. Its handle is 0x8000 + its index unless given.
    std::size_t thread(int tid, std::uint64_t created, std::uint64_t start, std::uint64_t end, int creator = main_tid,
                       std::uint64_t handle = 0) {
        trace_buffer::Header h = header();
        const std::uint32_t i = h.thread_count++;
        write(0, h);
        trace_buffer::Thread t{};
        t.state = static_cast<std::uint32_t>(trace_buffer::ThreadState::created);
        t.tid = tid;
        t.own_tid = start != 0 ? tid : 0;
        t.handle = handle != 0 ? handle : 0x8000 + i;
        t.created = origin + created;
        t.creator = creator;
        t.start = start != 0 ? origin + start : 0;
        t.end = end != 0 ? origin + end : 0;
        write(trace_buffer::Layout::threads + i * sizeof(trace_buffer::Thread), t);
        return i;
    }
    std::uint64_t handle_of(std::size_t thread) const { return 0x8000 + thread; }

    // The routine that thread `index` runs, as an address in the program.
    void routine(std::size_t index, std::uint64_t address) {
        const std::size_t offset = trace_buffer::Layout::threads + index * sizeof(trace_buffer::Thread);
        trace_buffer::Thread t;
        std::memcpy(&t, memory_.data() + offset, sizeof t);
        t.routine = address;
        write(offset, t);
    }
    // The executable whose symbols name the threads and objects, and where it was loaded.
    void program(const std::string &path, std::uint64_t load_bias) {
        trace_buffer::Header h = header();
        std::memset(h.executable, 0, sizeof h.executable);
        std::memcpy(h.executable, path.data(), std::min(path.size(), sizeof h.executable - 1));
        h.load_bias = load_bias;
        write(0, h);
    }

    // A span (`end` 0 while still open) or an instant.
    void event(trace_buffer::Kind kind, int tid, std::uint64_t start, std::uint64_t end, std::uint64_t object,
               std::uint16_t detail = 0) {
        trace_buffer::Header h = header();
        const std::uint32_t i = h.event_count++;
        write(0, h);
        if (i >= trace_buffer::event_capacity) {
            return;
        }
        trace_buffer::Event e{static_cast<std::uint16_t>(kind), detail, tid, origin + start,
                              end != 0 ? origin + end : 0, object};
        write(trace_buffer::Layout::events + i * sizeof(trace_buffer::Event), e);
    }
    void instant(trace_buffer::Kind kind, int tid, std::uint64_t at, std::uint64_t object, std::uint16_t detail = 0) {
        event(kind, tid, at, 0, object, detail);
    }

    // Text in the arena, for an output line, a thread's name or an exec's program.
    std::uint64_t text(const std::string &text) {
        trace_buffer::Header h = header();
        const std::uint32_t offset = h.text_used;
        std::memcpy(memory_.data() + trace_buffer::Layout::text + offset, text.data(), text.size());
        h.text_used += static_cast<std::uint32_t>(text.size());
        write(0, h);
        return trace_buffer::text_place(offset, static_cast<std::uint32_t>(text.size()));
    }

    void dropped(std::uint32_t count, std::uint64_t first) {
        trace_buffer::Header h = header();
        h.dropped = count;
        h.first_dropped = origin + first;
        write(0, h);
    }
    void main_ended(std::uint64_t at) {
        trace_buffer::Header h = header();
        h.main_end = origin + at;
        write(0, h);
    }
    void execs_followed(std::uint32_t count) {
        trace_buffer::Header h = header();
        h.execs_followed = count;
        write(0, h);
    }

    // The run as timeline saw it end, at `end`.
    static RunSummary summary(std::uint64_t end, bool exited = true, int signal = 0) {
        RunSummary run;
        run.command = "program";
        run.name = "program";
        run.pid = main_tid;
        run.exited = exited;
        run.signal = signal;
        run.start = origin - 1000;
        run.end = origin + end;
        return run;
    }

    Run analyse(std::uint64_t end, bool exited = true, int signal = 0, const CpuSamples *cpu = nullptr) const {
        return timeline::analyse(memory_.data(), memory_.size(), summary(end, exited, signal), cpu);
    }

    trace_buffer::Header header() const {
        trace_buffer::Header h;
        std::memcpy(&h, memory_.data(), sizeof h);
        return h;
    }

  private:
    template <typename T> void write(std::size_t offset, const T &value) {
        std::memcpy(memory_.data() + offset, &value, sizeof value);
    }

    std::vector<unsigned char> memory_;
};

// Two threads bouncing `rounds` round trips over two semaphores: main posts `ping` and waits on
// `pong`; the other thread (tid 101) waits on `ping` and posts `pong`. Each round is 1 µs long.
struct PingPong {
    static constexpr std::uint64_t ping = 0x1000, pong = 0x2000;
    static constexpr int other = 101;
    static constexpr std::uint64_t round = 1000;
    // When round r starts: main's post of `ping`.
    static constexpr std::uint64_t at(std::uint64_t r) { return 1000 + r * round; }
    static constexpr std::uint64_t end(std::uint64_t rounds) { return at(rounds) + 1000; }

    static void make(SyntheticRecording &recording, std::uint64_t rounds) {
        recording.thread(other, 100, 200, end(rounds) - 500);
        for (std::uint64_t r = 0; r < rounds; ++r) {
            const std::uint64_t t = at(r);
            recording.event(trace_buffer::Kind::semaphore_wait, other, t - 400, t + 100, ping);
            recording.instant(trace_buffer::Kind::post, main_tid(), t, ping);
            recording.event(trace_buffer::Kind::semaphore_wait, main_tid(), t + 50, t + 300, pong);
            recording.instant(trace_buffer::Kind::post, other, t + 200, pong);
        }
    }
    static constexpr int main_tid() { return SyntheticRecording::main_tid; }
};

} // namespace timeline

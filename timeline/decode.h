// Reads what the recorder left in the shared memory (trace_buffer.h) into plain values. The traced
// program can have scribbled over any of it, or died half way through writing it, so every count
// is held to its capacity, every time to the run, and every text to the arena that was used.
#pragma once

#include "analysis.h"
#include "trace_buffer.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace timeline {

// A thread that pthread_create started (and did not fail to), as the threads table has it.
struct CreatedThread {
    std::size_t index; // in the table: the order of creation
    trace_buffer::Thread entry;
    pid_t tid; // its own tid, or its creator's note of it, or a number no thread can have
};

struct Recording {
    bool attached = false; // the recorder was loaded and wrote a valid header
    trace_buffer::Header header{};
    std::uint64_t origin = 0; // the time origin: the program's start
    std::uint64_t end = 0;    // the run's end, as timeline saw it
    std::string executable;
    std::vector<trace_buffer::Event> events; // written whole, within the run, in the order recorded
    std::vector<CreatedThread> threads;      // in creation order
    std::string_view arena;                  // the text that was written

    bool in_run(std::uint64_t ns) const { return ns >= origin && ns <= end; }
    // A span that had not ended when the process did (or whose end was never written whole).
    bool open(const trace_buffer::Event &e) const { return e.end == 0 || e.end < e.start || !in_run(e.end); }
    // When a created thread started and ended; 0 for not known (never ran, or still running).
    std::uint64_t started(const CreatedThread &t) const { return in_run(t.entry.start) ? t.entry.start : 0; }
    std::uint64_t ended(const CreatedThread &t) const {
        return started(t) != 0 && in_run(t.entry.end) && t.entry.end >= t.entry.start ? t.entry.end : 0;
    }
    // An output line's or a thread name's text, as valid UTF-8; empty when it lies outside the arena.
    std::string text(std::uint64_t place) const;
};

Recording decode(const unsigned char *memory, std::size_t size, const RunSummary &run);

} // namespace timeline

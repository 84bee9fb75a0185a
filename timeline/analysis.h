// Works out the run's model (run_model.h) from what the recorder left in the shared memory
// (trace_buffer.h), once, in time that grows with the number of events: decode.cpp reads the
// recording, thread_names.cpp names the threads, holds.cpp finds who held each lock, wakeups.cpp
// links each wait to what ended it, blocked.cpp finds the threads still waiting at the end and the
// cycles among them, off_cpu.cpp the stretches off the CPU outside any recorded call.
#pragma once

#include "run_model.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

struct CpuSamples;

namespace timeline {

struct RunSummary {
    std::string command; // the program and its arguments, as one string
    std::string name;    // the program's name, for the process
    pid_t pid = 0;
    bool exited = false; // ended by exit (or the return from main, or its last thread's end)
    int status = 0;      // exit status, when it exited
    int signal = 0;      // the signal that killed it, otherwise
    bool timed_out = false; // ended by timeline --timeout
    std::uint64_t start = 0; // CLOCK_MONOTONIC nanoseconds: just before the program was started
    std::uint64_t end = 0;   // and once it had ended
};

// `memory` is the shared memory of trace_buffer.h, `size` bytes long, after the program ended.
// Nothing in it is trusted: whatever lies outside its bounds is left out. Without `cpu` (or with
// too few samples in it) the model says nothing of where the threads were off the CPU.
Run analyse(const unsigned char *memory, std::size_t size, const RunSummary &run, const CpuSamples *cpu = nullptr);

// How the program ended, as the model says it: "status 0", "signal 9", "signal 15 (timed out)".
std::string ending(const RunSummary &run);

} // namespace timeline

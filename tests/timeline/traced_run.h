// Runs a program with the recorder preloaded and hands back what the recorder wrote into the
// shared memory, read straight from it, as timeline would find it before any analysis.
#pragma once

#include "trace_buffer.h"

#include <string>
#include <vector>

struct TracedRun {
    bool finished = false; // ended within the time allowed
    int status = -1;       // exit status, when it exited
    int signal = 0;        // the signal that ended it
    int pid = 0;
    std::string out; // standard output
    trace_buffer::Header header{};
    std::vector<trace_buffer::Thread> threads;
    std::vector<trace_buffer::Event> events; // those that were written

    std::vector<trace_buffer::Event> of_kind(trace_buffer::Kind kind) const;
};

// `traced` false runs the program just the same, without the recorder.
TracedRun run_traced(const std::string &program, const std::vector<std::string> &args, bool traced = true);

// Turns what the recorder left in the shared memory into a trace in the Chrome Trace Event Format,
// the document that timeline writes to PREFIX.json and draws: a span per wait, hold, pause and
// thread, an instant per output line, post, signal, broadcast and futex wake, a flow event from
// what ended each wait to its end, and in otherData the threads still waiting when the run ended
// and any cycle among them (as a sentence, and as its steps: who waits, for what, on whom). A
// thread is named by the name it was given, or else by its start routine. Given timeline's samples
// of each thread's CPU time (cpu_samples.h), it also holds a span for each time in which a thread
// made no recorded call and was mostly off the CPU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/types.h>

struct CpuSamples;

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
// too few samples in it) the trace says nothing of where the threads were off the CPU.
nlohmann::json build_trace(const unsigned char *memory, std::size_t size, const RunSummary &run,
                           const CpuSamples *cpu = nullptr);

// How the program ended, as the trace says it: "status 0", "signal 9", "signal 15 (timed out)".
std::string ending(const RunSummary &run);

// `text` with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string valid_utf8(const std::string &text);

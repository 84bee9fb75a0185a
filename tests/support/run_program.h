// Runs a built program of the suite as a child process, with its standard output on a pipe, a file,
// a pseudo-terminal or /dev/full, and collects what it wrote.
#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

enum class Output { pipe, file, terminal, full_device };

std::string output_name(Output output);

inline void PrintTo(Output output, std::ostream *os) { *os << output_name(output); }

struct ProgramRun {
    bool timed_out = false;
    int status = -1;        // exit status, when the program exited
    int signal = 0;         // terminating signal, when it was killed
    std::string out;        // standard output ('\r' of the terminal's line endings removed)
    std::string err;        // standard error
    std::chrono::duration<double> elapsed{};
    std::vector<std::string> lines() const; // `out` split into lines; a last line lacking '\n' is kept as is
};

struct RunOptions {
    Output output = Output::pipe;
    std::vector<std::string> args;
    std::string inject_failure;   // "call:n": the n-th call of `call` fails (sem_init, pthread_create)
    std::chrono::seconds limit{120}; // killed after this long
};

ProgramRun run_program(const std::string &path, const RunOptions &options = {});

// Runs the program `runs` times, up to `parallel` at once, with the same options.
std::vector<ProgramRun> run_many(const std::string &path, const RunOptions &options, int runs, int parallel);

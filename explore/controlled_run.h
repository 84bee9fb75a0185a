// One run of the program under the scheduler: the memory explore shares with it, the program's
// start (with the recorder library preloaded, its standard input empty, its output and error kept,
// and the same addresses on every run), the watch for a run that stops making steps, and what
// the run did.
#pragma once

#include "control_buffer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace explore {

namespace cb = control_buffer;

struct RunRequest {
    cb::Strategy strategy = cb::Strategy::random;
    std::uint32_t depth = 3;
    std::uint64_t seed = 1;
    std::uint64_t expected_steps = 100;
    std::uint64_t max_steps = 100'000;
    std::vector<cb::Forced> forced;
    bool spurious = true;
    double stuck_after = 2; // seconds without a step before a run is called stuck
    int trace_fd = -1;      // timeline's trace memory, for a run that is recorded too
};

enum class End { exited, signalled, deadlock, stuck, step_limit, too_many_threads, too_many_objects, not_loaded };

struct RunResult {
    End end = End::exited;
    int status = 0; // exit status, or the signal
    std::string out, err;
    std::vector<cb::Forced> decisions; // every choice the run made, in order
    bool decisions_cut = false;        // more steps than the log holds: the decisions stop short
    std::vector<cb::Step> steps;       // the logged steps
    std::uint64_t step_count = 0;
    std::uint32_t threads = 0;
    std::uint32_t running = 0;     // the thread that held the run at its end
    cb::Op last_op = cb::Op::start; // and the call it went on into
    std::vector<cb::Blocked> blocked; // by thread, for a deadlock
    std::uint32_t departed = 0;    // 1 + the decision it could not follow
    std::uint32_t departed_wanted = 0;
    std::uint64_t departed_could = 0;
    bool forked = false;
    std::uint32_t uncontrolled = 0;
    std::uint64_t virtual_ns = 0;
    pid_t pid = 0;
    std::uint64_t start_ns = 0, end_ns = 0; // CLOCK_MONOTONIC, around the run
};

// Runs the programs of one worker, one after another, reusing its memory.
class Runner {
  public:
    Runner(std::vector<std::string> command, std::string recorder);
    ~Runner();
    Runner(const Runner &) = delete;
    Runner &operator=(const Runner &) = delete;

    RunResult run(const RunRequest &request);

  private:
    std::vector<std::string> command_;
    std::string recorder_;
    int control_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
    cb::Header *header_ = nullptr;
};

// The words of an op, for saying where a run was: "printf", "a lock".
std::string op_words(cb::Op op);

} // namespace explore

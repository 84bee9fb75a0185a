// Running the program under the recorder: the shared memory it records into, its start with the
// recorder preloaded, the signals that must not end timeline before the trace is written,
// --timeout, and the wait for its end.
#pragma once

#include "analysis.h"
#include "cpu_samples.h"

#include <cstddef>
#include <string>
#include <vector>

namespace timeline {

// The recorder library, beside timeline (or in ../lib from it). Ends timeline (status::failed)
// when it is not there, or when its path cannot stand in LD_PRELOAD.
std::string find_recorder();

// The memory the recorder writes into: a memory file that the program inherits, mapped here for
// the whole of timeline's life, with the header that the recorder checks already written.
struct SharedMemory {
    int fd = -1;
    const unsigned char *memory = nullptr;
    std::size_t size = 0;
};
SharedMemory create_shared_memory();
// Gives the memory back once the recording has been read: the views do not need it.
void release(const SharedMemory &shared);

struct Traced {
    RunSummary summary;
    CpuSamples cpu;      // each thread's time on a CPU, sampled while it ran
    int exec_error = 0;  // the program could not be started: the exec's errno, and nothing ran
};

// Runs `command` with the recorder preloaded and waits for its end, however it ends; with
// `timeout` above 0, ends it after that many seconds (SIGTERM, and SIGKILL 2 s later). The program
// dies with timeline. Ends timeline (status::failed) only when it cannot start or wait for it.
Traced run_traced(const std::vector<std::string> &command, double timeout, const std::string &recorder,
                  const SharedMemory &shared);

// What timeline exits with after the run: the program's exit status, 128 + the signal that killed
// it (as a shell says it), or status::timed_out.
int exit_status(const RunSummary &summary);

} // namespace timeline

// How much of its time each thread of the traced program spent on a CPU, sampled by timeline from
// outside the program while it runs, and the stretches of a thread's life in which it made no
// recorded call and yet was mostly off the CPU: blocked in a call that the recorder does not note
// (a read from a pipe, poll, a futex), which the picture would otherwise draw as running.
//
// The sampler reads /proc/PID/task/TID/schedstat, whose first two fields are the thread's time on
// a CPU and its time waiting on a run queue, in nanoseconds, and the thread's state from
// /proc/PID/task/TID/stat. It costs the traced program nothing: it runs in timeline, on a thread
// of its own, about once a millisecond, and less often when the program has so many threads that
// reading them all would take more than a few percent of a CPU.
//
// The kernel brings a running thread's CPU time up to date only at its scheduler tick (every 4 ms
// at 250 Hz) or when the thread leaves the CPU, and its time on a run queue only when it gets a
// CPU: a thread that runs all the time shows no growth for a few samples, then a lump. So growth
// is trusted only between samples at which the thread was neither running nor ready, when both
// times are exact; a sample that finds it runnable ends any stretch said to be off the CPU.
#pragma once

#include <cstdint>
#include <memory>
#include <sys/types.h>
#include <vector>

struct CpuSample {
    std::uint64_t at;      // CLOCK_MONOTONIC nanoseconds, between the two reads
    std::uint64_t on_cpu;  // the thread's time on a CPU so far, nanoseconds
    std::uint64_t queued;  // and its time runnable but waiting for a CPU
    bool runnable;         // running or ready to run (state R), rather than asleep or stopped
};

// One thread's samples, in time order. A thread id that the kernel hands out again, once its
// thread has ended, starts another series.
struct ThreadCpu {
    pid_t tid = 0;
    std::vector<CpuSample> samples;
};

struct CpuSamples {
    std::vector<ThreadCpu> threads;
    std::uint64_t sweeps = 0;       // reads of every thread
    std::uint64_t period = 0;       // the median time between two sweeps, nanoseconds
    std::uint64_t longest = 0;      // the longest time between two sweeps
    std::uint64_t sampler_cpu = 0;  // the sampler's own CPU time, nanoseconds
    std::uint64_t first = 0, last = 0; // the first and the last sweep's times

    // Whether the samples can tell anything: two sweeps or more, and some thread read twice with
    // time on a CPU in it (a kernel that keeps no scheduler statistics gives zeros).
    bool usable() const;
};

// Samples every thread of process `pid` from construction until stop(). Its thread blocks every
// signal, so that timeline's handlers run on the thread that waits for the program.
class CpuSampler {
  public:
    explicit CpuSampler(pid_t pid);
    ~CpuSampler();
    CpuSampler(const CpuSampler &) = delete;
    CpuSampler &operator=(const CpuSampler &) = delete;

    // Ends the sampling (after one last sweep) and hands over what was sampled.
    CpuSamples stop();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// A time in which a thread was mostly off the CPU, and its share of that time on a CPU.
struct OffCpu {
    std::uint64_t start;
    std::uint64_t end;
    double on_cpu; // 0 to 1
};

struct Interval {
    std::uint64_t start;
    std::uint64_t end;
};

// The stretches of a thread's life [`life.start`, `life.end`] outside `covered` (its recorded waits and
// pauses, in any order, possibly overlapping) in which the thread was mostly neither on a CPU nor
// waiting for one, by `thread`'s samples: each piece runs from sample to sample inside one
// uncovered stretch, found the thread not runnable at each of its samples, lasts at least
// `shortest` nanoseconds, and grew the thread's time on and waiting for a CPU by less than half
// of each interval between its samples.
std::vector<OffCpu> off_cpu_pieces(const ThreadCpu &thread, Interval life, std::vector<Interval> covered,
                                   std::uint64_t shortest);

// How the scheduler chooses which thread goes on. Kept apart from the scheduler's machinery (the
// handing over of the run, the state of each object) so that a strategy is a plain function of
// what it is shown, and the same seed makes the same choices on every machine: the random numbers
// come from SplitMix64 and are drawn the same way everywhere, not from the C++ library's
// distributions, which differ between libraries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace control {

class Random {
  public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15U);
        z = (z ^ (z >> 30U)) * 0xbf58476d1ce4e5b9U;
        z = (z ^ (z >> 27U)) * 0x94d049bb133111ebU;
        return z ^ (z >> 31U);
    }
    // Uniform in [0, bound), bound above 0: the multiply-shift of Lemire, with its rejection step.
    std::uint64_t below(std::uint64_t bound);

  private:
    std::uint64_t state_;
};

// One way a thread can go on now: as itself, or, for a condition waiter not yet signalled, by
// waking without a signal.
struct Alternative {
    std::uint32_t thread;
    bool spurious;
};

// Probabilistic concurrency testing (Burckhardt, Kothari, Musuvathi and Nagarakatte, ASPLOS 2010):
// each thread gets a random priority when it is created, above every priority a change point
// gives; the highest-priority thread that can go on runs; at each of d - 1 change points, drawn
// at random among the run's expected steps, the thread that ran lowers its priority below all
// others (the i-th change point drawn to d - 1 - i, so each goes below those drawn before it).
class Priorities {
  public:
    Priorities(Random &random, std::uint32_t depth, std::uint64_t expected_steps);
    void thread_created(std::uint32_t thread);
    // After step `step` (counted from 1) has run `thread`.
    void stepped(std::uint64_t step, std::uint32_t thread);
    std::size_t choose(const std::vector<Alternative> &alternatives) const;

  private:
    Random &random_;
    std::uint32_t depth_;
    std::vector<std::uint64_t> change_points_; // in the order drawn
    std::vector<std::uint64_t> priority_;      // by thread
};

} // namespace control

// Who held each mutex, read-write lock and spin lock, and when: the holds of each lock in time
// order, with what the searches of the analysis ask of them answered by binary search.
#pragma once

#include "steps.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace timeline {

struct Hold {
    std::uint64_t start;
    std::uint64_t end;     // as drawn: the run's end for a lock still held then
    std::size_t lane;
    bool reading;          // a read lock, which others can hold at the same time
    bool released;         // it was given up, at `end`, within what was recorded
};

// One lock's holds. `before_other[i]` is the nearest hold before hold i of a lane other than
// hold i's, so that the nearest hold of any lane but one is found in two steps.
struct LockHolds {
    std::vector<Hold> by_start;
    std::vector<std::size_t> before_other, after_other;
    std::vector<Hold> by_release; // the released ones, by end
    std::vector<std::size_t> released_before_other;
    std::vector<std::size_t> held_at_end; // lanes that still held it when the process ended
};

class Holds {
  public:
    explicit Holds(const Analysis &a);

    const LockHolds *of(std::uint64_t key) const;

    // The lane whose hold lies nearest `at`, of the lanes but `lane`: the last to begin by then,
    // or the first after it when that one began sooner after than the other ended before. The
    // recorder reads the clock just after a lock is taken and just before it is given back, so a
    // wait that begins as the holder changes can fall between two holds.
    static std::optional<std::size_t> nearest(const LockHolds &lock, std::size_t lane, std::uint64_t at);
    // The latest hold of a lane but `lane` given up by `by`.
    static const Hold *last_release(const LockHolds &lock, std::size_t lane, std::uint64_t by);

  private:
    std::unordered_map<std::uint64_t, LockHolds> locks_;
};

} // namespace timeline

// Two runs' lanes matched by name, for the page that draws them one above the other.
#pragma once

#include "run_model.h"

#include <cstddef>
#include <optional>
#include <vector>

namespace timeline {

// One row of the page of two runs: a lane of A and the lane of B of the same name, or a lane only
// one of them has.
struct LaneRow {
    std::optional<std::size_t> a; // into A's lanes
    std::optional<std::size_t> b; // into B's lanes
    bool operator==(const LaneRow &) const = default;
};

// The rows, in A's order of lanes, each lane of A and of B in exactly one. The n-th lane of a name
// in A is matched with the n-th of that name in B, so that two threads both called "worker" pair
// up in turn. A lane only B has comes just before the row of the next lane of B that A has too,
// so that B's order is kept wherever it agrees with A's; B's lanes after its last matched one come
// last.
std::vector<LaneRow> match_lanes(const Run &a, const Run &b);

} // namespace timeline

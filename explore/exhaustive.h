// --strategy exhaustive: every schedule, each run following a prefix of decisions and then letting
// each thread go on while it can. It is a depth-first search over the decisions, in parallel over
// the runs, bounded by preemptions as in iterative context bounding (Musuvathi and Qadeer, PLDI
// 2007): first every schedule that never switches away from a thread that could have gone on, then
// those with one such preemption, and so on, a branch beyond the bound waiting for the next. Sleep
// sets (Godefroid) prune the schedules that differ from one already tried only in the order of
// independent steps (independence.h): a thread whose step was tried first at a decision sleeps in
// the branches of the others until a step dependent on its own runs.
#pragma once

#include "explore_options.h"

#include <string>

namespace explore {

int explore_exhaustively(const Options &options, const std::string &recorder);

// Whether the search uses the reduction: not with --no-reduction, nor with a preemption bound. Within
// a bound the reduction is not sound: a schedule it leaves out may differ from the one it keeps in
// the order of independent steps and yet need fewer preemptions, so that only it lies within the
// bound. Without one, every branch is tried in the end, and the schedule kept is tried too.
inline bool reduces(const Options &options) {
    return options.reduce && options.preemptions == UINT32_MAX;
}

} // namespace explore

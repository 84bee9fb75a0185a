// One run made again: the same decisions, checked as it goes, the same output; drawn as timeline
// draws a run, and (for a deadlock) put in timeline's words.
#pragma once

#include "controlled_run.h"
#include "explore_options.h"
#include "run_model.h"
#include "table.h"

#include <string>
#include <vector>

namespace explore {

// The request of a run in which each thread goes on while it can, choosing nothing: the exhaustive
// search's, before it is given the decisions to follow.
RunRequest in_turn_request(const Options &options);

// The request of every run the options ask for, but its seed (or, exhaustive, its decisions). PCT
// spreads its change points over a run's length, taken from one run in turn.
RunRequest base_request(const Options &options, Runner &runner);

// The request that makes the run `options.replay` names (a seed, or a schedule) again.
RunRequest request_for(const Options &options, const std::string &seed_or_schedule, Runner &runner);

// What timeline says of the deadlock a run ended in: "deadlock: worker 0 waits for mutex_b, held
// by worker 1, which waits for mutex_a, held by worker 0", with the threads still waiting outside
// the cycle; the run is made again, recorded, with `decisions`.
std::string deadlock_words(Runner &runner, const RunRequest &request, const std::vector<cb::Forced> &decisions,
                           const std::vector<std::string> &command);

// The run made again, recorded, following `decisions`, and worked out into timeline's model.
timeline::Run recorded_run(Runner &runner, const RunRequest &request, const std::vector<cb::Forced> &decisions,
                           const std::vector<std::string> &command, RunResult &result);

// Puts each deadlock among the outcomes (and the broken run's, if it is one) in timeline's words.
void word_deadlocks(Tally &tally, std::optional<Broken> &broken, const RunRequest &base, const Options &options,
                    const std::string &recorder);

int replay(const Options &options, const std::string &recorder);

} // namespace explore

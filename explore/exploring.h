// Many runs, in parallel, each with its own seed; their outcomes tallied and told.
#pragma once

#include "explore_options.h"

#include <string>

namespace explore {

int explore_runs(const Options &options, const std::string &recorder);

} // namespace explore

// Whether a program can be explored at all: the scheduler is a preloaded library, which only a
// dynamically linked program loads.
#pragma once

#include <string>

namespace explore {

// Why `program` (a path, or a name looked up in PATH) cannot be explored; empty when it can, or
// when that cannot be told before it runs (a script: its interpreter is what runs).
std::string unexplorable(const std::string &program);

} // namespace explore

// A run's schedule as a string that a learner can copy: the decisions it made, each the number of
// the thread that went on (main is 0, then the threads in the order they were created), "s" after
// one that woke from a condition wait without a signal, and "xN" after one that was made N times in
// a row: "@0x3.1.2s.1x2". It begins with "@" so that it is never taken for a seed; "@" alone is a run
// that had no choice to make.
#pragma once

#include "control_buffer.h"

#include <optional>
#include <string>
#include <vector>

namespace explore {

std::string schedule_text(const std::vector<control_buffer::Forced> &decisions);
// Empty when `text` is no schedule.
std::optional<std::vector<control_buffer::Forced>> parse_schedule(const std::string &text);

} // namespace explore

// The run's model as a trace in the Chrome Trace Event Format (PREFIX.json, documented in
// FORMAT.md), which Perfetto also opens, and the model read back from such a trace, for
// `timeline render`. Writing and reading keep every fact of the model: a run read back from the
// trace it was written as draws the same in every view.
#pragma once

#include "run_model.h"

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace timeline {

nlohmann::json trace_of(const Run &run);
// The trace as text, one event a line: as compact as one line, and still readable. write_trace
// hands it to `out` piece by piece, as it is made, so that a long trace never stands whole in
// memory; trace_text gathers the pieces.
void write_trace(const Run &run, const std::function<void(const std::string &)> &out);
std::string trace_text(const Run &run);

// Reads a trace. It may come from elsewhere or from an older timeline: a field that is missing or
// of the wrong type is treated as absent, never as an error.
Run read_trace(const nlohmann::json &trace);

} // namespace timeline

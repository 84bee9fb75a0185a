// What the trace's writer (trace_writer.cpp) shares with trace_other_writer.cpp, which writes
// otherData: how times, ids and addresses are written.
#pragma once

#include "run_model.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace timeline::writing {

using nlohmann::json;

// Times are written in µs kept to the nanosecond: the recording's clock counts nanoseconds, and a
// time rounded there prints short ("1234.567") and reads back within a nanosecond.
std::int64_t nanoseconds(double seconds);
inline double microseconds(std::int64_t ns) { return static_cast<double>(ns) / 1e3; }
inline double trace_time(double seconds) { return microseconds(nanoseconds(seconds)); }

std::string hex(std::uint64_t value);

// A pid or tid as the trace's viewers expect it, a number, when the lane's id is one written the
// usual way; otherwise as the text it is, which reads back the same.
json id_value(const std::string &id);

// A span's name in the trace: its kind's, or for a kind from elsewhere the name it came with.
inline std::string span_name(const Span &span) {
    return span.kind == Kind::other && !span.name.empty() ? span.name : style(span.kind).name;
}

// A thread named in args: "thread" by name, "tid" by its lane's id.
json lane_ref(const Lane &lane);

json other_data_of(const Run &run);

} // namespace timeline::writing

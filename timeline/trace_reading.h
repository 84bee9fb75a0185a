// What the trace's reader (trace_reader.cpp) shares with the files that do its parts: careful
// looks into JSON that may hold anything (trace_fields.cpp), the lanes found by what args name,
// the links' ends (trace_link_reader.cpp) and otherData (trace_other_reader.cpp).
#pragma once

#include "run_model.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace timeline::reading {

using nlohmann::json;

// A field that is missing or of the wrong type is absent: null, nullopt, false or empty.
const json *field(const json &object, const char *key);
std::optional<double> number_field(const json &object, const char *key); // finite numbers only
std::optional<std::string> string_field(const json &object, const char *key);
bool flag(const json &object, const char *key);
const json &object_field(const json &object, const char *key);
const json &array_field(const json &object, const char *key);
// An id (pid, tid, a flow's): text as it is, a number as it is written; empty for anything else.
std::string id_text(const json *value);
std::string id_field(const json &object, const char *key);

// The trace's µs as the whole nanoseconds it keeps, never before the start, and at most about
// 126 years, so that a start and a length add up without overflow.
inline std::int64_t nanoseconds(double us) {
    constexpr std::int64_t most = 4'000'000'000'000'000'000;
    const double ns = std::round(us * 1e3);
    if (!(ns > 0)) {
        return 0;
    }
    return ns < static_cast<double>(most) ? static_cast<std::int64_t>(ns) : most;
}
// Nanoseconds as the model's seconds, made as the analysis makes them from the recording's clock:
// so a time read back is the very number that was written, and sums of times round as they did
// (µs / 1e6 is off by a bit for one time in four).
inline double seconds_of(std::int64_t ns) { return static_cast<double>(ns) / 1e9; }
inline double seconds(double us) { return seconds_of(nanoseconds(us)); }

// A count or a pid from a number that may be anything: negative, fractional or past the type.
template <typename Int> Int whole(double value) {
    const double low = static_cast<double>(std::numeric_limits<Int>::min());
    const double high = static_cast<double>(std::numeric_limits<Int>::max());
    if (value <= low) {
        return std::numeric_limits<Int>::min();
    }
    return value >= high ? std::numeric_limits<Int>::max() : static_cast<Int>(value);
}

// The enumerator whose words, in `words`, are `text`.
template <typename Enum, std::size_t N>
std::optional<Enum> named(const std::array<const char *, N> &words, const std::optional<std::string> &text) {
    for (std::size_t i = 0; text && i < N; ++i) {
        if (*text == words[i]) {
            return static_cast<Enum>(i);
        }
    }
    return std::nullopt;
}

// A span's name in the trace.
inline std::string name_of(const Span &span) { return span.kind == Kind::other ? span.name : style(span.kind).name; }

// The lanes, by the ids and the names that args give for them.
struct LaneNames {
    std::unordered_map<std::string, std::size_t> by_tid, by_name;

    // By its id when the args give one (`tid_key`), else by its name.
    std::optional<std::size_t> find(const json &args, const char *tid_key, const char *name_key) const;
    // {"thread": name, "tid": id}, or a name alone.
    std::optional<std::size_t> thread_in(const json &value) const;
};

// A link as its flow's two events gave it, before it is matched to the wait it ended.
struct PendingLink {
    Link link;
    std::string id;
    bool started = false, finished = false;
    std::size_t seen = 0;         // first seen, for ids that are not numbers
    std::optional<double> number; // the id, when it is one
};

// Puts the links whose both ends were read into `run.links`, by the time of their end, each to the
// wait that names its flow (`wait_of_flow`: flow id -> lane and span) or else to the wait of its
// thread whose end is nearest; and gives each wake the links whose flows it names (`wake_flows`:
// for each lane, for each wake, the flow ids). A trace that names no flow anywhere (not `exact`)
// has each wake start the links of its kind that begin on its thread at its time.
void add_links(Run &run, std::vector<PendingLink> &links,
               const std::map<std::string, std::pair<std::size_t, std::size_t>> &wait_of_flow,
               const std::vector<std::vector<std::vector<std::string>>> &wake_flows, bool exact);

// What otherData says of the run, once the lanes and their spans are read. `process_name` stands
// for the program when otherData does not name it, `latest` for the run's end.
void read_other(const json &other, const LaneNames &lanes, const std::string &process_name, double latest, Run &run);

} // namespace timeline::reading

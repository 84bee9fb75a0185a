// explore's command line.
#pragma once

#include "control_buffer.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace explore {

namespace status {
constexpr int ok = 0;
constexpr int broken = 1; // a run broke --expect or --expect-status
constexpr int usage = 2;  // a wrong command line, or a program that cannot be explored
} // namespace status

enum class Strategy { random, pct, exhaustive };

// What makes two runs' outcomes the same: the output as written (standard output and standard
// error, in order), the lines written in any order, or the last line; and, with each, the end.
enum class By { output, lines, last_line };

struct Options {
    std::uint64_t runs = 1000; // for exhaustive: the most schedules it tries (exhaustive_runs unless given)
    bool runs_given = false;
    std::uint64_t seed = 1;
    Strategy strategy = Strategy::random;
    std::uint32_t depth = 3;
    unsigned jobs = 0; // 0: the CPUs explore may use
    std::optional<std::string> expect;       // a regular expression the output must match
    std::optional<int> expect_status;
    std::string prefix;                      // -o: the table as PREFIX.json; a replay's drawings
    std::optional<std::string> replay;       // a seed, or a schedule
    double stuck_after = 2;
    std::uint64_t max_steps = 100'000;
    bool spurious = true;
    std::uint32_t preemptions = UINT32_MAX; // exhaustive: the bound
    bool reduce = true;                      // exhaustive: sleep sets
    std::uint32_t spurious_wakeups = 1;      // exhaustive: the most a schedule has
    bool quiet = false;
    By by = By::output;
    std::string ignore; // a regular expression: what matches it is left out of the comparison
    std::size_t rows = 12; // outcomes the table shows; PREFIX.json has them all
    std::vector<std::string> command;
};

inline constexpr std::uint64_t exhaustive_runs = 100'000;

// Reads the command line; --help prints the usage and exits 0, a wrong one exits status::usage.
Options parse_options(int argc, char **argv);

// Says "explore: WHAT" on standard error and exits with `code`.
[[noreturn]] void fail(int code, const std::string &what);

} // namespace explore

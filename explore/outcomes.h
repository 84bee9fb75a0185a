// The distinct outcomes of the runs: what a run wrote on standard output and standard error, and
// how it ended. Two runs have the same outcome when all three are the same, byte for byte (and,
// for a deadlock, the same threads wait for the same things); or, as --by asks, when they wrote the
// same lines in any order, or the same last line.
#pragma once

#include "controlled_run.h"
#include "explore_options.h"

#include <cstdint>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace explore {

struct Outcome {
    End end = End::exited;
    int status = 0;
    std::string out, err;         // as compared: with --ignore, its matches stand as "…"
    std::string raw_out, raw_err; // as the first run that had it wrote them
    std::uint64_t runs = 0;
    std::uint64_t first_run = 0; // the number of the first run that had it (its seed, with random and pct)
    std::string schedule;        // that run's schedule
    std::string words;           // how it ended, in words: "exit 0", "deadlock: worker 0 waits for ..."
};

// How a run ended, in a few words, before anything is known of the program's names: "exit 0",
// "signal 11 (SIGSEGV)", "deadlock", "stuck in a call explore does not control".
std::string end_words(const RunResult &run);

class Tally {
  public:
    // `ignore`, when not empty: what in the output matches it is left out of the comparison.
    Tally(By by, const std::string &ignore);
    // `number` is the run's number: its seed, or its place in an exhaustive search.
    void add(std::uint64_t number, const RunResult &run, const std::string &schedule);
    std::uint64_t runs() const { return runs_; }
    std::size_t size() const { return by_key_.size(); }
    // Most frequent first; alike counts by the first run that had them.
    std::vector<Outcome> sorted() const;
    // The outcomes that are deadlocks, to be put in the words of a recorded replay.
    std::vector<Outcome *> deadlocks();

  private:
    By by_;
    std::optional<std::regex> ignore_;
    std::map<std::string, Outcome> by_key_;
    std::uint64_t runs_ = 0;
};

// Why a run breaks --expect (its output searched with `pattern`) or --expect-status; empty when it
// meets them.
std::string broken_why(const Options &options, const std::optional<std::regex> &pattern, const RunResult &run);

// What sets `outcome` apart from `common`: its first line that differs, or how it ended.
std::string difference(const Outcome &outcome, const Outcome &common, By by);

} // namespace explore

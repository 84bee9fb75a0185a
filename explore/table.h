// The table of outcomes explore prints, and the same as JSON (-o PREFIX writes PREFIX.json).
#pragma once

#include "explore_options.h"
#include "outcomes.h"

#include <string>
#include <vector>

namespace explore {

// The first run that broke --expect or --expect-status.
struct Broken {
    std::uint64_t seed;
    std::string schedule;
    std::string why;
    RunResult run;
    std::string words; // how it ended, in timeline's words for a deadlock
};

struct Report {
    const Options &options;
    std::vector<Outcome> outcomes; // most frequent first
    std::uint64_t runs;
    double seconds;
    unsigned jobs;
    std::uint64_t stuck;
    bool forked;
    std::uint32_t uncontrolled;
    std::optional<Broken> broken;
    // The exhaustive search's: what it found, and whether it tried every schedule (within its
    // bound); the runs that went on as an earlier one did.
    std::string verdict = "";
    bool complete = false;
    std::uint64_t redundant = 0;
};

// The command that replays run `seed`: "explore --replay 17 build/bin/glob_join_last".
std::string replay_command(const Options &options, const std::string &seed_or_schedule);
// "1,412".
std::string with_commas(std::uint64_t n);
// Quoted for a shell where it needs to be.
std::string shell_word(const std::string &word);

void print_table(const Report &report);
void write_json(const Report &report, const std::string &path);

} // namespace explore

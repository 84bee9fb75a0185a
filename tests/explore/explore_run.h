// Runs explore as a learner would, from the test: its table read back from the JSON that -o writes,
// and a replay of one run.
#pragma once

#include "run_program.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

// A built program of the suite or of these tests: build/bin/NAME.
std::string program(const std::string &name);

struct Explored {
    ProgramRun run;      // explore's own exit, table and progress
    nlohmann::json json; // PREFIX.json; null when explore wrote none
};

// `explore --quiet -o PREFIX ARGS...`, ARGS being explore's options, then the program and its
// arguments. The prefix is a fresh one in the test's scratch folder; the files are removed once read.
Explored explore(const std::vector<std::string> &args, std::chrono::seconds limit = std::chrono::seconds(240));

// `explore --replay SEED_OR_SCHEDULE --quiet -o PREFIX OPTIONS... PROGRAM ARGS...`: its stdout is the
// replayed run's output, its stderr what explore says of the replay.
ProgramRun replay(const std::string &seed_or_schedule, const std::vector<std::string> &options,
                  const std::vector<std::string> &command, nlohmann::json *trace = nullptr);

// What every outcome in a table wrote on standard output.
std::vector<std::string> outcome_stdouts(const nlohmann::json &table);

// The captures of `pattern`'s first group over the lines of `text`, in order.
std::vector<std::string> captures(const std::string &text, const std::string &pattern);

// The explore command and its result, for a failed check's message.
std::string described(const std::vector<std::string> &args, const ProgramRun &run);

// explore: runs a program many times, each time under a scheduler that lets one of its threads run
// at a time and chooses which goes on at each of its calls, and tells the distinct outcomes.
//
//   explore [--runs N] [--seed S] [--strategy random|pct] [--depth D] [--jobs J] [--expect REGEX]
//           [--expect-status N] [-o PREFIX] PROGRAM [ARGS...]
//   explore --replay SEED|SCHEDULE [-o PREFIX] PROGRAM [ARGS...]
//
// The scheduler lives in the recorder library that timeline preloads (control.h, scheduler.cpp),
// so that the calls are stood in front of in one place: a replay is recorded as it is scheduled,
// and drawn by timeline's own parts. Each run has its own seed, the first S (1 by default), then
// S + 1 and so on; the same seed makes the same run, whatever the machine and its load.
#include "exploring.h"
#include "launch.h"
#include "options.h"
#include "explore_options.h"
#include "program_kind.h"
#include "replay.h"

#include <exception>

int main(int argc, char **argv) {
    timeline::command_name = "explore";
    const explore::Options options = explore::parse_options(argc, argv);
    const std::string problem = explore::unexplorable(options.command[0]);
    if (!problem.empty()) {
        explore::fail(explore::status::usage, problem);
    }
    const std::string recorder = timeline::find_recorder();
    try {
        return options.replay ? explore::replay(options, recorder) : explore::explore_runs(options, recorder);
    } catch (const std::exception &error) {
        explore::fail(explore::status::usage, error.what());
    }
}

// One run made again (replay.h).
#include "replay.h"

#include "analysis.h"
#include "launch.h"
#include "options.h"
#include "outputs.h"
#include "schedule.h"
#include "table.h"
#include "words.h"

#include <cstdio>
#include <unistd.h>

namespace explore {

namespace {

// The command is quoted word by word, so that it can be pasted into a shell as one line.
timeline::RunSummary summary_of(const RunResult &result, const std::vector<std::string> &command) {
    timeline::RunSummary summary;
    for (const std::string &word : command) {
        if (!summary.command.empty()) {
            summary.command += ' ';
        }
        summary.command += shell_word(word);
    }
    summary.name = timeline::base_name(command[0]);
    summary.pid = result.pid;
    summary.exited = result.end == End::exited;
    summary.status = summary.exited ? result.status : 0;
    // A run that neither exited nor died of its own signal was ended by explore, and is given
    // signal 9: a deadlock has exited false, status 0 and signal 9.
    summary.signal = result.end == End::signalled ? result.status : summary.exited ? 0 : 9;
    summary.start = result.start_ns;
    summary.end = result.end_ns;
    return summary;
}

// Bit i stands for thread i: a mask of binary 1011 gives "0, 1, 3".
std::string threads_words(std::uint64_t mask) {
    std::string words;
    for (std::uint32_t i = 0; i < 64; ++i) {
        if ((mask & (std::uint64_t{1} << i)) != 0) {
            words += (words.empty() ? "" : ", ") + std::to_string(i);
        }
    }
    return words;
}

// Makes sense only for a run whose `departed` is not 0, which callers check first.
std::string departure(const RunResult &run) {
    return "at decision " + std::to_string(run.departed) + " it names thread " + std::to_string(run.departed_wanted) +
           ", but only thread " + threads_words(run.departed_could) + " could go on";
}

} // namespace

timeline::Run recorded_run(Runner &runner, const RunRequest &request, const std::vector<cb::Forced> &decisions,
                           const std::vector<std::string> &command, RunResult &result) {
    const timeline::SharedMemory shared = timeline::create_shared_memory();
    // Works on a copy, so the caller's request keeps its own decisions and trace descriptor. The
    // forced decisions steer the run, and the seed and strategy stay as they were in `request`.
    RunRequest again = request;
    again.forced = decisions;
    again.trace_fd = shared.fd;
    result = runner.run(again);
    timeline::Run run = timeline::analyse(shared.memory, shared.size, summary_of(result, command));
    // Released only after analyse has read the trace out of the memory.
    timeline::release(shared);
    // Killed (by itself, or by explore), as timeline says a run its --timeout ended: "signal 15 (timed out)".
    if (result.end == End::deadlock) {
        run.exit = "signal 9 (deadlock: ended by explore)";
        run.notices.push_back("the run was ended by explore when no thread could go on: a deadlock");
    } else if (result.end != End::exited && result.end != End::signalled) {
        run.exit = std::string("signal 9 (") + (result.end == End::stuck ? "stuck" : "stopped") + ": ended by explore)";
        run.notices.push_back("the run was ended by explore: " + end_words(result));
    }
    return run;
}

RunRequest in_turn_request(const Options &options) {
    RunRequest request;
    request.strategy = cb::Strategy::in_turn;
    request.max_steps = options.max_steps;
    request.spurious = options.spurious;
    request.stuck_after = options.stuck_after;
    return request;
}

RunRequest base_request(const Options &options, Runner &runner) {
    RunRequest request = in_turn_request(options);
    // The exhaustive search supplies its own decisions, so it needs neither depth nor length and
    // stays with the in-turn request.
    if (options.strategy == Strategy::exhaustive) {
        return request;
    }
    request.strategy = options.strategy == Strategy::pct ? cb::Strategy::pct : cb::Strategy::random;
    request.depth = options.depth;
    if (options.strategy == Strategy::pct) {
        // With pct, making the request costs one whole run of the program, in turn, to learn its
        // length in steps. A run that counted no steps is taken as 1 long, so the length is never
        // 0.
        const RunResult run = runner.run(in_turn_request(options));
        request.expected_steps = run.step_count > 0 ? run.step_count : 1;
    }
    return request;
}

RunRequest request_for(const Options &options, const std::string &seed_or_schedule, Runner &runner) {
    if (!seed_or_schedule.empty() && seed_or_schedule[0] == '@') {
        const auto decisions = parse_schedule(seed_or_schedule);
        if (!decisions) {
            // The dereference of `decisions` below relies on fail not returning.
            fail(status::usage, "'" + seed_or_schedule + "' is no schedule: thread numbers, as in @0x3.1.2s.1");
        }
        RunRequest request = in_turn_request(options);
        request.forced = *decisions;
        return request;
    }
    // Only digits may pass, so a sign or a space is refused. At most 19 of them are taken because
    // the largest such number, 9999999999999999999, still fits in 64 bits, while 20 digits may
    // not; std::stoull below therefore cannot overflow.
    if (seed_or_schedule.empty() || seed_or_schedule.find_first_not_of("0123456789") != std::string::npos ||
        seed_or_schedule.size() > 19) {
        fail(status::usage, "--replay takes a seed or a schedule (@...), not '" + seed_or_schedule + "'");
    }
    // A seed is replayed on the same kind of request as the table's runs, with the same strategy
    // and depth; pct measures its length again here.
    RunRequest request = base_request(options, runner);
    request.seed = std::stoull(seed_or_schedule);
    return request;
}

std::string deadlock_words(Runner &runner, const RunRequest &request, const std::vector<cb::Forced> &decisions,
                           const std::vector<std::string> &command) {
    RunResult result;
    const timeline::Run run = recorded_run(runner, request, decisions, command, result);
    std::string words;
    for (const std::string &sentence : timeline::deadlock_sentences(run)) {
        words += (words.empty() ? "" : "; ") + sentence;
    }
    std::string waiting;
    for (const std::string &sentence : timeline::blocked_sentences(run)) {
        waiting += (waiting.empty() ? "" : "; ") + sentence;
    }
    // With no cycle to tell of, the threads still blocked are named instead: "deadlock: " and
    // their sentences joined by "; ". With a cycle, they follow its sentences.
    if (words.empty()) {
        return "deadlock: " + (waiting.empty() ? std::string("no thread can go on") : waiting);
    }
    return waiting.empty() ? words : words + "; " + waiting;
}

void word_deadlocks(Tally &tally, std::optional<Broken> &broken, const RunRequest &base, const Options &options,
                    const std::string &recorder) {
    Runner runner(options.command, recorder);
    for (Outcome *outcome : tally.deadlocks()) {
        // Each deadlock is run once more, with the seed and the schedule of the first run that had
        // it. The new words go through the pointer straight into the tally, so this must come
        // before its outcomes are copied out with sorted().
        RunRequest request = base;
        request.seed = outcome->first_run;
        const auto decisions = parse_schedule(outcome->schedule);
        outcome->words = deadlock_words(runner, request, decisions.value_or(std::vector<cb::Forced>{}), options.command);
    }
    // The broken run is kept apart from the tally, with its own words, so it is replayed by itself
    // even when its outcome was worded above.
    if (broken && broken->run.end == End::deadlock) {
        RunRequest request = base;
        request.seed = broken->seed;
        broken->words = deadlock_words(runner, request, broken->run.decisions, options.command);
    }
}

// Runs the program twice: first as the seed or schedule asks, then recorded, following the
// decisions the first run made. The two are compared, and the recorded one is printed and drawn,
// even when they differ. options.replay must be set and options.command must not be empty.
int replay(const Options &options, const std::string &recorder) {
    const std::string prefix = options.prefix.empty() ? timeline::base_name(options.command[0]) : options.prefix;
    timeline::Outputs outputs(prefix, true);
    Runner runner(options.command, recorder);
    const RunRequest request = request_for(options, *options.replay, runner);
    const RunResult first = runner.run(request);
    if (first.end == End::not_loaded) {
        // The outputs were set up before the first run, so they are removed before leaving with an
        // error.
        outputs.remove();
        fail(status::usage, "the scheduler was not loaded into " + options.command[0]);
    }
    RunResult second;
    // It follows first.decisions, not the schedule as typed: if the first run had to leave that
    // schedule, the second is still checked against what really happened.
    const timeline::Run run = recorded_run(runner, request, first.decisions, options.command, second);
    // fwrite with a length passes on NUL bytes that a format string would stop at. The flush puts
    // the program's standard output ahead of its standard error and of explore's own messages.
    std::fwrite(second.out.data(), 1, second.out.size(), stdout);
    std::fflush(stdout);
    std::fwrite(second.err.data(), 1, second.err.size(), stderr);
    if (!request.forced.empty() && first.departed != 0) {
        std::fprintf(stderr, "explore: the run departed from the schedule: %s; from there on, each thread went on "
                             "while it could\n", departure(first).c_str());
    }
    const bool same = second.departed == 0 && first.out == second.out && first.err == second.err &&
                      first.end == second.end && first.status == second.status && first.decisions == second.decisions;
    const std::string what = request.forced.empty() ? "seed " + *options.replay : "schedule";
    if (same) {
        std::fprintf(stderr, "explore: replayed %s twice: the same %zu decisions and the same output; it ended: %s\n",
                     what.c_str(), first.decisions.size(), run.exit.c_str());
    } else if (second.departed != 0) {
        std::fprintf(stderr, "explore: the second run of %s departed from the first: %s\n", what.c_str(),
                     departure(second).c_str());
    } else {
        std::fprintf(stderr, "explore: the second run of %s made the same decisions, but %s\n", what.c_str(),
                     first.out != second.out ? "its output differed" : "it ended differently");
    }
    std::fprintf(stderr, "explore: its schedule: %s\n", schedule_text(first.decisions).c_str());
    for (const std::string &notice : run.notices) {
        std::fprintf(stderr, "explore: %s\n", notice.c_str());
    }
    timeline::Options drawing;
    drawing.prefix = prefix;
    drawing.quiet = options.quiet;
    drawing.command = options.command;
    outputs.write(run, drawing);
    // Success needs two runs alike and, for a given schedule, a first run that kept to it. Two
    // equal runs that both left the typed schedule still count as broken.
    return same && (request.forced.empty() || first.departed == 0) ? status::ok : status::broken;
}

} // namespace explore

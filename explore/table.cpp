/*
 * Presents a finished report, as a table on standard output or as JSON in a file. Both take the
 * first outcome as the most frequent one, describe the others against it through difference, and
 * build the command that makes a run again with replay_command. An exhaustive search is shown by
 * its verdict and by schedules, the other strategies by their seeds, which is why much of the code
 * branches on that. The table may be cut to a number of rows; the JSON holds every outcome.
 */
#include "table.h"

#include "exhaustive.h"
#include "options.h"

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

namespace explore {

namespace {

std::string strategy_words(const Options &options) {
    switch (options.strategy) {
    case Strategy::pct: return "pct, depth " + std::to_string(options.depth);
    case Strategy::exhaustive:
        // UINT32_MAX stands for no bound on preemptions, so nothing is said of one; write_json
        // gives null for it.
        return std::string("exhaustive") + (reduces(options) ? "" : ", no reduction") +
               (options.preemptions != UINT32_MAX ? ", up to " + std::to_string(options.preemptions) +
                                                        (options.preemptions == 1 ? " preemption" : " preemptions")
                                                  : "");
    case Strategy::random: break;
    }
    return "random";
}

// Sentences of what explore could not control in these runs, where it applies.
std::vector<std::string> caveats(const Report &report) {
    std::vector<std::string> said;
    if (report.stuck > 0) {
        // to_string writes a floating-point number with six decimals, so the cut to four
        // characters turns 2.000000 into 2.00.
        said.push_back(std::to_string(report.stuck) + (report.stuck == 1 ? " run was" : " runs were") +
                       " stuck: a thread held the run for " + std::to_string(report.options.stuck_after).substr(0, 4) +
                       " s without a call explore controls (a read of a pipe or a socket, a wait explore does not "
                       "know, or a loop that spins on a variable), and was ended.");
    }
    if (report.forked) {
        said.push_back("The program forked: its child processes ran uncontrolled, and are not explored.");
    }
    if (report.uncontrolled > 0) {
        said.push_back("Some calls went through uncontrolled (a join of a thread the scheduler did not start).");
    }
    // Said of every report, whatever its runs did, unlike the notes above.
    said.push_back("Threads were interleaved only at their calls (locks, waits, posts, pauses, output, thread starts "
                   "and ends); two plain memory accesses between calls never were, so a data race shows only when a "
                   "call lies between them: build with the tsan preset to find data races.");
    return said;
}

} // namespace

// A comma goes before a digit when the digits left, it included, are a multiple of three: in
// 1234567 that is at i = 1 (6 left) and i = 4 (3 left), giving 1,234,567. The test for i > 0 keeps
// 123 from starting with one.
std::string with_commas(std::uint64_t n) {
    std::string digits = std::to_string(n), result;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            result += ',';
        }
        result += digits[i];
    }
    return result;
}

// An empty word must be quoted too, or it would vanish from the command line.
std::string shell_word(const std::string &word) {
    const bool plain = !word.empty() && word.find_first_of(" \t\n'\"\\$`*?[]{}()<>|&;#~!") == std::string::npos;
    if (plain) {
        return word;
    }
    std::string quoted = "'";
    for (char c : word) {
        // Nothing can be escaped inside single quotes, so a quote closes them, adds an escaped
        // quote and opens them again: it's becomes 'it'\''s'.
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

std::string replay_command(const Options &options, const std::string &seed_or_schedule) {
    std::string command = "explore --replay " + shell_word(seed_or_schedule);
    // A schedule holds the decisions themselves and is replayed in turn whatever strategy found
    // it, but a seed gives the same run only with the strategy and depth it was used with.
    if (seed_or_schedule[0] != '@' && options.strategy == Strategy::pct) {
        command += " --strategy pct --depth " + std::to_string(options.depth);
    }
    if (!options.spurious) {
        command += " --no-spurious";
    }
    for (const std::string &word : options.command) {
        command += ' ' + shell_word(word);
    }
    return command;
}

// Needs at least one outcome in the report, in the order Tally::sorted gives, and a command that
// is not empty.
void print_table(const Report &report) {
    const Options &options = report.options;
    const std::size_t count = report.outcomes.size();
    const bool exhaustive = options.strategy == Strategy::exhaustive;
    if (exhaustive) {
        std::printf("%s: %s (%s, %.2f s on %u %s)\n", timeline::base_name(options.command[0]).c_str(), report.verdict.c_str(),
                    strategy_words(options).c_str(), report.seconds, report.jobs, report.jobs == 1 ? "job" : "jobs");
    } else {
        std::printf("%s: %s runs (%s, seeds %llu-%llu, %.2f s on %u %s), %zu distinct %s\n",
                    timeline::base_name(options.command[0]).c_str(), with_commas(report.runs).c_str(),
                    strategy_words(options).c_str(), static_cast<unsigned long long>(options.seed),
                    static_cast<unsigned long long>(options.seed + report.runs - 1), report.seconds, report.jobs,
                    report.jobs == 1 ? "job" : "jobs", count, count == 1 ? "outcome" : "outcomes");
    }
    std::printf("%8s  %6s  %s\n", "runs", exhaustive ? "" : "seed", "outcome");
    // Taken by reference because difference knows the most frequent outcome by its address; a copy
    // would be compared with itself.
    const Outcome &common = report.outcomes.front();
    std::size_t shown = 0;
    for (const Outcome &outcome : report.outcomes) {
        // The rows left out are summed in one line: with 2 rows and 5 outcomes, the third turn of
        // the loop adds up the runs of outcomes 2 to 4 and says "3 more". When the outcomes just
        // fit, the loop ends before this is reached.
        if (shown++ == options.rows) {
            std::uint64_t runs = 0;
            for (std::size_t i = options.rows; i < count; ++i) {
                runs += report.outcomes[i].runs;
            }
            std::printf("%8s  %6s  ... and %zu more outcomes (--rows, or -o PREFIX for all of them)\n",
                        with_commas(runs).c_str(), "", count - options.rows);
            break;
        }
        if (exhaustive) {
            std::printf("%8s  %6s  %s\n", with_commas(outcome.runs).c_str(), "", difference(outcome, common, options.by).c_str());
        } else {
            std::printf("%8s  %6llu  %s\n", with_commas(outcome.runs).c_str(),
                        static_cast<unsigned long long>(outcome.first_run),
                        difference(outcome, common, options.by).c_str());
        }
        const bool plain_end = outcome.end == End::exited && outcome.status == 0;
        // An exit 0 is the expected end and goes unsaid. Another end is told for the most frequent
        // outcome, and for the rest only where their words are not the same, so a crash common to
        // all is not repeated on each row.
        if (!plain_end && (&outcome == &common || outcome.words != common.words)) {
            std::printf("%8s  %6s  ends: %s\n", "", "", outcome.words.c_str());
        }
        if (exhaustive) {
            std::printf("%8s  %6s  replay: %s\n", "", "", replay_command(options, outcome.schedule).c_str());
        }
    }
    if (!exhaustive) {
        // SEED is left for the reader to fill in from the seed column; an exhaustive row has
        // already given its own command with its schedule.
        std::printf("Replay one, and draw it: %s\n", replay_command(options, "SEED").c_str());
    }
    for (const std::string &caveat : caveats(report)) {
        std::printf("Note: %s\n", caveat.c_str());
    }
    if (report.broken) {
        const Broken &broken = *report.broken;
        if (exhaustive) {
            std::printf("\nA schedule broke the expectation: %s.\n", broken.why.c_str());
        } else {
            std::printf("\nSeed %llu broke the expectation: %s.\n", static_cast<unsigned long long>(broken.seed),
                        broken.why.c_str());
        }
        // The words are filled in beforehand for a deadlock, by word_deadlocks; when they are
        // empty, the plain words of the end serve.
        std::printf("It ended: %s\n", broken.words.empty() ? end_words(broken.run).c_str() : broken.words.c_str());
        std::printf("Its schedule: %s\n", broken.schedule.c_str());
        std::printf("Replay it: %s\n",
                    replay_command(options, exhaustive ? broken.schedule : std::to_string(broken.seed)).c_str());
    }
    std::fflush(stdout);
}

// Like the table, it needs at least one outcome once it describes them, and a command that is not
// empty.
void write_json(const Report &report, const std::string &path) {
    const Options &options = report.options;
    nlohmann::json json;
    json["program"] = options.command[0];
    json["arguments"] = std::vector<std::string>(options.command.begin() + 1, options.command.end());
    const bool exhaustive = options.strategy == Strategy::exhaustive;
    json["strategy"] = options.strategy == Strategy::pct ? "pct" : exhaustive ? "exhaustive" : "random";
    if (exhaustive) {
        json["preemptions"] = options.preemptions == UINT32_MAX ? nlohmann::json(nullptr) : nlohmann::json(options.preemptions);
        json["reduction"] = reduces(options);
        json["redundant"] = report.redundant;
    }
    if (options.strategy == Strategy::pct) {
        json["depth"] = options.depth;
    }
    json["first_seed"] = options.seed;
    json["runs"] = report.runs;
    json["complete"] = report.complete;
    json["verdict"] = exhaustive ? report.verdict
                                 : with_commas(report.runs) + " runs, " + std::to_string(report.outcomes.size()) +
                                       " distinct outcomes";
    json["seconds"] = report.seconds;
    nlohmann::json outcomes = nlohmann::json::array();
    for (const Outcome &outcome : report.outcomes) {
        // "stdout" and "stderr" are the raw text of the first run, while "differs" is worked out
        // on the text as compared, so with --ignore it can show "…" where the raw text has the
        // real characters.
        outcomes.push_back({{"runs", outcome.runs},
                            {"seed", outcome.first_run},
                            {"schedule", outcome.schedule},
                            {"end", outcome.words},
                            {"stdout", outcome.raw_out},
                            {"stderr", outcome.raw_err},
                            {"differs", difference(outcome, report.outcomes.front(), options.by)},
                            {"replay", replay_command(options, exhaustive ? outcome.schedule
                                                                          : std::to_string(outcome.first_run))}});
    }
    json["outcomes"] = outcomes;
    if (report.broken) {
        const Broken &broken = *report.broken;
        json["broken"] = {{"seed", broken.seed},
                          {"schedule", broken.schedule},
                          {"end", broken.words.empty() ? end_words(broken.run) : broken.words},
                          {"stdout", broken.run.out},
                          {"stderr", broken.run.err},
                          {"why", broken.why},
                          {"replay", replay_command(options, exhaustive ? broken.schedule : std::to_string(broken.seed))}};
    } else {
        // The key is present even when nothing broke, so a reader can test it for null.
        json["broken"] = nullptr;
    }
    std::ofstream file(path);
    // A program may write bytes that are not UTF-8, on which dump would throw by default; with
    // `replace` they become the replacement character, and the file is still written.
    file << json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    // Covers a path that could not be opened as well, since writing to a failed stream does
    // nothing and leaves it failed.
    if (!file) {
        fail(status::usage, "cannot write " + path);
    }
}

} // namespace explore

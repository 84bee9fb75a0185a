/*
 * Turns the command line into a checked Options value, or ends the process. parse_options walks
 * the arguments once, from the left, and stops at the first one that is not an option; that one
 * and the rest become the command to run. Numbers and patterns are checked as they are read, and a
 * bad one goes to usage_error, which does not return. So a caller that gets an Options back has a
 * command of at least one word, which main relies on when it reads command[0].
 */
#include "explore_options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>

namespace explore {

namespace {

constexpr const char *usage_text =
    "usage: explore [--runs N] [--seed S] [--strategy random|pct|exhaustive] [--depth D] [--jobs J]\n"
    "               [--preemptions K] [--no-reduction] [--spurious-wakeups N]\n"
    "               [--expect REGEX] [--expect-status N] [-o PREFIX] [--stuck-after SECONDS]\n"
    "               [--by output|lines|last-line] [--ignore REGEX] [--rows N] [--max-steps N] [--no-spurious] [--quiet]\n"
    "               PROGRAM [ARGS...]\n"
    "       explore --replay SEED|SCHEDULE [--strategy random|pct] [--depth D] [-o PREFIX] PROGRAM [ARGS...]\n"
    "\n"
    "Runs PROGRAM under a scheduler that lets one of its threads run at a time and chooses, at each\n"
    "call that can make a thread wait or that others see, which goes on; prints the table of its\n"
    "distinct outcomes (output and end), most frequent first, with the first seed that gave each.\n"
    "--replay runs one of them again, checks that it is the same run, and draws it as timeline does\n"
    "(PREFIX.json, PREFIX.svg, PREFIX.html; PREFIX defaults to the program's name).\n";

// Being noreturn lets the readers below go straight on to their return after calling it: no value
// that failed a check gets past it.
[[noreturn]] void usage_error(const std::string &what) {
    std::fprintf(stderr, "explore: %s\n%s", what.c_str(), usage_text);
    std::exit(status::usage);
}

// strtoull sets errno when the number overflows but does not clear it on success, so it is zeroed
// first or a stale error would refuse a good number. No digits leave end at text, and "10x" leaves
// it at the x. "-1" needs its own test, since strtoull would accept it and wrap it to the largest
// value.
std::uint64_t whole_number(const std::string &option, const char *text, std::uint64_t least) {
    char *end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || value < least) {
        usage_error(option + " takes a whole number of at least " + std::to_string(least) + ", not '" + text + "'");
    }
    return value;
}

// The test is written as !(value > 0) so that "nan", which strtod reads as a number, is refused
// too: every comparison with it is false. The upper limit also keeps out "inf".
double seconds(const std::string &option, const char *text) {
    char *end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(value > 0) || value > 1e6) {
        usage_error(option + " takes a number of seconds above 0, not '" + text + "'");
    }
    return value;
}

} // namespace

[[noreturn]] void fail(int code, const std::string &what) {
    std::fprintf(stderr, "explore: %s\n", what.c_str());
    std::exit(code);
}

Options parse_options(int argc, char **argv) {
    Options options;
    int i = 1;
    // Moves i on to the option's value and returns it, so that the loop's own ++i then steps past
    // it: with "--runs 5" at positions 1 and 2, the next argument read is at 3. The value is taken
    // as it stands, even when it begins with a dash.
    const auto value = [&](const std::string &option) -> const char * {
        if (i + 1 >= argc) {
            usage_error(option + " needs a value");
        }
        return argv[++i];
    };
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage_text, stdout);
            std::exit(status::ok);
        } else if (arg == "--runs") {
            options.runs = whole_number(arg, value(arg), 1);
            // Kept apart from the number, since a given 1000 looks the same as the default; the
            // end of this function needs to tell them apart.
            options.runs_given = true;
        } else if (arg == "--seed") {
            options.seed = whole_number(arg, value(arg), 0);
        } else if (arg == "--strategy") {
            const std::string name = value(arg);
            if (name == "random") {
                options.strategy = Strategy::random;
            } else if (name == "pct") {
                options.strategy = Strategy::pct;
            } else if (name == "exhaustive") {
                options.strategy = Strategy::exhaustive;
            } else {
                usage_error("--strategy is random, pct or exhaustive, not '" + name + "'");
            }
        } else if (arg == "--depth") {
            options.depth = static_cast<std::uint32_t>(whole_number(arg, value(arg), 1));
        } else if (arg == "--jobs" || arg == "-j") {
            options.jobs = static_cast<unsigned>(whole_number(arg, value(arg), 1));
        } else if (arg == "--expect") {
            options.expect = value(arg);
            try {
                // Compiled only to find a malformed pattern before anything runs. The flags are
                // those explore_runs uses when it compiles the text again, so what passes here
                // compiles there.
                std::regex check(*options.expect, std::regex::ECMAScript | std::regex::multiline);
            } catch (const std::regex_error &) {
                usage_error("--expect takes a regular expression, not '" + *options.expect + "'");
            }
        } else if (arg == "--expect-status") {
            options.expect_status = static_cast<int>(whole_number(arg, value(arg), 0));
        } else if (arg == "-o") {
            options.prefix = value(arg);
        } else if (arg == "--replay") {
            options.replay = value(arg);
        } else if (arg == "--stuck-after") {
            options.stuck_after = seconds(arg, value(arg));
        } else if (arg == "--max-steps") {
            options.max_steps = whole_number(arg, value(arg), 1);
        } else if (arg == "--by") {
            const std::string name = value(arg);
            if (name == "output") {
                options.by = By::output;
            } else if (name == "lines") {
                options.by = By::lines;
            } else if (name == "last-line") {
                options.by = By::last_line;
            } else {
                usage_error("--by is output, lines or last-line, not '" + name + "'");
            }
        } else if (arg == "--ignore") {
            options.ignore = value(arg);
            try {
                std::regex check(options.ignore);
            } catch (const std::regex_error &) {
                usage_error("--ignore takes a regular expression, not '" + options.ignore + "'");
            }
        } else if (arg == "--rows") {
            options.rows = static_cast<std::size_t>(whole_number(arg, value(arg), 1));
        } else if (arg == "--preemptions") {
            options.preemptions = static_cast<std::uint32_t>(whole_number(arg, value(arg), 0));
        } else if (arg == "--spurious-wakeups") {
            options.spurious_wakeups = static_cast<std::uint32_t>(whole_number(arg, value(arg), 0));
        } else if (arg == "--no-reduction") {
            options.reduce = false;
        } else if (arg == "--no-spurious") {
            options.spurious = false;
        } else if (arg == "--quiet" || arg == "-q") {
            options.quiet = true;
        } else if (arg == "--") {
            // The break skips the loop's increment, so the "--" itself is stepped over here; what
            // follows is the command even if it begins with a dash.
            ++i;
            break;
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A lone "-" is too short to count as an option and falls through to the branch below,
            // as the program's name.
            usage_error("unknown option " + arg);
        } else {
            // Stopping at the first plain word leaves the program its own options: in "explore
            // --runs 5 prog --seed 3", the --seed 3 goes to prog.
            break;
        }
    }
    for (; i < argc; ++i) {
        options.command.emplace_back(argv[i]);
    }
    if (options.command.empty()) {
        usage_error("no program to explore");
    }
    // Waits until all options are read, since --strategy and --runs may come in either order:
    // "--runs 50 --strategy exhaustive" keeps 50, and without --runs the search gets
    // exhaustive_runs.
    if (options.strategy == Strategy::exhaustive && !options.runs_given) {
        options.runs = exhaustive_runs;
    }
    return options;
}

} // namespace explore

// The command line (options.h).
#include "options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace timeline {

namespace {

// The caller picks the stream: --help sends this to standard output and exits with 0, while
// usage_error() sends it to standard error and exits with status::usage.
void usage(FILE *to) {
    std::fprintf(to,
                 "usage: timeline [-o PREFIX] [--text] [--quiet] [--timeout SECONDS] PROGRAM [ARGS...]\n"
                 "       timeline render [-o PREFIX] [--text] [--quiet] TRACE.json\n"
                 "       timeline compare [-o PREFIX] [--quiet] A.json B.json\n"
                 "Runs PROGRAM and records what each of its threads does: pauses; waits for mutexes,\n"
                 "read-write and spin locks, semaphores, conditions, barriers, futexes, joins and\n"
                 "child processes; the locks it holds; and the lines it writes to standard output.\n"
                 "Writes the trace PREFIX.json (a Chrome trace), the picture PREFIX.svg\n"
                 "and PREFIX.html, a page to explore the run in a browser; PREFIX defaults to\n"
                 "PROGRAM's name, in the current directory.\n"
                 "  -o PREFIX   where to write them: x, x.json, x.svg and x.html all write x.json,\n"
                 "              x.svg and x.html; a directory (dir/) writes dir/PROGRAM.json,\n"
                 "              dir/PROGRAM.svg and dir/PROGRAM.html\n"
                 "  --text      also draw the run on standard error, after it ends\n"
                 "  --quiet     do not say on standard error which files were written\n"
                 "  --timeout SECONDS\n"
                 "              end PROGRAM if it still runs after SECONDS (SIGTERM, then SIGKILL\n"
                 "              2 s later), keep its trace and exit with 124\n"
                 "Exits with PROGRAM's exit status, or 128 + the signal that killed it.\n"
                 "timeline render draws PREFIX.svg and PREFIX.html again from a trace that timeline\n"
                 "wrote, without running anything; PREFIX defaults to TRACE.json's path without\n"
                 ".json, and -o, --text and --quiet mean what they mean above.\n"
                 "timeline compare draws two traces that timeline wrote on one page, PREFIX.html,\n"
                 "each from its own start on one time axis, the lanes of the same name one above\n"
                 "the other; PREFIX defaults to A-vs-B beside A.json, and -o and --quiet mean what\n"
                 "they mean above. To run a program named render or compare, write its path\n"
                 "(./render) or put -- before it.\n");
}

// Never returns, so the parser needs no error path after a call. Without `what` only the usage
// text is printed.
[[noreturn]] void usage_error(const char *what = nullptr, const std::string &arg = {}) {
    if (what != nullptr) {
        std::fprintf(stderr, "timeline: %s%s\n", what, arg.c_str());
    }
    usage(stderr);
    std::exit(status::usage);
}

// The prefix that -o names: "x.json", "x.svg" and "x.html" stand for "x"; a directory, or a path
// that ends in '/', for `name` inside it. Such a directory is made if it is not there (its parent
// must be); if it cannot be, writing the first file says why.
std::string prefix_of(std::string output, const std::string &name) {
    // Only a trailing slash asks for a directory to be made: "out/" creates it, while "out" that
    // names nothing stays a plain file prefix.
    if (output.ends_with('/') && !is_directory(output)) {
        mkdir(output.c_str(), 0777);
    }
    // Tested before the extensions are, so an existing directory called "x.svg" is entered and not
    // cut to "x".
    if (output.ends_with('/') || is_directory(output)) {
        return output + (output.ends_with('/') ? "" : "/") + name;
    }
    for (const std::string extension : {".json", ".svg", ".html"}) {
        // The size test comes first because it keeps the index below from wrapping round.
        // Requiring a character other than '/' before the extension leaves ".json" and "dir/.json"
        // whole, since dropping it would leave no file name.
        if (output.size() > extension.size() && output.ends_with(extension) &&
            output[output.size() - extension.size() - 1] != '/') {
            output.resize(output.size() - extension.size());
            // One extension at most is dropped: "x.svg.json" becomes "x.svg", where going on to
            // the next extension would make it "x".
            break;
        }
    }
    return output;
}

} // namespace

// The first word picks the mode, the loop takes options up to the first word that is not one, and
// what remains is gathered in options.command. render and compare then move those words into trace
// and against, leaving command empty. A wrong command line ends the process here, so a returned
// Options has the operands its mode needs and a prefix worked out.
Options parse_options(int argc, char **argv) {
    Options options;
    int i = 1;
    // Only the first word: `timeline -- render` and `timeline ./render` run a program of that name.
    if (i < argc && std::strcmp(argv[i], "render") == 0) {
        options.render = true;
        ++i;
    } else if (i < argc && std::strcmp(argv[i], "compare") == 0) {
        options.compare = true;
        ++i;
    }
    const bool redraw = options.render || options.compare;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "-o" || arg == "--output") {
            if (i + 1 == argc) {
                usage_error();
            }
            // Takes the next word whatever it looks like, even one that begins with '-'. A later
            // -o replaces an earlier one.
            options.prefix = argv[++i];
        } else if (arg == "--timeout" && !redraw) {
            char *end = nullptr;
            const double seconds = i + 1 < argc ? std::strtod(argv[i + 1], &end) : 0;
            // The missing value is tested first, as `end` is still null then and must not be
            // dereferenced. "5s" fails because `end` stops at the 's'. Writing !(seconds > 0)
            // refuses NaN along with zero and negatives, and the upper bound refuses infinity.
            if (i + 1 == argc || end == argv[i + 1] || *end != '\0' || !(seconds > 0) || seconds > 1e8) {
                usage_error("--timeout needs a number of seconds above 0");
            }
            options.timeout = seconds;
            ++i;
        } else if (arg == "--text" && !options.compare) {
            options.text = true;
        } else if (arg == "-q" || arg == "--quiet") {
            options.quiet = true;
        } else if (arg == "-h" || arg == "--help") {
            usage(stdout);
            std::exit(0);
        } else if (arg.size() > 1 && arg[0] == '-') {
            usage_error(options.render    ? "unknown option of render: "
                        : options.compare ? "unknown option of compare: "
                                          : "unknown option ",
                        arg);
        } else {
            // Options after the first operand belong to the program: in `timeline ls --text`,
            // --text goes to ls. After render's trace, such a word counts as a second trace and is
            // refused.
            break;
        }
    }
    for (; i < argc; ++i) {
        options.command.emplace_back(argv[i]);
    }
    if (options.render) {
        if (options.command.size() != 1) {
            usage_error(options.command.empty() ? "render needs a trace" : "render reads one trace");
        }
        options.trace = options.command.front();
        options.command.clear();
        const std::string name = without_json(options.trace);
        // By default the pictures go beside the trace: "runs/a.json" gives "runs/a". With -o only
        // the base name is carried over, so "-o out/" gives "out/a".
        options.prefix = options.prefix.empty() ? name : prefix_of(options.prefix, base_name(name));
        return options;
    }
    if (options.compare) {
        if (options.command.size() != 2) {
            usage_error("compare reads two traces");
        }
        options.trace = options.command[0];
        options.against = options.command[1];
        options.command.clear();
        // Beside A: "dir/a.json" against "b.json" is "dir/a-vs-b".
        const std::string name = without_json(options.trace) + "-vs-" + base_name(without_json(options.against));
        options.prefix = options.prefix.empty() ? name : prefix_of(options.prefix, base_name(name));
        return options;
    }
    if (options.command.empty()) {
        usage_error();
    }
    // The default does not pass through prefix_of(): "./bin/app" gives "app" even if a directory
    // of that name is here.
    options.prefix = options.prefix.empty() ? base_name(options.command[0]) : prefix_of(options.prefix, base_name(options.command[0]));
    return options;
}

const char *command_name = "timeline";

// An `error` of 0 means there is no system error to describe. std::exit does not destroy the
// locals of the calling functions, so cleanup must come before the call, as run_and_draw() does
// with outputs.remove().
[[noreturn]] void fail(int status, const std::string &what, int error) {
    if (error != 0) {
        std::fprintf(stderr, "%s: %s: %s\n", command_name, what.c_str(), std::strerror(error));
    } else {
        std::fprintf(stderr, "%s: %s\n", command_name, what.c_str());
    }
    std::exit(status);
}

std::string base_name(const std::string &path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The length is tested on the base name, so "dir/.json" is kept whole while "dir/a.json" becomes
// "dir/a".
std::string without_json(const std::string &path) {
    const std::string base = base_name(path);
    return base.size() > 5 && base.ends_with(".json") ? path.substr(0, path.size() - 5) : path;
}

// stat() follows symbolic links, so a link to a directory counts as one. A path that is missing or
// cannot be examined gives false.
bool is_directory(const std::string &path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

} // namespace timeline

// How timeline is called: its three commands (run a program; redraw a saved trace; draw two saved
// traces on one page), their options, and the statuses it ends with.
#pragma once

#include <string>
#include <vector>

namespace timeline {

// timeline's own ends; a traced program's status is passed on as it is.
namespace status {
constexpr int usage = 2;
constexpr int timed_out = 124;  // --timeout ended the program, as timeout(1) says it
constexpr int failed = 125;     // the program not run, or its trace not written or read
constexpr int cannot_run = 126;
constexpr int not_found = 127;
} // namespace status

struct Options {
    bool render = false;  // `timeline render TRACE.json`: redraw, run nothing
    bool compare = false; // `timeline compare A.json B.json`: two runs on one page
    std::string prefix;   // the outputs' path without their extensions
    bool text = false;
    bool quiet = false;
    double timeout = 0;   // seconds; 0 for none
    std::vector<std::string> command; // the program and its arguments
    std::string trace;    // the trace that render reads, or compare's first
    std::string against;  // compare's second trace
};

// Reads the command line. --help prints the usage and exits with 0; a wrong command line prints
// it on standard error and exits with status::usage.
Options parse_options(int argc, char **argv);

// Says "timeline: WHAT" (": the error's words" after it, when `error` is set) on standard error
// and exits with `status`.
[[noreturn]] void fail(int status, const std::string &what, int error = 0);
// The name fail() says first: "timeline", or the command that uses timeline's parts.
extern const char *command_name;

std::string base_name(const std::string &path);
// A trace's path without its ".json": where render writes by default, and, without its directory,
// the name of the files it writes into a directory that -o names, and a run's name in compare.
std::string without_json(const std::string &path);
bool is_directory(const std::string &path);

} // namespace timeline

/*
 * Launches the explore binary as a child process and turns what it leaves behind into values a
 * test can check. explore() and replay() share one path: take a fresh prefix, build the argument
 * list around it, run, read PREFIX.json, delete the files. A failure is reported through the
 * returned values, not by a test assertion: JSON that is absent or malformed comes back as a value
 * for which is_object() is false.
 */
#include "explore_run.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <unistd.h>

namespace {

// A prefix no other test process or call uses: the tests of one binary run as separate processes.
std::string fresh_prefix() {
    // The process id keeps processes apart, the counter the calls within one: run123_0, then
    // run123_1.
    static std::atomic<int> made{0};
    const std::filesystem::path folder = std::filesystem::path(SCRATCH_DIR);
    std::filesystem::create_directories(folder);
    return (folder / ("run" + std::to_string(getpid()) + "_" + std::to_string(made++))).string();
}

void remove_outputs(const std::string &prefix) {
    // remove() returns false for a file that is not there, so it does not matter which of the
    // three were written.
    for (const char *suffix : {".json", ".svg", ".html"}) {
        std::filesystem::remove(prefix + suffix);
    }
}

nlohmann::json read_json(const std::string &path) {
    std::ifstream file(path);
    if (!file) {
        return nullptr;
    }
    // With exceptions off, malformed text gives a discarded value instead of a throw.
    return nlohmann::json::parse(file, nullptr, false);
}

} // namespace

std::string program(const std::string &name) {
    return std::string(PROGRAM_DIR) + "/" + name;
}

Explored explore(const std::vector<std::string> &args, std::chrono::seconds limit) {
    const std::string prefix = fresh_prefix();
    RunOptions options{.args = {"--quiet", "-o", prefix}, .limit = limit};
    options.args.insert(options.args.end(), args.begin(), args.end());
    // Braced initialisers are evaluated left to right, so the program has finished before its JSON
    // is read.
    Explored explored{run_program(program("explore"), options), read_json(prefix + ".json")};
    remove_outputs(prefix);
    return explored;
}

ProgramRun replay(const std::string &seed_or_schedule, const std::vector<std::string> &options,
                  const std::vector<std::string> &command, nlohmann::json *trace) {
    const std::string prefix = fresh_prefix();
    RunOptions run{.args = {"--replay", seed_or_schedule, "--quiet", "-o", prefix}, .limit = std::chrono::seconds(60)};
    run.args.insert(run.args.end(), options.begin(), options.end());
    run.args.insert(run.args.end(), command.begin(), command.end());
    ProgramRun result = run_program(program("explore"), run);
    // This must come before remove_outputs(), which deletes the file.
    if (trace != nullptr) {
        *trace = read_json(prefix + ".json");
    }
    remove_outputs(prefix);
    return result;
}

std::vector<std::string> outcome_stdouts(const nlohmann::json &table) {
    std::vector<std::string> found;
    if (table.is_object() && table.contains("outcomes")) {
        for (const auto &outcome : table["outcomes"]) {
            found.push_back(outcome["stdout"].get<std::string>());
        }
    }
    return found;
}

std::vector<std::string> captures(const std::string &text, const std::string &pattern) {
    const std::regex expression(pattern);
    std::vector<std::string> found;
    std::istringstream lines(text);
    // Matching line by line lets "^" and "$" in a pattern mean a line's ends. A line adds at most
    // one capture, from its first match.
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, expression)) {
            found.push_back(match[1].str());
        }
    }
    return found;
}

std::string described(const std::vector<std::string> &args, const ProgramRun &run) {
    std::string said = "explore";
    for (const std::string &arg : args) {
        said += " " + arg;
    }
    said += "\nexit " + std::to_string(run.status) + (run.timed_out ? " (timed out)" : "") + ", signal " +
            std::to_string(run.signal) + "\nstdout:\n" + run.out + "stderr:\n" + run.err;
    return said;
}

// timeline: runs a program and draws what each of its threads did.
//
//   timeline [-o PREFIX] [--text] [--quiet] [--timeout SECONDS] PROGRAM [ARGS...]
//   timeline render [-o PREFIX] [--text] [--quiet] TRACE.json
//   timeline compare [-o PREFIX] [--quiet] A.json B.json
//
// The program runs with timeline's standard input, output and error, untouched. The recorder
// library, loaded into it with LD_PRELOAD, notes every thread's pauses, waits, locks and output
// lines in memory that timeline shares with it; once the program has ended, however it ended,
// timeline works out the run's model from it once (analysis.h) and writes PREFIX.json (Chrome
// Trace Event Format, for Perfetto or chrome://tracing), PREFIX.svg and the page to explore it,
// PREFIX.html; with --text it also draws the run on standard error. It says on standard error what
// the trace cannot show, and what it wrote (unless --quiet), and exits with the program's exit
// status, or 128 + the number of the signal that killed it, as a shell reports it.
//
// With --timeout, a program still running after SECONDS is sent SIGTERM, and SIGKILL if it has not
// ended a short while later; its trace is kept, and timeline exits with 124, as timeout(1) does.
// The program dies with timeline: if timeline is killed, the program is too.
//
// PREFIX may end in .json, .svg or .html, which is dropped; a PREFIX that ends in '/' (made if need
// be) or names a directory puts the three files in that directory, named after the program.
//
// `timeline render` reads a trace that timeline wrote (trace_json.h, the one place a trace is read
// back) and draws PREFIX.svg and PREFIX.html again, and the text view with --text, running nothing;
// PREFIX defaults to the trace's path without ".json".
//
// `timeline compare` reads two such traces and writes one page, PREFIX.html, that draws both runs
// on one time axis, each from its own start, the lanes of the same name one above the other;
// PREFIX defaults to "A-vs-B" beside A.json.
//
// timeline's own failures end it with 125 (the program not run, or its trace not written or not
// read), 126 (the program could not be started) or 127 (not found), and a line on standard error;
// a wrong command line ends it with 2.
#include "analysis.h"
#include "launch.h"
#include "options.h"
#include "outputs.h"
#include "render.h"
#include "trace_events.h"
#include "trace_json.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>

namespace {

using namespace timeline;

std::string read_file(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail(status::failed, "cannot read " + path, errno);
    }
    std::string text;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            fail(status::failed, "cannot read " + path, errno); // a directory, for one
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return text;
}

// The run that a saved trace holds. Anything that parses as a Chrome trace is drawn, whatever it
// lacks (read_trace takes what is missing as absent); what is not even that is refused.
Run load_trace(const std::string &path) {
    nlohmann::json trace;
    try {
        trace = nlohmann::json::parse(read_file(path));
    } catch (const nlohmann::json::parse_error &error) {
        fail(status::failed, path + " is not JSON (at byte " + std::to_string(error.byte) + ")");
    }
    const bool events = trace.is_array() || (trace.is_object() && trace.contains(chrome::trace_events) &&
                                             trace[chrome::trace_events].is_array());
    if (!events) {
        fail(status::failed, path + " is not a trace: it has no " + chrome::trace_events);
    }
    return read_trace(trace);
}

int render(const Options &options) {
    const Run run = load_trace(options.trace);
    Outputs outputs(options.prefix, false);
    outputs.write(run, options);
    return 0;
}

// The page of two runs, written once both traces have been read: a trace that cannot be read
// leaves no page behind.
int compare(const Options &options) {
    const Run a = load_trace(options.trace);
    const Run b = load_trace(options.against);
    const std::string page = render_compare_page(a, base_name(without_json(options.trace)), b,
                                                 base_name(without_json(options.against)));
    const std::string path = options.prefix + ".html";
    FILE *file = std::fopen(path.c_str(), "we");
    if (file == nullptr) {
        fail(status::failed, "cannot write " + path, errno);
    }
    const bool written = std::fwrite(page.data(), 1, page.size(), file) == page.size();
    if (std::fclose(file) != 0 || !written) {
        fail(status::failed, "cannot write " + path, errno != 0 ? errno : EIO);
    }
    if (!options.quiet) {
        std::fprintf(stderr, "timeline: wrote %s\n", path.c_str());
    }
    return 0;
}

int run_and_draw(const Options &options) {
    // execvpe would say "Permission denied" of a directory; a shell says what is wrong.
    if (options.command[0].find('/') != std::string::npos && is_directory(options.command[0])) {
        fail(status::cannot_run, "cannot run " + options.command[0], EISDIR);
    }
    const std::string recorder = find_recorder();
    Outputs outputs(options.prefix, true);
    const SharedMemory shared = create_shared_memory();
    const Traced traced = run_traced(options.command, options.timeout, recorder, shared);
    if (traced.exec_error != 0) {
        outputs.remove();
        fail(traced.exec_error == ENOENT ? status::not_found : status::cannot_run, "cannot run " + options.command[0],
             traced.exec_error);
    }
    const Run run = analyse(shared.memory, shared.size, traced.summary, &traced.cpu);
    release(shared);
    // What the trace cannot show, and why, is in it; said here too, as the run ends.
    for (const std::string &notice : run.notices) {
        std::fprintf(stderr, "timeline: %s\n", notice.c_str());
    }
    outputs.write(run, options);
    return exit_status(traced.summary);
}

} // namespace

int main(int argc, char **argv) {
    const Options options = parse_options(argc, argv);
    if (options.compare) {
        return compare(options);
    }
    return options.render ? render(options) : run_and_draw(options);
}

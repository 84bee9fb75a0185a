// timeline: runs a program and draws what each of its threads did.
//
//   timeline [-o PREFIX] [--text] [--quiet] [--timeout SECONDS] PROGRAM [ARGS...]
//
// The program runs with timeline's standard input, output and error, untouched. The recorder
// library, loaded into it with LD_PRELOAD, notes every thread's pauses, waits, locks and output
// lines in memory that timeline shares with it; once the program has ended, however it ended,
// timeline writes PREFIX.json (Chrome Trace Event Format, for Perfetto or chrome://tracing) and
// PREFIX.svg, and the page to explore it, PREFIX.html; with --text it also draws the run on standard error, says on standard error what it
// wrote (unless --quiet), and exits with the program's exit status, or 128 + the number of the
// signal that killed it, as a shell reports it.
//
// With --timeout, a program still running after SECONDS is sent SIGTERM, and SIGKILL if it has not
// ended a short while later; its trace is kept, and timeline exits with 124, as timeout(1) does.
// The program dies with timeline: if timeline is killed, the program is too.
//
// PREFIX may end in .json, .svg or .html, which is dropped; a PREFIX that ends in '/' (made if need
// be) or names a directory puts the three files in that directory, named after the program.
//
// timeline's own failures end it with 125 (the program not run, or its trace not written), 126
// (the program could not be started) or 127 (not found), and a line on standard error.
#include "cpu_samples.h"
#include "render.h"
#include "trace.h"
#include "trace_buffer.h"
#include "traced_environment.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

namespace tb = trace_buffer;

constexpr int status_failed = 125;
constexpr int status_cannot_run = 126;
constexpr int status_not_found = 127;
constexpr int status_usage = 2;
constexpr int status_timed_out = 124;
constexpr double grace_seconds = 2; // between SIGTERM and SIGKILL when the time is up
constexpr const char *recorder_name = "libtimeline_recorder.so";

void usage(FILE *to) {
    std::fprintf(to,
                 "usage: timeline [-o PREFIX] [--text] [--quiet] [--timeout SECONDS] PROGRAM [ARGS...]\n"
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
                 "Exits with PROGRAM's exit status, or 128 + the signal that killed it.\n");
}

[[noreturn]] void fail(int status, const std::string &what, int error = 0) {
    if (error != 0) {
        std::fprintf(stderr, "timeline: %s: %s\n", what.c_str(), std::strerror(error));
    } else {
        std::fprintf(stderr, "timeline: %s\n", what.c_str());
    }
    std::exit(status);
}

std::uint64_t monotonic_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000U + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::string base_name(const std::string &path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string own_directory() {
    std::string path(4096, '\0');
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) {
        fail(status_failed, "cannot find where timeline is installed", errno);
    }
    path.resize(static_cast<std::size_t>(length));
    return path.substr(0, path.find_last_of('/'));
}

std::string find_recorder() {
    const std::string directory = own_directory();
    for (const std::string &candidate :
         {directory + "/" + recorder_name, directory + "/../lib/" + recorder_name}) {
        if (access(candidate.c_str(), R_OK) == 0) {
            // LD_PRELOAD separates its entries by spaces and colons.
            if (candidate.find_first_of(" :") != std::string::npos) {
                fail(status_failed, "the recorder's path contains a space or a colon: " + candidate);
            }
            return candidate;
        }
    }
    fail(status_failed, std::string("cannot find ") + recorder_name + " beside timeline in " + directory);
}

struct Options {
    std::string prefix;
    bool text = false;
    bool quiet = false;
    double timeout = 0; // seconds; 0 for none
    std::vector<std::string> command;
};

bool is_directory(const std::string &path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The prefix that -o names: "x.json", "x.svg" and "x.html" stand for "x"; a directory, or a path that ends
// in '/', for the program's name inside it. Such a directory is made if it is not there (its
// parent must be); if it cannot be, writing the trace says why.
std::string prefix_of(std::string output, const std::string &program) {
    if (output.ends_with('/') && !is_directory(output)) {
        mkdir(output.c_str(), 0777);
    }
    if (output.ends_with('/') || is_directory(output)) {
        return output + (output.ends_with('/') ? "" : "/") + base_name(program);
    }
    for (const std::string extension : {".json", ".svg", ".html"}) {
        if (output.size() > extension.size() && output.ends_with(extension) &&
            output[output.size() - extension.size() - 1] != '/') {
            output.resize(output.size() - extension.size());
            break;
        }
    }
    return output;
}

Options parse(int argc, char **argv) {
    Options options;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "-o" || arg == "--output") {
            if (i + 1 == argc) {
                usage(stderr);
                std::exit(status_usage);
            }
            options.prefix = argv[++i];
        } else if (arg == "--timeout") {
            char *end = nullptr;
            const double seconds = i + 1 < argc ? std::strtod(argv[i + 1], &end) : 0;
            if (i + 1 == argc || end == argv[i + 1] || *end != '\0' || !(seconds > 0) || seconds > 1e8) {
                std::fprintf(stderr, "timeline: --timeout needs a number of seconds above 0\n");
                usage(stderr);
                std::exit(status_usage);
            }
            options.timeout = seconds;
            ++i;
        } else if (arg == "--text") {
            options.text = true;
        } else if (arg == "-q" || arg == "--quiet") {
            options.quiet = true;
        } else if (arg == "-h" || arg == "--help") {
            usage(stdout);
            std::exit(0);
        } else if (arg.size() > 1 && arg[0] == '-') {
            std::fprintf(stderr, "timeline: unknown option %s\n", arg.c_str());
            usage(stderr);
            std::exit(status_usage);
        } else {
            break;
        }
    }
    for (; i < argc; ++i) {
        options.command.emplace_back(argv[i]);
    }
    if (options.command.empty()) {
        usage(stderr);
        std::exit(status_usage);
    }
    options.prefix = options.prefix.empty() ? base_name(options.command[0]) : prefix_of(options.prefix, options.command[0]);
    return options;
}

std::vector<char *> pointers(std::vector<std::string> &strings) {
    std::vector<char *> result;
    for (auto &s : strings) {
        result.push_back(s.data());
    }
    result.push_back(nullptr);
    return result;
}

// The memory the recorder writes into: a memory file that the program inherits.
struct SharedMemory {
    int fd = -1;
    unsigned char *memory = nullptr;
};

SharedMemory create_shared_memory() {
    SharedMemory shared;
    shared.fd = memfd_create("timeline", MFD_CLOEXEC);
    if (shared.fd < 0) {
        fail(status_failed, "cannot create the memory for the trace", errno);
    }
    if (shared.fd <= STDERR_FILENO) { // started with a standard stream closed: keep clear of them
        const int moved = fcntl(shared.fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        close(shared.fd);
        shared.fd = moved;
    }
    if (shared.fd < 0 || ftruncate(shared.fd, static_cast<off_t>(tb::Layout::size)) != 0) {
        fail(status_failed, "cannot create the memory for the trace", errno);
    }
    // Allocated now, so that the program's first write to each page costs no allocation.
    if (fallocate(shared.fd, 0, 0, static_cast<off_t>(tb::Layout::size)) != 0) {
        fail(status_failed, "cannot create the memory for the trace", errno);
    }
    void *memory = mmap(nullptr, tb::Layout::size, PROT_READ | PROT_WRITE, MAP_SHARED, shared.fd, 0);
    if (memory == MAP_FAILED) {
        fail(status_failed, "cannot map the memory for the trace", errno);
    }
    shared.memory = static_cast<unsigned char *>(memory);
    tb::Header header{};
    std::memcpy(header.magic, tb::magic, sizeof tb::magic);
    header.event_capacity = tb::event_capacity;
    header.thread_capacity = tb::thread_capacity;
    header.text_capacity = tb::text_capacity;
    std::memcpy(shared.memory, &header, sizeof header);
    return shared;
}

int open_output(const std::string &path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        fail(status_failed, "cannot write " + path, errno);
    }
    return fd;
}

void write_all(int fd, const std::string &data, const std::string &path) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            fail(status_failed, "cannot write " + path, n < 0 ? errno : EIO);
        }
        done += static_cast<std::size_t>(n);
    }
    if (close(fd) != 0) {
        fail(status_failed, "cannot write " + path, errno);
    }
}

// One event a line: as compact as one line, and still readable.
std::string json_text(const nlohmann::json &trace) {
    constexpr auto replace = nlohmann::json::error_handler_t::replace;
    std::string out = "{\"traceEvents\": [\n";
    const auto &events = trace.at("traceEvents");
    for (std::size_t i = 0; i < events.size(); ++i) {
        out += events[i].dump(-1, ' ', false, replace);
        out += i + 1 < events.size() ? ",\n" : "\n";
    }
    out += "],\n\"displayTimeUnit\": " + trace.at("displayTimeUnit").dump(-1, ' ', false, replace);
    out += ",\n\"otherData\": " + trace.at("otherData").dump(-1, ' ', false, replace) + "}\n";
    return out;
}

int terminal_width() {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    if (const char *columns = std::getenv("COLUMNS")) {
        const int width = std::atoi(columns);
        if (width > 0) {
            return width;
        }
    }
    return 80;
}

// While the program runs, a signal that the terminal sends to it (Ctrl-C, Ctrl-\) must not end
// timeline before it has written the trace; one sent to timeline alone is passed on to it.
volatile sig_atomic_t program_pid = 0;

void pass_on(int signal) {
    if (program_pid > 0) {
        kill(program_pid, signal);
    }
}

// --timeout: the timer's first expiry asks the program to end, the next one ends it.
volatile sig_atomic_t timed_out = 0;

void arm_timer(double seconds) {
    itimerval timer{};
    timer.it_value.tv_sec = static_cast<time_t>(seconds);
    timer.it_value.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(timer.it_value.tv_sec)) * 1e6);
    if (timer.it_value.tv_sec == 0 && timer.it_value.tv_usec == 0) {
        timer.it_value.tv_usec = 1;
    }
    setitimer(ITIMER_REAL, &timer, nullptr);
}

void time_up(int) {
    if (program_pid <= 0) {
        return;
    }
    const int saved = errno;
    if (!timed_out) {
        timed_out = 1;
        kill(program_pid, SIGTERM);
        arm_timer(grace_seconds);
    } else {
        kill(program_pid, SIGKILL);
    }
    errno = saved;
}

void start_timeout(double seconds) {
    struct sigaction action {};
    action.sa_handler = time_up;
    sigemptyset(&action.sa_mask);
    // Not SA_RESTART: the signal ends the wait for the program with EINTR, and the wait goes on in
    // a loop. ThreadSanitizer delays a handler until its program leaves the call it is blocked in,
    // so a waitpid that the kernel restarted would keep the handler from ever running.
    action.sa_flags = 0;
    sigaction(SIGALRM, &action, nullptr);
    arm_timer(seconds);
}

void stop_timeout() {
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    signal(SIGALRM, SIG_DFL);
}

struct SignalSetting {
    int signal;
    struct sigaction before;
};

std::vector<SignalSetting> guard_signals() {
    std::vector<SignalSetting> settings;
    for (int signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
        SignalSetting setting{signal, {}};
        sigaction(signal, nullptr, &setting.before);
        if (setting.before.sa_handler != SIG_IGN) {
            struct sigaction action {};
            action.sa_handler = signal == SIGINT || signal == SIGQUIT ? SIG_IGN : pass_on;
            sigemptyset(&action.sa_mask);
            action.sa_flags = 0; // no SA_RESTART: see start_timeout
            sigaction(signal, &action, nullptr);
        }
        settings.push_back(setting);
    }
    return settings;
}

void restore_signals(const std::vector<SignalSetting> &settings) {
    for (const auto &setting : settings) {
        sigaction(setting.signal, &setting.before, nullptr);
    }
}

std::string command_line(const std::vector<std::string> &command) {
    std::string line;
    for (const auto &arg : command) {
        if (!line.empty()) {
            line += ' ';
        }
        const bool plain = !arg.empty() && arg.find_first_of(" \t\n'\"\\$`*?[]{}()<>|&;#~") == std::string::npos;
        if (plain) {
            line += arg;
        } else {
            line += '\'';
            for (char c : arg) {
                line += c == '\'' ? std::string("'\\''") : std::string(1, c);
            }
            line += '\'';
        }
    }
    return line;
}

} // namespace

int main(int argc, char **argv) {
    const Options options = parse(argc, argv);
    // execvpe would say "Permission denied" of a directory; a shell says what is wrong.
    if (options.command[0].find('/') != std::string::npos && is_directory(options.command[0])) {
        fail(status_cannot_run, "cannot run " + options.command[0], EISDIR);
    }
    const std::string recorder = find_recorder();
    const std::string json_path = options.prefix + ".json";
    const std::string svg_path = options.prefix + ".svg";
    const std::string html_path = options.prefix + ".html";
    const int json_fd = open_output(json_path);
    const int svg_fd = open_output(svg_path);
    const int html_fd = open_output(html_path);
    const SharedMemory shared = create_shared_memory();

    std::vector<std::string> env_strings = traced_environment(environ, recorder, shared.fd);
    std::vector<std::string> arg_strings = options.command;
    auto envp = pointers(env_strings);
    auto args = pointers(arg_strings);

    // The child reports a failed exec through this pipe; a successful exec closes it.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        fail(status_failed, "cannot start the program", errno);
    }
    const auto signal_settings = guard_signals();
    const pid_t timeline_pid = getpid();
    RunSummary run;
    run.command = command_line(options.command);
    run.name = base_name(options.command[0]);
    run.start = monotonic_now();
    const pid_t pid = fork();
    if (pid < 0) {
        fail(status_failed, "cannot start the program", errno);
    }
    if (pid == 0) {
        // Killed when timeline ends, so that it never lives on unwatched; timeline may already
        // have ended before this took effect.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != timeline_pid) {
            _exit(status_failed);
        }
        restore_signals(signal_settings);
        fcntl(shared.fd, F_SETFD, 0); // the one descriptor the program inherits from timeline
        execvpe(args[0], args.data(), envp.data());
        const int error = errno;
        [[maybe_unused]] const auto written = write(report[1], &error, sizeof error);
        _exit(status_not_found);
    }
    program_pid = pid;
    // Each thread's time on a CPU, sampled from here while the program runs.
    CpuSampler sampler(pid);
    close(report[1]);
    int exec_error = 0;
    ssize_t got;
    do {
        got = read(report[0], &exec_error, sizeof exec_error);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    if (options.timeout > 0 && got != sizeof exec_error) {
        start_timeout(options.timeout);
    }

    int wait_status = 0;
    while (waitpid(pid, &wait_status, 0) < 0) {
        if (errno != EINTR) {
            fail(status_failed, "cannot wait for the program", errno);
        }
    }
    run.end = monotonic_now();
    const CpuSamples cpu_samples = sampler.stop();
    program_pid = 0;
    stop_timeout();
    restore_signals(signal_settings);

    if (got == sizeof exec_error) {
        unlink(json_path.c_str());
        unlink(svg_path.c_str());
        unlink(html_path.c_str());
        fail(exec_error == ENOENT ? status_not_found : status_cannot_run, "cannot run " + options.command[0],
             exec_error);
    }
    run.pid = pid;
    run.exited = WIFEXITED(wait_status);
    run.status = run.exited ? WEXITSTATUS(wait_status) : 0;
    run.signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
    run.timed_out = timed_out != 0;

    const nlohmann::json trace = build_trace(shared.memory, tb::Layout::size, run, &cpu_samples);
    // What the trace cannot show, and why, is in it; said here too, as the run ends.
    for (const auto &notice : trace["otherData"].value("notices", nlohmann::json::array())) {
        std::fprintf(stderr, "timeline: %s\n", notice.get<std::string>().c_str());
    }
    write_all(json_fd, json_text(trace), json_path);
    write_all(svg_fd, render_svg(trace), svg_path);
    write_all(html_fd, render_page(trace), html_path);
    if (options.text) {
        const std::string picture = render_text(trace, terminal_width());
        std::fwrite(picture.data(), 1, picture.size(), stderr);
    }
    if (!options.quiet) {
        std::fprintf(stderr, "timeline: wrote %s, %s and %s\n", json_path.c_str(), svg_path.c_str(), html_path.c_str());
    }
    if (run.timed_out) {
        return status_timed_out;
    }
    return run.exited ? run.status : 128 + run.signal;
}

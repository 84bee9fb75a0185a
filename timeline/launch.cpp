// Running the program under the recorder (launch.h).
#include "launch.h"

#include "options.h"
#include "trace_buffer.h"
#include "traced_environment.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace timeline {

namespace {

namespace tb = trace_buffer;

constexpr double grace_seconds = 2; // between SIGTERM and SIGKILL when the time is up
constexpr const char *recorder_name = "libtimeline_recorder.so";

std::uint64_t monotonic_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000U + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::string own_directory() {
    std::string path(4096, '\0');
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) {
        fail(status::failed, "cannot find where timeline is installed", errno);
    }
    path.resize(static_cast<std::size_t>(length));
    return path.substr(0, path.find_last_of('/'));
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

std::string find_recorder() {
    const std::string directory = own_directory();
    for (const std::string &candidate :
         {directory + "/" + recorder_name, directory + "/../lib/" + recorder_name}) {
        if (access(candidate.c_str(), R_OK) == 0) {
            // LD_PRELOAD separates its entries by spaces and colons.
            if (candidate.find_first_of(" :") != std::string::npos) {
                fail(status::failed, "the recorder's path contains a space or a colon: " + candidate);
            }
            return candidate;
        }
    }
    fail(status::failed, std::string("cannot find ") + recorder_name + " beside timeline in " + directory);
}

SharedMemory create_shared_memory() {
    SharedMemory shared;
    shared.fd = memfd_create("timeline", MFD_CLOEXEC);
    if (shared.fd < 0) {
        fail(status::failed, "cannot create the memory for the trace", errno);
    }
    if (shared.fd <= STDERR_FILENO) { // started with a standard stream closed: keep clear of them
        const int moved = fcntl(shared.fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        close(shared.fd);
        shared.fd = moved;
    }
    if (shared.fd < 0 || ftruncate(shared.fd, static_cast<off_t>(tb::Layout::size)) != 0) {
        fail(status::failed, "cannot create the memory for the trace", errno);
    }
    // Allocated now, so that the program's first write to each page costs no allocation.
    if (fallocate(shared.fd, 0, 0, static_cast<off_t>(tb::Layout::size)) != 0) {
        fail(status::failed, "cannot create the memory for the trace", errno);
    }
    void *memory = mmap(nullptr, tb::Layout::size, PROT_READ | PROT_WRITE, MAP_SHARED, shared.fd, 0);
    if (memory == MAP_FAILED) {
        fail(status::failed, "cannot map the memory for the trace", errno);
    }
    tb::Header header{};
    std::memcpy(header.magic, tb::magic, sizeof tb::magic);
    header.event_capacity = tb::event_capacity;
    header.thread_capacity = tb::thread_capacity;
    header.text_capacity = tb::text_capacity;
    std::memcpy(memory, &header, sizeof header);
    shared.memory = static_cast<const unsigned char *>(memory);
    shared.size = tb::Layout::size;
    return shared;
}

void release(const SharedMemory &shared) {
    munmap(const_cast<unsigned char *>(shared.memory), shared.size);
    close(shared.fd);
}

Traced run_traced(const std::vector<std::string> &command, double timeout, const std::string &recorder,
                  const SharedMemory &shared) {
    std::vector<std::string> env_strings = traced_environment(environ, recorder, shared.fd);
    std::vector<std::string> arg_strings = command;
    auto envp = pointers(env_strings);
    auto args = pointers(arg_strings);

    // The child reports a failed exec through this pipe; a successful exec closes it.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        fail(status::failed, "cannot start the program", errno);
    }
    const auto signal_settings = guard_signals();
    const pid_t timeline_pid = getpid();
    Traced traced;
    RunSummary &run = traced.summary;
    run.command = command_line(command);
    run.name = base_name(command[0]);
    run.start = monotonic_now();
    const pid_t pid = fork();
    if (pid < 0) {
        fail(status::failed, "cannot start the program", errno);
    }
    if (pid == 0) {
        // Killed when timeline ends, so that it never lives on unwatched; timeline may already
        // have ended before this took effect.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != timeline_pid) {
            _exit(status::failed);
        }
        restore_signals(signal_settings);
        fcntl(shared.fd, F_SETFD, 0); // the one descriptor the program inherits from timeline
        execvpe(args[0], args.data(), envp.data());
        const int error = errno;
        [[maybe_unused]] const auto written = write(report[1], &error, sizeof error);
        _exit(status::not_found);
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
    const bool started = got != sizeof exec_error;
    if (timeout > 0 && started) {
        start_timeout(timeout);
    }

    int wait_status = 0;
    while (waitpid(pid, &wait_status, 0) < 0) {
        if (errno != EINTR) {
            fail(status::failed, "cannot wait for the program", errno);
        }
    }
    run.end = monotonic_now();
    traced.cpu = sampler.stop();
    program_pid = 0;
    stop_timeout();
    restore_signals(signal_settings);

    if (!started) {
        // An exec that failed with no errno would still have failed.
        traced.exec_error = exec_error != 0 ? exec_error : ENOEXEC;
        return traced;
    }
    run.pid = pid;
    run.exited = WIFEXITED(wait_status);
    run.status = run.exited ? WEXITSTATUS(wait_status) : 0;
    run.signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
    run.timed_out = timed_out != 0;
    return traced;
}

int exit_status(const RunSummary &summary) {
    if (summary.timed_out) {
        return status::timed_out;
    }
    return summary.exited ? summary.status : 128 + summary.signal;
}

} // namespace timeline

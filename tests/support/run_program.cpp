/*
 * Starts a program with a chosen standard output, arguments and environment, and collects what it
 * writes and how it ends. run_program opens the descriptors, spawns the child, then alternates
 * between a non-blocking waitpid and a poll of the streams until the child is gone and the streams
 * are closed, or the time limit passes. Output sent to a regular file is read back after that
 * loop. run_many calls run_program from several threads at once, which relies on descriptors being
 * opened close-on-exec.
 */
#include "run_program.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// Reads errno, so call it before anything else can change errno.
[[noreturn]] void die(const std::string &what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Owns one descriptor, with -1 for none, and closes it on scope exit, also when die throws.
// Copying is deleted because two owners would close the same number twice.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) {
            close(fd);
        }
        fd = -1;
    }
};

void make_pipe(Fd &read_end, Fd &write_end) {
    int ends[2];
    // Without O_CLOEXEC, a child spawned at the same moment by another run_many thread could
    // inherit this write end, and the reader would see no end of file until that child ended too.
    if (pipe2(ends, O_CLOEXEC) != 0) {
        die("pipe2");
    }
    // Assigned directly, so both arguments must be empty: a descriptor already held would be lost
    // unclosed.
    read_end.fd = ends[0];
    write_end.fd = ends[1];
}

// Opens a pseudo-terminal pair: the master for reading, the slave to become the child's output.
void make_terminal(Fd &master, Fd &slave) {
    master.fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master.fd < 0 || grantpt(master.fd) != 0 || unlockpt(master.fd) != 0) {
        die("posix_openpt");
    }
    char name[64];
    if (ptsname_r(master.fd, name, sizeof name) != 0) {
        die("ptsname_r");
    }
    slave.fd = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave.fd < 0) {
        die("open pty slave");
    }
}

std::vector<std::string> child_environment(const RunOptions &options) {
    std::vector<std::string> env;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // Values the test process itself was given under these names do not reach the child, so an
        // entry pushed below is the only one of its name.
        if (!text.starts_with("LD_PRELOAD=") && !text.starts_with("INJECT_FAIL=") &&
            !text.starts_with("TSAN_OPTIONS=") && !text.starts_with("ASAN_OPTIONS=")) {
            env.emplace_back(text);
        }
    }
    // Under a sanitizer, a program runs just as from a shell: the build gives it what it needs
    // (sanitizer/). A data race or memory error is reported on standard error, which every test
    // checks.
    if (!options.inject_failure.empty()) {
        env.push_back("LD_PRELOAD=" INTERPOSE_LIBRARY);
        env.push_back("INJECT_FAIL=" + options.inject_failure);
        // AddressSanitizer's runtime would otherwise insist on coming first among loaded libraries.
        env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    }
    return env;
}

// The result points into the strings, which must outlive it and stay unchanged until the spawn.
// The closing null marks the end of argv and envp.
std::vector<char *> pointers(std::vector<std::string> &strings) {
    std::vector<char *> result;
    for (auto &s : strings) {
        result.push_back(s.data());
    }
    result.push_back(nullptr);
    return result;
}

} // namespace

std::string output_name(Output output) {
    switch (output) {
    case Output::pipe: return "pipe";
    case Output::file: return "file";
    case Output::terminal: return "terminal";
    case Output::full_device: return "full_device";
    }
    return "?";
}

// "a\nb" and "a\nb\n" both give "a" and "b", so a caller that cares about the last newline must
// look at out itself. Empty output gives no lines.
std::vector<std::string> ProgramRun::lines() const {
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < out.size()) {
        const std::size_t end = out.find('\n', start);
        if (end == std::string::npos) {
            result.push_back(out.substr(start));
            break;
        }
        result.push_back(out.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

// Throws when the child cannot be set up or started. A child that fails, dies by a signal or
// overruns its limit is an ordinary result.
ProgramRun run_program(const std::string &path, const RunOptions &options) {
    Fd out_read, out_write, err_read, err_write, file;
    std::string file_name;
    make_pipe(err_read, err_write);
    switch (options.output) {
    case Output::pipe:
        make_pipe(out_read, out_write);
        break;
    case Output::terminal:
        make_terminal(out_read, out_write);
        break;
    case Output::file: {
        std::string name = (std::filesystem::temp_directory_path() / "demo-output-XXXXXX").string();
        // mkostemp writes the chosen name over the X's in place, so name is copied to file_name
        // only afterwards.
        out_write.fd = mkostemp(name.data(), O_CLOEXEC);
        if (out_write.fd < 0) {
            die("mkostemp");
        }
        file_name = name;
        break;
    }
    case Output::full_device:
        // This device opens normally, but writes to it fail with ENOSPC.
        out_write.fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
        if (out_write.fd < 0) {
            die("open /dev/full");
        }
        break;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 leaves close-on-exec off on the copies, so descriptors 1 and 2 survive the exec while
    // the originals close.
    posix_spawn_file_actions_adddup2(&actions, out_write.fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_write.fd, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    std::vector<std::string> argv_strings{path};
    argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
    std::vector<std::string> env_strings = child_environment(options);
    auto argv = pointers(argv_strings);
    auto envp = pointers(env_strings);

    const auto start = std::chrono::steady_clock::now();
    pid_t pid;
    const int spawn_error = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawn_error != 0) {
        // posix_spawn returns its error code, while die reads errno.
        errno = spawn_error;
        die("posix_spawn " + path);
    }
    // While the parent holds a pipe's write end, reading never reaches end of file, and the loop
    // below would run to the deadline.
    if (options.output == Output::pipe) {
        out_write.reset();
    }
    err_write.reset();

    // Read until the child has exited and both streams are drained. The terminal's master reports
    // EIO once the child and every copy of the slave are gone; we keep our slave open until the
    // child has exited, so no output is lost in between.
    ProgramRun run;
    const auto deadline = start + options.limit;
    bool exited = false;
    int wait_status = 0;
    // A file or the full device has no read end here, so its output counts as closed from the
    // start.
    bool out_open = out_read.fd >= 0, err_open = true;
    char buffer[4096];
    while (true) {
        if (!exited) {
            const pid_t done = waitpid(pid, &wait_status, WNOHANG);
            if (done == pid) {
                exited = true;
                // Taken when the loop notices the exit, which can lag by about one poll timeout
                // (20 ms).
                run.elapsed = std::chrono::steady_clock::now() - start;
                if (options.output == Output::terminal) {
                    out_write.reset();
                }
            }
        }
        if (exited && !out_open && !err_open) {
            break;
        }
        // This also ends the wait when the child has exited but a process it started still holds a
        // stream open.
        if (std::chrono::steady_clock::now() > deadline) {
            run.timed_out = true;
            if (!exited) {
                kill(pid, SIGKILL);
                // Reaps the killed child and fills wait_status, which is decoded after the loop.
                waitpid(pid, &wait_status, 0);
                exited = true;
            }
            break;
        }
        // poll skips negative descriptors and leaves their revents at 0, so a closed stream is
        // ignored.
        pollfd fds[2] = {{out_open ? out_read.fd : -1, POLLIN, 0}, {err_open ? err_read.fd : -1, POLLIN, 0}};
        poll(fds, 2, exited ? 100 : 20);
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, not just POLLIN: after a hang-up, read returns the
            // remaining data first, then 0 or an error, which marks the stream closed.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                (i == 0 ? out_open : err_open) = false;
            }
        }
    }
    if (WIFEXITED(wait_status)) {
        run.status = WEXITSTATUS(wait_status);
    } else if (WIFSIGNALED(wait_status)) {
        run.signal = WTERMSIG(wait_status);
    }
    if (options.output == Output::file) {
        // The child's standard output shares out_write's file offset, now past the written text,
        // so a fresh open is needed to read from the beginning.
        Fd in(open(file_name.c_str(), O_RDONLY | O_CLOEXEC));
        ssize_t n;
        while ((n = read(in.fd, buffer, sizeof buffer)) > 0) {
            run.out.append(buffer, static_cast<std::size_t>(n));
        }
        unlink(file_name.c_str());
    }
    if (options.output == Output::terminal) {
        // By default a terminal turns "\n" into "\r\n"; dropping the "\r" lets tests expect the
        // same text for each kind of output.
        std::erase(run.out, '\r');
    }
    return run;
}

// Runs go in batches, each finished before the next starts: 60 runs with parallel 12 make five
// batches. parallel must be at least 1, or done never advances.
std::vector<ProgramRun> run_many(const std::string &path, const RunOptions &options, int runs, int parallel) {
    std::vector<ProgramRun> results;
    for (int done = 0; done < runs;) {
        std::vector<std::future<ProgramRun>> batch;
        for (int i = 0; i < parallel && done < runs; ++i, ++done) {
            // Capturing by reference works because a future from std::async waits for its thread
            // when destroyed, so path and options outlive the runs even if get throws.
            batch.push_back(std::async(std::launch::async, [&] { return run_program(path, options); }));
        }
        for (auto &f : batch) {
            results.push_back(f.get());
        }
    }
    return results;
}

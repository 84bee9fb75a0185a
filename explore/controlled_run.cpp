// One run under the scheduler (controlled_run.h).
#include "controlled_run.h"

#include "traced_environment.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts the program in a child process and turns what it leaves behind into a RunResult. A Runner
// keeps one shared mapping and two in-memory output files for its whole life; run resets them,
// writes the request into the mapping, forks, and reads the results once the child has been
// reaped. While the child lives, wait_watching follows the progress count in the mapping to tell a
// slow run from a stuck one. Since all of this memory is reused, a Runner carries out one run at a
// time, and results are copied out before it returns.
extern char **environ;

namespace explore {

namespace {

// How often a run's progress is looked at, while it goes on.
constexpr int watch_period_ms = 50;

std::uint64_t monotonic_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000U + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Close-on-exec keeps these descriptors out of programs that other workers start at the same time;
// run lifts the flag in its own child for the ones that must pass. The output files start at size
// 0 and grow as they are written.
int memory_file(const char *name, std::size_t size) {
    const int fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        throw std::runtime_error(std::string("cannot create memory for the run: ") + std::strerror(errno));
    }
    return fd;
}

std::string contents(int fd) {
    std::string text;
    char buffer[1 << 16];
    off_t at = 0;
    for (;;) {
        // Reading at an explicit offset leaves the file position alone, which the child's standard
        // output or error shares. A short read just moves `at` on by what came, and the end of the
        // file gives 0.
        const ssize_t n = pread(fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
    return text;
}

// Waits for the program's end, and ends it when it has made no step for `stuck_after` seconds;
// true when it was ended so. A pidfd wakes the wait at the program's end; where the kernel has
// none (before Linux 5.3), the wait looks every millisecond instead.
bool wait_watching(pid_t pid, const cb::Header &header, double stuck_after, int &wait_status) {
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    // No real count is expected to equal this, so the first look counts as progress and starts the
    // clock afresh.
    std::uint64_t last_progress = UINT64_MAX;
    std::uint64_t last_change = monotonic_now();
    bool stuck = false;
    for (;;) {
        if (pidfd >= 0) {
            pollfd entry{pidfd, POLLIN, 0};
            const int ready = poll(&entry, 1, watch_period_ms);
            // A timeout (0) or an interrupted poll (-1) falls through to the progress check; a
            // readable pidfd means the process has ended and can be reaped below.
            if (ready > 0) {
                break;
            }
        } else {
            if (waitpid(pid, &wait_status, WNOHANG) == pid) {
                return stuck;
            }
            const timespec pause{0, 1'000'000};
            nanosleep(&pause, nullptr);
        }
        // The child writes this count from another process, so it is loaded atomically. Relaxed
        // order is enough, because only a change in the number matters here and no other data is
        // read on the strength of it.
        const std::uint64_t progress = std::atomic_ref(const_cast<std::uint64_t &>(header.progress)).load(std::memory_order_relaxed);
        const std::uint64_t now = monotonic_now();
        if (progress != last_progress) {
            last_progress = progress;
            last_change = now;
        } else if (!stuck && static_cast<double>(now - last_change) / 1e9 >= stuck_after) {
            stuck = true;
            kill(pid, SIGKILL);
        }
    }
    // Reached only with a valid pidfd, since the other path returns from inside the loop. The
    // pidfd tells of the end but does not reap, so waitpid must still collect the status.
    close(pidfd);
    while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    return stuck;
}

} // namespace

Runner::Runner(std::vector<std::string> command, std::string recorder)
    : command_(std::move(command)), recorder_(std::move(recorder)) {
    control_fd_ = memory_file("explore", cb::Layout::size);
    out_fd_ = memory_file("explore-stdout", 0);
    err_fd_ = memory_file("explore-stderr", 0);
    void *memory = mmap(nullptr, cb::Layout::size, PROT_READ | PROT_WRITE, MAP_SHARED, control_fd_, 0);
    if (memory == MAP_FAILED) {
        throw std::runtime_error(std::string("cannot map memory for the run: ") + std::strerror(errno));
    }
    header_ = static_cast<cb::Header *>(memory);
}

Runner::~Runner() {
    munmap(header_, cb::Layout::size);
    close(control_fd_);
    close(out_fd_);
    close(err_fd_);
}

RunResult Runner::run(const RunRequest &request) {
    // Only the header is zeroed. The step log keeps the bytes of an earlier run, and the header's
    // step count, back at 0, is what marks them as not part of this one.
    std::memset(static_cast<void *>(header_), 0, sizeof(cb::Header));
    std::memcpy(header_->magic, cb::magic, sizeof cb::magic);
    header_->request.strategy = static_cast<std::uint32_t>(request.strategy);
    header_->request.depth = request.depth;
    header_->request.seed = request.seed;
    header_->request.expected_steps = request.expected_steps;
    header_->request.max_steps = request.max_steps;
    header_->request.spurious = request.spurious ? 1 : 0;
    // Choices beyond forced_capacity are left out, and forced_count says how many were copied.
    const std::size_t forced = std::min<std::size_t>(request.forced.size(), cb::forced_capacity);
    header_->request.forced_count = static_cast<std::uint32_t>(forced);
    auto *base = reinterpret_cast<char *>(header_);
    std::memcpy(base + cb::Layout::forced, request.forced.data(), forced * sizeof(cb::Forced));
    if (ftruncate(out_fd_, 0) != 0 || ftruncate(err_fd_, 0) != 0) {
        throw std::runtime_error("cannot empty the run's output");
    }
    // The child's output descriptors are duplicates that share this file position, so the last run
    // left it at the end of its output. Without the rewind, the next program would write after a
    // gap of zero bytes.
    lseek(out_fd_, 0, SEEK_SET);
    lseek(err_fd_, 0, SEEK_SET);

    // The strings and pointer arrays are built before the fork, so the child allocates nothing:
    // another worker thread could have held the allocator's lock at that moment.
    std::vector<std::string> env_strings = traced_environment(environ, recorder_, request.trace_fd, control_fd_);
    std::vector<std::string> arg_strings = command_;
    auto envp = pointers(env_strings);
    auto args = pointers(arg_strings);
    int report[2];
    // Tells a failed exec from a started program: a successful exec closes the write end and the
    // parent reads 0 bytes, while a failed one sends errno through it.
    if (pipe2(report, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("cannot start the program: ") + std::strerror(errno));
    }
    RunResult result;
    result.start_ns = monotonic_now();
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error(std::string("cannot start the program: ") + std::strerror(errno));
    }
    if (pid == 0) {
        // The same addresses on every run: a program that prints or hashes one does the same.
        const int persona = personality(0xffffffff);
        if (persona != -1) {
            // Takes effect at the exec, which lays out the address space anew and keeps the
            // persona.
            personality(static_cast<unsigned long>(persona) | ADDR_NO_RANDOMIZE);
        }
        // The child is killed if explore dies first. The getppid check covers a parent that died
        // before prctl took hold, for which no signal would come.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
            _exit(127);
        }
        const int nothing = open("/dev/null", O_RDONLY);
        dup2(nothing, STDIN_FILENO);
        dup2(out_fd_, STDOUT_FILENO);
        dup2(err_fd_, STDERR_FILENO);
        // Changes the child's own descriptor table only; in the parent the flag stays set.
        fcntl(control_fd_, F_SETFD, 0);
        if (request.trace_fd >= 0) {
            fcntl(request.trace_fd, F_SETFD, 0);
        }
        execvpe(args[0], args.data(), envp.data());
        const int error = errno;
        [[maybe_unused]] const auto written = write(report[1], &error, sizeof error);
        _exit(127);
    }
    // The parent must drop its own write end first, or the read below would never see the end of
    // the pipe.
    close(report[1]);
    int exec_error = 0;
    ssize_t got;
    do {
        got = read(report[0], &exec_error, sizeof exec_error);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    int wait_status = 0;
    const bool stuck = wait_watching(pid, *header_, request.stuck_after, wait_status);
    result.end_ns = monotonic_now();
    result.pid = pid;
    // Thrown only now, after the wait, so that the child that failed to exec has been reaped.
    if (got == sizeof exec_error) {
        throw std::runtime_error("cannot run " + command_[0] + ": " + std::strerror(exec_error));
    }

    const cb::Header &h = *header_;
    result.out = contents(out_fd_);
    result.err = contents(err_fd_);
    result.step_count = h.progress;
    result.threads = std::min(h.threads, cb::max_threads);
    result.running = h.running;
    result.last_op = static_cast<cb::Op>(h.last_op);
    result.departed = h.departed;
    result.departed_wanted = h.departed_wanted;
    result.departed_could = h.departed_could;
    result.forked = h.forked != 0;
    result.uncontrolled = h.uncontrolled;
    result.virtual_ns = h.virtual_ns;
    // The log has a fixed capacity while progress goes on counting, so a long run keeps its first
    // steps and is marked by decisions_cut.
    const std::uint32_t logged = std::min(h.step_count, cb::step_capacity);
    const auto *steps = reinterpret_cast<const cb::Step *>(base + cb::Layout::steps);
    result.steps.assign(steps, steps + logged);
    for (const cb::Step &step : result.steps) {
        if (step.decision != 0) {
            result.decisions.push_back(cb::Forced{step.thread, step.woke_spuriously});
        }
    }
    result.decisions_cut = h.progress > logged;
    result.blocked.assign(h.blocked, h.blocked + result.threads);

    // The order matters. A stop reported by the scheduler outranks the way the process then ended,
    // and `stuck` must come before the wait status, which would otherwise show explore's own
    // SIGKILL as the program's signal.
    const auto status = static_cast<cb::Status>(h.status);
    if (h.threads == 0) {
        result.end = End::not_loaded;
    } else if (status == cb::Status::deadlock) {
        result.end = End::deadlock;
    } else if (status == cb::Status::step_limit) {
        result.end = End::step_limit;
    } else if (status == cb::Status::too_many_threads) {
        result.end = End::too_many_threads;
    } else if (status == cb::Status::too_many_objects) {
        result.end = End::too_many_objects;
    } else if (stuck) {
        result.end = End::stuck;
    } else if (WIFEXITED(wait_status)) {
        result.end = End::exited;
        result.status = WEXITSTATUS(wait_status);
    } else {
        result.end = End::signalled;
        result.status = WTERMSIG(wait_status);
    }
    return result;
}

std::string op_words(cb::Op op) {
    switch (op) {
    case cb::Op::start: return "its start";
    case cb::Op::create: return "pthread_create";
    case cb::Op::exit: return "its end";
    case cb::Op::join: return "a join";
    case cb::Op::lock: return "a lock";
    case cb::Op::trylock: return "a trylock";
    case cb::Op::unlock: return "an unlock";
    case cb::Op::read_lock: return "a read lock";
    case cb::Op::write_lock: return "a write lock";
    case cb::Op::try_read_lock: return "a read trylock";
    case cb::Op::try_write_lock: return "a write trylock";
    case cb::Op::rw_unlock: return "an unlock";
    case cb::Op::wait: return "a condition wait";
    case cb::Op::relock: return "a condition wait's relock";
    case cb::Op::signal: return "a signal";
    case cb::Op::broadcast: return "a broadcast";
    case cb::Op::sem_wait: return "a semaphore wait";
    case cb::Op::sem_trywait: return "a semaphore trywait";
    case cb::Op::sem_post: return "a post";
    case cb::Op::barrier: return "a barrier wait";
    case cb::Op::futex_wait: return "a futex wait";
    case cb::Op::futex_wake: return "a futex wake";
    case cb::Op::sleep: return "a pause";
    case cb::Op::output: return "a write of output";
    case cb::Op::yield: return "a yield";
    case cb::Op::created: return "pthread_create";
    case cb::Op::end_process: return "the end of the process";
    // There is no default label, so a compiler's switch warning can point out an op added without
    // words. `count`, or a value from shared memory that matches no op, gets the general words
    // below.
    case cb::Op::count: break;
    }
    return "a call";
}

} // namespace explore

/*
 * Runs a program as a child process, waits for it with a time limit, and copies what the shared
 * memory then holds into a TracedRun. The header is written before the fork, so the child starts
 * with a prepared buffer, and the tables are read only once the child has been waited for.
 * Standard output goes to a temporary file, which needs no reader while the child runs.
 */
#include "traced_run.h"

#include "traced_environment.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tb = trace_buffer;

namespace {

int shared_memory() {
    // Without a close-on-exec flag the descriptor stays open across execve. ftruncate fills the
    // file with zeros, so a slot that nobody wrote reads as kind 0.
    const int fd = memfd_create("names_test", 0);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(tb::Layout::size)) != 0) {
        return -1;
    }
    tb::Header header{};
    std::memcpy(header.magic, tb::magic, sizeof tb::magic);
    header.event_capacity = tb::event_capacity;
    header.thread_capacity = tb::thread_capacity;
    header.text_capacity = tb::text_capacity;
    if (pwrite(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
        return -1;
    }
    return fd;
}

std::string whole_file(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    // The child writes through a duplicate of this descriptor, and duplicates share one offset:
    // without the rewind, reading would begin where the child's output ended.
    lseek(fd, 0, SEEK_SET);
    while ((got = read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

} // namespace

std::vector<tb::Event> TracedRun::of_kind(tb::Kind kind) const {
    std::vector<tb::Event> found;
    for (const auto &e : events) {
        if (e.kind == static_cast<std::uint16_t>(kind)) {
            found.push_back(e);
        }
    }
    return found;
}

TracedRun run_traced(const std::string &program, const std::vector<std::string> &args, bool traced) {
    TracedRun run;
    const int fd = shared_memory();
    FILE *out = std::tmpfile();
    if (fd < 0 || out == nullptr) {
        return run;
    }
    std::vector<std::string> strings = traced ? traced_environment(environ, RECORDER, fd)
                                              : std::vector<std::string>{};
    if (!traced) {
        for (char **e = environ; *e != nullptr; ++e) {
            strings.emplace_back(*e);
        }
    }
    // The pointers lead into `strings`, which must stay unchanged until execve. Building both
    // arrays before the fork leaves the child nothing to allocate.
    std::vector<char *> env;
    for (auto &s : strings) {
        env.push_back(s.data());
    }
    env.push_back(nullptr);
    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &s : argv_strings) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);

    const pid_t child = fork();
    if (child == 0) {
        dup2(fileno(out), STDOUT_FILENO);
        const rlimit no_core{0, 0}; // a crash the tests make on purpose needs no core file
        setrlimit(RLIMIT_CORE, &no_core);
        execve(program.c_str(), argv.data(), env.data());
        // Reached only when execve fails; _exit does not flush the stdio buffers copied from the
        // parent.
        _exit(127);
    }
    run.pid = child;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pid_t ended = 0;
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // waitpid still gave 0 at the deadline: the child is killed and reaped, and `finished` stays
    // false, whatever status follows.
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    } else {
        run.finished = ended == child;
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    run.out = whole_file(fileno(out));
    std::fclose(out);

    void *memory = mmap(nullptr, tb::Layout::size, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (memory == MAP_FAILED) {
        return run;
    }
    const auto *base = static_cast<const unsigned char *>(memory);
    std::memcpy(&run.header, base, sizeof run.header);
    for (std::uint32_t i = 0; i < std::min(run.header.thread_count, tb::thread_capacity); ++i) {
        tb::Thread thread;
        std::memcpy(&thread, base + tb::Layout::threads + i * sizeof thread, sizeof thread);
        run.threads.push_back(thread);
    }
    // The count is capped at the table's capacity to keep the copy inside the table. Slots of kind
    // 0 are skipped, so an index into run.events need not be the slot's number.
    for (std::uint32_t i = 0; i < std::min(run.header.event_count, tb::event_capacity); ++i) {
        tb::Event event;
        std::memcpy(&event, base + tb::Layout::events + i * sizeof event, sizeof event);
        if (event.kind != 0) {
            run.events.push_back(event);
        }
    }
    munmap(memory, tb::Layout::size);
    return run;
}

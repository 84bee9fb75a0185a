// Many runs in parallel (exploring.h): each worker thread has its own Runner and takes the next
// run's number until all are done, or until a run has broken the expectation; then the runs below
// that one are finished, so that the run reported is the first to break it whatever the timing.
#include "exploring.h"

#include "exhaustive.h"
#include "outcome_page.h"
#include "outcomes.h"
#include "replay.h"
#include "schedule.h"
#include "table.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <regex>
#include <sched.h>
#include <thread>
#include <unistd.h>

namespace explore {

namespace {

// The affinity mask counts the CPUs this process may run on, which can be fewer than the machine
// has. The fallback may report 0 when the count is unknown, hence the floor of 1.
unsigned usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    }
    return std::max(1U, std::thread::hardware_concurrency());
}

// What the workers share. The plain fields are read and written under mutex while workers run, and
// without it once explore_runs has joined them. The two atomics are read before a run without
// taking the lock. They count run indices from 0, while broken holds a seed: with --seed 10, index
// 3 is seed 13.
struct Shared {
    Shared(By by, const std::string &ignore) : tally(by, ignore) {}
    std::mutex mutex;
    Tally tally;
    std::uint64_t done = 0;
    std::uint64_t stuck = 0;
    bool forked = false;
    std::uint32_t uncontrolled = 0;
    bool not_loaded = false;
    std::string failure;
    std::optional<Broken> broken;
    std::atomic<std::uint64_t> next{0};
    // The lowest index known to have broken the expectation; the initial maximum means none, and
    // no index is above it.
    std::atomic<std::uint64_t> first_broken{UINT64_MAX};
};

// The body of one worker thread. Exceptions, including one from the Runner's constructor, are
// caught here because one that left a std::thread's function would end the whole process.
void work(const Options &options, const std::string &recorder, const RunRequest &base,
          const std::optional<std::regex> &pattern, Shared &shared) {
    try {
        Runner runner(options.command, recorder);
        for (;;) {
            const std::uint64_t index = shared.next.fetch_add(1);
            // Indices are handed out in ascending order, so a worker that draws one above
            // first_broken knows that each lower one is already taken and will be finished by its
            // holder. If run 7 breaks while 5 is still going, a worker drawing 8 stops, and 5 can
            // still replace 7.
            if (index >= options.runs || index > shared.first_broken.load()) {
                return;
            }
            RunRequest request = base;
            request.seed = options.seed + index;
            const RunResult run = runner.run(request);
            // The verdict and the schedule's text are worked out before the lock is taken, so that
            // a slow pattern match does not hold up the other workers.
            const std::string why = broken_why(options, pattern, run);
            const std::string schedule = schedule_text(run.decisions);
            std::lock_guard lock(shared.mutex);
            shared.tally.add(request.seed, run, schedule);
            ++shared.done;
            shared.stuck += run.end == End::stuck ? 1 : 0;
            shared.forked = shared.forked || run.forked;
            shared.uncontrolled = std::max(shared.uncontrolled, run.uncontrolled);
            shared.not_loaded = shared.not_loaded || run.end == End::not_loaded;
            // Runs finish in any order, so a later finisher with a lower seed replaces the one
            // kept.
            if (!why.empty() && (!shared.broken || request.seed < shared.broken->seed)) {
                shared.broken = Broken{request.seed, schedule, why, run, ""};
                std::uint64_t before = shared.first_broken.load();
                // A failed exchange reloads before with the current value, so the loop ends once
                // index is stored or something as low is already there; the value never goes up.
                while (index < before && !shared.first_broken.compare_exchange_weak(before, index)) {
                }
            }
        }
    } catch (const std::exception &error) {
        std::lock_guard lock(shared.mutex);
        shared.failure = error.what();
        // Zero makes each worker stop at the next index it draws above 0, whatever the failure
        // was; explore_runs looks at failure before anything else.
        shared.first_broken = 0;
    }
}

// Runs done, outcomes so far and runs per second, on standard error: redrawn in place on a
// terminal, a line every few seconds otherwise.
class Progress {
  public:
    Progress(Shared &shared, bool quiet) : shared_(shared), quiet_(quiet), terminal_(isatty(STDERR_FILENO) != 0) {
        if (!quiet_) {
            // Started in the body, when the mutex, the condition variable and the flags that loop
            // uses are all initialised. When quiet there is no thread, and the destructor finds
            // nothing to join.
            thread_ = std::thread([this] { loop(); });
        }
    }
    ~Progress() {
        {
            // Setting over_ under the mutex keeps the notification from falling between loop's
            // check of it and its wait, which would delay the end by up to a whole period.
            std::lock_guard lock(mutex_);
            over_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

  private:
    void loop() {
        const auto start = std::chrono::steady_clock::now();
        const auto period = terminal_ ? std::chrono::milliseconds(200) : std::chrono::milliseconds(5000);
        std::unique_lock lock(mutex_);
        // The wait gives the predicate's value: false after a full period, which draws once more,
        // and true as soon as the destructor has set over_.
        while (!changed_.wait_for(lock, period, [this] { return over_; })) {
            std::uint64_t done = 0;
            std::size_t outcomes = 0;
            {
                // The counts are copied under the workers' lock and printed after it is released,
                // so that a slow terminal does not stall the runs.
                std::lock_guard tally(shared_.mutex);
                done = shared_.done;
                outcomes = shared_.tally.size();
            }
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::fprintf(stderr, "%s%llu runs, %zu %s, %.0f runs/s%s", terminal_ ? "\r" : "",
                         static_cast<unsigned long long>(done), outcomes, outcomes == 1 ? "outcome" : "outcomes",
                         seconds > 0 ? static_cast<double>(done) / seconds : 0.0, terminal_ ? "   " : "\n");
            std::fflush(stderr);
            drew_ = true;
        }
        // Clears the line drawn in place, so that the table does not start on top of it.
        if (terminal_ && drew_) {
            std::fputs("\r\033[K", stderr);
        }
    }

    Shared &shared_;
    bool quiet_, terminal_, over_ = false, drew_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;
};

} // namespace

int explore_runs(const Options &options, const std::string &recorder) {
    if (options.strategy == Strategy::exhaustive) {
        return explore_exhaustively(options, recorder);
    }
    std::optional<std::regex> pattern;
    if (options.expect) {
        pattern.emplace(*options.expect, std::regex::ECMAScript | std::regex::multiline);
    }
    RunRequest base;
    {
        // The block ends this Runner before the workers make theirs; only the request it helped to
        // work out is kept, and each worker copies that.
        Runner calibration(options.command, recorder);
        base = base_request(options, calibration);
    }
    // There are never more workers than runs: --runs 3 on eight CPUs starts three.
    const unsigned jobs =
        static_cast<unsigned>(std::min<std::uint64_t>(options.jobs != 0 ? options.jobs : usable_cpus(), options.runs));
    Shared shared(options.by, options.ignore);
    const auto start = std::chrono::steady_clock::now();
    {
        // Declared before the workers and destroyed at the end of the block, after they are
        // joined, so the progress line is gone before anything else is printed.
        Progress progress(shared, options.quiet);
        std::vector<std::thread> workers;
        for (unsigned j = 0; j < jobs; ++j) {
            workers.emplace_back([&] { work(options, recorder, base, pattern, shared); });
        }
        for (std::thread &worker : workers) {
            worker.join();
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Tested first, since a failure cuts the runs short and leaves the tally incomplete.
    if (!shared.failure.empty()) {
        fail(status::usage, shared.failure);
    }
    if (shared.not_loaded) {
        fail(status::usage, "the scheduler was not loaded into " + options.command[0] +
                                ": explore preloads it, which a static program, a program of another word size than explore's, or one "
                                "that drops LD_PRELOAD never loads");
    }
    word_deadlocks(shared.tally, shared.broken, base, options, recorder);
    Report report{options, shared.tally.sorted(), shared.tally.runs(), seconds, jobs, shared.stuck, shared.forked,
                  shared.uncontrolled, shared.broken};
    print_table(report);
    if (!options.prefix.empty()) {
        write_json(report, options.prefix + ".json");
        write_outcome_page(report, base, options.prefix, recorder);
    }
    return shared.broken ? status::broken : status::ok;
}

} // namespace explore

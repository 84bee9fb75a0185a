// The exhaustive search (exhaustive.h).
#include "exhaustive.h"

#include "independence.h"
#include "outcome_page.h"
#include "outcomes.h"
#include "replay.h"
#include "schedule.h"
#include "table.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

namespace explore {

namespace {

using cb::Forced;
using cb::Step;

// Searches the tree of schedules by running the program again and again, each time forcing a
// prefix of decisions and letting the run go on by itself from there. A Task is one such prefix;
// Search::branches reads the finished run's step log and makes a new Task for each other way that
// could have been taken beyond the prefix. Workers share the tasks, counts and outcomes in Search
// under one mutex, and take tasks with few preemptions before those with more. Sleep sets cut
// schedules that differ only in the order of independent steps. explore_exhaustively seeds the
// search with an empty prefix, joins the workers and words the verdict.
struct Task {
    std::vector<Forced> prefix;
    std::vector<Forced> sleep; // asleep once the prefix's last decision has run
    std::uint32_t preemptions = 0;
};

// Wake-ups without a signal a schedule may have: a waiter in a `while` loop could wake so, and
// wait again, without end.

bool in(const std::vector<Forced> &set, const Forced &one) {
    return std::find(set.begin(), set.end(), one) != set.end();
}

// For each step, where each thread's next step lies (at it or after it): a thread's step at a
// decision is the step it would make if chosen there, which does not change until it is chosen.
class NextSteps {
  public:
    // Filled from the back: each row copies the one after it and then enters its own step. For
    // steps by threads 0, 1, 0, row 1 holds 2 for thread 0 and 1 for thread 1. The extra last row,
    // all -1, lets callers ask about k + 1 at the last step.
    explicit NextSteps(const std::vector<Step> &steps) : next_(steps.size() + 1) {
        next_.back().fill(-1);
        for (std::size_t k = steps.size(); k-- > 0;) {
            next_[k] = next_[k + 1];
            next_[k][steps[k].thread % cb::max_threads] = static_cast<std::int32_t>(k);
        }
    }
    // The step `thread` makes at step `k` or later; null when it makes none in this run.
    const Step *of(const std::vector<Step> &steps, std::uint32_t thread, std::size_t k) const {
        const std::int32_t at = next_[k][thread % cb::max_threads];
        return at < 0 ? nullptr : &steps[static_cast<std::size_t>(at)];
    }

  private:
    std::vector<std::array<std::int32_t, cb::max_threads>> next_;
};

// A step that is not known counts as dependent. That can cost extra runs but drops no schedule,
// since a thread is put or left to sleep only on proof of independence.
bool both_known_and_independent(const Step *a, const Step *b) {
    return a != nullptr && b != nullptr && independent(*a, *b);
}

// The ways on at a step: the threads that could go on, then the waiters that could wake without a
// signal, each in thread order.
std::vector<Forced> alternatives_of(const Step &step) {
    // With threads 0 and 2 enabled and 1 able to wake without a signal, the result is {0,0},
    // {2,0}, {1,1}. The way the run took is among them; the caller skips it.
    std::vector<Forced> ways;
    for (std::uint16_t t = 0; t < 64; ++t) {
        if ((step.enabled & (std::uint64_t{1} << t)) != 0) {
            ways.push_back(Forced{t, 0});
        }
    }
    for (std::uint16_t t = 0; t < 64; ++t) {
        if ((step.spurious & (std::uint64_t{1} << t)) != 0) {
            ways.push_back(Forced{t, 1});
        }
    }
    return ways;
}

// The members above the mutex are set at construction and read without it. Those below it are
// shared by the workers and need the lock until the workers have been joined.
struct Search {
    const Options &options;
    RunRequest base;
    std::optional<std::regex> pattern;
    bool reduce;
    std::uint32_t most_preemptions;

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Task> work;                          // within the bound, taken from the back
    std::map<std::uint32_t, std::vector<Task>> later; // beyond it, by their preemptions
    std::uint32_t bound = 0;
    // Workers now in a run. An empty `work` does not end the search while this is above 0, because
    // such a run may still add branches.
    unsigned active = 0;
    bool stop = false;
    bool complete = false;       // every schedule tried
    bool complete_within = false; // every schedule within the bound tried
    bool too_long = false;       // a run made more steps than its log holds
    std::uint64_t runs = 0;
    std::uint64_t redundant = 0; // runs the reduction would have spared, had it known in advance
    bool spurious_seen = false;  // a condition waiter could have woken without a signal
    Tally tally;
    std::optional<Broken> broken;
    std::string failure;

    Search(const Options &o, const RunRequest &request)
        : options(o), base(request), reduce(reduces(o)), most_preemptions(o.preemptions), tally(o.by, o.ignore) {
        if (o.expect) {
            pattern.emplace(*o.expect, std::regex::ECMAScript | std::regex::multiline);
        }
    }

    // The branches a run opens beyond its prefix.
    std::vector<Task> branches(const Task &task, const RunResult &run, bool &redundant_run) const {
        std::vector<Task> found;
        const std::vector<Step> &steps = run.steps;
        const NextSteps next(steps);
        const std::size_t prefix = task.prefix.size();
        std::vector<Forced> sleep;
        std::uint32_t preemptions = 0;
        std::uint32_t spurious = 0;
        std::optional<std::uint16_t> previous;
        for (std::size_t k = 0; k < steps.size(); ++k) {
            const Step &step = steps[k];
            const Forced chosen{step.thread, step.woke_spuriously};
            // Leaving a thread that could have gone on is a preemption; leaving one that is
            // blocked or has ended is free.
            const bool was_running = previous && (step.enabled & (std::uint64_t{1} << *previous)) != 0;
            // A wake-up without a signal counts as a preemption wherever it comes: it is as unusual.
            const auto preempts = [&](const Forced &way) {
                return way.spurious != 0 || (was_running && way.thread != *previous);
            };
            const std::size_t decision = step.decision;
            // Decisions inside the prefix are passed over: the runs that led to this prefix opened
            // their other ways. The first task has an empty prefix, so its run branches at every
            // decision it logged.
            if (decision != 0 && decision > prefix) {
                // The run picks its way without knowing the sleep set, so it may pick a sleeping
                // one. The other ways at this decision are still opened before the return below.
                const bool asleep = reduce && in(sleep, chosen);
                std::vector<Forced> tried = sleep;
                if (!asleep) {
                    tried.push_back(chosen);
                }
                for (const Forced &way : alternatives_of(step)) {
                    if (way == chosen || (reduce && in(tried, way)) ||
                        (way.spurious != 0 && spurious >= options.spurious_wakeups)) {
                        continue;
                    }
                    Task branch;
                    // Decisions are numbered from 1, so the branch keeps those before this one and
                    // then takes its own way: at decision 3 it repeats the first two and replaces
                    // the third.
                    branch.prefix.assign(run.decisions.begin(), run.decisions.begin() + static_cast<long>(decision - 1));
                    branch.prefix.push_back(way);
                    branch.preemptions = preemptions + (preempts(way) ? 1U : 0U);
                    if (reduce) {
                        // The thread was not chosen here, so the step it makes later in this run
                        // is the one it would make now.
                        const Step *way_step = next.of(steps, way.thread, k + 1);
                        for (const Forced &other : tried) {
                            // The chosen way's step is this very one; the others' steps come later
                            // in the log. A way that is independent of the branch's first step
                            // sleeps in it, since taking the two in either order leads to the same
                            // state and the other order belongs to that way's own branch. With 0
                            // chosen and 1 and 2 possible, the branch for 1 may put 0 to sleep,
                            // and the branch for 2 both 0 and 1.
                            const Step *other_step = other == chosen ? &step : next.of(steps, other.thread, k + 1);
                            if (both_known_and_independent(other_step, way_step)) {
                                branch.sleep.push_back(other);
                            }
                        }
                        tried.push_back(way);
                    }
                    found.push_back(std::move(branch));
                }
                if (asleep) {
                    redundant_run = true;
                    return found; // this run goes on as one already tried: its branches are theirs
                }
            } else if (decision == 0 && in(sleep, chosen)) {
                redundant_run = true; // the only way on is asleep
                return found;
            }
            if (decision != 0) {
                // Prefix decisions count too, as the run has replayed them from its start, so a
                // branch's total covers its whole schedule.
                preemptions += preempts(chosen) ? 1U : 0U;
                spurious += chosen.spurious;
            }
            if (decision != 0 && decision == prefix) {
                // Taken over unfiltered: the ways that depend on this step were left out when the
                // task was made.
                sleep = task.sleep;
            } else if (reduce && !sleep.empty()) {
                // A way sleeps for as long as the steps taken are independent of its own next
                // step. After a dependent one the order makes a difference, so it wakes and may be
                // tried again.
                std::erase_if(sleep, [&](const Forced &x) {
                    return !both_known_and_independent(next.of(steps, x.thread, k + 1), &step);
                });
            }
            previous = step.thread;
        }
        return found;
    }

    // The caller must hold the mutex. The bound cannot have moved since these branches' run began,
    // because it is raised only when no run is active.
    void add_branches(std::vector<Task> &&found) {
        for (Task &branch : found) {
            if (branch.preemptions <= bound) {
                work.push_back(std::move(branch));
            } else {
                later[branch.preemptions].push_back(std::move(branch));
            }
        }
    }

    void worker(const std::string &recorder) {
        try {
            // Each worker has its own Runner, and with it its own shared memory and output files,
            // so runs go on side by side.
            Runner runner(options.command, recorder);
            std::unique_lock lock(mutex);
            for (;;) {
                if (stop) {
                    return;
                }
                if (!work.empty()) {
                    Task task = std::move(work.back());
                    work.pop_back();
                    // Checked with a task in hand, so the limit stops the search only if something
                    // is left to try: a tree of exactly options.runs schedules still ends as
                    // complete.
                    if (runs >= options.runs) {
                        stop = true;
                        changed.notify_all();
                        return;
                    }
                    const std::uint64_t number = ++runs;
                    ++active;
                    // The run and the reading of its log work on this worker's own data, so the
                    // others can take tasks meanwhile.
                    lock.unlock();
                    RunRequest request = base;
                    request.forced = task.prefix;
                    const RunResult run = runner.run(request);
                    bool redundant_run = false;
                    std::vector<Task> found = branches(task, run, redundant_run);
                    const std::string why = broken_why(options, pattern, run);
                    const std::string schedule = schedule_text(run.decisions);
                    lock.lock();
                    // This and add_branches below must stay under one hold of the lock. Otherwise
                    // another worker could find no work and no active run, and end the search
                    // before these branches arrive.
                    --active;
                    tally.add(number, run, schedule);
                    redundant += redundant_run ? 1 : 0;
                    too_long = too_long || run.decisions_cut;
                    spurious_seen = spurious_seen || std::any_of(run.steps.begin(), run.steps.end(),
                                                                 [](const Step &step) { return step.spurious != 0; });
                    // The first to get the lock wins, which need not be the run with the lowest
                    // number. Runs already under way still finish and are tallied.
                    if (!why.empty() && !broken) {
                        broken = Broken{number, schedule, why, run, ""};
                        stop = true;
                    }
                    add_branches(std::move(found));
                    changed.notify_all();
                    continue;
                }
                if (active > 0) {
                    // Needs no predicate, since the loop checks everything again after each
                    // wake-up.
                    changed.wait(lock);
                    continue;
                }
                if (later.empty()) {
                    // A run cut short in the log may have had decisions that opened no branches,
                    // so the search cannot claim to be complete.
                    complete = !too_long;
                    stop = true;
                    changed.notify_all();
                    return;
                }
                if (bound >= most_preemptions) {
                    complete_within = !too_long;
                    stop = true;
                    changed.notify_all();
                    return;
                }
                // Reached only when every task within the old bound has run, so at bound 2 those
                // with up to 1 preemption are done. If no tasks wait at the new bound, the loop
                // comes round and raises it again.
                ++bound;
                auto next = later.begin();
                if (next->first <= bound) {
                    work = std::move(next->second);
                    later.erase(next);
                }
            }
        } catch (const std::exception &error) {
            // The worker's own lock was released as the exception left the try block, so taking
            // the mutex again here cannot deadlock.
            std::lock_guard guard(mutex);
            failure = error.what();
            stop = true;
            changed.notify_all();
        }
    }
};

} // namespace

int explore_exhaustively(const Options &options, const std::string &recorder) {
    const RunRequest base = in_turn_request(options);
    Search search(options, base);
    search.work.push_back(Task{});
    // hardware_concurrency may return 0 when it cannot tell, hence at least one worker.
    const unsigned jobs = options.jobs != 0 ? options.jobs : std::max(1U, std::thread::hardware_concurrency());
    const auto start = std::chrono::steady_clock::now();
    {
        std::vector<std::thread> workers;
        for (unsigned j = 0; j < jobs; ++j) {
            workers.emplace_back([&] { search.worker(recorder); });
        }
        for (std::thread &worker : workers) {
            worker.join();
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // From here on the shared state is read without the mutex, as all the workers have been
    // joined.
    if (!search.failure.empty()) {
        fail(status::usage, search.failure);
    }
    word_deadlocks(search.tally, search.broken, base, options, recorder);
    const std::size_t outcomes = search.tally.size();
    const std::string found =
        std::to_string(outcomes) + " distinct " + (outcomes == 1 ? "outcome" : "outcomes") + " in " +
        with_commas(search.runs) + (search.runs == 1 ? " schedule" : " schedules");
    std::string verdict;
    if (search.broken) {
        verdict = "stopped at the first schedule that broke the expectation: " + found;
    } else if (search.complete) {
        verdict = "complete: " + found;
        // The limit is mentioned only when some waiter could have woken without a signal;
        // otherwise it left nothing out.
        if (options.spurious && search.spurious_seen) {
            verdict += options.spurious_wakeups == 0
                           ? std::string(" (with no wake-up without a signal)")
                           : " (with at most " + std::to_string(options.spurious_wakeups) + " wake-up" +
                                 (options.spurious_wakeups == 1 ? "" : "s") + " without a signal)";
        }
    } else if (search.complete_within) {
        verdict = "complete within " + std::to_string(search.bound) + " preemption" + (search.bound == 1 ? "" : "s") +
                  ": " + found + "; schedules with more were not tried";
    } else if (search.too_long) {
        verdict = "incomplete: a run made more steps than explore logs (" + with_commas(cb::step_capacity) + "): " + found;
    } else {
        // With the reduction, a schedule within a bound may stand for one beyond it: only the whole
        // search, or one without the reduction, says that every schedule within a bound was tried.
        verdict = "stopped after " + with_commas(search.runs) + " schedules (--runs): " + found +
                  (search.bound > 0 && !search.reduce
                       ? "; every schedule with up to " + std::to_string(search.bound - 1) +
                             (search.bound == 2 ? " preemption" : " preemptions") + " was tried"
                       : "");
    }
    Report report{options, search.tally.sorted(), search.tally.runs(), seconds, jobs, 0, false, 0, search.broken};
    report.verdict = verdict;
    report.complete = search.complete || search.complete_within;
    report.redundant = search.redundant;
    print_table(report);
    // This prefix is the start of the output files' names, not a task's list of decisions.
    if (!options.prefix.empty()) {
        write_json(report, options.prefix + ".json");
        write_outcome_page(report, base, options.prefix, recorder);
    }
    // A search that stopped short without breaking the expectation also returns ok; that it was
    // incomplete shows in the report alone.
    return search.broken ? status::broken : status::ok;
}

} // namespace explore

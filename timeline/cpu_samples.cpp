#include "cpu_samples.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr std::uint64_t millisecond = 1'000'000;
constexpr std::uint64_t shortest_period = 1 * millisecond;
constexpr std::uint64_t longest_period = 200 * millisecond;
// The share of one CPU that the sampler may take, its wake-ups included.
constexpr double cpu_budget = 0.05;
// Samples and sweep times kept at most (32 and 8 bytes each): past this, sampling stops, and
// nothing is said of the time after it. A thread that sits still costs two samples however long
// it does.
constexpr std::size_t most_samples = 2'000'000;

std::uint64_t clock_ns(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000U + static_cast<std::uint64_t>(ts.tv_nsec);
}

// The first two numbers of a schedstat line: "1234 567 89\n".
bool parse_schedstat(const char *text, std::uint64_t &on_cpu, std::uint64_t &queued) {
    char *end = nullptr;
    errno = 0;
    on_cpu = std::strtoull(text, &end, 10);
    if (end == text || errno != 0) {
        return false;
    }
    const char *next = end;
    queued = std::strtoull(next, &end, 10);
    return end != next && errno == 0;
}

// Whether a stat line says the thread is running or ready to run: "123 (name) R ...". The name
// may hold anything, ')' too, so the state is found after the last ')'.
bool parse_runnable(const char *text, bool &runnable) {
    const char *close = std::strrchr(text, ')');
    if (close == nullptr || close[1] != ' ' || close[2] == '\0') {
        return false;
    }
    runnable = close[2] == 'R';
    return true;
}

} // namespace

bool CpuSamples::usable() const {
    // A kernel that keeps no scheduler statistics writes zeros: nothing can be told then.
    return sweeps >= 2 && std::any_of(threads.begin(), threads.end(), [](const ThreadCpu &t) {
               return t.samples.size() >= 2 && t.samples.back().on_cpu > 0;
           });
}

struct CpuSampler::State {
    pid_t pid;
    int directory = -1; // /proc/PID/task
    struct Open {
        int schedstat;
        int stat;
        std::size_t series; // index into samples.threads
    };
    std::map<pid_t, Open> open; // threads being read, by tid
    CpuSamples samples;
    std::vector<std::uint64_t> sweep_times;
    std::size_t stored = 0;
    bool full = false;

    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false; // under `mutex`
    std::thread thread;

    void run();
    void sweep();
    void add(ThreadCpu &series, CpuSample sample);
};

// A sample equal to the two before it adds nothing but its time: the last one is moved instead.
void CpuSampler::State::add(ThreadCpu &series, CpuSample sample) {
    auto &list = series.samples;
    const auto same = [&sample](const CpuSample &s) {
        return s.on_cpu == sample.on_cpu && s.queued == sample.queued && s.runnable == sample.runnable;
    };
    if (list.size() >= 2 && same(list.back()) && same(list[list.size() - 2])) {
        list.back().at = sample.at;
        return;
    }
    list.push_back(sample);
    ++stored;
}

void CpuSampler::State::sweep() {
    // The threads there now: any not yet open are opened.
    if (lseek(directory, 0, SEEK_SET) == 0) {
        alignas(8) char buffer[8192];
        for (;;) {
            const long length = syscall(SYS_getdents64, directory, buffer, sizeof buffer);
            if (length <= 0) {
                break;
            }
            for (long at = 0; at < length;) {
                const auto *entry = reinterpret_cast<const dirent64 *>(buffer + at);
                at += entry->d_reclen;
                char *end = nullptr;
                const long tid = std::strtol(entry->d_name, &end, 10);
                if (end == entry->d_name || *end != '\0' || tid <= 0 || open.contains(static_cast<pid_t>(tid))) {
                    continue;
                }
                const std::string name(entry->d_name);
                const int schedstat = openat(directory, (name + "/schedstat").c_str(), O_RDONLY | O_CLOEXEC);
                const int stat = schedstat >= 0 ? openat(directory, (name + "/stat").c_str(), O_RDONLY | O_CLOEXEC) : -1;
                if (stat >= 0) {
                    samples.threads.push_back(ThreadCpu{static_cast<pid_t>(tid), {}});
                    open[static_cast<pid_t>(tid)] = Open{schedstat, stat, samples.threads.size() - 1};
                } else if (schedstat >= 0) {
                    close(schedstat);
                }
            }
        }
    }
    // Each open thread read again. Its descriptor stays bound to the thread that it was opened
    // for: once that thread has ended, reading fails, even if its id has been handed out again.
    for (auto it = open.begin(); it != open.end();) {
        char times[128];
        char stat[1024];
        const ssize_t times_length = pread(it->second.schedstat, times, sizeof times - 1, 0);
        CpuSample sample{clock_ns(CLOCK_MONOTONIC), 0, 0, false};
        const ssize_t stat_length = times_length > 0 ? pread(it->second.stat, stat, sizeof stat - 1, 0) : -1;
        if (stat_length > 0) {
            times[times_length] = '\0';
            stat[stat_length] = '\0';
            if (parse_schedstat(times, sample.on_cpu, sample.queued) && parse_runnable(stat, sample.runnable)) {
                add(samples.threads[it->second.series], sample);
                ++it;
                continue;
            }
        }
        close(it->second.schedstat);
        close(it->second.stat);
        it = open.erase(it);
    }
}

void CpuSampler::State::run() {
    const std::uint64_t cpu_start = clock_ns(CLOCK_THREAD_CPUTIME_ID);
    // What the last sweeps cost in CPU time, wake-ups included. The first few are left out: they
    // open every thread's file and meet timeline's pages still shared with the program it forked.
    constexpr std::size_t window = 32, skipped = 3;
    std::array<std::uint64_t, window> costs{};
    std::uint64_t costs_sum = 0;
    std::size_t counted = 0;
    std::uint64_t period = shortest_period;
    std::uint64_t cpu_before = cpu_start;
    std::unique_lock<std::mutex> lock(mutex);
    for (std::size_t round = 0;; ++round) {
        const bool last = stopping;
        lock.unlock();
        if (!full) {
            sweep_times.push_back(clock_ns(CLOCK_MONOTONIC));
            ++stored;
            sweep();
            full = stored >= most_samples;
        }
        const std::uint64_t cpu_now = clock_ns(CLOCK_THREAD_CPUTIME_ID);
        if (round >= skipped) {
            std::uint64_t &slot = costs[counted++ % window];
            costs_sum += (cpu_now - cpu_before) - slot;
            slot = cpu_now - cpu_before;
            const double cost = static_cast<double>(costs_sum) / static_cast<double>(std::min(counted, window));
            period = std::clamp(static_cast<std::uint64_t>(cost / cpu_budget), shortest_period, longest_period);
        }
        cpu_before = cpu_now;
        lock.lock();
        if (last) {
            break;
        }
        if (full) {
            wake.wait(lock, [this] { return stopping; });
        } else {
            wake.wait_for(lock, std::chrono::nanoseconds(period), [this] { return stopping; });
        }
    }
    lock.unlock();
    samples.sampler_cpu = clock_ns(CLOCK_THREAD_CPUTIME_ID) - cpu_start;
}

CpuSampler::CpuSampler(pid_t pid) : state_(std::make_unique<State>()) {
    state_->pid = pid;
    const std::string path = "/proc/" + std::to_string(pid) + "/task";
    state_->directory = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (state_->directory < 0) {
        return; // no /proc: nothing is sampled, and nothing will be said
    }
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    try {
        state_->thread = std::thread([state = state_.get()] { state->run(); });
    } catch (const std::system_error &) {
        // No thread: no samples.
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

CpuSampler::~CpuSampler() {
    if (state_->thread.joinable()) {
        stop();
    }
    for (const auto &[tid, open] : state_->open) {
        close(open.schedstat);
        close(open.stat);
    }
    if (state_->directory >= 0) {
        close(state_->directory);
    }
}

CpuSamples CpuSampler::stop() {
    if (!state_->thread.joinable()) {
        return {};
    }
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_one();
    state_->thread.join();
    CpuSamples result = std::move(state_->samples);
    auto &times = state_->sweep_times;
    result.sweeps = times.size();
    if (times.size() >= 2) {
        result.first = times.front();
        result.last = times.back();
        std::vector<std::uint64_t> gaps;
        for (std::size_t i = 1; i < times.size(); ++i) {
            gaps.push_back(times[i] - times[i - 1]);
        }
        std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2), gaps.end());
        result.period = gaps[gaps.size() / 2];
        result.longest = *std::max_element(gaps.begin(), gaps.end());
    }
    return result;
}

// ---------------------------------------------------------------------------------------------

namespace {

std::uint64_t alive(const CpuSample &s) { return s.on_cpu + s.queued; }

} // namespace

std::vector<OffCpu> off_cpu_pieces(const ThreadCpu &thread, Interval life, std::vector<Interval> covered,
                                   std::uint64_t shortest) {
    std::vector<OffCpu> pieces;
    const auto &s = thread.samples;
    if (s.size() < 2 || life.end <= life.start) {
        return pieces;
    }
    std::sort(covered.begin(), covered.end(), [](const Interval &a, const Interval &b) { return a.start < b.start; });
    // Whether (from, to) meets no recorded wait: `next` walks the waits along with the samples.
    std::size_t next = 0;
    const auto uncovered = [&](std::uint64_t from, std::uint64_t to) {
        while (next < covered.size() && covered[next].end <= from) {
            ++next;
        }
        for (std::size_t i = next; i < covered.size() && covered[i].start < to; ++i) {
            if (covered[i].end > from) {
                return false;
            }
        }
        return true;
    };
    // Whether the interval that ends at sample i is quiet: inside the life and outside the waits,
    // the thread neither running nor ready at either end, and its time on or waiting for a CPU
    // grown by less than half the interval. A thread that is not runnable has left its CPU, and
    // the kernel has brought both times up to date then: at such a sample they are exact.
    const auto quiet = [&](std::size_t i) {
        const CpuSample &a = s[i - 1], &b = s[i];
        if (a.runnable || b.runnable || b.at <= a.at || a.at < life.start || b.at > life.end || b.on_cpu < a.on_cpu ||
            alive(b) < alive(a)) {
            return false;
        }
        return (alive(b) - alive(a)) * 2 < b.at - a.at && uncovered(a.at, b.at);
    };

    for (std::size_t i = 1; i < s.size();) {
        if (!quiet(i)) {
            ++i;
            continue;
        }
        const std::size_t first = i - 1; // a run of quiet intervals, from sample `first`
        while (i < s.size() && quiet(i)) {
            ++i;
        }
        const std::size_t last = i - 1; // to sample `last`
        const std::uint64_t length = s[last].at - s[first].at;
        if (length < shortest || (alive(s[last]) - alive(s[first])) * 2 >= length) {
            continue;
        }
        const double on_cpu = static_cast<double>(s[last].on_cpu - s[first].on_cpu) / static_cast<double>(length);
        pieces.push_back(OffCpu{s[first].at, s[last].at, std::min(on_cpu, 1.0)});
    }
    return pieces;
}

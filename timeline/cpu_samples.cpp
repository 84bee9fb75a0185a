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
// Samples kept at most (24 bytes each): past this, sampling stops, and nothing is said of the time
// after it. A thread that sits still costs two samples however long it does.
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

} // namespace

bool CpuSamples::usable() const {
    return sweeps >= 2 && std::any_of(threads.begin(), threads.end(), [](const ThreadCpu &t) { return t.samples.size() >= 2; });
}

struct CpuSampler::State {
    pid_t pid;
    int directory = -1; // /proc/PID/task
    struct Open {
        int fd;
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
    const auto same = [&sample](const CpuSample &s) { return s.on_cpu == sample.on_cpu && s.queued == sample.queued; };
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
                const std::string path = std::string(entry->d_name) + "/schedstat";
                const int fd = openat(directory, path.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd >= 0) {
                    samples.threads.push_back(ThreadCpu{static_cast<pid_t>(tid), {}});
                    open[static_cast<pid_t>(tid)] = Open{fd, samples.threads.size() - 1};
                }
            }
        }
    }
    // Each open thread read again. Its descriptor stays bound to the thread that it was opened
    // for: once that thread has ended, reading fails, even if its id has been handed out again.
    for (auto it = open.begin(); it != open.end();) {
        char text[128];
        const ssize_t length = pread(it->second.fd, text, sizeof text - 1, 0);
        CpuSample sample{clock_ns(CLOCK_MONOTONIC), 0, 0};
        if (length > 0) {
            text[length] = '\0';
            if (parse_schedstat(text, sample.on_cpu, sample.queued)) {
                add(samples.threads[it->second.series], sample);
                ++it;
                continue;
            }
        }
        close(it->second.fd);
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
        wake.wait_for(lock, std::chrono::nanoseconds(period), [this] { return stopping; });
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
        close(open.fd);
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

// How far after a still stretch the growth that may belong to it is looked for: farther than any
// tick, and than a run queue keeps a thread that is ready.
constexpr std::uint64_t catch_up = 50 * millisecond;
// When a thread's samples end within this of a still stretch, what it did after them is unknown:
// the stretch is cut this much short of them (two ticks at 250 Hz).
constexpr std::uint64_t settle = 10 * millisecond;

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
    // Whether the interval ending at sample i is quiet: inside the life, uncovered, and grew
    // the thread's time on or waiting for a CPU by less than half its length.
    const auto quiet = [&](std::size_t i) {
        const CpuSample &a = s[i - 1], &b = s[i];
        if (b.at <= a.at || a.at < life.start || b.at > life.end || b.on_cpu < a.on_cpu || alive(b) < alive(a)) {
            return false;
        }
        return (alive(b) - alive(a)) * 2 < b.at - a.at && uncovered(a.at, b.at);
    };

    for (std::size_t i = 1; i < s.size();) {
        if (!quiet(i)) {
            ++i;
            continue;
        }
        const std::size_t first = i - 1; // the run of quiet intervals from sample `first`
        while (i < s.size() && quiet(i)) {
            ++i;
        }
        const std::size_t last = i - 1; // to sample `last`
        // Time that later samples account for may have been spent in the run: the thread can have
        // been running or ready since as long before each later sample as its growth since `last`.
        // The first sample past `catch_up` is looked at too, however far it lies.
        std::uint64_t end = s[last].at;
        for (std::size_t k = last + 1; k < s.size(); ++k) {
            const std::uint64_t grown = alive(s[k]) >= alive(s[last]) ? alive(s[k]) - alive(s[last]) : UINT64_MAX;
            end = std::min(end, s[k].at > grown ? s[k].at - grown : 0);
            if (s[k].at > s[last].at + catch_up) {
                break;
            }
        }
        if (s.back().at < s[last].at + settle) {
            end = std::min(end, s.back().at > settle ? s.back().at - settle : 0);
        }
        const std::uint64_t start = s[first].at;
        if (end <= start || end - start < shortest) {
            continue;
        }
        const std::uint64_t length = end - start;
        if ((alive(s[last]) - alive(s[first])) * 2 >= length) {
            continue;
        }
        const double on_cpu = static_cast<double>(s[last].on_cpu - s[first].on_cpu) / static_cast<double>(length);
        pieces.push_back(OffCpu{start, end, std::min(on_cpu, 1.0)});
    }
    return pieces;
}

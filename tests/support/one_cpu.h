// Pinning a test's threads to one CPU, and counting the CPUs they may use.
#pragma once

#include <sched.h>

#include <cstddef>
#include <stdexcept>
#include <vector>

// The first `count` CPUs the calling thread may run on now, lowest first; fewer where it may use
// fewer, none when the kernel does not say.
inline std::vector<int> first_usable_cpus(std::size_t count) {
    cpu_set_t usable;
    CPU_ZERO(&usable);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof usable, &usable) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < count; ++cpu) {
            if (CPU_ISSET(static_cast<std::size_t>(cpu), &usable)) {
                cpus.push_back(cpu);
            }
        }
    }
    return cpus;
}

// Runs the calling thread, and so the threads and programs it starts, on one CPU while it lives.
class OnOneCpu {
  public:
    OnOneCpu() {
        CPU_ZERO(&before_);
        sched_getaffinity(0, sizeof before_, &before_);
        const std::vector<int> first = first_usable_cpus(1);
        if (first.empty()) {
            throw std::runtime_error("sched_getaffinity failed");
        }
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(static_cast<std::size_t>(first[0]), &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) {
            throw std::runtime_error("sched_setaffinity failed");
        }
    }
    ~OnOneCpu() { sched_setaffinity(0, sizeof before_, &before_); }
    OnOneCpu(const OnOneCpu &) = delete;
    OnOneCpu &operator=(const OnOneCpu &) = delete;

  private:
    cpu_set_t before_;
};

// How many CPUs the calling thread may run on now; 0 when the kernel does not say.
inline int usable_cpus() {
    cpu_set_t usable;
    CPU_ZERO(&usable);
    return sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 0;
}

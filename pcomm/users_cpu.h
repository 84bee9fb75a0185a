// Whether all the threads that use a fast queue run on one and the same CPU, which W1's spin needs
// to know (spin_policy.h): there the partner a waiter waits for cannot step while it spins.
//
// A queue learns it from its users: each thread notes itself at its first put or get on the queue
// (every form, the try forms too), and again whenever it is about to wait without a spin because
// the queue holds its users to one CPU. A thread's CPUs are read at its first put or get on any
// queue, and read again when it runs on another CPU than the one it was confined to (the benchmark
// pins its main thread to another CPU for each repetition; a thread judged by its first reading
// made two users of one CPU where there were two CPUs, and every wait of theirs slept). A thread
// that may run on several CPUs and later confines itself to one is judged by its first reading:
// its queue's waiters spin, and learn to spin less (spin_policy.h).
// The thread that creates a queue tells nothing of where its users run: a program may create its
// queues in a thread pinned to one CPU and pin the threads that use them to others, and a queue
// judged by its creator never spun there, every wait going to sleep (bench/README.md).
//
// Private to fast_queue.cpp, which alone includes it: of internal linkage, so that the installed
// library defines no symbol of its own beyond the pq_* operations.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <sched.h>

namespace {

class UsersCpu {
  public:
    // Notes the calling thread as a user of queue number `queue` (numbers are never reused, as
    // addresses are). A thread that has noted itself for the queue last does nothing more; one that
    // goes from queue to queue (a stage of a pipeline, which gets from one and puts to the next)
    // only looks, once the queue knows its users: it writes nothing that the other users read.
    void note_caller(std::uint64_t queue) {
        thread_local std::uint64_t noted = 0; // the queue the thread noted itself for last; 0: none yet
        if (noted == queue) {
            return;
        }
        noted = queue;
        note(caller_cpu());
    }

    // Whether a waiter of the queue should skip its spin: true while every thread noted so far may
    // run on one CPU only, the same for all of them. The calling thread notes itself again first,
    // in case it has moved to another CPU since it noted itself.
    bool waiter_on_one_cpu() {
        if (!one_cpu()) {
            return false;
        }
        note(caller_cpu());
        return one_cpu();
    }

    // True while every thread noted so far may run on one CPU only, the same for all of them.
    bool one_cpu() const { return cpu_.load(std::memory_order_relaxed) != several; }

  private:
    static constexpr std::int32_t no_user = -2; // nobody has noted itself yet
    static constexpr std::int32_t several = -1; // users may run on more than one CPU

    // Makes the queue's CPU `mine` if it has no user yet, and `several` if it held another.
    void note(std::int32_t mine) {
        std::int32_t seen = cpu_.load(std::memory_order_relaxed);
        if (seen == mine || seen == several) {
            return;
        }
        if (seen == no_user && cpu_.compare_exchange_strong(seen, mine, std::memory_order_relaxed)) {
            return;
        }
        if (seen != mine) {
            cpu_.store(several, std::memory_order_relaxed);
        }
    }

    // The one CPU the calling thread may run on, or `several`: read at the thread's first call,
    // and again when the thread runs elsewhere than on the one CPU it was read to have (asking
    // where it runs costs no system call, reading its CPUs does).
    static std::int32_t caller_cpu() {
        thread_local std::int32_t cpu = read_caller_cpu();
#ifdef CPU_COUNT
        if (cpu != several) {
            const int now = sched_getcpu(); // -1 where the system does not say
            if (now >= 0 && now != cpu) {
                cpu = read_caller_cpu();
            }
        }
#endif
        return cpu;
    }
    static std::int32_t read_caller_cpu() {
#ifdef CPU_COUNT
        cpu_set_t cpus;
        if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) == 1) {
            for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
                if (CPU_ISSET(static_cast<std::size_t>(cpu), &cpus)) {
                    return cpu;
                }
            }
        }
#endif
        return several;
    }

    // `no_user`, the one CPU of every user noted so far, or `several`. Only a hint for the spin,
    // read and written without order: a waiter's first put or get noted it before it waits.
    std::atomic<std::int32_t> cpu_{no_user};
};

} // namespace

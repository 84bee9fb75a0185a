// Linked into each program of a ThreadSanitizer build, so that it behaves there as in every other
// build: the same output, the same end, the same exit status, and no report for what it does on
// purpose.
//
// - The programs leave threads unjoined until the process ends; the runtime would report each as a
//   leak. It would also pause for a second at exit.
// - A process whose main thread ends by pthread_exit ends when its last thread ends, with status 0.
//   Under ThreadSanitizer it never would: the runtime's own background thread never ends (and the
//   runtime is not made for a main thread that is gone). So, with the link options
//   --wrap=pthread_create, --wrap=pthread_join, --wrap=pthread_detach and --wrap=pthread_exit, the
//   threads the program starts are kept track of until it joins or detaches them, and main's
//   pthread_exit joins every one still left and then exits with status 0. (A thread started
//   detached is not waited for: none of the programs starts one.)
//
// Data races and every other report stay as they are, and still end the process with status 66.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

extern "C" const char *__tsan_default_options() {
    return "report_thread_leaks=0 atexit_sleep_ms=0";
}

extern "C" {
int __real_pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*routine)(void *),
                          void *arg);
int __real_pthread_join(pthread_t thread, void **result);
int __real_pthread_detach(pthread_t thread);
[[noreturn]] void __real_pthread_exit(void *result);
}

namespace {

// A thread the program started and has neither joined nor detached yet.
struct Unjoined {
    pthread_t thread;
    Unjoined *next;
};

// A spin lock rather than a pthread mutex, so that a tracer of the program's own locks (timeline)
// does not see it: it is held only for a few instructions, while a thread is listed or unlisted.
class SpinLock {
  public:
    void lock() {
        while (locked_.test_and_set(std::memory_order_acquire)) {
            sched_yield();
        }
    }
    void unlock() { locked_.clear(std::memory_order_release); }

  private:
    std::atomic_flag locked_ = ATOMIC_FLAG_INIT;
};

SpinLock lock;
Unjoined *unjoined; // guarded by `lock`

// Removes `thread` from the list, under `lock`, if it is there.
void forget(pthread_t thread) {
    lock.lock();
    for (Unjoined **link = &unjoined; *link != nullptr; link = &(*link)->next) {
        if (pthread_equal((*link)->thread, thread)) {
            Unjoined *found = *link;
            *link = found->next;
            delete found;
            break;
        }
    }
    lock.unlock();
}

} // namespace

extern "C" int __wrap_pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                                     void *(*routine)(void *), void *arg) {
    auto *entry = new (std::nothrow) Unjoined{};
    if (entry == nullptr) {
        return EAGAIN;
    }
    // Held until the thread is listed, so that it cannot detach itself before.
    lock.lock();
    const int error = __real_pthread_create(thread, attr, routine, arg);
    if (error == 0) {
        entry->thread = *thread;
        entry->next = unjoined;
        unjoined = entry;
    }
    lock.unlock();
    if (error != 0) {
        delete entry;
    }
    return error;
}

extern "C" int __wrap_pthread_join(pthread_t thread, void **result) {
    forget(thread);
    return __real_pthread_join(thread, result);
}

extern "C" int __wrap_pthread_detach(pthread_t thread) {
    forget(thread);
    return __real_pthread_detach(thread);
}

extern "C" [[noreturn]] void __wrap_pthread_exit(void *result) {
    if (gettid() != getpid()) {
        __real_pthread_exit(result);
    }
    // main: the process ends, with status 0, when its last thread has ended.
    while (true) {
        lock.lock();
        Unjoined *entry = unjoined;
        if (entry != nullptr) {
            unjoined = entry->next;
        }
        lock.unlock();
        if (entry == nullptr) {
            break;
        }
        __real_pthread_join(entry->thread, nullptr);
        delete entry;
    }
    std::exit(0);
}

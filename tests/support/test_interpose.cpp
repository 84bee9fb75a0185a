// Loaded into a program under test with LD_PRELOAD: INJECT_FAIL=<call>:<n> makes the n-th call of
// <call> (counted from 1) fail as the platform would when out of resources; every other call goes
// through. <call> is sem_init (fails with ENOSPC) or pthread_create (fails with EAGAIN).
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>

namespace {

// True when this call of `name` is the one INJECT_FAIL names.
bool should_fail(const char *name, std::atomic<int> &calls) {
    const int call = calls.fetch_add(1) + 1;
    const char *setting = std::getenv("INJECT_FAIL");
    if (setting == nullptr) {
        return false;
    }
    const char *colon = std::strchr(setting, ':');
    if (colon == nullptr || static_cast<std::size_t>(colon - setting) != std::strlen(name) ||
        std::strncmp(setting, name, std::strlen(name)) != 0) {
        return false;
    }
    return std::atoi(colon + 1) == call;
}

template <typename Function> Function next(const char *name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

std::atomic<int> sem_init_calls;
std::atomic<int> pthread_create_calls;

} // namespace

extern "C" int sem_init(sem_t *semaphore, int pshared, unsigned value) {
    if (should_fail("sem_init", sem_init_calls)) {
        errno = ENOSPC;
        return -1;
    }
    static const auto real = next<int (*)(sem_t *, int, unsigned)>("sem_init");
    return real(semaphore, pshared, value);
}

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                              void *arg) {
    if (should_fail("pthread_create", pthread_create_calls)) {
        return EAGAIN;
    }
    static const auto real =
        next<int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *)>("pthread_create");
    return real(thread, attr, start, arg);
}


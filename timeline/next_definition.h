// The next definition of an interposed function: the C library's, or a sanitizer's, found once
// and cached. The recorder library calls the functions it stands in front of only through this, so
// that it never enters one of its own entry points.
#pragma once

#include <atomic>
#include <cstdlib>
#include <dlfcn.h>
#include <unistd.h>

template <typename Function> Function next_definition(std::atomic<void *> &cache, const char *name) {
    void *address = cache.load(std::memory_order_relaxed);
    if (address == nullptr) {
        address = dlsym(RTLD_NEXT, name);
        if (address == nullptr) {
            // Cannot happen with the C library this was built against; fail loudly, not silently.
            static constexpr char message[] = "timeline recorder: a C library function is missing\n";
            [[maybe_unused]] const auto written = ::write(STDERR_FILENO, message, sizeof message - 1);
            std::abort();
        }
        cache.store(address, std::memory_order_relaxed);
    }
    return reinterpret_cast<Function>(address);
}

#define NEXT(name)                                                                                   \
    ([]() {                                                                                          \
        static constinit std::atomic<void *> cache{nullptr};                                         \
        return next_definition<decltype(&::name)>(cache, #name);                                    \
    }())

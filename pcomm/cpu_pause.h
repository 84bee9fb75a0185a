// A hint to the processor that the caller is spinning on a value that another thread will change:
// it eases off the memory bus and yields to a hyper-thread sibling, without giving up the CPU.
// Private to pcomm and the build's benchmark; of internal linkage, so that it never meets a
// program's own function of the same name.
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace pcomm::detail {

static inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__) || defined(__arm__)
    __asm__ __volatile__("yield");
#else
    // No such hint here: the caller's loop merely runs a little hotter.
#endif
}

} // namespace pcomm::detail

// What every program of the suite does alike: carry a thread's index in its pointer-sized argument,
// report a failed call, and end its output so that only whole lines are ever written.
#pragma once

#include <cstdint>

// A small integer carried in the thread argument itself, not as a pointer to storage.
inline void *index_arg(int index) {
    return reinterpret_cast<void *>(static_cast<std::intptr_t>(index));
}

inline int arg_index(void *arg) {
    return static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
}

// Writes "<program>: <call> failed: <strerror(error)>" on standard error and ends the process at
// once with status 1, together with every thread it has started. Lines already printed are written
// out first; a thread that is printing a line finishes it, and none begins another.
[[noreturn]] void fail(const char *call, int error);

// For the pthread_* calls, which return an error number: fails as above unless it is 0.
inline void check(const char *call, int error) {
    if (error != 0) {
        fail(call, error);
    }
}

// Writes out what standard output still holds. Returns the exit status: 0 when every line was
// written, otherwise 1 after one line on standard error.
int flush_output();

// As flush_output, for a main that ends the process while other threads may still print: it keeps
// standard output locked from here on, so a thread caught printing finishes its line first and no
// thread starts another. The caller returns the result from main at once.
//
// Without this, the C library's flush at process exit, which does not take the stream's lock, can
// meet a thread inside printf and leave a torn line, or write a line twice.
int end_output();

// The recorder: loaded into the traced program with LD_PRELOAD, it stands in front of the calls
// that make a thread wait or write, notes what each thread did and when, and passes every call on
// to the next definition (the C library's, or a sanitizer's) unchanged: same arguments, same
// result, same errno.
//
// What it notes goes straight into memory shared with timeline (see trace_buffer.h), one record
// per span, written at the span's start and given its end when the span ends, so a span that never
// ends (the process was killed, or ended while the thread waited) is still there afterwards.
// Recording costs a clock read through the vDSO and an atomic increment; it makes no system call.
//
// The same entry points serve explore (control.h): when explore runs the program, each of them is
// a scheduling point, and the calls that would wait go through only once the scheduler has let the
// thread go on and they cannot wait, or are stood in for by the scheduler; the clocks and pauses
// are the run's own. A run can be explored and recorded at once: that is how a replay is drawn.
//
// The recorder never calls one of its own entry points: it calls the next definitions directly,
// and a per-thread flag passes through every call made while it is already at work (from a signal
// handler that interrupted it, or from inside the call it passed on).

// The C library's headers define some of the functions below as inline functions when optimising
// (putchar, vprintf); this file defines them itself, for the program to call.
#ifndef __NO_INLINE__
#define __NO_INLINE__ 1
#endif

#include "control.h"
#include "next_definition.h"
#include "trace_buffer.h"
#include "traced_environment.h"
#include "virtual_clock.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <linux/futex.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern "C" {
// The checking variants that _FORTIFY_SOURCE makes programs call; not declared without it.
int __printf_chk(int flag, const char *format, ...);
int __vprintf_chk(int flag, const char *format, va_list args);
int __fprintf_chk(FILE *stream, int flag, const char *format, ...);
int __vfprintf_chk(FILE *stream, int flag, const char *format, va_list args);
int __dprintf_chk(int fd, int flag, const char *format, ...);
int __vdprintf_chk(int fd, int flag, const char *format, va_list args);
}

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

namespace tb = trace_buffer;
using tb::Kind;

// ---------------------------------------------------------------------------------------------
// The shared memory and this thread's state.

// Set before main by attach(), on the one thread then running; cleared in a forked child, which is
// single-threaded. Null when the program is not traced.
tb::Header *header;
tb::Thread *threads;
tb::Event *events;
char *text;
pid_t traced_pid;
pthread_key_t thread_end_key;
// Kept open, closed on exec, for handing the memory on when the traced process execs a program.
int shared_fd = -1;

// The start routines of the threads, for the threads themselves: kept here rather than in the
// shared memory, which the program could overwrite.
constexpr std::uint32_t no_slot = UINT32_MAX;

struct Start {
    void *(*routine)(void *);
    void *arg;
    std::uint32_t trace_index;    // its entry in the thread table, or no_slot when not recorded
    std::uint32_t control_number; // its number in an explored run, or control_buffer::no_thread
};
Start starts[tb::thread_capacity];
std::uint32_t start_count;

constexpr std::uint32_t max_held = 16;

struct Held {
    const void *mutex;   // or read-write lock, or spin lock
    std::uint32_t slot;  // the open record of the hold
    std::uint32_t depth; // times locked (recursive mutexes, read locks taken again)
};

struct ThreadState {
    pid_t tid;
    bool busy;
    std::uint32_t thread_index; // 1 + its entry in the thread table; 0 for main
    // The event slots this thread has taken for itself and not yet used, [next, end): threads
    // take slots a block at a time, so that they seldom meet on the shared count, and never
    // write into the same cache line.
    std::uint32_t next_slot;
    std::uint32_t end_slot;
    std::uint32_t block_size;
    // Likewise for the text of output lines, in bytes.
    std::uint32_t next_text;
    std::uint32_t end_text;
    std::uint32_t text_block_size;
    std::uint32_t held_count;
    Held held[max_held];
    std::uint32_t line_length; // of the line being written, not yet ended by '\n'
    char line[tb::max_line];
};

// Zero-initialised, with no constructor: no lazy set-up on first use in a thread.
__attribute__((tls_model("initial-exec"))) thread_local ThreadState self;

bool tracing() {
    return header != nullptr && !self.busy;
}

// Recorded, or explored: the calls that explore schedules go through the recorder's paths, which
// record only where there is a trace.
bool watching() {
    return (header != nullptr || control::on()) && !self.busy;
}

// A call of an explored run that goes through uncontrolled: the recorder's own, or one made in a
// forked child.
bool controlled() {
    return control::on();
}

// Marks this thread as at work in the recorder for as long as it lives.
class Busy {
  public:
    Busy() { self.busy = true; }
    ~Busy() { self.busy = false; }
    Busy(const Busy &) = delete;
    Busy &operator=(const Busy &) = delete;
};

// Keeps errno as the program left it across the recorder's own work.
class KeepErrno {
  public:
    KeepErrno() : saved_(errno) {}
    ~KeepErrno() { errno = saved_; }
    KeepErrno(const KeepErrno &) = delete;
    KeepErrno &operator=(const KeepErrno &) = delete;

  private:
    int saved_;
};

std::uint64_t now() {
    timespec ts;
    NEXT(clock_gettime)(CLOCK_MONOTONIC, &ts); // the real clock, even in an explored run
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000U + static_cast<std::uint64_t>(ts.tv_nsec);
}

pid_t my_tid() {
    if (self.tid == 0) {
        self.tid = gettid();
    }
    return self.tid;
}

void count_dropped() {
    if (header != nullptr) {
        std::atomic_ref(header->dropped).fetch_add(1, std::memory_order_relaxed);
    }
}

// Takes `amount` from a shared counter that must stay within `capacity`; `capacity` when full.
std::uint32_t take(std::uint32_t &counter, std::uint32_t amount, std::uint32_t capacity) {
    std::atomic_ref used(counter);
    // Tested first so that a full counter stops growing and never wraps around.
    if (used.load(std::memory_order_relaxed) > capacity - amount) {
        return capacity;
    }
    const std::uint32_t at = used.fetch_add(amount, std::memory_order_relaxed);
    return at <= capacity - amount ? at : capacity;
}

std::uint64_t address(const void *object) {
    return reinterpret_cast<std::uintptr_t>(object);
}

// A thread's first block is small, for the many threads that record only a few events; each next
// one is twice as large, up to `max_block` slots.
constexpr std::uint32_t first_block = 4;
constexpr std::uint32_t max_block = 64;
static_assert(max_block * sizeof(tb::Event) % 64 == 0 && tb::event_capacity % max_block == 0);

std::uint32_t take_slot() {
    if (self.next_slot == self.end_slot) {
        self.block_size = self.block_size == 0 ? first_block : std::min(2 * self.block_size, max_block);
        std::uint32_t size = self.block_size;
        std::uint32_t first = take(header->event_count, size, tb::event_capacity);
        if (first == tb::event_capacity) { // nearly full: what is left, one slot at a time
            size = 1;
            first = take(header->event_count, size, tb::event_capacity);
            if (first == tb::event_capacity) {
                return no_slot;
            }
        }
        self.next_slot = first;
        self.end_slot = first + size;
    }
    return self.next_slot++;
}

// The event record is full: this event, and every later one, is lost. The first loss is stamped,
// so that the trace can say where recording stopped.
void recording_full(std::uint64_t at) {
    std::uint64_t none = 0;
    std::atomic_ref(header->first_dropped).compare_exchange_strong(none, at, std::memory_order_relaxed);
    count_dropped();
}

// `tid` is the thread the event is about: the caller, but for a name given to another thread.
std::uint32_t record(Kind kind, std::uint64_t object, std::uint64_t start, std::uint16_t detail = 0,
                     pid_t tid = 0) {
    if (header == nullptr) {
        return no_slot; // explored without a trace
    }
    const std::uint32_t slot = take_slot();
    if (slot == no_slot) {
        recording_full(start);
        return no_slot;
    }
    tb::Event &event = events[slot];
    event.detail = detail;
    event.tid = tid != 0 ? tid : my_tid();
    event.start = start;
    event.end = 0;
    event.object = object;
    std::atomic_ref(event.kind).store(static_cast<std::uint16_t>(kind), std::memory_order_release);
    return slot;
}

std::uint32_t begin(Kind kind, const void *object, std::uint64_t start) {
    return record(kind, address(object), start);
}

void finish(std::uint32_t slot, std::uint64_t end) {
    if (slot != no_slot) {
        events[slot].end = end;
    }
}

// Takes back a record begun for a wait that, in an explored run, turned out not to wait.
void cancel(std::uint32_t slot) {
    if (slot != no_slot) {
        std::atomic_ref(events[slot].kind).store(0, std::memory_order_relaxed);
    }
}

// The end of a wait that can end without what it waited for, with how it ended.
void finish(std::uint32_t slot, std::uint64_t end, tb::Outcome outcome) {
    if (slot != no_slot) {
        events[slot].detail = static_cast<std::uint16_t>(outcome);
        events[slot].end = end;
    }
}

// How a timed wait that returns an error number ended.
tb::Outcome outcome_of(int error) {
    return error == 0 || error == EOWNERDEAD ? tb::Outcome::got
           : error == ETIMEDOUT              ? tb::Outcome::timed_out
                                             : tb::Outcome::failed;
}

// The same for one that returns -1 and sets errno.
tb::Outcome outcome_of_call(long result) {
    return result != -1 ? tb::Outcome::got : outcome_of(errno);
}

// ---------------------------------------------------------------------------------------------
// Locks held by this thread: mutexes, read-write locks (to read or to write) and spin locks.

Held *find_held(const void *mutex) {
    for (std::uint32_t i = 0; i < self.held_count; ++i) {
        if (self.held[i].mutex == mutex) {
            return &self.held[i];
        }
    }
    return nullptr;
}

// `held_kind` is the span the hold records: `lock held`, `read held`, `write held` or `spin held`.
control::Hold hold_of(Kind held_kind) {
    return held_kind == Kind::read_held ? control::Hold::shared : control::Hold::exclusive;
}

void lock_taken(const void *mutex, std::uint64_t at, Kind held_kind = Kind::lock_held) {
    control::taken(mutex, hold_of(held_kind));
    if (Held *held = find_held(mutex)) {
        ++held->depth; // a recursive mutex, or a read lock taken again
        return;
    }
    if (self.held_count == max_held) {
        count_dropped();
        return;
    }
    self.held[self.held_count++] = Held{mutex, begin(held_kind, mutex, at), 1};
}

// Gives a lock back through `unlock`. The span ends before the lock is free, so that it never
// overlaps the next holder's.
template <typename Unlock> int unlocking(const void *lock, Unlock unlock, control::Op op = control::Op::unlock) {
    Busy busy;
    if (controlled()) {
        control::point(op, lock);
    }
    Held *held = find_held(lock);
    const bool last = held != nullptr && held->depth == 1;
    if (last) {
        finish(held->slot, now());
    }
    const int result = unlock();
    if (result == 0) {
        control::released(lock);
    }
    if (held != nullptr) {
        if (result != 0) {
            finish(held->slot, 0); // still held after all
        } else if (last) {
            *held = self.held[--self.held_count];
        } else {
            --held->depth;
        }
    }
    return result;
}

bool acquired(int result) {
    return result == 0 || result == EOWNERDEAD;
}

// ---------------------------------------------------------------------------------------------
// Lines written to standard output.

constexpr std::uint32_t first_text_block = 256;
constexpr std::uint32_t max_text_block = 4096;

// Where `length` bytes of text go in the arena; `text_capacity` when it is full.
std::uint32_t take_text(std::uint32_t length) {
    if (self.end_text - self.next_text < length) {
        self.text_block_size =
            self.text_block_size == 0 ? first_text_block : std::min(2 * self.text_block_size, max_text_block);
        std::uint32_t size = std::max(self.text_block_size, length);
        std::uint32_t first = take(header->text_used, size, tb::text_capacity);
        if (first == tb::text_capacity) {
            size = length;
            first = take(header->text_used, size, tb::text_capacity);
            if (first == tb::text_capacity) {
                return tb::text_capacity;
            }
        }
        self.next_text = first;
        self.end_text = first + size;
    }
    const std::uint32_t offset = self.next_text;
    self.next_text += length;
    return offset;
}

// Records an event whose object is `length` bytes of text, copied into the arena: an output line
// of this thread, the name of thread `tid`, or the program an exec runs.
std::uint32_t record_text(Kind kind, const char *line, std::uint32_t length, std::uint64_t at, pid_t tid = 0) {
    if (header == nullptr) {
        return no_slot;
    }
    std::uint32_t offset = 0;
    if (length > 0) {
        offset = take_text(length);
        if (offset == tb::text_capacity) {
            count_dropped();
            return no_slot;
        }
        std::memcpy(text + offset, line, length);
    }
    return record(kind, tb::text_place(offset, length), at, 0, tid);
}

void emit_line(const char *line, std::uint32_t length, std::uint64_t at) {
    record_text(Kind::output, line, length, at);
}

// Splits what a call wrote into lines; a line that a later call ends is kept until then.
void wrote(const char *data, std::size_t length, std::uint64_t at) {
    while (length > 0) {
        const auto *newline = static_cast<const char *>(std::memchr(data, '\n', length));
        const std::size_t piece = newline != nullptr ? static_cast<std::size_t>(newline - data) : length;
        const std::size_t room = tb::max_line - self.line_length;
        const std::size_t kept = piece < room ? piece : room;
        std::memcpy(self.line + self.line_length, data, kept);
        self.line_length += static_cast<std::uint32_t>(kept);
        if (newline == nullptr) {
            return;
        }
        emit_line(self.line, self.line_length, at);
        self.line_length = 0;
        data += piece + 1;
        length -= piece + 1;
    }
}

// A line that the thread began but did not end when it, or the process, ended.
void end_of_output(std::uint64_t at) {
    if (self.line_length > 0) {
        emit_line(self.line, self.line_length, at);
        self.line_length = 0;
    }
}

// What a formatted print writes, formatted once more by the recorder, before the print itself so
// that the stream's lock is not held any longer for it.
class Formatted {
  public:
    Formatted(const char *format, va_list args) {
        KeepErrno keep; // and so %m sees the errno of the call
        va_list again;
        va_copy(again, args);
        const int length = std::vsnprintf(buffer_, sizeof buffer_, format, args);
        if (length >= 0 && static_cast<std::size_t>(length) < sizeof buffer_) {
            text_ = buffer_;
            length_ = static_cast<std::size_t>(length);
        } else if (length >= 0) {
            const auto size = static_cast<std::size_t>(length) + 1;
            if ((large_ = static_cast<char *>(std::malloc(size))) != nullptr) {
                std::vsnprintf(large_, size, format, again);
                text_ = large_;
                length_ = size - 1;
            }
        }
        va_end(again);
    }
    ~Formatted() { std::free(large_); }
    Formatted(const Formatted &) = delete;
    Formatted &operator=(const Formatted &) = delete;

    const char *text() const { return text_; }
    std::size_t length() const { return length_; }

  private:
    char buffer_[2048];
    char *large_ = nullptr;
    const char *text_ = "";
    std::size_t length_ = 0;
};

bool is_stdout(FILE *stream) {
    return stream == stdout;
}

bool is_output(FILE *stream) {
    return stream == stdout || stream == stderr;
}

bool is_output(int fd) {
    return fd == STDOUT_FILENO || fd == STDERR_FILENO;
}

// In an explored run, each write to standard output or standard error is a scheduling point; a
// write to a stream that another thread has locked (flockfile) waits, in the scheduler, until that
// thread lets it go, as the write would for real.
void output_point(bool to_output, FILE *stream = nullptr) {
    if (to_output && watching() && controlled()) {
        Busy busy;
        control::point(control::Op::output, nullptr);
        if (stream != nullptr && !control::held_by_me(stream) && !control::free_now(stream, control::Hold::exclusive)) {
            bool waited = false;
            control::until_free(stream, control::Hold::exclusive, nullptr, CLOCK_REALTIME, waited);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Threads.

void *start_thread(void *arg) {
    const auto index = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(arg));
    const Start start = starts[index];
    if (start.control_number != control_buffer::no_thread) {
        control::starting(start.control_number); // waits for the scheduler to let it begin
        pthread_setspecific(thread_end_key, &self);
    }
    if (header != nullptr && start.trace_index != no_slot) {
        self.thread_index = start.trace_index + 1;
        tb::Thread &thread = threads[start.trace_index];
        thread.own_tid = my_tid();
        thread.start = now();
        pthread_setspecific(thread_end_key, &self);
    }
    return start.routine(start.arg);
}

// Runs as the thread ends, however it ends (return, pthread_exit, cancellation), but not when the
// process ends under it: such threads are still running at the end of the trace.
void thread_ended(void *) {
    if (header != nullptr) {
        const std::uint64_t at = now();
        end_of_output(at);
        if (self.thread_index != 0) {
            threads[self.thread_index - 1].end = at;
        } else if (my_tid() == traced_pid) {
            header->main_end = at;
        }
    }
    if (control::on()) {
        control::ending(); // hands on the run for good
    }
}

pid_t tid_of(pthread_t thread, const pthread_attr_t *attr) {
    // A detached thread may already have ended, and its handle be gone: it names itself.
    int detach_state = PTHREAD_CREATE_JOINABLE;
    if (attr != nullptr && pthread_attr_getdetachstate(attr, &detach_state) == 0 &&
        detach_state != PTHREAD_CREATE_JOINABLE) {
        return 0;
    }
    // The thread's CPU-time clock identifies it by its kernel thread id: the clock id is the
    // bitwise complement of the id, shifted left by 3, with bit 2 marking a per-thread clock.
    clockid_t clock;
    if (pthread_getcpuclockid(thread, &clock) != 0 || (clock & 4) == 0) {
        return 0;
    }
    const pid_t tid = ~(clock >> 3);
    return tid > 0 ? tid : 0;
}

// Copies into `to` the words at `from` that are readable, up to `length` bytes, and gives how many
// bytes it copied. The kernel does the reading, so that an address that is no pointer at all (the
// suite hands its threads small integers) is an error and not a fault; each word is read alone,
// since the kernel copies a piece whole or not at all, and the first unreadable one ends the copy.
std::size_t copy_readable(void *to, std::uintptr_t from, std::size_t length) {
    constexpr std::size_t word = sizeof(void *);
    constexpr std::size_t max_words = sizeof(tb::Thread::arg_bytes) / word;
    if (from == 0 || length > max_words * word) {
        return 0;
    }
    iovec local{to, length};
    iovec remote[max_words];
    std::size_t pieces = 0;
    for (std::size_t at = 0; at < length; at += word) {
        remote[pieces++] = iovec{reinterpret_cast<void *>(from + at), std::min(word, length - at)};
    }
    const ssize_t copied = process_vm_readv(getpid(), &local, 1, remote, pieces, 0);
    return copied > 0 ? static_cast<std::size_t>(copied) : 0;
}

// Notes what a new thread's argument points to, for timeline to tell what a std::thread runs: the
// argument is then the thread's state, an object with virtual functions, whose third one runs the
// callable, and which holds the callable and its arguments after its vtable pointer.
void note_argument(tb::Thread &entry, void *arg) {
    KeepErrno keep;
    const auto at = reinterpret_cast<std::uintptr_t>(arg);
    entry.arg_length = static_cast<std::uint32_t>(copy_readable(entry.arg_bytes, at, sizeof entry.arg_bytes));
    entry.run = 0;
    std::uintptr_t vtable = 0;
    std::uintptr_t run = 0;
    if (entry.arg_length >= sizeof vtable) {
        std::memcpy(&vtable, entry.arg_bytes, sizeof vtable);
        if (vtable != 0 && copy_readable(&run, vtable + 2 * sizeof run, sizeof run) == sizeof run) {
            entry.run = run;
        }
    }
}

std::uint64_t handle_of(pthread_t thread) {
    std::uint64_t handle = 0;
    std::memcpy(&handle, &thread, sizeof thread < sizeof handle ? sizeof thread : sizeof handle);
    return handle;
}

// ---------------------------------------------------------------------------------------------
// Attaching to the memory timeline made.

void restore(const char *variable, const char *saved_variable) {
    if (const char *saved = std::getenv(saved_variable)) {
        setenv(variable, saved, 1);
        unsetenv(saved_variable);
    } else {
        unsetenv(variable);
    }
}

int find_load_bias(dl_phdr_info *info, std::size_t, void *result) {
    *static_cast<std::uint64_t *>(result) = info->dlpi_addr;
    return 1; // the first object is the executable
}

void forked_child() {
    header = nullptr; // the child is another process: it is not traced, and must not write here
    control::forked_child(); // nor explored: it runs as it will
}

void stand_in_for_defaults();

// The trace memory timeline made, mapped: false when there is none, or it is not timeline's.
bool attach_trace(const char *fd_text) {
    const int fd = std::atoi(fd_text);
    if (fd < 0) {
        return false;
    }
    void *memory = mmap(nullptr, tb::Layout::size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED || fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        close(fd);
        return false;
    }
    shared_fd = fd;
    // Mapped now, before main, so that recording an event never waits for a page fault; threads
    // that fault at once in the same memory wait for each other. (The text arena, written less
    // often, is left to fault in. Kernels before 5.14 ignore the advice, and fault pages in as used.)
#ifdef MADV_POPULATE_WRITE
    madvise(memory, tb::Layout::text, MADV_POPULATE_WRITE);
#endif
    auto *shared = static_cast<tb::Header *>(memory);
    if (std::memcmp(shared->magic, tb::magic, sizeof tb::magic) != 0) {
        munmap(memory, tb::Layout::size);
        return false;
    }
    traced_pid = getpid();
    self.tid = traced_pid;
    if (shared->attached == 1) {
        // The traced process exec'd this program: the trace goes on from where it was.
        ++shared->execs_followed;
    } else {
        shared->main_tid = traced_pid;
        shared->main_start = now();
    }
    shared->main_handle = handle_of(pthread_self());
    dl_iterate_phdr(find_load_bias, &shared->load_bias);
    const ssize_t length = readlink("/proc/self/exe", shared->executable, sizeof shared->executable - 1);
    shared->executable[length > 0 ? length : 0] = '\0';
    auto *base = static_cast<char *>(memory);
    threads = reinterpret_cast<tb::Thread *>(base + tb::Layout::threads);
    events = reinterpret_cast<tb::Event *>(base + tb::Layout::events);
    text = base + tb::Layout::text;
    std::atomic_ref(shared->attached).store(1, std::memory_order_release);
    header = shared;
    return true;
}

// In an explored run, the end of the process, by exit or by the return from main, is a scheduling
// point: registered before main, this runs after the program's own exit handlers and before the
// streams are flushed, and the others may go on (and write) before the process ends them.
void process_ending() {
    if (watching() && controlled()) {
        Busy busy;
        control::point(control::Op::end_process, nullptr);
    }
}

// explore's memory, mapped; the descriptor is closed, so that the program never sees it.
bool attach_control(const char *fd_text) {
    const int fd = std::atoi(fd_text);
    if (fd < 0) {
        return false;
    }
    const bool attached = control::attach(fd);
    close(fd);
    if (attached) {
        std::atexit(process_ending);
    }
    return attached;
}

__attribute__((constructor)) void attach() {
    KeepErrno keep;
    const char *trace_text = std::getenv(tb::fd_variable);
    const char *control_text = std::getenv(control_buffer::fd_variable);
    if (trace_text == nullptr && control_text == nullptr) {
        return;
    }
    const std::string trace_fd = trace_text != nullptr ? trace_text : "";
    const std::string control_fd = control_text != nullptr ? control_text : "";
    unsetenv(tb::fd_variable);
    unsetenv(control_buffer::fd_variable);
    restore("LD_PRELOAD", tb::saved_preload_variable);
    restore("ASAN_OPTIONS", tb::saved_asan_options_variable);
    const bool controlled = !control_fd.empty() && attach_control(control_fd.c_str());
    const bool traced = !trace_fd.empty() && attach_trace(trace_fd.c_str());
    if (!controlled && !traced) {
        return;
    }
    if (pthread_key_create(&thread_end_key, thread_ended) != 0) {
        header = nullptr;
        return;
    }
    pthread_setspecific(thread_end_key, &self);
    pthread_atfork(nullptr, nullptr, forked_child);
    if (traced) {
        stand_in_for_defaults();
    }
}

// True in the traced process itself, not in a child that vfork made and that shares its memory.
bool in_traced_process() {
    return getpid() == traced_pid;
}

// ---------------------------------------------------------------------------------------------
// Fatal signals. For each of these that the program leaves to its default action, the recorder's
// handler stands in: it notes which thread was struck, puts the default back and lets the signal
// strike again, so that the process dies of it as it would have, with the same core. The program
// sees the default wherever it asks; a handler it installs replaces the stand-in, until it gives
// the signal its default again.

constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// The signals whose default the recorder's handler stood in for when it was loaded, and stands in
// for whenever the program gives them the default again.
bool standing_by[NSIG];

bool stands_by(int number) {
    return number > 0 && number < NSIG && standing_by[number];
}

void struck(int number, siginfo_t *info, void *) {
    KeepErrno keep;
    if (header != nullptr && in_traced_process()) {
        // A slot of its own, straight from the shared count: the thread may have been struck in
        // the middle of taking one from its block.
        const std::uint64_t at = now();
        const std::uint32_t slot = take(header->event_count, 1, tb::event_capacity);
        if (slot == tb::event_capacity) {
            recording_full(at);
        } else {
            tb::Event &event = events[slot];
            event.detail = static_cast<std::uint16_t>(number);
            event.tid = my_tid();
            event.start = at;
            event.end = 0;
            event.object = 0;
            std::atomic_ref(event.kind).store(static_cast<std::uint16_t>(Kind::crash), std::memory_order_release);
        }
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    NEXT(sigaction)(number, &fallback, nullptr);
    // A fault strikes again when the instruction that made it runs again, on return, with the
    // kernel's own account of it; a signal that was sent must be sent again. It stays blocked
    // until this handler returns.
    if (info == nullptr || info->si_code <= 0) {
        raise(number);
    }
}

bool is_ours(const struct sigaction &action) {
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == struck;
}

// What the program would have been told of a signal it never gave a disposition.
void show_default(struct sigaction &action) {
    action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
}

struct sigaction our_action() {
    struct sigaction ours {};
    ours.sa_sigaction = struck;
    ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&ours.sa_mask);
    return ours;
}

void stand_in_for_defaults() {
    const struct sigaction ours = our_action();
    for (const int number : fatal_signals) {
        struct sigaction current {};
        if (NEXT(sigaction)(number, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) {
            continue; // a sanitizer's, or one the program inherited: left alone
        }
        if (NEXT(sigaction)(number, &ours, nullptr) == 0) {
            standing_by[number] = true;
        }
    }
}

bool is_default(const struct sigaction &action) {
    return action.sa_handler == SIG_DFL; // with SA_SIGINFO too: the handler shares its place
}

} // namespace

// =============================================================================================
// The interposed functions.

EXPORT int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*routine)(void *), void *arg) {
    if (!watching()) {
        return NEXT(pthread_create)(thread, attr, routine, arg);
    }
    Busy busy;
    const std::uint32_t index = take(start_count, 1, tb::thread_capacity);
    if (index == tb::thread_capacity) {
        count_dropped();
        return NEXT(pthread_create)(thread, attr, routine, arg);
    }
    Start &start = starts[index];
    start = Start{routine, arg, no_slot, control_buffer::no_thread};
    if (controlled()) {
        start.control_number = control::creating();
    }
    tb::Thread *entry = nullptr;
    if (header != nullptr) {
        const std::uint32_t trace_index = take(header->thread_count, 1, tb::thread_capacity);
        if (trace_index == tb::thread_capacity) {
            count_dropped();
        } else {
            start.trace_index = trace_index;
            entry = &threads[trace_index];
            entry->routine = reinterpret_cast<std::uintptr_t>(routine);
            entry->arg = reinterpret_cast<std::uintptr_t>(arg);
            note_argument(*entry, arg);
            entry->created = now();
            entry->creator = my_tid();
        }
    }
    const int result =
        NEXT(pthread_create)(thread, attr, start_thread, reinterpret_cast<void *>(static_cast<std::uintptr_t>(index)));
    if (start.control_number != control_buffer::no_thread) {
        control::created(start.control_number, result == 0 ? *thread : pthread_t{}, result == 0);
        control::point(control::Op::created, nullptr); // the new thread may go on before its creator
    }
    if (entry != nullptr) {
        tb::ThreadState state = tb::ThreadState::failed;
        if (result == 0) {
            entry->handle = handle_of(*thread);
            entry->tid = tid_of(*thread, attr);
            state = tb::ThreadState::created;
        }
        std::atomic_ref(entry->state).store(static_cast<std::uint32_t>(state), std::memory_order_release);
    }
    return result;
}

namespace {

// `join` makes the call; in an explored run, only once the thread has ended (or the deadline,
// of CLOCK_REALTIME, has come on the run's clock).
template <typename Join> int joining(pthread_t thread, const timespec *deadline, Join join) {
    Busy busy;
    const std::uint32_t slot = record(Kind::join_wait, handle_of(thread), now());
    int error = 0;
    if (controlled()) {
        error = control::joining(thread, deadline, CLOCK_REALTIME);
    }
    error = error == ETIMEDOUT ? error : join();
    finish(slot, now());
    return error;
}

} // namespace

EXPORT int pthread_join(pthread_t thread, void **result) {
    if (!watching()) {
        return NEXT(pthread_join)(thread, result);
    }
    return joining(thread, nullptr, [&] { return NEXT(pthread_join)(thread, result); });
}

EXPORT int pthread_timedjoin_np(pthread_t thread, void **result, const timespec *deadline) {
    if (!watching()) {
        return NEXT(pthread_timedjoin_np)(thread, result, deadline);
    }
    return joining(thread, deadline, [&] { return NEXT(pthread_timedjoin_np)(thread, result, deadline); });
}

// --- mutexes

namespace {

// Whether a thread that holds `mutex` and locks it again gets an answer at once: a recursive mutex
// takes itself again, an error-checking one says EDEADLK. Any other waits for itself for ever.
bool relock_returns(const void *mutex) {
#ifdef __GLIBC__
    const int kind = static_cast<const pthread_mutex_t *>(mutex)->__data.__kind & 3;
    return kind == PTHREAD_MUTEX_RECURSIVE_NP || kind == PTHREAD_MUTEX_ERRORCHECK_NP;
#else
    return false;
#endif
}

// A lock in an explored run: the scheduler lets the thread through once the lock is free, and
// only then is the lock taken for real, which cannot wait. A read-write lock that its thread
// holds to write, or a mutex that answers its holder at once, makes the call it would.
template <typename Lock>
int controlled_lock(const void *object, Kind wait_kind, Kind held_kind, Lock lock, const timespec *deadline,
                    clockid_t clock) {
    const control::Hold hold = hold_of(held_kind);
    if (control::held_by_me(object) && (held_kind != Kind::lock_held || relock_returns(object))) {
        control::point(hold == control::Hold::shared ? control::Op::read_lock : control::Op::lock, object);
        const int result = lock();
        if (acquired(result)) {
            lock_taken(object, now(), held_kind);
        }
        return result;
    }
    // Begun as the call is made, in case another thread takes the lock first; taken back if none did.
    const std::uint32_t wait = wait_kind == Kind::none ? no_slot : begin(wait_kind, object, now());
    bool waited = false;
    int result = control::until_free(object, hold, deadline, clock, waited);
    if (result == 0) {
        result = lock();
    }
    const std::uint64_t at = now();
    if (!waited && result == 0) {
        cancel(wait);
    } else if (deadline != nullptr) {
        finish(wait, at, outcome_of(result));
    } else {
        finish(wait, at);
    }
    if (acquired(result)) {
        lock_taken(object, at, held_kind);
    }
    return result;
}

// A lock that does not get the lock at once records the wait, then the hold from the moment it
// has the lock. `try_lock` tries without waiting, `lock` makes the blocking call; a timed lock's
// wait, until `deadline` of `clock`, records how it ended.
template <typename TryLock, typename Lock>
int lock_waiting(const void *object, Kind wait_kind, Kind held_kind, const timespec *deadline, clockid_t clock,
                 TryLock try_lock, Lock lock) {
    Busy busy;
    if (controlled()) {
        return controlled_lock(object, wait_kind, held_kind, lock, deadline, clock);
    }
    int result = try_lock();
    if (result == EBUSY) {
        const std::uint32_t wait = begin(wait_kind, object, now());
        result = lock();
        const std::uint64_t at = now();
        if (deadline != nullptr) {
            finish(wait, at, outcome_of(result));
        } else {
            finish(wait, at);
        }
        if (acquired(result)) {
            lock_taken(object, at, held_kind);
        }
    } else if (acquired(result)) {
        lock_taken(object, now(), held_kind);
    }
    return result;
}

template <typename Lock>
int lock_mutex(pthread_mutex_t *mutex, const timespec *deadline, clockid_t clock, Lock lock) {
    return lock_waiting(mutex, Kind::lock_wait, Kind::lock_held, deadline, clock,
                        [&] { return NEXT(pthread_mutex_trylock)(mutex); }, lock);
}

// The try-locks, and the spin locks' lock: `call` takes the lock or fails, without a wait. In an
// explored run the spin lock is a lock like any other, which the scheduler lets through once free.
template <typename Take> int taking(const void *lock, Kind held_kind, control::Op op, Take call) {
    Busy busy;
    if (controlled() && op == control::Op::lock) {
        return controlled_lock(lock, Kind::none, held_kind, call, nullptr, CLOCK_REALTIME);
    }
    if (controlled()) {
        control::point(op, lock);
    }
    const int result = call();
    if (result == 0) {
        lock_taken(lock, now(), held_kind);
    }
    return result;
}

} // namespace

EXPORT int pthread_mutex_lock(pthread_mutex_t *mutex) {
    if (!watching()) {
        return NEXT(pthread_mutex_lock)(mutex);
    }
    return lock_mutex(mutex, nullptr, CLOCK_REALTIME, [&] { return NEXT(pthread_mutex_lock)(mutex); });
}

EXPORT int pthread_mutex_trylock(pthread_mutex_t *mutex) {
    if (!watching()) {
        return NEXT(pthread_mutex_trylock)(mutex);
    }
    return taking(mutex, Kind::lock_held, control::Op::trylock, [&] { return NEXT(pthread_mutex_trylock)(mutex); });
}

EXPORT int pthread_mutex_timedlock(pthread_mutex_t *mutex, const timespec *deadline) {
    if (!watching()) {
        return NEXT(pthread_mutex_timedlock)(mutex, deadline);
    }
    return lock_mutex(mutex, deadline, CLOCK_REALTIME, [&] { return NEXT(pthread_mutex_timedlock)(mutex, deadline); });
}

EXPORT int pthread_mutex_unlock(pthread_mutex_t *mutex) {
    if (!watching()) {
        return NEXT(pthread_mutex_unlock)(mutex);
    }
    return unlocking(mutex, [&] { return NEXT(pthread_mutex_unlock)(mutex); });
}

// --- condition variables: the mutex is released while waiting, so its `lock held` span breaks off

namespace {

// `wait` makes the call; in an explored run the scheduler stands in for it, until `deadline` of
// `clock` when there is one.
template <typename Wait>
int condition_wait(pthread_cond_t *condition, pthread_mutex_t *mutex, const timespec *deadline, clockid_t clock,
                   Wait wait) {
    Busy busy;
    const std::uint64_t start = now();
    Held *held = find_held(mutex);
    if (held != nullptr) {
        finish(held->slot, start);
    }
    const std::uint32_t slot = begin(Kind::condition_wait, condition, start);
    const int result = controlled() ? control::condition_wait(condition, mutex, deadline, clock) : wait();
    const std::uint64_t at = now();
    if (deadline != nullptr) {
        finish(slot, at, outcome_of(result));
    } else {
        finish(slot, at);
    }
    if (held != nullptr) {
        held->slot = begin(Kind::lock_held, mutex, at);
    } else if (result == 0 || result == ETIMEDOUT) {
        lock_taken(mutex, at);
    }
    return result;
}

} // namespace

EXPORT int pthread_cond_init(pthread_cond_t *condition, const pthread_condattr_t *attr) {
    const int result = NEXT(pthread_cond_init)(condition, attr);
    clockid_t clock = CLOCK_REALTIME;
    if (result == 0 && attr != nullptr && watching() && controlled() && pthread_condattr_getclock(attr, &clock) == 0) {
        Busy busy;
        control::condition_clock(condition, clock);
    }
    return result;
}

EXPORT int pthread_cond_wait(pthread_cond_t *condition, pthread_mutex_t *mutex) {
    if (!watching()) {
        return NEXT(pthread_cond_wait)(condition, mutex);
    }
    return condition_wait(condition, mutex, nullptr, CLOCK_REALTIME,
                          [&] { return NEXT(pthread_cond_wait)(condition, mutex); });
}

EXPORT int pthread_cond_timedwait(pthread_cond_t *condition, pthread_mutex_t *mutex, const timespec *deadline) {
    if (!watching()) {
        return NEXT(pthread_cond_timedwait)(condition, mutex, deadline);
    }
    const clockid_t clock = controlled() ? control::clock_of(condition) : CLOCK_REALTIME;
    return condition_wait(condition, mutex, deadline, clock,
                          [&] { return NEXT(pthread_cond_timedwait)(condition, mutex, deadline); });
}

EXPORT int pthread_cond_clockwait(pthread_cond_t *condition, pthread_mutex_t *mutex, clockid_t clock,
                                  const timespec *deadline) {
    if (!watching()) {
        return NEXT(pthread_cond_clockwait)(condition, mutex, clock, deadline);
    }
    return condition_wait(condition, mutex, deadline, clock,
                          [&] { return NEXT(pthread_cond_clockwait)(condition, mutex, clock, deadline); });
}

namespace {

// Stamped before the call, so that it comes before the end of the waits it ends. In an explored
// run the scheduler wakes its own waiters; the call itself then finds nobody waiting for real.
template <typename Wake> int waking(Kind kind, pthread_cond_t *condition, Wake wake) {
    Busy busy;
    if (controlled()) {
        const bool all = kind == Kind::broadcast;
        control::point(all ? control::Op::broadcast : control::Op::signal, condition);
        control::condition_wake(condition, all);
    }
    const std::uint64_t at = now();
    const int result = wake();
    if (result == 0) {
        record(kind, address(condition), at);
    }
    return result;
}

} // namespace

EXPORT int pthread_cond_signal(pthread_cond_t *condition) {
    if (!watching()) {
        return NEXT(pthread_cond_signal)(condition);
    }
    return waking(Kind::signal, condition, [&] { return NEXT(pthread_cond_signal)(condition); });
}

EXPORT int pthread_cond_broadcast(pthread_cond_t *condition) {
    if (!watching()) {
        return NEXT(pthread_cond_broadcast)(condition);
    }
    return waking(Kind::broadcast, condition, [&] { return NEXT(pthread_cond_broadcast)(condition); });
}

// --- semaphores: a wait that passes at once is no wait

namespace {

// In an explored run the scheduler lets the wait through once the semaphore is above zero (or the
// deadline, of `clock`, has come), and the wait then takes it for real without waiting.
int controlled_semaphore_wait(sem_t *semaphore, const timespec *deadline, clockid_t clock) {
    int value = 0;
    if (sem_getvalue(semaphore, &value) != 0) {
        return -1; // not a semaphore: EINVAL, as the wait would say
    }
    const std::uint32_t slot = begin(Kind::semaphore_wait, semaphore, now());
    bool waited = value == 0;
    int result = control::until_posted(semaphore, deadline, clock, waited);
    if (result == 0) {
        result = NEXT(sem_trywait)(semaphore);
    }
    KeepErrno keep;
    if (!waited && result == 0) {
        cancel(slot);
    } else if (deadline != nullptr) {
        finish(slot, now(), outcome_of_call(result));
    } else {
        finish(slot, now());
    }
    return result;
}

template <typename Wait>
int semaphore_wait(sem_t *semaphore, const timespec *deadline, clockid_t clock, Wait wait) {
    Busy busy;
    if (controlled()) {
        return controlled_semaphore_wait(semaphore, deadline, clock);
    }
    const int saved = errno;
    if (NEXT(sem_trywait)(semaphore) == 0) {
        errno = saved;
        return 0;
    }
    if (errno != EAGAIN) {
        return -1; // not a semaphore: the wait itself would fail the same way
    }
    errno = saved;
    const std::uint32_t slot = begin(Kind::semaphore_wait, semaphore, now());
    const int result = wait();
    if (deadline != nullptr) {
        KeepErrno keep;
        finish(slot, now(), outcome_of_call(result));
    } else {
        finish(slot, now());
    }
    return result;
}

} // namespace

EXPORT int sem_wait(sem_t *semaphore) {
    if (!watching()) {
        return NEXT(sem_wait)(semaphore);
    }
    return semaphore_wait(semaphore, nullptr, CLOCK_REALTIME, [&] { return NEXT(sem_wait)(semaphore); });
}

EXPORT int sem_timedwait(sem_t *semaphore, const timespec *deadline) {
    if (!watching()) {
        return NEXT(sem_timedwait)(semaphore, deadline);
    }
    return semaphore_wait(semaphore, deadline, CLOCK_REALTIME, [&] { return NEXT(sem_timedwait)(semaphore, deadline); });
}

EXPORT int sem_clockwait(sem_t *semaphore, clockid_t clock, const timespec *deadline) {
    if (!watching()) {
        return NEXT(sem_clockwait)(semaphore, clock, deadline);
    }
    return semaphore_wait(semaphore, deadline, clock, [&] { return NEXT(sem_clockwait)(semaphore, clock, deadline); });
}

EXPORT int sem_trywait(sem_t *semaphore) {
    if (watching() && controlled()) {
        Busy busy;
        control::point(control::Op::sem_trywait, semaphore);
    }
    return NEXT(sem_trywait)(semaphore);
}

EXPORT int sem_post(sem_t *semaphore) {
    if (!watching()) {
        return NEXT(sem_post)(semaphore);
    }
    Busy busy;
    if (controlled()) {
        control::point(control::Op::sem_post, semaphore);
    }
    // Stamped before the post, so that it comes before the end of the wait it ends.
    const std::uint64_t at = now();
    const int result = NEXT(sem_post)(semaphore);
    if (result == 0) {
        KeepErrno keep;
        record(Kind::post, address(semaphore), at);
    }
    return result;
}

// --- read-write locks: several readers hold one at once, a writer alone

namespace {

template <typename Lock>
int read_lock(pthread_rwlock_t *lock, const timespec *deadline, clockid_t clock, Lock call) {
    return lock_waiting(lock, Kind::read_wait, Kind::read_held, deadline, clock,
                        [&] { return NEXT(pthread_rwlock_tryrdlock)(lock); }, call);
}

template <typename Lock>
int write_lock(pthread_rwlock_t *lock, const timespec *deadline, clockid_t clock, Lock call) {
    return lock_waiting(lock, Kind::write_wait, Kind::write_held, deadline, clock,
                        [&] { return NEXT(pthread_rwlock_trywrlock)(lock); }, call);
}

} // namespace

EXPORT int pthread_rwlock_rdlock(pthread_rwlock_t *lock) {
    if (!watching()) {
        return NEXT(pthread_rwlock_rdlock)(lock);
    }
    return read_lock(lock, nullptr, CLOCK_REALTIME, [&] { return NEXT(pthread_rwlock_rdlock)(lock); });
}

EXPORT int pthread_rwlock_wrlock(pthread_rwlock_t *lock) {
    if (!watching()) {
        return NEXT(pthread_rwlock_wrlock)(lock);
    }
    return write_lock(lock, nullptr, CLOCK_REALTIME, [&] { return NEXT(pthread_rwlock_wrlock)(lock); });
}

EXPORT int pthread_rwlock_tryrdlock(pthread_rwlock_t *lock) {
    if (!watching()) {
        return NEXT(pthread_rwlock_tryrdlock)(lock);
    }
    return taking(lock, Kind::read_held, control::Op::try_read_lock, [&] { return NEXT(pthread_rwlock_tryrdlock)(lock); });
}

EXPORT int pthread_rwlock_trywrlock(pthread_rwlock_t *lock) {
    if (!watching()) {
        return NEXT(pthread_rwlock_trywrlock)(lock);
    }
    return taking(lock, Kind::write_held, control::Op::try_write_lock,
                  [&] { return NEXT(pthread_rwlock_trywrlock)(lock); });
}

EXPORT int pthread_rwlock_timedrdlock(pthread_rwlock_t *lock, const timespec *deadline) {
    if (!watching()) {
        return NEXT(pthread_rwlock_timedrdlock)(lock, deadline);
    }
    return read_lock(lock, deadline, CLOCK_REALTIME, [&] { return NEXT(pthread_rwlock_timedrdlock)(lock, deadline); });
}

EXPORT int pthread_rwlock_timedwrlock(pthread_rwlock_t *lock, const timespec *deadline) {
    if (!watching()) {
        return NEXT(pthread_rwlock_timedwrlock)(lock, deadline);
    }
    return write_lock(lock, deadline, CLOCK_REALTIME, [&] { return NEXT(pthread_rwlock_timedwrlock)(lock, deadline); });
}

EXPORT int pthread_rwlock_clockrdlock(pthread_rwlock_t *lock, clockid_t clock, const timespec *deadline) {
    if (!watching()) {
        return NEXT(pthread_rwlock_clockrdlock)(lock, clock, deadline);
    }
    return read_lock(lock, deadline, clock, [&] { return NEXT(pthread_rwlock_clockrdlock)(lock, clock, deadline); });
}

EXPORT int pthread_rwlock_clockwrlock(pthread_rwlock_t *lock, clockid_t clock, const timespec *deadline) {
    if (!watching()) {
        return NEXT(pthread_rwlock_clockwrlock)(lock, clock, deadline);
    }
    return write_lock(lock, deadline, clock, [&] { return NEXT(pthread_rwlock_clockwrlock)(lock, clock, deadline); });
}

EXPORT int pthread_rwlock_unlock(pthread_rwlock_t *lock) {
    if (!watching()) {
        return NEXT(pthread_rwlock_unlock)(lock);
    }
    return unlocking(lock, [&] { return NEXT(pthread_rwlock_unlock)(lock); }, control::Op::rw_unlock);
}

// --- spin locks: spinning is running, so only the hold is recorded

namespace {

// A spin lock is a volatile int: only its address is kept.
const void *spin_object(pthread_spinlock_t *lock) {
    return const_cast<int *>(lock);
}

} // namespace

EXPORT int pthread_spin_lock(pthread_spinlock_t *lock) {
    if (!watching()) {
        return NEXT(pthread_spin_lock)(lock);
    }
    return taking(spin_object(lock), Kind::spin_held, control::Op::lock, [&] { return NEXT(pthread_spin_lock)(lock); });
}

EXPORT int pthread_spin_trylock(pthread_spinlock_t *lock) {
    if (!watching()) {
        return NEXT(pthread_spin_trylock)(lock);
    }
    return taking(spin_object(lock), Kind::spin_held, control::Op::trylock,
                  [&] { return NEXT(pthread_spin_trylock)(lock); });
}

EXPORT int pthread_spin_unlock(pthread_spinlock_t *lock) {
    if (!watching()) {
        return NEXT(pthread_spin_unlock)(lock);
    }
    return unlocking(spin_object(lock), [&] { return NEXT(pthread_spin_unlock)(lock); });
}

// --- barriers: every thread waits, the last to arrive only for a moment; in an explored run, the
// scheduler stands in for the barrier, and needs to know its count

EXPORT int pthread_barrier_init(pthread_barrier_t *barrier, const pthread_barrierattr_t *attr, unsigned count) {
    const int result = NEXT(pthread_barrier_init)(barrier, attr, count);
    if (result == 0 && watching() && controlled()) {
        Busy busy;
        control::barrier_init(barrier, count);
    }
    return result;
}

EXPORT int pthread_barrier_wait(pthread_barrier_t *barrier) {
    if (!watching()) {
        return NEXT(pthread_barrier_wait)(barrier);
    }
    Busy busy;
    const std::uint32_t slot = begin(Kind::barrier_wait, barrier, now());
    const int result = controlled() ? control::barrier_wait(barrier) : NEXT(pthread_barrier_wait)(barrier);
    finish(slot, now());
    return result;
}

// --- futexes, which programs reach only through syscall(): C++20's std::atomic::wait and what is
// built on it (std::latch, std::barrier, std::counting_semaphore) wait and wake this way. Every
// other system call passes straight on, with all six arguments, which is what syscall() reads.

namespace {

using Arguments = std::array<long, 6>;

long system_call(long number, const Arguments &a) {
    return NEXT(syscall)(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

// Whether a futex wait that failed returned at once: its value had already changed (EAGAIN), or
// it named no futex.
bool returned_at_once(long result) {
    return result == -1 && (errno == EAGAIN || errno == EFAULT || errno == EINVAL || errno == ENOSYS);
}

// In an explored run, the scheduler stands in for the futex: FUTEX_WAIT's timeout is a duration,
// FUTEX_WAIT_BITSET's a time of the clock its flag names.
long controlled_futex_wait(const Arguments &a) {
    const auto *word = reinterpret_cast<const std::uint32_t *>(a[0]);
    const bool relative = (static_cast<int>(a[1]) & FUTEX_CMD_MASK) == FUTEX_WAIT;
    const clockid_t clock = (static_cast<int>(a[1]) & FUTEX_CLOCK_REALTIME) != 0 ? CLOCK_REALTIME : CLOCK_MONOTONIC;
    return control::futex_wait(word, static_cast<std::uint32_t>(a[2]), reinterpret_cast<const timespec *>(a[3]),
                               relative, clock);
}

// A wait that returned at once is marked so, and left out of the trace.
long futex_wait(const Arguments &a) {
    Busy busy;
    const bool timed = a[3] != 0;
    const std::uint32_t slot = record(Kind::futex_wait, static_cast<std::uint64_t>(a[0]), now());
    const long result = controlled() ? controlled_futex_wait(a) : system_call(SYS_futex, a);
    KeepErrno keep;
    const tb::Outcome outcome = returned_at_once(result) ? tb::Outcome::no_wait
                                : timed                  ? outcome_of_call(result)
                                                         : tb::Outcome::unknown;
    finish(slot, now(), outcome);
    return result;
}

// Stamped before the call, so that it comes before the end of the waits it ends; recorded only
// when it woke a waiter, with how many.
long futex_wake(const Arguments &a) {
    Busy busy;
    const std::uint64_t at = now();
    const long result = controlled() ? control::futex_wake(reinterpret_cast<const std::uint32_t *>(a[0]),
                                                           static_cast<int>(a[2]))
                                     : system_call(SYS_futex, a);
    if (result > 0) {
        KeepErrno keep;
        record(Kind::futex_wake, static_cast<std::uint64_t>(a[0]), at,
               static_cast<std::uint16_t>(std::min(result, long{UINT16_MAX})));
    }
    return result;
}

} // namespace

EXPORT long syscall(long number, ...) {
    Arguments a;
    va_list args;
    va_start(args, number);
    for (long &argument : a) {
        argument = va_arg(args, long);
    }
    va_end(args);
    if (number != SYS_futex || !watching()) {
        return system_call(number, a);
    }
    // The operation without its flags (FUTEX_PRIVATE_FLAG, FUTEX_CLOCK_REALTIME).
    const int operation = static_cast<int>(a[1]) & FUTEX_CMD_MASK;
    if (operation == FUTEX_WAIT || operation == FUTEX_WAIT_BITSET) {
        return futex_wait(a);
    }
    if (operation == FUTEX_WAKE || operation == FUTEX_WAKE_BITSET) {
        return futex_wake(a);
    }
    return system_call(number, a);
}

// --- waits for a child process; a wait with WNOHANG does not wait

namespace {

// `pid` says which child, as waitpid takes it: a pid, -1 for any child, 0 for any in the caller's
// process group, -GROUP for any in that group.
template <typename Wait> auto child_waiting(long long pid, Wait wait) {
    Busy busy;
    const std::uint32_t slot = record(Kind::child_wait, static_cast<std::uint64_t>(pid), now());
    const auto result = wait();
    finish(slot, now());
    return result;
}

long long waitid_pid(idtype_t type, id_t id) {
    switch (type) {
    case P_PID: return static_cast<long long>(id);
    case P_PGID: return -static_cast<long long>(id);
    default: return -1; // P_ALL, or a pidfd's child
    }
}

} // namespace

EXPORT pid_t waitpid(pid_t pid, int *status, int options) {
    if ((options & WNOHANG) != 0 || !tracing()) {
        return NEXT(waitpid)(pid, status, options);
    }
    return child_waiting(pid, [&] { return NEXT(waitpid)(pid, status, options); });
}

EXPORT pid_t wait(int *status) {
    if (!tracing()) {
        return NEXT(wait)(status);
    }
    return child_waiting(-1, [&] { return NEXT(wait)(status); });
}

EXPORT pid_t wait3(int *status, int options, rusage *usage) {
    if ((options & WNOHANG) != 0 || !tracing()) {
        return NEXT(wait3)(status, options, usage);
    }
    return child_waiting(-1, [&] { return NEXT(wait3)(status, options, usage); });
}

EXPORT pid_t wait4(pid_t pid, int *status, int options, rusage *usage) {
    if ((options & WNOHANG) != 0 || !tracing()) {
        return NEXT(wait4)(pid, status, options, usage);
    }
    return child_waiting(pid, [&] { return NEXT(wait4)(pid, status, options, usage); });
}

EXPORT int waitid(idtype_t type, id_t id, siginfo_t *info, int options) {
    if ((options & WNOHANG) != 0 || !tracing()) {
        return NEXT(waitid)(type, id, info, options);
    }
    return child_waiting(waitid_pid(type, id), [&] { return NEXT(waitid)(type, id, info, options); });
}

// --- signal dispositions: where the recorder's handler stands in for the default, the program
// sees the default, and setting the default again keeps the stand-in

EXPORT int sigaction(int number, const struct sigaction *action, struct sigaction *old) {
    if (!stands_by(number)) {
        return NEXT(sigaction)(number, action, old);
    }
    const bool to_default = action != nullptr && is_default(*action);
    const struct sigaction ours = our_action();
    const int result = NEXT(sigaction)(number, to_default ? &ours : action, old);
    if (result == 0 && old != nullptr && is_ours(*old)) {
        show_default(*old);
    }
    return result;
}

namespace {

// signal and its System V and BSD forms: `call` makes the call itself, for a handler other than
// the default.
template <typename Call> sighandler_t replacing(int number, sighandler_t handler, Call call) {
    if (!stands_by(number)) {
        return call();
    }
    sighandler_t previous = SIG_ERR;
    if (handler == SIG_DFL) {
        const struct sigaction ours = our_action();
        struct sigaction old {};
        if (NEXT(sigaction)(number, &ours, &old) == 0) {
            previous = is_ours(old) ? SIG_DFL : old.sa_handler;
        }
    } else {
        previous = call();
    }
    return reinterpret_cast<void *>(previous) == reinterpret_cast<void *>(&struck) ? SIG_DFL : previous;
}

} // namespace

EXPORT sighandler_t signal(int number, sighandler_t handler) {
    return replacing(number, handler, [&] { return NEXT(signal)(number, handler); });
}

// What signal() is in a C program built for strict ISO C.
EXPORT sighandler_t __sysv_signal(int number, sighandler_t handler) {
    return replacing(number, handler, [&] { return NEXT(__sysv_signal)(number, handler); });
}

EXPORT sighandler_t sysv_signal(int number, sighandler_t handler) {
    return replacing(number, handler, [&] { return NEXT(sysv_signal)(number, handler); });
}

EXPORT sighandler_t bsd_signal(int number, sighandler_t handler) {
    return replacing(number, handler, [&] { return NEXT(bsd_signal)(number, handler); });
}

// --- fork: the parent notes its child; the child is another process, and records nothing

namespace {

template <typename Fork> pid_t forking(Fork fork_call) {
    if (!tracing() || !in_traced_process()) {
        return fork_call();
    }
    Busy busy;
    const pid_t child = fork_call();
    if (child > 0) {
        KeepErrno keep;
        record(Kind::fork, static_cast<std::uint64_t>(child), now());
    } else if (child == 0) {
        forked_child(); // already done by the fork handler, but _Fork runs none
    }
    return child;
}

} // namespace

EXPORT pid_t fork() {
    return forking([] { return NEXT(fork)(); });
}

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
EXPORT pid_t _Fork() {
    return forking([] { return NEXT(_Fork)(); });
}
#endif

// --- thread names: the name a thread is given is its name in the trace

EXPORT int pthread_setname_np(pthread_t thread, const char *name) {
    if (!tracing()) {
        return NEXT(pthread_setname_np)(thread, name);
    }
    Busy busy;
    const int result = NEXT(pthread_setname_np)(thread, name);
    if (result == 0) {
        KeepErrno keep;
        const pid_t tid = pthread_equal(thread, pthread_self()) != 0 ? my_tid() : tid_of(thread, nullptr);
        if (tid > 0) {
            // The kernel keeps 15 bytes of a name: a longer one has already failed with ERANGE.
            record_text(Kind::thread_name, name, static_cast<std::uint32_t>(strnlen(name, 16)), now(), tid);
        }
    }
    return result;
}

// --- pauses, and the clocks: in an explored run a pause is a wait on the run's clock, which the
// scheduler moves on when no thread can go on otherwise, and the clocks read the run's clock

namespace {

template <typename Pause> auto pausing(Pause call) {
    Busy busy;
    const std::uint32_t slot = begin(Kind::sleep, nullptr, now());
    const auto result = call();
    finish(slot, now());
    return result;
}

// A pause that the scheduler stands in for: `sleep` parks the thread on the run's clock.
template <typename Result, typename Sleep> Result controlled_pause(Result done, Sleep sleep) {
    return pausing([&] {
        sleep();
        return done;
    });
}

timespec duration_of(std::uint64_t nanoseconds) {
    return timespec{static_cast<time_t>(nanoseconds / 1'000'000'000U), static_cast<long>(nanoseconds % 1'000'000'000U)};
}

} // namespace

EXPORT unsigned sleep(unsigned seconds) {
    if (!watching()) {
        return NEXT(sleep)(seconds);
    }
    if (controlled()) {
        return controlled_pause(0U, [&] { control::sleep_for(duration_of(std::uint64_t{seconds} * 1'000'000'000U)); });
    }
    return pausing([&] { return NEXT(sleep)(seconds); });
}

EXPORT int usleep(useconds_t microseconds) {
    if (!watching()) {
        return NEXT(usleep)(microseconds);
    }
    if (controlled()) {
        return controlled_pause(0, [&] { control::sleep_for(duration_of(std::uint64_t{microseconds} * 1'000U)); });
    }
    return pausing([&] { return NEXT(usleep)(microseconds); });
}

EXPORT int nanosleep(const timespec *duration, timespec *remaining) {
    if (!watching()) {
        return NEXT(nanosleep)(duration, remaining);
    }
    if (controlled() && duration != nullptr && duration->tv_nsec >= 0 && duration->tv_nsec < 1'000'000'000) {
        return controlled_pause(0, [&] { control::sleep_for(*duration); });
    }
    return pausing([&] { return NEXT(nanosleep)(duration, remaining); });
}

EXPORT int clock_nanosleep(clockid_t clock, int flags, const timespec *duration, timespec *remaining) {
    if (!watching()) {
        return NEXT(clock_nanosleep)(clock, flags, duration, remaining);
    }
    std::int64_t start = 0;
    if (controlled() && duration != nullptr && duration->tv_nsec >= 0 && duration->tv_nsec < 1'000'000'000 &&
        virtual_clock::start_of(clock, start)) {
        return controlled_pause(0, [&] {
            if ((flags & TIMER_ABSTIME) != 0) {
                control::sleep_until(clock, *duration);
            } else {
                control::sleep_for(*duration);
            }
        });
    }
    return pausing([&] { return NEXT(clock_nanosleep)(clock, flags, duration, remaining); });
}

EXPORT int clock_gettime(clockid_t clock, timespec *time) {
    if (controlled() && control::read_clock(clock, time)) {
        return 0;
    }
    return NEXT(clock_gettime)(clock, time);
}

EXPORT int gettimeofday(timeval *time, void *zone) {
    timespec now_of_run;
    if (controlled() && control::read_clock(CLOCK_REALTIME, &now_of_run)) {
        time->tv_sec = now_of_run.tv_sec;
        time->tv_usec = static_cast<suseconds_t>(now_of_run.tv_nsec / 1000);
        return 0;
    }
    return NEXT(gettimeofday)(time, zone);
}

EXPORT time_t time(time_t *result) {
    timespec now_of_run;
    if (controlled() && control::read_clock(CLOCK_REALTIME, &now_of_run)) {
        if (result != nullptr) {
            *result = now_of_run.tv_sec;
        }
        return now_of_run.tv_sec;
    }
    return NEXT(time)(result);
}

// A yield is a scheduling point of its own: a loop that yields while it waits lets the others go on.
EXPORT int sched_yield() {
    if (watching() && controlled()) {
        Busy busy;
        control::point(control::Op::yield, nullptr);
        return 0;
    }
    return NEXT(sched_yield)();
}

// --- the end of the process

namespace {

void ending_process() {
    if (tracing() && in_traced_process()) {
        Busy busy;
        KeepErrno keep;
        const std::uint64_t at = now();
        end_of_output(at);
        record(Kind::exit, 0, at);
    }
}

} // namespace

EXPORT void exit(int status) {
    ending_process();
    NEXT(exit)(status);
    __builtin_unreachable();
}

EXPORT void quick_exit(int status) {
    ending_process();
    NEXT(quick_exit)(status);
    __builtin_unreachable();
}

EXPORT void _exit(int status) {
    ending_process();
    NEXT(_exit)(status);
    __builtin_unreachable();
}

EXPORT void _Exit(int status) {
    ending_process();
    NEXT(_Exit)(status);
    __builtin_unreachable();
}

// --- standard output: each line is stamped when the call that wrote its end returns
//
// The stream's lock is held from before the call until its lines are recorded. A line is in the
// stream's buffer once the call has returned, and the buffer goes out when the process ends; a
// thread that ends the process with the stream locked, so that no line is torn, would otherwise
// write out a line whose writer it had overtaken between the call's return and the record.

namespace {

class StreamLock {
  public:
    explicit StreamLock(FILE *stream) : stream_(stream) {
        if (stream_ != nullptr) {
            flockfile(stream_);
        }
    }
    ~StreamLock() {
        if (stream_ != nullptr) {
            funlockfile(stream_);
        }
    }
    StreamLock(const StreamLock &) = delete;
    StreamLock &operator=(const StreamLock &) = delete;

  private:
    FILE *stream_;
};

// For the formatted prints: `print` makes the real call with its own copy of the arguments.
// `stream` is null for the prints straight to a file descriptor.
template <typename Print>
int formatted(bool to_stdout, FILE *stream, const char *format, va_list args, Print print) {
    output_point(stream != nullptr ? is_output(stream) : true, stream);
    if (!to_stdout || !tracing()) {
        return print(args);
    }
    Busy busy;
    va_list copy;
    va_copy(copy, args);
    const Formatted text(format, copy);
    va_end(copy);
    StreamLock lock(stream);
    const int result = print(args);
    if (result >= 0) {
        KeepErrno keep;
        wrote(text.text(), text.length(), now());
    }
    return result;
}

// The prints straight to file descriptor `fd`.
template <typename Print> int formatted_to(int fd, const char *format, va_list args, Print print) {
    if (!is_output(fd)) {
        return print(args);
    }
    return formatted(fd == STDOUT_FILENO, nullptr, format, args, print);
}

void wrote_bytes(const void *data, std::size_t length) {
    KeepErrno keep;
    wrote(static_cast<const char *>(data), length, now());
}

} // namespace

EXPORT int vprintf(const char *format, va_list args) {
    return formatted(true, stdout, format, args, [&](va_list a) { return NEXT(vprintf)(format, a); });
}

EXPORT int printf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int result = formatted(true, stdout, format, args, [&](va_list a) { return NEXT(vprintf)(format, a); });
    va_end(args);
    return result;
}

EXPORT int vfprintf(FILE *stream, const char *format, va_list args) {
    return formatted(is_stdout(stream), stream, format, args, [&](va_list a) { return NEXT(vfprintf)(stream, format, a); });
}

EXPORT int fprintf(FILE *stream, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int result =
        formatted(is_stdout(stream), stream, format, args, [&](va_list a) { return NEXT(vfprintf)(stream, format, a); });
    va_end(args);
    return result;
}

EXPORT int vdprintf(int fd, const char *format, va_list args) {
    return formatted_to(fd, format, args, [&](va_list a) { return NEXT(vdprintf)(fd, format, a); });
}

EXPORT int dprintf(int fd, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int result =
        formatted_to(fd, format, args, [&](va_list a) { return NEXT(vdprintf)(fd, format, a); });
    va_end(args);
    return result;
}

EXPORT int __vprintf_chk(int flag, const char *format, va_list args) {
    return formatted(true, stdout, format, args, [&](va_list a) { return NEXT(__vprintf_chk)(flag, format, a); });
}

EXPORT int __printf_chk(int flag, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int result =
        formatted(true, stdout, format, args, [&](va_list a) { return NEXT(__vprintf_chk)(flag, format, a); });
    va_end(args);
    return result;
}

EXPORT int __vfprintf_chk(FILE *stream, int flag, const char *format, va_list args) {
    return formatted(is_stdout(stream), stream, format, args,
                     [&](va_list a) { return NEXT(__vfprintf_chk)(stream, flag, format, a); });
}

EXPORT int __fprintf_chk(FILE *stream, int flag, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int result = formatted(is_stdout(stream), stream, format, args,
                                 [&](va_list a) { return NEXT(__vfprintf_chk)(stream, flag, format, a); });
    va_end(args);
    return result;
}

EXPORT int __vdprintf_chk(int fd, int flag, const char *format, va_list args) {
    return formatted_to(fd, format, args,
                     [&](va_list a) { return NEXT(__vdprintf_chk)(fd, flag, format, a); });
}

EXPORT int __dprintf_chk(int fd, int flag, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int result = formatted_to(fd, format, args,
                                 [&](va_list a) { return NEXT(__vdprintf_chk)(fd, flag, format, a); });
    va_end(args);
    return result;
}

EXPORT int puts(const char *line) {
    output_point(true, stdout);
    if (!tracing()) {
        return NEXT(puts)(line);
    }
    Busy busy;
    StreamLock lock(stdout);
    const int result = NEXT(puts)(line);
    if (result >= 0) {
        KeepErrno keep;
        const std::uint64_t at = now();
        wrote(line, std::strlen(line), at);
        wrote("\n", 1, at);
    }
    return result;
}

namespace {

// fputs and fputs_unlocked: `put` writes `string` to `stream`.
template <typename Put> int put_string(const char *string, FILE *stream, Put put) {
    output_point(is_output(stream), stream);
    if (!is_stdout(stream) || !tracing()) {
        return put();
    }
    Busy busy;
    StreamLock lock(stream);
    const int result = put();
    if (result >= 0) {
        wrote_bytes(string, std::strlen(string));
    }
    return result;
}

} // namespace

EXPORT int fputs(const char *string, FILE *stream) {
    return put_string(string, stream, [&] { return NEXT(fputs)(string, stream); });
}

EXPORT int fputs_unlocked(const char *string, FILE *stream) {
    return put_string(string, stream, [&] { return NEXT(fputs_unlocked)(string, stream); });
}

namespace {

template <typename Put> int put_character(FILE *stream, Put put) {
    output_point(is_output(stream), stream);
    if (!is_stdout(stream) || !tracing()) {
        return put();
    }
    Busy busy;
    StreamLock lock(stream);
    const int result = put();
    if (result != EOF) {
        const char c = static_cast<char>(result);
        wrote_bytes(&c, 1);
    }
    return result;
}

} // namespace

EXPORT int putchar(int c) {
    return put_character(stdout, [&] { return NEXT(putchar)(c); });
}

EXPORT int fputc(int c, FILE *stream) {
    return put_character(stream, [&] { return NEXT(fputc)(c, stream); });
}

EXPORT int putc(int c, FILE *stream) {
    return put_character(stream, [&] { return NEXT(putc)(c, stream); });
}

namespace {

// fwrite and fwrite_unlocked: `put` writes `count` items of `size` bytes from `data` to `stream`.
template <typename Put>
std::size_t put_items(const void *data, std::size_t size, FILE *stream, Put put) {
    output_point(is_output(stream), stream);
    if (!is_stdout(stream) || !tracing()) {
        return put();
    }
    Busy busy;
    StreamLock lock(stream);
    const std::size_t written = put();
    wrote_bytes(data, written * size);
    return written;
}

} // namespace

EXPORT std::size_t fwrite(const void *data, std::size_t size, std::size_t count, FILE *stream) {
    return put_items(data, size, stream, [&] { return NEXT(fwrite)(data, size, count, stream); });
}

EXPORT std::size_t fwrite_unlocked(const void *data, std::size_t size, std::size_t count, FILE *stream) {
    return put_items(data, size, stream, [&] { return NEXT(fwrite_unlocked)(data, size, count, stream); });
}

EXPORT ssize_t write(int fd, const void *data, std::size_t length) {
    output_point(is_output(fd));
    if (fd != STDOUT_FILENO || !tracing()) {
        return NEXT(write)(fd, data, length);
    }
    Busy busy;
    const ssize_t written = NEXT(write)(fd, data, length);
    if (written > 0) {
        wrote_bytes(data, static_cast<std::size_t>(written));
    }
    return written;
}

EXPORT ssize_t writev(int fd, const iovec *pieces, int count) {
    output_point(is_output(fd));
    if (fd != STDOUT_FILENO || !tracing()) {
        return NEXT(writev)(fd, pieces, count);
    }
    Busy busy;
    const ssize_t written = NEXT(writev)(fd, pieces, count);
    auto left = written > 0 ? static_cast<std::size_t>(written) : 0;
    for (int i = 0; i < count && left > 0; ++i) {
        const std::size_t piece = pieces[i].iov_len < left ? pieces[i].iov_len : left;
        wrote_bytes(pieces[i].iov_base, piece);
        left -= piece;
    }
    return written;
}

// --- a stream's lock (flockfile): in an explored run a lock like a mutex, which the scheduler lets
// a thread take once no other holds it, so that a thread never waits for it for real

EXPORT void flockfile(FILE *stream) {
    if (!watching() || !controlled()) {
        NEXT(flockfile)(stream);
        return;
    }
    Busy busy;
    if (!control::held_by_me(stream)) {
        bool waited = false;
        control::until_free(stream, control::Hold::exclusive, nullptr, CLOCK_REALTIME, waited);
    } else {
        control::point(control::Op::lock, stream);
    }
    NEXT(flockfile)(stream);
    control::taken(stream, control::Hold::exclusive);
}

EXPORT int ftrylockfile(FILE *stream) {
    if (!watching() || !controlled()) {
        return NEXT(ftrylockfile)(stream);
    }
    Busy busy;
    control::point(control::Op::trylock, stream);
    if (!control::held_by_me(stream) && !control::free_now(stream, control::Hold::exclusive)) {
        return 1;
    }
    const int result = NEXT(ftrylockfile)(stream);
    if (result == 0) {
        control::taken(stream, control::Hold::exclusive);
    }
    return result;
}

EXPORT void funlockfile(FILE *stream) {
    if (!watching() || !controlled()) {
        NEXT(funlockfile)(stream);
        return;
    }
    Busy busy;
    control::point(control::Op::unlock, stream);
    NEXT(funlockfile)(stream);
    control::released(stream);
}

// --- exec: the traced process itself going on as another program, which the recorder follows
//
// The program that the process execs is handed the shared memory and the recorder the way timeline
// handed them to the first, so that a wrapper (`#!/usr/bin/env python3`, `sh -c 'exec ...'`) is
// traced through. The children that the process forks stay untraced: in them, tracing() is false.

namespace {

std::string recorder_path() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&attach), &info) == 0 || info.dli_fname == nullptr) {
        return "";
    }
    return info.dli_fname;
}

// `exec` runs the program with the environment it is given; `what` names the program.
template <typename Exec> int executing(const char *what, char *const *env, Exec exec) {
    if (!tracing() || !in_traced_process() || shared_fd < 0) {
        return exec(env);
    }
    Busy busy;
    std::vector<std::string> strings;
    std::vector<char *> following;
    std::uint32_t slot = no_slot;
    {
        KeepErrno keep;
        const std::string recorder = recorder_path();
        if (recorder.empty() || fcntl(shared_fd, F_SETFD, 0) != 0) {
            return exec(env);
        }
        strings = traced_environment(env, recorder, shared_fd);
        for (std::string &entry : strings) {
            following.push_back(entry.data());
        }
        following.push_back(nullptr);
        slot = record_text(Kind::exec, what, static_cast<std::uint32_t>(std::min<std::size_t>(std::strlen(what), tb::max_line)),
                           now());
    }
    const int result = exec(following.data());
    KeepErrno keep;
    finish(slot, now()); // the exec failed: the process goes on as it was
    fcntl(shared_fd, F_SETFD, FD_CLOEXEC);
    return result;
}

// The arguments of execl, execlp and execle, up to the null that ends them, as an argv.
std::vector<char *> argument_list(const char *first, va_list &args) {
    std::vector<char *> argv{const_cast<char *>(first)};
    while (argv.back() != nullptr) {
        argv.push_back(va_arg(args, char *));
    }
    return argv;
}

} // namespace

namespace {

int exec_path(const char *path, char *const argv[], char *const envp[]) {
    return executing(path, envp, [&](char *const *env) { return NEXT(execve)(path, argv, env); });
}

int exec_search(const char *file, char *const argv[], char *const envp[]) {
    return executing(file, envp, [&](char *const *env) { return NEXT(execvpe)(file, argv, env); });
}

} // namespace

EXPORT int execve(const char *path, char *const argv[], char *const envp[]) {
    return exec_path(path, argv, envp);
}

EXPORT int execv(const char *path, char *const argv[]) {
    return exec_path(path, argv, environ);
}

EXPORT int execvpe(const char *file, char *const argv[], char *const envp[]) {
    return exec_search(file, argv, envp);
}

EXPORT int execvp(const char *file, char *const argv[]) {
    return exec_search(file, argv, environ);
}

EXPORT int fexecve(int fd, char *const argv[], char *const envp[]) {
    const std::string what = "file descriptor " + std::to_string(fd);
    return executing(what.c_str(), envp, [&](char *const *env) { return NEXT(fexecve)(fd, argv, env); });
}

EXPORT int execl(const char *path, const char *arg, ...) {
    va_list args;
    va_start(args, arg);
    const std::vector<char *> argv = argument_list(arg, args);
    va_end(args);
    return exec_path(path, argv.data(), environ);
}

EXPORT int execlp(const char *file, const char *arg, ...) {
    va_list args;
    va_start(args, arg);
    const std::vector<char *> argv = argument_list(arg, args);
    va_end(args);
    return exec_search(file, argv.data(), environ);
}

EXPORT int execle(const char *path, const char *arg, ...) {
    va_list args;
    va_start(args, arg);
    const std::vector<char *> argv = argument_list(arg, args);
    char *const *envp = va_arg(args, char *const *);
    va_end(args);
    return exec_path(path, argv.data(), envp);
}

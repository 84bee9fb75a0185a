#include "trace.h"

#include "cpu_samples.h"
#include "elf_symbols.h"
#include "object_names.h"
#include "trace_buffer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tb = trace_buffer;
using nlohmann::json;

namespace {

// Copies a T out of the shared memory; the program can have left it half written or overwritten
// it, so every value is checked where it is used.
template <typename T> T copy_at(const unsigned char *memory, std::size_t offset) {
    T value;
    std::memcpy(&value, memory + offset, sizeof(T));
    return value;
}

std::string hex(std::uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

const char *span_name(tb::Kind kind) {
    switch (kind) {
    case tb::Kind::sleep: return "sleep";
    case tb::Kind::lock_wait: return "lock wait";
    case tb::Kind::lock_held: return "lock held";
    case tb::Kind::semaphore_wait: return "semaphore wait";
    case tb::Kind::join_wait: return "join wait";
    case tb::Kind::condition_wait: return "condition wait";
    case tb::Kind::read_wait:
    case tb::Kind::write_wait: return "rwlock wait";
    case tb::Kind::read_held: return "read held";
    case tb::Kind::write_held: return "write held";
    case tb::Kind::barrier_wait: return "barrier wait";
    case tb::Kind::spin_held: return "spin held";
    case tb::Kind::futex_wait: return "futex wait";
    case tb::Kind::child_wait: return "child wait";
    default: return nullptr;
    }
}

// The instants that can end another thread's wait.
const char *wake_name(tb::Kind kind) {
    switch (kind) {
    case tb::Kind::post: return "post";
    case tb::Kind::signal: return "signal";
    case tb::Kind::broadcast: return "broadcast";
    case tb::Kind::futex_wake: return "futex wake";
    default: return nullptr;
    }
}

// The spans of a lock held, rather than of a wait.
bool is_held(tb::Kind kind) {
    return kind == tb::Kind::lock_held || kind == tb::Kind::read_held || kind == tb::Kind::write_held ||
           kind == tb::Kind::spin_held;
}

bool is_lock_wait(tb::Kind kind) {
    return kind == tb::Kind::lock_wait || kind == tb::Kind::read_wait || kind == tb::Kind::write_wait;
}

// How a timed wait ended, in the words of its args; null for a wait that cannot time out.
const char *outcome_name(tb::Kind kind, std::uint16_t detail) {
    switch (static_cast<tb::Outcome>(detail)) {
    case tb::Outcome::got: return is_lock_wait(kind) ? "acquired" : "woken";
    case tb::Outcome::timed_out: return "timed out";
    case tb::Outcome::failed: return "failed";
    default: return nullptr;
    }
}

// Which child a child wait waits for, from the pid as waitpid takes it.
std::string child_of(std::int64_t pid) {
    if (pid > 0) {
        return "pid " + std::to_string(pid);
    }
    if (pid == -1) {
        return "any child";
    }
    return pid == 0 ? "any child in its group" : "any child in group " + std::to_string(-pid);
}

// An object's name with its kind before it ("rwlock table_lock"), unless the name already says
// it ("rwlock #1").
std::string with_kind(const std::string &kind, const std::string &name) {
    return name.starts_with(kind + " #") ? name : kind + " " + name;
}

struct Lane {
    pid_t tid = 0;
    std::string name;
    int sort_index = 0;
};

// A thread that pthread_create started, in creation order.
struct Created {
    std::size_t index;
    tb::Thread entry;
    pid_t tid;
    std::string routine; // its start routine's bare name; empty when it has no symbol
};

class Builder {
  public:
    Builder(const unsigned char *memory, std::size_t size, const RunSummary &run, const CpuSamples *cpu)
        : memory_(memory), size_(size), run_(run), cpu_(cpu != nullptr && cpu->usable() ? cpu : nullptr) {}

    json build() {
        if (size_ >= tb::Layout::size) {
            header_ = copy_at<tb::Header>(memory_, 0);
            attached_ = std::memcmp(header_.magic, tb::magic, sizeof tb::magic) == 0 && header_.attached == 1 &&
                        header_.main_start != 0 && header_.main_start <= run_.end;
        }
        origin_ = attached_ ? header_.main_start : run_.start;
        if (cpu_ != nullptr && !sampled_long_enough(*cpu_)) {
            cpu_ = nullptr;
        }
        main_tid_ = run_.pid;
        lanes_[main_tid_] = Lane{main_tid_, "main", 0};
        if (attached_) {
            const ElfSymbols symbols =
                ElfSymbols::load(std::string(header_.executable, strnlen(header_.executable, sizeof header_.executable)));
            std::vector<tb::Event> events = written_events();
            read_execs(events);
            if (header_.dropped > 0) {
                note_dropped();
            }
            if (stop_ != 0) {
                std::erase_if(events, [this](const tb::Event &e) { return e.start > stop_; });
            }
            read_threads(symbols);
            read_events(symbols, events);
        } else {
            notices_.push_back("the recorder was not loaded into " + valid_utf8(run_.name) +
                               " (is it linked statically?): the trace shows only the run's length");
        }
        add_thread_spans();
        add_off_cpu();
        return document();
    }

  private:
    double microseconds(std::uint64_t ns) const {
        return ns > origin_ ? static_cast<double>(ns - origin_) / 1000.0 : 0.0;
    }

    // Within the run: a value past its end (or before its start) was never written whole.
    bool in_run(std::uint64_t ns) const { return ns >= origin_ && ns <= run_.end; }

    json event(const char *phase, const std::string &name, pid_t tid, std::uint64_t at) const {
        return json{{"ph", phase}, {"name", name}, {"pid", run_.pid}, {"tid", tid}, {"ts", microseconds(at)}};
    }

    void add_span(const std::string &name, pid_t tid, std::uint64_t start, std::uint64_t end, json args,
                  bool unfinished) {
        if (unfinished && image_start_ != 0 && start < image_start_ && !(name == "thread" && tid == main_tid_)) {
            // Ended by the exec, which left only the thread that made it, as another program.
            end = image_start_;
            unfinished = false;
        }
        if (stop_ != 0 && (unfinished || end > stop_)) {
            end = stop_; // what came after is not known
            unfinished = false;
            args["recording_stopped"] = true;
        }
        if (unfinished) {
            end = run_.end;
            args["unfinished"] = true;
        }
        end = std::max(end, start);
        if (name == "thread") {
            lives_.push_back({tid, {start, end}});
        } else if (name != "lock held") {
            covered_[tid].push_back({start, end}); // a recorded call, in which the thread was not running
        }
        json span = event("X", name, tid, start);
        span["dur"] = static_cast<double>(end - start) / 1000.0;
        if (!args.empty()) {
            span["args"] = std::move(args);
        }
        timed_.push_back({start, end - start, std::move(span)});
    }

    Lane &lane_of(pid_t tid) {
        auto found = lanes_.find(tid);
        if (found != lanes_.end()) {
            return found->second;
        }
        // A thread that pthread_create did not start, or that did not fit in the table.
        const int order = next_order_++;
        return lanes_[tid] = Lane{tid, "thread " + std::to_string(order), order + 1};
    }

    void read_threads(const ElfSymbols &symbols) {
        const std::uint32_t count = std::min(header_.thread_count, tb::thread_capacity);
        for (std::uint32_t i = 0; i < count; ++i) {
            const auto entry = copy_at<tb::Thread>(memory_, tb::Layout::threads + i * sizeof(tb::Thread));
            const auto state = static_cast<tb::ThreadState>(entry.state);
            const bool ran = entry.start != 0;
            if (state != tb::ThreadState::created && !(state == tb::ThreadState::reserved && ran)) {
                continue; // pthread_create failed, or the process ended inside it
            }
            Created thread{i, entry, entry.own_tid > 0 ? entry.own_tid : entry.tid, {}};
            if (thread.tid <= 0) {
                // Detached, and ended before it could say who it was: a number no thread can have.
                thread.tid = static_cast<pid_t>(0x40000000 + i);
            }
            // A thread of a program that the process exec'd away from: the symbols are the new one's.
            const bool earlier_program = entry.created < image_start_;
            if (auto symbol = earlier_program ? std::nullopt : symbols.function_at(entry.routine - header_.load_bias)) {
                thread.routine = unqualified_name(*symbol);
            }
            created_.push_back(std::move(thread));
        }
        std::map<std::string, int> per_routine;
        for (const auto &thread : created_) {
            ++per_routine[thread.routine];
        }
        std::map<std::string, int> numbered;
        int order = 0;
        for (const auto &thread : created_) {
            std::string name;
            if (thread.routine.empty()) {
                name = "thread " + std::to_string(order);
            } else if (per_routine[thread.routine] == 1) {
                name = thread.routine;
            } else {
                name = thread.routine + " " + std::to_string(numbered[thread.routine]++);
            }
            ++order;
            lanes_[thread.tid] = Lane{thread.tid, name, order};
        }
        next_order_ = order;
    }

    // The thread that `handle` named when a join began at `at`: handles are reused once joined.
    // Null for main, or for a handle that names no thread that pthread_create started.
    const Created *joined_thread(std::uint64_t handle, std::uint64_t at) const {
        const Created *found = nullptr;
        for (const auto &thread : created_) {
            if (thread.entry.handle == handle && thread.entry.created <= at) {
                found = &thread;
            }
        }
        return found;
    }

    std::optional<std::string> joined(std::uint64_t handle, std::uint64_t at) const {
        if (const Created *thread = joined_thread(handle, at)) {
            return lanes_.at(thread->tid).name;
        }
        if (handle == header_.main_handle) {
            return "main";
        }
        return std::nullopt;
    }

    // When a thread that pthread_create started ended; 0 while it was still running.
    std::uint64_t end_of(const Created &thread) const {
        return in_run(thread.entry.end) && thread.entry.end >= thread.entry.start ? thread.entry.end : 0;
    }

    // The kind of object an event's `object` is, for naming it; nullptr for none.
    static const char *object_kind(tb::Kind kind) {
        switch (kind) {
        case tb::Kind::lock_wait:
        case tb::Kind::lock_held: return "mutex";
        case tb::Kind::semaphore_wait:
        case tb::Kind::post: return "semaphore";
        case tb::Kind::condition_wait:
        case tb::Kind::signal:
        case tb::Kind::broadcast: return "condition";
        case tb::Kind::read_wait:
        case tb::Kind::write_wait:
        case tb::Kind::read_held:
        case tb::Kind::write_held: return "rwlock";
        case tb::Kind::barrier_wait: return "barrier";
        case tb::Kind::spin_held: return "spin lock";
        case tb::Kind::futex_wait:
        case tb::Kind::futex_wake: return "futex";
        default: return nullptr;
        }
    }

    // The events that were written whole, within the run.
    std::vector<tb::Event> written_events() const {
        std::vector<tb::Event> result;
        const std::uint32_t count = std::min(header_.event_count, tb::event_capacity);
        for (std::uint32_t i = 0; i < count; ++i) {
            const auto e = copy_at<tb::Event>(memory_, tb::Layout::events + i * sizeof(tb::Event));
            if (e.kind == 0 || e.kind > tb::last_kind || e.tid <= 0 || !in_run(e.start)) {
                continue; // reserved but never written (the process ended in between), or overwritten
            }
            if (static_cast<tb::Kind>(e.kind) == tb::Kind::futex_wait &&
                static_cast<tb::Outcome>(e.detail) == tb::Outcome::no_wait) {
                continue; // returned at once
            }
            result.push_back(e);
        }
        return result;
    }

    bool unfinished(const tb::Event &e) const { return e.end == 0 || e.end < e.start || !in_run(e.end); }

    // Who held a lock, when: the spans of each mutex, read-write lock or spin lock held, by start.
    struct Hold {
        std::uint64_t start;
        std::uint64_t end;
        pid_t tid;
        bool reading; // a read lock, which others can hold at the same time
    };
    std::map<std::uint64_t, std::vector<Hold>> holds(const std::vector<tb::Event> &events) const {
        std::map<std::uint64_t, std::vector<Hold>> result;
        for (const auto &e : events) {
            const auto kind = static_cast<tb::Kind>(e.kind);
            if (is_held(kind)) {
                result[e.object].push_back(
                    {e.start, unfinished(e) ? run_.end : e.end, e.tid, kind == tb::Kind::read_held});
            }
        }
        for (auto &[mutex, list] : result) {
            std::sort(list.begin(), list.end(), [](const Hold &a, const Hold &b) { return a.start < b.start; });
        }
        return result;
    }

    // The thread that held the mutex when `wait` began. The recorder reads the clock just after a
    // mutex is taken and just before it is given back, so a wait that begins as the holder changes
    // can fall in the gap between two holds, or just before the new holder's: the nearer one is
    // taken then.
    static std::optional<pid_t> holder(const std::vector<Hold> &list, const tb::Event &wait) {
        std::optional<pid_t> best;
        std::uint64_t best_distance = UINT64_MAX;
        const auto after = std::upper_bound(list.begin(), list.end(), wait.start,
                                            [](std::uint64_t at, const Hold &h) { return at < h.start; });
        // The last hold of another thread that began by then, and the first one after.
        for (auto it = after; it != list.begin();) {
            --it;
            if (it->tid != wait.tid) {
                best_distance = wait.start < it->end ? 0 : wait.start - it->end;
                best = it->tid;
                break;
            }
        }
        for (auto it = after; it != list.end(); ++it) {
            if (it->tid != wait.tid) {
                if (it->start - wait.start < best_distance) {
                    best = it->tid;
                }
                break;
            }
        }
        return best;
    }

    // --- exec: the process going on as another program

    std::string text_of(const tb::Event &e) const { return valid_utf8(text_at(e.object)); }

    // The execs that did not return, in order: the recorder came into the first execs_followed of
    // them; a program it could not come into (linked statically) ends what is known of the run.
    void read_execs(const std::vector<tb::Event> &events) {
        std::vector<tb::Event> execs;
        std::copy_if(events.begin(), events.end(), std::back_inserter(execs), [this](const tb::Event &e) {
            return static_cast<tb::Kind>(e.kind) == tb::Kind::exec && unfinished(e);
        });
        std::sort(execs.begin(), execs.end(), [](const tb::Event &a, const tb::Event &b) { return a.start < b.start; });
        for (std::size_t i = 0; i < execs.size(); ++i) {
            const tb::Event &e = execs[i];
            const std::string program = text_of(e);
            const bool followed = i < header_.execs_followed;
            json mark = event("i", "exec", e.tid, e.start);
            mark["s"] = "t";
            mark["args"] = {{"program", program}, {"followed", followed}};
            timed_.push_back({e.start, 0, std::move(mark)});
            if (followed) {
                image_start_ = e.start;
                notices_.push_back("the process exec'd " + program + " at " + time_text(e.start) +
                                   "; the trace follows it into that program");
            } else {
                stop_ = e.start;
                notices_.push_back("the process exec'd " + program + " at " + time_text(e.start) +
                                   ", which the recorder could not come into (is it linked statically?): nothing after "
                                   "that is recorded");
                break;
            }
        }
    }

    // Events dropped when the record was full: what came after the first of them is not known.
    void note_dropped() {
        const std::uint64_t first = header_.first_dropped;
        std::string notice = "the trace holds the first " + std::to_string(tb::event_capacity) + " events; " +
                             std::to_string(header_.dropped) + " more were dropped";
        if (in_run(first) && (stop_ == 0 || first < stop_)) {
            stop_ = first;
            notice += ", and nothing after " + time_text(first) + " is drawn as known";
        }
        notices_.push_back(std::move(notice));
    }

    // A time of the run for a sentence: "850 µs", "12.5 ms", "1.25 s".
    std::string time_text(std::uint64_t at) const {
        const double us = microseconds(at);
        char text[32];
        if (us < 1000) {
            std::snprintf(text, sizeof text, "%.0f µs", us);
        } else if (us < 1e6) {
            std::snprintf(text, sizeof text, "%.3g ms", us / 1e3);
        } else {
            std::snprintf(text, sizeof text, "%.3g s", us / 1e6);
        }
        return text;
    }

    // The key by which an event's object is named: its address, kept apart from the same address in
    // a later program when the process exec'd (bit 63 is never set in a user-space address).
    std::uint64_t key(const tb::Event &e) const {
        return e.start < image_start_ ? e.object | std::uint64_t{1} << 63 : e.object;
    }


    // Who held a read-write lock when `wait` began: the writer, the one reader, or "3 readers";
    // when nobody did (the wait began as the holders changed), the nearest holder.
    std::optional<std::string> lock_holders(const std::vector<Hold> &list, const tb::Event &wait) {
        std::vector<pid_t> readers;
        for (const Hold &h : list) {
            if (h.tid != wait.tid && h.start <= wait.start && wait.start < h.end) {
                if (!h.reading) {
                    return lane_of(h.tid).name;
                }
                readers.push_back(h.tid);
            }
        }
        if (readers.size() == 1) {
            return lane_of(readers.front()).name;
        }
        if (!readers.empty()) {
            return std::to_string(readers.size()) + " readers";
        }
        if (const auto tid = holder(list, wait)) {
            return lane_of(*tid).name;
        }
        return std::nullopt;
    }

    // The text an output line or a thread's name left in the arena; empty when it lies outside.
    std::string text_at(std::uint64_t place) const {
        const std::uint32_t used = std::min(header_.text_used, tb::text_capacity);
        const std::uint32_t offset = tb::text_offset(place), length = tb::text_length(place);
        if (offset > used || length > used - offset) {
            return "";
        }
        return std::string(reinterpret_cast<const char *>(memory_ + tb::Layout::text + offset), length);
    }

    // The names threads were given (pthread_setname_np) replace the names of their lanes, the
    // last given to each winning; threads given the same name are numbered in lane order, as
    // threads that run the same routine are.
    void name_threads(const std::vector<tb::Event> &events) {
        std::vector<const tb::Event *> given;
        for (const auto &e : events) {
            if (static_cast<tb::Kind>(e.kind) == tb::Kind::thread_name) {
                given.push_back(&e);
            }
        }
        std::stable_sort(given.begin(), given.end(),
                         [](const tb::Event *a, const tb::Event *b) { return a->start < b->start; });
        std::map<pid_t, std::string> names;
        for (const tb::Event *e : given) {
            const std::string name = valid_utf8(text_at(e->object));
            if (!name.empty()) {
                names[e->tid] = name;
            }
        }
        std::vector<pid_t> tids;
        std::map<std::string, int> per_name;
        for (const auto &[tid, name] : names) {
            tids.push_back(tid);
            ++per_name[name];
        }
        std::sort(tids.begin(), tids.end(),
                  [&](pid_t a, pid_t b) { return lane_of(a).sort_index < lane_of(b).sort_index; });
        std::map<std::string, int> numbered;
        for (pid_t tid : tids) {
            const std::string &name = names.at(tid);
            lane_of(tid).name = per_name.at(name) == 1 ? name : name + " " + std::to_string(numbered[name]++);
        }
    }

    void read_events(const ElfSymbols &symbols, const std::vector<tb::Event> &events) {
        name_threads(events);
        ObjectNames objects(symbols, header_.load_bias);
        for (const auto &e : events) {
            if (const char *kind = object_kind(static_cast<tb::Kind>(e.kind))) {
                objects.saw(kind, key(e), e.start);
            }
        }
        const auto held = holds(events);
        for (const auto &e : events) {
            const auto kind = static_cast<tb::Kind>(e.kind);
            Lane &lane = lane_of(e.tid);
            // The object by name, its address beside it.
            json args = json::object();
            if (const char *object = object_kind(kind)) {
                args[object] = objects.name(object, key(e));
                args["address"] = hex(e.object);
            }
            if (const char *name = span_name(kind)) {
                if (kind == tb::Kind::lock_wait) {
                    const auto list = held.find(e.object);
                    if (list != held.end()) {
                        if (const auto tid = holder(list->second, e)) {
                            args["holder"] = lane_of(*tid).name;
                        }
                    }
                } else if (kind == tb::Kind::read_wait || kind == tb::Kind::write_wait) {
                    args["mode"] = kind == tb::Kind::read_wait ? "read" : "write";
                    const auto list = held.find(e.object);
                    if (list != held.end()) {
                        if (const auto holders = lock_holders(list->second, e)) {
                            args["holder"] = *holders;
                        }
                    }
                } else if (kind == tb::Kind::join_wait) {
                    if (auto thread = joined(e.object, e.start)) {
                        args["thread"] = *thread;
                    }
                } else if (kind == tb::Kind::child_wait) {
                    const auto pid = static_cast<std::int64_t>(e.object);
                    args["child"] = child_of(pid);
                    if (pid > 0) {
                        args["pid"] = pid;
                    }
                }
                if (const char *outcome = outcome_name(kind, e.detail)) {
                    args["outcome"] = outcome;
                }
                add_span(name, lane.tid, e.start, e.end, std::move(args), unfinished(e));
                if (!is_held(kind)) {
                    waits_.push_back(e);
                }
            } else if (kind == tb::Kind::output) {
                json instant = event("i", "output", lane.tid, e.start);
                instant["s"] = "t";
                instant["args"] = {{"text", valid_utf8(text_at(e.object))}};
                timed_.push_back({e.start, 0, std::move(instant)});
            } else if (kind == tb::Kind::post || kind == tb::Kind::signal || kind == tb::Kind::broadcast ||
                       kind == tb::Kind::futex_wake) {
                wakes_.push_back(e);
                if (kind == tb::Kind::futex_wake) {
                    args["woke"] = e.detail;
                }
                json instant = event("i", wake_name(kind), lane.tid, e.start);
                instant["s"] = "t";
                instant["args"] = std::move(args);
                timed_.push_back({e.start, 0, std::move(instant)});
            } else if (kind == tb::Kind::exit && (!exit_tid_ || e.start < exit_time_)) {
                exit_tid_ = lane.tid;
                exit_time_ = e.start;
            }
        }
        add_links(held, objects);
        add_blocked(held, objects);
    }

    // --- Who woke whom: each wait that ended is linked to the event that ended it, as a pair of
    // flow events (an arrow in Perfetto). Where the trace cannot tell which of several waiters an
    // event woke, the link says so instead of guessing: "one of 3 waiters".

    void add_link(pid_t waker, std::uint64_t at, const tb::Event &wait, const std::string &by, std::size_t waiters) {
        const std::uint64_t id = ++links_;
        json args = {{"waker", lane_of(waker).name},
                     {"by", by},
                     {"woken", lane_of(wait.tid).name},
                     {"wait", span_name(static_cast<tb::Kind>(wait.kind))}};
        if (waiters > 1) {
            args["waiters"] = waiters;
            args["note"] = "one of " + std::to_string(waiters) + " waiters";
        }
        json start = event("s", "wakes", waker, at);
        start["cat"] = "wake";
        start["id"] = id;
        start["args"] = args;
        json finish = event("f", "wakes", wait.tid, wait.end);
        finish["cat"] = "wake";
        finish["id"] = id;
        finish["bp"] = "e";
        finish["args"] = std::move(args);
        timed_.push_back({at, 0, std::move(start)});
        timed_.push_back({wait.end, 0, std::move(finish)});
    }

    // The waits of `kind` on `object` open at `at`.
    std::size_t waiting_at(tb::Kind kind, std::uint64_t object, std::uint64_t at) const {
        return static_cast<std::size_t>(std::count_if(waits_.begin(), waits_.end(), [&](const tb::Event &w) {
            return static_cast<tb::Kind>(w.kind) == kind && w.object == object && w.start <= at &&
                   (unfinished(w) || at < w.end);
        }));
    }

    void add_links(const std::map<std::uint64_t, std::vector<Hold>> &held, ObjectNames &objects) {
        std::vector<const tb::Event *> ended;
        for (const auto &w : waits_) {
            if (!unfinished(w) && (stop_ == 0 || w.end <= stop_)) {
                ended.push_back(&w);
            }
        }
        std::sort(ended.begin(), ended.end(), [](const tb::Event *a, const tb::Event *b) { return a->end < b->end; });
        std::vector<std::uint32_t> spent(wakes_.size(), 0); // waits each wake has been linked to
        for (const tb::Event *w : ended) {
            switch (static_cast<tb::Kind>(w->kind)) {
            case tb::Kind::lock_wait:
            case tb::Kind::read_wait:
            case tb::Kind::write_wait: link_lock(*w, held, objects); break;
            case tb::Kind::join_wait: link_join(*w); break;
            case tb::Kind::barrier_wait: link_barrier(*w, objects); break;
            case tb::Kind::semaphore_wait:
            case tb::Kind::condition_wait:
            case tb::Kind::futex_wait: link_wake(*w, spent, objects); break;
            default: break;
            }
        }
    }

    // A lock wait ends when its thread takes the lock: the last hold of another thread to end
    // before that gave it up. (A timed wait that timed out took nothing, and is linked to none.)
    void link_lock(const tb::Event &wait, const std::map<std::uint64_t, std::vector<Hold>> &held,
                   ObjectNames &objects) {
        const auto outcome = static_cast<tb::Outcome>(wait.detail);
        if (outcome == tb::Outcome::timed_out || outcome == tb::Outcome::failed) {
            return;
        }
        const auto list = held.find(wait.object);
        if (list == held.end()) {
            return;
        }
        const Hold *release = nullptr;
        for (const Hold &h : list->second) {
            if (h.tid != wait.tid && h.end <= wait.end && h.end < run_.end && (!release || h.end >= release->end)) {
                release = &h;
            }
        }
        if (release != nullptr) {
            const char *kind = object_kind(static_cast<tb::Kind>(wait.kind));
            add_link(release->tid, release->end, wait, "unlock of " + objects.name(kind, key(wait)), 1);
        }
    }

    // A join returns once the thread it joins has ended, whether that was before the join began
    // or while it waited.
    void link_join(const tb::Event &wait) {
        const Created *thread = joined_thread(wait.object, wait.start);
        if (thread == nullptr) {
            return;
        }
        const std::uint64_t end = end_of(*thread);
        if (end != 0 && end <= wait.end) {
            add_link(thread->tid, end, wait, "end of " + lanes_.at(thread->tid).name, 1);
        }
    }

    // A barrier wait ends when the last thread of its round arrives: the latest arrival of
    // another thread at the same barrier while it waited. The last to arrive waits only for a
    // moment, and nothing ends its wait.
    void link_barrier(const tb::Event &wait, ObjectNames &objects) {
        const tb::Event *last = nullptr;
        for (const auto &w : waits_) {
            if (static_cast<tb::Kind>(w.kind) == tb::Kind::barrier_wait && w.object == wait.object &&
                w.tid != wait.tid && w.start >= wait.start && w.start <= wait.end && (!last || w.start > last->start)) {
                last = &w;
            }
        }
        if (last != nullptr) {
            add_link(last->tid, last->start, wait, "arrival at " + objects.name("barrier", key(wait)), 1);
        }
    }

    // Whether the instant `wake` can end a wait of `wait`'s kind.
    static bool wakes_kind(tb::Kind wait, tb::Kind wake) {
        switch (wait) {
        case tb::Kind::semaphore_wait: return wake == tb::Kind::post;
        case tb::Kind::condition_wait: return wake == tb::Kind::signal || wake == tb::Kind::broadcast;
        case tb::Kind::futex_wait: return wake == tb::Kind::futex_wake;
        default: return false;
        }
    }

    // How many waits one wake can end: a post or a signal one, a futex wake as many as it woke, a
    // broadcast all of them.
    static std::uint32_t wake_capacity(const tb::Event &wake) {
        switch (static_cast<tb::Kind>(wake.kind)) {
        case tb::Kind::broadcast: return UINT32_MAX;
        case tb::Kind::futex_wake: return std::max<std::uint32_t>(wake.detail, 1);
        default: return 1;
        }
    }

    // A semaphore wait is ended by a post, a condition wait by a signal or a broadcast, a futex
    // wait by a futex wake, made while it waited: the first one not already spent on other waits.
    // A post or a futex wake stamped just before the wait began can still be the one that ended
    // it, when nothing came during the wait.
    void link_wake(const tb::Event &wait, std::vector<std::uint32_t> &spent, ObjectNames &objects) {
        const auto wait_kind = static_cast<tb::Kind>(wait.kind);
        const auto outcome = static_cast<tb::Outcome>(wait.detail);
        if (outcome == tb::Outcome::timed_out || outcome == tb::Outcome::failed) {
            return;
        }
        const bool counted = wait_kind == tb::Kind::semaphore_wait || wait_kind == tb::Kind::futex_wait;
        std::optional<std::size_t> chosen, before;
        for (std::size_t i = 0; i < wakes_.size(); ++i) {
            const tb::Event &w = wakes_[i];
            if (w.object != wait.object || !wakes_kind(wait_kind, static_cast<tb::Kind>(w.kind)) ||
                w.start > wait.end || spent[i] >= wake_capacity(w) || w.tid == wait.tid) {
                continue;
            }
            if (w.start >= wait.start) {
                if (!chosen || w.start < wakes_[*chosen].start) {
                    chosen = i;
                }
            } else if (counted && (!before || w.start > wakes_[*before].start)) {
                before = i;
            }
        }
        if (!chosen) {
            chosen = before;
        }
        if (!chosen) {
            return; // woken without a wake
        }
        ++spent[*chosen];
        const tb::Event &w = wakes_[*chosen];
        const auto kind = static_cast<tb::Kind>(w.kind);
        const std::string object = objects.name(object_kind(kind), key(w));
        const std::string by = kind == tb::Kind::post     ? "post to " + object
                               : kind == tb::Kind::signal ? "signal of " + object
                               : kind == tb::Kind::broadcast ? "broadcast of " + object
                                                             : "wake of " + object;
        // Which of the waiters a post, a signal or a futex wake that woke fewer than all woke, the
        // trace cannot tell.
        const std::size_t waiters = waiting_at(wait_kind, w.object, w.start);
        add_link(w.tid, w.start, wait, by, waiters > wake_capacity(w) ? waiters : 1);
    }

    // --- Threads still waiting when the run ended, and the cycles among them: a thread waiting for
    // a mutex waits for its holder, one waiting in a join for the thread it joins.

    struct Blocked {
        pid_t tid;
        std::string what;             // "waits for mutex b", "waits to join child 1"
        std::optional<pid_t> on;      // the thread it waits for, when one can say
    };

    void add_blocked(const std::map<std::uint64_t, std::vector<Hold>> &held, ObjectNames &objects) {
        std::map<pid_t, Blocked> blocked;
        for (const auto &w : waits_) {
            if (!unfinished(w) || w.start < image_start_ || stop_ != 0) {
                continue; // ended, or ended by an exec; or what came later is not known
            }
            const auto kind = static_cast<tb::Kind>(w.kind);
            Blocked b{w.tid, "", std::nullopt};
            if (kind == tb::Kind::lock_wait) {
                b.what = "waits for " + objects.name("mutex", key(w));
                const auto list = held.find(w.object);
                if (list != held.end()) {
                    for (const Hold &h : list->second) {
                        if (h.end == run_.end && h.tid != w.tid) {
                            b.on = h.tid; // still holding it
                        }
                    }
                    if (!b.on) {
                        b.on = holder(list->second, w);
                    }
                }
            } else if (kind == tb::Kind::join_wait) {
                const Created *thread = joined_thread(w.object, w.start);
                const auto name = joined(w.object, w.start);
                b.what = "waits to join " + name.value_or("a thread");
                if (thread != nullptr && end_of(*thread) == 0) {
                    b.on = thread->tid;
                } else if (!thread && name) {
                    b.on = main_tid_;
                }
            } else if (kind == tb::Kind::read_wait || kind == tb::Kind::write_wait) {
                b.what = "waits for " + with_kind("rwlock", objects.name("rwlock", key(w)));
                const auto list = held.find(w.object);
                if (list != held.end()) {
                    for (const Hold &h : list->second) {
                        if (h.end == run_.end && h.tid != w.tid) {
                            b.on = h.tid; // still holding it
                        }
                    }
                }
            } else if (kind == tb::Kind::semaphore_wait) {
                b.what = "waits for " + objects.name("semaphore", key(w));
            } else if (kind == tb::Kind::condition_wait) {
                b.what = "waits on " + objects.name("condition", key(w));
            } else if (kind == tb::Kind::barrier_wait) {
                b.what = "waits at " + with_kind("barrier", objects.name("barrier", key(w)));
            } else if (kind == tb::Kind::futex_wait) {
                b.what = "waits on " + with_kind("futex", objects.name("futex", key(w)));
            } else if (kind == tb::Kind::child_wait) {
                b.what = "waits for " + child_of(static_cast<std::int64_t>(w.object));
            } else {
                continue;
            }
            blocked[w.tid] = std::move(b);
        }
        // A clause for one thread: "worker 1 waits for mutex b, held by worker 2".
        const auto clause = [&](const Blocked &b) {
            std::string text = lane_of(b.tid).name + " " + b.what;
            if (b.on && b.what.starts_with("waits for")) {
                text += ", held by " + lane_of(*b.on).name;
            }
            return text;
        };
        // Each blocked thread waits for at most one other: following those steps from any thread
        // either leaves the blocked threads or comes round to a cycle.
        std::map<pid_t, bool> in_cycle;
        std::vector<std::vector<pid_t>> cycles;
        for (const auto &[tid, b] : blocked) {
            std::vector<pid_t> path;
            std::optional<pid_t> at = tid;
            while (at && blocked.contains(*at) && std::find(path.begin(), path.end(), *at) == path.end() &&
                   !in_cycle.contains(*at)) {
                path.push_back(*at);
                at = blocked.at(*at).on;
            }
            if (at && !in_cycle.contains(*at)) {
                const auto first = std::find(path.begin(), path.end(), *at);
                if (first != path.end()) {
                    std::vector<pid_t> cycle(first, path.end());
                    // Told from the thread that comes first in the picture.
                    std::rotate(cycle.begin(),
                                std::min_element(cycle.begin(), cycle.end(),
                                                 [&](pid_t a, pid_t c) { return lane_of(a).sort_index < lane_of(c).sort_index; }),
                                cycle.end());
                    for (pid_t t : cycle) {
                        in_cycle[t] = true;
                    }
                    cycles.push_back(std::move(cycle));
                }
            }
        }
        for (const auto &cycle : cycles) {
            std::string sentence = "deadlock: ";
            json steps = json::array();
            for (std::size_t i = 0; i < cycle.size(); ++i) {
                const Blocked &b = blocked.at(cycle[i]);
                const std::string text = clause(b);
                sentence += i == 0 ? text : ", which " + text.substr(lane_of(cycle[i]).name.size() + 1);
                steps.push_back({{"thread", lane_of(cycle[i]).name},
                                 {"tid", cycle[i]},
                                 {"waits", b.what},
                                 {"on", lane_of(*b.on).name},
                                 {"on_tid", *b.on}});
            }
            deadlocks_.push_back(std::move(sentence));
            cycles_.push_back(std::move(steps));
        }
        std::vector<const Blocked *> rest;
        for (const auto &[tid, b] : blocked) {
            if (!in_cycle.contains(tid)) {
                rest.push_back(&b);
            }
        }
        std::sort(rest.begin(), rest.end(), [&](const Blocked *a, const Blocked *c) {
            return lane_of(a->tid).sort_index < lane_of(c->tid).sort_index;
        });
        for (const Blocked *b : rest) {
            blocked_.push_back(clause(*b));
        }
    }

    // Whose `thread` span ends with the process, as a thread that ended normally.
    std::optional<pid_t> ended_process() const {
        if (exit_tid_) {
            return exit_tid_; // called exit or _exit
        }
        if (run_.exited && !(attached_ && header_.main_end != 0)) {
            return main_tid_; // returned from main
        }
        return std::nullopt; // killed; or every thread ended, the last one ending the process
    }

    void add_thread_spans() {
        const auto ender = ended_process();
        const std::uint64_t main_end = attached_ && in_run(header_.main_end) ? header_.main_end : 0;
        add_span("thread", main_tid_, origin_, main_end == 0 ? run_.end : main_end, json::object(),
                 main_end == 0 && ender != main_tid_);
        for (const auto &thread : created_) {
            if (!in_run(thread.entry.start)) {
                continue; // never ran
            }
            const std::uint64_t end = in_run(thread.entry.end) && thread.entry.end >= thread.entry.start
                                          ? thread.entry.end
                                          : 0;
            json args = json::object();
            if (in_run(thread.entry.created)) {
                args["created_at"] = microseconds(thread.entry.created);
            }
            if (lanes_.contains(thread.entry.creator)) {
                args["created_by"] = lanes_.at(thread.entry.creator).name;
            }
            add_span("thread", thread.tid, thread.entry.start, end == 0 ? run_.end : end, std::move(args),
                     end == 0 && ender != thread.tid);
        }
    }

    // --- Off the CPU without a recorded call: for each thread, the times outside its recorded
    // waits and pauses in which timeline's samples saw it mostly neither on a CPU nor waiting for
    // one. Pieces shorter than a few sampling periods are left out, as noise; samples that span
    // less than that (a program that ended at once) say nothing at all, not even that they were
    // taken.

    static std::uint64_t shortest_piece(const CpuSamples &cpu) {
        return std::max<std::uint64_t>(3 * cpu.period, 3'000'000);
    }

    // Whether the samples span, within the run, time enough for a piece.
    bool sampled_long_enough(const CpuSamples &cpu) const {
        const std::uint64_t from = std::max(cpu.first, origin_), to = std::min(cpu.last, run_.end);
        return to > from && to - from >= shortest_piece(cpu);
    }

    void add_off_cpu() {
        if (cpu_ == nullptr) {
            return;
        }
        const std::uint64_t shortest = shortest_piece(*cpu_);
        for (const auto &[tid, life] : lives_) {
            const auto found = covered_.find(tid);
            const std::vector<Interval> covered = found == covered_.end() ? std::vector<Interval>{} : found->second;
            // A thread id used again shows as two series of samples; each keeps to its own life.
            for (const ThreadCpu &series : cpu_->threads) {
                if (series.tid != tid) {
                    continue;
                }
                for (const OffCpu &piece : off_cpu_pieces(series, life, covered, shortest)) {
                    const std::string percent = std::to_string(std::lround(piece.on_cpu * 100)) + "%";
                    add_span(off_cpu_name, tid, piece.start, piece.end, {{"on_cpu", percent}}, false);
                }
            }
        }
    }

    json document() {
        json events = json::array();
        json process = event("M", "process_name", main_tid_, origin_);
        process.erase("ts");
        process["args"] = {{"name", valid_utf8(run_.name)}};
        events.push_back(std::move(process));
        std::vector<const Lane *> lanes;
        for (const auto &[tid, lane] : lanes_) {
            lanes.push_back(&lane);
        }
        std::sort(lanes.begin(), lanes.end(), [](const Lane *a, const Lane *b) { return a->sort_index < b->sort_index; });
        for (const Lane *lane : lanes) {
            json name = event("M", "thread_name", lane->tid, origin_);
            name.erase("ts");
            name["args"] = {{"name", lane->name}};
            events.push_back(std::move(name));
            json order = event("M", "thread_sort_index", lane->tid, origin_);
            order.erase("ts");
            order["args"] = {{"sort_index", lane->sort_index}};
            events.push_back(std::move(order));
        }
        // In time order; at the same time, the longer span first, so that it encloses the others.
        const auto in_order = [](const Timed &a, const Timed &b) {
            if (a.at != b.at) {
                return a.at < b.at;
            }
            return a.length > b.length;
        };
        std::stable_sort(timed_.begin(), timed_.end(), in_order);
        if (unnest_holds()) {
            std::stable_sort(timed_.begin(), timed_.end(), in_order);
        }
        for (auto &t : timed_) {
            events.push_back(std::move(t.event));
        }
        const std::uint32_t dropped = attached_ ? header_.dropped : 0;
        json other = {{"program", valid_utf8(run_.command)}, {"exit", ending(run_)}, {"dropped_events", dropped}};
        if (run_.timed_out) {
            other["timed_out"] = true;
        }
        if (!deadlocks_.empty()) {
            other["deadlock"] = deadlocks_;
            other["deadlock_cycles"] = cycles_;
        }
        if (!blocked_.empty()) {
            other["blocked"] = blocked_;
        }
        if (stop_ != 0) {
            other["recording_stopped_at"] = microseconds(stop_);
            other["run_end"] = microseconds(run_.end); // for drawing the time after it as unknown
        }
        if (!notices_.empty()) {
            other["notices"] = notices_;
        }
        if (cpu_ != nullptr) {
            const auto us = [](std::uint64_t ns) { return std::round(static_cast<double>(ns) / 100.0) / 10.0; };
            other["cpu_sampling"] = {{"period_us", us(cpu_->period)},
                                     {"longest_period_us", us(cpu_->longest)},
                                     {"sweeps", cpu_->sweeps},
                                     {"sampler_cpu_us", us(cpu_->sampler_cpu)},
                                     {"from_us", microseconds(cpu_->first)},
                                     {"to_us", microseconds(cpu_->last)}};
        }
        return json{{"traceEvents", std::move(events)}, {"displayTimeUnit", "ms"}, {"otherData", std::move(other)}};
    }

    struct Timed {
        std::uint64_t at;
        std::uint64_t length;
        json event;
    };

    // Trace viewers draw the spans of a thread as a stack, each inside the one below it. Holds
    // taken hand over hand (take a, take b, give up a) overlap without one inside the other: such a
    // hold becomes a pair of async events, which viewers draw on a track of their own.
    // Expects timed_ in order; true when it changed anything.
    static bool is_hold(const Timed &t) {
        const std::string name = t.event["name"];
        return name == "lock held" || name == "read held" || name == "write held" || name == "spin held";
    }

    bool unnest_holds() {
        std::map<json, std::vector<std::size_t>> spans; // by tid
        for (std::size_t i = 0; i < timed_.size(); ++i) {
            if (timed_[i].event["ph"] == "X") {
                spans[timed_[i].event["tid"]].push_back(i);
            }
        }
        std::vector<std::size_t> apart;
        for (const auto &[tid, list] : spans) {
            std::vector<bool> moved(list.size(), false);
            for (std::size_t a = 0; a < list.size(); ++a) {
                const Timed &outer = timed_[list[a]];
                const std::uint64_t end = outer.at + outer.length;
                for (std::size_t b = a + 1; b < list.size() && timed_[list[b]].at < end; ++b) {
                    const Timed &inner = timed_[list[b]];
                    if (moved[a] || moved[b] || inner.at + inner.length <= end) {
                        continue; // inside it, or already on a track of its own
                    }
                    const std::size_t hold = is_hold(inner) ? b : a;
                    if (is_hold(timed_[list[hold]])) {
                        moved[hold] = true;
                        apart.push_back(list[hold]);
                    }
                }
            }
        }
        for (const std::size_t i : apart) {
            json &begin = timed_[i].event;
            const std::uint64_t end = timed_[i].at + timed_[i].length;
            const std::string id = "hold " + std::to_string(++holds_apart_);
            begin["ph"] = "b";
            begin["cat"] = "lock";
            begin["id"] = id;
            begin.erase("dur");
            json finish = event("e", begin["name"].get<std::string>(), begin["tid"].get<pid_t>(), end);
            finish["cat"] = "lock";
            finish["id"] = id;
            timed_.push_back({end, 0, std::move(finish)});
        }
        return !apart.empty();
    }

    static constexpr const char *off_cpu_name = "off CPU, not recorded";

    const unsigned char *memory_;
    std::size_t size_;
    const RunSummary &run_;
    const CpuSamples *cpu_;
    std::vector<std::pair<pid_t, Interval>> lives_;            // each `thread` span
    std::unordered_map<pid_t, std::vector<Interval>> covered_; // each thread's recorded waits and pauses
    tb::Header header_{};
    bool attached_ = false;
    std::uint64_t origin_ = 0;
    pid_t main_tid_ = 0;
    std::unordered_map<pid_t, Lane> lanes_;
    std::vector<Created> created_;
    int next_order_ = 0;
    std::optional<pid_t> exit_tid_;
    std::uint64_t exit_time_ = 0;
    std::vector<Timed> timed_;
    std::vector<tb::Event> waits_; // every wait span, ended or not
    std::vector<tb::Event> wakes_; // posts, signals and broadcasts, in the order recorded
    std::uint64_t links_ = 0;
    std::uint64_t holds_apart_ = 0;
    std::vector<std::string> deadlocks_; // one sentence a cycle
    json cycles_ = json::array();        // and each cycle's steps: {thread, waits, on}
    std::vector<std::string> blocked_;   // threads waiting at the end outside any cycle
    std::vector<std::string> notices_;   // what the trace cannot show, and why
    std::uint64_t image_start_ = 0;      // the last exec that the recorder followed; 0 for none
    std::uint64_t stop_ = 0;             // where recording stopped, when it stopped early; else 0
};

} // namespace

json build_trace(const unsigned char *memory, std::size_t size, const RunSummary &run, const CpuSamples *cpu) {
    return Builder(memory, size, run, cpu).build();
}

std::string ending(const RunSummary &run) {
    const std::string how = run.exited ? "status " + std::to_string(run.status) : "signal " + std::to_string(run.signal);
    return run.timed_out ? how + " (timed out)" : how;
}

std::string valid_utf8(const std::string &text) {
    static constexpr char replacement[] = "\xEF\xBF\xBD";
    std::string result;
    result.reserve(text.size());
    const auto *s = reinterpret_cast<const unsigned char *>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        std::size_t length = 0;
        std::uint32_t minimum = 0;
        if (c < 0x80) {
            result += static_cast<char>(c);
            ++i;
            continue;
        }
        if ((c & 0xE0) == 0xC0) {
            length = 2;
            minimum = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            minimum = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            minimum = 0x10000;
        }
        bool valid = length > 0 && i + length <= n;
        std::uint32_t code = valid ? c & (0xFFU >> (length + 1)) : 0;
        for (std::size_t k = 1; valid && k < length; ++k) {
            valid = (s[i + k] & 0xC0) == 0x80;
            code = (code << 6) | (s[i + k] & 0x3FU);
        }
        valid = valid && code >= minimum && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
        if (valid) {
            result.append(text, i, length);
            i += length;
        } else {
            result += replacement;
            ++i;
        }
    }
    return result;
}

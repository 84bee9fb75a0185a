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
    default: return nullptr;
    }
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
            read_threads(symbols);
            read_events(symbols);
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
            if (auto symbol = symbols.function_at(entry.routine - header_.load_bias)) {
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
            result.push_back(e);
        }
        return result;
    }

    bool unfinished(const tb::Event &e) const { return e.end == 0 || e.end < e.start || !in_run(e.end); }

    // Who held a mutex, when: the `lock held` spans of each mutex, by start.
    struct Hold {
        std::uint64_t start;
        std::uint64_t end;
        pid_t tid;
    };
    std::map<std::uint64_t, std::vector<Hold>> holds(const std::vector<tb::Event> &events) const {
        std::map<std::uint64_t, std::vector<Hold>> result;
        for (const auto &e : events) {
            if (static_cast<tb::Kind>(e.kind) == tb::Kind::lock_held) {
                result[e.object].push_back({e.start, unfinished(e) ? run_.end : e.end, e.tid});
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

    void read_events(const ElfSymbols &symbols) {
        const std::vector<tb::Event> events = written_events();
        ObjectNames objects(symbols, header_.load_bias);
        for (const auto &e : events) {
            if (const char *kind = object_kind(static_cast<tb::Kind>(e.kind))) {
                objects.saw(kind, e.object, e.start);
            }
        }
        const auto held = holds(events);
        const std::uint32_t text_used = std::min(header_.text_used, tb::text_capacity);
        for (const auto &e : events) {
            const auto kind = static_cast<tb::Kind>(e.kind);
            Lane &lane = lane_of(e.tid);
            // The object by name, its address beside it.
            json args = json::object();
            if (const char *object = object_kind(kind)) {
                args[object] = objects.name(object, e.object);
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
                } else if (kind == tb::Kind::join_wait) {
                    if (auto thread = joined(e.object, e.start)) {
                        args["thread"] = *thread;
                    }
                }
                add_span(name, lane.tid, e.start, e.end, std::move(args), unfinished(e));
                if (kind != tb::Kind::lock_held) {
                    waits_.push_back(e);
                }
            } else if (kind == tb::Kind::output) {
                std::string line;
                const std::uint32_t offset = tb::text_offset(e.object), length = tb::text_length(e.object);
                if (offset <= text_used && length <= text_used - offset) {
                    line.assign(reinterpret_cast<const char *>(memory_ + tb::Layout::text + offset), length);
                }
                json instant = event("i", "output", lane.tid, e.start);
                instant["s"] = "t";
                instant["args"] = {{"text", valid_utf8(line)}};
                timed_.push_back({e.start, 0, std::move(instant)});
            } else if (kind == tb::Kind::post || kind == tb::Kind::signal || kind == tb::Kind::broadcast) {
                wakes_.push_back(e);
                json instant = event("i", kind == tb::Kind::post ? "post" : kind == tb::Kind::signal ? "signal" : "broadcast",
                                     lane.tid, e.start);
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
            if (!unfinished(w)) {
                ended.push_back(&w);
            }
        }
        std::sort(ended.begin(), ended.end(), [](const tb::Event *a, const tb::Event *b) { return a->end < b->end; });
        std::vector<bool> used(wakes_.size(), false);
        for (const tb::Event *w : ended) {
            switch (static_cast<tb::Kind>(w->kind)) {
            case tb::Kind::lock_wait: link_lock(*w, held, objects); break;
            case tb::Kind::join_wait: link_join(*w); break;
            case tb::Kind::semaphore_wait:
            case tb::Kind::condition_wait: link_wake(*w, used, objects); break;
            default: break;
            }
        }
    }

    // A lock wait ends when its thread takes the mutex: the last hold of another thread to end
    // before that gave it up.
    void link_lock(const tb::Event &wait, const std::map<std::uint64_t, std::vector<Hold>> &held,
                   ObjectNames &objects) {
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
            add_link(release->tid, release->end, wait, "unlock of " + objects.name("mutex", wait.object), 1);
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

    // A semaphore wait is ended by a post, a condition wait by a signal or a broadcast, made while
    // it waited: the first one not already spent on another wait (a broadcast is never spent). A
    // post stamped just before the wait began can still be the one that ended it, when nothing
    // was posted during the wait.
    void link_wake(const tb::Event &wait, std::vector<bool> &used, ObjectNames &objects) {
        const bool semaphore = static_cast<tb::Kind>(wait.kind) == tb::Kind::semaphore_wait;
        std::optional<std::size_t> chosen, before;
        for (std::size_t i = 0; i < wakes_.size(); ++i) {
            const tb::Event &w = wakes_[i];
            const auto kind = static_cast<tb::Kind>(w.kind);
            if (w.object != wait.object || (kind == tb::Kind::post) != semaphore || w.start > wait.end ||
                (used[i] && kind != tb::Kind::broadcast) || w.tid == wait.tid) {
                continue;
            }
            if (w.start >= wait.start) {
                if (!chosen || w.start < wakes_[*chosen].start) {
                    chosen = i;
                }
            } else if (semaphore && (!before || w.start > wakes_[*before].start)) {
                before = i;
            }
        }
        if (!chosen) {
            chosen = before;
        }
        if (!chosen) {
            return; // timed out, or woken without a signal
        }
        used[*chosen] = true;
        const tb::Event &w = wakes_[*chosen];
        const auto kind = static_cast<tb::Kind>(w.kind);
        const std::string by = kind == tb::Kind::post     ? "post to " + objects.name("semaphore", w.object)
                               : kind == tb::Kind::signal ? "signal of " + objects.name("condition", w.object)
                                                          : "broadcast of " + objects.name("condition", w.object);
        // A broadcast wakes every waiter; a post or a signal one of them.
        const std::size_t waiters = kind == tb::Kind::broadcast ? 1 : waiting_at(static_cast<tb::Kind>(wait.kind), w.object, w.start);
        add_link(w.tid, w.start, wait, by, waiters);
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
            if (!unfinished(w)) {
                continue;
            }
            const auto kind = static_cast<tb::Kind>(w.kind);
            Blocked b{w.tid, "", std::nullopt};
            if (kind == tb::Kind::lock_wait) {
                b.what = "waits for " + objects.name("mutex", w.object);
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
            } else if (kind == tb::Kind::semaphore_wait) {
                b.what = "waits for " + objects.name("semaphore", w.object);
            } else if (kind == tb::Kind::condition_wait) {
                b.what = "waits on " + objects.name("condition", w.object);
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
            for (std::size_t i = 0; i < cycle.size(); ++i) {
                const std::string text = clause(blocked.at(cycle[i]));
                sentence += i == 0 ? text : ", which " + text.substr(lane_of(cycle[i]).name.size() + 1);
            }
            deadlocks_.push_back(std::move(sentence));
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
            add_span("thread", thread.tid, thread.entry.start, end == 0 ? run_.end : end, json::object(),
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
        std::stable_sort(timed_.begin(), timed_.end(), [](const Timed &a, const Timed &b) {
            if (a.at != b.at) {
                return a.at < b.at;
            }
            return a.length > b.length;
        });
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
        }
        if (!blocked_.empty()) {
            other["blocked"] = blocked_;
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
    std::vector<std::string> deadlocks_; // one sentence a cycle
    std::vector<std::string> blocked_;   // threads waiting at the end outside any cycle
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

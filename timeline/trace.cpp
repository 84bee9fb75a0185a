#include "trace.h"

#include "elf_symbols.h"
#include "object_names.h"
#include "trace_buffer.h"

#include <algorithm>
#include <atomic>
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
    Builder(const unsigned char *memory, std::size_t size, const RunSummary &run)
        : memory_(memory), size_(size), run_(run) {}

    json build() {
        if (size_ >= tb::Layout::size) {
            header_ = copy_at<tb::Header>(memory_, 0);
            attached_ = std::memcmp(header_.magic, tb::magic, sizeof tb::magic) == 0 && header_.attached == 1 &&
                        header_.main_start != 0 && header_.main_start <= run_.end;
        }
        origin_ = attached_ ? header_.main_start : run_.start;
        main_tid_ = run_.pid;
        lanes_[main_tid_] = Lane{main_tid_, "main", 0};
        if (attached_) {
            const ElfSymbols symbols =
                ElfSymbols::load(std::string(header_.executable, strnlen(header_.executable, sizeof header_.executable)));
            read_threads(symbols);
            read_events(symbols);
        }
        add_thread_spans();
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
    std::optional<std::string> joined(std::uint64_t handle, std::uint64_t at) const {
        std::optional<std::string> name;
        if (handle == header_.main_handle) {
            name = "main";
        }
        for (const auto &thread : created_) {
            if (thread.entry.handle == handle && thread.entry.created <= at) {
                name = lanes_.at(thread.tid).name;
            }
        }
        return name;
    }

    // The kind of object an event's `object` is, for naming it; nullptr for none.
    static const char *object_kind(tb::Kind kind) {
        switch (kind) {
        case tb::Kind::lock_wait:
        case tb::Kind::lock_held: return "mutex";
        case tb::Kind::semaphore_wait:
        case tb::Kind::post: return "semaphore";
        case tb::Kind::condition_wait: return "condition";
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
            } else if (kind == tb::Kind::post) {
                json instant = event("i", "post", lane.tid, e.start);
                instant["s"] = "t";
                instant["args"] = std::move(args);
                timed_.push_back({e.start, 0, std::move(instant)});
            } else if (kind == tb::Kind::exit && (!exit_tid_ || e.start < exit_time_)) {
                exit_tid_ = lane.tid;
                exit_time_ = e.start;
            }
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
        return json{{"traceEvents", std::move(events)},
                    {"displayTimeUnit", "ms"},
                    {"otherData", {{"program", valid_utf8(run_.command)}, {"exit", ending(run_)}, {"dropped_events", dropped}}}};
    }

    struct Timed {
        std::uint64_t at;
        std::uint64_t length;
        json event;
    };

    const unsigned char *memory_;
    std::size_t size_;
    const RunSummary &run_;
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
};

} // namespace

json build_trace(const unsigned char *memory, std::size_t size, const RunSummary &run) {
    return Builder(memory, size, run).build();
}

std::string ending(const RunSummary &run) {
    return run.exited ? "status " + std::to_string(run.status) : "signal " + std::to_string(run.signal);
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

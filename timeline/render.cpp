// Draws a recorded run twice: as an SVG picture and as lines of plain ASCII for a terminal. Both
// read the trace the same way: one lane per thread, in the trace's thread_sort_index order, holding
// the thread's spans, the lines it wrote and its semaphore posts, with times in seconds from the
// run's start. A wait says what it was for, in the names the trace gives: the thread joined, the
// mutex or read-write lock (and who held it), the semaphore, the condition variable, the barrier,
// the futex or the child process. The SVG draws the trace's flow events as thin arrows from what
// ended a wait to the wait's end; both views state a deadlock and the threads still waiting at the
// end, when the trace names them. Where timeline sampled the threads' CPU time, a stretch in which
// a thread was off the CPU outside any recorded call shows over its bar of life, so that it is not
// taken for running.
#include "render.h"

#include <libxml/xmlwriter.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

using nlohmann::json;

namespace {

// ---------------------------------------------------------------------------------------------
// The run, read from the trace

enum class Kind {
    thread,
    off_cpu,
    sleep,
    join_wait,
    condition_wait,
    semaphore_wait,
    lock_wait,
    rwlock_wait,
    barrier_wait,
    futex_wait,
    child_wait,
    lock_held,
    read_held,
    write_held,
    spin_held,
    other
};

struct KindStyle {
    Kind kind;
    const char *name;   // the span's name in the trace
    const char *css;    // its class in the SVG
    const char *colour;
    const char *legend; // the SVG legend's words for it
    char symbol;        // its character in the text drawing
};

// In the SVG's drawing order (later kinds on top), which is also the legend's order.
// The colours are from the Okabe-Ito and Paul Tol palettes, told apart with any colour vision;
// the held locks, drawn as a band along the bottom of the lane, are told apart from each other
// there: the exclusive ones dark, a read lock, which others share, lighter.
constexpr std::array<KindStyle, 16> kind_styles{{
    {Kind::thread, "thread", "thread", "#c5cad3", "alive (running or ready)", '='},
    {Kind::off_cpu, "off CPU, not recorded", "off-cpu", "#ddcc77", "off CPU, not recorded", '.'},
    {Kind::sleep, "sleep", "sleep", "#56b4e9", "sleep", 'z'},
    {Kind::join_wait, "join wait", "join-wait", "#e69f00", "join wait", 'J'},
    {Kind::condition_wait, "condition wait", "condition-wait", "#cc79a7", "condition wait", 'C'},
    {Kind::semaphore_wait, "semaphore wait", "semaphore-wait", "#009e73", "semaphore wait", 'S'},
    {Kind::lock_wait, "lock wait", "lock-wait", "#d55e00", "lock wait", 'L'},
    {Kind::rwlock_wait, "rwlock wait", "rwlock-wait", "#882255", "rwlock wait", 'R'},
    {Kind::barrier_wait, "barrier wait", "barrier-wait", "#f0e442", "barrier wait", 'B'},
    {Kind::futex_wait, "futex wait", "futex-wait", "#0072b2", "futex wait", 'F'},
    {Kind::child_wait, "child wait", "child-wait", "#999933", "child wait", 'W'},
    {Kind::lock_held, "lock held", "lock-held", "#332288", "lock held", '#'},
    {Kind::read_held, "read held", "read-held", "#cc6677", "read held", 'r'},
    {Kind::write_held, "write held", "write-held", "#661100", "write held", 'w'},
    {Kind::spin_held, "spin held", "spin-held", "#000000", "spin held", '%'},
    {Kind::other, "", "other", "#777777", "other", '?'},
}};

const KindStyle &style(Kind kind) { return kind_styles[static_cast<std::size_t>(kind)]; }

// The kinds of a lock held, rather than of a wait: drawn as a band along the lane's bottom.
bool is_held(Kind kind) {
    return kind == Kind::lock_held || kind == Kind::read_held || kind == Kind::write_held || kind == Kind::spin_held;
}

Kind kind_named(std::string_view name) {
    for (const KindStyle &s : kind_styles) {
        if (s.kind != Kind::other && name == s.name) {
            return s.kind;
        }
    }
    return Kind::other;
}

struct Span {
    Kind kind;
    std::string name;
    double start; // seconds
    double end;
    bool unfinished;
    std::string object; // what it waited for or held: "child 9", "mutex, held by child 2"; may be empty
    std::string origin; // a thread's: "created by main at 1.20 ms"; may be empty
};

// The words for what a span was about, from its args: the thread a join waited for; the mutex,
// read-write lock, spin lock, semaphore, condition variable, barrier or futex, and for a lock wait
// who held the lock when the wait began; the child a child wait waited for.
std::string object_of(Kind kind, const json &args);

// A span's short label: "join child 9", "mutex, held by child 2", "all_completed", "table to
// write, held by 3 readers", "pid 1234"; empty for a kind that waits for nothing in particular.
std::string label_of(const Span &span) {
    if (span.object.empty()) {
        return "";
    }
    return span.kind == Kind::join_wait ? "join " + span.object : span.object;
}

struct Mark {
    double time;
    std::string text;
};

struct Lane {
    std::string pid;
    std::string name;
    std::string tid; // as the trace gives it, for a thread that has no name
    std::optional<double> sort_index;
    std::vector<Span> spans;
    std::vector<Mark> outputs;
    std::vector<Mark> posts;
    std::vector<Mark> execs; // the program it went on as

    bool cut_off() const {
        return std::any_of(spans.begin(), spans.end(), [](const Span &s) { return s.unfinished; });
    }
};

// A flow event's two ends: what ended a wait, and the end of the wait.
struct Link {
    std::string from_pid, from_tid, to_pid, to_tid;
    double from = -1; // seconds; negative until that end is read
    double to = -1;
    std::string title;
    bool certain = true;
    std::size_t from_lane = 0; // indices into Run::lanes, once the lanes are in order
    std::size_t to_lane = 0;
};

struct Run {
    std::string program;
    std::string exit;
    double dropped = 0;
    bool sampled = false; // timeline sampled the threads' CPU time: off-CPU stretches would show
    double end = 0; // seconds from the start to the last thing recorded
    std::vector<Lane> lanes;
    std::vector<Link> links;
    std::vector<std::string> deadlocks; // one sentence a cycle of waits
    std::vector<std::string> blocked;   // "reader waits for semaphore #1"
    std::vector<std::string> notices;   // what the trace cannot show, and why
    std::optional<double> stopped;      // seconds: where recording stopped, when it stopped early

    bool has(Kind kind) const {
        return std::any_of(lanes.begin(), lanes.end(), [kind](const Lane &lane) {
            return std::any_of(lane.spans.begin(), lane.spans.end(), [kind](const Span &s) { return s.kind == kind; });
        });
    }
    bool has_unfinished() const {
        return std::any_of(lanes.begin(), lanes.end(), [](const Lane &lane) { return lane.cut_off(); });
    }
    bool has_outputs() const {
        return std::any_of(lanes.begin(), lanes.end(), [](const Lane &lane) { return !lane.outputs.empty(); });
    }
    bool has_posts() const {
        return std::any_of(lanes.begin(), lanes.end(), [](const Lane &lane) { return !lane.posts.empty(); });
    }
};

// The trace may come from elsewhere (or an older timeline): a field that is missing or of the
// wrong type is treated as absent, never as an error.
const json *field(const json &object, const char *key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<double> number_field(const json &object, const char *key) {
    const json *value = field(object, key);
    if (value == nullptr || !value->is_number()) {
        return std::nullopt;
    }
    const double number = value->get<double>();
    return std::isfinite(number) ? std::optional<double>(number) : std::nullopt;
}

std::optional<std::string> string_field(const json &object, const char *key) {
    const json *value = field(object, key);
    if (value == nullptr || !value->is_string()) {
        return std::nullopt;
    }
    return value->get<std::string>();
}

const json &object_field(const json &object, const char *key) {
    static const json empty = json::object();
    const json *value = field(object, key);
    return value != nullptr && value->is_object() ? *value : empty;
}

std::string id_text(const json &event, const char *key) {
    const json *value = field(event, key);
    if (value == nullptr) {
        return "?";
    }
    return value->is_string() ? value->get<std::string>()
                              : value->dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string object_of(Kind kind, const json &args) {
    switch (kind) {
    case Kind::join_wait: return string_field(args, "thread").value_or("");
    case Kind::lock_wait: {
        const std::string mutex = string_field(args, "mutex").value_or("");
        const std::string holder = string_field(args, "holder").value_or("");
        if (holder.empty()) {
            return mutex;
        }
        return (mutex.empty() ? "mutex" : mutex) + ", held by " + holder;
    }
    case Kind::rwlock_wait: {
        const std::string lock = string_field(args, "rwlock").value_or("rwlock");
        const std::string mode = string_field(args, "mode").value_or("");
        const std::string holder = string_field(args, "holder").value_or("");
        return lock + (mode.empty() ? "" : " to " + mode) + (holder.empty() ? "" : ", held by " + holder);
    }
    case Kind::lock_held: return string_field(args, "mutex").value_or("");
    case Kind::read_held:
    case Kind::write_held: return string_field(args, "rwlock").value_or("");
    case Kind::spin_held: return string_field(args, "spin lock").value_or("");
    case Kind::semaphore_wait: return string_field(args, "semaphore").value_or("");
    case Kind::condition_wait: return string_field(args, "condition").value_or("");
    case Kind::barrier_wait: return string_field(args, "barrier").value_or("");
    case Kind::futex_wait: return string_field(args, "futex").value_or("");
    case Kind::child_wait: return string_field(args, "child").value_or("");
    case Kind::off_cpu: {
        const auto share = string_field(args, "on_cpu");
        return share ? *share + " on CPU" : "";
    }
    default: return "";
    }
}

// A link's hover text, from its args: "child 2's unlock of mutex woke child 5's lock wait",
// "end of child 3 woke main's join wait", with the trace's doubt beside it: "(one of 3 waiters)".
std::string link_title(const json &args) {
    const std::string waker = string_field(args, "waker").value_or("?");
    const std::string by = string_field(args, "by").value_or("an event");
    std::string title = (by.starts_with("end of ") ? by : waker + "'s " + by) + " woke " +
                        string_field(args, "woken").value_or("?") + "'s " + string_field(args, "wait").value_or("wait");
    if (const auto note = string_field(args, "note")) {
        title += " (" + *note + ")";
    }
    return title;
}

std::string number_text(double value);
std::string seconds_text(double time);

// Who created a thread, and when, from its span's args: "created by main at 1.20 ms".
std::string origin_of(const json &args) {
    const auto by = string_field(args, "created_by");
    const auto at = number_field(args, "created_at");
    if (!by && !at) {
        return "";
    }
    return "created" + (by ? " by " + *by : std::string()) + (at ? " at " + seconds_text(std::max(0.0, *at / 1e6)) : "");
}

Run read_run(const json &trace) {
    Run run;
    const json *events = trace.is_array() ? &trace : field(trace, "traceEvents");
    const json &other = object_field(trace, "otherData");
    run.program = string_field(other, "program").value_or("");
    run.exit = string_field(other, "exit").value_or("");
    run.dropped = std::max(0.0, number_field(other, "dropped_events").value_or(0));
    run.sampled = field(other, "cpu_sampling") != nullptr;
    for (auto [key, list] : {std::pair{"deadlock", &run.deadlocks}, {"blocked", &run.blocked}, {"notices", &run.notices}}) {
        const json *items = field(other, key);
        if (items != nullptr && items->is_array()) {
            for (const json &item : *items) {
                if (item.is_string()) {
                    list->push_back(item.get<std::string>());
                }
            }
        }
    }
    if (const auto stopped = number_field(other, "recording_stopped_at")) {
        run.stopped = std::max(0.0, *stopped / 1e6);
        run.end = std::max(0.0, number_field(other, "run_end").value_or(0) / 1e6);
    }
    if (run.notices.empty() && run.dropped > 0) { // a trace from before notices were written
        run.notices.push_back(number_text(run.dropped) + " events were dropped: the picture is incomplete");
    }
    if (events == nullptr || !events->is_array()) {
        return run;
    }

    std::map<std::pair<std::string, std::string>, std::size_t> lane_index; // (pid, tid) -> lane
    const auto lane = [&](const json &event) -> Lane & {
        const auto key = std::make_pair(id_text(event, "pid"), id_text(event, "tid"));
        const auto [it, added] = lane_index.try_emplace(key, run.lanes.size());
        if (added) {
            run.lanes.emplace_back().tid = key.second;
            run.lanes.back().pid = key.first;
        }
        return run.lanes[it->second];
    };

    std::map<std::string, Link> links; // by flow id
    std::map<std::string, json> begun; // async spans begun and not yet ended, by category and id
    std::string process_name;
    for (const json &event : *events) {
        const std::string phase = string_field(event, "ph").value_or("");
        const std::string name = string_field(event, "name").value_or("");
        const json &args = object_field(event, "args");
        if (phase == "M") {
            if (name == "thread_name") {
                lane(event).name = string_field(args, "name").value_or("");
            } else if (name == "thread_sort_index") {
                lane(event).sort_index = number_field(args, "sort_index");
            } else if (name == "process_name") {
                process_name = string_field(args, "name").value_or("");
            }
            continue;
        }
        const std::optional<double> ts = number_field(event, "ts");
        if (!ts) {
            continue;
        }
        const double start = std::max(0.0, *ts / 1e6);
        if (phase == "s" || phase == "f") {
            lane(event); // a lane for a thread that shows only here
            Link &link = links[id_text(event, "id")];
            (phase == "s" ? link.from_pid : link.to_pid) = id_text(event, "pid");
            (phase == "s" ? link.from_tid : link.to_tid) = id_text(event, "tid");
            (phase == "s" ? link.from : link.to) = start;
            if (phase == "s") {
                link.title = link_title(args);
                link.certain = field(args, "note") == nullptr;
            }
        } else if (phase == "b") {
            begun[id_text(event, "cat") + " " + id_text(event, "id")] = event;
        } else if (phase == "X" || phase == "e") {
            // A span whole, or the end of one begun as an async event.
            const json *first = &event;
            double from = start;
            double to = start + std::max(0.0, number_field(event, "dur").value_or(0) / 1e6);
            if (phase == "e") {
                const auto opened = begun.find(id_text(event, "cat") + " " + id_text(event, "id"));
                if (opened == begun.end()) {
                    continue; // ends nothing
                }
                first = &opened->second;
                from = std::max(0.0, number_field(*first, "ts").value_or(0) / 1e6);
                to = std::max(start, from);
            }
            const json &span_args = object_field(*first, "args");
            const std::string span_name = string_field(*first, "name").value_or("");
            const json *unfinished = field(span_args, "unfinished");
            const Kind kind = kind_named(span_name);
            lane(event).spans.push_back(Span{.kind = kind,
                                             .name = span_name,
                                             .start = from,
                                             .end = to,
                                             .unfinished = unfinished != nullptr && *unfinished == true,
                                             .object = object_of(kind, span_args),
                                             .origin = origin_of(span_args)});
            run.end = std::max(run.end, to);
        } else if (phase == "i" || phase == "I") {
            if (name == "output") {
                lane(event).outputs.push_back(Mark{start, string_field(args, "text").value_or("")});
            } else if (name == "post") {
                lane(event).posts.push_back(Mark{start, ""});
            } else if (name == "exec") {
                lane(event).execs.push_back(Mark{start, string_field(args, "program").value_or("")});
            }
            run.end = std::max(run.end, start);
        }
    }

    if (run.program.empty()) {
        run.program = process_name;
    }
    for (Lane &l : run.lanes) {
        if (l.name.empty()) {
            l.name = "tid " + l.tid;
        }
        const auto earlier = [](const Mark &a, const Mark &b) { return a.time < b.time; };
        std::stable_sort(l.spans.begin(), l.spans.end(), [](const Span &a, const Span &b) { return a.start < b.start; });
        std::stable_sort(l.outputs.begin(), l.outputs.end(), earlier);
        std::stable_sort(l.posts.begin(), l.posts.end(), earlier);
    }
    // Threads with a sort index first, in its order; any others after them, as first seen.
    std::stable_sort(run.lanes.begin(), run.lanes.end(), [](const Lane &a, const Lane &b) {
        if (a.sort_index.has_value() != b.sort_index.has_value()) {
            return a.sort_index.has_value();
        }
        return a.sort_index.has_value() && *a.sort_index < *b.sort_index;
    });
    const auto position = [&run](const std::string &pid, const std::string &tid) {
        for (std::size_t i = 0; i < run.lanes.size(); ++i) {
            if (run.lanes[i].pid == pid && run.lanes[i].tid == tid) {
                return i;
            }
        }
        return std::size_t{0};
    };
    for (auto &[id, link] : links) {
        if (link.from >= 0 && link.to >= 0) { // both ends there
            link.from_lane = position(link.from_pid, link.from_tid);
            link.to_lane = position(link.to_pid, link.to_tid);
            run.links.push_back(std::move(link));
        }
    }
    std::stable_sort(run.links.begin(), run.links.end(), [](const Link &a, const Link &b) { return a.to < b.to; });
    return run;
}

// ---------------------------------------------------------------------------------------------
// Times and the axis

// A tick step of 1, 2 or 5 times a power of ten, giving about `ticks` ticks over `length`.
double tick_step(double length, double ticks) {
    const double raw = length / std::max(1.0, ticks);
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    for (const double multiple : {1.0, 2.0, 5.0}) {
        if (multiple * magnitude >= raw * (1 - 1e-9)) {
            return multiple * magnitude;
        }
    }
    return 10 * magnitude;
}

// The unit the axis counts in: the largest of s, ms and µs in which the run lasts at least one, so
// that its labels are never long strings of zeros.
struct TimeUnit {
    double seconds;    // one unit, in seconds
    const char *svg;   // its symbol in the SVG
    const char *ascii; // and in plain ASCII
    const char *words; // the axis's name in the terminal drawing
};

TimeUnit axis_unit(double length) {
    if (length >= 1) {
        return {1, "s", "s", "seconds"};
    }
    if (length >= 1e-3) {
        return {1e-3, "ms", "ms", "ms"};
    }
    return {1e-6, "µs", "us", "us"};
}

// Just enough decimals to tell the ticks of this step apart.
int step_decimals(double step) { return std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9))); }

std::string tick_label(double time, double step) {
    if (time == 0) {
        return "0";
    }
    std::array<char, 64> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "%.*f", step_decimals(step), time);
    return buffer.data();
}

// The length of time that a drawing spans: the run's, but at least the trace's unit (1 µs), so
// that an empty or odd trace still has an axis.
double drawn_length(const Run &run) { return std::max(run.end, 1e-6); }

std::vector<double> ticks(double end, double step) {
    std::vector<double> result;
    for (int i = 0; i <= 1000; ++i) {
        const double t = i * step; // multiplying, not adding up, keeps labels such as 0.3 exact
        if (t > end * (1 + 1e-9)) {
            break;
        }
        result.push_back(t);
    }
    return result;
}

std::string seconds_text(double time) {
    std::array<char, 64> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "%.6f s", time);
    return buffer.data();
}

// `micro` is how microseconds are written: "µs" in the SVG, "us" in plain ASCII.
std::string duration_text(double duration, const char *micro = "µs") {
    std::array<char, 64> buffer{};
    if (duration < 1e-3) {
        std::snprintf(buffer.data(), buffer.size(), "%.0f %s", duration * 1e6, micro);
    } else if (duration < 1) {
        std::snprintf(buffer.data(), buffer.size(), "%.1f ms", duration * 1e3);
    } else {
        std::snprintf(buffer.data(), buffer.size(), "%.2f s", duration);
    }
    return buffer.data();
}

std::string count_text(std::size_t count, const char *one, const char *many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// ---------------------------------------------------------------------------------------------
// Text that came from the traced program

void append_code_point(std::string &out, std::uint32_t c) {
    std::array<std::uint8_t, U8_MAX_LENGTH> bytes{};
    std::int32_t length = 0;
    U8_APPEND_UNSAFE(bytes.data(), length, c);
    out.append(reinterpret_cast<const char *>(bytes.data()), static_cast<std::size_t>(length));
}

// Calls `each(code point, bytes)` for every code point of `bytes`, and `each(-1, bytes)` for every
// piece that is not UTF-8 (ICU's strict decoding: no overlong forms, surrogates or values past
// U+10FFFF). Text longer than 2 GiB is cut there.
template <typename Each> void decode_utf8(std::string_view bytes, Each each) {
    const auto *data = reinterpret_cast<const std::uint8_t *>(bytes.data());
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(bytes.size(), INT32_MAX));
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t begin = i;
        UChar32 c = 0;
        U8_NEXT(data, i, length, c);
        each(c, bytes.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(i - begin)));
    }
}

enum class Newlines { replace, keep };

// Makes arbitrary bytes fit to stand in XML. XML holds neither invalid UTF-8 nor most control
// characters (not even as character references), so before libxml2 escapes the markup characters,
// a piece that is not UTF-8 becomes U+FFFD and a control character its visible picture from
// U+2400 on, so that "\x1b[1m" still reads as "␛[1m". Tabs stay, and so do newlines where asked:
// those of the hover texts that this file composes.
std::string xml_text(std::string_view bytes, Newlines newlines = Newlines::replace) {
    std::string out;
    out.reserve(bytes.size());
    decode_utf8(bytes, [&](UChar32 c, std::string_view piece) {
        if (c < 0 || c == 0xFFFE || c == 0xFFFF) {
            append_code_point(out, 0xFFFD);
        } else if (c < 0x20 && c != '\t' && !(c == '\n' && newlines == Newlines::keep)) {
            append_code_point(out, 0x2400 + static_cast<std::uint32_t>(c));
        } else if (c == 0x7F) {
            append_code_point(out, 0x2421);
        } else {
            out.append(piece);
        }
    });
    return out;
}

// The first `limit` code points of valid UTF-8, with "…" when it was longer.
std::string cut(const std::string &text, std::size_t limit) {
    std::size_t count = 0;
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && count++ == limit) {
            return text.substr(0, i) + "…";
        }
    }
    return text;
}

std::size_t code_points(const std::string &text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// For the terminal: printable ASCII stays, anything else (one '?' per character) does not.
std::string ascii_text(std::string_view bytes) {
    std::string out;
    decode_utf8(bytes, [&out](UChar32 c, std::string_view) { out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?'; });
    return out;
}

// ---------------------------------------------------------------------------------------------
// The SVG document

const xmlChar *xml(const char *text) { return reinterpret_cast<const xmlChar *>(text); }

std::string number_text(double value) {
    std::array<char, 64> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "%.2f", value);
    std::string text = buffer.data();
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.') {
        text.pop_back();
    }
    return text == "-0" ? "0" : text;
}

// An attribute's value: a number (written with at most two decimals) or a text.
struct Value {
    Value(double number) : text(number_text(number)) {}
    Value(int number) : text(std::to_string(number)) {}
    Value(const char *words) : text(words) {}
    Value(std::string words) : text(std::move(words)) {}
    std::string text;
};

using Attributes = std::initializer_list<std::pair<const char *, Value>>;

// libxml2's writer escapes the markup characters and keeps the elements nested; every text passes
// through xml_text first.
class SvgWriter {
public:
    SvgWriter() {
        buffer_ = xmlBufferCreate();
        writer_ = buffer_ != nullptr ? xmlNewTextWriterMemory(buffer_, 0) : nullptr;
        if (writer_ == nullptr) {
            xmlBufferFree(buffer_);
            throw std::bad_alloc();
        }
        check(xmlTextWriterSetIndent(writer_, 1));
        check(xmlTextWriterSetIndentString(writer_, xml(" ")));
        check(xmlTextWriterStartDocument(writer_, nullptr, "UTF-8", nullptr));
    }
    SvgWriter(const SvgWriter &) = delete;
    SvgWriter &operator=(const SvgWriter &) = delete;
    ~SvgWriter() {
        xmlFreeTextWriter(writer_);
        xmlBufferFree(buffer_);
    }

    void start(const char *element, Attributes attributes = {}) {
        check(xmlTextWriterStartElement(writer_, xml(element)));
        for (const auto &[name, value] : attributes) {
            check(xmlTextWriterWriteAttribute(writer_, xml(name), xml(xml_text(value.text).c_str())));
        }
    }
    // Texts from the traced program have been through xml_text already (xml_safe), so the
    // newlines left are the writer's own.
    void text(std::string_view words) {
        check(xmlTextWriterWriteString(writer_, xml(xml_text(words, Newlines::keep).c_str())));
    }
    void end() { check(xmlTextWriterEndElement(writer_)); }

    void leaf(const char *element, Attributes attributes) {
        start(element, attributes);
        end();
    }
    // An element whose hover text is `title`.
    void titled(const char *element, Attributes attributes, std::string_view title) {
        start(element, attributes);
        this->title(title);
        end();
    }
    void title(std::string_view words) {
        start("title");
        text(words);
        end();
    }
    void text_element(Attributes attributes, std::string_view words) {
        start("text", attributes);
        text(words);
        end();
    }

    std::string finish() {
        check(xmlTextWriterEndDocument(writer_));
        check(xmlTextWriterFlush(writer_));
        return {reinterpret_cast<const char *>(xmlBufferContent(buffer_)), static_cast<std::size_t>(xmlBufferLength(buffer_))};
    }

private:
    static void check(int result) {
        if (result < 0) {
            throw std::runtime_error("libxml2 could not write the SVG document");
        }
    }

    xmlBufferPtr buffer_ = nullptr;
    xmlTextWriterPtr writer_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// The SVG picture

constexpr double svg_width = 1000;
constexpr double margin = 16;
constexpr double lane_height = 28;
constexpr double tall_lanes = 700; // lanes taller than this have the time axis above them too
constexpr double min_span_width = 2;      // a span of a few microseconds still shows
constexpr double mark_gap = 4;            // marks closer than this share one mark
constexpr double char_width = 6.2;        // about, at the 12 px sans-serif used
constexpr double label_char_width = 7.6;  // about, at 13 px
constexpr double bar_char_width = 6.2;    // about, at the 10 px of a label on a bar (generous)
constexpr std::size_t longest_label = 30; // code points of a lane label before it is cut
constexpr std::size_t longest_line = 300; // code points of an output line in a hover text
constexpr std::size_t most_lines = 25;    // output lines listed in one mark's hover text
constexpr const char *text_colour = "#222222";
constexpr const char *quiet_colour = "#666666";
constexpr const char *mark_colour = "#111111";
constexpr const char *cut_off_colour = "#555555";
constexpr const char *warning_colour = "#b00020";
constexpr const char *stripe_colour = "#f3f4f6";
constexpr const char *grid_colour = "#dfe2e6";
constexpr const char *axis_colour = "#888888";
constexpr const char *hatch = "url(#unfinished)";
constexpr const char *wake_colour = "#0b3d91";

struct Band {
    double top; // from the lane's middle
    double height;
};

// Where each kind sits in its lane: the thread's life as a bar, waits over it a little taller,
// and a held lock as a dark band along the bottom, so that it stays visible over a wait (a thread
// that sleeps while it holds a lock) and the wait over it.
Band band(Kind kind) {
    switch (kind) {
    case Kind::thread:
    case Kind::off_cpu:
        return {-6, 12};
    default:
        return is_held(kind) ? Band{5, 5} : Band{-8, 16};
    }
}

struct Scale {
    double left;
    double right;
    double end; // seconds at `right`
    double x(double time) const { return left + (right - left) * std::clamp(time / end, 0.0, 1.0); }
};

// An SVG polygon's corners.
std::string points(std::initializer_list<std::pair<double, double>> corners) {
    std::string text;
    for (const auto &[x, y] : corners) {
        text += (text.empty() ? "" : " ") + number_text(x) + "," + number_text(y);
    }
    return text;
}

// Spans of one kind drawn as one rectangle where they would touch or overlap at this scale, so
// that a thread that waits a million times still draws in bounded size.
struct Block {
    double left;
    double right;
    double start;
    double end;
    double busy; // seconds inside the spans
    std::size_t count;
    bool unfinished;
    const Span *first;
    const Span *last;
    bool one_object; // all its spans were about the same thing
};

std::vector<Block> blocks(const Lane &lane, Kind kind, const Scale &scale) {
    std::vector<Block> result;
    for (const Span &s : lane.spans) {
        if (s.kind != kind) {
            continue;
        }
        const double left = scale.x(s.start);
        const double right = std::max(scale.x(s.end), left + min_span_width);
        if (!result.empty() && !result.back().unfinished && !s.unfinished && left <= result.back().right + 0.5) {
            Block &b = result.back();
            b.right = std::max(b.right, right);
            b.end = std::max(b.end, s.end);
            b.busy += s.end - s.start;
            ++b.count;
            b.one_object = b.one_object && s.object == b.first->object;
            b.last = &s;
        } else {
            result.push_back(Block{left, right, s.start, s.end, s.end - s.start, 1, s.unfinished, &s, &s, true});
        }
    }
    return result;
}

// What the spans of a block were about: "child 9"; for spans about different things, the first
// and the last: "child 0 … child 9"; empty when its spans say nothing about it.
std::string objects(const Block &b) {
    if (b.one_object || b.first->object.empty() || b.last->object.empty()) {
        return b.one_object ? b.first->object : "";
    }
    return b.first->object + " … " + b.last->object;
}

// The block's label on its bar: "join child 9", "join child 0 … child 9", "all_completed".
std::string block_label(const Block &b) {
    const std::string what = objects(b);
    return what.empty() || b.first->kind != Kind::join_wait ? what : "join " + what;
}

// The same, with the word that leads to it, for the hover text: " for child 9", " on all_completed".
std::string about(Kind kind, const Block &b) {
    const std::string what = objects(b);
    if (what.empty()) {
        return "";
    }
    if (is_held(kind)) {
        return " of " + what;
    }
    switch (kind) {
    case Kind::join_wait:
    case Kind::lock_wait:
    case Kind::rwlock_wait:
    case Kind::child_wait: return " for " + what;
    case Kind::barrier_wait: return " at " + what;
    case Kind::off_cpu: return " (" + what + ")";
    default: return " on " + what;
    }
}

std::string block_title(const Lane &lane, Kind kind, const Block &b) {
    const std::string what = kind == Kind::other ? "other" : style(kind).name;
    const std::string object = about(kind, b);
    std::string title = lane.name + ": ";
    if (b.count == 1) {
        title += (kind == Kind::other ? b.first->name : what) + object + (object.empty() ? " " : ", ") +
                 duration_text(b.busy) + ", from " + seconds_text(b.start) + " to " + seconds_text(b.end);
    } else {
        title += count_text(b.count, "span", "spans") + " of " + what + object + " from " + seconds_text(b.start) +
                 " to " + seconds_text(b.end) + ", " + duration_text(b.busy) + " in all";
    }
    if (b.unfinished) {
        title += ", still going on when the process ended";
    }
    return title;
}

// Marks of one lane that would overlap at this scale, as one group: [first, last) indices.
struct Group {
    std::size_t first;
    std::size_t last;
    std::size_t size() const { return last - first; }
};

std::vector<Group> groups(const std::vector<Mark> &marks, const Scale &scale) {
    std::vector<Group> result;
    for (std::size_t i = 0; i < marks.size(); ++i) {
        if (!result.empty() && scale.x(marks[i].time) - scale.x(marks[result.back().first].time) < mark_gap) {
            result.back().last = i + 1;
        } else {
            result.push_back({i, i + 1});
        }
    }
    return result;
}

std::string output_title(const std::vector<Mark> &marks, Group group) {
    std::string title;
    if (group.size() > 1) {
        title = count_text(group.size(), "line", "lines") + " written from " + seconds_text(marks[group.first].time) +
                " to " + seconds_text(marks[group.last - 1].time) + ":\n";
    }
    for (std::size_t i = group.first; i < group.last && i < group.first + most_lines; ++i) {
        title += (i == group.first ? "" : "\n") + seconds_text(marks[i].time) + "  " + cut(marks[i].text, longest_line);
    }
    if (group.size() > most_lines) {
        title += "\n… and " + count_text(group.size() - most_lines, "more line", "more lines");
    }
    return title;
}

std::string post_title(const std::vector<Mark> &posts, Group group) {
    if (group.size() == 1) {
        return "semaphore post at " + seconds_text(posts[group.first].time);
    }
    return count_text(group.size(), "semaphore post", "semaphore posts") + " from " + seconds_text(posts[group.first].time) +
           " to " + seconds_text(posts[group.last - 1].time);
}

// Every text in the run that came from the traced program, made fit for XML.
Run xml_safe(Run run) {
    run.program = xml_text(run.program);
    run.exit = xml_text(run.exit);
    for (Lane &lane : run.lanes) {
        lane.name = xml_text(lane.name);
        for (Span &span : lane.spans) {
            span.name = xml_text(span.name);
            span.object = xml_text(span.object);
            span.origin = xml_text(span.origin);
        }
        for (Mark &mark : lane.outputs) {
            mark.text = xml_text(mark.text);
        }
    }
    for (Link &link : run.links) {
        link.title = xml_text(link.title);
    }
    for (Lane &lane : run.lanes) {
        for (Mark &mark : lane.execs) {
            mark.text = xml_text(mark.text);
        }
    }
    for (auto *list : {&run.notices, &run.deadlocks, &run.blocked}) {
        for (std::string &line : *list) {
            line = xml_text(line);
        }
    }
    return run;
}

// The legend: every kind, in the same place in every picture, so that pictures compare; "other"
// only where a trace holds spans of a kind this file does not know.
struct LegendItem {
    std::string swatch; // a span's name, or "unfinished", "output", "post"
    std::string words;
    double x = 0;
    double y = 0; // the middle of its row
};

std::vector<LegendItem> legend_items(const Run &run, double top) {
    std::vector<LegendItem> items;
    for (const KindStyle &s : kind_styles) {
        if ((s.kind != Kind::other || run.has(Kind::other)) && (s.kind != Kind::off_cpu || run.sampled || run.has(Kind::off_cpu))) {
            items.push_back({s.kind == Kind::other ? "other" : s.name, s.legend});
        }
    }
    items.push_back({"life", "thread start, end (hover)"});
    items.push_back({"unfinished", "unfinished at exit"});
    items.push_back({"output", "output line (hover)"});
    items.push_back({"post", "semaphore post"});
    if (!run.links.empty()) {
        items.push_back({"wake", "woke (hover)"});
    }
    double x = margin;
    double y = top + 8;
    for (LegendItem &item : items) {
        const double width = 18 + 6 + static_cast<double>(code_points(item.words)) * char_width + 18;
        if (x > margin && x + width > svg_width - margin) {
            x = margin;
            y += 20;
        }
        item.x = x;
        item.y = y;
        x += width;
    }
    return items;
}

void draw_swatch(SvgWriter &svg, const LegendItem &item) {
    const double x = item.x;
    const double y = item.y;
    const auto kind_swatch = [&](Kind kind) {
        const Band b = band(kind);
        const double top = is_held(kind) ? y + 1 : y + b.top * 0.6;
        const double height = is_held(kind) ? b.height : b.height * 0.6;
        svg.leaf("rect", {{"x", x}, {"y", top}, {"width", 18}, {"height", height}, {"fill", style(kind).colour}});
    };
    if (item.swatch == "unfinished") {
        kind_swatch(Kind::thread);
        svg.leaf("rect", {{"x", x}, {"y", y - 5}, {"width", 18}, {"height", 10}, {"fill", hatch}});
        svg.leaf("polygon", {{"points", points({{x + 19, y - 5}, {x + 24, y}, {x + 19, y + 5}})}, {"fill", cut_off_colour}});
    } else if (item.swatch == "life") {
        kind_swatch(Kind::thread);
        for (const double at : {x + 1, x + 17}) {
            svg.leaf("line", {{"x1", at}, {"x2", at}, {"y1", y - 6}, {"y2", y + 6}, {"stroke", cut_off_colour}, {"stroke-width", 1.5}});
        }
    } else if (item.swatch == "output") {
        svg.leaf("line", {{"x1", x + 9}, {"x2", x + 9}, {"y1", y - 6}, {"y2", y + 6}, {"stroke", mark_colour}, {"stroke-width", 1.5}});
        svg.leaf("circle", {{"cx", x + 9}, {"cy", y - 5}, {"r", 2.5}, {"fill", mark_colour}});
    } else if (item.swatch == "wake") {
        svg.leaf("line", {{"x1", x}, {"x2", x + 16}, {"y1", y}, {"y2", y}, {"stroke", wake_colour}, {"stroke-width", 1.2},
                          {"marker-end", "url(#arrow)"}});
    } else if (item.swatch == "post") {
        svg.leaf("polygon", {{"points", points({{x + 9, y - 3}, {x + 5.5, y + 4}, {x + 12.5, y + 4}})}, {"fill", quiet_colour}});
    } else {
        kind_swatch(kind_named(item.swatch));
    }
}

// Words broken into lines of at most `limit` characters, at spaces.
std::vector<std::string> wrapped(const std::string &words, std::size_t limit) {
    std::vector<std::string> lines;
    std::string line;
    std::size_t from = 0;
    while (from < words.size()) {
        std::size_t to = words.find(' ', from);
        if (to == std::string::npos) {
            to = words.size();
        }
        const std::string word = words.substr(from, to - from);
        if (!line.empty() && code_points(line) + 1 + code_points(word) > limit) {
            lines.push_back(line);
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        from = to + 1;
    }
    if (!line.empty()) {
        lines.push_back(line);
    }
    return lines;
}

// What the heading says under the summary: each deadlock, then the threads still waiting.
std::vector<std::pair<std::string, const char *>> heading_lines(const Run &run, std::size_t limit) {
    std::vector<std::pair<std::string, const char *>> lines;
    for (const std::string &sentence : run.notices) {
        for (std::string &line : wrapped(sentence, limit)) {
            lines.emplace_back(std::move(line), warning_colour);
        }
    }
    for (const std::string &sentence : run.deadlocks) {
        for (std::string &line : wrapped(sentence, limit)) {
            lines.emplace_back(std::move(line), warning_colour);
        }
    }
    if (!run.blocked.empty()) {
        std::string list = "still waiting at the end: ";
        for (std::size_t i = 0; i < run.blocked.size(); ++i) {
            list += run.blocked[i] + (i + 1 < run.blocked.size() ? "; " : "");
        }
        for (std::string &line : wrapped(list, limit)) {
            lines.emplace_back(std::move(line), text_colour);
        }
    }
    return lines;
}

constexpr double heading_line_height = 17;

std::size_t heading_limit() { return static_cast<std::size_t>((svg_width - 2 * margin) / char_width); }

void draw_heading(SvgWriter &svg, const Run &run, const std::string &heading) {
    svg.start("g", {{"class", "heading"}});
    svg.text_element({{"x", margin}, {"y", 26}, {"font-size", 16}, {"font-weight", "bold"}}, heading);
    const std::string summary =
        count_text(run.lanes.size(), "thread", "threads") + " · " + duration_text(run.end) + " from start to exit";
    svg.text_element({{"x", margin}, {"y", 46}, {"fill", quiet_colour}}, summary);
    double y = 46;
    for (const auto &[line, colour] : heading_lines(run, heading_limit())) {
        y += heading_line_height;
        svg.text_element({{"class", "waiting"}, {"x", margin}, {"y", y}, {"fill", colour}}, line);
    }
    svg.end();
}

void draw_legend(SvgWriter &svg, const std::vector<LegendItem> &items) {
    svg.start("g", {{"class", "legend"}});
    for (const LegendItem &item : items) {
        draw_swatch(svg, item);
        svg.text_element({{"x", item.x + (item.swatch == "unfinished" ? 30 : 24)}, {"y", item.y + 4}}, item.words);
    }
    svg.end();
}

void draw_lane(SvgWriter &svg, const Lane &lane, const Scale &scale, double middle) {
    svg.start("g", {{"class", "lane"}});
    svg.text_element({{"class", "lane-label"}, {"x", margin}, {"y", middle + 4.5}, {"font-size", 13}}, cut(lane.name, longest_label));

    for (const KindStyle &s : kind_styles) {
        const Band b = band(s.kind);
        for (const Block &block : blocks(lane, s.kind, scale)) {
            svg.start("rect", {{"class", std::string("span ") + s.css + (block.unfinished ? " unfinished" : "")},
                               {"x", block.left},
                               {"y", middle + b.top},
                               {"width", block.right - block.left},
                               {"height", b.height},
                               {"fill", s.colour}});
            svg.title(block_title(lane, s.kind, block));
            svg.end();
            if (block.unfinished) {
                svg.leaf("rect", {{"class", "hatch"},
                                  {"x", block.left},
                                  {"y", middle + b.top},
                                  {"width", block.right - block.left},
                                  {"height", b.height},
                                  {"fill", hatch},
                                  {"pointer-events", "none"}});
            }
            // What the wait was for, on the bar (over its hatching), where the words fit inside it.
            const std::string label = is_held(s.kind) || s.kind == Kind::off_cpu ? "" : block_label(block);
            // Clear of a mark at the bar's start; a light outline keeps it readable on any colour.
            const double room = block.right - block.left - 8;
            if (!label.empty() && static_cast<double>(code_points(label)) * bar_char_width <= room) {
                svg.text_element({{"class", "span-label"},
                                  {"x", block.left + 5},
                                  {"y", middle + 3.5},
                                  {"font-size", 10},
                                  {"fill", mark_colour},
                                  {"stroke", "#ffffff"},
                                  {"stroke-width", 2.5},
                                  {"stroke-opacity", 0.7},
                                  {"paint-order", "stroke"},
                                  {"pointer-events", "none"}},
                                 label);
            }
        }
    }
    // Where the thread started and, unless it was still going on at the end, where it ended.
    for (const Span &life : lane.spans) {
        if (life.kind != Kind::thread) {
            continue;
        }
        const auto edge = [&](double time, const std::string &title) {
            const double x = scale.x(time);
            svg.start("g", {{"class", "life"}});
            svg.title(title);
            svg.leaf("line", {{"x1", x}, {"x2", x}, {"y1", middle - 8}, {"y2", middle + 8}, {"stroke", cut_off_colour},
                              {"stroke-width", 1.5}});
            svg.leaf("rect", {{"x", x - 3}, {"y", middle - 9}, {"width", 6}, {"height", 18}, {"fill", "#000000"}, {"fill-opacity", 0}});
            svg.end();
        };
        edge(life.start, lane.name + " started at " + seconds_text(life.start) + (life.origin.empty() ? "" : ", " + life.origin));
        if (!life.unfinished) {
            edge(life.end, lane.name + " ended at " + seconds_text(life.end));
        }
    }

    if (lane.cut_off()) {
        const double x = scale.right + 1;
        svg.titled("polygon",
                   {{"class", "cut-off"},
                    {"points", points({{x, middle - 7}, {x + 6, middle}, {x, middle + 7}})},
                    {"fill", cut_off_colour}},
                   lane.name + ": still going on when the process ended");
    }

    for (const Mark &exec : lane.execs) {
        const double x = scale.x(exec.time);
        svg.start("g", {{"class", "exec"}});
        svg.title(lane.name + " exec'd " + exec.text + " at " + seconds_text(exec.time));
        svg.leaf("line", {{"x1", x}, {"x2", x}, {"y1", middle - 12}, {"y2", middle + 12}, {"stroke", warning_colour},
                          {"stroke-width", 1.5}, {"stroke-dasharray", "3,2"}});
        svg.leaf("rect", {{"x", x - 4}, {"y", middle - 13}, {"width", 8}, {"height", 26}, {"fill", "#000000"}, {"fill-opacity", 0}});
        svg.end();
    }

    for (const Group &group : groups(lane.posts, scale)) {
        const double x = scale.x(lane.posts[group.first].time);
        svg.titled("polygon",
                   {{"class", "post"},
                    {"points", points({{x, middle + 8}, {x - 3, middle + 13}, {x + 3, middle + 13}})},
                    {"fill", quiet_colour}},
                   post_title(lane.posts, group));
    }

    for (const Group &group : groups(lane.outputs, scale)) {
        const double x = scale.x(lane.outputs[group.first].time);
        svg.start("g", {{"class", "output"}});
        svg.title(output_title(lane.outputs, group));
        svg.leaf("line", {{"x1", x}, {"x2", x}, {"y1", middle - 11}, {"y2", middle + 8}, {"stroke", mark_colour}, {"stroke-width", 1.5}});
        svg.leaf("circle", {{"cx", x}, {"cy", middle - 10}, {"r", 2.5}, {"fill", mark_colour}});
        if (group.size() > 1) {
            svg.text_element({{"x", x + 4}, {"y", middle - 6}, {"font-size", 9}, {"fill", mark_colour}}, std::to_string(group.size()));
        }
        // A wider, invisible target, so that the hover text is easy to reach.
        svg.leaf("rect", {{"x", x - 4}, {"y", middle - 13}, {"width", 8}, {"height", 22}, {"fill", "#000000"}, {"fill-opacity", 0}});
        svg.end();
    }
    svg.end();
}

// Each link as a thin arrow from what ended a wait to the wait's end, over the lanes; a dashed one
// where the trace cannot tell which of several waiters it woke.
void draw_links(SvgWriter &svg, const Run &run, const Scale &scale, double lanes_top) {
    if (run.links.empty()) {
        return;
    }
    const auto middle = [&](std::size_t lane) { return lanes_top + lane_height * (static_cast<double>(lane) + 0.5); };
    svg.start("g", {{"class", "links"}, {"stroke", wake_colour}, {"fill", "none"}});
    for (const Link &link : run.links) {
        const double x1 = scale.x(link.from);
        const double x2 = scale.x(link.to);
        // From the lane's edge nearest the other end, so that the arrow's head stays on its wait.
        const double down = link.to_lane >= link.from_lane ? 1 : -1;
        const double y1 = middle(link.from_lane) + down * 6;
        const double y2 = middle(link.to_lane) - down * 8;
        // Bowed to the left, the more the farther apart its lanes: arrows that fall at one time
        // (threads that end together) then show as nested arcs rather than one line.
        const double lanes_apart = std::abs(static_cast<double>(link.to_lane) - static_cast<double>(link.from_lane));
        const double bow = std::min(8 + 5 * lanes_apart, 70.0);
        const std::string d = "M" + number_text(x1) + "," + number_text(y1) + " Q" +
                              number_text(std::min(x1, x2) - bow) + "," + number_text((y1 + y2) / 2) + " " +
                              number_text(x2) + "," + number_text(y2);
        svg.start("g", {{"class", link.certain ? "link" : "link uncertain"}});
        svg.title(link.title);
        svg.leaf("path", {{"d", d}, {"stroke-width", 1.1}, {"stroke-opacity", 0.85},
                          {"stroke-dasharray", link.certain ? "none" : "3,2"}, {"marker-end", "url(#arrow)"}});
        // A wider, invisible target, so that the hover text is easy to reach.
        svg.leaf("path", {{"d", d}, {"stroke-width", 6}, {"stroke-opacity", 0}});
        svg.end();
    }
    svg.end();
}

// The time axis along `y`, its labels below it, or above it for the copy at the top.
void draw_axis(SvgWriter &svg, const Scale &scale, const std::vector<double> &tick_times, double step, const TimeUnit &unit,
               double y, bool above) {
    svg.start("g", {{"class", above ? "axis top" : "axis"}, {"stroke-width", 1}});
    svg.leaf("line", {{"x1", scale.left}, {"x2", scale.right}, {"y1", y}, {"y2", y}, {"stroke", axis_colour}});
    for (const double t : tick_times) {
        const double x = scale.x(t);
        svg.leaf("line", {{"x1", x}, {"x2", x}, {"y1", y}, {"y2", above ? y - 4 : y + 4}, {"stroke", axis_colour}});
        svg.text_element({{"x", x}, {"y", above ? y - 7 : y + 17}, {"text-anchor", "middle"}, {"fill", quiet_colour}},
                         tick_label(t / unit.seconds, step / unit.seconds) + " " + unit.svg);
    }
    svg.end();
}

} // namespace

std::string render_svg(const json &trace) {
    const Run run = xml_safe(read_run(trace));
    const double end = drawn_length(run);

    std::size_t widest_label = 4;
    for (const Lane &lane : run.lanes) {
        widest_label = std::max(widest_label, std::min(code_points(lane.name), longest_label + 1));
    }
    const double label_width = std::clamp(static_cast<double>(widest_label) * label_char_width + 16, 60.0, 270.0);
    const Scale scale{margin + label_width, svg_width - margin - 12, end};
    const double heading_extra = heading_line_height * static_cast<double>(heading_lines(run, heading_limit()).size());
    const std::vector<LegendItem> legend = legend_items(run, 62 + heading_extra);
    // A picture taller than a screen has its time axis above the lanes too.
    const bool tall = lane_height * static_cast<double>(run.lanes.size()) > tall_lanes;
    const double lanes_top = legend.back().y + (tall ? 44 : 22);
    const double axis_y = lanes_top + lane_height * static_cast<double>(run.lanes.size()) + 6;
    const double height = axis_y + 34;
    const double step = tick_step(end, (scale.right - scale.left) / 90);
    const std::vector<double> tick_times = ticks(end, step);
    const TimeUnit unit = axis_unit(end);

    SvgWriter svg;
    svg.start("svg", {{"xmlns", "http://www.w3.org/2000/svg"},
                      {"width", svg_width},
                      {"height", height},
                      {"viewBox", "0 0 " + number_text(svg_width) + " " + number_text(height)},
                      {"font-family", "DejaVu Sans, Verdana, Arial, sans-serif"},
                      {"font-size", 12},
                      {"fill", text_colour}});
    const std::string heading =
        (run.program.empty() ? "a program" : run.program) + (run.exit.empty() ? "" : " — exit " + run.exit);
    svg.title(heading);

    svg.start("defs");
    // Hatching for a span still open when the process ended: light and dark stripes, so that it
    // shows on the light bar of a thread as on a dark wait.
    svg.start("pattern", {{"id", "unfinished"},
                          {"width", 6},
                          {"height", 6},
                          {"patternUnits", "userSpaceOnUse"},
                          {"patternTransform", "rotate(45)"}});
    svg.leaf("rect", {{"width", 2.5}, {"height", 6}, {"fill", "#ffffff"}, {"fill-opacity", 0.6}});
    svg.leaf("rect", {{"x", 3}, {"width", 1.2}, {"height", 6}, {"fill", "#000000"}, {"fill-opacity", 0.22}});
    svg.end();
    svg.start("marker", {{"id", "arrow"},
                         {"viewBox", "0 0 8 8"},
                         {"refX", 7},
                         {"refY", 4},
                         {"markerWidth", 6},
                         {"markerHeight", 6},
                         {"orient", "auto"}});
    svg.leaf("path", {{"d", "M0,0 L8,4 L0,8 z"}, {"fill", wake_colour}});
    svg.end();
    svg.end();
    svg.leaf("rect", {{"width", "100%"}, {"height", "100%"}, {"fill", "#ffffff"}});

    draw_heading(svg, run, heading);
    draw_legend(svg, legend);

    svg.start("g", {{"class", "stripes"}});
    for (std::size_t i = 0; i < run.lanes.size(); i += 2) {
        svg.leaf("rect", {{"x", margin / 2},
                          {"y", lanes_top + lane_height * static_cast<double>(i)},
                          {"width", svg_width - margin},
                          {"height", lane_height},
                          {"fill", stripe_colour}});
    }
    svg.end();

    svg.start("g", {{"class", "grid"}, {"stroke", grid_colour}, {"stroke-width", 1}});
    for (const double t : tick_times) {
        svg.leaf("line", {{"x1", scale.x(t)}, {"x2", scale.x(t)}, {"y1", lanes_top}, {"y2", axis_y}});
    }
    svg.end();

    svg.start("g", {{"class", "lanes"}});
    for (std::size_t i = 0; i < run.lanes.size(); ++i) {
        draw_lane(svg, run.lanes[i], scale, lanes_top + lane_height * (static_cast<double>(i) + 0.5));
    }
    svg.end();
    draw_links(svg, run, scale, lanes_top);
    if (run.stopped && *run.stopped < end) {
        // Nothing after this is known: the lanes are veiled from here to the end of the run.
        const double x = scale.x(*run.stopped);
        svg.start("g", {{"class", "stopped"}});
        svg.title("recording stopped at " + seconds_text(*run.stopped) + ": what the threads did after it is not known");
        svg.leaf("rect", {{"x", x}, {"y", lanes_top}, {"width", std::max(scale.right - x, 1.0)}, {"height", axis_y - lanes_top},
                          {"fill", "#ffffff"}, {"fill-opacity", 0.75}});
        svg.leaf("line", {{"x1", x}, {"x2", x}, {"y1", lanes_top}, {"y2", axis_y}, {"stroke", warning_colour}, {"stroke-width", 1.5}});
        svg.text_element({{"x", x + 4}, {"y", lanes_top + 12}, {"fill", warning_colour}, {"font-size", 11}}, "recording stopped");
        svg.end();
    }

    draw_axis(svg, scale, tick_times, step, unit, axis_y, false);
    if (tall) {
        draw_axis(svg, scale, tick_times, step, unit, lanes_top - 6, true);
    }
    svg.end();
    return svg.finish();
}

// ---------------------------------------------------------------------------------------------
// The terminal drawing

namespace {

// What a stretch of a thread's life shows as, one character. A wait hides running; a sleep while
// holding a lock is 'Z', since holding a lock across a pause is what makes others wait. Off the
// CPU outside any recorded call hides a held lock too: the holder is not running.
char symbol(const std::array<int, kind_styles.size()> &open) {
    const auto is_open = [&open](Kind kind) { return open[static_cast<std::size_t>(kind)] > 0; };
    for (const Kind wait : {Kind::lock_wait, Kind::rwlock_wait, Kind::semaphore_wait, Kind::condition_wait,
                            Kind::barrier_wait, Kind::futex_wait, Kind::join_wait, Kind::child_wait}) {
        if (is_open(wait)) {
            return style(wait).symbol;
        }
    }
    constexpr std::array<Kind, 4> held{Kind::lock_held, Kind::write_held, Kind::read_held, Kind::spin_held};
    const bool holding = std::any_of(held.begin(), held.end(), is_open);
    if (is_open(Kind::sleep)) {
        return holding ? 'Z' : 'z';
    }
    if (is_open(Kind::other)) {
        return style(Kind::other).symbol;
    }
    if (is_open(Kind::off_cpu)) {
        return style(Kind::off_cpu).symbol;
    }
    for (const Kind kind : held) {
        if (is_open(kind)) {
            return style(kind).symbol;
        }
    }
    return is_open(Kind::thread) ? style(Kind::thread).symbol : ' ';
}

// Draws one lane as `width` characters, each standing for an equal slice of the run. A slice shows
// what filled most of it, but anything other than plain running shows over running, however
// short, as in the picture; a line written in it shows as '*'.
std::string lane_row(const Lane &lane, double end, int width) {
    const auto column = [&](double time) { return std::clamp(static_cast<int>(time / end * width), 0, width - 1); };
    const auto slice_start = [&](int c) { return end * c / width; };
    std::vector<std::map<char, double>> cover(static_cast<std::size_t>(width));
    const auto add = [&](char c, double from, double to) {
        for (int col = column(from); col < width && slice_start(col) < to; ++col) {
            const double overlap = std::min(to, slice_start(col + 1)) - std::max(from, slice_start(col));
            cover[static_cast<std::size_t>(col)][c] += std::max(overlap, 0.0);
        }
    };

    // Sweep the span boundaries: between two of them the set of open spans, and so the symbol, is fixed.
    std::vector<std::pair<double, int>> edges; // (time, +/-(kind + 1))
    for (const Span &s : lane.spans) {
        const int k = static_cast<int>(s.kind) + 1;
        if (s.end > s.start) {
            edges.emplace_back(s.start, k);
            edges.emplace_back(s.end, -k);
        } else {
            // An instant span still shows, over running, in its slice.
            std::array<int, kind_styles.size()> only{};
            only[static_cast<std::size_t>(s.kind)] = 1;
            cover[static_cast<std::size_t>(column(s.start))][symbol(only)] += 0;
        }
    }
    std::sort(edges.begin(), edges.end());
    std::array<int, kind_styles.size()> open{};
    for (std::size_t i = 0; i < edges.size();) {
        const double at = edges[i].first;
        for (; i < edges.size() && edges[i].first == at; ++i) {
            const int k = edges[i].second;
            open[static_cast<std::size_t>(std::abs(k) - 1)] += k > 0 ? 1 : -1;
        }
        if (i < edges.size()) {
            add(symbol(open), at, edges[i].first);
        }
    }

    std::string row(static_cast<std::size_t>(width), ' ');
    for (int col = 0; col < width; ++col) {
        const auto &slice = cover[static_cast<std::size_t>(col)];
        char best = ' ';
        double best_cover = -1;
        for (const auto &[c, seconds] : slice) {
            const bool plain = c == ' ' || c == style(Kind::thread).symbol;
            if (!plain && seconds > best_cover) {
                best = c;
                best_cover = seconds;
            }
        }
        if (best == ' ' && slice.contains(style(Kind::thread).symbol)) {
            best = style(Kind::thread).symbol;
        }
        row[static_cast<std::size_t>(col)] = best;
    }
    for (const Mark &m : lane.outputs) {
        row[static_cast<std::size_t>(column(m.time))] = '*';
    }
    return row;
}

// What each thread's waits were for, under the legend: "  main: J join child 0, child 1",
// "  reader: S semaphore #1 (x9), semaphore #2". Each thread's list starts a line and wraps
// within `width`, its next lines indented.
std::string waits_text(const Run &run, int width) {
    struct Item {
        const Span *span;
        int count;
    };
    std::string out;
    for (const Lane &lane : run.lanes) {
        std::vector<Item> seen; // in order of first appearance
        for (const Span &s : lane.spans) {
            if (is_held(s.kind) || s.kind == Kind::thread || s.kind == Kind::off_cpu || s.kind == Kind::sleep ||
                s.kind == Kind::other) {
                continue;
            }
            const auto found = std::find_if(seen.begin(), seen.end(), [&s](const Item &i) {
                return i.span->kind == s.kind && i.span->object == s.object;
            });
            if (found == seen.end()) {
                seen.push_back({&s, 1});
            } else {
                ++found->count;
            }
        }
        if (seen.empty()) {
            continue;
        }
        std::string line = "  " + ascii_text(lane.name) + ":";
        for (std::size_t i = 0; i < seen.size(); ++i) {
            const Span &s = *seen[i].span;
            const bool same_kind = i > 0 && seen[i - 1].span->kind == s.kind;
            // The kind's character, then what the wait was for, once for a run of the same kind.
            std::string item = same_kind ? "" : std::string(1, style(s.kind).symbol) + " ";
            item += s.object.empty() ? style(s.kind).name : same_kind ? s.object : label_of(s);
            if (seen[i].count > 1) {
                item += " (x" + std::to_string(seen[i].count) + ")";
            }
            item = ascii_text(item) + (i + 1 < seen.size() ? "," : "");
            if (i > 0 && line.size() + 1 + item.size() > static_cast<std::size_t>(width)) {
                out += line + "\n";
                line = "   ";
            }
            line += " " + item;
            if (line.size() > static_cast<std::size_t>(width)) {
                line = line.substr(0, static_cast<std::size_t>(std::max(width - 3, 0))) + "...";
            }
        }
        out += line + "\n";
    }
    return out.empty() ? out : "what the waits were for:\n" + out;
}

} // namespace

std::string render_text(const json &trace, int width) {
    const Run run = read_run(trace);
    const double end = drawn_length(run);
    width = std::clamp(width, 20, 1000);

    std::size_t name_width = 7; // "seconds"
    for (const Lane &lane : run.lanes) {
        name_width = std::max(name_width, ascii_text(lane.name).size());
    }
    name_width = std::min<std::size_t>(name_width, static_cast<std::size_t>(width) / 4);
    const auto name_column = [name_width](std::string name) {
        if (name.size() > name_width) {
            name = name.substr(0, name_width - 1) + "~";
        }
        name.resize(name_width, ' ');
        return name;
    };
    // A row is the name, " |", the bar, and one more character that ends it.
    const int bar_width = width - static_cast<int>(name_width) - 3;

    std::string out = ascii_text(run.program.empty() ? "a program" : run.program);
    if (!run.exit.empty()) {
        out += ": exit " + ascii_text(run.exit);
    }
    out += ", " + count_text(run.lanes.size(), "thread", "threads") + ", " + duration_text(run.end, "us") + "\n";
    for (const std::string &sentence : run.notices) {
        for (const std::string &line : wrapped(ascii_text(sentence), static_cast<std::size_t>(width))) {
            out += line + "\n";
        }
    }
    for (const std::string &sentence : run.deadlocks) {
        for (const std::string &line : wrapped(ascii_text(sentence), static_cast<std::size_t>(width))) {
            out += line + "\n";
        }
    }
    if (!run.blocked.empty()) {
        out += "still waiting at the end:\n";
        for (const std::string &b : run.blocked) {
            out += "  " + ascii_text(b) + "\n";
        }
    }

    std::string used; // the symbols drawn, for the legend
    for (const Lane &lane : run.lanes) {
        const std::string row = lane_row(lane, end, bar_width);
        out += name_column(ascii_text(lane.name)) + " |" + row + (lane.cut_off() ? ">" : "|") + "\n";
        for (const char c : row) {
            if (c != ' ' && used.find(c) == std::string::npos) {
                used += c;
            }
        }
    }

    // The axis: a '+' in the column where each tick's time falls, its label below, where it fits.
    const double step = tick_step(end, bar_width / 10.0);
    const TimeUnit unit = axis_unit(end);
    std::string axis(static_cast<std::size_t>(bar_width), '-');
    std::string labels(static_cast<std::size_t>(bar_width), ' ');
    std::size_t free_from = 0;
    for (const double t : ticks(end, step)) {
        const auto col = static_cast<std::size_t>(std::clamp(static_cast<int>(t / end * bar_width), 0, bar_width - 1));
        axis[col] = '+';
        const std::string label = tick_label(t / unit.seconds, step / unit.seconds);
        if (col >= free_from && col + label.size() <= labels.size()) {
            labels.replace(col, label.size(), label);
            free_from = col + label.size() + 1;
        }
    }
    out += std::string(name_width + 2, ' ') + axis + "\n";
    out += name_column(unit.words) + "  " + labels;
    out.erase(out.find_last_not_of(' ') + 1);
    out += "\n";

    struct Meaning {
        char symbol;
        const char *words;
    };
    constexpr std::array<Meaning, 19> meanings{{{'=', "running or ready"},
                                                {'.', "off CPU, not recorded"},
                                                {'z', "sleep"},
                                                {'Z', "sleep holding a lock"},
                                                {'#', "lock held"},
                                                {'r', "read held"},
                                                {'w', "write held"},
                                                {'%', "spin held"},
                                                {'L', "lock wait"},
                                                {'R', "rwlock wait"},
                                                {'S', "semaphore wait"},
                                                {'J', "join wait"},
                                                {'C', "condition wait"},
                                                {'B', "barrier wait"},
                                                {'F', "futex wait"},
                                                {'W', "child wait"},
                                                {'?', "other"},
                                                {'*', "output line"},
                                                {'>', "still going at exit"}}};
    if (run.has_unfinished()) {
        used += '>';
    }
    std::string legend;
    std::string line;
    for (const Meaning &m : meanings) {
        if (used.find(m.symbol) == std::string::npos) {
            continue;
        }
        const std::string item = std::string(1, m.symbol) + " " + m.words;
        if (!line.empty() && line.size() + 3 + item.size() > static_cast<std::size_t>(width)) {
            legend += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : "   ") + item;
    }
    if (!line.empty()) {
        legend += line + "\n";
    }
    return out + legend + waits_text(run, width);
}

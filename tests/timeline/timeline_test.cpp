// timeline, run on the suite's programs and on a fixture of the tests' own (timeline_fixture.cpp):
// each trace must show the structure that the program exists to show, pass the program's output
// and exit status through unchanged, and draw a picture that is well-formed and not blank.
#include "one_cpu.h"
#include "run_program.h"
#include "waiting.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <expat.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <png.h>
#include <csignal>
#include <fcntl.h>
#include <regex>
#include <spawn.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char **environ;

namespace {

using nlohmann::json;

std::string bin(const std::string &name) {
    return std::string(PROGRAM_DIR) + "/" + name;
}

// A directory of its own for each trace, removed with its contents.
class TempDir {
  public:
    TempDir() {
        std::string name = (std::filesystem::temp_directory_path() / "timeline-test-XXXXXX").string();
        if (mkdtemp(name.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = name;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::filesystem::path &path() const { return path_; }

  private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

enum class Cpus { all, one };

std::string cpus_name(Cpus cpus) {
    return cpus == Cpus::all ? "AllCpus" : "OneCpu";
}

void PrintTo(Cpus cpus, std::ostream *os) { *os << cpus_name(cpus); }

// --- the trace, read back

// The span of a thread's time outside recorded calls in which it was mostly off the CPU.
const std::string off_cpu = "off CPU, not recorded";

struct Span {
    std::string kind;
    long long tid = 0;
    double start = 0, end = 0; // microseconds, each a whole number of nanoseconds
    bool unfinished = false;
    json args;
};

struct Mark {
    std::string kind;
    long long tid = 0;
    double at = 0;
    std::string text;
    json args;
};

// A flow event's two ends: what ended a wait, and the wait's end.
struct Link {
    long long id = 0; // the flow's, which the wait it ended names as its `woken_by`
    long long from_tid = 0, to_tid = 0;
    double from = -1, to = -1; // microseconds
    json args;
};

struct Trace {
    json document;
    std::map<long long, std::string> names;
    std::map<long long, long> order;
    std::vector<Span> spans; // by start
    std::vector<Mark> marks; // by time
    std::vector<Link> links; // by the wait's end

    // The links that end a wait of `thread`, or that `thread` made, with their `by`.
    std::vector<Link> links_to(const std::string &thread) const {
        std::vector<Link> result;
        std::copy_if(links.begin(), links.end(), std::back_inserter(result),
                     [&](const Link &l) { return l.to_tid == tid_of(thread); });
        return result;
    }
    std::vector<Link> links_from(const std::string &thread) const {
        std::vector<Link> result;
        std::copy_if(links.begin(), links.end(), std::back_inserter(result),
                     [&](const Link &l) { return l.from_tid == tid_of(thread); });
        return result;
    }

    long long tid_of(const std::string &name) const {
        for (const auto &[tid, n] : names) {
            if (n == name) {
                return tid;
            }
        }
        return -1;
    }
    std::vector<std::string> thread_names() const {
        std::vector<long long> tids;
        for (const auto &[tid, name] : names) {
            tids.push_back(tid);
        }
        std::sort(tids.begin(), tids.end(), [&](long long a, long long b) { return order.at(a) < order.at(b); });
        std::vector<std::string> result;
        for (long long tid : tids) {
            result.push_back(names.at(tid));
        }
        return result;
    }
    std::vector<Span> spans_of(const std::string &thread, const std::string &kind) const {
        std::vector<Span> result;
        for (const auto &s : spans) {
            if (s.kind == kind && s.tid == tid_of(thread)) {
                result.push_back(s);
            }
        }
        return result;
    }
    std::vector<Span> all_spans(const std::string &kind) const {
        std::vector<Span> result;
        std::copy_if(spans.begin(), spans.end(), std::back_inserter(result), [&](const Span &s) { return s.kind == kind; });
        return result;
    }
    Span thread_span(const std::string &thread) const {
        const auto found = spans_of(thread, "thread");
        EXPECT_EQ(found.size(), 1U) << "thread span of " << thread;
        return found.empty() ? Span{} : found.front();
    }
    std::vector<Mark> marks_of(const std::string &thread, const std::string &kind) const {
        std::vector<Mark> result;
        for (const auto &m : marks) {
            if (m.kind == kind && (thread.empty() || m.tid == tid_of(thread))) {
                result.push_back(m);
            }
        }
        return result;
    }
    std::vector<std::string> output_lines(const std::string &thread = "") const {
        std::vector<std::string> result;
        for (const auto &m : marks_of(thread, "output")) {
            result.push_back(m.text);
        }
        return result;
    }
    std::vector<Span> unfinished() const {
        std::vector<Span> result;
        std::copy_if(spans.begin(), spans.end(), std::back_inserter(result), [](const Span &s) { return s.unfinished; });
        return result;
    }
};

// Reads the document and checks the form that every trace has.
Trace read_trace(const std::string &text) {
    Trace t;
    t.document = json::parse(text); // throws, failing the test, if it is not JSON
    const auto &events = t.document.at("traceEvents");
    const auto process = std::find_if(events.begin(), events.end(),
                                      [](const json &e) { return e.at("name") == "process_name"; });
    EXPECT_NE(process, events.end());
    const int pid = process != events.end() ? process->at("pid").get<int>() : 0;
    EXPECT_EQ(t.document.at("displayTimeUnit"), "ms");
    EXPECT_TRUE(t.document.at("otherData").at("program").is_string());
    EXPECT_TRUE(t.document.at("otherData").at("exit").is_string());
    EXPECT_TRUE(t.document.at("otherData").at("dropped_events").is_number_unsigned());
    std::map<long long, Link> links; // by id
    std::map<std::string, json> begun; // async spans, by id
    std::map<long long, std::vector<std::pair<long long, long long>>> whole; // each thread's "X" spans, in ns
    for (const auto &e : events) {
        EXPECT_EQ(e.at("pid").get<int>(), pid) << e;
        const long long tid = e.at("tid").get<long long>();
        const std::string ph = e.at("ph"), name = e.at("name");
        if (ph == "M") {
            if (name == "thread_name") {
                EXPECT_TRUE(t.names.emplace(tid, e.at("args").at("name")).second) << "named twice: " << e;
            } else if (name == "thread_sort_index") {
                t.order[tid] = e.at("args").at("sort_index").get<long>();
            }
        } else if (ph == "X") {
            // Summed in whole nanoseconds, so that a span that ends where another begins is seen to.
            const long long start = std::llround(e.at("ts").get<double>() * 1000);
            const long long end = start + std::llround(e.at("dur").get<double>() * 1000);
            Span s{name, tid, static_cast<double>(start) / 1000, static_cast<double>(end) / 1000,
                   e.value("args", json::object()).value("unfinished", false), e.value("args", json::object())};
            EXPECT_GE(s.start, 0.0) << e;
            EXPECT_GE(s.end, s.start) << e;
            t.spans.push_back(std::move(s));
            whole[tid].emplace_back(start, end);
        } else if (ph == "b" || ph == "e") {
            // A hold that overlaps another span without lying inside it, on a track of its own.
            EXPECT_TRUE(name.ends_with(" held")) << e;
            EXPECT_EQ(e.at("cat"), "lock") << e;
            const std::string id = e.at("id");
            if (ph == "b") {
                EXPECT_TRUE(begun.emplace(id, e).second) << "begun twice: " << e;
            } else if (begun.contains(id)) {
                const json &first = begun.at(id);
                EXPECT_EQ(first.at("tid"), e.at("tid")) << e;
                const double start = first.at("ts").get<double>(), end = e.at("ts").get<double>();
                EXPECT_LE(start, end) << e;
                t.spans.push_back({name, tid, start, end, false, first.value("args", json::object())});
                begun.erase(id);
            } else {
                ADD_FAILURE() << "ends what was not begun: " << e;
            }
        } else if (ph == "i") {
            EXPECT_EQ(e.at("s"), "t");
            const double at = static_cast<double>(std::llround(e.at("ts").get<double>() * 1000)) / 1000;
            t.marks.push_back({name, tid, at, e.value("args", json::object()).value("text", ""), e.value("args", json::object())});
        } else if (ph == "s" || ph == "f") {
            EXPECT_EQ(name, "wakes");
            EXPECT_EQ(e.at("cat"), "wake");
            Link &link = links[e.at("id").get<long long>()];
            link.id = e.at("id").get<long long>();
            const double at = static_cast<double>(std::llround(e.at("ts").get<double>() * 1000)) / 1000;
            if (ph == "s") {
                EXPECT_LT(link.from, 0) << "two starts of one flow: " << e;
                link.from_tid = tid;
                link.from = at;
                link.args = e.at("args");
            } else {
                EXPECT_LT(link.to, 0) << "two ends of one flow: " << e;
                EXPECT_EQ(e.value("bp", ""), "e") << e;
                link.to_tid = tid;
                link.to = at;
            }
        } else {
            ADD_FAILURE() << "unexpected event " << e;
        }
    }
    // Every link runs forward in time, between named threads, from its waker to the end of a wait
    // of the kind it names on the thread it woke.
    for (auto &entry : links) {
        const auto &id = entry.first;
        auto &link = entry.second; // not a structured binding: clang 14 cannot capture those
        EXPECT_GE(link.from, 0) << "flow " << id << " has no start";
        EXPECT_GE(link.to, 0) << "flow " << id << " has no end";
        EXPECT_LE(link.from, link.to) << link.args;
        EXPECT_EQ(link.args.value("waker", ""), t.names[link.from_tid]) << link.args;
        EXPECT_EQ(link.args.value("woken", ""), t.names[link.to_tid]) << link.args;
        const std::string wait = link.args.value("wait", "");
        EXPECT_EQ(std::count_if(t.spans.begin(), t.spans.end(), [&](const Span &s) {
                      return s.kind == wait && s.tid == link.to_tid && !s.unfinished && s.end == link.to &&
                             s.args.value("woken_by", 0LL) == link.id;
                  }),
                  1)
            << "no " << wait << " that ends where " << link.args << " does names flow " << link.id;
        t.links.push_back(std::move(link));
    }
    std::stable_sort(t.links.begin(), t.links.end(), [](const Link &a, const Link &b) { return a.to < b.to; });
    for (const auto &s : t.spans) {
        if (s.args.contains("woken_by")) {
            const long long id = s.args.at("woken_by").get<long long>();
            EXPECT_TRUE(std::any_of(t.links.begin(), t.links.end(), [&](const Link &l) { return l.id == id; }))
                << s.kind << " at " << s.start << " is woken by flow " << id << ", which is not there";
        }
    }
    EXPECT_TRUE(begun.empty()) << begun.size() << " async spans never end";
    // Trace viewers stack a thread's whole spans: each must lie inside any span it overlaps.
    for (auto &[tid, list] : whole) {
        std::sort(list.begin(), list.end(), [](const auto &a, const auto &b) {
            return a.first != b.first ? a.first < b.first : a.second > b.second;
        });
        std::vector<long long> open_ends;
        for (const auto &[start, end] : list) {
            while (!open_ends.empty() && open_ends.back() <= start) {
                open_ends.pop_back();
            }
            EXPECT_TRUE(open_ends.empty() || end <= open_ends.back())
                << "thread " << tid << ": a span from " << start << " to " << end << " ns overlaps one that ends at "
                << open_ends.back() << " ns without lying inside it";
            open_ends.push_back(end);
        }
    }
    for (const auto &s : t.spans) {
        EXPECT_TRUE(t.names.contains(s.tid)) << "unnamed thread " << s.tid;
    }
    for (const auto &m : t.marks) {
        EXPECT_TRUE(t.names.contains(m.tid)) << "unnamed thread " << m.tid;
    }
    // Every object a span or mark is about has a name, its address beside it.
    for (const auto &args : [&t] {
             std::vector<json> all;
             for (const auto &s : t.spans) all.push_back(s.args);
             for (const auto &m : t.marks) all.push_back(m.args);
             return all;
         }()) {
        for (const char *object : {"mutex", "semaphore", "condition", "rwlock", "barrier", "spin lock", "futex"}) {
            if (args.contains(object)) {
                const std::string name = args.at(object);
                EXPECT_FALSE(name.empty() || name.starts_with("0x")) << args;
                EXPECT_TRUE(std::regex_match(args.value("address", ""), std::regex("0x[0-9a-f]+"))) << args;
            }
        }
    }
    for (const auto &[tid, name] : t.names) {
        EXPECT_TRUE(t.order.contains(tid)) << "no sort index for " << name;
    }
    EXPECT_EQ(t.names[pid], "main");
    EXPECT_EQ(t.order[pid], 0);
    // A stretch off the CPU lies in its thread's life, outside the waits and pauses recorded on
    // it, and the thread had less than half of it on a CPU; only a trace that sampled has any.
    for (const auto &off : t.spans) {
        if (off.kind != off_cpu) {
            continue;
        }
        EXPECT_TRUE(t.document.at("otherData").contains("cpu_sampling"));
        std::smatch share;
        const std::string on_cpu = off.args.value("on_cpu", "");
        EXPECT_TRUE(std::regex_match(on_cpu, share, std::regex("([0-9]+)%")) && std::stoi(share[1]) < 50) << off.args;
        bool in_life = false;
        for (const auto &s : t.spans) {
            if (s.tid != off.tid || s.kind == off_cpu || s.kind == "lock held") {
                continue;
            }
            if (s.kind == "thread") {
                in_life = in_life || (s.start <= off.start && off.end <= s.end);
            } else {
                EXPECT_TRUE(s.end <= off.start || s.start >= off.end)
                    << t.names[off.tid] << "'s " << s.kind << " at " << s.start << " meets its time off the CPU at " << off.start;
            }
        }
        EXPECT_TRUE(in_life) << t.names[off.tid] << "'s time off the CPU at " << off.start;
    }
    std::stable_sort(t.spans.begin(), t.spans.end(), [](const Span &a, const Span &b) { return a.start < b.start; });
    std::stable_sort(t.marks.begin(), t.marks.end(), [](const Mark &a, const Mark &b) { return a.at < b.at; });
    return t;
}

// --- the picture

// Runs a tool of the system in the tests' own environment (run_program prepares one for the
// suite's programs, which under ThreadSanitizer preloads a library built for them alone) and
// returns its exit status.
int run_tool(std::vector<std::string> command) {
    std::vector<char *> argv;
    for (auto &arg : command) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether `text` is well-formed XML, with a reason when it is not.
testing::AssertionResult well_formed_xml(const std::string &text) {
    XML_Parser parser = XML_ParserCreate(nullptr);
    const bool ok = XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
    std::string reason = ok ? "" : XML_ErrorString(XML_GetErrorCode(parser));
    const auto line = XML_GetCurrentLineNumber(parser);
    XML_ParserFree(parser);
    if (ok) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << reason << " at line " << line;
}

// Renders the SVG with rsvg-convert and checks that the image shows something: not every pixel
// has the same colour.
void expect_picture(const std::string &svg) {
    ASSERT_TRUE(well_formed_xml(svg));
    TempDir dir;
    const auto svg_path = dir.path() / "picture.svg";
    std::ofstream(svg_path, std::ios::binary) << svg;
    const auto png_path = dir.path() / "picture.png";
    ASSERT_EQ(run_tool({RSVG_CONVERT, "-o", png_path.string(), svg_path.string()}), 0);
    const std::string png = read_file(png_path);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_NE(png_image_begin_read_from_memory(&image, png.data(), png.size()), 0) << image.message;
    image.format = PNG_FORMAT_RGBA;
    std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
    ASSERT_NE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr), 0) << image.message;
    ASSERT_GE(pixels.size(), 4U);
    std::set<std::uint32_t> colours;
    for (std::size_t i = 0; i + 3 < pixels.size() && colours.size() < 3; i += 4) {
        colours.insert(static_cast<std::uint32_t>(pixels[i] << 24 | pixels[i + 1] << 16 | pixels[i + 2] << 8 | pixels[i + 3]));
    }
    EXPECT_GE(colours.size(), 3U) << "the picture is blank";
}

// --- running a program under timeline

struct Traced {
    ProgramRun run;
    Trace trace;
    std::string svg;
};

Traced run_traced(const std::string &program, const std::vector<std::string> &args, RunOptions options = {},
                  const std::vector<std::string> &timeline_options = {}) {
    TempDir dir;
    const std::string prefix = (dir.path() / "trace").string();
    options.args = {"-q", "-o", prefix};
    options.args.insert(options.args.end(), timeline_options.begin(), timeline_options.end());
    options.args.push_back(program);
    options.args.insert(options.args.end(), args.begin(), args.end());
    Traced traced;
    traced.run = run_program(bin("timeline"), options);
    EXPECT_FALSE(traced.run.timed_out) << program << " hung";
    const std::string text = read_file(prefix + ".json");
    traced.svg = read_file(prefix + ".svg");
    traced.trace = read_trace(text);
    return traced;
}

// The labels drawn on the bars of one thread's lane (0 for main, at the top) in the picture.
std::vector<std::string> bar_labels(const std::string &svg, std::size_t lane) {
    std::size_t from = 0;
    for (std::size_t i = 0; i <= lane && from != std::string::npos; ++i) {
        from = svg.find("<g class=\"lane\">", from == 0 ? 0 : from + 1);
    }
    if (from == std::string::npos) {
        return {};
    }
    const std::size_t to = svg.find("<g class=\"lane\">", from + 1);
    const std::string part = svg.substr(from, to == std::string::npos ? std::string::npos : to - from);
    static const std::regex label("<text class=\"span-label\"[^>]*>([^<]*)</text>");
    std::vector<std::string> result;
    for (auto it = std::sregex_iterator(part.begin(), part.end(), label); it != std::sregex_iterator(); ++it) {
        result.push_back((*it)[1]);
    }
    return result;
}

std::vector<std::string> sorted(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Every line the program wrote is an output event of the thread that wrote it, and nothing else is.
void expect_output_events_match(const Traced &t) {
    EXPECT_EQ(sorted(t.trace.output_lines()), sorted(t.run.lines()));
}

std::vector<std::string> numbered(const std::string &name, int count) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        names.push_back(name + " " + std::to_string(i));
    }
    return names;
}

constexpr double second = 1e6; // microseconds

// A thread of the suite's programs that writes a line or posts goes straight on to a recorded
// call or to its end: it is never said to be off the CPU around that moment. (A thread that woke
// briefly inside a stretch off the CPU could; these do not.)
void expect_running_where_it_acted(const Trace &trace) {
    for (const auto &off : trace.all_spans(off_cpu)) {
        for (const auto &m : trace.marks) {
            EXPECT_FALSE(m.tid == off.tid && off.start < m.at && m.at < off.end)
                << trace.names.at(off.tid) << "'s " << m.kind << " at " << m.at << " lies in its time off the CPU from "
                << off.start << " to " << off.end;
        }
    }
}

// The links that end `wait`.
std::vector<Link> ending(const Trace &trace, const Span &wait) {
    std::vector<Link> result;
    for (const auto &l : trace.links) {
        if (l.to_tid == wait.tid && l.to == wait.end) {
            result.push_back(l);
        }
    }
    return result;
}

// Each of `joins` joined the thread of the same place in `threads`. A join of a thread that had
// ended before the join began returns at once: the trace says so, and nothing woke it. Every
// other join was returned by its thread's end, at that end, and by nothing else.
void expect_joins_returned_by_ends(const Trace &trace, const std::vector<Span> &joins, const std::vector<std::string> &threads) {
    ASSERT_EQ(joins.size(), threads.size());
    for (std::size_t i = 0; i < joins.size(); ++i) {
        const Span &join = joins[i];
        const std::string &thread = threads[i];
        SCOPED_TRACE("main's join of " + thread + " at " + std::to_string(join.start));
        EXPECT_EQ(join.args.value("thread", ""), thread);
        EXPECT_FALSE(join.unfinished);
        const double thread_end = trace.thread_span(thread).end;
        EXPECT_LE(thread_end, join.end) << "a join returns only once its thread has ended";
        const auto links = ending(trace, join);
        if (thread_end <= join.start) {
            EXPECT_EQ(join.args.value("had_ended", false), true) << join.args;
            EXPECT_FALSE(join.args.contains("woken_by")) << join.args;
            EXPECT_TRUE(links.empty()) << links.front().args;
            continue;
        }
        EXPECT_FALSE(join.args.contains("had_ended")) << join.args;
        ASSERT_EQ(links.size(), 1U);
        EXPECT_EQ(links[0].args.value("by", ""), "end of " + thread);
        EXPECT_EQ(links[0].from_tid, trace.tid_of(thread));
        EXPECT_EQ(links[0].from, thread_end);
        EXPECT_EQ(join.args.value("woken_by", 0LL), links[0].id);
        EXPECT_FALSE(links[0].args.contains("note")) << links[0].args;
    }
}

// =============================================================================================
// The suite's programs, on every CPU and pinned to one.

// A test run on every CPU, or pinned to one, as its parameter says.
class OnCpusOfParam : public testing::TestWithParam<Cpus> {
  protected:
    void SetUp() override {
        if (GetParam() == Cpus::one) {
            pinned_ = std::make_unique<OnOneCpu>();
        }
    }
    void TearDown() override { pinned_.reset(); }

  private:
    std::unique_ptr<OnOneCpu> pinned_;
};

// The same for tests whose parameter is a case and the CPUs: (Case, Cpus).
template <typename Case> class OnCpusOfCase : public testing::TestWithParam<std::tuple<Case, Cpus>> {
  protected:
    void SetUp() override {
        if (std::get<1>(this->GetParam()) == Cpus::one) {
            pinned_ = std::make_unique<OnOneCpu>();
        }
    }
    void TearDown() override { pinned_.reset(); }

  private:
    std::unique_ptr<OnOneCpu> pinned_;
};

class SuiteProgram : public OnCpusOfParam {};

TEST_P(SuiteProgram, GlobSerialSleepsTenTimesOneAfterAnotherOnOneThread) {
    auto own = std::async(std::launch::async, [] { return run_program(bin("glob_serial")); });
    const Traced t = run_traced(bin("glob_serial"), {});
    const ProgramRun direct = own.get();
    EXPECT_EQ(t.run.out, direct.out);
    EXPECT_EQ(t.run.status, direct.status);
    EXPECT_EQ(t.run.err, "");
    EXPECT_EQ(t.trace.thread_names(), std::vector<std::string>{"main"});
    EXPECT_EQ(t.trace.output_lines("main"), t.run.lines());
    const auto sleeps = t.trace.spans_of("main", "sleep");
    ASSERT_EQ(sleeps.size(), 10U);
    const auto lines = t.trace.marks_of("main", "output");
    ASSERT_EQ(lines.size(), 21U);
    for (std::size_t i = 0; i < sleeps.size(); ++i) {
        EXPECT_FALSE(sleeps[i].unfinished);
        EXPECT_GE(sleeps[i].end - sleeps[i].start, 1.0 * second);
        EXPECT_LT(sleeps[i].end - sleeps[i].start, 5.0 * second);
        // Child i's entering line, its pause, its exiting line, in that order.
        EXPECT_LE(lines[2 * i].at, sleeps[i].start);
        EXPECT_GE(lines[2 * i + 1].at, sleeps[i].end);
        if (i > 0) {
            EXPECT_GE(sleeps[i].start, sleeps[i - 1].end);
        }
    }
    EXPECT_TRUE(t.trace.unfinished().empty());
    expect_picture(t.svg);
}

TEST_P(SuiteProgram, GlobJoinAllChildrenPauseTogetherAndMainWaitsForAll) {
    const Traced t = run_traced(bin("glob_join_all"), {});
    EXPECT_EQ(t.run.status, 0);
    EXPECT_EQ(t.run.err, "");
    ASSERT_EQ(t.run.lines().size(), 21U);
    expect_output_events_match(t);
    auto expected_names = numbered("child", 10);
    expected_names.insert(expected_names.begin(), "main");
    EXPECT_EQ(t.trace.thread_names(), expected_names);
    double latest_start = 0, earliest_end = 1e300, latest_end = 0, latest_thread = 0;
    for (const auto &child : numbered("child", 10)) {
        const auto sleeps = t.trace.spans_of(child, "sleep");
        ASSERT_EQ(sleeps.size(), 1U) << child;
        EXPECT_GE(sleeps[0].end - sleeps[0].start, 1.0 * second);
        latest_start = std::max(latest_start, sleeps[0].start);
        earliest_end = std::min(earliest_end, sleeps[0].end);
        latest_end = std::max(latest_end, sleeps[0].end);
        latest_thread = std::max(latest_thread, t.trace.thread_span(child).start);
        EXPECT_EQ(t.trace.output_lines(child).size(), 2U) << child;
        EXPECT_FALSE(t.trace.thread_span(child).unfinished);
    }
    // All ten pause at once: unless main took so long to start them (on a machine overloaded
    // far beyond the ordinary) that the first had finished its pause before the last began.
    if (latest_thread < earliest_end) {
        EXPECT_LT(latest_start, earliest_end) << "the ten pauses have no moment in common";
    }
    const auto joins = t.trace.spans_of("main", "join wait");
    ASSERT_EQ(joins.size(), 10U);
    EXPECT_GE(joins.back().end, latest_end);
    EXPECT_TRUE(t.trace.unfinished().empty());
    // Each join returned with its child's end, or at once for a child that had ended already; and
    // those arrows into main are the trace's only ones.
    expect_joins_returned_by_ends(t.trace, joins, numbered("child", 10));
    const auto woke_main = t.trace.links_to("main");
    const auto had_ended = static_cast<std::size_t>(std::count_if(
        joins.begin(), joins.end(), [](const Span &j) { return j.args.value("had_ended", false); }));
    EXPECT_EQ(woke_main.size(), joins.size() - had_ended);
    EXPECT_EQ(t.trace.links.size(), woke_main.size());
    // Child 0 is joined first, while all ten pause: that join waited.
    EXPECT_LT(joins[0].start, t.trace.thread_span("child 0").end);
    ASSERT_FALSE(woke_main.empty());
    EXPECT_EQ(woke_main[0].args.value("by", ""), "end of child 0");
    expect_running_where_it_acted(t.trace);
    // main's joins follow each other closely, and show as one bar from child 0 to child 9 (or,
    // where main was slow to go on, as more than one, together from child 0 to child 9; a bar of
    // one join of a child that had ended says so).
    const auto labels = bar_labels(t.svg, 0);
    ASSERT_FALSE(labels.empty()) << "main's join bar says nothing";
    EXPECT_TRUE(labels.front().starts_with("join child 0")) << labels.front();
    EXPECT_TRUE(labels.back().ends_with("child 9") || labels.back() == "child 9 had ended already") << labels.back();
    for (const auto &label : labels) {
        EXPECT_TRUE(std::regex_match(label, std::regex("join child [0-9]( … child [0-9])?|child [1-9] had ended already")))
            << label;
    }
    if (labels.size() == 1) {
        EXPECT_NE(t.svg.find("main: 10 spans of join wait for child 0 … child 9 from "), std::string::npos)
            << "the hover text names the first and the last";
        EXPECT_EQ(t.svg.find("ended already") != std::string::npos, had_ended > 0)
            << "the hover text says which children had ended when it is so";
    }
    expect_picture(t.svg);
}

// main joins child 9 alone: its one join bar says so, where glob_join_all's first says child 0.
TEST_P(SuiteProgram, GlobJoinLastMainJoinsChildNineOnly) {
    const Traced t = run_traced(bin("glob_join_last"), {});
    EXPECT_EQ(t.run.status, 0);
    expect_output_events_match(t);
    const auto joins = t.trace.spans_of("main", "join wait");
    ASSERT_EQ(joins.size(), 1U);
    EXPECT_EQ(joins[0].args.value("thread", ""), "child 9");
    EXPECT_GE(joins[0].end, t.trace.thread_span("child 9").end);
    // One arrow, from child 9's end: the other children's ends return no join.
    ASSERT_EQ(t.trace.links.size(), 1U);
    EXPECT_EQ(t.trace.links[0].from_tid, t.trace.tid_of("child 9"));
    EXPECT_EQ(t.trace.links[0].from, t.trace.thread_span("child 9").end);
    EXPECT_EQ(t.trace.links[0].args.value("by", ""), "end of child 9");
    EXPECT_EQ(t.trace.links[0].to, joins[0].end);
    EXPECT_EQ(bar_labels(t.svg, 0), std::vector<std::string>{"join child 9"});
    EXPECT_NE(t.svg.find("main: join wait for child 9, "), std::string::npos) << "the hover text names it";
    expect_picture(t.svg);
}

// When main returns, the child that got the mutex holds it, pausing, and every child that reached
// the lock after it waits: all unfinished. A run in which no child got as far as the lock before
// main returned (on a busy or single CPU) shows no lock at all, and is right too; but with CPUs to
// spare, on which the children run while main still starts the others, some run must show the
// contention. On one CPU a child reaches the lock before main returns only if main is preempted,
// which nothing makes certain.
TEST_P(SuiteProgram, GlobLockedShowsTheHolderAndTheWaitersWhenMainReturns) {
    constexpr int runs = 12;
    int contended = 0;
    for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const Traced t = run_traced(bin("glob_locked"), {});
        EXPECT_EQ(t.run.status, 0);
        expect_output_events_match(t);
        EXPECT_FALSE(t.trace.thread_span("main").unfinished) << "main ended the process";
        const auto held = t.trace.all_spans("lock held");
        const auto waits = t.trace.all_spans("lock wait");
        // The children take turns: one holder at a time, each across its pause.
        int finished_turns = 0;
        for (std::size_t i = 0; i < held.size(); ++i) {
            const std::string holder = t.trace.names.at(held[i].tid);
            EXPECT_NE(holder, "main");
            // Each turn pauses once; the last may have been cut off by main's return before its
            // pause began.
            const std::size_t pauses = t.trace.spans_of(holder, "sleep").size();
            if (held[i].unfinished) {
                EXPECT_LE(pauses, 1U) << holder;
            } else {
                EXPECT_EQ(pauses, 1U) << holder << " pauses in its turn";
            }
            if (i + 1 < held.size()) {
                EXPECT_FALSE(held[i].unfinished) << "only the last turn can be unfinished";
                EXPECT_LE(held[i].end, held[i + 1].start);
            }
            if (!held[i].unfinished) {
                ++finished_turns;
                EXPECT_GE(held[i].end - held[i].start, 1.0 * second) << holder;
            }
        }
        for (const auto &s : held) {
            EXPECT_EQ(s.args.value("mutex", ""), "mutex") << "named by its symbol";
        }
        std::set<long long> waiting;
        int still_waiting = 0;
        for (const auto &s : waits) {
            const std::string child = t.trace.names.at(s.tid);
            EXPECT_EQ(s.args.value("mutex", ""), "mutex");
            // The holder named is the one whose turn the wait began in.
            const auto turn = std::find_if(held.begin(), held.end(), [&](const Span &h) {
                return h.tid != s.tid && h.start <= s.start && s.start < h.end;
            });
            if (turn != held.end()) {
                EXPECT_EQ(s.args.value("holder", ""), t.trace.names.at(turn->tid)) << child;
            } else if (!held.empty()) {
                EXPECT_TRUE(s.args.contains("holder")) << child << "'s wait names no holder";
            }
            EXPECT_TRUE(waiting.insert(s.tid).second) << child << " waits twice";
            const auto its_turn = t.trace.spans_of(child, "lock held");
            if (s.unfinished) {
                ++still_waiting;
                EXPECT_TRUE(its_turn.empty()) << child << " waits after its turn";
            } else {
                ASSERT_EQ(its_turn.size(), 1U) << child << " stopped waiting without the lock";
                EXPECT_EQ(its_turn[0].start, s.end);
            }
            // It printed its entering line before it went for the lock.
            const auto lines = t.trace.marks_of(child, "output");
            ASSERT_GE(lines.size(), 1U);
            EXPECT_LE(lines[0].at, s.start);
        }
        // Normally main returns, and ends the process, within the first turn: the first holder
        // is still in its pause, and every child that reached the lock after it still waits. (On
        // a machine so busy that main takes over a second to start ten threads, the children
        // take turns before that; the checks above hold for those runs too.)
        if (finished_turns == 0 && !waits.empty()) {
            ASSERT_EQ(held.size(), 1U) << "children wait, but nobody holds the mutex";
            EXPECT_TRUE(held[0].unfinished);
            EXPECT_EQ(still_waiting, static_cast<int>(waits.size()));
        }
        contended += still_waiting > 0 ? 1 : 0;
        if (run == 0) {
            expect_picture(t.svg);
        }
        if (HasFailure()) {
            break;
        }
    }
    if (usable_cpus() > 1) {
        EXPECT_GT(contended, 0) << "no run showed a child waiting for the lock";
    }
}

TEST_P(SuiteProgram, QueueDemoReaderWaitsBetweenBurstsAndWritersPauseForASecond) {
    const Traced t = run_traced(bin("queue_demo"), {});
    EXPECT_EQ(t.run.status, 0);
    EXPECT_EQ(t.run.err, "");
    ASSERT_EQ(t.run.lines().size(), 62U);
    expect_output_events_match(t);
    auto expected_names = numbered("writer", 5);
    expected_names.insert(expected_names.begin(), {"main", "reader"});
    EXPECT_EQ(t.trace.thread_names(), expected_names);

    std::vector<Mark> reads;
    for (const auto &m : t.trace.marks_of("reader", "output")) {
        if (m.text.starts_with("Read ")) {
            reads.push_back(m);
        }
    }
    ASSERT_EQ(reads.size(), 50U);
    // Whenever no value is there, the reader waits, in pq_get, on the queue's semaphore: between
    // the bursts, nine times a second apart when the writers start together (later, and so more
    // often, when some start late on a busy machine).
    const auto waits = t.trace.spans_of("reader", "semaphore wait");
    const auto long_waits = std::count_if(waits.begin(), waits.end(),
                                          [](const Span &w) { return w.end - w.start > 0.1 * second; });
    EXPECT_GE(long_waits, 9);
    for (std::size_t i = 1; i < reads.size(); ++i) {
        const double gap = reads[i].at - reads[i - 1].at;
        if (gap < 0.2 * second) {
            continue;
        }
        const bool waited = std::any_of(waits.begin(), waits.end(), [&](const Span &w) {
            return w.start >= reads[i - 1].at && w.end <= reads[i].at && w.end - w.start >= gap / 2;
        });
        EXPECT_TRUE(waited) << "no wait between the reads at " << reads[i - 1].at << " and " << reads[i].at;
    }
    for (const auto &writer : numbered("writer", 5)) {
        const auto sleeps = t.trace.spans_of(writer, "sleep");
        ASSERT_EQ(sleeps.size(), 10U) << writer;
        for (const auto &s : sleeps) {
            EXPECT_GE(s.end - s.start, 1.0 * second) << writer;
            EXPECT_LT(s.end - s.start, 5.0 * second) << writer;
        }
        EXPECT_GE(t.trace.marks_of(writer, "post").size(), 1U) << writer << " posts all_completed";
    }
    EXPECT_FALSE(t.trace.spans_of("main", "semaphore wait").empty());
    for (const auto &w : t.trace.spans_of("main", "semaphore wait")) {
        EXPECT_EQ(w.args.value("semaphore", ""), "all_completed") << "named by its symbol";
    }
    // The queue's semaphores live on the heap: labelled by kind and order of first use.
    for (const auto &w : waits) {
        EXPECT_TRUE(std::regex_match(w.args.value("semaphore", ""), std::regex("semaphore #[12]"))) << w.args;
    }
    for (const auto &writer : numbered("writer", 5)) {
        const auto posts = t.trace.marks_of(writer, "post");
        EXPECT_TRUE(std::any_of(posts.begin(), posts.end(),
                                [](const Mark &m) { return m.args.value("semaphore", "") == "all_completed"; }))
            << writer;
    }
    EXPECT_TRUE(t.trace.unfinished().empty());
    // Time off the CPU outside the recorded calls is true where it shows: inside the queue, whose
    // own lock is not recorded, and under ThreadSanitizer in main's end too, where the support
    // library joins the threads left without the recorder seeing it (50 to 70 ms in a busy run).
    // It never covers a moment at which the thread was seen to act.
    expect_running_where_it_acted(t.trace);
    // Every semaphore wait was ended by another thread's post to its semaphore, made before it ended.
    for (const auto &w : t.trace.all_spans("semaphore wait")) {
        const std::string waiter = t.trace.names.at(w.tid);
        std::vector<Link> ended;
        for (const auto &l : t.trace.links_to(waiter)) {
            if (l.to == w.end) {
                ended.push_back(l);
            }
        }
        ASSERT_EQ(ended.size(), 1U) << waiter << "'s wait at " << w.start;
        EXPECT_EQ(ended[0].args.value("by", ""), "post to " + w.args.value("semaphore", ""));
        EXPECT_NE(ended[0].from_tid, w.tid) << ended[0].args;
        const auto posts = t.trace.marks_of(t.trace.names.at(ended[0].from_tid), "post");
        EXPECT_TRUE(std::any_of(posts.begin(), posts.end(), [&](const Mark &m) { return m.at == ended[0].from; }))
            << "no post where " << ended[0].args << " starts";
    }
    expect_picture(t.svg);
}

INSTANTIATE_TEST_SUITE_P(Cpus, SuiteProgram, testing::Values(Cpus::all, Cpus::one),
                         [](const auto &info) { return cpus_name(info.param); });

// =============================================================================================
// The fixture's programs.

// A consumer and a producer meet on a condition variable: every wait releases the mutex, so the
// waiter's `lock held` breaks off for the wait, and the producer holds the mutex inside it.
struct CondvarCase {
    std::string program;
    Cpus cpus;
    std::string consumer, producer; // their names in the trace
    std::string mutex, condition;   // and the mutex's and the condition variable's
};

void PrintTo(const CondvarCase &c, std::ostream *os) { *os << c.program << "_" << cpus_name(c.cpus); }

class Condvar : public testing::TestWithParam<CondvarCase> {};

TEST_P(Condvar, WaitsReleaseTheLockAndThreadsAreNamed) {
    const auto &c = GetParam();
    std::unique_ptr<OnOneCpu> pinned;
    if (c.cpus == Cpus::one) {
        pinned = std::make_unique<OnOneCpu>();
    }
    const Traced t = run_traced(bin(c.program), {"condvar"});
    ASSERT_EQ(t.run.status, 0) << t.run.err;
    EXPECT_EQ(t.trace.thread_names(), (std::vector<std::string>{"main", c.consumer, c.producer}));
    EXPECT_EQ(t.trace.output_lines(c.consumer),
              (std::vector<std::string>{"took 1", "took 2", "took 3", "took 4", "took 5"}));
    EXPECT_EQ(t.trace.output_lines(c.producer), (std::vector<std::string>{"put 1", "put 2", "put 3", "put 4", "put 5"}));
    EXPECT_TRUE(t.trace.unfinished().empty());

    // Nobody holds a mutex while another thread does.
    const auto held = t.trace.all_spans("lock held");
    for (std::size_t i = 0; i < held.size(); ++i) {
        for (std::size_t j = i + 1; j < held.size(); ++j) {
            EXPECT_TRUE(held[i].args.at("mutex") != held[j].args.at("mutex") || held[i].end <= held[j].start ||
                        held[j].end <= held[i].start)
                << t.trace.names.at(held[i].tid) << " and " << t.trace.names.at(held[j].tid) << " hold it at once";
        }
    }
    for (const std::string &thread : {c.consumer, c.producer}) {
        const auto waits = t.trace.spans_of(thread, "condition wait");
        const auto holds = t.trace.spans_of(thread, "lock held");
        // Five lockings, each wait splitting the span of the locking it is in into two.
        EXPECT_EQ(holds.size(), 5 + waits.size()) << thread;
        for (const auto &w : waits) {
            for (const auto &h : holds) {
                EXPECT_TRUE(h.end <= w.start || h.start >= w.end) << thread << " holds the mutex while it waits";
            }
        }
    }
    // Each item is put while the consumer waits.
    const auto consumer_waits = t.trace.spans_of(c.consumer, "condition wait");
    int puts_inside = 0;
    for (const auto &w : consumer_waits) {
        for (const auto &h : t.trace.spans_of(c.producer, "lock held")) {
            puts_inside += h.start >= w.start && h.end <= w.end ? 1 : 0;
        }
    }
    EXPECT_GE(consumer_waits.size(), 5U);
    EXPECT_GE(puts_inside, 5);
    for (const auto &h : held) {
        EXPECT_EQ(h.args.value("mutex", ""), c.mutex);
    }
    for (const auto &w : t.trace.all_spans("condition wait")) {
        EXPECT_EQ(w.args.value("condition", ""), c.condition);
    }
    const auto joins = t.trace.spans_of("main", "join wait");
    ASSERT_EQ(joins.size(), 2U);
    EXPECT_EQ(joins[0].args.value("thread", ""), c.consumer);
    EXPECT_EQ(joins[1].args.value("thread", ""), c.producer);
    expect_picture(t.svg);
}

INSTANTIATE_TEST_SUITE_P(Fixture, Condvar,
                         testing::Values(CondvarCase{"timeline_fixture", Cpus::all, "consumer", "producer", "lock", "changed"},
                                         CondvarCase{"timeline_fixture", Cpus::one, "consumer", "producer", "lock", "changed"},
                                         // No symbol table: threads are named by creation order,
                                         // objects by kind and order of first use.
                                         CondvarCase{"timeline_fixture_stripped", Cpus::all, "thread 0", "thread 1", "mutex #1",
                                                     "condition #1"},
                                         CondvarCase{"timeline_fixture_stripped", Cpus::one, "thread 0", "thread 1", "mutex #1",
                                                     "condition #1"}),
                         [](const auto &info) {
                             return info.param.program + "_" + cpus_name(info.param.cpus);
                         });

// main takes a static mutex, then two on the heap, and holds the second while another thread waits
// for it; then posts a semaphore on its stack. Objects without a symbol are labelled by kind and
// order of first use, and the wait names main as the holder, in the trace and in both drawings.
struct NamesCase {
    std::string program;
    Cpus cpus;
    std::string contender;            // its name in the trace
    std::vector<std::string> mutexes; // in the order main takes them
};

void PrintTo(const NamesCase &c, std::ostream *os) { *os << c.program << "_" << cpus_name(c.cpus); }

class Names : public testing::TestWithParam<NamesCase> {};

TEST_P(Names, ObjectsAreNamedAndALockWaitNamesItsHolder) {
    const auto &c = GetParam();
    std::unique_ptr<OnOneCpu> pinned;
    if (c.cpus == Cpus::one) {
        pinned = std::make_unique<OnOneCpu>();
    }
    const Traced t = run_traced(bin(c.program), {"contend"}, {}, {"--text"});
    ASSERT_EQ(t.run.status, 0) << t.run.err;
    std::vector<std::string> taken;
    for (const auto &h : t.trace.spans_of("main", "lock held")) {
        taken.push_back(h.args.value("mutex", ""));
    }
    EXPECT_EQ(taken, c.mutexes);
    const auto waits = t.trace.spans_of(c.contender, "lock wait");
    ASSERT_EQ(waits.size(), 1U);
    EXPECT_EQ(waits[0].args.value("mutex", ""), c.mutexes.back());
    EXPECT_EQ(waits[0].args.value("holder", ""), "main");
    const auto posts = t.trace.marks_of("main", "post");
    ASSERT_EQ(posts.size(), 1U);
    EXPECT_EQ(posts[0].args.value("semaphore", ""), "semaphore #1");

    const std::string waited = c.mutexes.back() + ", held by main";
    EXPECT_NE(t.svg.find(c.contender + ": lock wait for " + waited + ", "), std::string::npos) << "hover text";
    // main's unlock lets the contender go on; on one CPU it may run to its end before main joins
    // it, and then the join says that it had ended.
    const auto joins = t.trace.spans_of("main", "join wait");
    ASSERT_EQ(joins.size(), 1U);
    const std::string join = joins[0].args.value("had_ended", false) ? c.contender + " had ended already" : "join " + c.contender;
    EXPECT_NE(t.run.err.find("what the waits were for:\n  main: J " + join + "\n  " + c.contender + ": L " + waited + "\n"),
              std::string::npos)
        << t.run.err;
    expect_picture(t.svg);
}

INSTANTIATE_TEST_SUITE_P(Fixture, Names,
                         testing::Values(NamesCase{"timeline_fixture", Cpus::all, "contender", {"lock", "mutex #1", "mutex #2"}},
                                         NamesCase{"timeline_fixture", Cpus::one, "contender", {"lock", "mutex #1", "mutex #2"}},
                                         NamesCase{"timeline_fixture_stripped", Cpus::all, "thread 0",
                                                   {"mutex #1", "mutex #2", "mutex #3"}},
                                         NamesCase{"timeline_fixture_stripped", Cpus::one, "thread 0",
                                                   {"mutex #1", "mutex #2", "mutex #3"}}),
                         [](const auto &info) { return info.param.program + "_" + cpus_name(info.param.cpus); });

// Standard output and error, and the exit status, are the program's own; each line written is an
// output event stamped when its call returned, even while the line still sits in the buffer.
class PassThrough : public testing::TestWithParam<Output> {};

TEST_P(PassThrough, OutputAndStatusAreTheProgramsOwn) {
    const ProgramRun direct = run_program(bin("timeline_fixture"), {.output = GetParam(), .args = {"output"}});
    const Traced t = run_traced(bin("timeline_fixture"), {"output"}, {.output = GetParam()});
    EXPECT_EQ(t.run.out, direct.out);
    EXPECT_EQ(t.run.err, direct.err);
    EXPECT_EQ(t.run.status, direct.status);
    EXPECT_EQ(t.run.err, "to standard error\n");
    const std::vector<std::string> expected{"printf 1",     "puts",         "fputs",         "fprintf two",
                                            "fwrite",       "putchar",      "pc",            "two calls",
                                            "first of two", "second of two", "cout 42",      "write",
                                            "dprintf 3",    "before the pause", "after the pause"};
    EXPECT_EQ(t.run.lines(), expected);
    EXPECT_EQ(t.trace.output_lines("main"), expected);
    const auto pauses = t.trace.spans_of("main", "sleep");
    ASSERT_EQ(pauses.size(), 1U);
    const auto lines = t.trace.marks_of("main", "output");
    ASSERT_EQ(lines.size(), expected.size());
    EXPECT_LE(lines[lines.size() - 2].at, pauses[0].start);
    EXPECT_GE(lines.back().at, pauses[0].end);
}

INSTANTIATE_TEST_SUITE_P(Outputs, PassThrough, testing::Values(Output::pipe, Output::file, Output::terminal),
                         [](const auto &info) { return output_name(info.param); });

// However the process ends, timeline keeps what was recorded, closes what was open at the end, and
// returns the program's status, or 128 + the signal, as a shell does.
struct EndingCase {
    std::string how;
    int status;          // timeline's exit status
    std::string ender;   // the thread whose `thread` span ends normally with the process; "" for none
    std::string blocked; // a thread left waiting on a condition variable, unfinished
    std::string holder;  // a thread left holding the mutex, unfinished
};

void PrintTo(const EndingCase &c, std::ostream *os) { *os << c.how; }

class Ending : public testing::TestWithParam<EndingCase> {};

TEST_P(Ending, RecordIsKeptAndOpenSpansAreClosedAtTheEnd) {
    const auto &c = GetParam();
#if defined(__SANITIZE_THREAD__)
    if (c.how == "pthread_exit") {
        GTEST_SKIP() << "under ThreadSanitizer a main that calls pthread_exit never lets the process end (the "
                        "runtime's own thread stays), and the suite's programs get main's pthread_exit replaced "
                        "(sanitizer/thread_sanitizer_support.cpp), so no main ends its thread first";
    }
#endif
    const ProgramRun direct = run_program(bin("timeline_fixture"), {.args = {"end", c.how}});
    const Traced t = run_traced(bin("timeline_fixture"), {"end", c.how});
    ASSERT_FALSE(direct.timed_out);
    EXPECT_EQ(t.run.status, direct.signal != 0 ? 128 + direct.signal : direct.status);
    EXPECT_EQ(t.run.status, c.status);
    EXPECT_EQ(t.run.out, direct.out);
    const std::string exit = t.trace.document["otherData"]["exit"];
    EXPECT_EQ(exit, c.status > 128 ? "signal " + std::to_string(c.status - 128) : "status " + std::to_string(c.status));

    // Lines are recorded when printed, even those that a killed process never wrote out.
    EXPECT_EQ(t.trace.output_lines().size(), c.how == "pthread_exit" ? 2U : 1U);
    for (const auto &thread : t.trace.thread_names()) {
        const Span life = t.trace.thread_span(thread);
        const bool ended_normally = c.how == "pthread_exit" || thread == c.ender;
        EXPECT_EQ(life.unfinished, !ended_normally) << thread;
    }
    if (!c.blocked.empty()) {
        const auto waits = t.trace.spans_of(c.blocked, "condition wait");
        ASSERT_FALSE(waits.empty());
        EXPECT_TRUE(waits.back().unfinished);
        EXPECT_DOUBLE_EQ(waits.back().end, t.trace.thread_span(c.blocked).end);
    }
    if (!c.holder.empty()) {
        const auto holds = t.trace.spans_of(c.holder, "lock held");
        ASSERT_EQ(holds.size(), 1U);
        EXPECT_TRUE(holds[0].unfinished);
    }
    std::size_t open_waits_and_holds = 0;
    for (const auto &s : t.trace.unfinished()) {
        open_waits_and_holds += s.kind == "thread" ? 0U : 1U;
    }
    EXPECT_EQ(open_waits_and_holds, (c.blocked.empty() ? 0U : 1U) + (c.holder.empty() ? 0U : 1U));
    if (c.how == "pthread_exit") {
        // main's thread ended first; the survivor, waiting for that, ended the process.
        const auto joins = t.trace.spans_of("survivor", "join wait");
        ASSERT_EQ(joins.size(), 1U);
        EXPECT_EQ(joins[0].args.value("thread", ""), "main");
        EXPECT_GE(joins[0].end, t.trace.thread_span("main").end);
        EXPECT_LT(t.trace.thread_span("main").end, t.trace.thread_span("survivor").end);
    }
}

INSTANTIATE_TEST_SUITE_P(Fixture, Ending,
                         testing::Values(EndingCase{"return", 3, "main", "waiter", ""},
                                         EndingCase{"exit", 4, "ender", "main", "ender"},
                                         EndingCase{"_exit", 5, "ender", "main", "ender"},
                                         EndingCase{"kill", 128 + 9, "", "main", "ender"},
                                         EndingCase{"term", 128 + 15, "", "main", "ender"},
                                         EndingCase{"pthread_exit", 0, "", "", ""}),
                         [](const auto &info) {
                             return info.param.how == "_exit" ? std::string("underscore_exit") : info.param.how;
                         });

// A run that records far more events than the trace keeps stops keeping them, and says how many
// it dropped, instead of running out of memory.
TEST(Timeline, KeepsAtMostItsCapacityAndCountsWhatItDropped) {
    constexpr long posts = 200'000;
    const Traced t = run_traced(bin("timeline_fixture"), {"many", std::to_string(posts)});
    ASSERT_EQ(t.run.status, 0);
    const long kept = static_cast<long>(t.trace.marks_of("main", "post").size());
    const long dropped = t.trace.document["otherData"]["dropped_events"].get<long>();
    EXPECT_GT(kept, 100'000);
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(kept + dropped, posts);
    EXPECT_NE(t.run.err.find(std::to_string(dropped) + " more were dropped"), std::string::npos) << t.run.err;
    // Where recording stopped is marked, and nothing after it is drawn as known.
    const json &other = t.trace.document["otherData"];
    ASSERT_TRUE(other.contains("recording_stopped_at")) << other;
    const double stop = other["recording_stopped_at"];
    EXPECT_GT(stop, 0);
    for (const Span &s : t.trace.spans) {
        EXPECT_LE(s.end, stop + 0.001) << s.kind;
        EXPECT_FALSE(s.unfinished) << s.kind;
    }
    EXPECT_LE(t.trace.marks.back().at, stop);
    EXPECT_NE(t.svg.find("recording stopped"), std::string::npos);
    EXPECT_NE(t.svg.find(std::to_string(dropped) + " more were dropped"), std::string::npos);
}

// --text draws one row per thread on standard error, after the program's own output.
TEST(Timeline, TextDrawsARowPerThread) {
    const Traced t = run_traced(bin("glob_join_all"), {}, {}, {"--text"});
    EXPECT_EQ(t.run.status, 0);
    EXPECT_EQ(t.run.lines().size(), 21U);
    std::istringstream rows(t.run.err);
    std::map<std::string, int> rows_per_thread;
    for (std::string row; std::getline(rows, row);) {
        // A thread's row begins with its name as a whole ("child 1" is not a row of "child 10"),
        // then the bar; the heading names the program's path, which may hold any name.
        for (const auto &name : t.trace.thread_names()) {
            if (row.rfind(name, 0) == 0 && row.size() > name.size() &&
                (row[name.size()] == ' ' || row[name.size()] == '|')) {
                ++rows_per_thread[name];
            }
        }
    }
    EXPECT_EQ(rows_per_thread.size(), 11U) << t.run.err;
    for (const auto &[name, count] : rows_per_thread) {
        EXPECT_EQ(count, 1) << name << " in\n" << t.run.err;
    }
}

// The traced program sees its environment as if timeline were not there; a child it forks records
// nothing, and the programs it starts are not traced.
TEST(Timeline, ChildrenAreNotTracedAndTheEnvironmentIsTheProgramsOwn) {
    const ProgramRun direct = run_program(bin("timeline_fixture"), {.args = {"environment"}});
    const Traced t = run_traced(bin("timeline_fixture"), {"environment"});
    EXPECT_EQ(t.run.status, 0);
    EXPECT_EQ(t.run.out, direct.out);
    EXPECT_NE(t.run.out.find("TIMELINE_FD=(unset)"), std::string::npos);
    EXPECT_NE(t.run.out.find("the forked child has ended"), std::string::npos);
    EXPECT_EQ(t.trace.thread_names(), std::vector<std::string>{"main"});
    EXPECT_TRUE(t.trace.all_spans("sleep").empty()) << "the forked child's pause was recorded";
    for (const auto &line : t.trace.output_lines()) {
        EXPECT_EQ(line.find("forked child"), std::string::npos);
    }
}

// Where -o puts the trace and the picture, what timeline says of them on standard error, and what
// it does with a directory where a program should be. "{dir}" stands for a directory of the test's
// own, "{fixture}" for the fixture.
struct FilesCase {
    std::string name;
    std::vector<std::string> args;
    std::string existing; // a directory made in {dir} first, or ""
    int status;
    std::string prefix;   // of the two files written, or "" for none
    std::string err;      // all of standard error
};

void PrintTo(const FilesCase &c, std::ostream *os) { *os << c.name; }

std::string filled(std::string text, const std::string &dir) {
    for (const auto &[from, to] : {std::pair<std::string, std::string>{"{dir}", dir}, {"{fixture}", bin("timeline_fixture")}}) {
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
            text.replace(at, from.size(), to);
        }
    }
    return text;
}

class Files : public testing::TestWithParam<std::tuple<FilesCase, Cpus>> {};

TEST_P(Files, WrittenWhereAskedAndSaidSo) {
    const auto &[c, cpus] = GetParam();
    std::unique_ptr<OnOneCpu> pinned;
    if (cpus == Cpus::one) {
        pinned = std::make_unique<OnOneCpu>();
    }
    TempDir dir;
    const std::string d = dir.path().string();
    if (!c.existing.empty()) {
        std::filesystem::create_directory(dir.path() / c.existing);
    }
    RunOptions options;
    for (const auto &arg : c.args) {
        options.args.push_back(filled(arg, d));
    }
    const ProgramRun run = run_program(bin("timeline"), options);
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.err, filled(c.err, d));
    std::set<std::string> expected, found;
    if (!c.existing.empty()) {
        expected.insert((dir.path() / c.existing).string());
    }
    if (!c.prefix.empty()) {
        const std::string prefix = filled(c.prefix, d);
        expected.insert({prefix + ".json", prefix + ".svg", prefix + ".html"});
        if (std::filesystem::path(prefix).parent_path() != dir.path()) {
            expected.insert(std::filesystem::path(prefix).parent_path().string());
        }
        EXPECT_NO_THROW(read_trace(read_file(prefix + ".json")));
        EXPECT_TRUE(well_formed_xml(read_file(prefix + ".svg")));
    }
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir.path())) {
        found.insert(entry.path().string());
    }
    EXPECT_EQ(found, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Timeline, Files,
    testing::Combine(
        testing::Values(
            FilesCase{"Prefix", {"-o", "{dir}/x", "{fixture}", "many", "1"}, "", 0, "{dir}/x",
                      "timeline: wrote {dir}/x.json, {dir}/x.svg and {dir}/x.html\n"},
            FilesCase{"SvgName", {"-o", "{dir}/x.svg", "{fixture}", "many", "1"}, "", 0, "{dir}/x",
                      "timeline: wrote {dir}/x.json, {dir}/x.svg and {dir}/x.html\n"},
            FilesCase{"JsonName", {"-o", "{dir}/x.json", "{fixture}", "many", "1"}, "", 0, "{dir}/x",
                      "timeline: wrote {dir}/x.json, {dir}/x.svg and {dir}/x.html\n"},
            FilesCase{"HtmlName", {"-o", "{dir}/x.html", "{fixture}", "many", "1"}, "", 0, "{dir}/x",
                      "timeline: wrote {dir}/x.json, {dir}/x.svg and {dir}/x.html\n"},
            FilesCase{"NewDirectory", {"-o", "{dir}/out/", "{fixture}", "many", "1"}, "", 0, "{dir}/out/timeline_fixture",
                      "timeline: wrote {dir}/out/timeline_fixture.json, {dir}/out/timeline_fixture.svg and {dir}/out/timeline_fixture.html\n"},
            FilesCase{"ExistingDirectory", {"-o", "{dir}/out", "{fixture}", "many", "1"}, "out", 0,
                      "{dir}/out/timeline_fixture",
                      "timeline: wrote {dir}/out/timeline_fixture.json, {dir}/out/timeline_fixture.svg and {dir}/out/timeline_fixture.html\n"},
            FilesCase{"Quiet", {"--quiet", "-o", "{dir}/x", "{fixture}", "many", "1"}, "", 0, "{dir}/x", ""},
            FilesCase{"ProgramIsADirectory", {"-o", "{dir}/x", "{dir}/out"}, "out", 126, "",
                      "timeline: cannot run {dir}/out: Is a directory\n"}),
        testing::Values(Cpus::all, Cpus::one)),
    [](const auto &info) { return std::get<0>(info.param).name + "_" + cpus_name(std::get<1>(info.param)); });

TEST(Timeline, AProgramThatCannotBeFoundEndsItWith127AndNoTrace) {
    TempDir dir;
    const std::string prefix = (dir.path() / "trace").string();
    const ProgramRun run = run_program(bin("timeline"), {.args = {"-o", prefix, "/nonexistent/program"}});
    EXPECT_EQ(run.status, 127);
    EXPECT_NE(run.err.find("cannot run /nonexistent/program"), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(prefix + ".json"));
    EXPECT_FALSE(std::filesystem::exists(prefix + ".svg"));
    EXPECT_FALSE(std::filesystem::exists(prefix + ".html"));
}

// =============================================================================================
// Who woke whom, in the fixture's programs, on every CPU and pinned to one.

class Wakes : public OnCpusOfParam {};

// main signals `bell` once while three sleepers wait on it: one of them wakes, and which one the
// trace cannot know for sure; then a broadcast wakes the other two, each for certain.
TEST_P(Wakes, ASignalWakesOneOfThreeWaitersAndABroadcastTheRest) {
    const Traced t = run_traced(bin("timeline_fixture"), {"wake"});
    ASSERT_EQ(t.run.status, 0) << t.run.err;
    const std::vector<std::string> sleepers = numbered("sleeper", 3);
    std::vector<std::string> by_signal, by_broadcast;
    for (const auto &sleeper : sleepers) {
        const auto waits = t.trace.spans_of(sleeper, "condition wait");
        ASSERT_FALSE(waits.empty()) << sleeper;
        const auto last = ending(t.trace, waits.back());
        ASSERT_EQ(last.size(), 1U) << sleeper << "'s last wait";
        EXPECT_EQ(last[0].from_tid, t.trace.tid_of("main"));
        const std::string by = last[0].args.value("by", "");
        if (by == "signal of bell") {
            by_signal.push_back(sleeper);
            EXPECT_EQ(last[0].args.value("note", ""), "one of 3 waiters");
            EXPECT_EQ(last[0].args.value("waiters", 0), 3);
        } else {
            EXPECT_EQ(by, "broadcast of bell");
            EXPECT_FALSE(last[0].args.contains("note")) << last[0].args;
            by_broadcast.push_back(sleeper);
        }
    }
    ASSERT_EQ(by_signal.size(), 1U);
    EXPECT_EQ(by_broadcast.size(), 2U);
    // The signal came before the broadcast, and each link starts at its instant on main.
    const auto signals = t.trace.marks_of("main", "signal");
    const auto broadcasts = t.trace.marks_of("main", "broadcast");
    ASSERT_EQ(signals.size(), 1U);
    ASSERT_EQ(broadcasts.size(), 1U);
    EXPECT_LT(signals[0].at, broadcasts[0].at);
    EXPECT_EQ(signals[0].args.value("condition", ""), "bell");
    int from_bell = 0;
    for (const auto &l : t.trace.links_from("main")) {
        const std::string by = l.args.value("by", "");
        if (by.ends_with(" of bell")) {
            ++from_bell;
            EXPECT_EQ(l.from, by == "signal of bell" ? signals[0].at : broadcasts[0].at) << l.args;
        }
    }
    EXPECT_EQ(from_bell, 3);
    // main's own waits on `answered` were each ended by a sleeper; its joins by the sleepers' ends,
    // those that had not ended before main joined them.
    for (const auto &w : t.trace.spans_of("main", "condition wait")) {
        const auto links = ending(t.trace, w);
        ASSERT_EQ(links.size(), 1U) << "main's wait at " << w.start;
        EXPECT_TRUE(std::regex_match(links[0].args.value("by", ""), std::regex("(signal|broadcast) of answered")))
            << links[0].args;
    }
    expect_joins_returned_by_ends(t.trace, t.trace.spans_of("main", "join wait"), sleepers);
}

// Each thread of a chain joins the next: each end returns the join just before it in the chain.
TEST_P(Wakes, EachEndInAJoinChainReturnsTheJoinBeforeIt) {
    const Traced t = run_traced(bin("timeline_fixture"), {"chain"});
    ASSERT_EQ(t.run.status, 0) << t.run.err;
    const std::vector<std::string> chain{"main", "chained 0", "chained 1", "chained 2"};
    EXPECT_EQ(t.trace.thread_names(), chain);
    ASSERT_EQ(t.trace.links.size(), 3U);
    // Sorted by the wait's end: the innermost join returns first.
    for (std::size_t i = 0; i < 3; ++i) {
        const Link &l = t.trace.links[i];
        const std::string &joiner = chain[2 - i], &joined = chain[3 - i];
        EXPECT_EQ(l.to_tid, t.trace.tid_of(joiner)) << l.args;
        EXPECT_EQ(l.from_tid, t.trace.tid_of(joined)) << l.args;
        EXPECT_EQ(l.from, t.trace.thread_span(joined).end);
        const auto joins = t.trace.spans_of(joiner, "join wait");
        ASSERT_EQ(joins.size(), 1U);
        EXPECT_EQ(l.to, joins[0].end);
        EXPECT_EQ(l.args.value("by", ""), "end of " + joined);
    }
}

// main holds mutex #2 until the contender waits for it: its unlock ends that wait.
TEST_P(Wakes, AnUnlockEndsTheWaitOfTheThreadThatTakesTheMutexNext) {
    const Traced t = run_traced(bin("timeline_fixture"), {"contend"});
    ASSERT_EQ(t.run.status, 0) << t.run.err;
    const auto waits = t.trace.spans_of("contender", "lock wait");
    ASSERT_EQ(waits.size(), 1U);
    const auto links = ending(t.trace, waits[0]);
    ASSERT_EQ(links.size(), 1U);
    EXPECT_EQ(links[0].from_tid, t.trace.tid_of("main"));
    EXPECT_EQ(links[0].args.value("by", ""), "unlock of " + waits[0].args.value("mutex", ""));
    const auto held = t.trace.spans_of("main", "lock held");
    EXPECT_TRUE(std::any_of(held.begin(), held.end(), [&](const Span &h) {
        return h.args.value("mutex", "") == waits[0].args.value("mutex", "") && h.end == links[0].from;
    })) << "the link starts where main's hold ends";
    // The contender's end returns main's join, unless it had ended before main joined it.
    const auto joins = t.trace.spans_of("main", "join wait");
    expect_joins_returned_by_ends(t.trace, joins, {"contender"});
    ASSERT_EQ(joins.size(), 1U);
    EXPECT_EQ(t.trace.links.size(), joins[0].args.value("had_ended", false) ? 1U : 2U) << "the unlock and the contender's end";
}

INSTANTIATE_TEST_SUITE_P(Cpus, Wakes, testing::Values(Cpus::all, Cpus::one),
                         [](const auto &info) { return cpus_name(info.param); });

// =============================================================================================
// What the recorder cannot follow is said in the trace and the picture, not only on standard error.

// A program started through a wrapper that execs it is traced through the wrapper: its threads,
// named from its own symbols, and its waits, on the objects it names.
struct ExecCase {
    std::string name;
    std::vector<std::string> command; // FIXTURE stands for the fixture's path
};

void PrintTo(const ExecCase &c, std::ostream *os) { *os << c.name; }

class Exec : public OnCpusOfCase<ExecCase> {};

TEST_P(Exec, TheTraceFollowsTheProgramThatTheProcessExecs) {
    std::vector<std::string> command = std::get<0>(GetParam()).command;
    for (std::string &word : command) {
        for (auto at = word.find("FIXTURE"); at != std::string::npos; at = word.find("FIXTURE")) {
            word.replace(at, 7, bin("timeline_fixture"));
        }
    }
    const std::string program = command.front();
    command.erase(command.begin());
    const Traced t = run_traced(program, command);
    ASSERT_EQ(t.run.status, 0) << t.run.err;
    EXPECT_EQ(t.trace.thread_names(), (std::vector<std::string>{"main", "consumer", "producer"}));
    const auto waits = t.trace.spans_of("consumer", "condition wait");
    ASSERT_FALSE(waits.empty());
    EXPECT_EQ(waits[0].args.value("condition", ""), "changed");
    const auto execs = t.trace.marks_of("main", "exec");
    ASSERT_EQ(execs.size(), 1U);
    EXPECT_EQ(execs[0].args.value("followed", false), true);
    EXPECT_LE(execs[0].at, t.trace.thread_span("consumer").start);
    const json notices = t.trace.document["otherData"].value("notices", json::array());
    ASSERT_EQ(notices.size(), 1U);
    EXPECT_TRUE(std::regex_search(notices[0].get<std::string>(), std::regex("exec'd .*timeline_fixture at .* follows it")))
        << notices[0];
    // The lines that the exec'd program printed are in the trace, as it printed them.
    std::string recorded;
    for (const std::string &line : t.trace.output_lines()) {
        recorded += line + "\n";
    }
    EXPECT_FALSE(recorded.empty());
    EXPECT_EQ(recorded, t.run.out);
}

INSTANTIATE_TEST_SUITE_P(Wrappers, Exec,
                         testing::Combine(testing::Values(ExecCase{"ShellExec", {"/bin/sh", "-c", "exec FIXTURE condvar"}},
                                                          ExecCase{"Env", {"/usr/bin/env", "FIXTURE", "condvar"}}),
                                          testing::Values(Cpus::all, Cpus::one)),
                         [](const auto &info) {
                             return std::get<0>(info.param).name + "_" + cpus_name(std::get<1>(info.param));
                         });

// A program linked statically cannot be entered by the recorder, whether timeline starts it or a
// traced process execs it: the trace, the picture and standard error say so.
TEST(Timeline, AStaticProgramIsSaidToBeUntraced) {
    struct Case {
        std::vector<std::string> command;
        std::string notice;
        bool stopped; // recording stopped where the process became the static program
    };
    const std::string program = bin("static_program");
    for (const Case &c : {Case{{program}, "the recorder was not loaded into static_program", false},
                          Case{{"/bin/sh", "-c", "exec " + program}, "which the recorder could not come into", true}}) {
        SCOPED_TRACE(c.command.back());
        const Traced t = run_traced(c.command.front(), {c.command.begin() + 1, c.command.end()});
        EXPECT_EQ(t.run.status, 3) << t.run.err;
        EXPECT_EQ(t.run.out, "linked statically\n");
        const json &other = t.trace.document["otherData"];
        const json notices = other.value("notices", json::array());
        ASSERT_EQ(notices.size(), 1U) << other;
        const std::string notice = notices[0];
        EXPECT_NE(notice.find(c.notice), std::string::npos) << notice;
        EXPECT_NE(t.run.err.find(notice), std::string::npos) << t.run.err;
        EXPECT_NE(t.svg.find(c.notice), std::string::npos);
        EXPECT_EQ(other.contains("recording_stopped_at"), c.stopped) << other;
        EXPECT_EQ(t.svg.find("recording stopped") != std::string::npos, c.stopped);
    }
}

// Locks taken hand over hand overlap without nesting; the trace keeps them valid for viewers
// (read_trace checks that every thread's whole spans nest) and keeps every hold.
TEST(Timeline, HandOverHandHoldsStayValidForViewers) {
    const Traced t = run_traced(bin("timeline_fixture"), {"handover"});
    ASSERT_EQ(t.run.status, 0) << t.run.err;
    std::vector<Span> held = t.trace.spans_of("main", "lock held");
    std::sort(held.begin(), held.end(), [](const Span &a, const Span &b) { return a.start < b.start; });
    ASSERT_EQ(held.size(), 3U);
    const std::vector<std::string> names{"hand_a", "hand_b", "hand_c"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(held[i].args.value("mutex", ""), names[i]);
        if (i > 0) {
            EXPECT_LT(held[i].start, held[i - 1].end) << "taken before the one before it was given up";
            EXPECT_GT(held[i].end, held[i - 1].end);
        }
    }
    expect_picture(t.svg);
}

// =============================================================================================
// Waits beyond mutexes, semaphores, conditions and joins, in the fixture's programs, on every CPU
// and pinned to one: read-write locks, barriers, futexes (a std::latch), child processes, and the
// names threads are given.

class Blocking : public OnCpusOfParam {};

// The one link that ends `wait`, which the test requires.
Link link_ending(const Trace &trace, const Span &wait) {
    const auto links = ending(trace, wait);
    EXPECT_EQ(links.size(), 1U) << trace.names.at(wait.tid) << "'s " << wait.kind << " at " << wait.start;
    return links.empty() ? Link{} : links.front();
}

// main holds table_lock to write while both readers wait for it, then they hold it together while
// the writer waits for the two of them.
TEST_P(Blocking, ReadersWaitForTheWriterThenHoldTogetherWhileAWriterWaitsForBoth) {
    const Traced t = run_traced(bin("timeline_fixture"), {"rwlock"});
    ASSERT_EQ(t.run.status, 0) << t.run.err;
    EXPECT_EQ(t.trace.thread_names(), (std::vector<std::string>{"main", "reader 0", "reader 1", "writer"}));
    EXPECT_TRUE(t.trace.unfinished().empty());
    const auto written = t.trace.spans_of("main", "write held");
    ASSERT_EQ(written.size(), 1U);
    EXPECT_EQ(written[0].args.value("rwlock", ""), "table_lock");
    std::vector<Span> reads;
    for (const auto &reader : numbered("reader", 2)) {
        const auto waits = t.trace.spans_of(reader, "rwlock wait");
        ASSERT_EQ(waits.size(), 1U) << reader;
        EXPECT_EQ(waits[0].args.value("rwlock", ""), "table_lock");
        EXPECT_EQ(waits[0].args.value("mode", ""), "read");
        EXPECT_EQ(waits[0].args.value("holder", ""), "main");
        EXPECT_FALSE(waits[0].args.contains("outcome")) << "an untimed wait has none";
        // main goes on holding the lock for 20 ms once both wait.
        EXPECT_GE(waits[0].end - waits[0].start, 0.02 * second) << reader;
        const Link woke = link_ending(t.trace, waits[0]);
        EXPECT_EQ(woke.from_tid, t.trace.tid_of("main"));
        EXPECT_EQ(woke.from, written[0].end);
        EXPECT_EQ(woke.args.value("by", ""), "unlock of table_lock");
        const auto held = t.trace.spans_of(reader, "read held");
        ASSERT_EQ(held.size(), 1U) << reader;
        EXPECT_EQ(held[0].start, waits[0].end);
        reads.push_back(held[0]);
        EXPECT_NE(t.svg.find(reader + ": rwlock wait for table_lock to read, held by main, "), std::string::npos)
            << "hover text";
    }
    const auto writes = t.trace.spans_of("writer", "rwlock wait");
    ASSERT_EQ(writes.size(), 1U);
    EXPECT_EQ(writes[0].args.value("mode", ""), "write");
    EXPECT_EQ(writes[0].args.value("holder", ""), "2 readers");
    for (const auto &read : reads) {
        EXPECT_LT(read.start, writes[0].start) << "both readers hold it when the writer starts to wait";
        EXPECT_GE(read.end, writes[0].start);
    }
    // The reader that let go last let the writer in.
    const Span &last = reads[0].end > reads[1].end ? reads[0] : reads[1];
    const Link woke = link_ending(t.trace, writes[0]);
    EXPECT_EQ(woke.from_tid, last.tid);
    EXPECT_EQ(woke.from, last.end);
    EXPECT_EQ(woke.args.value("by", ""), "unlock of table_lock");
    const auto writer_held = t.trace.spans_of("writer", "write held");
    ASSERT_EQ(writer_held.size(), 1U);
    EXPECT_EQ(writer_held[0].start, writes[0].end);
    expect_picture(t.svg);
}

// Two runners wait at start_line until main arrives last: main's arrival ends both waits, and
// nothing ends main's own. Then each holds the spin lock tally_lock in turn.
TEST_P(Blocking, TheLastToArriveAtABarrierEndsTheOthersWaits) {
    const Traced t = run_traced(bin("timeline_fixture"), {"barrier"});
    ASSERT_EQ(t.run.status, 0) << t.run.err;
    EXPECT_EQ(t.run.lines(), std::vector<std::string>{"tally 2"});
    const auto arrival = t.trace.spans_of("main", "barrier wait");
    ASSERT_EQ(arrival.size(), 1U);
    EXPECT_TRUE(ending(t.trace, arrival[0]).empty());
    std::vector<Span> tallies;
    for (const auto &runner : numbered("runner", 2)) {
        const auto waits = t.trace.spans_of(runner, "barrier wait");
        ASSERT_EQ(waits.size(), 1U) << runner;
        EXPECT_EQ(waits[0].args.value("barrier", ""), "start_line");
        EXPECT_LT(waits[0].start, arrival[0].start);
        const Link woke = link_ending(t.trace, waits[0]);
        EXPECT_EQ(woke.from_tid, t.trace.tid_of("main"));
        EXPECT_EQ(woke.from, arrival[0].start);
        EXPECT_EQ(woke.args.value("by", ""), "arrival at start_line");
        const auto held = t.trace.spans_of(runner, "spin held");
        ASSERT_EQ(held.size(), 1U) << runner;
        EXPECT_EQ(held[0].args.value("spin lock", ""), "tally_lock");
        EXPECT_GE(held[0].start, waits[0].end);
        tallies.push_back(held[0]);
    }
    EXPECT_TRUE(tallies[0].end <= tallies[1].start || tallies[1].end <= tallies[0].start) << "held at once";
    expect_picture(t.svg);
}

// A std::latch waits and wakes through syscall(SYS_futex): main's wait on all_ready is a futex
// wait, and the count-down that took it to zero woke it.
TEST_P(Blocking, AStdLatchWaitIsAFutexWaitThatTheLastCountDownEnds) {
    const Traced t = run_traced(bin("timeline_fixture"), {"latch"});
    ASSERT_EQ(t.run.status, 0) << t.run.err;
    const auto waits = t.trace.spans_of("main", "futex wait");
    ASSERT_FALSE(waits.empty());
    for (const auto &w : waits) {
        EXPECT_EQ(w.args.value("futex", ""), "all_ready");
    }
    const Link woke = link_ending(t.trace, waits.back());
    EXPECT_EQ(woke.args.value("by", ""), "wake of all_ready");
    EXPECT_FALSE(woke.args.contains("note")) << "it woke every waiter";
    const std::string waker = t.trace.names.at(woke.from_tid);
    EXPECT_TRUE(waker == "latch_worker 0" || waker == "latch_worker 1") << waker;
    const auto wakes = t.trace.marks_of(waker, "futex wake");
    ASSERT_EQ(wakes.size(), 1U);
    EXPECT_EQ(wakes[0].at, woke.from);
    EXPECT_EQ(wakes[0].args.value("futex", ""), "all_ready");
    EXPECT_EQ(wakes[0].args.value("woke", 0), 1);
    expect_picture(t.svg);
}

// main waits for one child by its pid, then for any child.
TEST_P(Blocking, AChildWaitNamesTheChildWaitedFor) {
    const Traced t = run_traced(bin("timeline_fixture"), {"child"});
    ASSERT_EQ(t.run.status, 0) << t.run.err;
    const auto lines = t.run.lines();
    ASSERT_EQ(lines.size(), 2U);
    const std::string first = lines[0].substr(lines[0].find(' ') + 1);
    const auto waits = t.trace.spans_of("main", "child wait");
    ASSERT_EQ(waits.size(), 2U);
    EXPECT_EQ(waits[0].args.value("child", ""), "pid " + first);
    EXPECT_EQ(std::to_string(waits[0].args.value("pid", 0)), first);
    EXPECT_EQ(waits[1].args.value("child", ""), "any child");
    EXPECT_FALSE(waits[1].args.contains("pid"));
    EXPECT_TRUE(t.trace.unfinished().empty());
}

// A thread that names itself, and one that main names, are called so in the trace.
TEST_P(Blocking, ThreadsAreCalledByTheNamesTheyAreGiven) {
    const Traced t = run_traced(bin("timeline_fixture"), {"setname"});
    ASSERT_EQ(t.run.status, 0) << t.run.err;
    EXPECT_EQ(t.trace.thread_names(), (std::vector<std::string>{"main", "parser", "renderer"}));
    EXPECT_EQ(t.trace.output_lines("parser"), std::vector<std::string>{"parsed"});
    EXPECT_EQ(t.trace.output_lines("renderer"), std::vector<std::string>{"rendered"});
    expect_picture(t.svg);
}

INSTANTIATE_TEST_SUITE_P(Cpus, Blocking, testing::Values(Cpus::all, Cpus::one),
                         [](const auto &info) { return cpus_name(info.param); });

// Each of a mutex, a read-write lock, a condition and a semaphore: main's first timed wait on it
// times out, and its second is ended by the holder thread, which the wait's outcome says.
struct TimedCase {
    std::string span;
    std::string object_kind; // the key of the object's name in the span's args
    std::string object;
    std::string outcome; // of the wait that the holder ended
    std::string by;      // what ended it
};

void PrintTo(const TimedCase &c, std::ostream *os) { *os << c.object; }

class TimedWait : public OnCpusOfCase<TimedCase> {};

TEST_P(TimedWait, SaysWhetherItTimedOutOrWasEnded) {
    const TimedCase &c = std::get<0>(GetParam());
    const Traced t = run_traced(bin("timeline_fixture"), {"timed"});
    ASSERT_EQ(t.run.status, 0) << t.run.err;
    std::vector<Span> waits;
    for (const auto &w : t.trace.spans_of("main", c.span)) {
        if (w.args.value(c.object_kind, "") == c.object) {
            waits.push_back(w);
        }
    }
    ASSERT_GE(waits.size(), 2U);
    EXPECT_EQ(waits.front().args.value("outcome", ""), "timed out");
    EXPECT_TRUE(ending(t.trace, waits.front()).empty()) << "nothing ended a wait that timed out";
    EXPECT_EQ(waits.back().args.value("outcome", ""), c.outcome);
    const Link woke = link_ending(t.trace, waits.back());
    EXPECT_EQ(woke.from_tid, t.trace.tid_of("holder"));
    EXPECT_EQ(woke.args.value("by", ""), c.by);
}

INSTANTIATE_TEST_SUITE_P(
    Fixture, TimedWait,
    testing::Combine(testing::Values(TimedCase{"lock wait", "mutex", "timed_mutex", "acquired", "unlock of timed_mutex"},
                                     TimedCase{"rwlock wait", "rwlock", "timed_rwlock", "acquired", "unlock of timed_rwlock"},
                                     TimedCase{"condition wait", "condition", "timed_condition", "woken",
                                               "signal of timed_condition"},
                                     TimedCase{"semaphore wait", "semaphore", "timed_semaphore", "woken",
                                               "post to timed_semaphore"}),
                     testing::Values(Cpus::all, Cpus::one)),
    [](const auto &info) { return std::get<0>(info.param).object + "_" + cpus_name(std::get<1>(info.param)); });

// =============================================================================================
// Off the CPU outside any recorded call: `blocked` waits in a read from a pipe, which the recorder
// does not note, until `spinner` has spun on a CPU for 300 ms of its own time and written to the
// pipe. The read shows as off the CPU, in the trace and in both drawings; the spin does not.

class OffCpu : public OnCpusOfParam {};

// The share of `thread`'s life that its spans off the CPU cover.
double off_cpu_share(const Trace &trace, const std::string &thread) {
    const Span life = trace.thread_span(thread);
    double covered = 0;
    for (const auto &off : trace.spans_of(thread, off_cpu)) {
        covered += off.end - off.start;
    }
    return life.end > life.start ? covered / (life.end - life.start) : 0;
}

// The bar of `thread`'s row in a text drawing.
std::string text_bar(const std::string &text, const std::string &thread) {
    std::istringstream rows(text);
    for (std::string row; std::getline(rows, row);) {
        if (row.starts_with(thread + " ") && row.find('|') != std::string::npos) {
            return row.substr(row.find('|') + 1, row.size() - row.find('|') - 2);
        }
    }
    return "";
}

TEST_P(OffCpu, AThreadBlockedInAnUnrecordedCallShowsOffTheCpuAndASpinningOneDoesNot) {
    const Traced t = run_traced(bin("timeline_fixture"), {"offcpu"}, {}, {"--text"});
    ASSERT_EQ(t.run.status, 0) << t.run.err;
    EXPECT_EQ(t.trace.thread_names(), (std::vector<std::string>{"main", "blocked", "spinner"}));
    const json &sampling = t.trace.document.at("otherData").at("cpu_sampling");
    EXPECT_GE(sampling.at("period_us").get<double>(), 1000.0) << sampling;
    EXPECT_GE(sampling.at("sweeps").get<long>(), 2) << sampling;
    for (const std::string thread : {"blocked", "spinner"}) {
        EXPECT_EQ(t.trace.spans_of(thread, "thread").size() + t.trace.spans_of(thread, off_cpu).size(),
                  static_cast<std::size_t>(std::count_if(t.trace.spans.begin(), t.trace.spans.end(),
                                                         [&](const Span &s) { return s.tid == t.trace.tid_of(thread); })))
            << thread << " makes no recorded call";
    }
    // The spin lasted at least its 300 ms of CPU time, and the read all of it.
    const Span spin = t.trace.thread_span("spinner");
    EXPECT_GE(spin.end - spin.start, 0.3 * second);
    EXPECT_LE(t.trace.thread_span("blocked").start, spin.start);
    EXPECT_GE(off_cpu_share(t.trace, "blocked"), 0.75) << t.run.err;
    EXPECT_LE(off_cpu_share(t.trace, "spinner"), 0.1) << t.run.err;
    for (const auto &off : t.trace.spans_of("blocked", off_cpu)) {
        EXPECT_TRUE(std::regex_match(off.args.value("on_cpu", ""), std::regex("[0-5]%"))) << off.args;
    }
    EXPECT_NE(t.svg.find("blocked: off CPU, not recorded ("), std::string::npos) << "hover text";
    EXPECT_NE(t.svg.find(">off CPU, not recorded<"), std::string::npos) << "legend";
    const std::string blocked_bar = text_bar(t.run.err, "blocked"), spinner_bar = text_bar(t.run.err, "spinner");
    ASSERT_FALSE(blocked_bar.empty()) << t.run.err;
    ASSERT_FALSE(spinner_bar.empty()) << t.run.err;
    const auto drawn = [](const std::string &bar, char c) { return static_cast<double>(std::count(bar.begin(), bar.end(), c)); };
    EXPECT_GE(drawn(blocked_bar, '.'), 0.6 * (drawn(blocked_bar, '.') + drawn(blocked_bar, '='))) << t.run.err;
    EXPECT_LE(drawn(spinner_bar, '.'), 0.1 * (drawn(spinner_bar, '.') + drawn(spinner_bar, '='))) << t.run.err;
    EXPECT_NE(t.run.err.find(". off CPU, not recorded"), std::string::npos) << t.run.err;
    expect_picture(t.svg);
}

INSTANTIATE_TEST_SUITE_P(Cpus, OffCpu, testing::Values(Cpus::all, Cpus::one),
                         [](const auto &info) { return cpus_name(info.param); });

// =============================================================================================
// Runs that hang: --timeout ends them, and the trace says what was still waiting.

struct HangCase {
    std::string mode;
    std::string exit;                  // as the trace states it
    std::vector<std::string> deadlock; // the sentences
    std::vector<std::string> blocked;
    double after_timeout; // the run cannot end sooner than this long after the timeout
    std::string program = "timeline_fixture";

    std::string name() const { return program == "timeline_fixture" ? mode : mode + "_stripped"; }
};

void PrintTo(const HangCase &c, std::ostream *os) { *os << c.name(); }

class Hang : public OnCpusOfCase<HangCase> {};

// Long enough for each program to be stuck before its time is up, even starting under
// ThreadSanitizer on one busy CPU (where one took more than a second to get there).
constexpr int hang_timeout = 5;

TEST_P(Hang, TimeoutEndsTheRunWith124AndTheTraceSaysWhatWaited) {
    const HangCase &c = std::get<0>(GetParam());
    const Traced t = run_traced(bin(c.program), {c.mode}, {}, {"--timeout", std::to_string(hang_timeout), "--text"});
    EXPECT_EQ(t.run.status, 124) << t.run.err;
    EXPECT_GE(t.run.elapsed.count(), hang_timeout + c.after_timeout);
    const json &other = t.trace.document.at("otherData");
    EXPECT_EQ(other.at("exit"), c.exit);
    EXPECT_EQ(other.value("timed_out", false), true);
    EXPECT_EQ(other.value("deadlock", std::vector<std::string>{}), c.deadlock);
    EXPECT_EQ(other.value("blocked", std::vector<std::string>{}), c.blocked);
    // Each cycle step by step: its sentence begins with the first step's thread and says what each
    // step waits for, in order; each step waits on the next step's thread, the last on the first's.
    const json cycles = other.value("deadlock_cycles", json::array());
    ASSERT_EQ(cycles.size(), c.deadlock.size());
    for (std::size_t i = 0; i < cycles.size(); ++i) {
        const json &steps = cycles[i];
        ASSERT_FALSE(steps.empty());
        EXPECT_TRUE(c.deadlock[i].starts_with("deadlock: " + steps[0].at("thread").get<std::string>() + " "));
        std::size_t from = 0;
        for (std::size_t k = 0; k < steps.size(); ++k) {
            const json &next = steps[(k + 1) % steps.size()];
            EXPECT_EQ(steps[k].at("on"), next.at("thread")) << steps.dump();
            EXPECT_EQ(steps[k].at("on_tid"), next.at("tid")) << steps.dump();
            const std::string waits = steps[k].at("waits");
            const auto at = c.deadlock[i].find(waits, from);
            ASSERT_NE(at, std::string::npos) << waits << " in " << c.deadlock[i];
            from = at + waits.size();
        }
    }
    // The text drawing wraps at spaces: joined up again, each sentence is there whole.
    std::string text = t.run.err;
    std::replace(text.begin(), text.end(), '\n', ' ');
    for (const auto &line : c.deadlock) {
        EXPECT_NE(text.find(line), std::string::npos) << t.run.err;
        EXPECT_NE(t.svg.find(">" + line + "<"), std::string::npos) << "the picture's heading states it";
    }
    for (const auto &line : c.blocked) {
        EXPECT_NE(t.run.err.find("\n  " + line + "\n"), std::string::npos) << t.run.err;
        EXPECT_NE(t.svg.find(line), std::string::npos);
    }
    EXPECT_FALSE(t.trace.unfinished().empty());
    expect_picture(t.svg);
}

INSTANTIATE_TEST_SUITE_P(
    Fixture, Hang,
    testing::Combine(
        testing::Values(HangCase{"deadlock", "signal 15 (timed out)",
                                 {"deadlock: worker 0 waits for mutex_b, held by worker 1, which waits for mutex_a, held by worker 0"},
                                 {"main waits to join worker 0"},
                                 0.0},
                        HangCase{"joins", "signal 15 (timed out)",
                                 {"deadlock: joiner 0 waits to join joiner 1, which waits to join joiner 0"},
                                 {"main waits to join joiner 0"},
                                 0.0},
                        // SIGTERM ignored: SIGKILL follows 2 s later.
                        HangCase{"deaf", "signal 9 (timed out)", {}, {"main waits on changed"}, 2.0},
                        // A read-write lock, a barrier and a std::latch's futex, none of which ever opens.
                        HangCase{"stuck",
                                 "signal 15 (timed out)",
                                 {},
                                 {"main waits on futex never_done", "stuck_reader waits for rwlock stuck_lock, held by main",
                                  "lone_runner waits at barrier never_full"},
                                 0.0},
                        // Without a symbol table: threads by creation order, objects by kind and order.
                        HangCase{"stuck",
                                 "signal 15 (timed out)",
                                 {},
                                 {"main waits on futex #1", "thread 0 waits for rwlock #1, held by main",
                                  "thread 1 waits at barrier #1"},
                                 0.0,
                                 "timeline_fixture_stripped"}),
        testing::Values(Cpus::all, Cpus::one)),
    [](const auto &info) { return std::get<0>(info.param).name() + "_" + cpus_name(std::get<1>(info.param)); });

// A program that ends before its time is up ends as it would have, with its own status.
TEST(Timeline, ATimeoutNotReachedChangesNothing) {
    const Traced t = run_traced(bin("timeline_fixture"), {"chain"}, {}, {"--timeout", "60"});
    EXPECT_EQ(t.run.status, 0);
    EXPECT_EQ(t.trace.document.at("otherData").at("exit"), "status 0");
    EXPECT_FALSE(t.trace.document.at("otherData").contains("timed_out"));
    EXPECT_FALSE(t.trace.document.at("otherData").contains("blocked"));
    EXPECT_LT(t.run.elapsed.count(), 30.0);
    for (const std::string bad : {"0", "-1", "x", "1s"}) {
        const ProgramRun run = run_program(bin("timeline"), {.args = {"--timeout", bad, bin("timeline_fixture"), "chain"}});
        EXPECT_EQ(run.status, 2) << bad;
        EXPECT_NE(run.err.find("--timeout needs a number of seconds"), std::string::npos) << run.err;
    }
}

class Orphan : public testing::TestWithParam<Cpus> {};

// timeline killed outright cannot end the program itself: the program must die with it all the
// same, not live on deadlocked.
TEST_P(Orphan, TheProgramDiesWithTimeline) {
    std::unique_ptr<OnOneCpu> pinned;
    if (GetParam() == Cpus::one) {
        pinned = std::make_unique<OnOneCpu>();
    }
    TempDir dir;
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> args{bin("timeline"), "-q", "-o", (dir.path() / "trace").string(), bin("timeline_fixture"), "deadlock"};
    std::vector<char *> argv;
    for (auto &arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t timeline = 0;
    ASSERT_EQ(posix_spawn(&timeline, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    // The fixture says its pid once its workers are on their way to the deadlock.
    std::string said;
    wait_for([&] {
        char buffer[256];
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n > 0) {
            said.append(buffer, static_cast<std::size_t>(n));
        }
        return said.find('\n') != std::string::npos;
    }, "the traced program says its pid");
    close(out[0]);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(said, match, std::regex("^pid ([0-9]+)\n"))) << said;
    const pid_t program = std::stoi(match[1]);
    ASSERT_EQ(kill(program, 0), 0) << "the program runs";
    ASSERT_EQ(kill(timeline, SIGKILL), 0);
    int status = 0;
    while (waitpid(timeline, &status, 0) < 0 && errno == EINTR) {
    }
    // Gone, or a zombie that its new parent has yet to reap.
    const auto gone = [program] {
        if (kill(program, 0) != 0) {
            return errno == ESRCH;
        }
        const std::string stat = read_file("/proc/" + std::to_string(program) + "/stat");
        const auto close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
    };
    wait_for(gone, "the traced program has ended");
    EXPECT_TRUE(gone());
}

INSTANTIATE_TEST_SUITE_P(Cpus, Orphan, testing::Values(Cpus::all, Cpus::one),
                         [](const auto &info) { return cpus_name(info.param); });

} // namespace


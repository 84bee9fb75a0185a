// The three views of a recorded run, from small trace documents built here and read back into the
// run's model as `timeline render` reads them, so that the reader is tried too: the SVG must be
// well-formed XML whatever bytes the traced program wrote, must render to a picture in which every
// kind of span shows, and must put each thing where and when it happened; the terminal drawing
// must put the right character in the right column of the right row; the page must carry the
// run's model intact whatever the program wrote, each wait linked to what ended it. (The page in a
// browser is tried by tests/page/.)
#include "render.h"
#include "svg_document.h"
#include "trace_json.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

using nlohmann::json;
using namespace std::string_literals;

namespace {

// The views draw the run's model; a trace reaches them the one way `timeline render` takes, read
// back into the model, so that each case here also tries the reader on what it was written as.
std::string svg_of(const json &trace) { return timeline::render_svg(timeline::read_trace(trace)); }
std::string text_of(const json &trace, int width) { return timeline::render_text(timeline::read_trace(trace), width); }
std::string page_of(const json &trace) { return timeline::render_page(timeline::read_trace(trace)); }

// ---------------------------------------------------------------------------------------------
// Trace documents, as timeline writes them

class Trace {
public:
    explicit Trace(std::string program = "build/bin/example", std::string exit = "status 0") {
        other_ = {{"program", program}, {"exit", exit}, {"dropped_events", 0}};
    }

    // A named thread; its lane comes at `sort_index`. Returns its tid. `args` adds to its name's:
    // {"never_ran": true, "created_at": ...} for one that never ran.
    int thread(const std::string &name, int sort_index, json args = json::object()) {
        const int tid = next_tid_++;
        args["name"] = name;
        events_.push_back({{"ph", "M"}, {"name", "thread_name"}, {"pid", pid}, {"tid", tid}, {"args", args}});
        events_.push_back(
            {{"ph", "M"}, {"name", "thread_sort_index"}, {"pid", pid}, {"tid", tid}, {"args", {{"sort_index", sort_index}}}});
        return tid;
    }
    // Times in seconds here; microseconds in the document.
    // `args` says what the span was about: {"thread": "child 9"}, {"mutex": "mutex"}, ...
    Trace &span(int tid, const std::string &name, double start, double end, bool unfinished = false,
                json args = json::object()) {
        json event = {{"ph", "X"}, {"name", name}, {"pid", pid}, {"tid", tid}, {"ts", start * 1e6}, {"dur", (end - start) * 1e6}};
        if (unfinished) {
            args["unfinished"] = true;
        }
        if (!args.empty()) {
            event["args"] = args;
        }
        events_.push_back(event);
        return *this;
    }
    Trace &output(int tid, double at, const std::string &text) {
        events_.push_back(
            {{"ph", "i"}, {"s", "t"}, {"name", "output"}, {"pid", pid}, {"tid", tid}, {"ts", at * 1e6}, {"args", {{"text", text}}}});
        return *this;
    }
    Trace &post(int tid, double at, const std::string &semaphore) {
        events_.push_back({{"ph", "i"}, {"s", "t"}, {"name", "post"}, {"pid", pid}, {"tid", tid}, {"ts", at * 1e6},
                           {"args", {{"semaphore", semaphore}}}});
        return *this;
    }
    // A post, signal, broadcast or futex wake, with what it was about: {"condition": "ready_cv"}.
    Trace &wake(int tid, const std::string &name, double at, json args) {
        events_.push_back({{"ph", "i"}, {"s", "t"}, {"name", name}, {"pid", pid}, {"tid", tid}, {"ts", at * 1e6}, {"args", args}});
        return *this;
    }
    // What ended a wait: a flow from `from` at `at` to the wait's end on `to`, as timeline writes it.
    Trace &link(int from, double at, int to, double end, json args) {
        const int id = next_flow_++;
        events_.push_back({{"ph", "s"}, {"name", "wakes"}, {"cat", "wake"}, {"id", id}, {"pid", pid}, {"tid", from},
                           {"ts", at * 1e6}, {"args", args}});
        events_.push_back({{"ph", "f"}, {"bp", "e"}, {"name", "wakes"}, {"cat", "wake"}, {"id", id}, {"pid", pid}, {"tid", to},
                           {"ts", end * 1e6}, {"args", args}});
        return *this;
    }
    Trace &other(const std::string &key, json value) {
        other_[key] = std::move(value);
        return *this;
    }
    Trace &dropped(int count) {
        other_["dropped_events"] = count;
        return *this;
    }
    json document() const { return {{"traceEvents", events_}, {"displayTimeUnit", "ms"}, {"otherData", other_}}; }

private:
    static constexpr int pid = 4000;
    int next_tid_ = 4000;
    int next_flow_ = 1;
    json events_ = json::array();
    json other_;
};

// 1 thread, 10 ms: sleeps, a lock held while sleeping, a lock wait of 2 microseconds.
json one_thread_ten_milliseconds() {
    Trace t("build/bin/glob_serial");
    const int main = t.thread("main", 0);
    t.span(main, "thread", 0, 0.010);
    for (int i = 0; i < 4; ++i) {
        const double at = 0.0001 + i * 0.0024;
        t.output(main, at, "step " + std::to_string(i)).span(main, "sleep", at + 0.0001, at + 0.0021);
    }
    t.span(main, "lock held", 0.0025, 0.0045).span(main, "lock wait", 0.0090, 0.009002);
    return t.document();
}

// 11 threads, 1 s, in the shape of glob_join_all.
json eleven_threads_one_second() {
    Trace t("build/bin/glob_join_all");
    const int main = t.thread("main", 0);
    t.span(main, "thread", 0, 1.003).span(main, "join wait", 0.0006, 1.0025).output(main, 1.0028, "Final value of glob is 20");
    for (int i = 0; i < 10; ++i) {
        const int child = t.thread("child " + std::to_string(i), i + 1);
        const double start = 0.00006 * (i + 1);
        t.span(child, "thread", start, start + 1.0002)
            .output(child, start + 0.00001, "Child " + std::to_string(i) + " entering. Glob is currently " + std::to_string(i))
            .span(child, "sleep", start + 0.00002, start + 1.0001)
            .output(child, start + 1.00015, "Child " + std::to_string(i) + " exiting. Glob is currently " + std::to_string(11 + i));
    }
    return t.document();
}

// 7 threads, 10 s, in the shape of queue_demo: five writers put one value a second, the reader
// waits on the semaphore between bursts; 62 lines, also listed in `written`.
json seven_threads_ten_seconds(std::vector<std::string> *written = nullptr) {
    std::vector<std::string> queue_lines;
    Trace t("build/bin/queue_demo");
    const int main = t.thread("main", 0);
    const int reader = t.thread("reader", 1);
    t.span(main, "thread", 0, 10.02).span(main, "join wait", 0.0003, 10.019);
    t.span(reader, "thread", 0.0001, 10.018).output(reader, 0.00012, "READER thread created");
    queue_lines.push_back("READER thread created");
    for (int w = 0; w < 5; ++w) {
        const int writer = t.thread("writer " + std::to_string(w), w + 2);
        const double start = 0.0002 + w * 0.00002;
        t.span(writer, "thread", start, start + 10.001).output(writer, start + 0.00001, "Writer thread " + std::to_string(w) + " created");
        queue_lines.push_back("Writer thread " + std::to_string(w) + " created");
        for (int k = 0; k < 10; ++k) {
            const double put = start + 0.00002 + k * 1.00005;
            t.span(writer, "lock held", put, put + 0.000003).post(writer, put + 0.000002, "all_completed").span(writer, "sleep", put + 0.000005, put + 1.00004);
        }
        t.output(writer, start + 10.0006, "Writer thread " + std::to_string(w) + " exiting");
        queue_lines.push_back("Writer thread " + std::to_string(w) + " exiting");
    }
    double at = 0.00013;
    for (int burst = 0; burst < 10; ++burst) {
        const double next = 0.00025 + burst * 1.00005;
        t.span(reader, "semaphore wait", at, next, false, {{"semaphore", "all_completed"}});
        at = next;
        for (int w = 0; w < 5; ++w) {
            const std::string line = "Read " + std::to_string(w * 10 + burst) + " from the queue";
            t.span(reader, "lock held", at, at + 0.000002).output(reader, at + 0.000004, line).post(reader, at + 0.000005, "all_completed");
            queue_lines.push_back(line);
            at += 0.00001;
        }
    }
    t.output(reader, 10.017, "Final sum of numbers read from the queue is 1225");
    queue_lines.push_back("Final sum of numbers read from the queue is 1225");
    if (written != nullptr) {
        *written = queue_lines;
    }
    return t.document();
}

// Every kind of span, for long enough to show, and the last of them still open at exit.
json every_kind() {
    Trace t("build/bin/every_kind", "signal 2");
    const int main = t.thread("main", 0);
    const int worker = t.thread("worker", 1);
    t.span(main, "thread", 0, 2).span(main, "join wait", 0.1, 1.0).span(main, "semaphore wait", 1.1, 1.9);
    t.span(main, "off CPU, not recorded", 1.92, 2, false, {{"on_cpu", "2%"}}).other("cpu_sampling", {{"period_us", 1000}});
    t.span(worker, "thread", 0.05, 2, true)
        .span(worker, "lock held", 0.1, 0.7) // all through the sleep: both must show
        .span(worker, "sleep", 0.2, 0.6)
        .span(worker, "condition wait", 0.8, 1.2)
        .span(worker, "lock wait", 1.3, 2, true);
    return t.document();
}

// 2 s, 3 threads: every kind of wait and hold that is not about a mutex, a semaphore, a condition
// or a join.
json every_kind_beyond_mutexes() {
    Trace t("build/bin/beyond_mutexes");
    const int main = t.thread("main", 0);
    const int reader = t.thread("reader", 1);
    const int writer = t.thread("writer", 2);
    t.span(main, "thread", 0, 2)
        .span(main, "child wait", 0.1, 0.5, false, {{"child", "pid 4242"}, {"pid", 4242}})
        .span(main, "futex wait", 0.6, 1.0, false, {{"futex", "all_ready"}})
        .span(main, "barrier wait", 1.1, 1.5, false, {{"barrier", "start_line"}});
    t.span(reader, "thread", 0, 2)
        .span(reader, "rwlock wait", 0.1, 0.4, false, {{"rwlock", "table_lock"}, {"mode", "read"}, {"holder", "writer"}})
        .span(reader, "read held", 0.4, 1.2, false, {{"rwlock", "table_lock"}});
    t.span(writer, "thread", 0, 2)
        .span(writer, "write held", 0.05, 0.4, false, {{"rwlock", "table_lock"}})
        .span(writer, "rwlock wait", 0.5, 1.2, false, {{"rwlock", "table_lock"}, {"mode", "write"}, {"holder", "reader"}})
        .span(writer, "spin held", 1.4, 1.8, false, {{"spin lock", "tally_lock"}});
    return t.document();
}

// Reading the SVG back (svg_document.h): libxml2's strict parser, XPath for what it holds, and
// rsvg-convert's drawing of it as pixels.

using timeline::testing::Picture;
using timeline::testing::SvgDocument;

// The span rectangles of one kind (its class in the SVG, e.g. "lock-wait") in lane `lane`.
std::string spans_of(const std::string &css, int lane) {
    return "(//s:g[@class='lane'])[" + std::to_string(lane + 1) + "]/s:rect[contains(concat(' ', @class, ' '), ' " + css + " ')]";
}

// Renders the SVG with rsvg-convert; nullopt, with the failure recorded, if it cannot.
std::optional<Picture> render(const std::string &svg) {
    std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    return timeline::testing::drawn(svg, "render_" + name);
}

// The row of a thread in the terminal drawing, split into its bar and the character that ends it.
struct Row {
    std::string name;
    std::string bar;
    char end = 0;
};

std::vector<Row> rows(const std::string &text) {
    std::vector<Row> result;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t to = text.find('\n', from);
        const std::string line = text.substr(from, to - from);
        from = to == std::string::npos ? text.size() : to + 1;
        const std::size_t bar = line.find(" |");
        if (bar != std::string::npos && line.size() > bar + 3 && (line.back() == '|' || line.back() == '>')) {
            std::string name = line.substr(0, bar);
            name.erase(name.find_last_not_of(' ') + 1);
            result.push_back({name, line.substr(bar + 2, line.size() - bar - 3), line.back()});
        }
    }
    return result;
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> result;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t to = text.find('\n', from);
        result.push_back(text.substr(from, to - from));
        from = to == std::string::npos ? text.size() : to + 1;
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// The SVG picture

struct Fixture {
    const char *name;
    json (*make)();
    bool runs_visibly; // whether some thread runs long enough, outside its waits, to show it
};

void PrintTo(const Fixture &fixture, std::ostream *os) { *os << fixture.name; }

class SvgFixture : public testing::TestWithParam<Fixture> {};

// Well-formed, and rsvg-convert draws it with the colour of every kind of span that it holds: a
// span hidden under another (a lock held during a sleep) or drawn too thin fails here.
TEST_P(SvgFixture, RendersEveryKindOfSpanVisibly) {
    const std::string svg = svg_of(GetParam().make());
    const SvgDocument doc(svg);
    ASSERT_TRUE(doc.well_formed()) << svg;
    const auto picture = render(svg);
    ASSERT_TRUE(picture.has_value());
    EXPECT_GT(picture->width, 500u);
    EXPECT_GT(picture->colours().size(), 10u) << "an image that is all or nearly all one colour";

    std::map<std::string, std::string> colour_of_kind; // class -> fill
    for (xmlNodePtr span : doc.nodes("//s:g[@class='lane']/s:rect[starts-with(@class, 'span ')]")) {
        colour_of_kind[SvgDocument::attribute(span, "class").substr(5, SvgDocument::attribute(span, "class").find(' ', 5) - 5)] =
            SvgDocument::attribute(span, "fill");
    }
    EXPECT_FALSE(colour_of_kind.empty());
    // Counted in the lanes only: the legend above them shows every colour anyway.
    const auto lanes_top = static_cast<std::uint32_t>(SvgDocument::number(doc.nodes("//s:g[@class='stripes']/s:rect").at(0), "y"));
    for (const auto &[kind, colour] : colour_of_kind) {
        if (kind != "thread" || GetParam().runs_visibly) {
            EXPECT_GE(picture->count(colour, lanes_top), 10u) << kind << " (" << colour << ") does not show";
        }
    }
    // The legend explains each of those colours.
    for (const auto &[kind, colour] : colour_of_kind) {
        EXPECT_FALSE(doc.nodes("//s:g[@class='legend']/s:rect[@fill='" + colour + "']").empty()) << kind;
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, SvgFixture,
                         testing::Values(Fixture{"OneThreadTenMilliseconds", one_thread_ten_milliseconds, true},
                                         // every thread sleeps or waits all but a few microseconds
                                         Fixture{"ElevenThreadsOneSecond", eleven_threads_one_second, false},
                                         Fixture{"SevenThreadsTenSeconds", [] { return seven_threads_ten_seconds(); }, true},
                                         Fixture{"EveryKind", every_kind, true},
                                         Fixture{"EveryKindBeyondMutexes", every_kind_beyond_mutexes, true}),
                         [](const testing::TestParamInfo<Fixture> &info) { return info.param.name; });

TEST(SvgPicture, LabelsEveryLaneInSortOrder) {
    // Listed out of order; one thread has no name and comes last, one has no spans at all.
    Trace t;
    const int c = t.thread("gamma", 2);
    const int a = t.thread("main", 0);
    const int b = t.thread("beta", 1);
    t.thread("idle", 3);
    t.span(c, "thread", 0, 1).span(a, "thread", 0, 1).span(b, "thread", 0.5, 1);
    json document = t.document();
    document["traceEvents"].push_back({{"ph", "X"}, {"name", "sleep"}, {"pid", 4000}, {"tid", 77}, {"ts", 10}, {"dur", 20}});

    const std::string svg = svg_of(document);
    const SvgDocument doc(svg);
    ASSERT_TRUE(doc.well_formed()) << svg;
    EXPECT_EQ(doc.texts("//s:text[@class='lane-label']"), (std::vector<std::string>{"main", "beta", "gamma", "idle", "tid 77"}));
    // Each label sits in its own lane, top to bottom.
    const auto labels = doc.nodes("//s:text[@class='lane-label']");
    for (std::size_t i = 1; i < labels.size(); ++i) {
        EXPECT_GT(SvgDocument::number(labels[i], "y"), SvgDocument::number(labels[i - 1], "y"));
    }
}

TEST(SvgPicture, SpansSitWhereTheyHappenedAndEvenTheShortestShows) {
    // Alive for 10 s, asleep for the second half, a lock wait of 2 microseconds at 2 s.
    Trace t;
    const int sleeper = t.thread("sleeper", 0);
    t.span(sleeper, "thread", 0, 10).span(sleeper, "sleep", 5, 10).span(sleeper, "lock wait", 2, 2.000002);
    const SvgDocument doc(svg_of(t.document()));
    ASSERT_TRUE(doc.well_formed());

    const auto life = doc.nodes(spans_of("thread", 0));
    const auto sleep = doc.nodes(spans_of("sleep", 0));
    const auto wait = doc.nodes(spans_of("lock-wait", 0));
    ASSERT_EQ(life.size(), 1u);
    ASSERT_EQ(sleep.size(), 1u);
    ASSERT_EQ(wait.size(), 1u);
    const double left = SvgDocument::number(life[0], "x");
    const double width = SvgDocument::number(life[0], "width");
    EXPECT_NEAR(SvgDocument::number(sleep[0], "x"), left + width / 2, 1);
    EXPECT_NEAR(SvgDocument::number(sleep[0], "width"), width / 2, 1);
    EXPECT_NEAR(SvgDocument::number(wait[0], "x"), left + width / 5, 1);
    EXPECT_GE(SvgDocument::number(wait[0], "width"), 1.5) << "2 microseconds of 10 s must still be visible";
    EXPECT_EQ(doc.nodes("//s:title[contains(., 'lock wait 2 µs')]").size(), 1u) << "the hover text tells its real length";
}

TEST(SvgPicture, MarksWhatWasStillGoingOnAtExit) {
    const SvgDocument doc(svg_of(every_kind()));
    ASSERT_TRUE(doc.well_formed());
    ASSERT_EQ(doc.nodes("//s:defs/s:pattern[@id='unfinished']").size(), 1u);

    // main's spans all ended; the worker's life and lock wait did not, its sleep did.
    EXPECT_TRUE(doc.nodes("(//s:g[@class='lane'])[1]//*[contains(@class, 'unfinished') or @class='hatch' or @class='cut-off']").empty());
    for (const char *css : {"thread", "lock-wait"}) {
        const auto spans = doc.nodes(spans_of(css, 1));
        ASSERT_EQ(spans.size(), 1u) << css;
        EXPECT_NE(SvgDocument::attribute(spans[0], "class").find("unfinished"), std::string::npos) << css;
        // Hatched over its whole extent.
        const auto hatches = doc.nodes("(//s:g[@class='lane'])[2]/s:rect[@class='hatch' and @fill='url(#unfinished)' and @x='" +
                                       SvgDocument::attribute(spans[0], "x") + "' and @width='" +
                                       SvgDocument::attribute(spans[0], "width") + "']");
        EXPECT_EQ(hatches.size(), 1u) << css;
    }
    EXPECT_EQ(SvgDocument::attribute(doc.nodes(spans_of("sleep", 1)).at(0), "class"), "span sleep");
    EXPECT_EQ(doc.nodes("(//s:g[@class='lane'])[2]/s:polygon[@class='cut-off']").size(), 1u);
    EXPECT_EQ(doc.nodes("//s:g[@class='legend']/s:text[contains(., 'still in that state when the process ended')]").size(), 1u);
    EXPECT_EQ(doc.nodes("//s:title[contains(., 'lock wait') and contains(., 'still going on when the process ended')]").size(), 1u);
}

TEST(SvgPicture, MarksEveryOutputLineWithItsTextAndThePosts) {
    std::vector<std::string> queue_lines;
    const SvgDocument doc(svg_of(seven_threads_ten_seconds(&queue_lines)));
    ASSERT_TRUE(doc.well_formed());
    ASSERT_EQ(queue_lines.size(), 62u);

    // Each line is in the hover text of a mark in its own thread's lane.
    const std::vector<std::string> reader_titles = doc.texts("(//s:g[@class='lane'])[2]/s:g[@class='output']/s:title");
    std::string all_titles;
    for (const std::string &title : doc.texts("//s:g[@class='output']/s:title")) {
        all_titles += title + "\n";
    }
    for (const std::string &line : queue_lines) {
        EXPECT_NE(all_titles.find("  " + line + "\n"), std::string::npos) << line;
        if (line.starts_with("Read")) {
            EXPECT_TRUE(std::any_of(reader_titles.begin(), reader_titles.end(),
                                    [&](const std::string &title) { return title.find(line) != std::string::npos; }))
                << line;
        }
    }
    // A burst of five lines at one moment is one mark that says so.
    EXPECT_GE(std::count_if(reader_titles.begin(), reader_titles.end(),
                            [](const std::string &title) { return title.starts_with("5 lines written"); }),
              9);
    // Posts are marked in the writers' and the reader's lanes.
    EXPECT_FALSE(doc.nodes("(//s:g[@class='lane'])[2]/s:polygon[@class='wake post']").empty());
    EXPECT_FALSE(doc.nodes("(//s:g[@class='lane'])[3]/s:polygon[@class='wake post']/s:title[contains(., 'post to all_completed')]").empty());
    EXPECT_TRUE(doc.nodes("(//s:g[@class='lane'])[1]/s:polygon[@class='wake post']").empty());
}

TEST(SvgPicture, HeadingNamesTheProgramItsExitAndDroppedEvents) {
    Trace t("build/bin/bench_loop", "signal 15");
    t.span(t.thread("main", 0), "thread", 0, 0.5);
    t.dropped(1234);
    const SvgDocument doc(svg_of(t.document()));
    ASSERT_TRUE(doc.well_formed());
    const std::string heading = doc.texts("//s:g[@class='heading']").at(0);
    EXPECT_NE(heading.find("build/bin/bench_loop"), std::string::npos) << heading;
    EXPECT_NE(heading.find("exit signal 15"), std::string::npos) << heading;
    EXPECT_NE(heading.find("1 thread"), std::string::npos) << heading;
    EXPECT_NE(heading.find("1234 events were dropped"), std::string::npos) << heading;
    EXPECT_NE(text_of(t.document(), 80).find("1234 events were dropped"), std::string::npos);
}

// Output lines are arbitrary bytes. XML can hold neither invalid UTF-8 nor most control
// characters, so these become U+FFFD and control pictures; everything else reads as written.
TEST(SvgPicture, HostileTextStaysWellFormedAndReadable) {
    const std::string bad = "\xEF\xBF\xBD"; // U+FFFD
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<script>alert(1)</script>", "<script>alert(1)</script>"},
        {"fish & chips && &amp; &#0;", "fish & chips && &amp; &#0;"},
        {"]]> <![CDATA[ x ]]>", "]]> <![CDATA[ x ]]>"},
        {"\"double\" and 'single'", "\"double\" and 'single'"},
        {"tab\there", "tab\there"},
        {"bell\x07 esc\x1b[1m nul\0 del\x7f"s, "bell␇ esc␛[1m nul␀ del␡"},
        {"cr\r lf\n", "cr␍ lf␊"},
        {"h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9F\x98\x80", "h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9F\x98\x80"},
        {"\xFF\xFE bad \xC3\x28 end", bad + bad + " bad " + bad + "( end"},
        {"surrogate \xED\xA0\x80 big \xF4\x90\x80\x80 overlong \xC0\xAF", "surrogate " + bad + bad + bad + " big " + bad + bad + bad + bad + " overlong " + bad + bad},
        {"not a character \xEF\xBF\xBE, cut \xE2\x82", "not a character " + bad + ", cut " + bad},
    };
    Trace t("build/bin/<evil> & \"co\"\x01", "status 0 ]]>");
    const int hostile = t.thread("<b>&amp;\x01\xFF", 0);
    t.span(hostile, "thread", 0, 1.0 + static_cast<double>(cases.size()));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        t.output(hostile, 1.0 + static_cast<double>(i), cases[i].first);
    }
    const std::string svg = svg_of(t.document());
    const SvgDocument doc(svg);
    ASSERT_TRUE(doc.well_formed()) << svg;
    ASSERT_TRUE(render(svg).has_value());

    const auto titles = doc.texts("//s:g[@class='output']/s:title");
    ASSERT_EQ(titles.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_TRUE(titles[i].ends_with("  " + cases[i].second)) << "case " << i << ": " << titles[i];
    }
    EXPECT_EQ(doc.texts("//s:text[@class='lane-label']"), std::vector<std::string>{"<b>&amp;␁" + bad});
    const std::string heading = doc.texts("//s:g[@class='heading']/s:text").at(0);
    EXPECT_EQ(heading, "build/bin/<evil> & \"co\"␁ — exit status 0 ]]>");

    const std::string text = text_of(t.document(), 80);
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return c == '\n' || (c >= 0x20 && c < 0x7F); })) << text;
    EXPECT_NE(text.find("<b>&amp;??"), std::string::npos) << text;
}

// The axis counts in µs, ms or s, whichever the run lasts at least one of, in steps of 1, 2 or 5
// times a power of ten, over the whole run: never "0.0001 s". The terminal drawing names the unit
// under its bars.
TEST(SvgPicture, AxisTicksAreRoundStepsInAUnitThatSuitsTheRun) {
    struct Case {
        double run; // seconds
        std::string unit;
        std::string words; // the name of the terminal drawing's axis
    };
    const std::vector<Case> cases = {{0.00002, "µs", "us"}, {0.0002, "µs", "us"}, {0.00099, "µs", "us"},
                                     {0.002, "ms", "ms"},   {0.013, "ms", "ms"},   {0.9, "ms", "ms"},
                                     {1.0, "s", "seconds"}, {7.3, "s", "seconds"}, {10.02, "s", "seconds"},
                                     {45.0, "s", "seconds"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.run) + " s");
        Trace t;
        t.span(t.thread("main", 0), "thread", 0, c.run);
        const SvgDocument doc(svg_of(t.document()));
        ASSERT_TRUE(doc.well_formed());
        const double unit = c.unit == "s" ? 1 : c.unit == "ms" ? 1e-3 : 1e-6;
        std::vector<double> ticks;
        for (const std::string &label : doc.texts("//s:g[@class='axis']/s:text")) {
            ASSERT_TRUE(label.ends_with(" " + c.unit)) << label;
            const std::string number = label.substr(0, label.size() - c.unit.size() - 1);
            const auto point = number.find('.');
            EXPECT_TRUE(point == std::string::npos || number.size() - point - 1 <= 1) << "too many decimals: " << label;
            ticks.push_back(std::stod(number) * unit);
        }
        ASSERT_GE(ticks.size(), 4u);
        EXPECT_LE(ticks.size(), 12u);
        EXPECT_EQ(ticks.front(), 0);
        const double step = ticks[1] - ticks[0];
        const double magnitude = std::pow(10.0, std::floor(std::log10(step) + 1e-9));
        const double multiple = step / magnitude;
        EXPECT_TRUE(std::abs(multiple - 1) < 1e-6 || std::abs(multiple - 2) < 1e-6 || std::abs(multiple - 5) < 1e-6)
            << "step " << step;
        for (std::size_t i = 1; i < ticks.size(); ++i) {
            EXPECT_NEAR(ticks[i] - ticks[i - 1], step, step * 1e-6);
        }
        EXPECT_LE(ticks.back(), c.run * (1 + 1e-9));
        EXPECT_GT(ticks.back() + step, c.run) << "the ticks reach the end of the run";

        const auto text = lines(text_of(t.document(), 80));
        const auto axis_name = std::find_if(text.begin(), text.end(), [&](const std::string &line) {
            return line.starts_with(c.words + " ") && line.find(" 0 ") != std::string::npos;
        });
        EXPECT_NE(axis_name, text.end()) << text_of(t.document(), 80);
    }
}

// Each wait says what it was for: on its bar where the words fit, in its hover text, and in the
// terminal drawing's list under the legend. Here main, in a run of 10 s, has one span from 1 s on;
// the threads beside it, which a lock wait's holder names, only live.
struct WaitCase {
    const char *name;
    const char *kind;
    json args;
    double length;     // seconds
    std::string label; // drawn on the bar, or "" for none
    std::string title; // part of the hover text
    std::string listed; // the terminal drawing's line for main, or "" for no list at all
    std::vector<std::string> others = {}; // lanes after main's, with tids 4001, 4002, ...
};

void PrintTo(const WaitCase &c, std::ostream *os) { *os << c.name; }

class WaitLabel : public testing::TestWithParam<WaitCase> {};

TEST_P(WaitLabel, SaysWhatTheWaitWasFor) {
    const WaitCase &c = GetParam();
    Trace t;
    const int main = t.thread("main", 0);
    for (std::size_t i = 0; i < c.others.size(); ++i) {
        t.span(t.thread(c.others[i], static_cast<int>(i) + 1), "thread", 0, 10);
    }
    t.span(main, "thread", 0, 10).span(main, c.kind, 1, 1 + c.length, false, c.args);
    const SvgDocument doc(svg_of(t.document()));
    ASSERT_TRUE(doc.well_formed());
    const auto labels = doc.nodes("(//s:g[@class='lane'])[1]/s:text[@class='span-label']");
    if (c.label.empty()) {
        EXPECT_TRUE(labels.empty()) << SvgDocument::content(labels.at(0));
    } else {
        ASSERT_EQ(labels.size(), 1u);
        EXPECT_EQ(SvgDocument::content(labels[0]), c.label);
        // Inside the bar, towards its start.
        std::string css = c.kind;
        std::replace(css.begin(), css.end(), ' ', '-');
        const auto bar = doc.nodes(spans_of(css, 0)).at(0);
        const double x = SvgDocument::number(labels[0], "x");
        EXPECT_GT(x, SvgDocument::number(bar, "x"));
        EXPECT_LT(x, SvgDocument::number(bar, "x") + SvgDocument::number(bar, "width") / 4);
    }
    EXPECT_EQ(doc.nodes("//s:title[contains(., '" + c.title + "')]").size(), 1u) << c.title;

    const std::string text = text_of(t.document(), 80);
    if (c.listed.empty()) {
        EXPECT_EQ(text.find("what the waits were for"), std::string::npos) << text;
    } else {
        EXPECT_NE(text.find("what the waits were for:\n" + c.listed + "\n"), std::string::npos) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, WaitLabel,
    testing::Values(
        WaitCase{"Join", "join wait", {{"thread", "child 9"}}, 5, "join child 9", "main: join wait for child 9, 5.00 s",
                 "  main: J join child 9"},
        // The holder by name only, as an older trace gives it.
        WaitCase{"LockWaitAndHolder", "lock wait", {{"mutex", "mutex"}, {"address", "0x1040"}, {"holder", "child 2"}}, 5,
                 "mutex, held by child 2", "main: lock wait for mutex, held by child 2, 5.00 s",
                 "  main: L mutex, held by child 2", {"child 1", "child 2"}},
        WaitCase{"LockWaitUnlabelledMutex", "lock wait", {{"mutex", "mutex #2"}, {"address", "0x5000"}}, 5, "mutex #2",
                 "main: lock wait for mutex #2, 5.00 s", "  main: L mutex #2"},
        WaitCase{"Semaphore", "semaphore wait", {{"semaphore", "all_completed"}}, 5, "all_completed",
                 "main: semaphore wait on all_completed, 5.00 s", "  main: S all_completed"},
        WaitCase{"Condition", "condition wait", {{"condition", "changed"}}, 5, "changed",
                 "main: condition wait on changed, 5.00 s", "  main: C changed"},
        // A join of a thread that had ended before it began, which waited for nothing.
        WaitCase{"JoinOfAnEndedThread", "join wait", {{"thread", "child 3"}, {"had_ended", true}}, 5,
                 "child 3 had ended already", "main: join wait: child 3 had ended already, 5.00 s",
                 "  main: J child 3 had ended already"},
        // 50 ms of 10 s is a few pixels: no room for words, which the hover text still has.
        WaitCase{"TooShortToLabel", "join wait", {{"thread", "child 9"}}, 0.05, "", "main: join wait for child 9, 50.0 ms",
                 "  main: J join child 9"},
        // From a trace that does not say what the wait was for.
        WaitCase{"NothingSaid", "lock wait", json::object(), 5, "", "main: lock wait 5.00 s", "  main: L lock wait"},
        WaitCase{"RwlockWaitToWrite", "rwlock wait",
                 {{"rwlock", "table_lock"}, {"mode", "write"}, {"holder", "2 readers"}, {"holder_tids", {4001, 4002}}}, 5,
                 "table_lock to write, held by 2 readers", "main: rwlock wait for table_lock to write, held by 2 readers, 5.00 s",
                 "  main: R table_lock to write, held by 2 readers", {"reader 0", "reader 1"}},
        WaitCase{"Barrier", "barrier wait", {{"barrier", "start_line"}}, 5, "start_line",
                 "main: barrier wait at start_line, 5.00 s", "  main: B start_line"},
        WaitCase{"Futex", "futex wait", {{"futex", "all_ready"}}, 5, "all_ready", "main: futex wait on all_ready, 5.00 s",
                 "  main: F all_ready"},
        WaitCase{"ChildProcess", "child wait", {{"child", "pid 4242"}, {"pid", 4242}}, 5, "pid 4242",
                 "main: child wait for pid 4242, 5.00 s", "  main: W pid 4242"},
        // A held lock is no wait: named in its hover text only.
        WaitCase{"LockHeld", "lock held", {{"mutex", "mutex"}}, 5, "", "main: lock held of mutex, 5.00 s", ""},
        WaitCase{"ReadHeld", "read held", {{"rwlock", "table_lock"}}, 5, "", "main: read held of table_lock, 5.00 s", ""},
        WaitCase{"SpinHeld", "spin held", {{"spin lock", "tally_lock"}}, 5, "", "main: spin held of tally_lock, 5.00 s", ""}),
    [](const testing::TestParamInfo<WaitCase> &info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Both drawings take whatever trace they are given

TEST(Drawings, AcceptIncompleteOrOddTraces) {
    const json odd_event = {{"ph", "X"}, {"tid", 1}};
    const std::vector<json> traces = {
        json(),
        json::object(),
        json::array(),
        {{"traceEvents", 5}, {"otherData", "none"}},
        {{"traceEvents", json::array({1, "x", nullptr, odd_event})}},
        // a bare array of events, as the format also allows, with odd fields
        json::array({{{"ph", "X"}, {"name", "sleep"}, {"tid", "t1"}, {"ts", "soon"}},
                     {{"ph", "X"}, {"name", 3}, {"tid", 1}, {"ts", 100}, {"dur", -50}, {"args", 7}},
                     {{"ph", "X"}, {"name", "sleep"}, {"tid", 1}, {"ts", 200}, {"dur", std::numeric_limits<double>::quiet_NaN()}},
                     {{"ph", "X"}, {"name", "mystery wait"}, {"tid", 1}, {"ts", 300}, {"dur", 100}, {"args", {{"unfinished", "yes"}}}},
                     {{"ph", "i"}, {"name", "output"}, {"tid", 1}, {"ts", 150}},
                     {{"ph", "M"}, {"name", "thread_name"}, {"tid", 1}, {"args", {{"name", 42}}}},
                     {{"ph", "M"}, {"name", "thread_sort_index"}, {"tid", 1}, {"args", {{"sort_index", "first"}}}}}),
        // times at the ends of what a double holds
        json::array({{{"ph", "X"}, {"name", "sleep"}, {"tid", 1}, {"ts", 1e308}, {"dur", 1e308}}}),
        json::array({{{"ph", "i"}, {"name", "output"}, {"tid", 1}, {"ts", 5e-318}}}),
    };
    for (std::size_t i = 0; i < traces.size(); ++i) {
        std::string svg;
        std::string text;
        ASSERT_NO_THROW(svg = svg_of(traces[i])) << i;
        ASSERT_NO_THROW(text = text_of(traces[i], 80)) << i;
        EXPECT_TRUE(SvgDocument(svg).well_formed()) << i << ": " << svg;
        EXPECT_FALSE(text.empty()) << i;
    }
    const SvgDocument odd(svg_of(traces[5]));
    // A thread that the trace names keeps its lane, though its one event (t1's) has no time to place.
    EXPECT_EQ(odd.texts("//s:text[@class='lane-label']"), (std::vector<std::string>{"tid t1", "tid 1"}));
    EXPECT_EQ(odd.nodes("//s:rect[@class='span other']/s:title[contains(., 'mystery wait')]").size(), 1u);
    EXPECT_TRUE(odd.nodes("//*[contains(@class, 'unfinished')]").empty()) << "only `true` marks a span unfinished";
}

// ---------------------------------------------------------------------------------------------
// The terminal drawing

TEST(TextDrawing, OneRowPerThreadInOrderWithTheRightCharacters) {
    Trace t;
    const int waiter = t.thread("waiter", 2);
    const int main = t.thread("main", 0);
    const int sleeper = t.thread("sleeper", 1);
    const int brief = t.thread("brief", 3);
    t.span(main, "thread", 0, 10).span(main, "join wait", 1, 10).output(main, 0.5, "hello");
    t.span(sleeper, "thread", 0, 10).span(sleeper, "sleep", 5, 10);
    // Lock wait, then holding the lock, sleeping with it in the middle, then a semaphore wait.
    t.span(waiter, "thread", 0, 10)
        .span(waiter, "lock wait", 0, 2.5)
        .span(waiter, "lock held", 2.5, 7.5)
        .span(waiter, "sleep", 4, 6)
        .span(waiter, "semaphore wait", 7.5, 10);
    // 2 microseconds of condition wait in a 10 s run.
    t.span(brief, "thread", 0, 10).span(brief, "condition wait", 8, 8.000002);

    const std::string text = text_of(t.document(), 100);
    const auto drawn = rows(text);
    ASSERT_EQ(drawn.size(), 4u) << text;
    EXPECT_EQ(drawn[0].name, "main");
    EXPECT_EQ(drawn[1].name, "sleeper");
    EXPECT_EQ(drawn[2].name, "waiter");
    EXPECT_EQ(drawn[3].name, "brief");
    const std::size_t width = drawn[0].bar.size();
    ASSERT_GE(width, 80u) << text;
    for (const Row &row : drawn) {
        EXPECT_EQ(row.bar.size(), width) << text;
        EXPECT_EQ(row.end, '|') << text;
    }

    // The character in the column where a moment `at` (a fraction of the run) falls.
    const auto at = [width](const Row &row, double fraction) { return row.bar[static_cast<std::size_t>(fraction * static_cast<double>(width))]; };
    EXPECT_EQ(at(drawn[0], 0.05), '*') << text;
    EXPECT_EQ(at(drawn[0], 0.5), 'J') << text;
    EXPECT_EQ(std::count(drawn[0].bar.begin(), drawn[0].bar.end(), '*'), 1) << text;
    for (const double f : {0.02, 0.2, 0.45}) {
        EXPECT_EQ(at(drawn[1], f), '=') << f << "\n" << text;
    }
    for (const double f : {0.52, 0.75, 0.98}) {
        EXPECT_EQ(at(drawn[1], f), 'z') << f << "\n" << text;
    }
    const std::vector<std::pair<double, char>> waiter_at = {{0.1, 'L'}, {0.3, '#'}, {0.5, 'Z'}, {0.7, '#'}, {0.9, 'S'}};
    for (const auto &[f, c] : waiter_at) {
        EXPECT_EQ(at(drawn[2], f), c) << f << "\n" << text;
    }
    EXPECT_EQ(drawn[3].bar.find('C'), static_cast<std::size_t>(0.8 * static_cast<double>(width))) << text;
    EXPECT_EQ(std::count(drawn[3].bar.begin(), drawn[3].bar.end(), 'C'), 1) << text;

    // Every line fits the width asked for, and the legend explains each character drawn.
    for (const std::string &line : lines(text)) {
        EXPECT_LE(line.size(), 100u) << line;
    }
    for (const char *meaning : {"= alive (running or ready)", "z sleep", "Z sleep holding a lock", "# lock held", "L lock wait", "S semaphore wait",
                                "J join wait", "C condition wait", "* output line"}) {
        EXPECT_NE(text.find(meaning), std::string::npos) << meaning << "\n" << text;
    }
}

// Each kind of wait and hold beyond mutexes has a character of its own, which the legend explains.
TEST(TextDrawing, DrawsWaitsAndHoldsBeyondMutexesEachWithItsCharacter) {
    const std::string text = text_of(every_kind_beyond_mutexes(), 80);
    const auto drawn = rows(text);
    ASSERT_EQ(drawn.size(), 3u) << text;
    const auto at = [](const Row &row, double fraction) {
        return row.bar[static_cast<std::size_t>(fraction * static_cast<double>(row.bar.size()))];
    };
    const std::vector<std::tuple<std::size_t, double, char, const char *>> expected = {
        {0, 0.15, 'W', "W child wait"}, {0, 0.4, 'F', "F futex wait"},  {0, 0.65, 'B', "B barrier wait"},
        {1, 0.1, 'R', "R rwlock wait"}, {1, 0.4, 'r', "r read held"},   {2, 0.1, 'w', "w write held"},
        {2, 0.4, 'R', "R rwlock wait"}, {2, 0.8, '%', "% spin held"}};
    for (const auto &[row, f, c, meaning] : expected) {
        EXPECT_EQ(at(drawn[row], f), c) << f << "\n" << text;
        EXPECT_NE(text.find(meaning), std::string::npos) << meaning << "\n" << text;
    }
}

TEST(TextDrawing, EndsTheRowOfAThreadCutOffAtExitWithAnArrow) {
    const std::string text = text_of(every_kind(), 60);
    const auto drawn = rows(text);
    ASSERT_EQ(drawn.size(), 2u) << text;
    EXPECT_EQ(drawn[0].end, '|') << text;
    EXPECT_EQ(drawn[1].end, '>') << text;
    EXPECT_EQ(drawn[1].bar.back(), 'L') << "still waiting for the lock at exit\n" << text;
    EXPECT_NE(text.find("> still going at exit"), std::string::npos) << text;
}

// The list of what each thread waited for counts repeats, gives the kind's character once for a
// run of waits of one kind, and wraps within the width.
TEST(TextDrawing, ListsWhatEachThreadWaitedForWithinTheWidth) {
    Trace t;
    const int main = t.thread("main", 0);
    const int reader = t.thread("reader", 1);
    t.span(main, "thread", 0, 12).span(reader, "thread", 0, 12);
    for (int i = 0; i < 10; ++i) {
        t.span(main, "join wait", i + 0.1, i + 0.9, false, {{"thread", "child " + std::to_string(i)}});
        t.span(reader, "semaphore wait", i + 0.2, i + 0.5, false, {{"semaphore", i == 9 ? "semaphore #2" : "semaphore #1"}});
    }
    t.span(reader, "lock wait", 10.1, 10.2, false, {{"mutex", "mutex #1"}, {"holder", "main"}});
    const std::string text = text_of(t.document(), 50);
    const auto all = lines(text);
    const auto heading = std::find(all.begin(), all.end(), "what the waits were for:");
    ASSERT_NE(heading, all.end()) << text;
    const std::vector<std::string> list(heading + 1, all.end());
    for (const std::string &line : list) {
        EXPECT_LE(line.size(), 50u) << text;
    }
    std::string joined;
    for (const std::string &line : list) {
        joined += line + "\n";
    }
    EXPECT_EQ(joined,
              "  main: J join child 0, child 1, child 2, child 3,\n" // 50 wide
              "    child 4, child 5, child 6, child 7, child 8,\n"
              "    child 9\n"
              "  reader: S semaphore #1 (x9), semaphore #2,\n"
              "    L mutex #1, held by main\n")
        << text;
}

// A thread's time off the CPU outside any recorded call shows over its bar of life, in a colour of
// its own, and as '.' in the text; a trace that says it did not sample the CPU shows no trace of
// that state, not even in the legends.
// A wake-up that found nobody waiting (a lost wake-up) stands out from the others, in the picture
// in a colour of its own and in the text as 'x' and in a list; a thread created that never ran has
// a lane of its own from its creation on, and the heading says so.
TEST(Drawings, ShowALostWakeUpAndAThreadThatNeverRan) {
    Trace t("build/bin/lost");
    const int main = t.thread("main", 0);
    t.thread("late", 1, {{"never_ran", true}, {"created_at", 900000}, {"created_by", "main"}, {"created_by_tid", main}});
    t.span(main, "thread", 0, 1.0)
        .wake(main, "signal", 0.2, {{"condition", "ready_cv"}, {"nobody_waiting", true}})
        .wake(main, "post", 0.6, {{"semaphore", "items"}});
    t.other("ended", "returned").other("ender", {{"thread", "main"}, {"tid", main}}).other("run_end", 1e6);

    const SvgDocument doc(svg_of(t.document()));
    ASSERT_TRUE(doc.well_formed());
    const auto lost = doc.nodes("(//s:g[@class='lane'])[1]/s:polygon[@class='wake signal lost']");
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(SvgDocument::attribute(lost[0], "fill"), timeline::lost_wake_colour);
    EXPECT_EQ(doc.texts("(//s:g[@class='lane'])[1]/s:polygon[@class='wake signal lost']/s:title"),
              std::vector<std::string>{"main 0.200000 s: signalled ready_cv: nobody was waiting"});
    const auto found = doc.nodes("(//s:g[@class='lane'])[1]/s:polygon[@class='wake post']");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NE(SvgDocument::attribute(found[0], "fill"), timeline::lost_wake_colour);
    const auto bar = doc.nodes(spans_of("thread", 0));
    ASSERT_EQ(bar.size(), 1u);
    const double left = SvgDocument::number(bar[0], "x"), width = SvgDocument::number(bar[0], "width");
    EXPECT_NEAR(std::stod(SvgDocument::attribute(lost[0], "points")), left + 0.2 * width, 1.0) << "its tip at 0.2 s";
    // The lane of the thread that never ran: from its creation to the end, and no span.
    EXPECT_EQ(doc.texts("//s:text[@class='lane-label']"), (std::vector<std::string>{"main", "late"}));
    EXPECT_TRUE(doc.nodes("(//s:g[@class='lane'])[2]/s:rect[starts-with(@class, 'span ')]").empty());
    EXPECT_EQ(doc.texts("(//s:g[@class='lane'])[2]/s:g[@class='never-ran']/s:title"),
              std::vector<std::string>{"late: created at 0.900000 s by main; never ran before the process ended"});
    const auto line = doc.nodes("(//s:g[@class='lane'])[2]/s:g[@class='never-ran']/s:line");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_NEAR(SvgDocument::number(line[0], "x1"), left + 0.9 * width, 1.0);
    EXPECT_NEAR(SvgDocument::number(line[0], "x2"), left + width, 1.0);
    EXPECT_EQ(doc.texts("//s:g[@class='heading']/s:text[@class='waiting']"), std::vector<std::string>{"late never ran"});
    const auto legend = doc.texts("//s:g[@class='legend']/s:text");
    for (const char *words : {timeline::drawn::lost_wake, timeline::drawn::never_ran}) {
        EXPECT_NE(std::find(legend.begin(), legend.end(), words), legend.end()) << words;
    }

    const std::string text = text_of(t.document(), 100);
    const auto drawn = rows(text);
    ASSERT_EQ(drawn.size(), 2u) << text;
    const auto column = [&](double seconds) { return static_cast<std::size_t>(seconds * static_cast<double>(drawn[0].bar.size())); };
    EXPECT_EQ(drawn[0].bar[column(0.2)], 'x') << text;
    EXPECT_EQ(drawn[0].bar[column(0.6)], '^') << text;
    const std::string &late = drawn[1].bar;
    EXPECT_EQ(late.find_first_not_of(' '), column(0.9)) << text;
    EXPECT_EQ(late.find_first_not_of(':', column(0.9)), std::string::npos) << text;
    for (const std::string said : {"\nlate never ran\n", "x wake-up that found nobody waiting", ": created, never ran",
                                   "\nlost wake-ups (nobody was waiting):\n  main at 0.200000 s: signalled ready_cv: nobody was waiting\n"}) {
        EXPECT_NE(text.find(said), std::string::npos) << said << "\n" << text;
    }
}

TEST(Drawings, ShowOffCpuStretchesOnlyWhereTheCpuWasSampled) {
    const auto trace = [](bool sampled) {
        Trace t;
        const int main = t.thread("main", 0);
        const int worker = t.thread("worker", 1);
        t.span(main, "thread", 0, 10).span(main, "join wait", 1, 10, false, {{"thread", "worker"}});
        t.span(worker, "thread", 0, 10).span(worker, "semaphore wait", 8, 9);
        if (sampled) {
            t.span(worker, "off CPU, not recorded", 2, 6, false, {{"on_cpu", "3%"}}).other("cpu_sampling", {{"period_us", 1000}});
        }
        return t.document();
    };

    const std::string svg = svg_of(trace(true));
    const SvgDocument doc(svg);
    ASSERT_TRUE(doc.well_formed());
    const auto off = doc.nodes(spans_of("off-cpu", 1));
    ASSERT_EQ(off.size(), 1u) << svg;
    const auto alive = doc.nodes(spans_of("thread", 1));
    ASSERT_EQ(alive.size(), 1u);
    // Over the bar of life, as tall as it, from 2 s to 6 s of the 10.
    EXPECT_EQ(SvgDocument::attribute(off[0], "y"), SvgDocument::attribute(alive[0], "y"));
    EXPECT_EQ(SvgDocument::attribute(off[0], "height"), SvgDocument::attribute(alive[0], "height"));
    const double left = SvgDocument::number(alive[0], "x"), width = SvgDocument::number(alive[0], "width");
    EXPECT_NEAR(SvgDocument::number(off[0], "x"), left + 0.2 * width, 1.0);
    EXPECT_NEAR(SvgDocument::number(off[0], "width"), 0.4 * width, 1.0);
    EXPECT_EQ(doc.texts("//s:rect[contains(@class, 'off-cpu')]/s:title"),
              std::vector<std::string>{"worker: off CPU, not recorded (3% on CPU), 4.00 s, from 2.000000 s to 6.000000 s"});
    // Its colour is no other kind's: one swatch of the legend has it.
    EXPECT_EQ(doc.nodes("//s:g[@class='legend']/s:rect[@fill='" + SvgDocument::attribute(off[0], "fill") + "']").size(), 1u);
    const auto legend = doc.texts("//s:g[@class='legend']/s:text");
    EXPECT_NE(std::find(legend.begin(), legend.end(), "off CPU, not recorded"), legend.end());
    const auto picture = render(svg);
    ASSERT_TRUE(picture.has_value());
    const auto lanes_top = static_cast<std::uint32_t>(SvgDocument::number(doc.nodes("//s:g[@class='stripes']/s:rect").at(0), "y"));
    EXPECT_GE(picture->count(SvgDocument::attribute(off[0], "fill"), lanes_top), 1000u) << "the stretch does not show";

    const std::string text = text_of(trace(true), 100);
    const auto drawn = rows(text);
    ASSERT_EQ(drawn.size(), 2u) << text;
    const std::string &bar = drawn[1].bar;
    const auto at = [&bar](double seconds) { return bar[static_cast<std::size_t>(seconds / 10 * static_cast<double>(bar.size()))]; };
    for (const auto &[seconds, c] : std::vector<std::pair<double, char>>{{1, '='}, {2.5, '.'}, {5.5, '.'}, {7, '='}, {8.5, 'S'}}) {
        EXPECT_EQ(at(seconds), c) << seconds << "\n" << text;
    }
    EXPECT_NE(text.find(". off CPU, not recorded"), std::string::npos) << text;
    EXPECT_EQ(text.find("worker: . "), std::string::npos) << "it waited for nothing in particular\n" << text;

    const SvgDocument plain(svg_of(trace(false)));
    ASSERT_TRUE(plain.well_formed());
    const auto plain_legend = plain.texts("//s:g[@class='legend']/s:text");
    EXPECT_EQ(std::find(plain_legend.begin(), plain_legend.end(), "off CPU, not recorded"), plain_legend.end());
    EXPECT_EQ(text_of(trace(false), 100).find("off CPU"), std::string::npos);
}

TEST(TextDrawing, AxisIsInSecondsUnderTheBars) {
    const std::string text = text_of(seven_threads_ten_seconds(), 80);
    const auto all = lines(text);
    const auto drawn = rows(text);
    ASSERT_EQ(drawn.size(), 7u) << text;
    // The axis line follows the last row; ticks at 0, 2, 4, 6, 8 s (or a finer round step).
    const auto last_row = std::find_if(all.begin(), all.end(), [](const std::string &l) { return l.starts_with("writer 4"); });
    ASSERT_NE(last_row, all.end());
    ASSERT_LT(last_row + 2, all.end());
    const std::string &axis = *(last_row + 1);
    const std::string &labels = *(last_row + 2);
    const std::size_t bar_start = last_row->find('|') + 1;
    EXPECT_EQ(axis.find('+'), bar_start) << text;
    EXPECT_TRUE(labels.starts_with("seconds")) << text;
    EXPECT_EQ(labels.find('0', bar_start - 1), bar_start) << text;
    // Each label stands under its tick, and tells the time of that column.
    const std::size_t width = drawn[0].bar.size();
    for (std::size_t col = axis.find('+'); col != std::string::npos && col < labels.size(); col = axis.find('+', col + 1)) {
        if (labels[col] != ' ') {
            const double seconds = std::stod(labels.substr(col));
            EXPECT_NEAR(seconds / 10.02 * static_cast<double>(width), static_cast<double>(col - bar_start), 1.0) << text;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Who woke whom, and what was still waiting at the end

// A writer posts while two readers wait; an unlock hands a mutex on; a thread's end returns a join.
json three_links() {
    Trace t("build/bin/wakes");
    const int main = t.thread("main", 0), reader0 = t.thread("reader 0", 1), reader1 = t.thread("reader 1", 2);
    for (const int tid : {main, reader0, reader1}) {
        t.span(tid, "thread", 0, 1.0);
    }
    t.span(reader0, "semaphore wait", 0.1, 0.3, false, {{"semaphore", "items"}})
        .span(reader1, "semaphore wait", 0.1, 0.9, true, {{"semaphore", "items"}})
        .span(main, "lock held", 0.2, 0.5, false, {{"mutex", "m"}})
        .span(reader0, "lock wait", 0.4, 0.5, false, {{"mutex", "m"}})
        .span(main, "join wait", 0.6, 0.8, false, {{"thread", "reader 0"}});
    t.link(main, 0.29, reader0, 0.3,
           {{"waker", "main"}, {"by", "post to items"}, {"woken", "reader 0"}, {"wait", "semaphore wait"}, {"waiters", 2},
            {"note", "one of 2 waiters"}});
    t.link(main, 0.5, reader0, 0.5, {{"waker", "main"}, {"by", "unlock of m"}, {"woken", "reader 0"}, {"wait", "lock wait"}});
    t.link(reader0, 0.7, main, 0.8, {{"waker", "reader 0"}, {"by", "end of reader 0"}, {"woken", "main"}, {"wait", "join wait"}});
    return t.document();
}

// Each link is an arrow that starts in its waker's lane at its time and points at the end of the
// wait in the woken thread's lane; its hover text names both ends and any doubt; a doubtful one
// is dashed.
TEST(SvgPicture, DrawsWhoWokeWhomAsArrowsBetweenLanes) {
    const SvgDocument doc(svg_of(three_links()));
    ASSERT_TRUE(doc.well_formed());
    const auto links = doc.nodes("//s:g[@class='links']/s:g");
    ASSERT_EQ(links.size(), 3u);
    const auto lanes = doc.nodes("//s:text[@class='lane-label']");
    ASSERT_EQ(lanes.size(), 3u);
    const auto lane_y = [&](std::size_t lane) { return SvgDocument::number(lanes[lane], "y") - 4.5; };
    // The thread span's rectangle in main's lane runs from 0 s to 1 s: the scale of the picture.
    const auto bar = doc.nodes(spans_of("thread", 0));
    ASSERT_EQ(bar.size(), 1u);
    const double left = SvgDocument::number(bar[0], "x"), width = SvgDocument::number(bar[0], "width");
    const auto x = [&](double seconds) { return left + width * seconds; };
    struct Expected {
        std::string title;
        std::size_t from_lane, to_lane;
        double from, to;
        bool dashed;
    };
    const std::vector<Expected> expected{
        {"main's post to items woke reader 0's semaphore wait (one of 2 waiters)", 0, 1, 0.29, 0.3, true},
        {"main's unlock of m woke reader 0's lock wait", 0, 1, 0.5, 0.5, false},
        {"end of reader 0 woke main's join wait", 1, 0, 0.7, 0.8, false},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Expected &e = expected[i];
        SCOPED_TRACE(e.title);
        const auto title = doc.texts("(//s:g[@class='links']/s:g)[" + std::to_string(i + 1) + "]/s:title");
        ASSERT_EQ(title.size(), 1u);
        EXPECT_EQ(title[0], e.title);
        const auto path = doc.nodes("(//s:g[@class='links']/s:g)[" + std::to_string(i + 1) + "]/s:path[@marker-end]");
        ASSERT_EQ(path.size(), 1u);
        double x1 = 0, y1 = 0, cx = 0, cy = 0, x2 = 0, y2 = 0;
        ASSERT_EQ(std::sscanf(SvgDocument::attribute(path[0], "d").c_str(), "M%lf,%lf Q%lf,%lf %lf,%lf", &x1, &y1, &cx, &cy, &x2, &y2), 6);
        EXPECT_NEAR(x1, x(e.from), 0.5);
        EXPECT_NEAR(x2, x(e.to), 0.5);
        // Each end within its own lane, the arrow's head on the wait's bar.
        EXPECT_NEAR(y1, lane_y(e.from_lane), 8.0);
        EXPECT_NEAR(y2, lane_y(e.to_lane), 8.0);
        EXPECT_EQ(SvgDocument::attribute(path[0], "stroke-dasharray") != "none", e.dashed);
    }
    const auto legend = doc.texts("//s:g[@class='legend']/s:text");
    EXPECT_NE(std::find(legend.begin(), legend.end(), "woke (hover)"), legend.end());
    // A picture without links has no arrows and no legend entry for them.
    const SvgDocument plain(svg_of(one_thread_ten_milliseconds()));
    EXPECT_TRUE(plain.nodes("//s:g[@class='links']").empty());
    const auto plain_legend = plain.texts("//s:g[@class='legend']/s:text");
    EXPECT_EQ(std::find(plain_legend.begin(), plain_legend.end(), "woke (hover)"), plain_legend.end());
}

// A link whose other end is missing (a trace cut short) is left out, not drawn to nowhere.
TEST(SvgPicture, ALinkWithOneEndIsLeftOut) {
    json document = three_links();
    auto &events = document["traceEvents"];
    events.erase(std::find_if(events.begin(), events.end(), [](const json &e) { return e.value("ph", "") == "f"; }));
    const SvgDocument doc(svg_of(document));
    ASSERT_TRUE(doc.well_formed());
    EXPECT_EQ(doc.nodes("//s:g[@class='links']/s:g").size(), 2u);
}

// Under the heading, and under the text drawing's first line: each deadlock, in red in the
// picture, then the threads still waiting; the legend moves down to make room. The trace holds
// what timeline writes of such a run: the waits still going on at the end, and in its otherData
// the sentences and the steps that lead back to those waits.
json deadlocked() {
    const std::string cycle = "deadlock: worker 0 waits for mutex_b, held by worker 1, which waits for mutex_a, held by worker 0";
    Trace t("build/bin/stuck", "signal 15 (timed out)");
    const int main = t.thread("main", 0), worker0 = t.thread("worker 0", 1), worker1 = t.thread("worker 1", 2),
              reader = t.thread("reader", 3);
    t.span(main, "thread", 0, 1.0, true).span(main, "join wait", 0.3, 1.0, true, {{"thread", "worker 0"}, {"thread_tid", worker0}});
    t.span(reader, "thread", 0.01, 1.0, true).span(reader, "semaphore wait", 0.05, 1.0, true, {{"semaphore", "semaphore #1"}});
    // Each worker holds its own mutex and waits for the other's.
    const std::vector<std::tuple<int, const char *, const char *, int, const char *>> workers = {
        {worker0, "mutex_a", "mutex_b", worker1, "worker 1"}, {worker1, "mutex_b", "mutex_a", worker0, "worker 0"}};
    json steps = json::array();
    for (const auto &[tid, held, wanted, holder, holder_name] : workers) {
        t.span(tid, "thread", 0.02, 1.0, true)
            .span(tid, "lock held", 0.1, 1.0, true, {{"mutex", held}})
            .span(tid, "lock wait", 0.2, 1.0, true, {{"mutex", wanted}, {"holder", holder_name}, {"holder_tids", json::array({holder})}});
        steps.push_back({{"thread", tid == worker0 ? "worker 0" : "worker 1"}, {"tid", tid}, {"wait", "lock wait"},
                         {"since", 200000}, {"waits", "waits for "s + wanted}, {"on", holder_name}, {"on_tid", holder}});
    }
    t.other("deadlock", json::array({cycle})).other("deadlock_cycles", json::array({steps}));
    t.other("blocked", {"main waits to join worker 0", "reader waits for semaphore #1"})
        .other("blocked_threads",
               {{{"thread", "main"}, {"tid", main}, {"wait", "join wait"}, {"since", 300000}, {"waits", "waits to join worker 0"},
                 {"on", "worker 0"}, {"on_tid", worker0}},
                {{"thread", "reader"}, {"tid", reader}, {"wait", "semaphore wait"}, {"since", 50000},
                 {"waits", "waits for semaphore #1"}}});
    t.other("ended", "signal").other("timed_out", true).other("run_end", 1e6);
    return t.document();
}

TEST(Drawings, StateTheDeadlockAndTheThreadsStillWaiting) {
    const std::string cycle = "deadlock: worker 0 waits for mutex_b, held by worker 1, which waits for mutex_a, held by worker 0";
    const json trace = deadlocked();
    const SvgDocument doc(svg_of(trace));
    ASSERT_TRUE(doc.well_formed());
    const auto lines_drawn = doc.nodes("//s:g[@class='heading']/s:text[@class='waiting']");
    ASSERT_EQ(lines_drawn.size(), 2u);
    EXPECT_EQ(SvgDocument::content(lines_drawn[0]), cycle);
    EXPECT_EQ(SvgDocument::attribute(lines_drawn[0], "fill"), "#b00020");
    EXPECT_EQ(SvgDocument::content(lines_drawn[1]),
              "still waiting at the end: main waits to join worker 0; reader waits for semaphore #1");
    // The legend starts below the last line.
    const auto legend = doc.nodes("//s:g[@class='legend']/s:text");
    ASSERT_FALSE(legend.empty());
    EXPECT_GT(SvgDocument::number(legend[0], "y"), SvgDocument::number(lines_drawn[1], "y") + 10);

    const std::string text = text_of(trace, 200);
    EXPECT_NE(text.find("\n" + cycle + "\nstill waiting at the end:\n  main waits to join worker 0\n  reader waits for "
                        "semaphore #1\n"),
              std::string::npos)
        << text;
    // Narrow: the sentence wraps at spaces, every line within the width.
    const std::string narrow = text_of(trace, 40);
    const auto all = lines(narrow);
    const auto first = std::find_if(all.begin(), all.end(), [](const std::string &l) { return l.starts_with("deadlock:"); });
    const auto after = std::find(all.begin(), all.end(), "still waiting at the end:");
    ASSERT_LT(first, after) << narrow;
    std::string joined;
    for (auto line = first; line != after; ++line) {
        EXPECT_LE(line->size(), 40u) << *line;
        joined += (joined.empty() ? "" : " ") + *line;
    }
    EXPECT_EQ(joined, cycle) << narrow;

    // A run that ended with nothing waiting says nothing of it.
    const std::string calm = text_of(one_thread_ten_milliseconds(), 80);
    EXPECT_EQ(calm.find("deadlock"), std::string::npos);
    EXPECT_EQ(calm.find("still waiting"), std::string::npos);
}

} // namespace

// What the trace could not show is said in the heading and the terminal drawing; where recording
// stopped, the rest of the run is veiled and marked, up to the run's end.
TEST(Drawings, SayWhatTheTraceCouldNotShowAndVeilWhatFollowsAStop) {
    Trace t;
    const int main = t.thread("main", 0);
    t.span(main, "thread", 0, 0.4, false, {{"recording_stopped", true}});
    const std::string notice = "the trace holds the first 131072 events; 9 more were dropped, and nothing after 400 ms is "
                               "drawn as known";
    t.other("notices", json::array({notice})).other("recording_stopped_at", 0.4e6).other("run_end", 1e6).dropped(9);
    const SvgDocument doc(svg_of(t.document()));
    ASSERT_TRUE(doc.well_formed());
    const std::string heading = doc.texts("//s:g[@class='heading']").at(0);
    EXPECT_NE(heading.find(notice.substr(0, 40)), std::string::npos) << heading;
    EXPECT_EQ(heading.find("events were dropped"), std::string::npos) << "said once: " << heading;
    // The veil starts 40% of the way along the scale that the thread's bar (0.4 s of 1 s) sets.
    const auto bar = doc.nodes(spans_of("thread", 0));
    ASSERT_EQ(bar.size(), 1u);
    const double left = SvgDocument::number(bar[0], "x"), width = SvgDocument::number(bar[0], "width");
    const auto veil = doc.nodes("//s:g[@class='stopped']/s:rect");
    ASSERT_EQ(veil.size(), 1u);
    EXPECT_NEAR(SvgDocument::number(veil[0], "x"), left + width, 0.5);
    EXPECT_NEAR(SvgDocument::number(veil[0], "width"), width * 1.5, 1.0);
    EXPECT_EQ(doc.texts("//s:g[@class='stopped']/s:text"), std::vector<std::string>{"recording stopped"});
    EXPECT_NE(text_of(t.document(), 80).find("9 more were dropped"), std::string::npos);
    // A run recorded whole has no veil.
    EXPECT_TRUE(SvgDocument(svg_of(one_thread_ten_milliseconds())).nodes("//s:g[@class='stopped']").empty());
}

// A picture taller than a screen repeats the time axis above the lanes, with the same ticks.
TEST(SvgPicture, TallPicturesHaveTheAxisAboveTheLanesToo) {
    for (const int threads : {3, 40}) {
        SCOPED_TRACE(threads);
        Trace t;
        for (int i = 0; i < threads; ++i) {
            t.span(t.thread("worker " + std::to_string(i), i), "thread", 0, 0.01);
        }
        const SvgDocument doc(svg_of(t.document()));
        ASSERT_TRUE(doc.well_formed());
        const auto bottom = doc.texts("//s:g[@class='axis']/s:text");
        const auto top = doc.texts("//s:g[@class='axis top']/s:text");
        EXPECT_FALSE(bottom.empty());
        EXPECT_EQ(top, threads > 20 ? bottom : std::vector<std::string>{});
        if (!top.empty()) {
            const auto label = doc.nodes("//s:text[@class='lane-label']");
            EXPECT_LT(SvgDocument::number(doc.nodes("//s:g[@class='axis top']/s:line")[0], "y1"),
                      SvgDocument::number(label[0], "y") - 10);
        }
    }
}

// Each thread's start is marked, with who created it and when, and its end unless it was still
// going on at exit; an exec is marked where it happened.
TEST(SvgPicture, MarksThreadStartsAndEndsAndExecs) {
    Trace t;
    const int main = t.thread("main", 0), child = t.thread("child 0", 1);
    t.span(main, "thread", 0, 1.0, true).span(child, "thread", 0.2, 0.6, false, {{"created_by", "main"}, {"created_at", 150000}});
    json document = t.document();
    document["traceEvents"].push_back({{"ph", "i"}, {"s", "t"}, {"name", "exec"}, {"pid", 4000}, {"tid", 4000},
                                       {"ts", 100000}, {"args", {{"program", "/bin/true"}, {"followed", true}}}});
    const SvgDocument doc(svg_of(document));
    ASSERT_TRUE(doc.well_formed());
    EXPECT_EQ(doc.texts("//s:g[@class='life']/s:title"),
              (std::vector<std::string>{"main started at 0.000000 s",
                                        "child 0 started at 0.200000 s, created by main at 0.150000 s",
                                        "child 0 ended at 0.600000 s"}));
    EXPECT_EQ(doc.texts("//s:g[@class='exec']/s:title"), std::vector<std::string>{"main exec'd /bin/true at 0.100000 s"});
}

// A hold that the trace gives as an async pair (one that overlaps another span without nesting) is
// drawn as a hold; an end without a beginning is left out.
TEST(SvgPicture, AsyncHoldsAreDrawnAsHolds) {
    Trace t;
    const int main = t.thread("main", 0);
    t.span(main, "thread", 0, 1.0).span(main, "lock held", 0.1, 0.5, false, {{"mutex", "hand_a"}});
    json document = t.document();
    auto &events = document["traceEvents"];
    events.push_back({{"ph", "b"}, {"cat", "lock"}, {"id", "hold 1"}, {"name", "lock held"}, {"pid", 4000}, {"tid", 4000},
                      {"ts", 300000}, {"args", {{"mutex", "hand_b"}}}});
    events.push_back({{"ph", "e"}, {"cat", "lock"}, {"id", "hold 1"}, {"name", "lock held"}, {"pid", 4000}, {"tid", 4000}, {"ts", 800000}});
    events.push_back({{"ph", "e"}, {"cat", "lock"}, {"id", "hold 2"}, {"name", "lock held"}, {"pid", 4000}, {"tid", 4000}, {"ts", 900000}});
    const SvgDocument doc(svg_of(document));
    ASSERT_TRUE(doc.well_formed());
    const auto titles = doc.texts(spans_of("lock-held", 0) + "/s:title");
    ASSERT_EQ(titles.size(), 1u) << "the two holds touch at this scale: one block";
    EXPECT_NE(titles[0].find("2 spans of lock held of hand_a … hand_b from 0.100000 s to 0.800000 s"), std::string::npos) << titles[0];
}

// =============================================================================================
// The page

// The run's model that a page carries, and how many script elements it has.
std::pair<json, std::size_t> page_model(const std::string &html) {
    const std::string open = "<script type=\"application/json\" id=\"model\">";
    const auto from = html.find(open);
    if (from == std::string::npos) {
        return {json(), 0};
    }
    const auto to = html.find("</script>", from);
    std::size_t scripts = 0;
    for (auto at = html.find("<script"); at != std::string::npos; at = html.find("<script", at + 1)) {
        ++scripts;
    }
    return {json::parse(html.substr(from + open.size(), to - from - open.size())), scripts};
}

// Whatever a thread's name or a line holds, the model ends where the page's markup ends it, and
// reads back as the same texts, made valid as in the SVG.
TEST(Page, CarriesTheModelWhateverTheProgramWrote) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"</script><script>alert(1)</script>", "</script><script>alert(1)</script>"},
        {"<!-- <script> -->", "<!-- <script> -->"},
        {"{{model}} {{script}} {{style}}", "{{model}} {{script}} {{style}}"},
        {"bell\x07 \xFF", "bell\u2407 \uFFFD"},
    };
    Trace t("build/bin/</script>", "status 0");
    const int hostile = t.thread("</SCRIPT>", 0);
    t.span(hostile, "thread", 0, 10);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        t.output(hostile, 1.0 + static_cast<double>(i), cases[i].first);
    }
    const auto [model, scripts] = page_model(page_of(t.document()));
    ASSERT_TRUE(model.is_object());
    EXPECT_EQ(scripts, 2u) << "the model's element and the scripts' one";
    EXPECT_EQ(model["program"], "build/bin/</script>");
    ASSERT_EQ(model["lanes"].size(), 1u);
    EXPECT_EQ(model["lanes"][0]["name"], "</SCRIPT>");
    const json &outputs = model["lanes"][0]["outputs"];
    ASSERT_EQ(outputs.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(outputs[i][1], json::parse("\"" + cases[i].second + "\"")) << "case " << i;
        EXPECT_DOUBLE_EQ(outputs[i][0].get<double>(), (1.0 + static_cast<double>(i)) * 1e6);
    }
}

// Each wait that a link ended says which link (the post, the unlock, the thread's end), so that
// the page can follow it without matching times itself; a wait that no link ended says none.
TEST(Page, LinksEachWaitToWhatEndedIt) {
    const json model = page_model(page_of(three_links())).first;
    ASSERT_TRUE(model.is_object());
    const auto text = [&](const json &index) { return index.get<int>() < 0 ? std::string() : model["strings"][index.get<std::size_t>()].get<std::string>(); };
    std::map<std::string, std::string> ended_by; // "lane: kind about" -> the link's words
    for (const json &lane : model["lanes"]) {
        for (const json &span : lane["spans"]) {
            const std::string kind = model["kinds"][span[0].get<std::size_t>()]["name"];
            if (kind == "thread" || kind == "lock held") {
                continue;
            }
            const int link = span[7].get<int>();
            ended_by[lane["name"].get<std::string>() + ": " + kind + " " + text(span[3])] =
                link < 0 ? "" : model["links"][static_cast<std::size_t>(link)][4].get<std::string>();
        }
    }
    const std::map<std::string, std::string> expected = {
        {"reader 0: semaphore wait items", "main's post to items woke reader 0's semaphore wait (one of 2 waiters)"},
        {"reader 1: semaphore wait items", ""},
        {"reader 0: lock wait m", "main's unlock of m woke reader 0's lock wait"},
        {"main: join wait reader 0", "end of reader 0 woke main's join wait"},
    };
    EXPECT_EQ(ended_by, expected);
}

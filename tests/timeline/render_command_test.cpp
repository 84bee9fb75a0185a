// `timeline render TRACE.json`: a saved trace drawn again, running nothing, must draw what the run
// itself drew; and what cannot be drawn (no file, not JSON, not a trace, a wrong command line) is
// refused with a line on standard error, the status the usage text gives, and no file written.
#include "run_program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Three parameterised suites start the built timeline program as a child process and check its
// exit status, its standard error and the files it leaves. One passes bad input or a bad command
// line, one records a fixture run and compares the redrawn files with the run's own byte for byte,
// and one checks where the output lands. Each test works in its own temporary directory, and
// "{dir}" in a case's strings stands for that directory, because its path is known only once the
// test is running.
std::string bin(const std::string &name) { return std::string(PROGRAM_DIR) + "/" + name; }

class TempDir {
  public:
    TempDir() {
        // mkdtemp overwrites the six X's in place, so the template has to be a writable string and
        // holds the real path afterwards.
        std::string name = (fs::temp_directory_path() / "timeline-render-XXXXXX").string();
        if (mkdtemp(name.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = name;
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // The destructor deletes the directory, so a copy going out of scope would remove it while the
    // original is still in use.
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string operator/(const std::string &name) const { return (path_ / name).string(); }
    std::string str() const { return path_.string(); }

    // Names everything below the directory by relative path, subdirectories included: a trace in
    // t/ gives both "t" and "t/saved.json".
    std::set<std::string> files() const {
        std::set<std::string> found;
        for (const auto &entry : fs::recursive_directory_iterator(path_)) {
            found.insert(fs::relative(entry.path(), path_).string());
        }
        return found;
    }

  private:
    fs::path path_;
};

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

// "{dir}" in `text` replaced by the directory's path.
std::string filled(std::string text, const TempDir &dir) {
    // Each search starts again from the front, which ends only because the path put in does not
    // itself contain "{dir}". The 5 below is that marker's length.
    for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}")) {
        text.replace(at, 5, dir.str());
    }
    return text;
}

// Whether two files' contents are the same; where not, the first difference, with some context.
testing::AssertionResult same(const std::string &drawn_again, const std::string &drawn) {
    if (drawn_again == drawn) {
        return testing::AssertionSuccess();
    }
    // The four-iterator mismatch stops at the end of the shorter text, so when one is a prefix of
    // the other, `at` is the shorter size and both substr calls below stay in range.
    const auto at = static_cast<std::size_t>(
        std::mismatch(drawn_again.begin(), drawn_again.end(), drawn.begin(), drawn.end()).first - drawn_again.begin());
    // Starts 120 bytes before the difference, or at 0 when there are fewer, since the unsigned
    // subtraction would wrap. A difference at byte 300 shows bytes 180 to 419 of each.
    const std::size_t from = at < 120 ? 0 : at - 120;
    return testing::AssertionFailure() << "they differ from byte " << at << " on (sizes " << drawn_again.size()
                                       << " and " << drawn.size() << ")\ndrawn again: ..."
                                       << drawn_again.substr(from, 240) << "\nthe run's:   ..." << drawn.substr(from, 240);
}

// --- what render refuses

struct RefusedCase {
    std::string name;
    std::vector<std::string> args;   // after "render"; "{dir}" is the test's directory
    std::string file, contents;      // a file made in it first, when named
    // 125 when the trace cannot be read or is not one, 2 when the command line is wrong.
    int status;
    std::string err;                 // standard error's first line
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// struct's raw bytes.
void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.name; }

class Refused : public testing::TestWithParam<RefusedCase> {};

TEST_P(Refused, SaysWhyAndWritesNothing) {
    const RefusedCase &c = GetParam();
    TempDir dir;
    if (!c.file.empty()) {
        write_file(dir / c.file, c.contents);
    }
    // Taken after the input file is made, so that file is in both listings and only something
    // render adds or removes makes them differ.
    const std::set<std::string> before = dir.files();
    std::vector<std::string> args{"render"};
    for (const auto &arg : c.args) {
        args.push_back(filled(arg, dir));
    }
    const ProgramRun run = run_program(bin("timeline"), {.args = args, .limit = std::chrono::seconds(60)});
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, c.status) << run.err;
    // The comparison includes the line's end: with no newline, find gives npos, npos + 1 wraps to
    // 0 and the empty string fails to match.
    EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1), filled(c.err, dir) + "\n") << run.err;
    // A wrong command line must bring the usage text as well, somewhere after the reason.
    if (c.status == 2) {
        EXPECT_NE(run.err.find("usage: timeline"), std::string::npos) << run.err;
    }
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(dir.files(), before);
}

// Byte positions count from 1, and input that stops early is reported one past its last byte:
// CutShort holds 27 bytes and fails at 28, Empty at 1. A trailing -o with no prefix after it gets
// the same message as two traces.
INSTANTIATE_TEST_SUITE_P(
    Render, Refused,
    testing::Values(
        RefusedCase{"NoSuchFile", {"{dir}/none.json"}, "", "", 125,
                    "timeline: cannot read {dir}/none.json: No such file or directory"},
        RefusedCase{"ADirectory", {"{dir}"}, "", "", 125, "timeline: cannot read {dir}: Is a directory"},
        RefusedCase{"NotJson", {"{dir}/x.json"}, "x.json", "hello", 125, "timeline: {dir}/x.json is not JSON (at byte 1)"},
        RefusedCase{"CutShort", {"{dir}/x.json"}, "x.json", "{\"traceEvents\": [{\"ph\": \"X\"", 125,
                    "timeline: {dir}/x.json is not JSON (at byte 28)"},
        RefusedCase{"Empty", {"{dir}/x.json"}, "x.json", "", 125, "timeline: {dir}/x.json is not JSON (at byte 1)"},
        RefusedCase{"NotATrace", {"{dir}/x.json"}, "x.json", "{\"a\": 1}", 125,
                    "timeline: {dir}/x.json is not a trace: it has no traceEvents"},
        RefusedCase{"EventsNotAList", {"{dir}/x.json"}, "x.json", "{\"traceEvents\": 3}", 125,
                    "timeline: {dir}/x.json is not a trace: it has no traceEvents"},
        RefusedCase{"NoTrace", {}, "", "", 2, "timeline: render needs a trace"},
        RefusedCase{"TwoTraces", {"{dir}/a.json", "{dir}/b.json"}, "", "", 2, "timeline: render reads one trace"},
        RefusedCase{"Timeout", {"--timeout", "1", "{dir}/x.json"}, "x.json", "[]", 2,
                    "timeline: unknown option of render: --timeout"},
        RefusedCase{"OutputWithoutPrefix", {"{dir}/x.json", "-o"}, "x.json", "[]", 2, "timeline: render reads one trace"}),
    [](const auto &info) { return info.param.name; });

// --- a saved trace drawn again

struct RedrawCase {
    std::string name;
    std::vector<std::string> run; // timeline's arguments before the fixture's
    std::vector<std::string> fixture;
};

void PrintTo(const RedrawCase &c, std::ostream *os) { *os << c.name; }

class Redraw : public testing::TestWithParam<RedrawCase> {};

// Runs timeline on the fixture with --text into {dir}/run, and returns its standard error.
std::string traced(const RedrawCase &c, const TempDir &dir) {
    std::vector<std::string> args = c.run;
    // The case's own options are already in front and the fixture's arguments follow its path,
    // giving for example: --timeout 1 --text --quiet -o {dir}/run timeline_fixture deadlock.
    args.insert(args.end(), {"--text", "--quiet", "-o", dir / "run", bin("timeline_fixture")});
    args.insert(args.end(), c.fixture.begin(), c.fixture.end());
    const ProgramRun run = run_program(bin("timeline"), {.args = args, .limit = std::chrono::seconds(120)});
    // The exit status is left unchecked here; the caller goes by whether run.json was written.
    EXPECT_FALSE(run.timed_out);
    return run.err;
}

TEST_P(Redraw, DrawsWhatTheRunDrew) {
    TempDir dir;
    const std::string run_err = traced(GetParam(), dir);
    ASSERT_TRUE(fs::exists(dir / "run.json")) << run_err;
    // By default render writes beside its trace, so the copy gets a directory of its own and the
    // run's SVG and page stay intact for the comparison.
    fs::create_directory(dir / "again");
    fs::copy_file(dir / "run.json", dir / "again/saved.json");

    const ProgramRun render =
        run_program(bin("timeline"), {.args = {"render", "--text", dir / "again/saved.json"}, .limit = std::chrono::seconds(60)});
    ASSERT_FALSE(render.timed_out);
    EXPECT_EQ(render.status, 0) << render.err;
    // The run said the trace's notices first, then drew; render draws only.
    const std::string wrote = filled("timeline: wrote {dir}/again/saved.svg and {dir}/again/saved.html\n", dir);
    // This has to stop the test on failure, because the subtraction below relies on the text being
    // at least as long as `wrote`.
    ASSERT_TRUE(render.err.ends_with(wrote)) << render.err;
    const std::string drawing = render.err.substr(0, render.err.size() - wrote.size());
    // An empty drawing would be a suffix of anything, and the next check would then prove nothing.
    EXPECT_FALSE(drawing.empty());
    EXPECT_TRUE(run_err.ends_with(drawing)) << "the run drew:\n" << run_err << "render drew:\n" << drawing;

    EXPECT_TRUE(same(read_file(dir / "again/saved.svg"), read_file(dir / "run.svg"))) << "the SVG";
    EXPECT_TRUE(same(read_file(dir / "again/saved.html"), read_file(dir / "run.html"))) << "the page";
    // The saved trace began as a copy of run.json, so equality here shows that render left its
    // input unchanged.
    EXPECT_TRUE(same(read_file(dir / "again/saved.json"), read_file(dir / "run.json"))) << "the trace, read only";
}

INSTANTIATE_TEST_SUITE_P(
    Render, Redraw,
    testing::Values(RedrawCase{"Condvar", {}, {"condvar"}}, RedrawCase{"Wakes", {}, {"wake"}},
                    RedrawCase{"ReadersAndWriters", {}, {"rwlock"}}, RedrawCase{"HandOverHand", {}, {"handover"}},
                    RedrawCase{"JoinChain", {}, {"chain"}}, RedrawCase{"JoinsCutOff", {"--timeout", "1"}, {"joins"}}, RedrawCase{"Barrier", {}, {"barrier"}},
                    RedrawCase{"TimedWaits", {}, {"timed"}},
                    RedrawCase{"Deadlock", {"--timeout", "1"}, {"deadlock"}}),
    [](const auto &info) { return info.param.name; });

// Where render writes: beside the trace by default, or where -o says, as a run would.
struct PlaceCase {
    std::string name;
    std::vector<std::string> args; // after "render", before the trace {dir}/t/saved.json
    std::set<std::string> written; // besides t/ and t/saved.json
    std::string err;
};

void PrintTo(const PlaceCase &c, std::ostream *os) { *os << c.name; }

class Place : public testing::TestWithParam<PlaceCase> {};

TEST_P(Place, WritesWhereAskedAndSaysSo) {
    const PlaceCase &c = GetParam();
    TempDir dir;
    fs::create_directory(dir / "t");
    const ProgramRun run = run_program(
        bin("timeline"), {.args = {"--quiet", "-o", dir / "t/saved", bin("timeline_fixture"), "many", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    // The run drew both pictures beside the trace; with them gone, any that are found later were
    // written by render.
    fs::remove(dir / "t/saved.svg");
    fs::remove(dir / "t/saved.html");
    std::vector<std::string> args{"render"};
    for (const auto &arg : c.args) {
        args.push_back(filled(arg, dir));
    }
    args.push_back(dir / "t/saved.json");
    const ProgramRun render = run_program(bin("timeline"), {.args = args, .limit = std::chrono::seconds(60)});
    EXPECT_EQ(render.status, 0) << render.err;
    // The whole of standard error is compared: without --text there is no drawing in it, only the
    // line naming the files, and with --quiet nothing.
    EXPECT_EQ(render.err, filled(c.err, dir));
    std::set<std::string> expected = c.written;
    // files() lists directories too, which is why "t" is added here and NewDirectory names "out"
    // among what was written.
    expected.insert({"t", "t/saved.json"});
    EXPECT_EQ(dir.files(), expected);
}

// A prefix ending in .svg still yields both files, x.svg and x.html. One ending in a slash is a
// directory that render creates, and the files in it take the trace's base name, saved.
INSTANTIATE_TEST_SUITE_P(
    Render, Place,
    testing::Values(
        PlaceCase{"BesideTheTrace", {}, {"t/saved.svg", "t/saved.html"},
                  "timeline: wrote {dir}/t/saved.svg and {dir}/t/saved.html\n"},
        PlaceCase{"Prefix", {"-o", "{dir}/x"}, {"x.svg", "x.html"}, "timeline: wrote {dir}/x.svg and {dir}/x.html\n"},
        PlaceCase{"SvgName", {"-o", "{dir}/x.svg"}, {"x.svg", "x.html"}, "timeline: wrote {dir}/x.svg and {dir}/x.html\n"},
        PlaceCase{"NewDirectory", {"-o", "{dir}/out/"}, {"out", "out/saved.svg", "out/saved.html"},
                  "timeline: wrote {dir}/out/saved.svg and {dir}/out/saved.html\n"},
        PlaceCase{"Quiet", {"--quiet"}, {"t/saved.svg", "t/saved.html"}, ""}),
    [](const auto &info) { return info.param.name; });

} // namespace

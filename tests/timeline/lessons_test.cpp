// timeline on the lessons fixture: each run's model, read back from the trace timeline wrote, holds
// what happened and nothing that did not, and the picture and the text view say it. On all CPUs
// and pinned to one.
#include "one_cpu.h"
#include "run_program.h"
#include "trace_json.h"
#include "words.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

using timeline::Kind;
using timeline::Lane;
using timeline::MarkKind;
using timeline::Run;
using timeline::Span;

namespace {

std::string bin(const std::string &name) { return std::string(PROGRAM_DIR) + "/" + name; }

// A file that cannot be opened gives an empty string, not an error. A missing picture then fails
// the text checks, while a missing trace makes the JSON parser throw.
std::string read_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Holds all that one run left behind, by value, so a lesson's check can run after the run's
// directory has been deleted.
struct Traced {
    ProgramRun run;
    Run model;
    std::string svg;
    std::string page;
};

// Runs the fixture in one mode under timeline and reads back the three files written under
// `prefix`. The order of arguments matters: `options` are for timeline and come before the
// program's path, while the mode comes after it and so reaches the fixture as its first argument.
// The process id in the directory's name keeps test processes that run side by side apart.
Traced run_traced(const std::string &mode, const std::vector<std::string> &options = {}) {
    const auto dir = std::filesystem::temp_directory_path() / ("lessons_" + std::to_string(getpid()) + "_" + mode);
    std::filesystem::create_directories(dir);
    const std::string prefix = (dir / "trace").string();
    RunOptions run_options;
    run_options.args = {"-q", "--text", "-o", prefix};
    run_options.args.insert(run_options.args.end(), options.begin(), options.end());
    run_options.args.push_back(bin("lessons_fixture"));
    run_options.args.push_back(mode);
    Traced traced;
    traced.run = run_program(bin("timeline"), run_options);
    // An EXPECT, since the ASSERT macros return without a value and cannot be used in a function
    // that returns one.
    EXPECT_FALSE(traced.run.timed_out) << mode << " hung";
    traced.model = timeline::read_trace(nlohmann::json::parse(read_file(prefix + ".json")));
    traced.svg = read_file(prefix + ".svg");
    traced.page = read_file(prefix + ".html");
    std::filesystem::remove_all(dir);
    return traced;
}

// Gives the first lane of that name, or null. The pointer leads into `run.lanes`, so it holds only
// while that vector lives unchanged.
const Lane *lane_named(const Run &run, const std::string &name) {
    const auto found = std::find_if(run.lanes.begin(), run.lanes.end(), [&](const Lane &l) { return l.name == name; });
    return found == run.lanes.end() ? nullptr : &*found;
}

// Turns a lane's pointer back into the index by which cycles, holders and `crashed` refer to
// lanes. `lane` must be an element of this same run's `lanes`, and not null: the subtraction means
// nothing for a copy.
std::size_t index_of(const Run &run, const Lane *lane) { return static_cast<std::size_t>(lane - run.lanes.data()); }

// Keeps the order of `lane.spans`, so the checks can tell a first join from a second by position.
// The pointers lead into the lane and must not outlive it.
std::vector<const Span *> spans_of(const Lane &lane, Kind kind) {
    std::vector<const Span *> result;
    for (const Span &s : lane.spans) {
        if (s.kind == kind) {
            result.push_back(&s);
        }
    }
    return result;
}

bool says(const std::string &text, const std::string &words) { return text.find(words) != std::string::npos; }

// The checks of one mode: what the model must hold, and what the views must say of it. A mode
// that a sanitizer changes is left out of a sanitizer's build: it catches a crash itself, and
// its work at the process's end lets threads run that would not have.
struct Lesson {
    // Serves both as the fixture's argument and as part of the test's name, so it may hold only
    // letters, digits and underscores.
    std::string mode;
    std::vector<std::string> options;
    // Returns nothing, so that ASSERT and GTEST_SKIP can be used inside. They leave only the check
    // itself, which is the last thing the test does.
    std::function<void(const Traced &)> check;
    bool changed_by_a_sanitizer = false;
};

#ifdef SANITIZED_BUILD
// A constant and not an #ifdef around the skip, so that the skip is compiled in both kinds of
// build.
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// GoogleTest finds this by its name and argument type. Without it, a failed test's parameter would
// be printed as raw bytes.
void PrintTo(const Lesson &lesson, std::ostream *os) { *os << lesson.mode; }

enum class Cpus { all, one };

const std::vector<Lesson> lessons = {
    {"join_ended", {}, [](const Traced &t) {
         const Lane *main = lane_named(t.model, "main");
         ASSERT_NE(main, nullptr);
         // The fixture joins quick first and slow second, so joins[0] is quick's and joins[1] is
         // slow's.
         const auto joins = spans_of(*main, Kind::join_wait);
         ASSERT_EQ(joins.size(), 2U);
         // quick had ended before its join began: the join returned at once, and nothing woke it.
         EXPECT_TRUE(joins[0]->had_ended);
         EXPECT_FALSE(joins[0]->woken_by.has_value());
         EXPECT_TRUE(says(t.svg, "quick had ended already")) << "the join of quick";
         // slow was still pausing: its end woke the join.
         EXPECT_FALSE(joins[1]->had_ended);
         ASSERT_TRUE(joins[1]->woken_by.has_value());
         // `woken_by` is an index into the run's links, and `at` throws if it lies outside them.
         const auto &link = t.model.links.at(*joins[1]->woken_by);
         EXPECT_EQ(link.by, timeline::LinkBy::end);
         EXPECT_EQ(t.model.lanes[link.from_lane].name, "slow");
         EXPECT_EQ(t.model.links.size(), 1U) << "an arrow that no wait proves";
     }},
    {"lost_signal", {}, [](const Traced &t) {
         const Lane *main = lane_named(t.model, "main");
         ASSERT_NE(main, nullptr);
         const auto signal = std::find_if(main->wakes.begin(), main->wakes.end(),
                                          [](const timeline::Mark &m) { return m.kind == MarkKind::signal; });
         ASSERT_NE(signal, main->wakes.end()) << "the signal is in the model";
         EXPECT_TRUE(signal->nobody_waiting);
         EXPECT_TRUE(signal->woke.empty());
         ASSERT_NE(t.model.object_of(signal->object), nullptr);
         EXPECT_EQ(t.model.object_of(signal->object)->name, "ready_cv");
         // The same words must stand in the picture and in the text view, which is read from the
         // run's standard error.
         for (const std::string *view : {&t.svg, &t.run.err}) {
             EXPECT_TRUE(says(*view, "signalled ready_cv: nobody was waiting")) << *view;
         }
         const Lane *waiter = lane_named(t.model, "waiter");
         ASSERT_NE(waiter, nullptr);
         const auto waits = spans_of(*waiter, Kind::condition_wait);
         ASSERT_EQ(waits.size(), 1U);
         EXPECT_EQ(waits[0]->outcome, timeline::Outcome::timed_out);
         EXPECT_TRUE(says(t.svg, "timed out")) << "the wait's hover";
         EXPECT_TRUE(says(t.run.err, "timed out")) << t.run.err;
     }},
    {"relock", {"--timeout", "1"}, [](const Traced &t) {
         // This mode never ends by itself: main joins a thread that waits for ever. The one-second
         // timeout is what ends the run.
         const Lane *relocker = lane_named(t.model, "relocker");
         ASSERT_NE(relocker, nullptr);
         const std::size_t self = index_of(t.model, relocker);
         // A thread waiting for itself is a cycle of one step, whose waiting lane and awaited lane
         // are the same. If relocker is lane 1, the step reads lane 1, on 1.
         ASSERT_EQ(t.model.cycles.size(), 1U);
         ASSERT_EQ(t.model.cycles[0].size(), 1U);
         EXPECT_EQ(t.model.cycles[0][0].lane, self);
         EXPECT_EQ(t.model.cycles[0][0].on, self);
         const auto waits = spans_of(*relocker, Kind::lock_wait);
         // The fixture locks twice, but the first lock is free, so only the second may show as a
         // wait.
         ASSERT_EQ(waits.size(), 1U);
         EXPECT_EQ(waits[0]->holders, std::vector<std::size_t>{self});
         EXPECT_TRUE(says(t.svg, "self_lock, held by relocker"));
         const auto sentences = timeline::deadlock_sentences(t.model);
         ASSERT_EQ(sentences.size(), 1U);
         EXPECT_TRUE(says(sentences[0], "relocker waits for self_lock")) << sentences[0];
         EXPECT_TRUE(says(t.svg, sentences[0]));
         EXPECT_TRUE(says(t.run.err, "deadlock: relocker")) << t.run.err;
     }},
    {"never_ran", {}, [](const Traced &t) {
         // 77 is the fixture's own status for a machine that refuses it the real-time class. The
         // idlers might then have run, so nothing below could be expected.
         if (t.run.status == 77) {
             GTEST_SKIP() << "this machine does not let the fixture take a real-time scheduling class";
         }
         for (const std::string name : {"idler 0", "idler 1", "idler 2"}) {
             const Lane *idler = lane_named(t.model, name);
             ASSERT_NE(idler, nullptr) << name;
             EXPECT_FALSE(idler->ran) << name;
             EXPECT_TRUE(idler->created.has_value()) << name;
             EXPECT_TRUE(spans_of(*idler, Kind::thread).empty()) << name;
         }
         EXPECT_TRUE(says(t.svg, "never ran"));
         EXPECT_TRUE(says(t.page, "never ran"));
         EXPECT_TRUE(says(t.run.err, "never ran")) << t.run.err;
     }, true},
    {"read_under_lock", {}, [](const Traced &t) {
         const Lane *reader = lane_named(t.model, "reader");
         ASSERT_NE(reader, nullptr);
         const auto held = spans_of(*reader, Kind::read_held);
         ASSERT_EQ(held.size(), 1U);
         // Blocked in the read for 300 ms of the hold's time: drawn off the CPU, not as running.
         const auto off = spans_of(*reader, Kind::off_cpu);
         ASSERT_FALSE(off.empty()) << "the blocked read under the read lock shows as running";
         double inside = 0;
         for (const Span *s : off) {
             // Adds the part of each off-CPU span that lies within the hold: the earlier end less
             // the later start, or 0 where they do not meet. With a hold from 0.001 to 0.302, a
             // span from 0.002 to 0.300 adds 0.298, and one from 0.4 to 0.5 gives -0.098 and adds
             // nothing.
             inside += std::max(0.0, std::min(s->end, held[0]->end) - std::max(s->start, held[0]->start));
         }
         // In seconds. The fixture blocks for at least 0.3, and the margin leaves room for
         // stretches that are found a little short at their edges.
         EXPECT_GT(inside, 0.2);
     }},
    {"asleep_at_end", {}, [](const Traced &t) {
         for (int i = 0; i < 4; ++i) {
             const Lane *sleeper = lane_named(t.model, "sleeper " + std::to_string(i));
             ASSERT_NE(sleeper, nullptr);
             const auto sleeps = spans_of(*sleeper, Kind::sleep);
             ASSERT_EQ(sleeps.size(), 1U);
             // The sleep lasts a minute and main returns long before, so the process's end cuts it
             // off.
             EXPECT_TRUE(sleeps[0]->unfinished);
         }
         const auto sentences = timeline::ending_sentences(t.model);
         // One sentence must hold all three phrases, with the four sleepers gathered into a single
         // range.
         const bool said = std::any_of(sentences.begin(), sentences.end(), [](const std::string &s) {
             return says(s, "sleeper 0-3") && says(s, "asleep") && says(s, "main returned");
         });
         EXPECT_TRUE(said) << (sentences.empty() ? "no sentence" : sentences[0]);
         for (const std::string &s : sentences) {
             EXPECT_TRUE(says(t.svg, s)) << s;
         }
     }},
    {"names", {}, [](const Traced &t) {
         std::vector<std::string> names;
         for (const auto &object : t.model.objects) {
             names.push_back(object.name);
         }
         // Each diner i locks fork_mutex[i] and slots[i].guard, and `counter` locks
         // slots[3].guard. The +8 is the guard's offset in Slot, after a `long` of eight bytes.
         for (const std::string expected :
              {"fork_mutex[0]", "fork_mutex[1]", "fork_mutex[2]", "slots[0]+8", "slots[1]+8", "slots[2]+8", "slots[3]+8"}) {
             EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
         }
         for (const std::string thread : {"diner 0", "diner 1", "diner 2", "counter"}) {
             EXPECT_NE(lane_named(t.model, thread), nullptr) << thread;
         }
         // The thread that runs the lambda has no fixed name to expect here, so it is only
         // required not to be called by its number.
         for (const Lane &lane : t.model.lanes) {
             EXPECT_FALSE(lane.name.starts_with("thread ")) << "a std::thread named by its order: " << lane.name;
         }
     }},
    {"forks", {}, [](const Traced &t) {
         const Lane *main = lane_named(t.model, "main");
         ASSERT_NE(main, nullptr);
         const auto fork = std::find_if(main->others.begin(), main->others.end(),
                                        [](const timeline::Mark &m) { return m.kind == MarkKind::fork; });
         ASSERT_NE(fork, main->others.end());
         EXPECT_GT(fork->count, 0U);
         const bool noticed = std::any_of(t.model.notices.begin(), t.model.notices.end(),
                                          [](const std::string &n) { return says(n, "forked") && says(n, "not traced"); });
         EXPECT_TRUE(noticed);
         // The notice's time is written in ASCII in the terminal: no '?' for the micro sign.
         EXPECT_TRUE(says(t.run.err, "forked")) << t.run.err;
         EXPECT_FALSE(says(t.run.err, "?s")) << t.run.err;
     }},
    {"crash", {}, [](const Traced &t) {
         // The shell's convention for death by a signal: 128 plus the signal's number, here 11 for
         // SIGSEGV, so 139.
         EXPECT_EQ(t.run.status, 128 + 11);
         const Lane *crasher = lane_named(t.model, "crasher");
         ASSERT_NE(crasher, nullptr);
         ASSERT_TRUE(t.model.crashed.has_value());
         EXPECT_EQ(*t.model.crashed, index_of(t.model, crasher));
         const auto sentences = timeline::ending_sentences(t.model);
         const bool said = std::any_of(sentences.begin(), sentences.end(),
                                       [](const std::string &s) { return says(s, "crasher") && says(s, "SIGSEGV"); });
         EXPECT_TRUE(said);
         EXPECT_TRUE(says(t.svg, "crasher"));
     }, true},
};

// Pins before the test's body and lets go after it, so that timeline and the fixture, started in
// the body, run while the pin is held. GoogleTest makes a new object for each test, so no pin
// carries over from one to the next.
class Lessons : public testing::TestWithParam<std::tuple<Lesson, Cpus>> {
  protected:
    void SetUp() override {
        if (std::get<1>(GetParam()) == Cpus::one) {
            pinned_ = std::make_unique<OnOneCpu>();
        }
    }
    void TearDown() override { pinned_.reset(); }

  private:
    // Null when the test runs on all CPUs; resetting it then does nothing.
    std::unique_ptr<OnOneCpu> pinned_;
};

TEST_P(Lessons, TheModelHoldsWhatHappenedAndTheViewsSayIt) {
    const Lesson &lesson = std::get<0>(GetParam());
    // Skips before the program is run, since the run itself would differ and not only its checks.
    if (sanitized && lesson.changed_by_a_sanitizer) {
        GTEST_SKIP() << "a sanitizer changes what " << lesson.mode << " does";
    }
    const Traced traced = run_traced(lesson.mode, lesson.options);
    lesson.check(traced);
}

// Pairs each of the nine lessons with both CPU settings, which makes eighteen tests.
INSTANTIATE_TEST_SUITE_P(Fixture, Lessons, testing::Combine(testing::ValuesIn(lessons), testing::Values(Cpus::all, Cpus::one)),
                         [](const auto &info) {
                             // The suffix keeps the names unique, as GoogleTest requires: relock
                             // gives relock_all_cpus and relock_one_cpu.
                             return std::get<0>(info.param).mode + (std::get<1>(info.param) == Cpus::one ? "_one_cpu" : "_all_cpus");
                         });

} // namespace

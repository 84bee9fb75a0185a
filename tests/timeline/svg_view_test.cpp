// The SVG picture of runs built by hand: a join of a thread that had ended says so and has no
// arrow; every wake-up is marked, a lost one in its own colour with its words; a thread that never
// ran is a dotted line with its origin; the heading says what the end cut off, groups the threads
// that wait alike and states a deadlock of one thread; a wait that timed out says so.
#include "example_runs.h"
#include "render.h"
#include "svg_document.h"
#include "vocabulary.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace timeline::testing {

namespace {

std::string lane(int index) { return "(//s:g[@class='lane'])[" + std::to_string(index + 1) + "]"; }

std::string heading(const SvgDocument &doc) {
    std::string all;
    for (const std::string &line : doc.texts("//s:g[@class='heading']/s:text[@class='waiting']")) {
        all += line + "\n";
    }
    return all;
}

// glob_join_all: child 0's end returns main's first join; the nine joins after it find their
// threads ended. One arrow, and the words say why there are no more.
TEST(SvgView, AJoinOfAThreadThatHadEndedSaysSoAndHasNoArrow) {
    const SvgDocument doc(render_svg(glob_join_all()));
    ASSERT_TRUE(doc.well_formed());
    EXPECT_EQ(doc.nodes("//s:g[@class='links']/s:g").size(), 1u);
    const auto titles = doc.texts(lane(0) + "/s:rect[contains(@class, 'join-wait')]/s:title");
    ASSERT_EQ(titles.size(), 1u) << "the ten joins touch at this scale: one block";
    EXPECT_NE(titles[0].find("child 1-9 had each ended already"), std::string::npos) << titles[0];
    EXPECT_EQ(doc.texts(lane(0) + "/s:text[@class='span-label']"), std::vector<std::string>{"join child 0 … child 9"});

    // Alone and long enough for its label, a join of an ended thread says so on its bar and in its hover.
    RunBuilder b;
    const std::size_t main = b.lane("main", 0, 0.01);
    b.lane("child 1", 0.0001, 0.0005);
    Span &join = b.span(main, Kind::join_wait, 0.001, 0.009);
    join.thread = 1;
    join.had_ended = true;
    const SvgDocument alone(render_svg(b.run));
    EXPECT_EQ(alone.texts(lane(0) + "/s:text[@class='span-label']"), std::vector<std::string>{"child 1 had ended already"});
    EXPECT_TRUE(alone.nodes("//s:g[@class='links']").empty());
    EXPECT_EQ(alone.nodes(lane(0) + "/s:rect/s:title[contains(., 'join wait: child 1 had ended already')]").size(), 1u);
}

// Every wake-up has a mark in its thread's lane; one that found nobody waiting is drawn in the
// lost colour, says so, and has a legend entry; one that woke a thread names the wait it ended.
TEST(SvgView, MarksEveryWakeUpAndALostOneInItsOwnColour) {
    const SvgDocument lost(render_svg(lost_signal()));
    ASSERT_TRUE(lost.well_formed());
    const auto marks = lost.nodes(lane(0) + "/s:polygon[contains(@class, 'wake')]");
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(SvgDocument::attribute(marks[0], "class"), "wake signal lost");
    EXPECT_EQ(SvgDocument::attribute(marks[0], "fill"), lost_wake_colour);
    EXPECT_EQ(lost.texts(lane(0) + "/s:polygon[contains(@class, 'wake')]/s:title"),
              std::vector<std::string>{"main 0.029900 s: signalled ready_cv: nobody was waiting"});
    const auto legend = lost.texts("//s:g[@class='legend']/s:text");
    EXPECT_NE(std::find(legend.begin(), legend.end(), drawn::lost_wake), legend.end());
    const auto picture = drawn(render_svg(lost_signal()), "lost_signal");
    ASSERT_TRUE(picture.has_value());
    EXPECT_GE(picture->count(lost_wake_colour), 20u) << "the lost wake-up does not show";

    // A post that found nobody waiting is kept in the semaphore's count: marked, but not lost.
    timeline::Run posted = semaphores();
    Mark &unwaited = posted.lanes[1].wakes[0];
    unwaited.woke.clear();
    unwaited.nobody_waiting = true;
    const SvgDocument kept(render_svg(posted));
    const auto posts = kept.nodes(lane(1) + "/s:polygon[contains(@class, 'wake')]");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(SvgDocument::attribute(posts[0], "class"), "wake post");
    EXPECT_NE(SvgDocument::attribute(posts[0], "fill"), lost_wake_colour);

    const SvgDocument found(render_svg(semaphores()));
    const auto post = found.nodes(lane(1) + "/s:polygon[@class='wake post']");
    ASSERT_EQ(post.size(), 1u);
    EXPECT_EQ(SvgDocument::attribute(post[0], "fill"), style(MarkKind::post).colour);
    EXPECT_EQ(found.texts(lane(1) + "/s:polygon[contains(@class, 'wake')]/s:title"),
              std::vector<std::string>{"writer 0.999900 s: post to all_completed, woke main's semaphore wait"});
    const auto plain_legend = found.texts("//s:g[@class='legend']/s:text");
    EXPECT_EQ(std::find(plain_legend.begin(), plain_legend.end(), drawn::lost_wake), plain_legend.end());
}

// Threads created that never ran: a dotted line from their creation to the end, with their
// origin; the heading says what the end cut off.
TEST(SvgView, AThreadThatNeverRanIsMarkedAndTheHeadingSaysWhatTheEndCutOff) {
    const SvgDocument doc(render_svg(cut_short()));
    ASSERT_TRUE(doc.well_formed());
    for (int i = 6; i <= 10; ++i) {
        SCOPED_TRACE(i);
        const auto line = doc.nodes(lane(i) + "/s:g[@class='never-ran']/s:line");
        ASSERT_EQ(line.size(), 1u);
        EXPECT_EQ(SvgDocument::attribute(line[0], "stroke-dasharray"), "1.5,3");
        EXPECT_GT(SvgDocument::number(line[0], "x2") - SvgDocument::number(line[0], "x1"), 300);
    }
    EXPECT_EQ(doc.texts(lane(6) + "/s:g[@class='never-ran']/s:title"),
              std::vector<std::string>{"child 5: created at 0.000450 s by main; never ran before the process ended"});
    EXPECT_TRUE(doc.nodes(lane(5) + "/s:g[@class='never-ran']").empty());
    EXPECT_EQ(heading(doc), "child 1-4 were still asleep when main returned; child 5-9 never ran\n");
    const auto legend = doc.texts("//s:g[@class='legend']/s:text");
    EXPECT_NE(std::find(legend.begin(), legend.end(), drawn::never_ran), legend.end());
}

// The heading's sentences, by run: alike waits grouped, a deadlock of one thread, a crash.
TEST(SvgView, HeadingGroupsAlikeWaitsAndStatesADeadlockOfOne) {
    struct Case {
        const char *name;
        timeline::Run run;
        std::string heading;
    };
    timeline::Run crashed = lost_signal();
    crashed.crashed = 1;
    crashed.lanes[1].others.push_back(Mark{MarkKind::crash, 0.5, "SIGSEGV", std::nullopt, {}, false, 0, false});
    crashed.blocked.pop_back();
    crashed.lanes[1].spans.back().unfinished = false;
    const std::vector<Case> cases = {
        {"glob_locked", glob_locked(),
         "still waiting at the end: child 1-9 wait for mutex, held by child 0\nchild 0 was still asleep when main returned\n"},
        {"relocker", relocker(),
         "deadlock: relocker waits for self_lock, which it already holds\nstill waiting at the end: main waits to join relocker\n"},
        {"crash", crashed, "still waiting at the end: main waits to join worker\nworker crashed (SIGSEGV)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const SvgDocument doc(render_svg(c.run));
        ASSERT_TRUE(doc.well_formed());
        EXPECT_EQ(heading(doc), c.heading);
    }
    const SvgDocument self(render_svg(relocker()));
    EXPECT_EQ(self.nodes(lane(1) + "/s:rect/s:title[contains(., 'relocker: lock wait for self_lock, held by relocker')]").size(), 1u);
    const SvgDocument crash(render_svg(crashed));
    EXPECT_EQ(crash.texts(lane(1) + "/s:g[@class='crash']/s:title"), std::vector<std::string>{"worker crashed at 0.500000 s: SIGSEGV"});
}

TEST(SvgView, AWaitThatTimedOutSaysSoInItsHover) {
    const SvgDocument doc(render_svg(semaphores()));
    ASSERT_TRUE(doc.well_formed());
    const auto titles = doc.texts(lane(0) + "/s:rect[contains(@class, 'semaphore-wait')]/s:title");
    ASSERT_EQ(titles.size(), 2u);
    EXPECT_EQ(titles[0].find("timed out"), std::string::npos) << titles[0];
    EXPECT_TRUE(titles[1].ends_with(", timed out")) << titles[1];
}

// Well-formed, drawn, and every kind of span it holds shows in its colour, with its legend entry.
TEST(SvgView, DrawsTheSuitesShapesVisibly) {
    const std::vector<std::pair<const char *, timeline::Run>> runs = {
        {"glob_join_all", glob_join_all()}, {"glob_locked", glob_locked()}, {"cut_short", cut_short()},
        {"lost_signal", lost_signal()},     {"relocker", relocker()},       {"semaphores", semaphores()}};
    for (const auto &[name, run] : runs) {
        SCOPED_TRACE(name);
        const std::string svg = render_svg(run);
        const SvgDocument doc(svg);
        ASSERT_TRUE(doc.well_formed());
        const auto picture = drawn(svg, name);
        ASSERT_TRUE(picture.has_value());
        const auto top = static_cast<std::uint32_t>(SvgDocument::number(doc.nodes("//s:g[@class='stripes']/s:rect").at(0), "y"));
        for (const KindStyle &k : kind_styles) {
            if (!run.has(k.kind) || k.kind == Kind::thread) {
                continue;
            }
            EXPECT_GE(picture->count(k.colour, top), 10u) << k.name;
            EXPECT_FALSE(doc.nodes("//s:g[@class='legend']/s:rect[@fill='" + std::string(k.colour) + "']").empty()) << k.name;
        }
    }
}

// Names and lines come from the traced program, as any bytes: the words made from them stay
// well-formed XML, made readable as the other texts are.
TEST(SvgView, NamesFromTheProgramStayWellFormedInEveryWord) {
    RunBuilder b("build/bin/<evil> & \"co\"");
    const std::size_t main = b.lane("<b>&amp;\x01\xFF", 0, 1, true);
    const std::size_t other = b.never_ran("]]> x", 0.2, main);
    const std::size_t lock = b.object(ObjectKind::mutex, "m\x1b[1m");
    b.wake(main, MarkKind::post, 0.1, b.object(ObjectKind::semaphore, "s<1>")).nobody_waiting = true;
    Span &wait = b.span(main, Kind::lock_wait, 0.3, 1, lock);
    wait.unfinished = true;
    wait.holders = {main};
    b.run.cycles.push_back({CycleStep{main, b.last_span(main), main}});
    b.output(main, 0.5, "line\nwith a newline");
    const std::string svg = render_svg(b.run);
    const SvgDocument doc(svg);
    ASSERT_TRUE(doc.well_formed()) << svg;
    EXPECT_EQ(doc.texts(lane(0) + "/s:polygon[contains(@class, 'wake')]/s:title"),
              std::vector<std::string>{"<b>&amp;␁\uFFFD 0.100000 s: posted to s<1>: nobody was waiting; the semaphore keeps the post"});
    EXPECT_EQ(heading(doc), "deadlock: <b>&amp;␁\uFFFD waits for m␛[1m, which it already holds\n]]> x never ran\n");
    EXPECT_EQ(doc.texts(lane(0) + "/s:g[@class='output']/s:title"), std::vector<std::string>{"0.500000 s  line␊with a newline"});
    EXPECT_EQ(doc.texts(lane(static_cast<int>(other)) + "/s:g[@class='never-ran']/s:title"),
              std::vector<std::string>{"]]> x: created at 0.200000 s by <b>&amp;␁\uFFFD; never ran before the process ended"});
}

} // namespace
} // namespace timeline::testing

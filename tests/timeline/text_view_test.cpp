// The terminal drawing of runs built by hand: the heading's sentences, wake-ups and lost ones in
// the rows and listed under them, threads that never ran, timed-out waits, and plain ASCII that
// writes µs as "us".
#include "example_runs.h"
#include "render.h"
#include "vocabulary.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace timeline::testing {
namespace {

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t to = text.find('\n', from);
        lines.push_back(text.substr(from, to - from));
        from = to == std::string::npos ? text.size() : to + 1;
    }
    return lines;
}

// The bar of the thread named `name`, without its name and ends.
std::string bar_of(const std::string &text, const std::string &name) {
    for (const std::string &line : lines_of(text)) {
        const auto bar = line.find(" |");
        if (bar != std::string::npos && line.substr(0, bar).find_last_not_of(' ') + 1 == name.size() && line.starts_with(name)) {
            return line.substr(bar + 2, line.size() - bar - 3);
        }
    }
    return "";
}

bool has_line(const std::string &text, const std::string &line) {
    const auto all = lines_of(text);
    return std::find(all.begin(), all.end(), line) != all.end();
}

TEST(TextView, StatesTheHeadingsSentences) {
    struct Case {
        const char *name;
        timeline::Run run;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"glob_locked", glob_locked(),
         {"still waiting at the end:", "  child 1-9 wait for mutex, held by child 0", "child 0 was still asleep when main returned"}},
        {"cut short", cut_short(), {"child 1-4 were still asleep when main returned", "child 5-9 never ran"}},
        {"relocker", relocker(), {"deadlock: relocker waits for self_lock, which it already holds", "  main waits to join relocker"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = render_text(c.run, 100);
        for (const std::string &line : c.lines) {
            EXPECT_TRUE(has_line(text, line)) << line << "\n" << text;
        }
    }
}

// A lost wake-up shows in its column over the wait it came before, and is listed under the
// drawing; a wake-up that woke a thread shows as the wake's character.
TEST(TextView, DrawsWakeUpsAndListsTheLostOnes) {
    const std::string lost = render_text(lost_signal(), 100);
    const std::string main = bar_of(lost, "main");
    ASSERT_FALSE(main.empty()) << lost;
    EXPECT_EQ(main[static_cast<std::size_t>(0.0299 * static_cast<double>(main.size()))], drawn::lost_wake_glyph) << lost;
    EXPECT_EQ(std::count(main.begin(), main.end(), drawn::lost_wake_glyph), 1) << lost;
    EXPECT_TRUE(has_line(lost, "lost wake-ups (nobody was waiting):")) << lost;
    EXPECT_TRUE(has_line(lost, "  main at 0.029900 s: signalled ready_cv: nobody was waiting")) << lost;
    EXPECT_NE(lost.find(std::string(1, drawn::lost_wake_glyph) + " " + drawn::lost_wake), std::string::npos) << lost;

    const std::string found = render_text(semaphores(), 100);
    const std::string writer = bar_of(found, "writer");
    EXPECT_EQ(std::count(writer.begin(), writer.end(), style(MarkKind::post).glyph), 1) << found;
    EXPECT_EQ(found.find("lost wake-ups"), std::string::npos) << found;
}

TEST(TextView, DrawsAThreadThatNeverRanFromItsCreation) {
    const std::string text = render_text(cut_short(), 100);
    const std::string never = bar_of(text, "child 5");
    ASSERT_FALSE(never.empty()) << text;
    // Created at 0.45 ms of the run's 1 ms: blank before, dotted after.
    const auto first = never.find(drawn::never_ran_glyph);
    EXPECT_NEAR(static_cast<double>(first), 0.45 * static_cast<double>(never.size()), 1.5) << text;
    EXPECT_EQ(never.find_first_not_of(' '), first) << text;
    EXPECT_EQ(never.find_first_not_of(drawn::never_ran_glyph, first), std::string::npos) << text;
    EXPECT_EQ(bar_of(text, "child 1").find(drawn::never_ran_glyph), std::string::npos) << text;
    EXPECT_NE(text.find(std::string(1, drawn::never_ran_glyph) + " " + drawn::never_ran), std::string::npos) << text;
}

TEST(TextView, SaysWhichWaitsTimedOutAndWritesMicrosecondsInAscii) {
    const std::string text = render_text(semaphores(), 100);
    EXPECT_TRUE(has_line(text, "  main: S all_completed, all_completed, timed out")) << text;
    EXPECT_TRUE(has_line(text, "the clock stepped back by 12 us once; the spans around it are kept in order")) << text;
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return c == '\n' || (c >= 0x20 && c < 0x7f); })) << text;
    EXPECT_EQ(text.find('?'), std::string::npos) << text;
}

// A join of a thread that had ended says so in the list of what the waits were for.
TEST(TextView, AJoinOfAThreadThatHadEndedSaysSo) {
    const std::string text = render_text(glob_join_all(), 200);
    EXPECT_NE(text.find("  main: J join child 0, child 1 had ended already, child 2 had ended already"), std::string::npos) << text;
}

} // namespace
} // namespace timeline::testing

// The page's inlined model, for runs built by hand: the kinds' and marks' tables from the
// vocabulary (and no kind's name or colour typed again in the page's own script and style), the
// labels the bars show, the same links as the SVG's arrows, wake-ups with their words, threads
// that never ran, and the heading's sentences.
#include "example_runs.h"
#include "render.h"
#include "vocabulary.h"
#include "words.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <gtest/gtest.h>

using nlohmann::json;

namespace timeline::testing {
namespace {

const std::string model_open = "<script type=\"application/json\" id=\"model\">";

json model_of(const std::string &page) {
    const auto from = page.find(model_open);
    if (from == std::string::npos) {
        return json();
    }
    const auto to = page.find("</script>", from);
    return json::parse(page.substr(from + model_open.size(), to - from - model_open.size()));
}

// The page without its model: its own markup, style and script.
std::string page_itself(const std::string &page) {
    const auto from = page.find(model_open);
    const auto to = page.find("</script>", from);
    return page.substr(0, from) + page.substr(to);
}

std::string text(const json &model, const json &index) {
    return index.get<int>() < 0 ? "" : model["strings"][index.get<std::size_t>()].get<std::string>();
}

TEST(PageModel, TakesEveryKindAndMarkFromTheVocabulary) {
    const std::string page = render_page(lost_signal());
    const json model = model_of(page);
    ASSERT_TRUE(model.is_object());
    ASSERT_EQ(model["kinds"].size(), kind_styles.size());
    for (std::size_t i = 0; i < kind_styles.size(); ++i) {
        EXPECT_EQ(model["kinds"][i]["name"], kind_styles[i].name);
        EXPECT_EQ(model["kinds"][i]["colour"], kind_styles[i].colour);
        EXPECT_EQ(model["kinds"][i]["legend"], kind_styles[i].legend);
    }
    ASSERT_EQ(model["marks"].size(), mark_styles.size());
    for (std::size_t i = 0; i < mark_styles.size(); ++i) {
        EXPECT_EQ(model["marks"][i]["name"], mark_styles[i].name);
        EXPECT_EQ(model["marks"][i]["colour"], mark_styles[i].colour);
    }
    EXPECT_EQ(model["drawn"]["lost_colour"], lost_wake_colour);
    EXPECT_EQ(model["drawn"]["wake_colour"], wake_colour);
    EXPECT_NE(model["drawn"]["unfinished"].get<std::string>().find("still in that state when the process ended"), std::string::npos);

    // Nothing of the tables is typed again in the page itself: no colour, and no script that
    // tells a kind or a mark by its name.
    const std::string itself = page_itself(page);
    const auto compared = [&itself](const std::string &name) {
        return itself.find("=== \"" + name + "\"") != std::string::npos || itself.find("!== \"" + name + "\"") != std::string::npos ||
               itself.find("\"" + name + "\":") != std::string::npos;
    };
    for (const KindStyle &k : kind_styles) {
        EXPECT_FALSE(compared(k.name)) << k.name;
        EXPECT_EQ(itself.find(k.colour), std::string::npos) << k.name << " " << k.colour;
    }
    for (const MarkStyle &m : mark_styles) {
        EXPECT_FALSE(compared(m.name)) << m.name;
    }
    for (const char *colour : {lost_wake_colour, wake_colour}) {
        EXPECT_EQ(itself.find(colour), std::string::npos) << colour;
    }
}

// The bars' labels are the words' labels, and the arrows are the SVG's: the model's links, each
// with its words; glob_join_all and glob_join_last differ in both.
TEST(PageModel, CarriesTheLabelsAndTheLinksThatTheSvgDraws) {
    struct Case {
        const char *name;
        timeline::Run run;
        std::vector<std::string> labels; // main's waits' labels
        std::vector<std::string> links;
    };
    const std::vector<Case> cases = {
        {"glob_join_all", glob_join_all(),
         {"join child 0", "child 1 had ended already", "child 2 had ended already", "child 3 had ended already",
          "child 4 had ended already", "child 5 had ended already", "child 6 had ended already", "child 7 had ended already",
          "child 8 had ended already", "child 9 had ended already"},
         {"end of child 0 woke main's join wait"}},
        {"glob_join_last", glob_join_last(), {"join child 9"}, {"end of child 9 woke main's join wait"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const json model = model_of(render_page(c.run));
        ASSERT_TRUE(model.is_object());
        std::vector<std::string> labels;
        for (const json &span : model["lanes"][0]["spans"]) {
            if (model["kinds"][span[0].get<std::size_t>()]["wait"].get<bool>()) {
                labels.push_back(text(model, span[5]));
            }
        }
        EXPECT_EQ(labels, c.labels);
        std::vector<std::string> links;
        for (const json &link : model["links"]) {
            links.push_back(link[4]);
            EXPECT_EQ(link[0], c.run.links[links.size() - 1].from_lane);
            EXPECT_EQ(link[2], c.run.links[links.size() - 1].to_lane);
        }
        EXPECT_EQ(links, c.links);
        // The join that a link ended points at it.
        const json &first = model["lanes"][0]["spans"][1];
        EXPECT_EQ(first[7], 0);
    }
}

TEST(PageModel, CarriesWakeUpsThreadsThatNeverRanAndTheEndsSentences) {
    const json lost = model_of(render_page(lost_signal()));
    ASSERT_TRUE(lost.is_object());
    const json &wakes = lost["lanes"][0]["wakes"];
    ASSERT_EQ(wakes.size(), 1u);
    EXPECT_EQ(wakes[0][1], static_cast<int>(MarkKind::signal));
    EXPECT_EQ(lost["objects"][wakes[0][2].get<std::size_t>()]["name"], "ready_cv");
    EXPECT_EQ(wakes[0][3], 1);
    EXPECT_EQ(wakes[0][4], "signalled ready_cv: nobody was waiting");
    EXPECT_EQ(lost["blocked"], json({"main waits to join worker", "worker waits on ready_cv"}));

    const json cut = model_of(render_page(cut_short()));
    ASSERT_TRUE(cut.is_object());
    EXPECT_EQ(cut["lanes"][6]["ran"], false);
    EXPECT_EQ(cut["lanes"][5]["ran"], true);
    EXPECT_EQ(cut["lanes"][6]["origin"], "created at 0.000450 s by main; never ran before the process ended");
    EXPECT_DOUBLE_EQ(cut["lanes"][6]["created"].get<double>(), 450);
    EXPECT_EQ(cut["ending"], json({"child 1-4 were still asleep when main returned", "child 5-9 never ran"}));

    const json self = model_of(render_page(relocker()));
    EXPECT_EQ(self["deadlocks"], json({"deadlock: relocker waits for self_lock, which it already holds"}));
    ASSERT_EQ(self["cycles"].size(), 1u);
    EXPECT_EQ(self["cycles"][0][0][1], "waits for self_lock, which it holds itself");
}

// A span's outcome and object are indices into the model's tables.
TEST(PageModel, SaysHowATimedWaitEnded) {
    const json model = model_of(render_page(semaphores()));
    ASSERT_TRUE(model.is_object());
    const json &spans = model["lanes"][0]["spans"];
    ASSERT_EQ(spans.size(), 3u);
    EXPECT_EQ(model["outcomes"][spans[2][8].get<std::size_t>()], "timed out");
    EXPECT_EQ(spans[2][8], model["timed_out"]);
    EXPECT_EQ(model["outcomes"][spans[1][8].get<std::size_t>()], "");
    EXPECT_EQ(model["objects"][spans[1][9].get<std::size_t>()]["name"], "all_completed");
}

} // namespace
} // namespace timeline::testing

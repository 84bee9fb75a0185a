// The page of two runs: their lanes matched by name (in order, the n-th of a name with the n-th,
// a lane only one run has in a row of its own), and the page that holds both runs' models as the
// page of one run writes each, with the rows in it.
#include "example_runs.h"
#include "page/compare.h"
#include "render.h"
#include "run_builder.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using nlohmann::json;

namespace timeline::testing {
namespace {

Run lanes_named(const std::vector<std::string> &names) {
    RunBuilder builder;
    for (const std::string &name : names) {
        builder.lane(name, 0, 1);
    }
    return builder.run;
}

constexpr std::optional<std::size_t> none = std::nullopt;

struct MatchCase {
    const char *what;
    std::vector<std::string> a, b;
    std::vector<LaneRow> rows;
};

const MatchCase match_cases[] = {
    {"the same threads", {"main", "child 0", "child 1"}, {"main", "child 0", "child 1"}, {{0, 0}, {1, 1}, {2, 2}}},
    {"B has one more, last", {"main", "child 0"}, {"main", "child 0", "child 1"}, {{0, 0}, {1, 1}, {none, 2}}},
    {"B has one more, between", {"main", "child 1"}, {"main", "child 0", "child 1"}, {{0, 0}, {none, 1}, {1, 2}}},
    {"B has one more, first", {"main"}, {"helper", "main"}, {{none, 0}, {0, 1}}},
    {"A has one more", {"main", "child 0", "child 1"}, {"main", "child 1"}, {{0, 0}, {1, none}, {2, 1}}},
    {"each has one the other lacks", {"main", "reader"}, {"main", "writer"}, {{0, 0}, {1, none}, {none, 1}}},
    {"two of a name in A, one in B", {"main", "worker", "worker"}, {"main", "worker"}, {{0, 0}, {1, 1}, {2, none}}},
    {"two of a name in A, three in B", {"worker", "worker"}, {"worker", "worker", "worker"}, {{0, 0}, {1, 1}, {none, 2}}},
    {"B in another order: A's kept", {"main", "x", "y"}, {"main", "y", "x"}, {{0, 0}, {1, 2}, {2, 1}}},
    {"another order, and one B alone has", {"x", "y"}, {"y", "z", "x"}, {{none, 1}, {0, 2}, {1, 0}}},
    {"A has none", {}, {"main", "child 0"}, {{none, 0}, {none, 1}}},
    {"B has none", {"main"}, {}, {{0, none}}},
    {"neither has any", {}, {}, {}},
};

TEST(CompareLanes, MatchedByNameInOrder) {
    for (const MatchCase &c : match_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(match_lanes(lanes_named(c.a), lanes_named(c.b)), c.rows);
    }
}

const std::string model_open = "<script type=\"application/json\" id=\"model\">";

json model_of(const std::string &page) {
    const auto from = page.find(model_open);
    if (from == std::string::npos) {
        return json();
    }
    const auto to = page.find("</script>", from);
    return json::parse(page.substr(from + model_open.size(), to - from - model_open.size()));
}

// Each run's model in the page of two is the model that the page of that run alone holds.
TEST(CompareLanes, PageHoldsBothRunsModelsAndTheRows) {
    const timeline::Run a = glob_join_all();
    timeline::Run b = glob_join_last();
    b.lanes.push_back(lanes_named({"late"}).lanes[0]);
    const json page = model_of(render_compare_page(a, "all", b, "last"));
    ASSERT_TRUE(page.is_object());
    ASSERT_EQ(page["runs"].size(), 2U);
    EXPECT_EQ(page["runs"][0]["name"], "all");
    EXPECT_EQ(page["runs"][1]["name"], "last");
    EXPECT_EQ(page["runs"][0]["model"], model_of(render_page(a)));
    EXPECT_EQ(page["runs"][1]["model"], model_of(render_page(b)));
    json rows = json::array();
    for (const LaneRow &row : match_lanes(a, b)) {
        rows.push_back(json::array({row.a ? static_cast<long long>(*row.a) : -1LL, row.b ? static_cast<long long>(*row.b) : -1LL}));
    }
    EXPECT_EQ(page["rows"], rows);
    EXPECT_EQ(rows.back(), json::array({-1, static_cast<long long>(b.lanes.size() - 1)}));
}

// A run's name is the program's text, and the page's script must not end early for it.
TEST(CompareLanes, RunNamesCannotEndTheScript) {
    const std::string page = render_compare_page(glob_join_all(), "a</script><b>", glob_join_last(), "b");
    const json model = model_of(page);
    ASSERT_TRUE(model.is_object());
    EXPECT_EQ(model["runs"][0]["name"], "a</script><b>");
}

} // namespace
} // namespace timeline::testing

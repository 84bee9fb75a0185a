// The page of two runs (render.h): each run's model as the page of one run has it (page.cpp), the
// two side by side in one JSON object with their names and the rows of matched lanes; the page's
// script (compare.js) puts them on one time axis.
#include "page/compare.h"

#include "page/page_model.h"
#include "program_text.h"
#include "render.h"

#include <map>
#include <string>
#include <utility>

using nlohmann::json;

namespace timeline {

std::vector<LaneRow> match_lanes(const Run &a, const Run &b) {
    // Each name's lanes in B, in order, for the lanes of A of that name to take in turn.
    std::map<std::string, std::vector<std::size_t>> in_b;
    for (std::size_t j = 0; j < b.lanes.size(); ++j) {
        in_b[b.lanes[j].name].push_back(j);
    }
    std::map<std::string, std::size_t> taken;
    std::vector<std::optional<std::size_t>> partner(a.lanes.size());
    std::vector<bool> matched(b.lanes.size(), false);
    for (std::size_t i = 0; i < a.lanes.size(); ++i) {
        const auto found = in_b.find(a.lanes[i].name);
        std::size_t &n = taken[a.lanes[i].name];
        if (found != in_b.end() && n < found->second.size()) {
            partner[i] = found->second[n++];
            matched[*partner[i]] = true;
        }
    }
    std::vector<LaneRow> rows;
    std::vector<bool> placed(b.lanes.size(), false);
    // B's lanes that only B has, from `next` up to (not including) `until`.
    std::size_t next = 0;
    const auto b_only_until = [&](std::size_t until) {
        for (; next < until; ++next) {
            if (!matched[next] && !placed[next]) {
                rows.push_back({std::nullopt, next});
                placed[next] = true;
            }
        }
    };
    for (std::size_t i = 0; i < a.lanes.size(); ++i) {
        if (partner[i]) {
            b_only_until(*partner[i]);
            placed[*partner[i]] = true;
        }
        rows.push_back({i, partner[i]});
    }
    b_only_until(b.lanes.size());
    return rows;
}

namespace {

long long index_or_none(const std::optional<std::size_t> &index) { return index ? static_cast<long long>(*index) : -1LL; }

} // namespace

std::string render_compare_page(const Run &a, const std::string &a_name, const Run &b, const std::string &b_name) {
    json rows = json::array();
    for (const LaneRow &row : match_lanes(a, b)) {
        rows.push_back(json::array({index_or_none(row.a), index_or_none(row.b)}));
    }
    // {"rows": [[a, b], ...], "runs": [{"name": ..., "model": {...}}, {...}]}: each model written
    // as the page of one run writes it, a lane at a time.
    std::string text = "{\"rows\":";
    append_script_safe(text, rows);
    text += ",\"runs\":[";
    const std::pair<const Run *, const std::string *> runs[] = {{&a, &a_name}, {&b, &b_name}};
    for (std::size_t i = 0; i < 2; ++i) {
        text += i == 0 ? "{\"name\":" : ",{\"name\":";
        append_script_safe(text, views::xml_text(*runs[i].second));
        text += ",\"model\":" + page_model_text(*runs[i].first) + "}";
    }
    text += "]}";
    return page_document(text, a_name + " against " + b_name);
}

} // namespace timeline

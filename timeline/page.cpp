// Writes the run's model (run_model.h) as one self-contained HTML page: the page's markup, style
// and scripts (timeline/page/, built into timeline as strings) with the model inlined as JSON.
// The scripts only draw what the model holds; what it does not hold as such, each object's state
// at the cursor, they count from its spans and posts in time order.
#include "render.h"

#include "page/page_assets.h"
#include "program_text.h"
#include "run_model.h"

#include <cmath>
#include <map>
#include <string>

using nlohmann::json;
using namespace views;

namespace {

// Microseconds from the run's start, to the nanosecond the recorder measures in.
double micros(double seconds) { return std::round(seconds * 1e9) / 1e3; }

// Every text that spans share (objects, holders, labels) once, by index.
class Strings {
  public:
    int index(const std::string &text) {
        if (text.empty()) {
            return -1;
        }
        const auto [it, added] = index_.try_emplace(text, static_cast<int>(list_.size()));
        if (added) {
            list_.push_back(xml_text(text));
        }
        return it->second;
    }
    const json &list() const { return list_; }

  private:
    std::map<std::string, int> index_;
    json list_ = json::array();
};

json kinds_of(const Run &run) {
    json kinds = json::array();
    for (const KindStyle &k : kind_styles) {
        kinds.push_back({{"name", k.kind == Kind::other ? "other" : k.name},
                         {"legend", k.legend},
                         {"colour", k.colour},
                         {"held", is_held(k.kind)},
                         {"thread", k.kind == Kind::thread},
                         {"present", run.has(k.kind)}});
    }
    return kinds;
}

// A span as [kind, start, length, about, holder, label, unfinished, woken by, outcome]: the texts
// as indices into the strings, -1 for none.
json span_of(const Span &s, Strings &strings) {
    return json::array({static_cast<int>(s.kind), micros(s.start), micros(s.end) - micros(s.start), strings.index(s.about),
                        strings.index(s.holder), strings.index(label_of(s)), s.unfinished ? 1 : 0,
                        s.woken_by ? static_cast<long long>(*s.woken_by) : -1LL, strings.index(s.outcome)});
}

json lane_of(const Lane &lane, Strings &strings) {
    json spans = json::array();
    std::string origin;
    for (const Span &s : lane.spans) {
        spans.push_back(span_of(s, strings));
        if (s.kind == Kind::thread && origin.empty()) {
            origin = s.origin;
        }
    }
    json outputs = json::array();
    for (const Mark &m : lane.outputs) {
        outputs.push_back(json::array({micros(m.time), xml_text(m.text)}));
    }
    json posts = json::array();
    for (const Mark &m : lane.posts) {
        posts.push_back(json::array({micros(m.time), strings.index(m.about)}));
    }
    json execs = json::array();
    for (const Mark &m : lane.execs) {
        execs.push_back(json::array({micros(m.time), xml_text(m.text)}));
    }
    return {{"name", xml_text(lane.name)}, {"origin", origin},      {"cut_off", lane.cut_off()},
            {"spans", std::move(spans)},   {"outputs", std::move(outputs)}, {"posts", std::move(posts)},
            {"execs", std::move(execs)}};
}

json texts(const std::vector<std::string> &list) {
    json out = json::array();
    for (const std::string &t : list) {
        out.push_back(xml_text(t));
    }
    return out;
}

json page_model(const Run &run) {
    Strings strings;
    json lanes = json::array();
    for (const Lane &lane : run.lanes) {
        lanes.push_back(lane_of(lane, strings));
    }
    json links = json::array();
    for (const Link &l : run.links) {
        links.push_back(json::array({l.from_lane, micros(l.from), l.to_lane, micros(l.to), xml_text(l.title), l.certain}));
    }
    json cycles = json::array();
    for (const auto &cycle : run.cycles) {
        json steps = json::array();
        for (const CycleStep &step : cycle) {
            steps.push_back(json::array({step.lane, xml_text(step.waits), step.on}));
        }
        cycles.push_back(std::move(steps));
    }
    json model = {{"program", xml_text(run.program.empty() ? "a program" : run.program)},
                  {"exit", xml_text(run.exit)},
                  {"end", micros(drawn_length(run))},
                  {"stopped", run.stopped ? json(micros(*run.stopped)) : json()},
                  {"notices", texts(run.notices)},
                  {"deadlocks", texts(run.deadlocks)},
                  {"cycles", std::move(cycles)},
                  {"blocked", texts(run.blocked)},
                  {"kinds", kinds_of(run)},
                  {"lanes", std::move(lanes)},
                  {"links", std::move(links)}};
    model["strings"] = strings.list();
    return model;
}

void replace(std::string &text, const std::string &marker, const std::string &with) {
    const auto at = text.find(marker);
    if (at != std::string::npos) {
        text.replace(at, marker.size(), with);
    }
}

std::string html_escaped(const std::string &text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

} // namespace

std::string render_page(const json &trace) {
    const Run run = read_run(trace);
    // Inside a script element, "</script" would end it and "<!--" change how it ends: no '<' is
    // left, each written as JSON's escape (only strings hold one).
    std::string data;
    for (const char c : page_model(run).dump(-1, ' ', false, json::error_handler_t::replace)) {
        if (c == '<') {
            data += "\\u003c";
        } else {
            data += c;
        }
    }
    std::string page = joined(page_html);
    // The markers are replaced last to first, so that no replacement's text is searched again.
    replace(page, "{{script}}", joined(page_script));
    replace(page, "{{model}}", data);
    replace(page, "{{style}}", joined(page_style));
    replace(page, "{{title}}", html_escaped(xml_text(run.program.empty() ? "a program" : run.program) + " — timeline"));
    return page;
}

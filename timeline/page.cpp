// Writes the run's model (run_model.h) as one self-contained HTML page: the page's markup, style
// and scripts (timeline/page/, built into timeline as strings) with the model inlined as JSON.
// The scripts only draw what the model holds, and take every kind's name, colour and legend from
// it; what it does not hold as such, each object's state at the cursor, they count from its spans
// and wake-ups in time order.
#include "render.h"

#include "page/page_assets.h"
#include "page/page_model.h"
#include "program_text.h"
#include "run_model.h"
#include "words.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <map>
#include <optional>
#include <string>

using nlohmann::json;
using namespace timeline;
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

// The kinds' table, with what the scripts need to know of each kind without naming it.
json kinds_of(const Run &run) {
    json kinds = json::array();
    for (const KindStyle &k : kind_styles) {
        kinds.push_back({{"name", k.name},
                         {"legend", k.legend},
                         {"colour", k.colour},
                         {"glyph", std::string(1, k.glyph)},
                         {"held", is_held(k.kind)},
                         {"wait", is_wait(k.kind) && k.kind != Kind::sleep},
                         {"thread", k.kind == Kind::thread},
                         {"sampled", k.kind == Kind::off_cpu},
                         {"join", k.kind == Kind::join_wait},
                         {"child", k.kind == Kind::child_wait},
                         {"other", k.kind == Kind::other},
                         {"mode", k.kind == Kind::read_held ? words(Mode::read) : k.kind == Kind::write_held ? words(Mode::write) : ""},
                         {"present", run.has(k.kind)}});
    }
    return kinds;
}

json marks_of() {
    json marks = json::array();
    for (const MarkStyle &m : mark_styles) {
        marks.push_back({{"name", m.name},
                         {"legend", m.legend},
                         {"colour", m.colour},
                         {"wake", is_wake(m.kind)},
                         {"counts", m.kind == MarkKind::post},
                         {"shape", m.kind == MarkKind::crash ? "cross" : m.kind == MarkKind::exec ? "line" : "diamond"}});
    }
    return marks;
}

// What the page draws besides the kinds and marks: the legend's words and the colours.
json drawn_of() {
    return {{"life", drawn::life},         {"unfinished", drawn::unfinished}, {"never_ran", drawn::never_ran},
            {"lost_wake", drawn::lost_wake}, {"woke", drawn::woke},           {"lost_colour", lost_wake_colour},
            {"wake_colour", wake_colour},
            {"colours", {{"text", colour::text}, {"quiet", colour::quiet}, {"mark", colour::mark},
                         {"cut-off", colour::cut_off}, {"warning", colour::warning}, {"stripe", colour::stripe},
                         {"grid", colour::grid}, {"axis", colour::axis}, {"latest", colour::latest}}}};
}

json objects_of(const Run &run) {
    json objects = json::array();
    for (const Object &o : run.objects) {
        const bool lock = o.kind == ObjectKind::mutex || o.kind == ObjectKind::rwlock || o.kind == ObjectKind::spin_lock;
        objects.push_back({{"name", xml_text(o.name)}, {"what", words(o.kind)}, {"lock", lock}, {"counted", o.kind == ObjectKind::semaphore}});
    }
    return objects;
}

long long index_or_none(const std::optional<std::size_t> &index) { return index ? static_cast<long long>(*index) : -1LL; }

// A span as [kind, start, length, about, holder, label, unfinished, woken by, outcome, object,
// had ended]: the texts as indices into the strings, -1 for none; the outcome into the outcomes.
json span_of(const Run &run, const Span &s, Strings &strings) {
    return json::array({static_cast<int>(s.kind), micros(s.start), micros(s.end) - micros(s.start),
                        strings.index(about_of(run, s)), strings.index(holder_of(run, s)), strings.index(label_of(run, s)),
                        s.unfinished ? 1 : 0, index_or_none(s.woken_by), static_cast<int>(s.outcome), index_or_none(s.object),
                        s.had_ended ? 1 : 0});
}

json lane_of(const Run &run, const Lane &lane, Strings &strings) {
    json spans = json::array();
    for (const Span &s : lane.spans) {
        spans.push_back(span_of(run, s, strings));
    }
    json outputs = json::array();
    for (const Mark &m : lane.outputs) {
        outputs.push_back(json::array({micros(m.time), xml_text(m.text)}));
    }
    // A wake as [time, mark kind, object, nobody waiting, title].
    json wakes = json::array();
    for (const Mark &m : lane.wakes) {
        wakes.push_back(json::array({micros(m.time), static_cast<int>(m.kind), index_or_none(m.object), m.lost() ? 1 : 0,
                                     xml_text(wake_title(run, lane, m))}));
    }
    // An exec, a fork or a crash as [time, mark kind, text].
    json others = json::array();
    for (const Mark &m : lane.others) {
        others.push_back(json::array({micros(m.time), static_cast<int>(m.kind), xml_text(m.text)}));
    }
    return {{"name", xml_text(lane.name)},
            {"origin", xml_text(origin_of(lane, run))},
            {"ran", lane.ran},
            {"created", lane.created ? json(micros(*lane.created)) : json()},
            {"cut_off", lane.cut_off()},
            {"spans", std::move(spans)},
            {"outputs", std::move(outputs)},
            {"wakes", std::move(wakes)},
            {"others", std::move(others)}};
}

json texts(const std::vector<std::string> &list) {
    json out = json::array();
    for (const std::string &t : list) {
        out.push_back(xml_text(t));
    }
    return out;
}

// Everything of the page's model but its lanes and links.
json page_summary(const Run &run, Strings &strings) {
    json cycles = json::array();
    for (const auto &cycle : run.cycles) {
        json steps = json::array();
        for (const CycleStep &step : cycle) {
            if (step.lane < run.lanes.size() && step.span < run.lanes[step.lane].spans.size() && step.on < run.lanes.size()) {
                steps.push_back(json::array({step.lane, xml_text(waits_clause(run, run.lanes[step.lane].spans[step.span])), step.on}));
            }
        }
        cycles.push_back(std::move(steps));
    }
    json outcomes = json::array();
    for (const char *words : outcome_words) {
        outcomes.push_back(words);
    }
    json model = {{"program", xml_text(run.program.empty() ? "a program" : run.program)},
                  {"exit", xml_text(run.exit)},
                  {"end", micros(drawn_length(run))},
                  {"stopped", run.stopped ? json(micros(*run.stopped)) : json()},
                  {"notices", texts(run.notices)},
                  {"deadlocks", texts(deadlock_sentences(run))},
                  {"cycles", std::move(cycles)},
                  {"blocked", texts(blocked_sentences(run))},
                  {"ending", texts(ending_sentences(run))},
                  {"kinds", kinds_of(run)},
                  {"marks", marks_of()},
                  {"drawn", drawn_of()},
                  {"outcomes", std::move(outcomes)},
                  {"timed_out", static_cast<int>(Outcome::timed_out)},
                  {"objects", objects_of(run)}};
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

// What a JSON text must not hold inside a script element: "</script" would end it and "<!--"
// change how it ends. No '<' is left, each written as JSON's escape (only strings hold one).
void timeline::append_script_safe(std::string &out, const json &value) {
    for (const char c : value.dump(-1, ' ', false, json::error_handler_t::replace)) {
        if (c == '<') {
            out += "\\u003c";
        } else {
            out += c;
        }
    }
}

// The page's model as the text of a JSON object, its lanes and links written one at a time, so
// that the model of a run at the event cap never stands whole as a document in memory.
std::string timeline::page_model_text(const Run &run) {
    Strings strings;
    std::string out = "{\"lanes\":[";
    for (std::size_t i = 0; i < run.lanes.size(); ++i) {
        out += i == 0 ? "" : ",";
        append_script_safe(out, lane_of(run, run.lanes[i], strings));
    }
    out += "],\"links\":[";
    bool first = true;
    for (const Link &l : run.links) {
        if (l.from_lane < run.lanes.size() && l.to_lane < run.lanes.size()) {
            out += first ? "" : ",";
            first = false;
            append_script_safe(out, json::array({l.from_lane, micros(l.from), l.to_lane, micros(l.to),
                                                 xml_text(link_title(run, l)), l.certain()}));
        }
    }
    out += "],";
    std::string rest;
    append_script_safe(rest, page_summary(run, strings)); // strings last: the lanes and links fill them
    out.append(rest, 1); // without its '{'
    return out;
}

std::string timeline::page_document(const std::string &model_text, const std::string &title) {
    std::string page = joined(page_html);
    // The markers are replaced last to first, so that no replacement's text is searched again.
    replace(page, "{{script}}", joined(page_script));
    replace(page, "{{model}}", model_text);
    replace(page, "{{style}}", joined(page_style));
    replace(page, "{{title}}", html_escaped(xml_text(title) + " — timeline"));
    return page;
}

std::string timeline::render_page(const Run &run) {
    return page_document(page_model_text(run), run.program.empty() ? "a program" : run.program);
}

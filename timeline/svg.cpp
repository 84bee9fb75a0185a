// Draws the run's model (run_model.h) as an SVG picture: a heading, the legend, one lane per
// thread with its spans, output ticks and wake-ups, the links as thin arrows from what ended a wait
// to the wait's end, and the time axis. A deadlock and the threads still waiting at the end are
// stated in the heading. Where timeline sampled the threads' CPU time, a stretch in which a thread
// was off the CPU outside any recorded call shows over its bar of life, so that it is not taken
// for running.
#include "render.h"

#include "program_text.h"
#include "run_model.h"
#include "svg_writer.h"
#include "units.h"
#include "words.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

using namespace timeline;
using namespace views;

namespace {

// ---------------------------------------------------------------------------------------------
// The SVG picture

constexpr double svg_width = 1000;
constexpr double margin = 16;
constexpr double lane_height = 28;
constexpr double tall_lanes = 700; // lanes taller than this have the time axis above them too
constexpr double min_span_width = 2;      // a span of a few microseconds still shows
constexpr double mark_gap = 4;            // marks closer than this share one mark
constexpr double char_width = 6.2;        // about, at the 12 px sans-serif used
constexpr double label_char_width = 7.6;  // about, at 13 px
constexpr double bar_char_width = 6.2;    // about, at the 10 px of a label on a bar (generous)
constexpr std::size_t longest_label = 30; // code points of a lane label before it is cut
constexpr std::size_t longest_line = 300; // code points of an output line in a hover text
constexpr std::size_t most_lines = 25;    // output lines listed in one mark's hover text
constexpr const char *text_colour = colour::text;
constexpr const char *quiet_colour = colour::quiet;
constexpr const char *mark_colour = colour::mark;
constexpr const char *cut_off_colour = colour::cut_off;
constexpr const char *warning_colour = colour::warning;
constexpr const char *stripe_colour = colour::stripe;
constexpr const char *grid_colour = colour::grid;
constexpr const char *axis_colour = colour::axis;
constexpr const char *hatch = "url(#unfinished)";

struct Band {
    double top; // from the lane's middle
    double height;
};

// Where each kind sits in its lane: the thread's life as a bar, waits over it a little taller,
// and a held lock as a dark band along the bottom, so that it stays visible over a wait (a thread
// that sleeps while it holds a lock) and the wait over it.
Band band(Kind kind) {
    switch (kind) {
    case Kind::thread:
    case Kind::off_cpu:
        return {-6, 12};
    default:
        return is_held(kind) ? Band{5, 5} : Band{-8, 16};
    }
}

struct Scale {
    double left;
    double right;
    double end; // seconds at `right`
    double x(double time) const { return left + (right - left) * std::clamp(time / end, 0.0, 1.0); }
};

// An SVG polygon's corners.
std::string points(std::initializer_list<std::pair<double, double>> corners) {
    std::string text;
    for (const auto &[x, y] : corners) {
        text += (text.empty() ? "" : " ") + number_text(x) + "," + number_text(y);
    }
    return text;
}

// Spans of one kind drawn as one rectangle where they would touch or overlap at this scale, so
// that a thread that waits a million times still draws in bounded size.
struct Block {
    double left;
    double right;
    double start;
    double end;
    double busy; // seconds inside the spans
    std::size_t count;
    bool unfinished;
    const Span *first;
    const Span *last;
    bool one_object; // all its spans were about the same thing
};

// What a span was about, in the words that follow "for" in its hover text: "child 9", "mutex,
// held by child 2", "62% on CPU".
std::string object_words(const Run &run, const Span &span) {
    return span.kind == Kind::join_wait && !span.had_ended ? about_of(run, span) : label_of(run, span);
}

std::vector<Block> blocks(const Run &run, const Lane &lane, Kind kind, const Scale &scale) {
    std::vector<Block> result;
    for (const Span &s : lane.spans) {
        if (s.kind != kind) {
            continue;
        }
        const double left = scale.x(s.start);
        const double right = std::max(scale.x(s.end), left + min_span_width);
        if (!result.empty() && !result.back().unfinished && !s.unfinished && left <= result.back().right + 0.5) {
            Block &b = result.back();
            b.right = std::max(b.right, right);
            b.end = std::max(b.end, s.end);
            b.busy += s.end - s.start;
            ++b.count;
            b.one_object = b.one_object && label_of(run, s) == label_of(run, *b.first);
            b.last = &s;
        } else {
            result.push_back(Block{left, right, s.start, s.end, s.end - s.start, 1, s.unfinished, &s, &s, true});
        }
    }
    return result;
}

// What the spans of a block were about: "child 9"; for spans about different things, the first
// and the last: "child 0 … child 9"; empty when its spans say nothing about it.
std::string objects(const Run &run, const Block &b, std::string (*words_of)(const Run &, const Span &)) {
    const std::string first = words_of(run, *b.first);
    const std::string last = words_of(run, *b.last);
    if (b.one_object || first.empty() || last.empty()) {
        return b.one_object ? first : "";
    }
    return first + " … " + last;
}

// The block's label on its bar: "join child 9", "join child 0 … child 9", "all_completed".
std::string block_label(const Run &run, const Block &b) {
    if (b.count > 1 && b.first->kind == Kind::join_wait) {
        const std::string joined = objects(run, b, about_of);
        return joined.empty() ? "" : "join " + joined;
    }
    return objects(run, b, label_of);
}

// The same, with the word that leads to it, for the hover text: " for child 9", " on all_completed".
std::string about(const Run &run, Kind kind, const Block &b) {
    if (kind == Kind::join_wait && b.count == 1 && b.first->had_ended) {
        return ": " + label_of(run, *b.first);
    }
    const std::string what = objects(run, b, b.count > 1 && kind == Kind::join_wait ? about_of : object_words);
    if (what.empty()) {
        return "";
    }
    if (is_held(kind)) {
        return " of " + what;
    }
    switch (kind) {
    case Kind::join_wait:
    case Kind::lock_wait:
    case Kind::rwlock_wait:
    case Kind::child_wait: return " for " + what;
    case Kind::barrier_wait: return " at " + what;
    case Kind::off_cpu: return " (" + what + ")";
    default: return " on " + what;
    }
}

std::string block_title(const Run &run, const Lane &lane, Kind kind, const Block &b) {
    const std::string what = kind == Kind::other ? "other" : style(kind).name;
    const std::string object = about(run, kind, b);
    std::string title = lane.name + ": ";
    if (b.count == 1) {
        title += (kind == Kind::other && !b.first->name.empty() ? b.first->name : what) + object + (object.empty() ? " " : ", ") +
                 duration_text(b.busy) + ", from " + seconds_text(b.start) + " to " + seconds_text(b.end);
        if (b.first->outcome != Outcome::none) {
            title += std::string(", ") + words(b.first->outcome);
        }
    } else {
        title += count_text(b.count, "span", "spans") + " of " + what + object + " from " + seconds_text(b.start) +
                 " to " + seconds_text(b.end) + ", " + duration_text(b.busy) + " in all";
        const auto count = [&](bool (*test)(const Span &)) {
            return static_cast<std::size_t>(std::count_if(b.first, b.last + 1, [&](const Span &s) { return s.kind == kind && test(s); }));
        };
        if (const std::size_t timed_out = count([](const Span &s) { return s.outcome == Outcome::timed_out; })) {
            title += ", " + std::to_string(timed_out) + " timed out";
        }
        std::vector<std::size_t> ended;
        for (auto s = b.first; s != b.last + 1; ++s) {
            if (s->kind == kind && s->had_ended && s->thread) {
                ended.push_back(*s->thread);
            }
        }
        if (!ended.empty()) {
            title += "; " + names_text(run, ended) + (ended.size() == 1 ? " had" : " had each") + " ended already";
        }
    }
    if (b.unfinished) {
        title += ", still going on when the process ended";
    }
    return title;
}

// Marks of one lane that would overlap at this scale, as one group: [first, last) indices. Only
// marks that `alike` calls alike share a group.
struct Group {
    std::size_t first;
    std::size_t last;
    std::size_t size() const { return last - first; }
};

std::vector<Group> groups(const std::vector<Mark> &marks, const Scale &scale,
                          bool (*alike)(const Mark &, const Mark &) = [](const Mark &, const Mark &) { return true; }) {
    std::vector<Group> result;
    for (std::size_t i = 0; i < marks.size(); ++i) {
        if (!result.empty() && scale.x(marks[i].time) - scale.x(marks[result.back().first].time) < mark_gap &&
            alike(marks[result.back().first], marks[i]) && result.back().last == i) {
            result.back().last = i + 1;
        } else {
            result.push_back({i, i + 1});
        }
    }
    return result;
}

std::string output_title(const std::vector<Mark> &marks, Group group) {
    std::string title;
    if (group.size() > 1) {
        title = count_text(group.size(), "line", "lines") + " written from " + seconds_text(marks[group.first].time) +
                " to " + seconds_text(marks[group.last - 1].time) + ":\n";
    }
    for (std::size_t i = group.first; i < group.last && i < group.first + most_lines; ++i) {
        title += (i == group.first ? "" : "\n") + seconds_text(marks[i].time) + "  " + cut(marks[i].text, longest_line);
    }
    if (group.size() > most_lines) {
        title += "\n… and " + count_text(group.size() - most_lines, "more line", "more lines");
    }
    return title;
}

// A wake's hover text: what it woke, or that it found nobody waiting; for a group, each of them.
std::string wake_group_title(const Run &run, const Lane &lane, Group group) {
    const std::vector<Mark> &wakes = lane.wakes;
    if (group.size() == 1) {
        return lane.name + " " + seconds_text(wakes[group.first].time) + ": " + wake_title(run, lane, wakes[group.first]);
    }
    std::string title = lane.name + ": " + count_text(group.size(), "wake-up", "wake-ups") + " from " +
                        seconds_text(wakes[group.first].time) + " to " + seconds_text(wakes[group.last - 1].time) + ":";
    for (std::size_t i = group.first; i < group.last && i < group.first + most_lines; ++i) {
        title += "\n" + seconds_text(wakes[i].time) + "  " + wake_title(run, lane, wakes[i]);
    }
    if (group.size() > most_lines) {
        title += "\n… and " + count_text(group.size() - most_lines, "more", "more");
    }
    return title;
}

// Every text in the run that came from the traced program, made fit for XML.
Run xml_safe(Run run) {
    run.program = xml_text(run.program);
    run.exit = xml_text(run.exit);
    for (Object &object : run.objects) {
        object.name = xml_text(object.name);
    }
    for (Lane &lane : run.lanes) {
        lane.name = xml_text(lane.name);
        for (Span &span : lane.spans) {
            span.name = xml_text(span.name);
            span.thread_name = xml_text(span.thread_name);
            span.child = xml_text(span.child);
        }
        for (auto *marks : {&lane.outputs, &lane.wakes, &lane.others}) {
            for (Mark &mark : *marks) {
                mark.text = xml_text(mark.text);
            }
        }
    }
    for (std::string &line : run.notices) {
        line = xml_text(line);
    }
    return run;
}

// Whether every text in the run that came from the traced program fits XML as it is.
bool fits_xml(const Run &run) {
    const auto fits = [](const std::string &text) { return xml_text(text) == text; };
    if (!fits(run.program) || !fits(run.exit)) {
        return false;
    }
    for (const Object &object : run.objects) {
        if (!fits(object.name)) {
            return false;
        }
    }
    for (const Lane &lane : run.lanes) {
        if (!fits(lane.name)) {
            return false;
        }
        for (const Span &span : lane.spans) {
            if (!fits(span.name) || !fits(span.thread_name) || !fits(span.child)) {
                return false;
            }
        }
        for (const auto *marks : {&lane.outputs, &lane.wakes, &lane.others}) {
            for (const Mark &mark : *marks) {
                if (!fits(mark.text)) {
                    return false;
                }
            }
        }
    }
    return std::all_of(run.notices.begin(), run.notices.end(), fits);
}

// The legend: every kind, in the same place in every picture, so that pictures compare; "other"
// only where a trace holds spans of a kind this file does not know.
struct LegendItem {
    std::string swatch; // a span's name, or "unfinished", "output", "wake", ...
    std::string words;
    double x = 0;
    double y = 0; // the middle of its row
};

bool any_lane(const Run &run, bool (*test)(const Lane &)) { return std::any_of(run.lanes.begin(), run.lanes.end(), test); }

std::vector<LegendItem> legend_items(const Run &run, double top) {
    std::vector<LegendItem> items;
    for (const KindStyle &s : kind_styles) {
        if ((s.kind != Kind::other || run.has(Kind::other)) && (s.kind != Kind::off_cpu || run.sampled || run.has(Kind::off_cpu))) {
            items.push_back({s.name, s.legend});
        }
    }
    items.push_back({"life", drawn::life});
    items.push_back({"unfinished", drawn::unfinished});
    items.push_back({"output", style(MarkKind::output).legend});
    items.push_back({"wake", style(MarkKind::post).legend});
    if (any_lane(run, [](const Lane &l) { return std::any_of(l.wakes.begin(), l.wakes.end(), [](const Mark &m) { return m.lost(); }); })) {
        items.push_back({"lost", drawn::lost_wake});
    }
    if (any_lane(run, [](const Lane &l) { return !l.ran; })) {
        items.push_back({"never", drawn::never_ran});
    }
    if (any_lane(run, [](const Lane &l) { return std::any_of(l.others.begin(), l.others.end(), [](const Mark &m) { return m.kind == MarkKind::crash; }); })) {
        items.push_back({"crash", style(MarkKind::crash).legend});
    }
    if (!run.links.empty()) {
        items.push_back({"link", drawn::woke});
    }
    double x = margin;
    double y = top + 8;
    for (LegendItem &item : items) {
        const double width = 18 + 6 + static_cast<double>(code_points(item.words)) * char_width + 18;
        if (x > margin && x + width > svg_width - margin) {
            x = margin;
            y += 20;
        }
        item.x = x;
        item.y = y;
        x += width;
    }
    return items;
}

// A wake's mark: a small triangle under the bar; a lost one larger, in its own colour.
std::string wake_points(double x, double middle, bool lost) {
    const double half = lost ? 4.5 : 3;
    return points({{x, middle + 8}, {x - half, middle + 8 + 1.6 * half}, {x + half, middle + 8 + 1.6 * half}});
}

// A crash: a cross over the bar.
void draw_cross(SvgWriter &svg, double x, double middle) {
    for (const double d : {-1.0, 1.0}) {
        svg.leaf("line", {{"x1", x - 5}, {"x2", x + 5}, {"y1", middle - 5 * d}, {"y2", middle + 5 * d},
                          {"stroke", style(MarkKind::crash).colour}, {"stroke-width", 2.5}});
    }
}

void draw_never_ran(SvgWriter &svg, double from, double to, double middle) {
    svg.leaf("line", {{"x1", from}, {"x2", std::max(to, from + 1)}, {"y1", middle}, {"y2", middle}, {"stroke", quiet_colour},
                      {"stroke-width", 1.5}, {"stroke-dasharray", "1.5,3"}});
}

void draw_swatch(SvgWriter &svg, const LegendItem &item) {
    const double x = item.x;
    const double y = item.y;
    const auto kind_swatch = [&](Kind kind) {
        const Band b = band(kind);
        const double top = is_held(kind) ? y + 1 : y + b.top * 0.6;
        const double height = is_held(kind) ? b.height : b.height * 0.6;
        svg.leaf("rect", {{"x", x}, {"y", top}, {"width", 18}, {"height", height}, {"fill", style(kind).colour}});
    };
    if (item.swatch == "unfinished") {
        kind_swatch(Kind::thread);
        svg.leaf("rect", {{"x", x}, {"y", y - 5}, {"width", 18}, {"height", 10}, {"fill", hatch}});
        svg.leaf("polygon", {{"points", points({{x + 19, y - 5}, {x + 24, y}, {x + 19, y + 5}})}, {"fill", cut_off_colour}});
    } else if (item.swatch == "life") {
        kind_swatch(Kind::thread);
        for (const double at : {x + 1, x + 17}) {
            svg.leaf("line", {{"x1", at}, {"x2", at}, {"y1", y - 6}, {"y2", y + 6}, {"stroke", cut_off_colour}, {"stroke-width", 1.5}});
        }
    } else if (item.swatch == "output") {
        svg.leaf("line", {{"x1", x + 9}, {"x2", x + 9}, {"y1", y - 6}, {"y2", y + 6}, {"stroke", style(MarkKind::output).colour},
                          {"stroke-width", 1.5}});
        svg.leaf("circle", {{"cx", x + 9}, {"cy", y - 5}, {"r", 2.5}, {"fill", style(MarkKind::output).colour}});
    } else if (item.swatch == "link") {
        svg.leaf("line", {{"x1", x}, {"x2", x + 16}, {"y1", y}, {"y2", y}, {"stroke", wake_colour}, {"stroke-width", 1.2},
                          {"marker-end", "url(#arrow)"}});
    } else if (item.swatch == "wake" || item.swatch == "lost") {
        const bool lost = item.swatch == "lost";
        svg.leaf("polygon", {{"points", wake_points(x + 9, y - 10, lost)}, {"fill", lost ? lost_wake_colour : style(MarkKind::post).colour}});
    } else if (item.swatch == "never") {
        draw_never_ran(svg, x, x + 18, y);
    } else if (item.swatch == "crash") {
        draw_cross(svg, x + 9, y);
    } else {
        kind_swatch(kind_named(item.swatch));
    }
}

// What the heading says under the summary: what the trace cannot show, each deadlock, the threads
// still waiting, and what the process's end cut off.
std::vector<std::pair<std::string, const char *>> heading_lines(const Run &run, std::size_t limit) {
    std::vector<std::pair<std::string, const char *>> lines;
    const auto add = [&](const std::string &sentence, const char *colour) {
        for (std::string &line : wrapped(xml_text(sentence), limit)) {
            lines.emplace_back(std::move(line), colour);
        }
    };
    for (const std::string &sentence : run.notices) {
        add(sentence, warning_colour);
    }
    for (const std::string &sentence : deadlock_sentences(run)) {
        add(sentence, warning_colour);
    }
    const std::vector<std::string> blocked = blocked_sentences(run);
    if (!blocked.empty()) {
        std::string list = "still waiting at the end: ";
        for (std::size_t i = 0; i < blocked.size(); ++i) {
            list += blocked[i] + (i + 1 < blocked.size() ? "; " : "");
        }
        add(list, text_colour);
    }
    const std::vector<std::string> ending = ending_sentences(run);
    if (!ending.empty()) {
        std::string list;
        for (std::size_t i = 0; i < ending.size(); ++i) {
            list += ending[i] + (i + 1 < ending.size() ? "; " : "");
        }
        add(list, text_colour);
    }
    return lines;
}

constexpr double heading_line_height = 17;

std::size_t heading_limit() { return static_cast<std::size_t>((svg_width - 2 * margin) / char_width); }

void draw_heading(SvgWriter &svg, const Run &run, const std::string &heading) {
    svg.start("g", {{"class", "heading"}});
    svg.text_element({{"x", margin}, {"y", 26}, {"font-size", 16}, {"font-weight", "bold"}}, heading);
    const std::string summary =
        count_text(run.lanes.size(), "thread", "threads") + " · " + duration_text(run.end) + " from start to exit";
    svg.text_element({{"x", margin}, {"y", 46}, {"fill", quiet_colour}}, summary);
    double y = 46;
    for (const auto &[line, colour] : heading_lines(run, heading_limit())) {
        y += heading_line_height;
        svg.text_element({{"class", "waiting"}, {"x", margin}, {"y", y}, {"fill", colour}}, line);
    }
    svg.end();
}

void draw_legend(SvgWriter &svg, const std::vector<LegendItem> &items) {
    svg.start("g", {{"class", "legend"}});
    for (const LegendItem &item : items) {
        draw_swatch(svg, item);
        svg.text_element({{"x", item.x + (item.swatch == "unfinished" ? 30 : 24)}, {"y", item.y + 4}}, item.words);
    }
    svg.end();
}

// An invisible target around a mark, wider than it, so that its hover text is easy to reach.
void target(SvgWriter &svg, double x, double top, double width, double height) {
    svg.leaf("rect", {{"x", x - width / 2}, {"y", top}, {"width", width}, {"height", height}, {"fill", "#000000"}, {"fill-opacity", 0}});
}

void draw_spans(SvgWriter &svg, const Run &run, const Lane &lane, const Scale &scale, double middle) {
    for (const KindStyle &s : kind_styles) {
        const Band b = band(s.kind);
        for (const Block &block : blocks(run, lane, s.kind, scale)) {
            svg.start("rect", {{"class", std::string("span ") + s.css + (block.unfinished ? " unfinished" : "")},
                               {"x", block.left},
                               {"y", middle + b.top},
                               {"width", block.right - block.left},
                               {"height", b.height},
                               {"fill", s.colour}});
            svg.title(block_title(run, lane, s.kind, block));
            svg.end();
            if (block.unfinished) {
                svg.leaf("rect", {{"class", "hatch"},
                                  {"x", block.left},
                                  {"y", middle + b.top},
                                  {"width", block.right - block.left},
                                  {"height", b.height},
                                  {"fill", hatch},
                                  {"pointer-events", "none"}});
            }
            // What the wait was for, on the bar (over its hatching), where the words fit inside it.
            const std::string label = is_held(s.kind) || s.kind == Kind::off_cpu ? "" : block_label(run, block);
            // Clear of a mark at the bar's start; a light outline keeps it readable on any colour.
            const double room = block.right - block.left - 8;
            if (!label.empty() && static_cast<double>(code_points(label)) * bar_char_width <= room) {
                svg.text_element({{"class", "span-label"},
                                  {"x", block.left + 5},
                                  {"y", middle + 3.5},
                                  {"font-size", 10},
                                  {"fill", mark_colour},
                                  {"stroke", "#ffffff"},
                                  {"stroke-width", 2.5},
                                  {"stroke-opacity", 0.7},
                                  {"paint-order", "stroke"},
                                  {"pointer-events", "none"}},
                                 label);
            }
        }
    }
}

// Where the thread started and, unless it was still going on at the end, where it ended; a
// thread that never ran, as a dotted line from its creation to the end.
void draw_life(SvgWriter &svg, const Run &run, const Lane &lane, const Scale &scale, double middle) {
    const std::string origin = origin_of(lane, run);
    if (!lane.ran) {
        svg.start("g", {{"class", "never-ran"}});
        svg.title(lane.name + ": " + origin);
        const double from = scale.x(lane.created.value_or(0));
        draw_never_ran(svg, from, scale.right, middle);
        svg.leaf("rect", {{"x", from}, {"y", middle - 5}, {"width", std::max(scale.right - from, 4.0)}, {"height", 10},
                          {"fill", "#000000"}, {"fill-opacity", 0}});
        svg.end();
    }
    for (const Span &life : lane.spans) {
        if (life.kind != Kind::thread) {
            continue;
        }
        const auto edge = [&](double time, const std::string &title) {
            const double x = scale.x(time);
            svg.start("g", {{"class", "life"}});
            svg.title(title);
            svg.leaf("line", {{"x1", x}, {"x2", x}, {"y1", middle - 8}, {"y2", middle + 8}, {"stroke", cut_off_colour},
                              {"stroke-width", 1.5}});
            target(svg, x, middle - 9, 6, 18);
            svg.end();
        };
        edge(life.start, lane.name + " started at " + seconds_text(life.start) + (origin.empty() ? "" : ", " + origin));
        if (!life.unfinished && !life.stopped) {
            edge(life.end, lane.name + " ended at " + seconds_text(life.end));
        }
    }
    if (lane.cut_off()) {
        const double x = scale.right + 1;
        svg.titled("polygon",
                   {{"class", "cut-off"},
                    {"points", points({{x, middle - 7}, {x + 6, middle}, {x, middle + 7}})},
                    {"fill", cut_off_colour}},
                   lane.name + ": still going on when the process ended");
    }
}

const char *wake_css(MarkKind kind) {
    switch (kind) {
    case MarkKind::post: return "wake post";
    case MarkKind::signal: return "wake signal";
    case MarkKind::broadcast: return "wake broadcast";
    default: return "wake futex-wake";
    }
}

void draw_marks(SvgWriter &svg, const Run &run, const Lane &lane, const Scale &scale, double middle) {
    for (const Mark &mark : lane.others) {
        const double x = scale.x(mark.time);
        if (mark.kind == MarkKind::exec) {
            svg.start("g", {{"class", "exec"}});
            svg.title(lane.name + " exec'd " + mark.text + " at " + seconds_text(mark.time));
            svg.leaf("line", {{"x1", x}, {"x2", x}, {"y1", middle - 12}, {"y2", middle + 12}, {"stroke", warning_colour},
                              {"stroke-width", 1.5}, {"stroke-dasharray", "3,2"}});
        } else if (mark.kind == MarkKind::crash) {
            svg.start("g", {{"class", "crash"}});
            svg.title(lane.name + " crashed at " + seconds_text(mark.time) + (mark.text.empty() ? "" : ": " + mark.text));
            draw_cross(svg, x, middle);
        } else {
            svg.start("g", {{"class", "fork"}});
            svg.title(lane.name + " forked" + (mark.count > 0 ? " pid " + std::to_string(mark.count) : std::string()) + " at " +
                      seconds_text(mark.time) + " (not traced)");
            svg.leaf("polygon", {{"points", points({{x, middle - 12}, {x + 3, middle - 9}, {x, middle - 6}, {x - 3, middle - 9}})},
                                 {"fill", style(MarkKind::fork).colour}});
        }
        target(svg, x, middle - 13, 8, 26);
        svg.end();
    }

    // A lost wake-up never shares a mark with one that woke somebody: it is the one to see.
    const auto alike = [](const Mark &a, const Mark &b) { return a.lost() == b.lost(); };
    for (const Group &group : groups(lane.wakes, scale, alike)) {
        const Mark &first = lane.wakes[group.first];
        const bool lost = first.lost();
        const double x = scale.x(first.time);
        svg.titled("polygon",
                   {{"class", std::string(wake_css(first.kind)) + (lost ? " lost" : "")},
                    {"points", wake_points(x, middle, lost)},
                    {"fill", lost ? lost_wake_colour : style(first.kind).colour}},
                   wake_group_title(run, lane, group));
    }

    const char *ink = style(MarkKind::output).colour;
    for (const Group &group : groups(lane.outputs, scale)) {
        const double x = scale.x(lane.outputs[group.first].time);
        svg.start("g", {{"class", "output"}});
        svg.title(output_title(lane.outputs, group));
        svg.leaf("line", {{"x1", x}, {"x2", x}, {"y1", middle - 11}, {"y2", middle + 8}, {"stroke", ink}, {"stroke-width", 1.5}});
        svg.leaf("circle", {{"cx", x}, {"cy", middle - 10}, {"r", 2.5}, {"fill", ink}});
        if (group.size() > 1) {
            svg.text_element({{"x", x + 4}, {"y", middle - 6}, {"font-size", 9}, {"fill", ink}}, std::to_string(group.size()));
        }
        target(svg, x, middle - 13, 8, 22);
        svg.end();
    }
}

void draw_lane(SvgWriter &svg, const Run &run, const Lane &lane, const Scale &scale, double middle) {
    svg.start("g", {{"class", "lane"}});
    svg.text_element({{"class", "lane-label"}, {"x", margin}, {"y", middle + 4.5}, {"font-size", 13}}, cut(lane.name, longest_label));
    draw_spans(svg, run, lane, scale, middle);
    draw_life(svg, run, lane, scale, middle);
    draw_marks(svg, run, lane, scale, middle);
    svg.end();
}

// Each link as a thin arrow from what ended a wait to the wait's end, over the lanes; a dashed one
// where the trace cannot tell which of several waiters it woke.
void draw_links(SvgWriter &svg, const Run &run, const Scale &scale, double lanes_top) {
    if (run.links.empty()) {
        return;
    }
    const auto middle = [&](std::size_t lane) { return lanes_top + lane_height * (static_cast<double>(lane) + 0.5); };
    svg.start("g", {{"class", "links"}, {"stroke", wake_colour}, {"fill", "none"}});
    for (const Link &link : run.links) {
        const double x1 = scale.x(link.from);
        const double x2 = scale.x(link.to);
        // From the lane's edge nearest the other end, so that the arrow's head stays on its wait.
        const double down = link.to_lane >= link.from_lane ? 1 : -1;
        const double y1 = middle(link.from_lane) + down * 6;
        const double y2 = middle(link.to_lane) - down * 8;
        // Bowed to the left, the more the farther apart its lanes: arrows that fall at one time
        // (threads that end together) then show as nested arcs rather than one line.
        const double lanes_apart = std::abs(static_cast<double>(link.to_lane) - static_cast<double>(link.from_lane));
        const double bow = std::min(8 + 5 * lanes_apart, 70.0);
        const std::string d = "M" + number_text(x1) + "," + number_text(y1) + " Q" +
                              number_text(std::min(x1, x2) - bow) + "," + number_text((y1 + y2) / 2) + " " +
                              number_text(x2) + "," + number_text(y2);
        svg.start("g", {{"class", link.certain() ? "link" : "link uncertain"}});
        svg.title(link_title(run, link));
        svg.leaf("path", {{"d", d}, {"stroke-width", 1.1}, {"stroke-opacity", 0.85},
                          {"stroke-dasharray", link.certain() ? "none" : "3,2"}, {"marker-end", "url(#arrow)"}});
        // A wider, invisible target, so that the hover text is easy to reach.
        svg.leaf("path", {{"d", d}, {"stroke-width", 6}, {"stroke-opacity", 0}});
        svg.end();
    }
    svg.end();
}

// The time axis along `y`, its labels below it, or above it for the copy at the top.
void draw_axis(SvgWriter &svg, const Scale &scale, const std::vector<double> &tick_times, double step, const TimeUnit &unit,
               double y, bool above) {
    svg.start("g", {{"class", above ? "axis top" : "axis"}, {"stroke-width", 1}});
    svg.leaf("line", {{"x1", scale.left}, {"x2", scale.right}, {"y1", y}, {"y2", y}, {"stroke", axis_colour}});
    for (const double t : tick_times) {
        const double x = scale.x(t);
        svg.leaf("line", {{"x1", x}, {"x2", x}, {"y1", y}, {"y2", above ? y - 4 : y + 4}, {"stroke", axis_colour}});
        svg.text_element({{"x", x}, {"y", above ? y - 7 : y + 17}, {"text-anchor", "middle"}, {"fill", quiet_colour}},
                         tick_label(t / unit.seconds, step / unit.seconds) + " " + unit.svg);
    }
    svg.end();
}

} // namespace

std::string timeline::render_svg(const Run &model) {
    // Most runs' texts fit XML as they are; only a run with one that does not is copied.
    std::optional<Run> safe;
    if (!fits_xml(model)) {
        safe = xml_safe(model);
    }
    const Run &run = safe ? *safe : model;
    const double end = drawn_length(run);

    std::size_t widest_label = 4;
    for (const Lane &lane : run.lanes) {
        widest_label = std::max(widest_label, std::min(code_points(lane.name), longest_label + 1));
    }
    const double label_width = std::clamp(static_cast<double>(widest_label) * label_char_width + 16, 60.0, 270.0);
    const Scale scale{margin + label_width, svg_width - margin - 12, end};
    const double heading_extra = heading_line_height * static_cast<double>(heading_lines(run, heading_limit()).size());
    const std::vector<LegendItem> legend = legend_items(run, 62 + heading_extra);
    // A picture taller than a screen has its time axis above the lanes too.
    const bool tall = lane_height * static_cast<double>(run.lanes.size()) > tall_lanes;
    const double lanes_top = legend.back().y + (tall ? 44 : 22);
    const double axis_y = lanes_top + lane_height * static_cast<double>(run.lanes.size()) + 6;
    const double height = axis_y + 34;
    const double step = tick_step(end, (scale.right - scale.left) / 90);
    const std::vector<double> tick_times = ticks(end, step);
    const TimeUnit unit = axis_unit(end);

    SvgWriter svg;
    svg.start("svg", {{"xmlns", "http://www.w3.org/2000/svg"},
                      {"width", svg_width},
                      {"height", height},
                      {"viewBox", "0 0 " + number_text(svg_width) + " " + number_text(height)},
                      {"font-family", "DejaVu Sans, Verdana, Arial, sans-serif"},
                      {"font-size", 12},
                      {"fill", text_colour}});
    const std::string heading =
        (run.program.empty() ? "a program" : run.program) + (run.exit.empty() ? "" : " — exit " + run.exit);
    svg.title(heading);

    svg.start("defs");
    // Hatching for a span still open when the process ended: light and dark stripes, so that it
    // shows on the light bar of a thread as on a dark wait.
    svg.start("pattern", {{"id", "unfinished"},
                          {"width", 6},
                          {"height", 6},
                          {"patternUnits", "userSpaceOnUse"},
                          {"patternTransform", "rotate(45)"}});
    svg.leaf("rect", {{"width", 2.5}, {"height", 6}, {"fill", "#ffffff"}, {"fill-opacity", 0.6}});
    svg.leaf("rect", {{"x", 3}, {"width", 1.2}, {"height", 6}, {"fill", "#000000"}, {"fill-opacity", 0.22}});
    svg.end();
    svg.start("marker", {{"id", "arrow"},
                         {"viewBox", "0 0 8 8"},
                         {"refX", 7},
                         {"refY", 4},
                         {"markerWidth", 6},
                         {"markerHeight", 6},
                         {"orient", "auto"}});
    svg.leaf("path", {{"d", "M0,0 L8,4 L0,8 z"}, {"fill", wake_colour}});
    svg.end();
    svg.end();
    svg.leaf("rect", {{"width", "100%"}, {"height", "100%"}, {"fill", "#ffffff"}});

    draw_heading(svg, run, heading);
    draw_legend(svg, legend);

    svg.start("g", {{"class", "stripes"}});
    for (std::size_t i = 0; i < run.lanes.size(); i += 2) {
        svg.leaf("rect", {{"x", margin / 2},
                          {"y", lanes_top + lane_height * static_cast<double>(i)},
                          {"width", svg_width - margin},
                          {"height", lane_height},
                          {"fill", stripe_colour}});
    }
    svg.end();

    svg.start("g", {{"class", "grid"}, {"stroke", grid_colour}, {"stroke-width", 1}});
    for (const double t : tick_times) {
        svg.leaf("line", {{"x1", scale.x(t)}, {"x2", scale.x(t)}, {"y1", lanes_top}, {"y2", axis_y}});
    }
    svg.end();

    svg.start("g", {{"class", "lanes"}});
    for (std::size_t i = 0; i < run.lanes.size(); ++i) {
        draw_lane(svg, run, run.lanes[i], scale, lanes_top + lane_height * (static_cast<double>(i) + 0.5));
    }
    svg.end();
    draw_links(svg, run, scale, lanes_top);
    if (run.stopped && *run.stopped < end) {
        // Nothing after this is known: the lanes are veiled from here to the end of the run.
        const double x = scale.x(*run.stopped);
        svg.start("g", {{"class", "stopped"}});
        svg.title("recording stopped at " + seconds_text(*run.stopped) + ": what the threads did after it is not known");
        svg.leaf("rect", {{"x", x}, {"y", lanes_top}, {"width", std::max(scale.right - x, 1.0)}, {"height", axis_y - lanes_top},
                          {"fill", "#ffffff"}, {"fill-opacity", 0.75}});
        svg.leaf("line", {{"x1", x}, {"x2", x}, {"y1", lanes_top}, {"y2", axis_y}, {"stroke", warning_colour}, {"stroke-width", 1.5}});
        svg.text_element({{"x", x + 4}, {"y", lanes_top + 12}, {"fill", warning_colour}, {"font-size", 11}}, "recording stopped");
        svg.end();
    }

    draw_axis(svg, scale, tick_times, step, unit, axis_y, false);
    if (tall) {
        draw_axis(svg, scale, tick_times, step, unit, lanes_top - 6, true);
    }
    svg.end();
    return svg.finish();
}
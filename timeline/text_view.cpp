// Draws the run's model (run_model.h) for a terminal, in plain ASCII: the summary, the deadlocks,
// the threads still waiting and what the end cut off, one row of characters per thread, the axis,
// the legend of the characters used, what each thread's waits were for, and the wake-ups that
// found nobody waiting.
#include "render.h"

#include "program_text.h"
#include "run_model.h"
#include "units.h"
#include "words.h"

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <vector>

using namespace timeline;
using namespace views;

namespace {

// What a stretch of a thread's life shows as, one character. A wait hides running; a sleep while
// holding a lock is 'Z', since holding a lock across a pause is what makes others wait. Off the
// CPU outside any recorded call hides a held lock too: the holder is not running.
char symbol(const std::array<int, kind_styles.size()> &open) {
    const auto is_open = [&open](Kind kind) { return open[static_cast<std::size_t>(kind)] > 0; };
    for (const Kind wait : {Kind::lock_wait, Kind::rwlock_wait, Kind::semaphore_wait, Kind::condition_wait,
                            Kind::barrier_wait, Kind::futex_wait, Kind::join_wait, Kind::child_wait}) {
        if (is_open(wait)) {
            return style(wait).glyph;
        }
    }
    constexpr std::array<Kind, 4> held{Kind::lock_held, Kind::write_held, Kind::read_held, Kind::spin_held};
    const bool holding = std::any_of(held.begin(), held.end(), is_open);
    if (is_open(Kind::sleep)) {
        return holding ? drawn::sleep_holding_glyph : style(Kind::sleep).glyph;
    }
    if (is_open(Kind::other)) {
        return style(Kind::other).glyph;
    }
    if (is_open(Kind::off_cpu)) {
        return style(Kind::off_cpu).glyph;
    }
    for (const Kind kind : held) {
        if (is_open(kind)) {
            return style(kind).glyph;
        }
    }
    return is_open(Kind::thread) ? style(Kind::thread).glyph : ' ';
}

// Draws one lane as `width` characters, each standing for an equal slice of the run. A slice shows
// what filled most of it, but anything other than plain running shows over running, however
// short, as in the picture; a line written in it shows as '*'.
std::string lane_row(const Lane &lane, double end, int width) {
    const auto column = [&](double time) { return std::clamp(static_cast<int>(time / end * width), 0, width - 1); };
    const auto slice_start = [&](int c) { return end * c / width; };
    std::vector<std::map<char, double>> cover(static_cast<std::size_t>(width));
    const auto add = [&](char c, double from, double to) {
        for (int col = column(from); col < width && slice_start(col) < to; ++col) {
            const double overlap = std::min(to, slice_start(col + 1)) - std::max(from, slice_start(col));
            cover[static_cast<std::size_t>(col)][c] += std::max(overlap, 0.0);
        }
    };

    // Sweep the span boundaries: between two of them the set of open spans, and so the symbol, is fixed.
    std::vector<std::pair<double, int>> edges; // (time, +/-(kind + 1))
    for (const Span &s : lane.spans) {
        const int k = static_cast<int>(s.kind) + 1;
        if (s.end > s.start) {
            edges.emplace_back(s.start, k);
            edges.emplace_back(s.end, -k);
        } else {
            // An instant span still shows, over running, in its slice.
            std::array<int, kind_styles.size()> only{};
            only[static_cast<std::size_t>(s.kind)] = 1;
            cover[static_cast<std::size_t>(column(s.start))][symbol(only)] += 0;
        }
    }
    std::sort(edges.begin(), edges.end());
    std::array<int, kind_styles.size()> open{};
    for (std::size_t i = 0; i < edges.size();) {
        const double at = edges[i].first;
        for (; i < edges.size() && edges[i].first == at; ++i) {
            const int k = edges[i].second;
            open[static_cast<std::size_t>(std::abs(k) - 1)] += k > 0 ? 1 : -1;
        }
        if (i < edges.size()) {
            add(symbol(open), at, edges[i].first);
        }
    }

    std::string row(static_cast<std::size_t>(width), ' ');
    for (int col = 0; col < width; ++col) {
        const auto &slice = cover[static_cast<std::size_t>(col)];
        char best = ' ';
        double best_cover = -1;
        for (const auto &[c, seconds] : slice) {
            const bool plain = c == ' ' || c == style(Kind::thread).glyph;
            if (!plain && seconds > best_cover) {
                best = c;
                best_cover = seconds;
            }
        }
        if (best == ' ' && slice.contains(style(Kind::thread).glyph)) {
            best = style(Kind::thread).glyph;
        }
        row[static_cast<std::size_t>(col)] = best;
    }
    // A thread that never ran: dotted from its creation to the end.
    if (!lane.ran) {
        for (int col = column(lane.created.value_or(0)); col < width; ++col) {
            row[static_cast<std::size_t>(col)] = drawn::never_ran_glyph;
        }
    }
    // Marks over the spans: a wake-up, then a line written, then a lost wake-up, which is the
    // lesson when there is one; a crash above all.
    for (const Mark &m : lane.wakes) {
        row[static_cast<std::size_t>(column(m.time))] = style(m.kind).glyph;
    }
    for (const Mark &m : lane.outputs) {
        row[static_cast<std::size_t>(column(m.time))] = style(MarkKind::output).glyph;
    }
    for (const Mark &m : lane.wakes) {
        if (m.lost()) {
            row[static_cast<std::size_t>(column(m.time))] = drawn::lost_wake_glyph;
        }
    }
    for (const Mark &m : lane.others) {
        row[static_cast<std::size_t>(column(m.time))] = style(m.kind).glyph;
    }
    return row;
}

// A legend's words without the "(hover)" that the SVG and the page add: a terminal has none.
std::string without_hover(std::string words) {
    const auto at = words.find(" (hover)");
    return at == std::string::npos ? words : words.erase(at, 8);
}

// For the terminal: what the views write as µ is "u" here ("12 us"), and the rest plain ASCII.
std::string terminal_text(const std::string &text) {
    std::string plain;
    for (std::size_t at = 0; at < text.size();) {
        if (text.compare(at, 2, "\u00b5") == 0 || text.compare(at, 2, "\u03bc") == 0) {
            plain += 'u';
            at += 2;
        } else if (text.compare(at, 3, "\u2026") == 0) {
            plain += "...";
            at += 3;
        } else {
            plain += text[at++];
        }
    }
    return ascii_text(plain);
}

// What each thread's waits were for, under the legend: "  main: J join child 0, child 1",
// "  reader: S semaphore #1 (x9), semaphore #2". Each thread's list starts a line and wraps
// within `width`, its next lines indented. A timed wait that timed out says so.
std::string waits_text(const Run &run, int width) {
    struct Item {
        Kind kind;
        std::string label; // as listed after the kind's character
        std::string words; // as listed after another of its kind
        int count;
    };
    std::string out;
    for (const Lane &lane : run.lanes) {
        std::vector<Item> seen; // in order of first appearance
        for (const Span &s : lane.spans) {
            if (is_held(s.kind) || s.kind == Kind::thread || s.kind == Kind::off_cpu || s.kind == Kind::sleep ||
                s.kind == Kind::other) {
                continue;
            }
            const std::string label = label_of(run, s);
            const std::string about = s.kind == Kind::join_wait && !s.had_ended ? about_of(run, s) : label;
            const std::string ended = s.outcome == Outcome::timed_out || s.outcome == Outcome::failed
                                          ? std::string(", ") + words(s.outcome)
                                          : "";
            Item item{s.kind, (label.empty() ? std::string(style(s.kind).name) : label) + ended,
                      (about.empty() ? std::string(style(s.kind).name) : about) + ended, 1};
            const auto found = std::find_if(seen.begin(), seen.end(), [&item](const Item &i) {
                return i.kind == item.kind && i.label == item.label;
            });
            if (found == seen.end()) {
                seen.push_back(std::move(item));
            } else {
                ++found->count;
            }
        }
        if (seen.empty()) {
            continue;
        }
        std::string line = "  " + terminal_text(lane.name) + ":";
        for (std::size_t i = 0; i < seen.size(); ++i) {
            const Item &s = seen[i];
            const bool same_kind = i > 0 && seen[i - 1].kind == s.kind;
            // The kind's character, then what the wait was for, once for a run of the same kind.
            std::string item = same_kind ? s.words : std::string(1, style(s.kind).glyph) + " " + s.label;
            if (s.count > 1) {
                item += " (x" + std::to_string(s.count) + ")";
            }
            item = terminal_text(item) + (i + 1 < seen.size() ? "," : "");
            if (i > 0 && line.size() + 1 + item.size() > static_cast<std::size_t>(width)) {
                out += line + "\n";
                line = "   ";
            }
            line += " " + item;
            if (line.size() > static_cast<std::size_t>(width)) {
                line = line.substr(0, static_cast<std::size_t>(std::max(width - 3, 0))) + "...";
            }
        }
        out += line + "\n";
    }
    return out.empty() ? out : "what the waits were for:\n" + out;
}

// The wake-ups that found nobody waiting, one a line: "  main at 0.001200 s: signalled ready_cv:
// nobody was waiting".
std::string lost_wakes_text(const Run &run, int width) {
    std::string out;
    for (const Lane &lane : run.lanes) {
        for (const Mark &m : lane.wakes) {
            if (!m.lost()) {
                continue;
            }
            std::string line = "  " + terminal_text(lane.name + " at " + seconds_text(m.time) + ": " + wake_title(run, lane, m));
            if (line.size() > static_cast<std::size_t>(width)) {
                line = line.substr(0, static_cast<std::size_t>(std::max(width - 3, 0))) + "...";
            }
            out += line + "\n";
        }
    }
    return out.empty() ? out : "lost wake-ups (nobody was waiting):\n" + out;
}

} // namespace

std::string timeline::render_text(const Run &run, int width) {
    const double end = drawn_length(run);
    width = std::clamp(width, 20, 1000);

    std::size_t name_width = 7; // "seconds"
    for (const Lane &lane : run.lanes) {
        name_width = std::max(name_width, terminal_text(lane.name).size());
    }
    name_width = std::min<std::size_t>(name_width, static_cast<std::size_t>(width) / 4);
    const auto name_column = [name_width](std::string name) {
        if (name.size() > name_width) {
            name = name.substr(0, name_width - 1) + "~";
        }
        name.resize(name_width, ' ');
        return name;
    };
    // A row is the name, " |", the bar, and one more character that ends it.
    const int bar_width = width - static_cast<int>(name_width) - 3;

    std::string out = terminal_text(run.program.empty() ? "a program" : run.program);
    if (!run.exit.empty()) {
        out += ": exit " + terminal_text(run.exit);
    }
    out += ", " + count_text(run.lanes.size(), "thread", "threads") + ", " + duration_text(run.end, "us") + "\n";
    const auto say = [&out, width](const std::string &sentence) {
        for (const std::string &line : wrapped(terminal_text(sentence), static_cast<std::size_t>(width))) {
            out += line + "\n";
        }
    };
    for (const std::string &sentence : run.notices) {
        say(sentence);
    }
    for (const std::string &sentence : deadlock_sentences(run)) {
        say(sentence);
    }
    const std::vector<std::string> blocked = blocked_sentences(run);
    if (!blocked.empty()) {
        out += "still waiting at the end:\n";
        for (const std::string &b : blocked) {
            out += "  " + terminal_text(b) + "\n";
        }
    }
    for (const std::string &sentence : ending_sentences(run)) {
        say(sentence);
    }

    std::string used; // the characters drawn, for the legend
    for (const Lane &lane : run.lanes) {
        const std::string row = lane_row(lane, end, bar_width);
        out += name_column(terminal_text(lane.name)) + " |" + row + (lane.cut_off() ? drawn::cut_off_glyph : '|') + "\n";
        for (const char c : row) {
            if (c != ' ' && used.find(c) == std::string::npos) {
                used += c;
            }
        }
    }

    // The axis: a '+' in the column where each tick's time falls, its label below, where it fits.
    const double step = tick_step(end, bar_width / 10.0);
    const TimeUnit unit = axis_unit(end);
    std::string axis(static_cast<std::size_t>(bar_width), '-');
    std::string labels(static_cast<std::size_t>(bar_width), ' ');
    std::size_t free_from = 0;
    for (const double t : ticks(end, step)) {
        const auto col = static_cast<std::size_t>(std::clamp(static_cast<int>(t / end * bar_width), 0, bar_width - 1));
        axis[col] = '+';
        const std::string label = tick_label(t / unit.seconds, step / unit.seconds);
        if (col >= free_from && col + label.size() <= labels.size()) {
            labels.replace(col, label.size(), label);
            free_from = col + label.size() + 1;
        }
    }
    out += std::string(name_width + 2, ' ') + axis + "\n";
    out += name_column(unit.words) + "  " + labels;
    out.erase(out.find_last_not_of(' ') + 1);
    out += "\n";

    // The legend, in the order of the kinds' table, each character drawn once.
    std::vector<std::pair<char, std::string>> meanings;
    for (const KindStyle &k : kind_styles) {
        meanings.emplace_back(k.glyph, k.legend);
        if (k.kind == Kind::sleep) {
            meanings.emplace_back(drawn::sleep_holding_glyph, drawn::sleep_holding);
        }
    }
    for (const MarkStyle &m : mark_styles) {
        meanings.emplace_back(m.glyph, without_hover(m.legend));
    }
    meanings.emplace_back(drawn::lost_wake_glyph, drawn::lost_wake);
    meanings.emplace_back(drawn::never_ran_glyph, drawn::never_ran);
    meanings.emplace_back(drawn::cut_off_glyph, drawn::cut_off);
    if (run.has_unfinished()) {
        used += drawn::cut_off_glyph;
    }
    std::string legend;
    std::string line;
    std::string explained;
    for (const auto &[glyph, words] : meanings) {
        if (used.find(glyph) == std::string::npos || explained.find(glyph) != std::string::npos) {
            continue;
        }
        explained += glyph;
        const std::string item = std::string(1, glyph) + " " + words;
        if (!line.empty() && line.size() + 3 + item.size() > static_cast<std::size_t>(width)) {
            legend += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : "   ") + item;
    }
    if (!line.empty()) {
        legend += line + "\n";
    }
    return out + legend + waits_text(run, width) + lost_wakes_text(run, width);
}

// Draws the run's model (run_model.h) for a terminal, in plain ASCII: the summary, the deadlocks
// and the threads still waiting, one row of characters per thread, the axis, the legend of the
// characters used, and what each thread's waits were for.
#include "render.h"

#include "program_text.h"
#include "run_model.h"
#include "units.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

using nlohmann::json;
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
            return style(wait).symbol;
        }
    }
    constexpr std::array<Kind, 4> held{Kind::lock_held, Kind::write_held, Kind::read_held, Kind::spin_held};
    const bool holding = std::any_of(held.begin(), held.end(), is_open);
    if (is_open(Kind::sleep)) {
        return holding ? 'Z' : 'z';
    }
    if (is_open(Kind::other)) {
        return style(Kind::other).symbol;
    }
    if (is_open(Kind::off_cpu)) {
        return style(Kind::off_cpu).symbol;
    }
    for (const Kind kind : held) {
        if (is_open(kind)) {
            return style(kind).symbol;
        }
    }
    return is_open(Kind::thread) ? style(Kind::thread).symbol : ' ';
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
            const bool plain = c == ' ' || c == style(Kind::thread).symbol;
            if (!plain && seconds > best_cover) {
                best = c;
                best_cover = seconds;
            }
        }
        if (best == ' ' && slice.contains(style(Kind::thread).symbol)) {
            best = style(Kind::thread).symbol;
        }
        row[static_cast<std::size_t>(col)] = best;
    }
    for (const Mark &m : lane.outputs) {
        row[static_cast<std::size_t>(column(m.time))] = '*';
    }
    return row;
}

// What each thread's waits were for, under the legend: "  main: J join child 0, child 1",
// "  reader: S semaphore #1 (x9), semaphore #2". Each thread's list starts a line and wraps
// within `width`, its next lines indented.
std::string waits_text(const Run &run, int width) {
    struct Item {
        const Span *span;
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
            const auto found = std::find_if(seen.begin(), seen.end(), [&s](const Item &i) {
                return i.span->kind == s.kind && i.span->object == s.object;
            });
            if (found == seen.end()) {
                seen.push_back({&s, 1});
            } else {
                ++found->count;
            }
        }
        if (seen.empty()) {
            continue;
        }
        std::string line = "  " + ascii_text(lane.name) + ":";
        for (std::size_t i = 0; i < seen.size(); ++i) {
            const Span &s = *seen[i].span;
            const bool same_kind = i > 0 && seen[i - 1].span->kind == s.kind;
            // The kind's character, then what the wait was for, once for a run of the same kind.
            std::string item = same_kind ? "" : std::string(1, style(s.kind).symbol) + " ";
            item += s.object.empty() ? style(s.kind).name : same_kind ? s.object : label_of(s);
            if (seen[i].count > 1) {
                item += " (x" + std::to_string(seen[i].count) + ")";
            }
            item = ascii_text(item) + (i + 1 < seen.size() ? "," : "");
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

} // namespace

std::string render_text(const json &trace, int width) {
    const Run run = read_run(trace);
    const double end = drawn_length(run);
    width = std::clamp(width, 20, 1000);

    std::size_t name_width = 7; // "seconds"
    for (const Lane &lane : run.lanes) {
        name_width = std::max(name_width, ascii_text(lane.name).size());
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

    std::string out = ascii_text(run.program.empty() ? "a program" : run.program);
    if (!run.exit.empty()) {
        out += ": exit " + ascii_text(run.exit);
    }
    out += ", " + count_text(run.lanes.size(), "thread", "threads") + ", " + duration_text(run.end, "us") + "\n";
    for (const std::string &sentence : run.notices) {
        for (const std::string &line : wrapped(ascii_text(sentence), static_cast<std::size_t>(width))) {
            out += line + "\n";
        }
    }
    for (const std::string &sentence : run.deadlocks) {
        for (const std::string &line : wrapped(ascii_text(sentence), static_cast<std::size_t>(width))) {
            out += line + "\n";
        }
    }
    if (!run.blocked.empty()) {
        out += "still waiting at the end:\n";
        for (const std::string &b : run.blocked) {
            out += "  " + ascii_text(b) + "\n";
        }
    }

    std::string used; // the symbols drawn, for the legend
    for (const Lane &lane : run.lanes) {
        const std::string row = lane_row(lane, end, bar_width);
        out += name_column(ascii_text(lane.name)) + " |" + row + (lane.cut_off() ? ">" : "|") + "\n";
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

    struct Meaning {
        char symbol;
        const char *words;
    };
    constexpr std::array<Meaning, 19> meanings{{{'=', "running or ready"},
                                                {'.', "off CPU, not recorded"},
                                                {'z', "sleep"},
                                                {'Z', "sleep holding a lock"},
                                                {'#', "lock held"},
                                                {'r', "read held"},
                                                {'w', "write held"},
                                                {'%', "spin held"},
                                                {'L', "lock wait"},
                                                {'R', "rwlock wait"},
                                                {'S', "semaphore wait"},
                                                {'J', "join wait"},
                                                {'C', "condition wait"},
                                                {'B', "barrier wait"},
                                                {'F', "futex wait"},
                                                {'W', "child wait"},
                                                {'?', "other"},
                                                {'*', "output line"},
                                                {'>', "still going at exit"}}};
    if (run.has_unfinished()) {
        used += '>';
    }
    std::string legend;
    std::string line;
    for (const Meaning &m : meanings) {
        if (used.find(m.symbol) == std::string::npos) {
            continue;
        }
        const std::string item = std::string(1, m.symbol) + " " + m.words;
        if (!line.empty() && line.size() + 3 + item.size() > static_cast<std::size_t>(width)) {
            legend += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : "   ") + item;
    }
    if (!line.empty()) {
        legend += line + "\n";
    }
    return out + legend + waits_text(run, width);
}

// A plain drawing of a trace: one lane per thread, a bar per span, a tick per output line.
#include "render.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

struct Kind {
    const char *name;
    const char *colour;
    char letter;
};

const Kind kinds[] = {
    {"thread", "#d9d9d9", '-'},        {"sleep", "#9ecae1", 'z'},      {"lock held", "#fd8d3c", '#'},
    {"lock wait", "#e6550d", 'w'},     {"semaphore wait", "#74c476", 's'}, {"join wait", "#9e9ac8", 'j'},
    {"condition wait", "#fdd0a2", 'c'},
};

const json &events_of(const json &trace) {
    static const json none = json::array();
    return trace.contains("traceEvents") ? trace.at("traceEvents") : none;
}

const Kind *kind_of(const std::string &name) {
    for (const auto &kind : kinds) {
        if (name == kind.name) {
            return &kind;
        }
    }
    return nullptr;
}

struct Lane {
    std::string name;
    long sort_index = 0;
};

struct Picture {
    std::vector<long long> tids; // in lane order
    std::map<long long, Lane> lanes;
    double end = 0; // microseconds
};

Picture lay_out(const json &trace) {
    Picture p;
    for (const auto &e : events_of(trace)) {
        const long long tid = e.value("tid", 0LL);
        const std::string ph = e.value("ph", "");
        if (ph == "M" && e.value("name", "") == "thread_name") {
            p.lanes[tid].name = e["args"].value("name", "");
        } else if (ph == "M" && e.value("name", "") == "thread_sort_index") {
            p.lanes[tid].sort_index = e["args"].value("sort_index", 0L);
        } else if (ph == "X" || ph == "i") {
            if (!p.lanes.contains(tid)) {
                p.lanes[tid].name = std::to_string(tid);
            }
            p.end = std::max(p.end, e.value("ts", 0.0) + e.value("dur", 0.0));
        }
    }
    for (const auto &[tid, lane] : p.lanes) {
        p.tids.push_back(tid);
    }
    std::stable_sort(p.tids.begin(), p.tids.end(),
                     [&](long long a, long long b) { return p.lanes[a].sort_index < p.lanes[b].sort_index; });
    p.end = std::max(p.end, 1.0);
    return p;
}

// Text for XML: the five special characters escaped, and the control characters that XML cannot
// hold at all replaced.
std::string xml_escape(const std::string &text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') {
                out += "\xEF\xBF\xBD";
            } else {
                out += c;
            }
        }
    }
    return out;
}

// A minimal XML writer: elements with attributes, escaped text.
class Xml {
  public:
    Xml &open(const std::string &tag, const std::vector<std::pair<std::string, std::string>> &attributes = {}) {
        start(tag, attributes);
        out_ += ">";
        stack_.push_back(tag);
        return *this;
    }
    Xml &leaf(const std::string &tag, const std::vector<std::pair<std::string, std::string>> &attributes,
              const std::string &content = {}) {
        start(tag, attributes);
        if (content.empty()) {
            out_ += "/>\n";
        } else {
            out_ += '>';
            out_ += xml_escape(content);
            out_ += "</";
            out_ += tag;
            out_ += ">\n";
        }
        return *this;
    }
    Xml &text(const std::string &content) {
        out_ += xml_escape(content);
        return *this;
    }
    Xml &close() {
        out_ += "</" + stack_.back() + ">\n";
        stack_.pop_back();
        return *this;
    }
    std::string str() const { return out_; }

  private:
    void start(const std::string &tag, const std::vector<std::pair<std::string, std::string>> &attributes) {
        out_ += "<" + tag;
        for (const auto &[name, value] : attributes) {
            out_ += " " + name + "=\"" + xml_escape(value) + "\"";
        }
    }
    std::string out_;
    std::vector<std::string> stack_;
};

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

} // namespace

std::string render_svg(const json &trace) {
    const Picture p = lay_out(trace);
    constexpr double left = 140, right = 20, top = 30, lane_height = 26, plot_width = 900;
    const double height = top + lane_height * static_cast<double>(p.tids.size()) + 70;
    const double width = left + plot_width + right;
    auto x = [&](double us) { return left + us / p.end * plot_width; };
    std::map<long long, double> lane_y;
    for (std::size_t i = 0; i < p.tids.size(); ++i) {
        lane_y[p.tids[i]] = top + lane_height * static_cast<double>(i);
    }

    Xml svg;
    svg.open("svg", {{"xmlns", "http://www.w3.org/2000/svg"},
                     {"width", number(width)},
                     {"height", number(height)},
                     {"viewBox", "0 0 " + number(width) + " " + number(height)},
                     {"font-family", "sans-serif"},
                     {"font-size", "12"}});
    svg.leaf("rect", {{"width", "100%"}, {"height", "100%"}, {"fill", "white"}});
    svg.leaf("text", {{"x", "10"}, {"y", "18"}}, trace.value("otherData", json::object()).value("program", ""));
    for (std::size_t i = 0; i < p.tids.size(); ++i) {
        svg.leaf("text", {{"x", "10"}, {"y", number(lane_y[p.tids[i]] + 17)}}, p.lanes.at(p.tids[i]).name);
    }
    for (const auto &e : events_of(trace)) {
        const std::string ph = e.value("ph", "");
        const long long tid = e.value("tid", 0LL);
        if (!lane_y.contains(tid)) {
            continue;
        }
        const double y = lane_y[tid];
        const double ts = e.value("ts", 0.0);
        if (ph == "X") {
            const Kind *kind = kind_of(e.value("name", ""));
            if (kind == nullptr) {
                continue;
            }
            const bool thread = std::string(kind->name) == "thread";
            const double w = std::max(x(ts + e.value("dur", 0.0)) - x(ts), 0.5);
            svg.open("rect", {{"x", number(x(ts))},
                              {"y", number(y + (thread ? 10 : 4))},
                              {"width", number(w)},
                              {"height", thread ? "6" : "18"},
                              {"fill", kind->colour}});
            svg.leaf("title", {}, kind->name).close();
        } else if (ph == "i") {
            const bool output = e.value("name", "") == "output";
            std::string title = output ? e.value("args", json::object()).value("text", "") : "post";
            svg.open("rect", {{"x", number(x(ts) - 0.75)},
                              {"y", number(y + 2)},
                              {"width", "1.5"},
                              {"height", "22"},
                              {"fill", output ? "black" : "#31a354"}});
            svg.leaf("title", {}, title).close();
        }
    }
    const double axis_y = top + lane_height * static_cast<double>(p.tids.size()) + 10;
    svg.leaf("line", {{"x1", number(left)}, {"x2", number(left + plot_width)}, {"y1", number(axis_y)},
                      {"y2", number(axis_y)}, {"stroke", "black"}});
    for (int i = 0; i <= 10; ++i) {
        const double us = p.end * i / 10;
        svg.leaf("text", {{"x", number(x(us))}, {"y", number(axis_y + 15)}, {"text-anchor", "middle"}},
                 number(us / 1e6) + " s");
    }
    double legend_x = left;
    for (const auto &kind : kinds) {
        svg.leaf("rect", {{"x", number(legend_x)}, {"y", number(axis_y + 30)}, {"width", "12"}, {"height", "12"},
                          {"fill", kind.colour}});
        svg.leaf("text", {{"x", number(legend_x + 16)}, {"y", number(axis_y + 40)}}, kind.name);
        legend_x += 110;
    }
    svg.close();
    return svg.str();
}

std::string render_text(const json &trace, int width) {
    const Picture p = lay_out(trace);
    std::size_t label = 4;
    for (const auto &[tid, lane] : p.lanes) {
        label = std::max(label, lane.name.size());
    }
    const int columns = std::max(10, width - static_cast<int>(label) - 3);
    std::map<long long, std::string> rows;
    std::map<long long, std::vector<int>> rank;
    for (long long tid : p.tids) {
        rows[tid] = std::string(static_cast<std::size_t>(columns), ' ');
        rank[tid] = std::vector<int>(static_cast<std::size_t>(columns), -1);
    }
    auto column = [&](double us) {
        return std::clamp(static_cast<int>(us / p.end * columns), 0, columns - 1);
    };
    for (const auto &e : events_of(trace)) {
        const long long tid = e.value("tid", 0LL);
        if (e.value("ph", "") != "X" || !rows.contains(tid)) {
            continue;
        }
        const Kind *kind = kind_of(e.value("name", ""));
        if (kind == nullptr) {
            continue;
        }
        const int r = static_cast<int>(kind - kinds);
        const double ts = e.value("ts", 0.0);
        for (int c = column(ts); c <= column(ts + e.value("dur", 0.0)); ++c) {
            auto &best = rank[tid][static_cast<std::size_t>(c)];
            if (r > best) {
                best = r;
                rows[tid][static_cast<std::size_t>(c)] = kind->letter;
            }
        }
    }
    std::string out;
    for (long long tid : p.tids) {
        std::string name = p.lanes.at(tid).name;
        name.resize(label, ' ');
        out += name + " |" + rows[tid] + "\n";
    }
    char axis[64];
    std::snprintf(axis, sizeof axis, "0 s .. %.3f s", p.end / 1e6);
    out += std::string(label, ' ') + " |" + axis + "\n";
    out += "legend:";
    for (const auto &kind : kinds) {
        out += std::string(" ") + kind.letter + " " + kind.name;
    }
    out += "\n";
    return out;
}

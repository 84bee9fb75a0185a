/*
 * Writes PREFIX.html, a table of the outcomes, together with a drawing of one run for each row.
 * The rows come first: for each, the outcome's first run is made again through a single Runner,
 * recorded, and drawn under a numbered prefix of its own that the row links to. The title, the
 * note on rows left out and the table's frame are then put around them, and the page is written in
 * one go.
 */
#include "outcome_page.h"

#include "launch.h"
#include "options.h"
#include "outputs.h"
#include "replay.h"
#include "schedule.h"

#include <fstream>

namespace explore {

namespace {

// Works through the text one character at a time, so the ampersands it adds are not escaped again:
// "a<b" becomes "a&lt;b". The quote matters for the link, whose target stands in a quoted
// attribute.
std::string escaped(const std::string &text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

constexpr const char *style = R"(
body { font: 14px/1.4 system-ui, sans-serif; margin: 2em; color: #222; }
table { border-collapse: collapse; }
th, td { text-align: left; vertical-align: top; padding: 0.3em 0.8em; border-bottom: 1px solid #ddd; }
td.runs { text-align: right; font-variant-numeric: tabular-nums; }
pre { margin: 0.3em 0; background: #f6f6f6; padding: 0.4em; max-height: 20em; overflow: auto; }
.note { color: #555; max-width: 60em; }
)";

} // namespace

void write_outcome_page(const Report &report, const RunRequest &base, const std::string &prefix,
                        const std::string &recorder) {
    const Options &options = report.options;
    const bool exhaustive = options.strategy == Strategy::exhaustive;
    std::string rows;
    Runner runner(options.command, recorder);
    std::size_t shown = 0;
    for (const Outcome &outcome : report.outcomes) {
        // The outcomes are taken in the report's order, so the limit keeps those at its front.
        if (shown == options.rows) {
            break;
        }
        ++shown;
        // The run drawn: the outcome's first, made again following its decisions.
        RunRequest request = base;
        // Both the seed and the decisions are set. A schedule that cannot be parsed gives an empty
        // list, which leaves the run with the seed and no forced decisions.
        request.seed = outcome.first_run;
        const auto decisions = parse_schedule(outcome.schedule);
        RunResult result;
        const timeline::Run run =
            recorded_run(runner, request, decisions.value_or(std::vector<cb::Forced>{}), options.command, result);
        // Numbered from 1 in table order: with the prefix "out", the second row is drawn as
        // "out-2" and links to out-2.html. The link leaves out the directory, since the drawings
        // lie beside this page.
        const std::string page_prefix = prefix + "-" + std::to_string(shown);
        timeline::Options drawing;
        drawing.prefix = page_prefix;
        drawing.quiet = true;
        drawing.command = options.command;
        timeline::Outputs outputs(page_prefix, false);
        outputs.write(run, drawing);
        // Each outcome is told by how it differs from the first in the report. An exhaustive
        // search has no seed worth showing, so that cell stays empty and the replay command
        // carries the schedule instead.
        rows += "<tr><td class=runs>" + std::to_string(outcome.runs) + "</td><td>" +
                (exhaustive ? std::string() : std::to_string(outcome.first_run)) + "</td><td>" +
                escaped(difference(outcome, report.outcomes.front(), options.by)) + "<br>ends: " +
                escaped(outcome.words) + "<details><summary>its output</summary><pre>" + escaped(outcome.raw_out) +
                (outcome.raw_err.empty() ? "" : "</pre><pre>" + escaped(outcome.raw_err)) +
                "</pre></details></td><td><a href=\"" + escaped(timeline::base_name(page_prefix)) +
                ".html\">its run</a><br><code>" + escaped(replay_command(options, exhaustive ? outcome.schedule
                                                                          : std::to_string(outcome.first_run))) +
                "</code></td></tr>\n";
    }
    // A verdict, when the report has one, takes the place of the plain counts in the title and the
    // heading.
    const std::string title = timeline::base_name(options.command[0]) + ": " +
                              (report.verdict.empty() ? std::to_string(report.runs) + " runs, " +
                                                            std::to_string(report.outcomes.size()) + " distinct outcomes"
                                                      : report.verdict);
    std::string page = "<!DOCTYPE html>\n<html lang=en><head><meta charset=utf-8><title>" + escaped(title) +
                       "</title><style>" + style + "</style></head><body>\n<h1>" + escaped(title) + "</h1>\n";
    // With 30 outcomes and --rows 12, the note says that these are the 12 most frequent of 30;
    // when all are shown there is none.
    if (shown < report.outcomes.size()) {
        page += "<p class=note>The " + std::to_string(shown) + " most frequent of " +
                std::to_string(report.outcomes.size()) + " outcomes (--rows); " + escaped(timeline::base_name(prefix)) +
                ".json has them all.</p>\n";
    }
    page += "<table><tr><th>runs</th><th>" + std::string(exhaustive ? "" : "first seed") +
            "</th><th>outcome</th><th>drawn</th></tr>\n" + rows + "</table>\n</body></html>\n";
    std::ofstream file(prefix + ".html");
    file << page;
    // A file that could not be opened leaves the stream failed and the write does nothing, so one
    // test after it covers both steps.
    if (!file) {
        fail(status::usage, "cannot write " + prefix + ".html");
    }
}

} // namespace explore

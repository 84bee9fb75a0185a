/*
 * Groups runs into distinct outcomes and says in words how one outcome differs from another.
 * Tally::add builds a string key from a run's end and output and counts the run under that key;
 * sorted then copies the outcomes out in order, and difference compares two of them. What --ignore
 * matches is replaced before the key is built, so grouping and difference see the same text, while
 * the raw text is kept beside it. Tally and difference need the same By, since it decides both
 * what is grouped and what is told apart.
 */
#include "outcomes.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <signal.h>

namespace explore {

namespace {

// sigabbrev_np is a glibc call that gives the name without its SIG, or null for a number it does
// not know: 11 becomes "signal 11 (SIGSEGV)", an unknown number stays bare.
std::string signal_name(int number) {
    const char *abbreviation = sigabbrev_np(number);
    return "signal " + std::to_string(number) + (abbreviation != nullptr ? std::string(" (SIG") + abbreviation + ")" : "");
}

std::vector<std::string> lines_of(const std::string &text);

std::string sorted_lines(const std::string &text) {
    std::vector<std::string> lines = lines_of(text);
    std::sort(lines.begin(), lines.end());
    std::string joined;
    for (const std::string &line : lines) {
        joined += line + '\n';
    }
    return joined;
}

// The end and status come first, so the same output with another ending is another key. A deadlock
// adds who waits, for what, and who holds it, in the order of run.blocked. The NUL between the
// streams keeps output "ab" with no error apart from output "a" with error "b".
std::string key_of(const RunResult &run, const std::string &out, const std::string &err, By by) {
    std::string key = std::to_string(static_cast<int>(run.end)) + ':' + std::to_string(run.status) + '\n';
    if (run.end == End::deadlock) {
        for (const cb::Blocked &blocked : run.blocked) {
            key += std::to_string(blocked.waiting) + ',' + std::to_string(blocked.object) + ',' +
                   std::to_string(blocked.holder) + ';';
        }
    }
    key += '\0';
    switch (by) {
    case By::output: key += out + '\0' + err; break;
    case By::lines: key += sorted_lines(out) + '\0' + sorted_lines(err); break;
    case By::last_line: {
        const auto lines = lines_of(out);
        key += lines.empty() ? std::string() : lines.back();
        break;
    }
    }
    return key;
}

// A newline ends a line rather than starting one: "a\nb" and "a\nb\n" both give a and b, and an
// empty text gives no lines.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            lines.push_back(text.substr(at));
            break;
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

std::string quoted(const std::string &line) {
    constexpr std::size_t longest = 60;
    return '"' + (line.size() > longest ? line.substr(0, longest) + "..." : line) + '"';
}

// The first line of `text` that differs from `common_text`, said as `what` ("line", "standard
// error line"); empty when the two are the same.
std::string first_difference(const std::string &text, const std::string &common_text, const std::string &what) {
    if (text == common_text) {
        return "";
    }
    const auto lines = lines_of(text), common = lines_of(common_text);
    std::size_t i = 0;
    while (i < lines.size() && i < common.size() && lines[i] == common[i]) {
        ++i;
    }
    const std::string place = what + " " + std::to_string(i + 1);
    if (i < lines.size() && i < common.size()) {
        return place + ": " + quoted(lines[i]) + " where the most frequent has " + quoted(common[i]);
    }
    if (i < common.size()) {
        return "no " + place + " (the most frequent has " + quoted(common[i]) + ")";
    }
    if (i < lines.size()) {
        return place + ": " + quoted(lines[i]) + ", after the most frequent's last";
    }
    // lines_of drops the last newline, so differing texts that give the same lines can differ only
    // there.
    return what + "s end differently (a line left without its newline)";
}

// The lines one output has that the other has not, and the other way round, in any order.
std::string set_difference(const std::string &text, const std::string &common_text) {
    // std::set_difference needs sorted ranges and counts repeats: a line the common output has
    // twice and this one once lands once in `without`.
    std::vector<std::string> lines = lines_of(text), common = lines_of(common_text), without, with;
    std::sort(lines.begin(), lines.end());
    std::sort(common.begin(), common.end());
    std::set_difference(common.begin(), common.end(), lines.begin(), lines.end(), std::back_inserter(without));
    std::set_difference(lines.begin(), lines.end(), common.begin(), common.end(), std::back_inserter(with));
    const auto list = [](const std::vector<std::string> &some) {
        std::string said = quoted(some.front());
        if (some.size() > 1) {
            said += " and " + std::to_string(some.size() - 1) + " more";
        }
        return said;
    };
    std::string found;
    if (!without.empty()) {
        found = "without " + list(without);
    }
    if (!with.empty()) {
        found += (found.empty() ? "with " : "; with ") + list(with);
    }
    return found;
}

} // namespace

std::string end_words(const RunResult &run) {
    switch (run.end) {
    case End::exited: return "exit " + std::to_string(run.status);
    case End::signalled: return signal_name(run.status);
    case End::deadlock: return "deadlock";
    case End::stuck:
        return "stuck: thread " + std::to_string(run.running) + " made no scheduling call for a while after " +
               op_words(run.last_op) + " (a call explore does not control, such as a read of a pipe, or a loop "
               "that waits without a call)";
    case End::step_limit: return "stopped at the step limit";
    case End::too_many_threads:
        return "stopped: more than " + std::to_string(cb::max_threads) + " threads";
    case End::too_many_objects: return "stopped: more locks, conditions and barriers than explore keeps";
    case End::not_loaded: return "not explored: the scheduler was not loaded";
    }
    return "";
}

Tally::Tally(By by, const std::string &ignore) : by_(by) {
    if (!ignore.empty()) {
        ignore_.emplace(ignore);
    }
}

void Tally::add(std::uint64_t number, const RunResult &run, const std::string &schedule) {
    ++runs_;
    const std::string out = ignore_ ? std::regex_replace(run.out, *ignore_, "…") : run.out;
    const std::string err = ignore_ ? std::regex_replace(run.err, *ignore_, "…") : run.err;
    Outcome &outcome = by_key_[key_of(run, out, err, by_)];
    // A new key gives an Outcome with runs at 0. After that a lower number takes over the text and
    // schedule, so runs may be added out of order: 7 then 3 leaves first_run at 3 and runs at 2.
    // The words, once set, are kept.
    if (outcome.runs == 0 || number < outcome.first_run) {
        outcome.end = run.end;
        outcome.status = run.status;
        outcome.out = out;
        outcome.err = err;
        outcome.raw_out = run.out;
        outcome.raw_err = run.err;
        outcome.first_run = number;
        outcome.words = outcome.words.empty() ? end_words(run) : outcome.words;
        outcome.schedule = schedule;
    }
    ++outcome.runs;
}

std::vector<Outcome> Tally::sorted() const {
    std::vector<Outcome> outcomes;
    for (const auto &[key, outcome] : by_key_) {
        outcomes.push_back(outcome);
    }
    std::sort(outcomes.begin(), outcomes.end(), [](const Outcome &a, const Outcome &b) {
        return a.runs != b.runs ? a.runs > b.runs : a.first_run < b.first_run;
    });
    return outcomes;
}

// The pointers stay good while the Tally lives, since std::map does not move its elements. A
// caller may change the words through them, because the words are no part of the key.
std::vector<Outcome *> Tally::deadlocks() {
    std::vector<Outcome *> found;
    for (auto &[key, outcome] : by_key_) {
        if (outcome.end == End::deadlock) {
            found.push_back(&outcome);
        }
    }
    return found;
}

// The status is checked first, so a run that breaks both expectations is given only that reason.
// The pattern is searched in the raw standard output, without --ignore's replacements;
// options.expect must be set whenever `pattern` is.
std::string broken_why(const Options &options, const std::optional<std::regex> &pattern, const RunResult &run) {
    if (options.expect_status && (run.end != End::exited || run.status != *options.expect_status)) {
        return "it ended with " + end_words(run) + ", not exit " + std::to_string(*options.expect_status);
    }
    if (pattern && !std::regex_search(run.out, *pattern)) {
        return "its output does not match " + *options.expect;
    }
    return "";
}

std::string difference(const Outcome &outcome, const Outcome &common, By by) {
    // The most frequent outcome is known by its address, not its content, so both references must
    // point into the same list; a copy would be compared like any other outcome.
    if (&outcome == &common) {
        const auto lines = lines_of(outcome.out);
        if (by == By::last_line) {
            return "the most frequent: the last line is " + (lines.empty() ? std::string("none") : quoted(lines.back()));
        }
        return "the most frequent: " + std::to_string(lines.size()) + (lines.size() == 1 ? " line" : " lines");
    }
    std::string found;
    if (by == By::output) {
        found = first_difference(outcome.out, common.out, "line");
        if (found.empty()) {
            found = first_difference(outcome.err, common.err, "standard error line");
        }
    } else if (by == By::lines) {
        found = set_difference(outcome.out, common.out);
        if (found.empty()) {
            found = set_difference(outcome.err, common.err);
        }
    } else {
        const auto lines = lines_of(outcome.out);
        found = "the last line is " + (lines.empty() ? std::string("none") : quoted(lines.back()));
    }
    // Outputs can be the same under different keys, as with two deadlocks that wait for different
    // things; then the words of the end are all there is to tell them apart.
    if (found.empty() || outcome.end != common.end || outcome.status != common.status) {
        const std::string ends = "ends: " + outcome.words;
        found = found.empty() ? ends : found + "; " + ends;
    }
    return found;
}

} // namespace explore

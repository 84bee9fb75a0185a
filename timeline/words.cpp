// The sentences the views show, made from the run's model (words.h).
#include "words.h"

#include "units.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <optional>
#include <utility>

namespace timeline {

namespace {

// An index past the lanes gives "?" instead of reading out of range, so callers here pass indices
// from links and cycles without checking them first.
std::string lane_name(const Run &run, std::size_t lane) { return lane < run.lanes.size() ? run.lanes[lane].name : "?"; }

// The lane that holds `span`, found by where it lies: a span is always one of its lane's.
std::optional<std::size_t> lane_holding(const Run &run, const Span &span) {
    for (std::size_t i = 0; i < run.lanes.size(); ++i) {
        const std::vector<Span> &spans = run.lanes[i].spans;
        // The test is on addresses, not contents: the span must lie in the half-open range of this
        // lane's array. An empty lane is passed over first.
        if (!spans.empty() && &span >= spans.data() && &span < spans.data() + spans.size()) {
            return i;
        }
    }
    // Reached when the span lies in no lane's array, as with a copy. Pass references into
    // run.lanes, never a copied Span.
    return std::nullopt;
}

bool is_lock_wait(Kind kind) { return kind == Kind::lock_wait || kind == Kind::rwlock_wait; }

// True when a lock wait lists its own lane among its holders. It relies on lane_holding, so the
// span has to be the one stored in the run; for a copy the answer is false.
bool holds_itself(const Run &run, const Span &span) {
    const auto lane = lane_holding(run, span);
    return lane && is_lock_wait(span.kind) &&
           std::find(span.holders.begin(), span.holders.end(), *lane) != span.holders.end();
}

// "child 12" as ("child", 12); a name that does not end in a number as itself, without one.
std::pair<std::string, std::optional<long>> numbered(const std::string &name) {
    const auto space = name.find_last_of(' ');
    // The length counts the space, so at most 8 digits pass: "child 12" has size 8 and its space
    // at 5, giving 3. Eight digits stay at or below 99999999, which fits a long even where it has
    // 32 bits, so std::stol below cannot overflow.
    if (space == std::string::npos || space + 1 == name.size() || name.size() - space > 9) {
        return {name, std::nullopt};
    }
    const std::string digits = name.substr(space + 1);
    // A leading zero is refused because names_text prints ranges from the numbers and would lose
    // it: "child 07" stays whole, while a lone "0" is accepted. The cast is needed because isdigit
    // is undefined for negative char values.
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }) ||
        (digits.size() > 1 && digits[0] == '0')) {
        return {name, std::nullopt};
    }
    return {name.substr(0, space), std::stol(digits)};
}

// An object's name with its kind before it, "rwlock table_lock", unless the name already says
// it, as a name made from the kind and an order does: "rwlock #1".
std::string with_kind(ObjectKind kind, const std::string &name) {
    // The match needs the space and the "#", so "rwlock #1" stays as it is, but a name that merely
    // starts with the word, such as "rwlock_a", still gets the kind before it.
    const std::string word = words(kind);
    return name.starts_with(word + " #") ? name : word + " " + name;
}

// What a wait is for, after its verb: "for mutex_b", "to join child 1", "on changed", "at barrier
// start_line". A bare name such as "stuck_lock" or "never_full" says nothing of what it is, so a
// read-write lock, a barrier and a futex are named with their kind. With `plural`, the verb agrees
// with many threads.
std::string clause(const Run &run, const Span &span, bool plural) {
    const std::string verb = plural ? "wait" : "waits";
    const std::string about = about_of(run, span);
    // A sleep is its own verb and has no object, so it leaves before the nameless case below could
    // turn it into a wait.
    if (span.kind == Kind::sleep) {
        return plural ? "sleep" : "sleeps";
    }
    // Without a name there is nothing to put after "for" or "on", so the kind's own name stands in
    // brackets.
    if (about.empty()) {
        return verb + " (" + style(span.kind).name + ")";
    }
    switch (span.kind) {
    case Kind::join_wait: return verb + " to join " + about;
    case Kind::condition_wait: return verb + " on " + about;
    case Kind::futex_wait: return verb + " on " + with_kind(ObjectKind::futex, about);
    case Kind::barrier_wait: return verb + " at " + with_kind(ObjectKind::barrier, about);
    case Kind::rwlock_wait: return verb + " for " + with_kind(ObjectKind::rwlock, about);
    default: return verb + " for " + about;
    }
}

// ", held by worker 1" after a lock wait's clause, naming the thread it waits on.
std::string held_by(const Run &run, const Span &span, std::size_t on) {
    if (is_lock_wait(span.kind)) {
        return ", held by " + lane_name(run, on);
    }
    // A join's clause already ends with the thread's name, "waits to join child 1", so naming it
    // again would repeat it. In a deadlock sentence the following ", which" then refers to that
    // name.
    if (span.kind == Kind::join_wait) {
        return "";
    }
    return ", on " + lane_name(run, on);
}

// Used only when nobody was waiting; a wake that reached someone takes its words from link_by.
// Both send every kind other than post, signal and broadcast to the futex wording, so a new kind
// of wake needs a case in each.
const char *wake_verb(MarkKind kind) {
    switch (kind) {
    case MarkKind::post: return "posted to";
    case MarkKind::signal: return "signalled";
    case MarkKind::broadcast: return "broadcast to";
    default: return "woke futex";
    }
}

LinkBy link_by(MarkKind kind) {
    switch (kind) {
    case MarkKind::post: return LinkBy::post;
    case MarkKind::signal: return LinkBy::signal;
    case MarkKind::broadcast: return LinkBy::broadcast;
    default: return LinkBy::futex_wake;
    }
}

// A link's start in words, "unlock of mutex", "end of child 3", from what the link was about.
std::string by_words(const Run &run, const Link &link) {
    // The end of a thread has no object of its own, so the thread that ended is named instead.
    if (link.by == LinkBy::end) {
        return std::string(words(link.by)) + " " + lane_name(run, link.from_lane);
    }
    std::string what;
    // The link's own object comes first. Failing that, the name is taken from the wait the link
    // ended, if its indices are in range, and "?" is the last resort.
    if (const Object *object = run.object_of(link.object)) {
        what = object->name;
    } else if (link.to_lane < run.lanes.size() && link.to_span < run.lanes[link.to_lane].spans.size()) {
        what = about_of(run, run.span_of(link));
    }
    return std::string(words(link.by)) + " " + (what.empty() ? "?" : what);
}

// "reader's semaphore wait", "child 1-4's condition waits": the waits that a wake's links ended.
std::string woken_waits(const Run &run, const Mark &mark) {
    // A vector of pairs, not a map, keeps the kinds in the order in which the mark's links first
    // reach them.
    std::vector<std::pair<Kind, std::vector<std::size_t>>> by_kind;
    for (const std::size_t index : mark.woke) {
        if (index >= run.links.size()) {
            continue;
        }
        const Link &link = run.links[index];
        if (link.to_lane >= run.lanes.size() || link.to_span >= run.lanes[link.to_lane].spans.size()) {
            continue;
        }
        const Kind kind = run.span_of(link).kind;
        auto found = std::find_if(by_kind.begin(), by_kind.end(), [kind](const auto &k) { return k.first == kind; });
        if (found == by_kind.end()) {
            by_kind.push_back({kind, {}});
            // push_back may move the storage, which would leave the old iterator dangling, so it
            // is taken again from the end.
            found = by_kind.end() - 1;
        }
        found->second.push_back(link.to_lane);
    }
    std::string text;
    for (const auto &[kind, lanes] : by_kind) {
        // names_text drops repeated lanes but the plural counts entries, so two waits of one lane
        // read as one name with "waits".
        text += (text.empty() ? "" : ", ") + names_text(run, lanes) + "'s " + style(kind).name + (lanes.size() > 1 ? "s" : "");
    }
    return text;
}

bool counts_as_cut_off(const Lane &lane) { return lane.ran && lane.cut_off(); }

} // namespace

std::string about_of(const Run &run, const Span &span) {
    switch (span.kind) {
    case Kind::join_wait:
        // The lane's name is preferred; the name stored in the span serves when the thread has no
        // lane in this run.
        if (span.thread && *span.thread < run.lanes.size()) {
            return run.lanes[*span.thread].name;
        }
        return span.thread_name;
    case Kind::child_wait: return span.child;
    default: {
        const Object *object = run.object_of(span.object);
        return object != nullptr ? object->name : "";
    }
    }
}

std::string holder_of(const Run &run, const Span &span) {
    if (span.holders.empty()) {
        return "";
    }
    // Several holders are counted, not listed: three give "3 readers", one gives its name.
    if (span.holders.size() > 1) { // only a read lock has more than one holder
        return views::count_text(span.holders.size(), "reader", "readers");
    }
    return names_text(run, span.holders);
}

std::string label_of(const Run &run, const Span &span) {
    const std::string about = about_of(run, span);
    const std::string holder = holder_of(run, span);
    switch (span.kind) {
    case Kind::join_wait:
        // A join on a thread that had already ended says so instead of "join", and falls back to
        // "the thread" when there is no name.
        if (span.had_ended) {
            return (about.empty() ? std::string("the thread") : about) + " had ended already";
        }
        return about.empty() ? "" : "join " + about;
    case Kind::lock_wait:
        if (holder.empty()) {
            return about;
        }
        // With a known holder, a nameless mutex still needs a subject, so the kind's word takes
        // the place of the name. With no holder, the name alone was returned above, and that may
        // be empty.
        return (about.empty() ? std::string(words(ObjectKind::mutex)) : about) + ", held by " + holder;
    case Kind::rwlock_wait:
        return (about.empty() ? std::string(words(ObjectKind::rwlock)) : about) +
               (span.mode == Mode::none ? "" : std::string(" to ") + words(span.mode)) +
               (holder.empty() ? "" : ", held by " + holder);
    // on_cpu is a fraction: 0.617 becomes 61.7, rounds to 62 and reads "62% on CPU".
    case Kind::off_cpu: return views::number_text(std::round(span.on_cpu * 100)) + "% on CPU";
    case Kind::thread:
    case Kind::sleep:
    case Kind::other: return "";
    default: return about;
    }
}

std::string origin_of(const Lane &lane, const Run &run) {
    const std::string by = lane.creator ? " by " + lane_name(run, *lane.creator) : "";
    // A creation time below zero is shown as zero, so no negative time reaches the text.
    const std::string at = lane.created ? " at " + views::seconds_text(std::max(0.0, *lane.created)) : "";
    // A thread that never ran always gets a text, even with creator and time both unknown:
    // "created; never ran before the process ended". The time comes before the creator here, and
    // after it below.
    if (!lane.ran) {
        return "created" + at + by + "; never ran before the process ended";
    }
    if (by.empty() && at.empty()) {
        return "";
    }
    return "created" + by + at;
}

std::string link_title(const Run &run, const Link &link) {
    // An end link already names its thread through by_words; any other link needs the lane put
    // before it, as in "child 2's unlock of mutex".
    std::string title = link.by == LinkBy::end ? by_words(run, link) : lane_name(run, link.from_lane) + "'s " + by_words(run, link);
    const bool ends_a_span = link.to_lane < run.lanes.size() && link.to_span < run.lanes[link.to_lane].spans.size();
    title += " woke " + lane_name(run, link.to_lane) + "'s " + (ends_a_span ? style(run.span_of(link).kind).name : "wait");
    if (!link.certain()) {
        title += " (one of " + std::to_string(link.waiters) + " waiters)";
    }
    return title;
}

std::string wake_title(const Run &run, const Lane &lane, const Mark &mark) {
    (void)lane; // the views put the thread's name before it as they need
    const Object *object = run.object_of(mark.object);
    const std::string what = object != nullptr ? object->name : "?";
    if (mark.nobody_waiting) {
        const std::string said = std::string(wake_verb(mark.kind)) + " " + what + ": nobody was waiting";
        return mark.kind == MarkKind::post ? said + "; the semaphore keeps the post" : said;
    }
    std::string title = std::string(words(link_by(mark.kind))) + " " + what;
    const std::string woken = woken_waits(run, mark);
    if (!woken.empty()) {
        title += ", woke " + woken;
        // One doubtful link is enough to mark the whole title. Indices past the links are ignored,
        // as woken_waits does.
        const bool unsure = std::any_of(mark.woke.begin(), mark.woke.end(), [&run](std::size_t i) {
            return i < run.links.size() && !run.links[i].certain();
        });
        if (unsure) {
            title += " (one of several waiters)";
        }
    } else if (mark.kind == MarkKind::futex_wake && mark.count > 0) {
        // Reached when no link gave a wait to name. A futex wake still carries its own count, so 3
        // reads ", woke 3 waiters".
        title += ", woke " + views::count_text(mark.count, "waiter", "waiters");
    }
    return title;
}

std::string waits_clause(const Run &run, const Span &span) {
    return clause(run, span, false) + (holds_itself(run, span) ? ", which it holds itself" : "");
}

std::vector<std::string> deadlock_sentences(const Run &run) {
    std::vector<std::string> sentences;
    for (const std::vector<CycleStep> &cycle : run.cycles) {
        std::string sentence = "deadlock: ";
        for (std::size_t i = 0; i < cycle.size(); ++i) {
            const CycleStep &step = cycle[i];
            if (step.lane >= run.lanes.size() || step.span >= run.lanes[step.lane].spans.size()) {
                continue;
            }
            const Span &span = run.lanes[step.lane].spans[step.span];
            // Only the first step names its lane. Later ones go on with ", which", referring to
            // the thread named at the end of the step before, so the steps must be in order, each
            // waiting on the lane of the next.
            sentence += i == 0 ? lane_name(run, step.lane) + " " : ", which ";
            sentence += clause(run, span, false);
            // A cycle of one: the thread waits on itself, so it is not named as its own holder.
            if (step.on == step.lane) {
                sentence += is_lock_wait(span.kind) ? ", which it already holds" : " (itself)";
            } else {
                sentence += held_by(run, span, step.on);
            }
        }
        sentences.push_back(std::move(sentence));
    }
    return sentences;
}

std::vector<std::string> blocked_sentences(const Run &run) {
    // Alike: the same clause about the same thing, on the same thread.
    struct Group {
        std::string key;
        // Points into run.lanes, not at a copy, because holds_itself finds the lane by address
        // when the sentence is built.
        const Span *span;
        std::optional<std::size_t> on;
        std::vector<std::size_t> lanes;
    };
    std::vector<Group> groups;
    for (const Blocked &b : run.blocked) {
        if (b.lane >= run.lanes.size() || b.span >= run.lanes[b.lane].spans.size()) {
            continue;
        }
        const Span &span = run.lanes[b.lane].spans[b.span];
        const bool self = holds_itself(run, span);
        // A wait on the thread's own lane is treated as having no other thread, so held_by is
        // never asked to name the waiter itself.
        const std::optional<std::size_t> on = b.on == b.lane ? std::nullopt : b.on;
        // The key uses the singular clause, so it does not depend on how many threads join the
        // group. The lane index after "|" keeps apart waits that read alike but are on different
        // threads.
        const std::string key = clause(run, span, false) + (self ? " self" : "") + "|" +
                                (on ? std::to_string(*on) : std::string("-"));
        // A thread that holds its own lock never joins a group: "which it holds itself" fits only
        // one subject.
        auto found = std::find_if(groups.begin(), groups.end(), [&](const Group &g) { return g.key == key && !self; });
        if (found == groups.end()) {
            groups.push_back({key, &span, on, {}});
            found = groups.end() - 1;
        }
        found->lanes.push_back(b.lane);
    }
    std::vector<std::string> sentences;
    for (const Group &g : groups) {
        const bool plural = g.lanes.size() > 1;
        std::string sentence = names_text(run, g.lanes) + " " + clause(run, *g.span, plural);
        if (holds_itself(run, *g.span)) {
            sentence += ", which it holds itself";
        } else if (g.on) {
            sentence += held_by(run, *g.span, *g.on);
        }
        sentences.push_back(std::move(sentence));
    }
    return sentences;
}

std::vector<std::string> ending_sentences(const Run &run) {
    std::vector<std::string> sentences;
    // Lane indices, or past the lanes for none (what an optional would be, and GCC sees through).
    const std::size_t none = run.lanes.size();
    // Both indices are checked here once; one past the lanes is treated as absent, so later code
    // compares with none and then indexes freely.
    const std::size_t crashed = run.crashed && *run.crashed < none ? *run.crashed : none;
    const std::size_t ended_by = run.ender && *run.ender < none ? *run.ender : none;
    if (crashed != none) {
        std::string signal;
        // The loop does not stop at the first match, so the last crash mark with a text gives the
        // signal.
        for (const Mark &m : run.lanes[crashed].others) {
            if (m.kind == MarkKind::crash && !m.text.empty()) {
                signal = " (" + m.text + ")";
            }
        }
        sentences.push_back(lane_name(run, crashed) + " crashed" + signal);
    }
    // Those still waiting are said by the deadlock and blocked sentences.
    std::vector<bool> said(run.lanes.size(), false);
    for (const Blocked &b : run.blocked) {
        if (b.lane < said.size()) {
            said[b.lane] = true;
        }
    }
    for (const auto &cycle : run.cycles) {
        for (const CycleStep &step : cycle) {
            if (step.lane < said.size()) {
                said[step.lane] = true;
            }
        }
    }
    std::string when;
    const std::string ender = ended_by != none ? lane_name(run, ended_by) : "";
    // An ender without a lane falls back to general words, and a signal without a crashed lane
    // reads as the process being killed.
    switch (run.ended) {
    case Ender::returned: when = ender.empty() ? "when main returned" : "when " + ender + " returned"; break;
    case Ender::exit_call: when = ender.empty() ? "when the process called exit" : "when " + ender + " called exit"; break;
    case Ender::signal: when = crashed != none ? "when " + lane_name(run, crashed) + " crashed" : "when the process was killed"; break;
    default: when = "when the process ended"; break;
    }
    std::vector<std::size_t> asleep, running, waiting, never;
    for (std::size_t i = 0; i < run.lanes.size(); ++i) {
        const Lane &lane = run.lanes[i];
        // Tested before the skips below, so a lane that never ran is listed whatever else is known
        // of it.
        if (!lane.ran) {
            never.push_back(i);
            continue;
        }
        // Leaves out lanes that have their sentence already, the ones that ended the process or
        // crashed, and those that were not cut off.
        if (said[i] || i == ended_by || i == crashed || !counts_as_cut_off(lane)) {
            continue;
        }
        bool sleeps = false, waits = false;
        // Only unfinished spans count. A wait outweighs a sleep when a lane has both, and a lane
        // with neither counts as running.
        for (const Span &s : lane.spans) {
            if (s.unfinished && s.kind == Kind::sleep) {
                sleeps = true;
            } else if (s.unfinished && is_wait(s.kind)) {
                waits = true;
            }
        }
        (waits ? waiting : sleeps ? asleep : running).push_back(i);
    }
    // An empty list adds no sentence. The verb follows the number of lanes, not the length of the
    // joined names, so "child 1-4" takes "were".
    const auto say = [&](const std::vector<std::size_t> &lanes, const char *one, const char *many, const std::string &tail) {
        if (!lanes.empty()) {
            sentences.push_back(names_text(run, lanes) + " " + (lanes.size() == 1 ? one : many) + tail);
        }
    };
    say(asleep, "was still asleep", "were still asleep", " " + when);
    say(waiting, "was still waiting", "were still waiting", " " + when);
    say(running, "was still running", "were still running", " " + when);
    say(never, "never ran", "never ran", "");
    return sentences;
}

std::string names_text(const Run &run, const std::vector<std::size_t> &lanes) {
    // A sorted copy without repeats leaves the caller's list alone. The order is that of the lane
    // indices, not of the numbers in the names.
    std::vector<std::size_t> order(lanes);
    std::sort(order.begin(), order.end());
    order.erase(std::unique(order.begin(), order.end()), order.end());
    std::string text;
    for (std::size_t i = 0; i < order.size();) {
        const auto [stem, number] = numbered(lane_name(run, order[i]));
        std::size_t last = i;
        // Extends the run while the next name has the same stem and the next number. From "child
        // 1", the lane three places on must be "child 4", since 1 + 3 = 4.
        while (number && last + 1 < order.size()) {
            const auto [next_stem, next] = numbered(lane_name(run, order[last + 1]));
            if (!next || next_stem != stem || *next != *number + static_cast<long>(last + 1 - i)) {
                break;
            }
            ++last;
        }
        text += text.empty() ? "" : ", ";
        // With child 1 to child 4, last - i is 3 and the text is "child 1-4". Two in a row give 1,
        // so they are written out singly, and i moves by one so that the second is looked at
        // again.
        if (last - i >= 2) { // three or more in a row
            text += stem + " " + std::to_string(*number) + "-" + std::to_string(*number + static_cast<long>(last - i));
            i = last + 1;
        } else {
            text += lane_name(run, order[i]);
            ++i;
        }
    }
    return text;
}

} // namespace timeline

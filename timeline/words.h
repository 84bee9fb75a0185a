// The words that the views show, made from the run's model in one place, so that the picture,
// the text view, the page and the trace's otherData say the same thing the same way.
#pragma once

#include "run_model.h"

#include <string>
#include <vector>

namespace timeline {

// The object alone that a span or a mark was about: "mutex", "all_completed", "fork_mutex[1]";
// a join's thread ("child 9"); a child wait's child ("pid 1234"); empty for none.
std::string about_of(const Run &run, const Span &span);
// Who held the lock when a lock wait began: "child 2", "3 readers"; empty when unknown.
std::string holder_of(const Run &run, const Span &span);
// A span's short label, on its bar and in its hover: "join child 9", "mutex, held by child 2",
// "table to write, held by 3 readers", "child 3 had ended already", "62% on CPU"; empty for a kind
// that waits for nothing in particular.
std::string label_of(const Run &run, const Span &span);
// Who created a thread, and when: "created by main at 1.20 ms"; for one that never ran, "created
// at 0.4 ms by main; never ran before the process ended"; empty when unknown.
std::string origin_of(const Lane &lane, const Run &run);
// A link's hover text: "child 2's unlock of mutex woke child 5's lock wait", "end of child 3 woke
// main's join wait", with the trace's doubt beside it: "(one of 3 waiters)".
std::string link_title(const Run &run, const Link &link);
// A wake's hover text: "post to all_completed, woke main's semaphore wait", or for one that woke
// nobody, "signalled ready_cv: nobody was waiting" (for a post, which the semaphore keeps, "posted to
// all_completed: nobody was waiting; the semaphore keeps the post").
std::string wake_title(const Run &run, const Lane &lane, const Mark &mark);
// What a thread still waiting at the end waits for: "waits for mutex_b", "waits to join child 1",
// "waits for self_lock, which it holds itself".
std::string waits_clause(const Run &run, const Span &span);
// One sentence a deadlock cycle: "deadlock: worker 0 waits for mutex_b, held by worker 1, which
// waits for mutex_a, held by worker 0".
std::vector<std::string> deadlock_sentences(const Run &run);
// The threads still waiting at the end, outside any cycle, those that wait alike in one clause:
// "child 1-9 wait for mutex, held by child 0", "reader waits for semaphore #1".
std::vector<std::string> blocked_sentences(const Run &run);
// What the process's end cut off, when it ended under threads that had not ended: "child 1-4 were
// still asleep when main returned", "child 5-9 had not run yet"; and which thread crashed.
std::vector<std::string> ending_sentences(const Run &run);
// Lane names joined, with runs of numbered names as ranges: "child 1-4, child 7, reader".
std::string names_text(const Run &run, const std::vector<std::size_t> &lanes);

} // namespace timeline

// The words made from the run's model (words.h), which every view shows: names in ranges, each
// span's label, each link's and wake's hover text, the sentences of the heading.
#include "example_runs.h"
#include "words.h"

#include <gtest/gtest.h>

namespace timeline::testing {
namespace {

// names_text takes lane indices and joins the lanes' names, folding three or more consecutive
// numbers after the same word into a range. Two neighbours stay separate names, and an empty list
// gives an empty text.
TEST(Words, NamesRunsOfNumberedThreadsAsRanges) {
    RunBuilder b;
    // The numbers in the names part from the lane indices after the gap: "child 4" is lane 4, but
    // "child 7" is lane 5, "reader" lane 7 and "worker 012" lane 11. The rows below give lane
    // indices, so a new name belongs at the end of this list.
    for (const char *name : {"main", "child 1", "child 2", "child 3", "child 4", "child 7", "child 8", "reader", "worker 10",
                             "worker 11", "worker 12", "worker 012"}) {
        b.lane(name, 0, 1);
    }
    struct Case {
        std::vector<std::size_t> lanes;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{1, 2, 3, 4}, "child 1-4"},
        {{4, 3, 2, 1, 2}, "child 1-4"},                 // in lane order, each once
        {{1, 2, 3, 4, 5, 7}, "child 1-4, child 7, reader"},
        {{5, 6}, "child 7, child 8"},                    // two are named, not ranged
        {{0}, "main"},
        {{8, 9, 10, 11}, "worker 10-12, worker 012"},    // "012" is a name, not a number
        {{}, ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(names_text(b.run, c.lanes), c.text);
    }
}

// Each kind of span's label, from the model's facts.
TEST(Words, LabelsSayWhatEachSpanWasAbout) {
    RunBuilder b;
    const std::size_t main = b.lane("main", 0, 10);
    const std::size_t child = b.lane("child 3", 0, 1);
    // These become lanes 2, 3 and 4, after main at 0 and child 3 at 1; the rwlock case below names
    // them as holders by those numbers.
    for (int i = 0; i < 3; ++i) {
        b.lane("reader " + std::to_string(i), 0, 10);
    }
    const std::size_t mutex = b.object(ObjectKind::mutex, "mutex");
    const std::size_t table = b.object(ObjectKind::rwlock, "table");
    const std::size_t items = b.object(ObjectKind::semaphore, "items");
    struct Case {
        const char *name;
        Span span;
        std::string label;
    };
    const auto span = [](Kind kind, std::optional<std::size_t> object) {
        Span s;
        s.kind = kind;
        s.object = object;
        return s;
    };
    // A join finds its target's name through the lane index in `thread`. The copy made next
    // differs only in `had_ended`, which turns the label from a wait into a statement that the
    // thread was already over.
    Span join = span(Kind::join_wait, std::nullopt);
    join.thread = child;
    Span ended = join;
    ended.had_ended = true;
    // No lane is set here, so the label has to fall back on `thread_name`.
    Span unnamed = span(Kind::join_wait, std::nullopt);
    unnamed.thread_name = "tid 77";
    Span held = span(Kind::lock_wait, mutex);
    held.holders = {child};
    // A write wait can have several readers in its way. Three holders are counted, "held by 3
    // readers", where the single holder of the mutex above is named.
    Span readers = span(Kind::rwlock_wait, table);
    readers.mode = Mode::write;
    readers.holders = {2, 3, 4};
    Span off = span(Kind::off_cpu, std::nullopt);
    off.on_cpu = 0.62;
    Span any = span(Kind::child_wait, std::nullopt);
    any.child = "any child";
    // Facts that are absent shorten the label instead of failing: a lock wait without holders is
    // just "mutex", and object 99, with only objects 0 to 2 in the table, gives an empty text.
    const std::vector<Case> cases = {
        {"join", join, "join child 3"},
        {"join of an ended thread", ended, "child 3 had ended already"},
        {"join of a thread without a lane", unnamed, "join tid 77"},
        {"lock wait and its holder", held, "mutex, held by child 3"},
        {"lock wait, holder unknown", span(Kind::lock_wait, mutex), "mutex"},
        {"rwlock wait held by readers", readers, "table to write, held by 3 readers"},
        {"semaphore", span(Kind::semaphore_wait, items), "items"},
        {"off CPU", off, "62% on CPU"},
        {"child wait", any, "any child"},
        {"sleep", span(Kind::sleep, std::nullopt), ""},
        {"nothing known", span(Kind::condition_wait, std::nullopt), ""},
        {"object past the table", span(Kind::semaphore_wait, 99), ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(label_of(b.run, c.span), c.label) << c.name;
    }
    // The same span in its parts: the holder comes without "held by", and the object without the
    // "to write" that the full label adds.
    EXPECT_EQ(holder_of(b.run, readers), "3 readers");
    EXPECT_EQ(about_of(b.run, readers), "table");
    (void)main;
}

TEST(Words, LinksAndWakesSayWhoWokeWhom) {
    // The link and the wake describe one event. The link's title has to name the writer, while the
    // wake's title, made for a mark on the writer's own lane, leaves the name out.
    const timeline::Run sem = semaphores();
    ASSERT_EQ(sem.links.size(), 1u);
    EXPECT_EQ(link_title(sem, sem.links[0]), "writer's post to all_completed woke main's semaphore wait");
    EXPECT_EQ(wake_title(sem, sem.lanes[1], sem.lanes[1].wakes[0]), "post to all_completed, woke main's semaphore wait");

    const timeline::Run join = glob_join_all();
    EXPECT_EQ(link_title(join, join.links[0]), "end of child 0 woke main's join wait");

    // With more than one waiter the title adds how many there were, since the one woken was one of
    // several.
    timeline::Run unsure = semaphores();
    unsure.links[0].waiters = 3;
    EXPECT_EQ(link_title(unsure, unsure.links[0]), "writer's post to all_completed woke main's semaphore wait (one of 3 waiters)");

    const timeline::Run lost = lost_signal();
    EXPECT_EQ(wake_title(lost, lost.lanes[0], lost.lanes[0].wakes[0]), "signalled ready_cv: nobody was waiting");
    // Turns a copy of the run's successful post into one that found nobody. `post` refers into
    // `posted`, so the edits reach the run that wake_title is given, and `woke` is emptied so that
    // the two facts agree.
    timeline::Run posted = semaphores();
    Mark &post = posted.lanes[1].wakes[0];
    post.woke.clear();
    post.nobody_waiting = true;
    EXPECT_EQ(wake_title(posted, posted.lanes[1], post),
              "posted to all_completed: nobody was waiting; the semaphore keeps the post");
    // The signal is lost; the post is not: the semaphore's count keeps it for the next wait.
    EXPECT_TRUE(lost.lanes[0].wakes[0].lost());
    EXPECT_FALSE(post.lost());
}

TEST(Words, OriginSaysWhoCreatedAThreadAndWhetherItRan) {
    // Lane 6 is child 5, since main is lane 0 and child 0 lane 1. A thread that never ran gets a
    // different word order, with the time before the creator, and a clause saying so.
    const timeline::Run run = cut_short();
    EXPECT_EQ(origin_of(run.lanes[6], run), "created at 0.000450 s by main; never ran before the process ended");
    const timeline::Run join = glob_join_all();
    EXPECT_EQ(origin_of(join.lanes[1], join), "created by main at 0.000040 s");
    // Main has no creator in the trace, so its origin is empty.
    EXPECT_EQ(origin_of(join.lanes[0], join), "");
}

// The sentences of the heading, for runs in the suite's shapes.
TEST(Words, SentencesSayWhatWasStillWaitingAndWhatTheEndCutOff) {
    struct Case {
        const char *name;
        timeline::Run run;
        std::vector<std::string> deadlocks, blocked, ending;
    };
    // Each row lists its deadlocks, then its blocked threads, then what the end cut off. In the
    // relocker row the thread in the deadlock is absent from the blocked list, which holds only
    // main, so no wait is told twice. The last row expects silence from all three.
    const std::vector<Case> cases = {
        {"glob_locked", glob_locked(), {}, {"child 1-9 wait for mutex, held by child 0"},
         {"child 0 was still asleep when main returned"}},
        {"cut short", cut_short(), {}, {}, {"child 1-4 were still asleep when main returned", "child 5-9 never ran"}},
        {"lost signal", lost_signal(), {}, {"main waits to join worker", "worker waits on ready_cv"}, {}},
        {"relocker", relocker(), {"deadlock: relocker waits for self_lock, which it already holds"}, {"main waits to join relocker"}, {}},
        {"glob_join_all", glob_join_all(), {}, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(deadlock_sentences(c.run), c.deadlocks);
        EXPECT_EQ(blocked_sentences(c.run), c.blocked);
        EXPECT_EQ(ending_sentences(c.run), c.ending);
    }
    // One wait in two wordings: the clause says "which it holds itself" because waiter and holder
    // are the same lane, whereas the label names the holder like any other.
    const timeline::Run self = relocker();
    EXPECT_EQ(waits_clause(self, self.lanes[1].spans.back()), "waits for self_lock, which it holds itself");
    EXPECT_EQ(label_of(self, self.lanes[1].spans.back()), "self_lock, held by relocker");
}

TEST(Words, ADeadlockOfTwoNamesEachHolder) {
    RunBuilder b("build/bin/timeline_fixture deadlock", "signal 15 (timed out)");
    const std::size_t a = b.object(ObjectKind::mutex, "mutex_a");
    const std::size_t m = b.object(ObjectKind::mutex, "mutex_b");
    b.lane("main", 0, 1, true);
    const std::size_t w0 = b.lane("worker 0", 0, 1, true);
    const std::size_t w1 = b.lane("worker 1", 0, 1, true);
    b.span(w0, Kind::lock_wait, 0.1, 1, m).unfinished = true;
    b.span(w1, Kind::lock_wait, 0.1, 1, a).unfinished = true;
    // The steps close a ring, from worker 0 to worker 1 and back to worker 0. The sentence begins
    // with the first step's waiter and follows each mutex to its holder, ending at the thread it
    // started from. Main has a lane but no step, so it is not mentioned.
    b.run.cycles.push_back({CycleStep{w0, 1, w1}, CycleStep{w1, 1, w0}});
    EXPECT_EQ(deadlock_sentences(b.run),
              std::vector<std::string>{"deadlock: worker 0 waits for mutex_b, held by worker 1, which waits for mutex_a, held by worker 0"});
}

// The process crashed: which thread, with its signal, and the rest as cut off by the crash.
TEST(Words, ACrashIsNamed) {
    timeline::Run run = cut_short();
    run.ended = Ender::signal;
    // A lane index: lane 1 is child 0, the name expected below. The crash mark goes on that same
    // lane, and its text supplies the signal's name in brackets.
    run.crashed = 1;
    Mark crash;
    crash.kind = MarkKind::crash;
    crash.time = 0.0005;
    crash.text = "SIGSEGV";
    run.lanes[1].others.push_back(crash);
    // The crash comes first, and the sleepers are then measured against it: "when child 0 crashed"
    // replaces the "when main returned" that the unaltered run gives. The threads that never ran
    // read the same under either ending.
    EXPECT_EQ(ending_sentences(run), (std::vector<std::string>{"child 0 crashed (SIGSEGV)",
                                                               "child 1-4 were still asleep when child 0 crashed",
                                                               "child 5-9 never ran"}));
}

} // namespace
} // namespace timeline::testing

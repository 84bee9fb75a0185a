// The analysis's assembly: the recording decoded, its events placed on their lanes as spans and
// marks of the model, cut where the recording stops being known, then each step of steps.h.
#include "analysis.h"

#include "holds.h"
#include "object_names.h"
#include "steps.h"
#include "utf8.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <numeric>

namespace timeline {

namespace tb = trace_buffer;

namespace {

// Works in one pass through run(), writing into the Analysis it is given; its own fields are
// working state that earlier steps leave for later ones. The steps append to the lanes and
// notices, so run() is for a single call.
class Assembly {
  public:
    explicit Assembly(Analysis &a) : a_(a), rec_(a.rec) {}

    void run(const CpuSamples *cpu) {
        // Without the recorder there are no events to place: main's span on lane 0 is the only one
        // Assembly draws, and the steps that look for holders, links and blocked threads are
        // skipped.
        if (!rec_.attached) {
            name_lanes(a_);
            add_thread_spans();
            add_off_cpu(a_, cpu); // main's, as timeline sampled it
            sort_lanes();
            say_how_it_ended();
            a_.run.notices.push_back("the recorder was not loaded into " + valid_utf8(a_.summary.name) +
                                     " (is it linked statically?): the trace shows only the run's length");
            return;
        }
        // The order matters: read_execs may set the stop and the image start, and note_dropped
        // then moves the stop only if the first dropped event came earlier.
        read_execs();
        note_dropped();
        if (a_.stop != 0) {
            // An event that starts exactly at the stop is kept. With the stop at 500, one starting
            // at 500 stays and one at 501 goes.
            std::erase_if(events_, [this](const tb::Event &e) { return e.start > a_.stop; });
        }
        name_lanes(a_);
        // Must come before place_events, whose object_of looks up what this step enters in
        // objects_.
        name_objects();
        place_events();
        add_thread_spans();
        add_off_cpu(a_, cpu);
        // After the last span is added and before the steps below: they find a span through
        // Placed::span, which is an index into its lane and is right for the sorted order only
        // from here on.
        sort_lanes();
        const Holds holds(a_);
        find_holders(a_, holds);
        link_waits(a_, holds);
        // Last of the steps, since it follows the holders and the joined thread noted on each
        // span, which place_events leaves unset.
        find_blocked(a_, holds);
        say_how_it_ended();
    }

  private:
    // A time of the run for a sentence: "850 µs", "12.5 ms", "1.25 s".
    std::string time_text(std::uint64_t at) const {
        const double us = a_.seconds(at) * 1e6;
        char text[32];
        // Whole microseconds below a millisecond, three significant digits above: 12,500 µs
        // becomes "12.5 ms" and 1,250,000 µs becomes "1.25 s".
        if (us < 1000) {
            std::snprintf(text, sizeof text, "%.0f µs", us);
        } else if (us < 1e6) {
            std::snprintf(text, sizeof text, "%.3g ms", us / 1e3);
        } else {
            std::snprintf(text, sizeof text, "%.3g s", us / 1e6);
        }
        return text;
    }

    // The execs that did not return, in order: the recorder came into the first execs_followed of
    // them; a program it could not come into (linked statically) ends what is known of the run.
    void read_execs() {
        for (const tb::Event &e : events_) {
            // An exec that failed returned to its caller and so has an end; one still open
            // replaced the program.
            if (static_cast<tb::Kind>(e.kind) == tb::Kind::exec && rec_.open(e)) {
                execs_.push_back(e);
            }
        }
        // The index into this list is compared with execs_followed below and in place_events, so
        // the list must be in time order.
        std::stable_sort(execs_.begin(), execs_.end(),
                         [](const tb::Event &x, const tb::Event &y) { return x.start < y.start; });
        for (std::size_t i = 0; i < execs_.size(); ++i) {
            const tb::Event &e = execs_[i];
            const std::string program = rec_.text(e.object);
            // With execs_followed at 2 and three execs, the first two set image_start in turn,
            // leaving the second's time, and the third sets the stop.
            if (i < rec_.header.execs_followed) {
                a_.image_start = e.start;
                a_.run.notices.push_back("the process exec'd " + program + " at " + time_text(e.start) +
                                         "; the trace follows it into that program");
            } else {
                a_.stop = e.start;
                a_.run.notices.push_back("the process exec'd " + program + " at " + time_text(e.start) +
                                         ", which the recorder could not come into (is it linked statically?): "
                                         "nothing after that is recorded");
                // Keeps the exec that could not be followed, so that place_events still marks it,
                // and forgets those after it.
                execs_.resize(i + 1);
                break;
            }
        }
    }

    // Events dropped when the record was full: what came after the first of them is not known.
    void note_dropped() {
        const tb::Header &h = rec_.header;
        a_.run.dropped = h.dropped;
        if (h.dropped == 0) {
            return;
        }
        std::string notice = "the trace holds the first " + std::to_string(tb::event_capacity) + " events; " +
                             std::to_string(h.dropped) + " more were dropped";
        // The earlier stop wins. With an exec's stop at 900, a first drop at 700 moves the stop to
        // 700, while one at 950 leaves it and the notice gives only the counts. A first_dropped
        // outside the run moves nothing.
        if (rec_.in_run(h.first_dropped) && (a_.stop == 0 || h.first_dropped < a_.stop)) {
            a_.stop = h.first_dropped;
            notice += ", and nothing after " + time_text(h.first_dropped) + " is drawn as known";
        }
        a_.run.notices.push_back(std::move(notice));
    }

    // The key by which an event's object is named: its address, kept apart from the same address
    // in a later program when the process exec'd (bit 63 is never set in a user-space address).
    std::uint64_t key(const tb::Event &e) const {
        // Without a followed exec image_start is 0, no start is below it, and the key is the bare
        // address. Otherwise address 0x1000 used before the exec becomes 0x8000000000001000, and
        // used after it stays 0x1000.
        return e.start < a_.image_start ? e.object | std::uint64_t{1} << 63 : e.object;
    }

    // Goes over the events twice, so that ObjectNames has seen each key with its times before the
    // first name is asked of it.
    void name_objects() {
        ObjectNames names(a_.symbols, rec_.header.load_bias);
        for (const tb::Event &e : events_) {
            if (const auto kind = object_kind(static_cast<tb::Kind>(e.kind))) {
                names.saw(words(*kind), key(e), e.start);
            }
        }
        for (const tb::Event &e : events_) {
            if (const auto kind = object_kind(static_cast<tb::Kind>(e.kind))) {
                // The index offered is the one the push_back below will fill, and try_emplace
                // keeps it only for a new pair; an object already known keeps its first index.
                const auto [place, added] = objects_.try_emplace({*kind, key(e)}, a_.run.objects.size());
                if (added) {
                    // The model gets the address as recorded, without the bit that key() may add.
                    a_.run.objects.push_back({*kind, names.name(words(*kind), key(e)), e.object});
                }
            }
        }
    }

    std::optional<std::size_t> object_of(const tb::Event &e) const {
        const auto kind = object_kind(static_cast<tb::Kind>(e.kind));
        // at() throws for an object name_objects did not enter, so both must work from the same
        // events_.
        return kind ? std::optional<std::size_t>(objects_.at({*kind, key(e)})) : std::nullopt;
    }

    // A span's end as drawn: a span still open when the process exec'd ended with the exec, which
    // left only the thread that made it; one open at the stop, or running past it, is cut there.
    void cut(Span &span, std::uint64_t start, std::uint64_t &end, bool &open, bool main_thread) const {
        // Main's own span is spared, as its life goes on through the exec. The tests run in this
        // order because each may close the span for the next: opened at 100 with an exec at 400,
        // it ends at 400, but a stop at 300 then cuts it to 300.
        if (open && a_.image_start != 0 && start < a_.image_start && !main_thread) {
            end = a_.image_start;
            open = false;
        }
        if (a_.stop != 0 && (open || end > a_.stop)) {
            end = a_.stop;
            open = false;
            span.stopped = true;
        }
        // Still open after both cuts means open when the process ended. On a thread's span,
        // unfinished is what find_blocked reads as the thread being alive.
        if (open) {
            end = rec_.end;
            span.unfinished = true;
        }
        // Keeps a span from having a negative length when its end lies before its start. The
        // caller gets end and open back as corrected, in nanoseconds.
        end = std::max(end, start);
        span.start = a_.seconds(start);
        span.end = a_.seconds(end);
    }

    void place_events() {
        for (const tb::Event &e : events_) {
            const auto kind = static_cast<tb::Kind>(e.kind);
            // at() throws for a thread without a lane, so name_lanes must have run.
            const std::size_t lane_index = a_.lane_of.at(e.tid);
            Lane &lane = a_.run.lanes[lane_index];
            if (const auto drawn = span_kind(kind)) {
                // lane.spans.size() is the index the span gets when it is pushed below; sort_lanes
                // later rewrites it. The event inside keeps its recorded end, while p.end and
                // p.open take what cut() makes of them.
                Placed p{e, kind, lane_index, key(e), rec_.open(e), e.end, lane.spans.size(), none};
                Span span;
                span.kind = *drawn;
                span.object = object_of(e);
                cut(span, e.start, p.end, p.open, false);
                span.outcome = outcome_of(kind, e.detail);
                if (kind == tb::Kind::read_wait || kind == tb::Kind::write_wait) {
                    span.mode = kind == tb::Kind::read_wait ? Mode::read : Mode::write;
                } else if (kind == tb::Kind::child_wait) {
                    // Read as signed, since a wait may name no single child: all bits set reads as
                    // -1, and span.pid is then left at 0.
                    const auto pid = static_cast<std::int64_t>(e.object);
                    span.child = child_of(pid);
                    span.pid = pid > 0 ? pid : 0;
                }
                lane.spans.push_back(std::move(span));
                a_.spans.push_back(p);
            } else if (const auto wake = wake_kind(kind)) {
                Mark mark;
                mark.kind = *wake;
                mark.time = a_.seconds(e.start);
                mark.object = object_of(e);
                if (kind == tb::Kind::futex_wake) {
                    mark.count = e.detail;
                }
                // Here the index is into lane.wakes and goes in the last field, where spans have
                // none. The event keeps its start in nanoseconds, by which sort_lanes orders the
                // marks.
                a_.wakes.push_back({e, kind, lane_index, key(e), false, e.start, none, lane.wakes.size()});
                lane.wakes.push_back(std::move(mark));
            } else if (kind == tb::Kind::output) {
                lane.outputs.push_back(mark_of(MarkKind::output, a_.seconds(e.start), rec_.text(e.object)));
            } else if (kind == tb::Kind::exit && (!exit_lane_ || e.start < exit_time_)) {
                exit_lane_ = lane_index;
                exit_time_ = e.start;
            } else if (kind == tb::Kind::fork) {
                Mark mark = mark_of(MarkKind::fork, a_.seconds(e.start));
                // For a fork the mark's count carries the child's pid.
                mark.count = static_cast<std::uint32_t>(e.object);
                lane.others.push_back(std::move(mark));
                forks_.push_back(e);
            } else if (kind == tb::Kind::crash) {
                Mark mark = mark_of(MarkKind::crash, a_.seconds(e.start), signal_name(e.detail));
                lane.others.push_back(std::move(mark));
                if (!a_.run.crashed) {
                    a_.run.crashed = lane_index;
                }
            }
        }
        // Marked from execs_ and not in the loop above, because whether an exec was followed
        // depends on its place in that ordered list.
        for (std::size_t i = 0; i < execs_.size(); ++i) {
            const tb::Event &e = execs_[i];
            Mark mark = mark_of(MarkKind::exec, a_.seconds(e.start), rec_.text(e.object));
            mark.followed = i < rec_.header.execs_followed;
            a_.run.lanes[a_.lane_of.at(e.tid)].others.push_back(std::move(mark));
        }
        if (!forks_.empty()) {
            // With three forks the notice names the pid of the earliest "and 2 more after it".
            const tb::Event &first = *std::min_element(
                forks_.begin(), forks_.end(), [](const tb::Event &x, const tb::Event &y) { return x.start < y.start; });
            std::string notice =
                "the process forked pid " + std::to_string(first.object) + " at " + time_text(first.start);
            if (forks_.size() > 1) {
                notice += " and " + std::to_string(forks_.size() - 1) + " more after it";
            }
            a_.run.notices.push_back(notice + "; the children a program forks are not traced");
        }
    }

    // The lane whose thread ended the process as a thread that ends normally: one that called exit
    // or _exit, or main by returning. Killed, or ended by its last thread, none did.
    void say_how_it_ended() {
        // A recorded exit call decides first. A recorded main_end means that main ended as a
        // thread while the process went on, so an exit without a call then came with the last
        // thread; without one, main returned. When the recorder was not attached, main_end is not
        // consulted.
        if (exit_lane_) {
            a_.run.ended = Ender::exit_call;
            a_.run.ender = exit_lane_;
        } else if (a_.summary.exited && !(rec_.attached && rec_.header.main_end != 0)) {
            a_.run.ended = Ender::returned;
            a_.run.ender = 0;
        } else if (a_.summary.exited) {
            a_.run.ended = Ender::last_thread;
        } else if (a_.summary.signal != 0) {
            a_.run.ended = Ender::signal;
        }
    }

    // Makes the same tests as say_how_it_ended, which has not yet run when add_thread_spans needs
    // the answer; the two must be changed together. Empty when a signal or the last thread's end
    // finished the process.
    std::optional<std::size_t> ender() const {
        if (exit_lane_) {
            return exit_lane_;
        }
        if (a_.summary.exited && !(rec_.attached && rec_.header.main_end != 0)) {
            return 0;
        }
        return std::nullopt;
    }

    void add_thread_span(std::size_t lane, std::uint64_t start, std::uint64_t end, bool open, bool main_thread) {
        Span span;
        span.kind = Kind::thread;
        cut(span, start, end, open, main_thread);
        // cut() has changed these by-value copies, so lives holds the interval as drawn, in
        // nanoseconds.
        a_.lives[lane] = Interval{start, end};
        a_.run.lanes[lane].spans.push_back(std::move(span));
    }

    void add_thread_spans() {
        // A thread with no recorded end is open unless it is the one that ended the process. If
        // lane 2 called exit, main is left unfinished and lane 2 simply ends with the run. An
        // empty optional differs from every lane, so after a kill each such thread stays open.
        const auto ends_process = ender();
        const std::uint64_t main_end = rec_.attached && rec_.in_run(rec_.header.main_end) ? rec_.header.main_end : 0;
        add_thread_span(0, rec_.origin, main_end == 0 ? rec_.end : main_end, main_end == 0 && ends_process != 0,
                        true);
        for (std::size_t i = 0; i < rec_.threads.size(); ++i) {
            const CreatedThread &t = rec_.threads[i];
            const std::size_t lane = a_.thread_lane[i];
            if (rec_.started(t) == 0) {
                continue; // never ran
            }
            const std::uint64_t end = rec_.ended(t);
            add_thread_span(lane, t.entry.start, end == 0 ? rec_.end : end, end == 0 && ends_process != lane, false);
        }
    }

    // Each lane's spans by start (the longer first at the same start, so that it encloses the
    // others) and marks by time; the placed events learn where theirs went.
    void sort_lanes() {
        // Maps old index to new for each lane: with order {2, 0, 1}, the span at 2 moves to 0, so
        // moved[2] is 0 and moved[0] is 1.
        std::vector<std::vector<std::size_t>> moved(a_.run.lanes.size());
        for (std::size_t l = 0; l < a_.run.lanes.size(); ++l) {
            Lane &lane = a_.run.lanes[l];
            std::vector<std::size_t> order(lane.spans.size());
            std::iota(order.begin(), order.end(), 0);
            std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
                const Span &s = lane.spans[x], &t = lane.spans[y];
                // Of two spans starting together, one of 5 s goes before one of 2 s; equal ones
                // keep the order they were added in.
                return s.start != t.start ? s.start < t.start : s.end - s.start > t.end - t.start;
            });
            moved[l].resize(order.size());
            std::vector<Span> spans;
            spans.reserve(order.size());
            for (std::size_t i = 0; i < order.size(); ++i) {
                moved[l][order[i]] = i;
                spans.push_back(std::move(lane.spans[order[i]]));
            }
            lane.spans = std::move(spans);
            const auto by_time = [](const Mark &x, const Mark &y) { return x.time < y.time; };
            std::stable_sort(lane.outputs.begin(), lane.outputs.end(), by_time);
            std::stable_sort(lane.others.begin(), lane.others.end(), by_time);
        }
        for (Placed &p : a_.spans) {
            p.span = moved[p.lane][p.span];
        }
        // Wakes: sorted through their placed events, which keep the nanoseconds.
        std::vector<std::vector<std::size_t>> wakes(a_.run.lanes.size());
        for (std::size_t i = 0; i < a_.wakes.size(); ++i) {
            wakes[a_.wakes[i].lane].push_back(i);
        }
        for (std::size_t l = 0; l < wakes.size(); ++l) {
            auto &list = wakes[l];
            std::stable_sort(list.begin(), list.end(),
                             [&](std::size_t x, std::size_t y) { return a_.wakes[x].e.start < a_.wakes[y].e.start; });
            Lane &lane = a_.run.lanes[l];
            std::vector<Mark> marks;
            marks.reserve(list.size());
            for (std::size_t i = 0; i < list.size(); ++i) {
                // Reads the old index before the next line overwrites it with the new one.
                marks.push_back(std::move(lane.wakes[a_.wakes[list[i]].mark]));
                a_.wakes[list[i]].mark = i;
            }
            lane.wakes = std::move(marks);
        }
    }

    Analysis &a_;
    const Recording &rec_;
    // A copy, because run() erases from it and the recording is const. rec_ must stay declared
    // above it, since members are initialised in the order of declaration.
    std::vector<tb::Event> events_ = rec_.events; // those before the stop, once it is known
    std::vector<tb::Event> execs_;
    std::vector<tb::Event> forks_;
    // Index into run.objects by kind and key(); the kind is part of it, so one address used as two
    // kinds makes two objects.
    std::map<std::pair<ObjectKind, std::uint64_t>, std::size_t> objects_;
    std::optional<std::size_t> exit_lane_;
    // Means something only once exit_lane_ is set.
    std::uint64_t exit_time_ = 0;
};

} // namespace

Run analyse(const unsigned char *memory, std::size_t size, const RunSummary &summary, const CpuSamples *cpu) {
    const Recording rec = decode(memory, size, summary);
    Analysis a{rec, summary, {}, {}, {}, {}, {}, {}, {}, {}, {}};
    a.run.program = valid_utf8(summary.command);
    a.run.exit = ending(summary);
    a.run.end = a.seconds(summary.end);
    // Samples that cannot be used are dropped here once, so that the off-CPU step and the sampling
    // figures below agree on there being none.
    if (cpu != nullptr && (!cpu->usable() || !sampled_long_enough(a, *cpu))) {
        cpu = nullptr;
    }
    if (rec.attached) {
        a.symbols = ElfSymbols::load(rec.executable);
    }
    Assembly(a).run(cpu);
    if (a.stop != 0) {
        a.run.stopped = a.seconds(a.stop);
    }
    if (cpu != nullptr) {
        a.run.sampled = true;
        // Nanoseconds to microseconds with one decimal: 1,234 becomes 12.34, rounds to 12 and
        // gives 1.2.
        const auto us = [](std::uint64_t ns) { return std::round(static_cast<double>(ns) / 100.0) / 10.0; };
        a.run.sampling = Run::Sampling{us(cpu->period), us(cpu->longest), us(cpu->sampler_cpu),
                                       a.seconds(cpu->first) * 1e6, a.seconds(cpu->last) * 1e6, cpu->sweeps};
    }
    // A member of a local is not moved implicitly on return; without std::move the whole model
    // would be copied.
    return std::move(a.run);
}

std::string ending(const RunSummary &run) {
    const std::string how = run.exited ? "status " + std::to_string(run.status) : "signal " + std::to_string(run.signal);
    return run.timed_out ? how + " (timed out)" : how;
}

} // namespace timeline

// The lanes: main first, then the threads that pthread_create started, in the order it started
// them, then any other thread that left an event (one the table had no room for), in the order of
// its first event. A thread is named by its start routine, numbered when several run the same
// one ("worker 0", "worker 1"), or "thread N" when the symbol table cannot tell; a name the thread
// was given with pthread_setname_np replaces that, numbered in lane order when several share it.
#include "routine_names.h"
#include "steps.h"

#include <algorithm>
#include <map>
#include <string>

namespace timeline {

namespace tb = trace_buffer;

namespace {

std::size_t add_lane(Analysis &a, pid_t tid, std::string name) {
    Lane lane;
    lane.pid = std::to_string(a.summary.pid);
    lane.tid = std::to_string(tid);
    lane.name = std::move(name);
    a.run.lanes.push_back(std::move(lane));
    a.lives.emplace_back();
    a.lane_of[tid] = a.run.lanes.size() - 1;
    return a.run.lanes.size() - 1;
}

// Names that several lanes share get a number each, in lane order, from 0.
void number_alike(Analysis &a, const std::vector<std::pair<std::size_t, std::string>> &named) {
    std::map<std::string, int> per_name;
    for (const auto &[lane, name] : named) {
        ++per_name[name];
    }
    std::map<std::string, int> numbered;
    for (const auto &[lane, name] : named) {
        a.run.lanes[lane].name = per_name[name] == 1 ? name : name + " " + std::to_string(numbered[name]++);
    }
}

} // namespace

void name_lanes(Analysis &a) {
    const Recording &rec = a.rec;
    add_lane(a, a.summary.pid, "main");

    std::vector<std::pair<std::size_t, std::string>> by_routine;
    for (std::size_t i = 0; i < rec.threads.size(); ++i) {
        const CreatedThread &t = rec.threads[i];
        // A thread of a program that the process exec'd away from: the symbols are the new one's.
        const bool earlier_program = t.entry.created < a.image_start;
        const std::string routine =
            earlier_program ? std::string() : routine_name(a.symbols, t.entry, rec.header.load_bias);
        const std::size_t lane = add_lane(a, t.tid, "thread " + std::to_string(i));
        a.thread_lane.push_back(lane);
        if (!routine.empty()) {
            by_routine.emplace_back(lane, routine);
        }
    }
    number_alike(a, by_routine);
    // Who created each, and when: known once every created thread has its lane.
    for (std::size_t i = 0; i < rec.threads.size(); ++i) {
        const tb::Thread &entry = rec.threads[i].entry;
        Lane &lane = a.run.lanes[a.thread_lane[i]];
        if (rec.in_run(entry.created)) {
            lane.created = a.seconds(entry.created);
        }
        if (const auto creator = a.lane_of.find(entry.creator); creator != a.lane_of.end()) {
            lane.creator = creator->second;
        }
        lane.ran = rec.started(rec.threads[i]) != 0;
    }

    std::size_t order = rec.threads.size();
    for (const tb::Event &e : rec.events) {
        if (!a.lane_of.contains(e.tid)) {
            add_lane(a, e.tid, "thread " + std::to_string(order++));
        }
    }

    // The last name given to each thread wins.
    std::vector<const tb::Event *> given;
    for (const tb::Event &e : rec.events) {
        if (static_cast<tb::Kind>(e.kind) == tb::Kind::thread_name) {
            given.push_back(&e);
        }
    }
    std::stable_sort(given.begin(), given.end(),
                     [](const tb::Event *x, const tb::Event *y) { return x->start < y->start; });
    std::map<std::size_t, std::string> names; // by lane, so in lane order
    for (const tb::Event *e : given) {
        std::string name = rec.text(e->object);
        if (!name.empty()) {
            names[a.lane_of.at(e->tid)] = std::move(name);
        }
    }
    number_alike(a, {names.begin(), names.end()});
}

} // namespace timeline

// The links of a trace read back, each matched to the wait it ended: the one that names its flow,
// or in a trace from elsewhere or from an older timeline, the nearest.
#include "trace_reading.h"

#include <algorithm>
#include <tuple>

namespace timeline::reading {
namespace {

class LinkReader {
  public:
    LinkReader(Run &run, std::vector<PendingLink> &links,
               const std::map<std::string, std::pair<std::size_t, std::size_t>> &wait_of_flow,
               const std::vector<std::vector<std::vector<std::string>>> &wake_flows, bool exact)
        : run_(run), links_(links), wait_of_link_(wait_of_flow), wake_flows_(wake_flows), exact_(exact),
          waits_by_end_(run.lanes.size()), sorted_(run.lanes.size(), false) {}

    void finish() {
        std::vector<PendingLink *> order;
        for (PendingLink &p : links_) {
            if (p.started && p.finished) {
                order.push_back(&p);
            }
        }
        std::stable_sort(order.begin(), order.end(), [](const PendingLink *a, const PendingLink *b) {
            constexpr double none = std::numeric_limits<double>::infinity();
            return std::tuple(a->link.to, a->number.value_or(none), a->seen) <
                   std::tuple(b->link.to, b->number.value_or(none), b->seen);
        });
        // Each link's wait: the one that names it, else the nearest; a link that ends no wait is
        // left out, as the views draw a link to the wait it ended.
        std::vector<bool> exact;
        for (PendingLink *p : order) {
            const auto wait = wait_of_link_.find(p->id);
            std::optional<std::size_t> span;
            if (wait != wait_of_link_.end() && wait->second.first == p->link.to_lane) {
                span = wait->second.second;
            } else {
                span = nearest_wait(p->link.to_lane, p->link.to);
            }
            if (span) {
                p->link.to_span = *span;
                exact.push_back(wait != wait_of_link_.end() && wait->second.first == p->link.to_lane);
                index_of_id_[p->id] = run_.links.size();
                run_.links.push_back(p->link);
            }
        }
        // The waits that name their link first, so that a link matched by nearness takes only a
        // wait that no other link ended.
        for (bool pass : {true, false}) {
            for (std::size_t i = 0; i < run_.links.size(); ++i) {
                Span &wait = run_.lanes[run_.links[i].to_lane].spans[run_.links[i].to_span];
                if (exact[i] == pass && !wait.woken_by) {
                    wait.woken_by = i;
                }
            }
        }
        for (std::size_t lane = 0; lane < run_.lanes.size() && lane < wake_flows_.size(); ++lane) {
            for (std::size_t m = 0; m < wake_flows_[lane].size(); ++m) {
                for (const std::string &id : wake_flows_[lane][m]) {
                    if (const auto it = index_of_id_.find(id); it != index_of_id_.end()) {
                        run_.lanes[lane].wakes[m].woke.push_back(it->second);
                    }
                }
            }
        }
        if (!exact_) {
            match_wakes();
        }
    }

  private:
    static bool started_by(const Mark &wake, const Link &link) {
        switch (link.by) {
        case LinkBy::post: return wake.kind == MarkKind::post;
        case LinkBy::signal: return wake.kind == MarkKind::signal;
        case LinkBy::broadcast: return wake.kind == MarkKind::broadcast;
        case LinkBy::futex_wake: return wake.kind == MarkKind::futex_wake;
        default: return false; // an unlock, a thread's end, an arrival: no mark starts them
        }
    }

    // An older trace: a wake started the links of its kind that begin on its thread at its very time.
    void match_wakes() {
        for (std::size_t i = 0; i < run_.links.size(); ++i) {
            const Link &link = run_.links[i];
            auto &wakes = run_.lanes[link.from_lane].wakes;
            const auto at = std::lower_bound(wakes.begin(), wakes.end(), link.from,
                                             [](const Mark &m, double t) { return m.time < t; });
            for (auto it = at; it != wakes.end() && it->time == link.from; ++it) {
                if (started_by(*it, link)) {
                    it->woke.push_back(i);
                    break;
                }
            }
        }
    }


    // The wait of `lane` whose end is nearest to `to`.
    std::optional<std::size_t> nearest_wait(std::size_t lane, double to) {
        const auto &spans = run_.lanes[lane].spans;
        auto &waits = waits_by_end_[lane];
        if (!sorted_[lane]) {
            sorted_[lane] = true;
            for (std::size_t s = 0; s < spans.size(); ++s) {
                if (is_wait(spans[s].kind)) {
                    waits.push_back(s);
                }
            }
            std::stable_sort(waits.begin(), waits.end(),
                             [&](std::size_t a, std::size_t b) { return spans[a].end < spans[b].end; });
        }
        const auto after = std::lower_bound(waits.begin(), waits.end(), to,
                                            [&](std::size_t s, double t) { return spans[s].end < t; });
        std::optional<std::size_t> best;
        if (after != waits.end()) {
            best = *after;
        }
        if (after != waits.begin() && (!best || to - spans[*std::prev(after)].end < spans[*best].end - to)) {
            best = *std::prev(after);
        }
        return best;
    }

    Run &run_;
    std::vector<PendingLink> &links_;
    const std::map<std::string, std::pair<std::size_t, std::size_t>> &wait_of_link_;
    const std::vector<std::vector<std::vector<std::string>>> &wake_flows_;
    bool exact_;
    std::map<std::string, std::size_t> index_of_id_;     // flow id -> into Run::links
    std::vector<std::vector<std::size_t>> waits_by_end_; // each lane's waits by their end, once needed
    std::vector<bool> sorted_;
};

} // namespace

void add_links(Run &run, std::vector<PendingLink> &links,
               const std::map<std::string, std::pair<std::size_t, std::size_t>> &wait_of_flow,
               const std::vector<std::vector<std::vector<std::string>>> &wake_flows, bool exact) {
    LinkReader(run, links, wait_of_flow, wake_flows, exact).finish();
}

} // namespace timeline::reading

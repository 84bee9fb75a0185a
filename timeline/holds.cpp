/*
 * Sorts the recorded holds into one table per lock, then works out which lanes stood in the way of
 * each wait for a lock. The Holds constructor builds the tables from the analysis's spans,
 * together with index lists that skip past a run of holds by one lane, and the lookups use these
 * for binary searches. find_holders sweeps each lock's waits alongside its holds and writes the
 * lanes it finds into the run's spans, so those lanes and spans must exist before it is called.
 */
#include "holds.h"

#include <algorithm>
#include <map>

namespace timeline {

namespace tb = trace_buffer;

namespace {

bool is_held_kind(tb::Kind kind) {
    return kind == tb::Kind::lock_held || kind == tb::Kind::read_held || kind == tb::Kind::write_held ||
           kind == tb::Kind::spin_held;
}

// For each hold, the nearest one of another lane before it, or after it when `forward`.
std::vector<std::size_t> other_lane(const std::vector<Hold> &holds, bool forward) {
    // A neighbour in the same lane passes on its own answer, so the walk must start from the end
    // where no answer exists. Lanes 1, 1, 2, 2 give none, none, 1, 1 backwards and 2, 2, none,
    // none forwards.
    std::vector<std::size_t> result(holds.size(), none);
    const std::size_t n = holds.size();
    for (std::size_t k = 1; k < n; ++k) {
        const std::size_t i = forward ? n - 1 - k : k, near = forward ? i + 1 : i - 1;
        result[i] = holds[near].lane != holds[i].lane ? near : result[near];
    }
    return result;
}

// The index, among `list`, of the last entry at or before `at` (by `time`) that is not `lane`'s.
template <typename Time>
std::size_t last_other(const std::vector<Hold> &list, const std::vector<std::size_t> &before_other, std::size_t lane,
                       std::uint64_t at, Time time) {
    // The list must be sorted by the same time that `time` reads, and `before_other` must have
    // been built from that list in that order.
    const auto after =
        std::upper_bound(list.begin(), list.end(), at, [&](std::uint64_t t, const Hold &h) { return t < time(h); });
    if (after == list.begin()) {
        return none;
    }
    const auto i = static_cast<std::size_t>(after - list.begin()) - 1;
    // One step is enough: if the entry found belongs to `lane`, its stored index already jumps
    // over that lane's whole run.
    return list[i].lane != lane ? i : before_other[i];
}

} // namespace

Holds::Holds(const Analysis &a) {
    for (const Placed &p : a.spans) {
        if (!is_held_kind(p.kind)) {
            continue;
        }
        LockHolds &lock = locks_[p.key];
        // An end after a nonzero stop does not count as a release, nor does one that was never
        // properly recorded. Such holds stay in by_start but are left out of by_release.
        const bool released = !a.rec.open(p.e) && (a.stop == 0 || p.e.end <= a.stop);
        lock.by_start.push_back({p.e.start, p.end, p.lane, p.kind == tb::Kind::read_held, released});
        if (p.open) {
            lock.held_at_end.push_back(p.lane);
        }
    }
    for (auto &[key, lock] : locks_) {
        // Sorting comes before other_lane because the index lists hold positions in the sorted
        // vector. Reordering by_start later would invalidate both.
        std::stable_sort(lock.by_start.begin(), lock.by_start.end(),
                         [](const Hold &x, const Hold &y) { return x.start < y.start; });
        lock.before_other = other_lane(lock.by_start, false);
        lock.after_other = other_lane(lock.by_start, true);
        std::copy_if(lock.by_start.begin(), lock.by_start.end(), std::back_inserter(lock.by_release),
                     [](const Hold &h) { return h.released; });
        // Needs its own order and index list, since overlapping read holds can end in a different
        // order than they began.
        std::stable_sort(lock.by_release.begin(), lock.by_release.end(),
                         [](const Hold &x, const Hold &y) { return x.end < y.end; });
        lock.released_before_other = other_lane(lock.by_release, false);
    }
}

// Gives null for a lock with no recorded hold. The pointer leads into this object, so it must not
// outlive it.
const LockHolds *Holds::of(std::uint64_t key) const {
    const auto found = locks_.find(key);
    return found == locks_.end() ? nullptr : &found->second;
}

std::optional<std::size_t> Holds::nearest(const LockHolds &lock, std::size_t lane, std::uint64_t at) {
    const auto &list = lock.by_start;
    const std::size_t before = last_other(list, lock.before_other, lane, at, [](const Hold &h) { return h.start; });
    std::optional<std::size_t> best;
    std::uint64_t distance = UINT64_MAX;
    if (before != none) {
        best = list[before].lane;
        // Zero while the earlier hold still covers `at`, which no later hold can beat.
        distance = at < list[before].end ? 0 : at - list[before].end;
    }
    const auto next = std::upper_bound(list.begin(), list.end(), at,
                                       [](std::uint64_t t, const Hold &h) { return t < h.start; });
    if (next != list.end()) {
        const auto i = static_cast<std::size_t>(next - list.begin());
        const std::size_t after = list[i].lane != lane ? i : lock.after_other[i];
        // With `at` 100, an earlier hold that ended at 90 is 10 away, so a later one starting at
        // 104 wins with 4. One starting at 110 ties and the earlier lane stays.
        if (after != none && list[after].start - at < distance) {
            best = list[after].lane;
        }
    }
    return best;
}

// A release exactly at `by` counts; null means no other lane had released the lock by then.
const Hold *Holds::last_release(const LockHolds &lock, std::size_t lane, std::uint64_t by) {
    const std::size_t i =
        last_other(lock.by_release, lock.released_before_other, lane, by, [](const Hold &h) { return h.end; });
    return i == none ? nullptr : &lock.by_release[i];
}

// Each lock's waits in order of their start, swept along with its holds: the holds begun by then
// and not yet given up are the ones that held it as the wait began.
void find_holders(Analysis &a, const Holds &holds) {
    // Holds pointers into a.spans, so that vector must not grow during the sweep; only a.run is
    // changed.
    std::unordered_map<std::uint64_t, std::vector<const Placed *>> waits;
    for (const Placed &p : a.spans) {
        if (p.kind == tb::Kind::lock_wait || p.kind == tb::Kind::read_wait || p.kind == tb::Kind::write_wait) {
            waits[p.key].push_back(&p);
        }
    }
    for (auto &[key, list] : waits) {
        const LockHolds *lock = holds.of(key);
        if (lock == nullptr) {
            continue;
        }
        std::stable_sort(list.begin(), list.end(),
                         [](const Placed *x, const Placed *y) { return x->e.start < y->e.start; });
        // Keyed by end so that expired holds sit at the front; a multimap because several holds
        // can end at the same time.
        std::multimap<std::uint64_t, const Hold *> active; // by end
        std::size_t next = 0;
        for (const Placed *wait : list) {
            const std::uint64_t at = wait->e.start;
            // `next` never moves back, which works only because both waits and holds are sorted by
            // start.
            for (; next < lock->by_start.size() && lock->by_start[next].start <= at; ++next) {
                active.emplace(lock->by_start[next].end, &lock->by_start[next]);
            }
            // Comes after the additions, so a hold that began and ended between two waits is
            // dropped too. A hold ending exactly at `at` no longer counts.
            active.erase(active.begin(), active.upper_bound(at));
            bool self = false;
            const Hold *writer = nullptr;
            std::vector<std::size_t> readers;
            for (const auto &[end, h] : active) {
                if (h->lane == wait->lane) {
                    // Taking again a lock it holds: for ever, unless both are reads.
                    self = self || !h->reading || wait->kind != tb::Kind::read_wait;
                } else if (!h->reading) {
                    writer = h;
                } else {
                    readers.push_back(h->lane);
                }
            }
            std::vector<std::size_t> &holders = a.run.lanes[wait->lane].spans[wait->span].holders;
            // The lane itself comes first, then a writer, then all readers, and the nearest hold
            // only when nothing covers the wait's start.
            if (self) {
                holders = {wait->lane};
            } else if (writer != nullptr) {
                holders = {writer->lane};
            } else if (!readers.empty()) {
                // A lane can have several read holds active at once, and unique removes only
                // adjacent duplicates, hence the sort.
                std::sort(readers.begin(), readers.end());
                readers.erase(std::unique(readers.begin(), readers.end()), readers.end());
                holders = std::move(readers);
            } else if (const auto lane = Holds::nearest(*lock, wait->lane, at)) {
                // If no other lane ever held the lock, nearest gives nothing and the span's
                // holders stay as they were.
                holders = {*lane};
            }
        }
    }
}

} // namespace timeline

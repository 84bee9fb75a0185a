// One object's wakes in time order, with how many waits each has been linked to, for finding the
// first wake (or the last) on one side of a moment that is not spent in full and was not made by
// a given thread, in logarithmic time: a segment tree whose every node knows whether the wakes
// still free below it are none, all of one thread's, or of several threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace timeline {

class WakeQueue {
  public:
    static constexpr std::size_t nothing = std::numeric_limits<std::size_t>::max();

    // `lanes`: each wake's thread, in time order; `capacity`: how many waits each can end.
    WakeQueue(std::vector<std::size_t> lanes, std::vector<std::uint32_t> capacity)
        : lanes_(std::move(lanes)), capacity_(std::move(capacity)), spent_(lanes_.size(), 0),
          tree_(4 * std::max<std::size_t>(lanes_.size(), 1), free_none) {
        if (!lanes_.empty()) {
            build(1, 0, lanes_.size() - 1);
        }
    }

    // The first wake at or after `from` that is free and not `lane`'s; nothing for none.
    std::size_t first_from(std::size_t from, std::size_t lane) const {
        return lanes_.empty() ? nothing : first(1, 0, lanes_.size() - 1, from, lane);
    }
    // The last wake before `before` that is free and not `lane`'s; nothing for none.
    std::size_t last_before(std::size_t before, std::size_t lane) const {
        return lanes_.empty() || before == 0 ? nothing : last(1, 0, lanes_.size() - 1, before - 1, lane);
    }
    // Links wake `i` to one more wait.
    void spend(std::size_t i) {
        if (++spent_[i] >= capacity_[i]) {
            clear(1, 0, lanes_.size() - 1, i);
        }
    }

  private:
    // A node's value: the one lane of the free wakes below it, or one of these.
    static constexpr std::size_t free_none = nothing, free_mixed = nothing - 1;

    static std::size_t combine(std::size_t a, std::size_t b) {
        if (a == free_none) {
            return b;
        }
        if (b == free_none || a == b) {
            return a;
        }
        return free_mixed;
    }
    // Whether a node with this value can hold a wake of a lane but `lane`.
    static bool may_hold(std::size_t value, std::size_t lane) { return value != free_none && value != lane; }

    void build(std::size_t node, std::size_t lo, std::size_t hi) {
        if (lo == hi) {
            tree_[node] = capacity_[lo] > 0 ? lanes_[lo] : free_none;
            return;
        }
        const std::size_t mid = lo + (hi - lo) / 2;
        build(2 * node, lo, mid);
        build(2 * node + 1, mid + 1, hi);
        tree_[node] = combine(tree_[2 * node], tree_[2 * node + 1]);
    }

    void clear(std::size_t node, std::size_t lo, std::size_t hi, std::size_t i) {
        if (lo == hi) {
            tree_[node] = free_none;
            return;
        }
        const std::size_t mid = lo + (hi - lo) / 2;
        if (i <= mid) {
            clear(2 * node, lo, mid, i);
        } else {
            clear(2 * node + 1, mid + 1, hi, i);
        }
        tree_[node] = combine(tree_[2 * node], tree_[2 * node + 1]);
    }

    std::size_t first(std::size_t node, std::size_t lo, std::size_t hi, std::size_t from, std::size_t lane) const {
        if (hi < from || !may_hold(tree_[node], lane)) {
            return nothing;
        }
        if (lo == hi) {
            return lo;
        }
        const std::size_t mid = lo + (hi - lo) / 2;
        const std::size_t left = first(2 * node, lo, mid, from, lane);
        return left != nothing ? left : first(2 * node + 1, mid + 1, hi, from, lane);
    }

    std::size_t last(std::size_t node, std::size_t lo, std::size_t hi, std::size_t to, std::size_t lane) const {
        if (lo > to || !may_hold(tree_[node], lane)) {
            return nothing;
        }
        if (lo == hi) {
            return lo;
        }
        const std::size_t mid = lo + (hi - lo) / 2;
        const std::size_t right = last(2 * node + 1, mid + 1, hi, to, lane);
        return right != nothing ? right : last(2 * node, lo, mid, to, lane);
    }

    std::vector<std::size_t> lanes_;
    std::vector<std::uint32_t> capacity_;
    std::vector<std::uint32_t> spent_;
    std::vector<std::size_t> tree_;
};

} // namespace timeline

/*
 * Draws bounded random numbers without bias and ranks threads by them. Priorities draws its change
 * points when built and a rank as each thread is created, all from one shared Random, so the order
 * of those calls decides the outcome. choose only compares ranks.
 */
#include "choosing.h"

#include <algorithm>

namespace control {

std::uint64_t Random::below(std::uint64_t bound) {
    // 64 x 64 -> 128-bit product, made of 32-bit halves so that it needs no 128-bit type.
    const auto high_of_product = [](std::uint64_t a, std::uint64_t b, std::uint64_t &low) {
        const std::uint64_t a_lo = a & 0xffffffffU, a_hi = a >> 32U, b_lo = b & 0xffffffffU, b_hi = b >> 32U;
        const std::uint64_t lo_lo = a_lo * b_lo, hi_lo = a_hi * b_lo, lo_hi = a_lo * b_hi, hi_hi = a_hi * b_hi;
        const std::uint64_t middle = (lo_lo >> 32U) + (hi_lo & 0xffffffffU) + lo_hi;
        low = (middle << 32U) | (lo_lo & 0xffffffffU);
        return hi_hi + (hi_lo >> 32U) + (middle >> 32U);
    };
    std::uint64_t low = 0;
    std::uint64_t high = high_of_product(next(), bound, low);
    if (low < bound) {
        // 0 - bound wraps, making this 2^64 mod bound; redrawing low halves below it keeps results
        // equally likely. For bound 3 it is 1, so only a low half of 0 is redrawn.
        const std::uint64_t threshold = (0 - bound) % bound;
        while (low < threshold) {
            high = high_of_product(next(), bound, low);
        }
    }
    return high;
}

Priorities::Priorities(Random &random, std::uint32_t depth, std::uint64_t expected_steps)
    : random_(random), depth_(depth < 1 ? 1 : depth) {
    const std::uint64_t steps = expected_steps < 1 ? 1 : expected_steps;
    for (std::uint32_t i = 1; i < depth_; ++i) {
        change_points_.push_back(1 + random_.below(steps));
    }
}

void Priorities::thread_created(std::uint32_t thread) {
    if (priority_.size() <= thread) {
        priority_.resize(thread + 1, 0);
    }
    // Above every lowered priority (which are below depth), and distinct with all but certainty.
    priority_[thread] = depth_ + (random_.next() >> 8U);
}

void Priorities::stepped(std::uint64_t step, std::uint32_t thread) {
    for (std::size_t i = 0; i < change_points_.size(); ++i) {
        if (change_points_[i] == step && thread < priority_.size()) {
            // With depth 3 the first point drawn gives 2 and the second 1; if both fall on one
            // step, the later drawn wins.
            priority_[thread] = depth_ - 1 - i;
        }
    }
}

std::size_t Priorities::choose(const std::vector<Alternative> &alternatives) const {
    std::size_t best = 0;
    for (std::size_t i = 1; i < alternatives.size(); ++i) {
        const auto of = [&](std::size_t k) {
            const std::uint32_t t = alternatives[k].thread;
            return t < priority_.size() ? priority_[t] : 0;
        };
        // Strictly greater, so the earliest alternative wins a tie; an empty list gives 0.
        if (of(i) > of(best)) {
            best = i;
        }
    }
    return best;
}

} // namespace control

/*
 * Decides whether two steps commute by a series of cases in which the first that applies answers,
 * so their order matters: a timed step, for one, must be caught before the kinds that commute with
 * everything left.
 */
#include "independence.h"

namespace explore {

namespace {

using control_buffer::Op;
using control_buffer::Step;

Op op_of(const Step &step) {
    return static_cast<Op>(step.op);
}

// Object 0 stands for none, so two steps without an object do not collide over it.
bool touches(const Step &step, std::uint64_t object) {
    return object != 0 && (step.object == object || (op_of(step) == Op::wait && step.other == object));
}

bool thread_bound(Op op) {
    return op == Op::create || op == Op::exit || op == Op::join;
}

} // namespace

bool independent(const Step &a, const Step &b) {
    const Op x = op_of(a), y = op_of(b);
    if (a.thread == b.thread || x == Op::sleep || y == Op::sleep || a.timed != 0 || b.timed != 0 ||
        x == Op::end_process || y == Op::end_process) {
        return false;
    }
    if (x == Op::yield || y == Op::yield || x == Op::start || y == Op::start || x == Op::created ||
        y == Op::created) {
        return true;
    }
    if (x == Op::output || y == Op::output) {
        // Two writes of output keep their order; a write and any other kind still left commute.
        return x != y;
    }
    if (thread_bound(x) || thread_bound(y)) {
        if (x == Op::create && y == Op::create) {
            return false; // the order numbers the new threads
        }
        if (x == Op::exit && y == Op::join) {
            // With a the end of thread 3, a join whose other is 3 depends on it, and a join on 2
            // does not.
            return b.other != a.thread;
        }
        if (y == Op::exit && x == Op::join) {
            return a.other != b.thread;
        }
        return !(thread_bound(x) && !thread_bound(y) && touches(b, a.object)) &&
               !(thread_bound(y) && !thread_bound(x) && touches(a, b.object));
    }
    // The second test is for a wait's mutex, which is in other rather than object.
    if (touches(b, a.object) || (x == Op::wait && touches(b, a.other))) {
        return false;
    }
    return true;
}

} // namespace explore

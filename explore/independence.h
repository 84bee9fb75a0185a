// When two steps of different threads commute: the reduction of the exhaustive search tries only
// one order of two steps that do. Two steps are independent when they touch no object in common
// and neither is one whose effect reaches every thread. The objects a step touches are its lock,
// condition variable (and that wait's mutex), semaphore, barrier or futex word; standard output
// and error, as one object, for a write of output; the thread, for its creation, end and join.
// A pause, and a wait with a deadline, depend on everything: the run's clock moves only when no
// other thread can go on; so does the end of the process, which ends every thread. This holds for the steps as wholes only when the program touches its
// shared data under those objects (is free of data races, which the tsan build checks): a step
// runs the thread from its call up to its next one, plain accesses included.
#pragma once

#include "control_buffer.h"

namespace explore {

// `a` and `b` as logged (control_buffer::Step); a step that is not known is dependent on all.
bool independent(const control_buffer::Step &a, const control_buffer::Step &b);

} // namespace explore

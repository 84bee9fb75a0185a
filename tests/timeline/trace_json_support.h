// What the trace's tests share: a comparison of two runs field by field, and a check that every
// index a run holds leads somewhere, as the views need.
#pragma once

#include "run_model.h"

namespace trace_test {

// Times are compared to within a nanosecond, which is what the trace keeps.
void expect_same_run(const timeline::Run &expected, const timeline::Run &actual);

void expect_indices_lead_somewhere(const timeline::Run &run);

} // namespace trace_test

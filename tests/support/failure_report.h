// What every program does when a call fails or its output cannot be written.
#pragma once

#include "run_program.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>

// Ended by itself, well within its time limit, with status 1 and exactly one line on standard
// error that begins with `report` ("<program>: <what failed>...").
inline void expect_failure_report(const ProgramRun &run, const std::string &report) {
    ASSERT_FALSE(run.timed_out) << "hung";
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_TRUE(run.err.starts_with(report)) << run.err;
}

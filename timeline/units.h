// How the views write times and numbers, and where an axis puts its ticks: the SVG and the text
// view in C++; the page, which zooms, does the same in its script (page/lanes.js).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace views {

// A tick step of 1, 2 or 5 times a power of ten, giving about `ticks` ticks over `length`.
double tick_step(double length, double ticks);

// The unit the axis counts in: the largest of s, ms and µs in which the run lasts at least one, so
// that its labels are never long strings of zeros.
struct TimeUnit {
    double seconds;    // one unit, in seconds
    const char *svg;   // its symbol in the SVG
    const char *ascii; // and in plain ASCII
    const char *words; // the axis's name in the terminal drawing
};

TimeUnit axis_unit(double length);

// A tick's label in the axis's unit: just enough decimals to tell the ticks of this step apart.
std::string tick_label(double time, double step);
// The ticks from 0 to `end`, `step` apart.
std::vector<double> ticks(double end, double step);

// "0.001200 s"
std::string seconds_text(double time);
// "12 µs", "1.2 ms", "1.20 s"; `micro` is how microseconds are written: "µs", or "us" in ASCII.
std::string duration_text(double duration, const char *micro = "µs");
// "1 thread", "3 threads"
std::string count_text(std::size_t count, const char *one, const char *many);
// A number with at most two decimals: "12", "0.5".
std::string number_text(double value);

} // namespace views

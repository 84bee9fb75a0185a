// The views of the run's model (run_model.h): each only draws it.
#pragma once

#include "run_model.h"

#include <string>

namespace timeline {

// Draws the run as an SVG picture.
std::string render_svg(const Run &run);
// Draws it for a terminal: one row per thread, about `width` columns wide.
std::string render_text(const Run &run, int width);
// Draws it as one self-contained HTML page to explore the run: zoom, details, a cursor and the
// state of every synchronisation object at the cursor.
std::string render_page(const Run &run);
// Draws two runs on one page, on one time axis from each one's start, their lanes matched by name
// (page/compare.h): `a_name` and `b_name` say which run is which.
std::string render_compare_page(const Run &a, const std::string &a_name, const Run &b, const std::string &b_name);

} // namespace timeline

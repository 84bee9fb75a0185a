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

} // namespace timeline

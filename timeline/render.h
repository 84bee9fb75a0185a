// The views of a recorded run: each reads the trace (the document timeline writes to PREFIX.json)
// into the run's model (run_model.h) and draws it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

// Draws a trace as an SVG picture.
std::string render_svg(const nlohmann::json &trace);
// Draws it for a terminal: one row per thread, about `width` columns wide.
std::string render_text(const nlohmann::json &trace, int width);
// Draws it as one self-contained HTML page to explore the run: zoom, details, a cursor and the
// state of every synchronisation object at the cursor.
std::string render_page(const nlohmann::json &trace);

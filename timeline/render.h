// Draws a recorded run (the trace document that timeline writes to PREFIX.json) as a picture.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

// Draws a trace (the document timeline writes to PREFIX.json) as an SVG picture.
std::string render_svg(const nlohmann::json &trace);
// Draws it for a terminal: one row per thread, about `width` columns wide.
std::string render_text(const nlohmann::json &trace, int width);

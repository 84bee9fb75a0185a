// The pieces of the page (page.cpp) that the page of two runs (compare.cpp) is made of too: one
// run's model as JSON text, JSON made safe to stand inside a script element, and the page itself
// around a model's text.
#pragma once

#include "run_model.h"

#include <nlohmann/json.hpp>

#include <string>

namespace timeline {

// The model of one run that the page's scripts draw, as the text of a JSON object.
std::string page_model_text(const Run &run);
// Appends `value` as JSON text without a '<' in it, so that it cannot end the script element.
void append_script_safe(std::string &out, const nlohmann::json &value);
// The page: its markup, style and scripts around `model_text`, titled `title`.
std::string page_document(const std::string &model_text, const std::string &title);

} // namespace timeline

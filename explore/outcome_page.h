// The page of a table of outcomes (-o PREFIX writes PREFIX.html beside PREFIX.json): each outcome
// shown with its whole output, and linked to the page of its replay, PREFIX-N.html, which timeline's
// parts draw from a recorded replay of the first run that had it.
#pragma once

#include "table.h"

#include <string>

namespace explore {

// `base` is the request the table's runs were made with, but their seeds or decisions.
void write_outcome_page(const Report &report, const RunRequest &base, const std::string &prefix,
                        const std::string &recorder);

} // namespace explore

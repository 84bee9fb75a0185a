// The page's files, built into timeline as strings (embed.cmake writes page_assets.cpp from
// page.html, page.css and the scripts): each a list of pieces ending in a null pointer, so that
// no single literal grows past what a compiler must accept.
#pragma once

#include <string>

extern const char *const page_html[];
extern const char *const page_style[];
extern const char *const page_script[]; // the scripts, one after another

inline std::string joined(const char *const *pieces) {
    std::string text;
    for (; *pieces != nullptr; ++pieces) {
        text += *pieces;
    }
    return text;
}

// Matching a program's output line against one of its printf formats, exactly.
#pragma once

#include <array>
#include <cstdio>
#include <optional>
#include <string>

// The two integers of `line` when it is exactly what printf(format, a, b) writes, without the
// newline; a format with one %d leaves the second zero. Anything else (a torn line, two lines run
// together, a stray space or sign) does not match.
inline std::optional<std::array<int, 2>> match_line(const std::string &line, const char *format) {
    const std::string text(format);
    int wanted = 0;
    for (auto at = text.find("%d"); at != std::string::npos; at = text.find("%d", at + 2)) {
        ++wanted;
    }
    std::array<int, 2> values{};
    if (std::sscanf(line.c_str(), format, &values[0], &values[1]) != wanted) {
        return std::nullopt;
    }
    char rendered[256];
    std::snprintf(rendered, sizeof rendered, format, values[0], values[1]);
    if (line != rendered) {
        return std::nullopt;
    }
    return values;
}

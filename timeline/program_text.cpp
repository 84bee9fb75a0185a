// Text that came from the traced program, made fit for each view (program_text.h).
#include "program_text.h"

#include "utf8.h"

#include <algorithm>
#include <cstdint>

namespace views {

namespace {

// Calls `each(code point, bytes)` for every code point of `bytes`, and `each(-1, bytes)` for every
// piece that is not UTF-8.
template <typename Each> void each_code_point(std::string_view bytes, Each each) {
    // Each step moves on by the decoded length, so the loop ends only if decode_utf8 gives at
    // least 1 for a non-empty view, invalid bytes included.
    for (std::size_t i = 0; i < bytes.size();) {
        const timeline::Decoded step = timeline::decode_utf8(bytes.substr(i));
        each(step.code, bytes.substr(i, step.length));
        i += step.length;
    }
}

} // namespace

std::string xml_text(std::string_view bytes, Newlines newlines) {
    std::string out;
    out.reserve(bytes.size());
    each_code_point(bytes, [&](std::int32_t c, std::string_view piece) {
        // U+FFFE and U+FFFF can be encoded in UTF-8, but XML 1.0 does not allow them as
        // characters.
        if (c < 0 || c == 0xFFFE || c == 0xFFFF) {
            timeline::append_utf8(out, 0xFFFD);
        } else if (c < 0x20 && c != '\t' && !(c == '\n' && newlines == Newlines::keep)) {
            // The pictures stand in the order of the controls: escape, 0x1B, becomes U+241B, and a
            // newline that is not kept U+240A.
            timeline::append_utf8(out, 0x2400 + static_cast<std::uint32_t>(c));
        } else if (c == 0x7F) {
            timeline::append_utf8(out, 0x2421);
        } else {
            out.append(piece);
        }
    });
    return out;
}

std::string cut(const std::string &text, std::size_t limit) {
    std::size_t count = 0;
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character and are not counted, so the cut falls
        // before a whole one. With limit 3, "abcd" stops at 'd' and gives "abc…", while "abc"
        // comes back unchanged.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && count++ == limit) {
            return text.substr(0, i) + "…";
        }
    }
    return text;
}

std::size_t code_points(const std::string &text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string ascii_text(std::string_view bytes) {
    std::string out;
    // An invalid piece arrives as -1 and fails the range test, so it becomes '?', as tabs and
    // newlines do.
    each_code_point(bytes, [&out](std::int32_t c, std::string_view) { out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?'; });
    return out;
}

// Fills lines greedily: at limit 7, "one two three" gives "one two" (3 + 1 + 3) and "three". A
// word longer than the limit is not broken and overruns its line.
std::vector<std::string> wrapped(const std::string &words, std::size_t limit) {
    std::vector<std::string> lines;
    std::string line;
    std::size_t from = 0;
    while (from < words.size()) {
        std::size_t to = words.find(' ', from);
        if (to == std::string::npos) {
            to = words.size();
        }
        const std::string word = words.substr(from, to - from);
        // The 1 is the joining space. Testing for an empty line first keeps an overlong word from
        // pushing a blank line before it.
        if (!line.empty() && code_points(line) + 1 + code_points(word) > limit) {
            lines.push_back(line);
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        from = to + 1;
    }
    if (!line.empty()) {
        lines.push_back(line);
    }
    return lines;
}

} // namespace views

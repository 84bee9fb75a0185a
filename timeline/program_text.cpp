// Text that came from the traced program, made fit for each view (program_text.h).
#include "program_text.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace views {

namespace {

// The ICU macro checks neither room nor value: the array fits the longest encoding, and `c` must
// be a valid code point.
void append_code_point(std::string &out, std::uint32_t c) {
    std::array<std::uint8_t, U8_MAX_LENGTH> bytes{};
    std::int32_t length = 0;
    U8_APPEND_UNSAFE(bytes.data(), length, c);
    out.append(reinterpret_cast<const char *>(bytes.data()), static_cast<std::size_t>(length));
}

// Calls `each(code point, bytes)` for every code point of `bytes`, and `each(-1, bytes)` for every
// piece that is not UTF-8 (ICU's strict decoding: no overlong forms, surrogates or values past
// U+10FFFF). Text longer than 2 GiB is cut there.
template <typename Each> void decode_utf8(std::string_view bytes, Each each) {
    const auto *data = reinterpret_cast<const std::uint8_t *>(bytes.data());
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(bytes.size(), INT32_MAX));
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t begin = i;
        UChar32 c = 0;
        // Moves `i` on by at least one byte, even over malformed input, so the loop ends; `c` is
        // then negative.
        U8_NEXT(data, i, length, c);
        each(c, bytes.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(i - begin)));
    }
}


} // namespace

std::string xml_text(std::string_view bytes, Newlines newlines) {
    std::string out;
    out.reserve(bytes.size());
    decode_utf8(bytes, [&](UChar32 c, std::string_view piece) {
        // U+FFFE and U+FFFF decode as valid UTF-8, but XML 1.0 excludes them.
        if (c < 0 || c == 0xFFFE || c == 0xFFFF) {
            append_code_point(out, 0xFFFD);
        } else if (c < 0x20 && c != '\t' && !(c == '\n' && newlines == Newlines::keep)) {
            // Escape, 0x1B, becomes U+241B. Delete needs its own case below, because its picture
            // does not lie at 0x2400 plus its code.
            append_code_point(out, 0x2400 + static_cast<std::uint32_t>(c));
        } else if (c == 0x7F) {
            append_code_point(out, 0x2421);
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
        // Only bytes that start a code point are counted, so the cut never splits a character.
        // With a limit of 2, "aéb" is cut at the "b" and gives "aé…", while "aé" comes back whole.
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
    // Malformed pieces arrive as a negative `c` and become '?' too, as do tabs and newlines.
    decode_utf8(bytes, [&out](UChar32 c, std::string_view) { out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?'; });
    return out;
}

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
        // The 1 is the joining space: with a limit of 7, "ab cde" takes 6, and adding "fgh" would
        // make 10, so it starts a new line. A word longer than the limit is not broken and gets a
        // line to itself.
        if (!line.empty() && code_points(line) + 1 + code_points(word) > limit) {
            lines.push_back(line);
            line.clear();
        }
        // Two spaces in a row yield an empty word, which keeps the extra space within a line; at
        // the start of a line it adds nothing.
        line += (line.empty() ? "" : " ") + word;
        from = to + 1;
    }
    if (!line.empty()) {
        lines.push_back(line);
    }
    return lines;
}

} // namespace views

// Text that came from the traced program (its lines, its threads' names), made fit for each view:
// valid UTF-8 without control characters for the SVG and the page, printable ASCII for a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace views {

enum class Newlines { replace, keep };

// Makes arbitrary bytes fit to stand in XML (or in the page's JSON). XML holds neither invalid
// UTF-8 nor most control characters (not even as character references), so before libxml2 escapes
// the markup characters, a piece that is not UTF-8 becomes U+FFFD and a control character its
// visible picture from U+2400 on, so that "\x1b[1m" still reads as "␛[1m". Tabs stay, and so do
// newlines where asked: those of the hover texts that the views compose.
std::string xml_text(std::string_view bytes, Newlines newlines = Newlines::replace);
// The first `limit` code points of valid UTF-8, with "…" when it was longer.
std::string cut(const std::string &text, std::size_t limit);
std::size_t code_points(const std::string &text);
// For the terminal: printable ASCII stays, anything else (one '?' per character) does not.
std::string ascii_text(std::string_view bytes);
// Words broken into lines of at most `limit` characters, at spaces.
std::vector<std::string> wrapped(const std::string &words, std::size_t limit);

} // namespace views

// Text from the traced program is any bytes; what timeline keeps of it is valid UTF-8. One decoder
// serves every use: the analysis's valid_utf8 and the views' program text (program_text.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace timeline {

// One step of decoding: the code point at the front of the bytes and how many bytes it took, or,
// where they are not UTF-8, `code` -1 and the length of the piece that is not (at least 1 byte).
struct Decoded {
    std::int32_t code;
    std::size_t length;
};

// Decodes the front of `bytes`, which must not be empty, as Unicode's well-formed sequences have
// it: no overlong forms, no surrogates (U+D800 to U+DFFF), nothing past U+10FFFF. A piece that is
// not UTF-8 is the longest start of a well-formed sequence found there, or else one byte, so that
// a sequence cut short stands for one replacement character, as Unicode recommends.
Decoded decode_utf8(std::string_view bytes);

// Appends code point `code` (at most U+10FFFF, not a surrogate) as UTF-8.
void append_utf8(std::string &out, std::uint32_t code);

// `text` with every piece that is not valid UTF-8 replaced by U+FFFD.
std::string valid_utf8(const std::string &text);

} // namespace timeline

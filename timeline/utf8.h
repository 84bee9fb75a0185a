// Text from the traced program is any bytes; what timeline keeps of it is valid UTF-8.
#pragma once

#include <string>

namespace timeline {

// `text` with every byte sequence that is not valid UTF-8 (overlong forms, surrogates and values
// past U+10FFFF included) replaced by U+FFFD.
std::string valid_utf8(const std::string &text);

} // namespace timeline

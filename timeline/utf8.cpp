// The project's one UTF-8 decoder (utf8.h).
#include "utf8.h"

namespace timeline {

namespace {

// The range that the second byte of a sequence may take after each lead byte: it is there that
// overlong forms (E0 80, F0 80), surrogates (ED A0) and values past U+10FFFF (F4 90) are told
// apart. Every later byte is 80 to BF.
struct Lead {
    std::size_t length;
    unsigned char low, high;
};

Lead lead_of(unsigned char c) {
    if (c >= 0xC2 && c <= 0xDF) {
        return {2, 0x80, 0xBF};
    }
    if (c == 0xE0) {
        return {3, 0xA0, 0xBF};
    }
    if (c == 0xED) {
        return {3, 0x80, 0x9F};
    }
    if (c >= 0xE1 && c <= 0xEF) {
        return {3, 0x80, 0xBF};
    }
    if (c == 0xF0) {
        return {4, 0x90, 0xBF};
    }
    if (c >= 0xF1 && c <= 0xF3) {
        return {4, 0x80, 0xBF};
    }
    if (c == 0xF4) {
        return {4, 0x80, 0x8F};
    }
    return {0, 0, 0}; // 80 to C1 and F5 to FF never begin a sequence
}

} // namespace

Decoded decode_utf8(std::string_view bytes) {
    const auto *s = reinterpret_cast<const unsigned char *>(bytes.data());
    if (s[0] < 0x80) {
        return {s[0], 1};
    }
    const Lead lead = lead_of(s[0]);
    if (lead.length == 0) {
        return {-1, 1};
    }
    std::uint32_t code = s[0] & (0x7FU >> lead.length);
    for (std::size_t i = 1; i < lead.length; ++i) {
        const unsigned char low = i == 1 ? lead.low : 0x80;
        const unsigned char high = i == 1 ? lead.high : 0xBF;
        if (i == bytes.size() || s[i] < low || s[i] > high) {
            return {-1, i};
        }
        code = (code << 6) | (s[i] & 0x3FU);
    }
    return {static_cast<std::int32_t>(code), lead.length};
}

void append_utf8(std::string &out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

std::string valid_utf8(const std::string &text) {
    std::string result;
    result.reserve(text.size());
    const std::string_view bytes(text);
    for (std::size_t i = 0; i < bytes.size();) {
        const Decoded step = decode_utf8(bytes.substr(i));
        if (step.code < 0) {
            append_utf8(result, 0xFFFD);
        } else {
            result.append(bytes.substr(i, step.length));
        }
        i += step.length;
    }
    return result;
}

} // namespace timeline

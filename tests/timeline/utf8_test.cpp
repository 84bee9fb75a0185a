// The project's UTF-8 decoder (timeline/utf8.h), on well-formed text at every boundary of the
// encoding and on each way that bytes can fail to be UTF-8.
#include "utf8.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

using timeline::decode_utf8;
using timeline::Decoded;

// The steps decode_utf8 takes through `bytes`, as (code, length) pairs.
std::vector<std::pair<std::int32_t, std::size_t>> steps(const std::string &bytes) {
    std::vector<std::pair<std::int32_t, std::size_t>> result;
    const std::string_view view(bytes);
    for (std::size_t i = 0; i < view.size();) {
        const Decoded step = decode_utf8(view.substr(i));
        result.emplace_back(step.code, step.length);
        if (step.length == 0) {
            break; // a decoder that takes nothing would never end
        }
        i += step.length;
    }
    return result;
}

struct Case {
    const char *what;
    std::string bytes;
    std::vector<std::pair<std::int32_t, std::size_t>> steps; // code -1: a piece that is not UTF-8
    std::string valid;                                       // valid_utf8 of the bytes
};

const std::string bad = "\xEF\xBF\xBD"; // U+FFFD

const std::vector<Case> cases = {
    // Well formed, at each length's first and last code point.
    {"ASCII", "a\x7F", {{'a', 1}, {0x7F, 1}}, "a\x7F"},
    {"NUL inside", std::string("a\0b", 3), {{'a', 1}, {0, 1}, {'b', 1}}, std::string("a\0b", 3)},
    {"two bytes", "\xC2\x80\xDF\xBF", {{0x80, 2}, {0x7FF, 2}}, "\xC2\x80\xDF\xBF"},
    {"three bytes", "\xE0\xA0\x80\xEF\xBF\xBF", {{0x800, 3}, {0xFFFF, 3}}, "\xE0\xA0\x80\xEF\xBF\xBF"},
    {"around the surrogates", "\xED\x9F\xBF\xEE\x80\x80", {{0xD7FF, 3}, {0xE000, 3}}, "\xED\x9F\xBF\xEE\x80\x80"},
    {"four bytes", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", {{0x10000, 4}, {0x10FFFF, 4}},
     "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
    {"mixed", "µs: \xE2\x9C\x93", {{0xB5, 2}, {'s', 1}, {':', 1}, {' ', 1}, {0x2713, 3}}, "µs: \xE2\x9C\x93"},
    // Overlong forms: a code point written in more bytes than it needs.
    {"overlong NUL", "\xC0\x80", {{-1, 1}, {-1, 1}}, bad + bad},
    {"overlong two bytes", "\xC1\xBF", {{-1, 1}, {-1, 1}}, bad + bad},
    {"overlong three bytes", "\xE0\x9F\xBF", {{-1, 1}, {-1, 1}, {-1, 1}}, bad + bad + bad},
    {"overlong four bytes", "\xF0\x8F\xBF\xBF", {{-1, 1}, {-1, 1}, {-1, 1}, {-1, 1}}, bad + bad + bad + bad},
    // Surrogates, which UTF-16 uses in pairs and UTF-8 never holds.
    {"first surrogate", "\xED\xA0\x80", {{-1, 1}, {-1, 1}, {-1, 1}}, bad + bad + bad},
    {"last surrogate", "\xED\xBF\xBFx", {{-1, 1}, {-1, 1}, {-1, 1}, {'x', 1}}, bad + bad + bad + "x"},
    // Past U+10FFFF.
    {"U+110000", "\xF4\x90\x80\x80", {{-1, 1}, {-1, 1}, {-1, 1}, {-1, 1}}, bad + bad + bad + bad},
    {"lead byte F5", "\xF5\x80\x80\x80", {{-1, 1}, {-1, 1}, {-1, 1}, {-1, 1}}, bad + bad + bad + bad},
    {"bytes FE and FF", "\xFE\xFF", {{-1, 1}, {-1, 1}}, bad + bad},
    // Cut short: at the end, or by a byte that cannot continue it; one replacement for the piece.
    {"two bytes, cut at the end", "a\xC3", {{'a', 1}, {-1, 1}}, "a" + bad},
    {"three bytes, cut at the end", "\xE2\x82", {{-1, 2}}, bad},
    {"four bytes, cut at the end", "\xF0\x9F\x98", {{-1, 3}}, bad},
    {"four bytes, cut by ASCII", "\xF0\x9F\x98x", {{-1, 3}, {'x', 1}}, bad + "x"},
    {"three bytes, cut by a lead byte", "\xE2\x82\xC3\xA9", {{-1, 2}, {0xE9, 2}}, bad + "\xC3\xA9"},
    // A continuation byte with nothing before it.
    {"lone continuation", "\x80", {{-1, 1}}, bad},
    {"continuations after a whole one", "\xC3\xA9\xBF\xBF", {{0xE9, 2}, {-1, 1}, {-1, 1}}, "\xC3\xA9" + bad + bad},
};

void PrintTo(const Case &c, std::ostream *out) { *out << c.what; }

class Utf8 : public testing::TestWithParam<Case> {};

TEST_P(Utf8, DecodesEachPiece) {
    EXPECT_EQ(steps(GetParam().bytes), GetParam().steps);
}

TEST_P(Utf8, ReplacesWhatIsNotUtf8) {
    EXPECT_EQ(timeline::valid_utf8(GetParam().bytes), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(Table, Utf8, testing::ValuesIn(cases), [](const auto &info) {
    std::string name;
    for (const char c : std::string(info.param.what)) {
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
});

// Every code point that UTF-8 holds, written and read back: the two routines agree on all of them.
TEST(Utf8Append, EveryCodePointReadsBack) {
    for (std::uint32_t code = 0; code <= 0x10FFFF; ++code) {
        if (code >= 0xD800 && code <= 0xDFFF) {
            continue;
        }
        std::string bytes;
        timeline::append_utf8(bytes, code);
        const Decoded step = decode_utf8(bytes);
        ASSERT_EQ(step.code, static_cast<std::int32_t>(code)) << std::hex << code;
        ASSERT_EQ(step.length, bytes.size()) << std::hex << code;
        ASSERT_EQ(bytes.size(), code < 0x80 ? 1U : code < 0x800 ? 2U : code < 0x10000 ? 3U : 4U) << std::hex << code;
    }
}

} // namespace

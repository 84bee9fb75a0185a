/*
 * Turns a list of scheduling decisions into a short string and back. Equal neighbours are folded
 * into one entry with a count, and parsing unfolds them, checking limits as it goes, so text typed
 * by hand is either read whole or refused.
 */
#include "schedule.h"

#include <cctype>

namespace explore {

std::string schedule_text(const std::vector<control_buffer::Forced> &decisions) {
    std::string text = "@";
    for (std::size_t i = 0; i < decisions.size();) {
        std::size_t same = 1;
        // Both the thread and the spurious mark must match to be folded: 0, 0, 0, 1, 2 spurious, 1
        // becomes "@0x3.1.2s.1".
        while (i + same < decisions.size() && decisions[i + same].thread == decisions[i].thread &&
               decisions[i + same].spurious == decisions[i].spurious) {
            ++same;
        }
        if (i > 0) {
            text += '.';
        }
        text += std::to_string(decisions[i].thread);
        if (decisions[i].spurious != 0) {
            text += 's';
        }
        if (same > 1) {
            text += 'x' + std::to_string(same);
        }
        i += same;
    }
    return text;
}

std::optional<std::vector<control_buffer::Forced>> parse_schedule(const std::string &text) {
    if (text.empty() || text[0] != '@') {
        return std::nullopt;
    }
    std::vector<control_buffer::Forced> decisions;
    std::size_t at = 1;
    // Reads digits from `at` and moves it past them; no digit at all is a failure. Checking the
    // limit after each digit stops a long number before it can overflow.
    const auto number = [&](unsigned long limit) -> std::optional<unsigned long> {
        if (at >= text.size() || std::isdigit(static_cast<unsigned char>(text[at])) == 0) {
            return std::nullopt;
        }
        unsigned long value = 0;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) != 0) {
            value = value * 10 + static_cast<unsigned long>(text[at++] - '0');
            if (value > limit) {
                return std::nullopt;
            }
        }
        return value;
    };
    while (at < text.size()) {
        const auto thread = number(control_buffer::max_threads - 1);
        if (!thread) {
            return std::nullopt;
        }
        control_buffer::Forced decision{static_cast<std::uint16_t>(*thread), 0};
        if (at < text.size() && text[at] == 's') {
            decision.spurious = 1;
            ++at;
        }
        unsigned long times = 1;
        if (at < text.size() && text[at] == 'x') {
            ++at;
            const auto count = number(control_buffer::forced_capacity);
            if (!count || *count == 0) {
                return std::nullopt;
            }
            times = *count;
        }
        // Checked before the insert, so a short text with many large counts cannot grow the list
        // past the capacity.
        if (decisions.size() + times > control_buffer::forced_capacity) {
            return std::nullopt;
        }
        decisions.insert(decisions.end(), times, decision);
        if (at < text.size()) {
            // An entry must be followed by a dot and something more, so "@0." and "@0,1" are
            // refused, while "@" alone never enters the loop and gives an empty list.
            if (text[at] != '.' || at + 1 == text.size()) {
                return std::nullopt;
            }
            ++at;
        }
    }
    return decisions;
}

} // namespace explore

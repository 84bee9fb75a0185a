// How the views write times and numbers, and where an axis puts its ticks (units.h).
#include "units.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace views {

// A tick step of 1, 2 or 5 times a power of ten, giving about `ticks` ticks over `length`.
double tick_step(double length, double ticks) {
    const double raw = length / std::max(1.0, ticks);
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    for (const double multiple : {1.0, 2.0, 5.0}) {
        if (multiple * magnitude >= raw * (1 - 1e-9)) {
            return multiple * magnitude;
        }
    }
    return 10 * magnitude;
}


TimeUnit axis_unit(double length) {
    if (length >= 1) {
        return {1, "s", "s", "seconds"};
    }
    if (length >= 1e-3) {
        return {1e-3, "ms", "ms", "ms"};
    }
    return {1e-6, "µs", "us", "us"};
}

namespace {

// Just enough decimals to tell the ticks of this step apart.
int step_decimals(double step) { return std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9))); }

} // namespace

std::string tick_label(double time, double step) {
    if (time == 0) {
        return "0";
    }
    std::array<char, 64> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "%.*f", step_decimals(step), time);
    return buffer.data();
}

std::vector<double> ticks(double end, double step) {
    std::vector<double> result;
    for (int i = 0; i <= 1000; ++i) {
        const double t = i * step; // multiplying, not adding up, keeps labels such as 0.3 exact
        if (t > end * (1 + 1e-9)) {
            break;
        }
        result.push_back(t);
    }
    return result;
}

std::string seconds_text(double time) {
    std::array<char, 64> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "%.6f s", time);
    return buffer.data();
}

// `micro` is how microseconds are written: "µs" in the SVG, "us" in plain ASCII.
std::string duration_text(double duration, const char *micro) {
    std::array<char, 64> buffer{};
    if (duration < 1e-3) {
        std::snprintf(buffer.data(), buffer.size(), "%.0f %s", duration * 1e6, micro);
    } else if (duration < 1) {
        std::snprintf(buffer.data(), buffer.size(), "%.1f ms", duration * 1e3);
    } else {
        std::snprintf(buffer.data(), buffer.size(), "%.2f s", duration);
    }
    return buffer.data();
}

std::string count_text(std::size_t count, const char *one, const char *many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string number_text(double value) {
    std::array<char, 64> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "%.2f", value);
    std::string text = buffer.data();
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.') {
        text.pop_back();
    }
    return text == "-0" ? "0" : text;
}

} // namespace views

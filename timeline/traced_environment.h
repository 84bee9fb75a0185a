// The environment in which a traced program starts: the one it would have had, with the recorder
// preloaded ahead of any library the environment already preloads, and told where the shared
// memory is: timeline's trace memory (`fd`), explore's (`control_fd`), or both; -1 for none. Used
// by timeline and explore for the program they start, and by the recorder for a program that the
// traced process execs. What is changed here, the recorder puts back as soon as it is loaded.
#pragma once

#include "control_buffer.h"
#include "trace_buffer.h"

#include <optional>
#include <string>
#include <vector>

inline std::vector<std::string> traced_environment(const char *const *env, const std::string &recorder, int fd,
                                                   int control_fd = -1) {
    namespace tb = trace_buffer;
    std::vector<std::string> result;
    std::optional<std::string> preload, asan_options;
    for (; env != nullptr && *env != nullptr; ++env) {
        const std::string text(*env);
        if (text.starts_with("LD_PRELOAD=")) {
            preload = text.substr(11);
        } else if (text.starts_with("ASAN_OPTIONS=")) {
            asan_options = text.substr(13);
        } else if (!text.starts_with("TIMELINE_")) {
            result.push_back(text);
        }
    }
    if (fd >= 0) {
        result.push_back(std::string(tb::fd_variable) + "=" + std::to_string(fd));
    }
    if (control_fd >= 0) {
        result.push_back(std::string(control_buffer::fd_variable) + "=" + std::to_string(control_fd));
    }
    result.push_back("LD_PRELOAD=" + recorder + (preload && !preload->empty() ? ":" + *preload : ""));
    if (preload) {
        result.push_back(std::string(tb::saved_preload_variable) + "=" + *preload);
    }
    // A program built with AddressSanitizer insists that its runtime be loaded before any other
    // library; the recorder, though, must come first to see the program's calls before it.
    result.push_back("ASAN_OPTIONS=" + (asan_options && !asan_options->empty() ? *asan_options + ":" : std::string()) +
                     "verify_asan_link_order=0");
    if (asan_options) {
        result.push_back(std::string(tb::saved_asan_options_variable) + "=" + *asan_options);
    }
    return result;
}

// `strings` as an exec takes them: pointers into each, ending in a null.
inline std::vector<char *> pointers(std::vector<std::string> &strings) {
    std::vector<char *> result;
    for (auto &s : strings) {
        result.push_back(s.data());
    }
    result.push_back(nullptr);
    return result;
}

#include "routine_names.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <memory>
#include <optional>

namespace timeline {

namespace {

std::string demangled(const std::string &symbol) {
    int status = -1;
    std::unique_ptr<char, decltype(&std::free)> text(abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status),
                                                     &std::free);
    return status == 0 && text ? std::string(text.get()) : symbol;
}

bool opens(char c) {
    return c == '<' || c == '(' || c == '{' || c == '[';
}

bool closes(char c) {
    return c == '>' || c == ')' || c == '}' || c == ']';
}

// Where the last "::" outside every bracket in `name` begins, or npos.
std::size_t last_scope(const std::string &name) {
    int depth = 0;
    std::size_t found = std::string::npos;
    for (std::size_t i = 0; i + 1 < name.size(); ++i) {
        if (opens(name[i])) {
            ++depth;
        } else if (closes(name[i])) {
            --depth;
        } else if (depth == 0 && name[i] == ':' && name[i + 1] == ':') {
            found = i;
            ++i;
        }
    }
    return found;
}

// `function` ("ns::Worker::run(int) const") without its qualifiers and parameters.
std::string strip_signature(std::string function) {
    for (const char *qualifier : {" const", " volatile", " &&", " &"}) {
        const std::size_t length = std::strlen(qualifier);
        while (function.size() > length && function.compare(function.size() - length, length, qualifier) == 0) {
            function.erase(function.size() - length);
        }
    }
    if (!function.empty() && function.back() == ')') {
        int depth = 0;
        for (std::size_t i = function.size(); i-- > 0;) {
            if (function[i] == ')') {
                ++depth;
            } else if (function[i] == '(' && --depth == 0) {
                function.erase(i);
                break;
            }
        }
    }
    return function;
}

// The name for a person of the demangled type `type` of a callable: "lambda in main" for a lambda
// that main defines (g++ calls it "main::{lambda()#1}", clang "main::$_0"), and the bare class
// name of any other.
std::string callable_type_name(const std::string &type) {
    const std::size_t scope = last_scope(type);
    const std::string last = scope == std::string::npos ? type : type.substr(scope + 2);
    if (last.starts_with("{lambda") || last.starts_with("$_")) {
        if (scope == std::string::npos) {
            return "lambda";
        }
        const std::string enclosing = strip_signature(type.substr(0, scope));
        return "lambda in " + callable_type_name(enclosing);
    }
    return last;
}

// The type of the callable that a std::thread's state runs, from the demangled name of the
// state's function that runs it: the first type of "std::thread::_Invoker<std::tuple<...>>".
// std::async's thread runs a member of the asynchronous state, whose type holds the invoker of
// the callable that was handed to std::async: that one is looked for inside.
std::optional<std::string> invoked_type(const std::string &text) {
    static constexpr char marker[] = "_Invoker<std::tuple<";
    const std::size_t at = text.find(marker);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const std::size_t begin = at + sizeof marker - 1;
    int depth = 0;
    std::size_t end = begin;
    for (; end < text.size(); ++end) {
        const char c = text[end];
        if (depth == 0 && (c == ',' || c == '>')) {
            break;
        }
        depth += opens(c) ? 1 : closes(c) ? -1 : 0;
    }
    std::string type = text.substr(begin, end - begin);
    while (!type.empty() && type.back() == ' ') {
        type.pop_back();
    }
    if (type.find(marker) != std::string::npos) {
        return invoked_type(type);
    }
    return type.empty() ? std::nullopt : std::optional<std::string>(type);
}

// The function that a pointer among the callable and its arguments, copied from the thread's
// state, points to. Past the state's vtable pointer lies a std::tuple of the callable and its
// arguments, which libstdc++ lays out last first: of several pointers to functions, the
// callable's is the last.
std::optional<std::string> pointed_function(const ElfSymbols &symbols, const trace_buffer::Thread &entry,
                                            std::uint64_t load_bias) {
    const std::size_t word = symbols.word_size() == 4 ? 4 : 8;
    const std::size_t length = std::min<std::size_t>(entry.arg_length, sizeof entry.arg_bytes);
    std::optional<std::string> found;
    for (std::size_t at = word; at + word <= length; at += word) {
        std::uint64_t value = 0;
        if (word == 4) {
            std::uint32_t narrow = 0;
            std::memcpy(&narrow, entry.arg_bytes + at, word);
            value = narrow;
        } else {
            std::memcpy(&value, entry.arg_bytes + at, word);
        }
        if (auto function = value != 0 ? symbols.function_starting_at(value - load_bias) : std::nullopt) {
            found = std::move(function);
        }
    }
    return found;
}

// The name of what a std::thread (or std::jthread, or std::async's thread) runs; empty when the
// thread is not one, or the symbols cannot tell.
std::string std_thread_routine(const ElfSymbols &symbols, const trace_buffer::Thread &entry, std::uint64_t load_bias) {
    const auto run = entry.run != 0 ? symbols.function_at(entry.run - load_bias) : std::nullopt;
    if (!run) {
        return "";
    }
    const std::string text = demangled(*run);
    if (!text.starts_with("std::thread::_State_impl<")) {
        return "";
    }
    const auto type = invoked_type(text);
    if (!type) {
        return "";
    }
    // A pointer to a function, or to a member function, or a binding of one: its value says which.
    if (type->find("(*") != std::string::npos || type->find("::*)") != std::string::npos) {
        if (text.find("_Async_state_impl<") != std::string::npos) {
            return ""; // std::async's: the value lies in the asynchronous state, not copied
        }
        const auto function = pointed_function(symbols, entry, load_bias);
        return function ? unqualified_name(*function) : "";
    }
    return callable_type_name(*type);
}

} // namespace

std::string routine_name(const ElfSymbols &symbols, const trace_buffer::Thread &entry, std::uint64_t load_bias) {
    const auto routine = symbols.function_at(entry.routine - load_bias);
    // std::thread's own routine lies in the C++ library, or in the program when linked statically.
    if (!routine || routine->starts_with("execute_native_thread_routine")) {
        if (std::string name = std_thread_routine(symbols, entry, load_bias); !name.empty()) {
            return name;
        }
    }
    return routine ? unqualified_name(*routine) : "";
}

} // namespace timeline

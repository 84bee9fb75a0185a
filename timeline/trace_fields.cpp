// Looks into a trace that may hold anything: a field missing or of the wrong type is absent.
#include "trace_reading.h"

#include <cmath>

namespace timeline::reading {

// Turns lookups in JSON of unknown shape into pointers, optionals or empty values, so that callers
// need no type checks of their own. The typed accessors go through field(), which gives null for a
// non-object or a missing key, and test the type before they convert. Pointers and references that
// come back lead into the caller's JSON, which must outlive them, or to a shared empty value.
// LaneNames builds on the same accessors to turn a thread's id or name into a lane index.
const json *field(const json &object, const char *key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(key);
    // A key that holds JSON null is found too, so a non-null pointer says only that the key is
    // there.
    return it == object.end() ? nullptr : &*it;
}

std::optional<double> number_field(const json &object, const char *key) {
    const json *value = field(object, key);
    if (value == nullptr || !value->is_number()) {
        return std::nullopt;
    }
    const double number = value->get<double>();
    // Times are sorted and searched later, and a NaN among them would break the ordering both rely
    // on.
    return std::isfinite(number) ? std::optional<double>(number) : std::nullopt;
}

std::optional<std::string> string_field(const json &object, const char *key) {
    const json *value = field(object, key);
    return value != nullptr && value->is_string() ? std::optional<std::string>(value->get<std::string>()) : std::nullopt;
}

bool flag(const json &object, const char *key) {
    const json *value = field(object, key);
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

const json &object_field(const json &object, const char *key) {
    // Static, because the caller gets a reference that has to outlive this call.
    static const json empty = json::object();
    const json *value = field(object, key);
    return value != nullptr && value->is_object() ? *value : empty;
}

const json &array_field(const json &object, const char *key) {
    static const json empty = json::array();
    const json *value = field(object, key);
    return value != nullptr && value->is_array() ? *value : empty;
}

std::string id_text(const json *value) {
    if (value == nullptr) {
        return "";
    }
    if (value->is_string()) {
        return value->get<std::string>();
    }
    // The number's JSON text, so that 7 and "7" are the same id.
    return value->is_number() ? value->dump() : "";
}

std::string id_field(const json &object, const char *key) { return id_text(field(object, key)); }

std::optional<std::size_t> LaneNames::find(const json &args, const char *tid_key, const char *name_key) const {
    // A tid that is present decides alone: when no lane has it, the name is not tried.
    if (const json *tid = field(args, tid_key)) {
        const auto it = by_tid.find(id_text(tid));
        return it == by_tid.end() ? std::nullopt : std::optional<std::size_t>(it->second);
    }
    const auto name = string_field(args, name_key);
    const auto it = name ? by_name.find(*name) : by_name.end();
    return it == by_name.end() ? std::nullopt : std::optional<std::size_t>(it->second);
}

std::optional<std::size_t> LaneNames::thread_in(const json &value) const {
    if (value.is_string()) {
        const auto it = by_name.find(value.get<std::string>());
        return it == by_name.end() ? std::nullopt : std::optional<std::size_t>(it->second);
    }
    return value.is_object() ? find(value, key::tid, key::thread) : std::nullopt;
}

} // namespace timeline::reading

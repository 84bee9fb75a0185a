/*
 * Gathers the earliest use of each kind and address pair, then names them all in one pass when the
 * first name is asked for. Later requests read that table. A pair first noted after the pass has
 * no entry, so its bare kind comes back.
 */
#include "object_names.h"

#include <algorithm>
#include <vector>

void ObjectNames::saw(const std::string &kind, std::uint64_t address, std::uint64_t at) {
    const auto [it, added] = first_use_.try_emplace({kind, address}, at);
    if (!added) {
        it->second = std::min(it->second, at);
    }
}

std::string ObjectNames::name(const std::string &kind, std::uint64_t address) {
    if (names_.empty() && !first_use_.empty()) {
        // Numbered in order of first use; objects first used at the same moment, by address.
        std::vector<std::pair<std::uint64_t, std::pair<std::string, std::uint64_t>>> unnamed;
        for (const auto &[key, at] : first_use_) {
            const auto place = symbol_of(key.second);
            if (place) {
                names_[key] = *place;
            } else {
                unnamed.push_back({at, key});
            }
        }
        std::sort(unnamed.begin(), unnamed.end());
        std::map<std::string, int> count;
        for (const auto &[at, key] : unnamed) {
            // The count starts at 0 and is raised before use, separately per kind: mutex,
            // semaphore, mutex gives "mutex #1", "semaphore #1", "mutex #2".
            names_[key] = key.first + " #" + std::to_string(++count[key.first]);
        }
    }
    const auto found = names_.find({kind, address});
    if (found != names_.end()) {
        return found->second;
    }
    return kind; // never noted: should not happen, and names no object in particular
}

std::optional<std::string> ObjectNames::symbol_of(std::uint64_t address) const {
    // Symbols are looked up by unrelocated address: 0x5040 in a program loaded at 0x1000 becomes
    // 0x4040.
    const auto place = symbols_.object_at(address - load_bias_);
    if (!place) {
        return std::nullopt;
    }
    const std::string bare = unqualified_name(place->symbol);
    return place->offset == 0 ? bare : bare + "+" + std::to_string(place->offset);
}

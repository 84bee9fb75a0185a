#include "object_names.h"

#include <algorithm>
#include <numeric>
#include <pthread.h>
#include <semaphore.h>
#include <vector>

namespace {

// The size of one object of `kind`, as this machine's C library lays it out; 0 for a kind it does
// not know.
std::uint64_t size_of(const std::string &kind) {
    if (kind == "mutex") {
        return sizeof(pthread_mutex_t);
    }
    if (kind == "rwlock") {
        return sizeof(pthread_rwlock_t);
    }
    if (kind == "spin lock") {
        return sizeof(pthread_spinlock_t);
    }
    if (kind == "semaphore") {
        return sizeof(sem_t);
    }
    if (kind == "condition") {
        return sizeof(pthread_cond_t);
    }
    if (kind == "barrier") {
        return sizeof(pthread_barrier_t);
    }
    if (kind == "futex") {
        return sizeof(std::uint32_t);
    }
    return 0;
}

// An object the run used inside a global or static one.
struct Member {
    std::string kind;
    std::uint64_t offset;
    std::uint64_t size; // 0 when unknown
};

// Whether `members` could lie in an array of like elements `stride` bytes long: each within one
// element, and, all elements being laid out alike, no two overlapping where they lie in theirs.
bool fits(const std::vector<Member> &members, std::uint64_t stride) {
    for (const Member &m : members) {
        if (m.size == 0 || m.offset % stride + m.size > stride) {
            return false;
        }
    }
    for (const Member &a : members) {
        for (const Member &b : members) {
            const std::uint64_t at_a = a.offset % stride, at_b = b.offset % stride;
            const bool same = at_a == at_b && a.kind == b.kind;
            if (!same && at_a <= at_b && at_b < at_a + a.size) {
                return false;
            }
        }
    }
    return true;
}

// The size of the elements of an array `symbol_size` bytes long that holds `members`, as far as
// the run shows it; 0 when it does not. Two objects of one kind at different places lie in
// different elements, so their distance is a multiple of the element's size, and so is the
// greatest common divisor of all such distances. Any divisor of that which holds each member
// within an element and divides the array would do as well (guards seen only in elements 0 and
// 2 tell an array of 48-byte elements from one of 96-byte ones no better than from one of 192):
// the size is told only when no smaller one would do.
std::uint64_t element_size(const std::vector<Member> &members, std::uint64_t symbol_size) {
    std::uint64_t stride = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
        for (std::size_t j = i + 1; j < members.size(); ++j) {
            if (members[i].kind == members[j].kind) {
                const std::uint64_t a = members[i].offset, b = members[j].offset;
                stride = std::gcd(stride, a > b ? a - b : b - a);
            }
        }
    }
    if (stride == 0 || stride >= symbol_size || symbol_size % stride != 0 || !fits(members, stride)) {
        return 0;
    }
    for (std::uint64_t smaller = 1; smaller * smaller <= stride; ++smaller) {
        for (const std::uint64_t d : {smaller, stride / smaller}) {
            if (stride % smaller == 0 && d < stride && symbol_size % d == 0 && fits(members, d)) {
                return 0;
            }
        }
    }
    return stride;
}

// Whether `members` are all of one kind, at whole multiples of its size in an object that many
// of them would fill: an array of them.
bool array_of_one_kind(const std::vector<Member> &members, std::uint64_t symbol_size) {
    const std::uint64_t size = members.front().size;
    if (size == 0 || symbol_size <= size || symbol_size % size != 0) {
        return false;
    }
    return std::all_of(members.begin(), members.end(), [&](const Member &m) {
        return m.kind == members.front().kind && m.offset % size == 0;
    });
}

// The name of `member` of the object `bare`, given what else the run used in it.
std::string member_name(const std::string &bare, const Member &member, const std::vector<Member> &members,
                        std::uint64_t symbol_size) {
    // Alone at the start, it may as well be the first member of a structure as an array's first
    // element: the symbol's name fits both.
    if (members.size() == 1 && member.offset == 0) {
        return bare;
    }
    if (array_of_one_kind(members, symbol_size)) {
        return bare + "[" + std::to_string(member.offset / member.size) + "]";
    }
    if (const std::uint64_t stride = element_size(members, symbol_size); stride != 0) {
        const std::uint64_t within = member.offset % stride;
        return bare + "[" + std::to_string(member.offset / stride) + "]" +
               (within == 0 ? "" : "+" + std::to_string(within));
    }
    return member.offset == 0 ? bare : bare + "+" + std::to_string(member.offset);
}

} // namespace

void ObjectNames::saw(const std::string &kind, std::uint64_t address, std::uint64_t at) {
    const auto [it, added] = first_use_.try_emplace({kind, address}, at);
    if (!added) {
        it->second = std::min(it->second, at);
    }
}

std::string ObjectNames::name(const std::string &kind, std::uint64_t address) {
    if (names_.empty() && !first_use_.empty()) {
        name_all();
    }
    const auto found = names_.find({kind, address});
    if (found != names_.end()) {
        return found->second;
    }
    return kind; // never noted: should not happen, and names no object in particular
}

void ObjectNames::name_all() {
    // The objects that lie in each symbol, with the symbol's size, and the objects without one.
    struct Symbol {
        std::uint64_t size = 0;
        std::vector<std::pair<Key, Member>> members;
    };
    std::map<std::string, Symbol> by_symbol;
    std::vector<std::pair<std::uint64_t, Key>> unnamed;
    for (const auto &[key, at] : first_use_) {
        if (const auto place = symbols_.object_at(key.second - load_bias_)) {
            Symbol &symbol = by_symbol[place->symbol];
            symbol.size = place->size;
            symbol.members.push_back({key, Member{key.first, place->offset, size_of(key.first)}});
        } else {
            unnamed.push_back({at, key});
        }
    }
    for (const auto &[symbol, in] : by_symbol) {
        const std::string bare = unqualified_name(symbol);
        std::vector<Member> members;
        for (const auto &[key, member] : in.members) {
            members.push_back(member);
        }
        for (const auto &[key, member] : in.members) {
            names_[key] = member_name(bare, member, members, in.size);
        }
    }
    // Numbered in order of first use; objects first used at the same moment, by address.
    std::sort(unnamed.begin(), unnamed.end());
    std::map<std::string, int> count;
    for (const auto &[at, key] : unnamed) {
        names_[key] = key.first + " #" + std::to_string(++count[key.first]);
    }
}

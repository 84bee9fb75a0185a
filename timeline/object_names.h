// Names for the mutexes, read-write locks, spin locks, semaphores, condition variables, barriers
// and futexes of a trace, as the program calls them: a global or static object by its symbol
// ("mutex", "all_completed"), any other (on the heap or a stack, or in a program without a symbol
// table) by its kind and the order in which it first appears in the run ("mutex #2"). Worked out
// by timeline after the run, so that recording an event stays as cheap as it was.
#pragma once

#include "elf_symbols.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

class ObjectNames {
  public:
    // `load_bias` is where the executable's addresses were moved to when it was loaded.
    ObjectNames(const ElfSymbols &symbols, std::uint64_t load_bias) : symbols_(symbols), load_bias_(load_bias) {}

    // Notes that the object of `kind` ("mutex", "semaphore", "futex", ...) at `address` was used at
    // `at`. Every use is noted before the first name() is asked for.
    void saw(const std::string &kind, std::uint64_t address, std::uint64_t at);

    // The object's name: its symbol; inside an array of objects of its kind, with its index
    // ("forks[1]"); inside an array of structures, with the element's index and the offset into
    // it ("slots[2]+8"); inside some other larger object, or one whose elements the run does not
    // show, with its offset ("locks+40"); otherwise "KIND #N", N counting the objects of that kind without a symbol
    // from 1 in the order of their first use.
    std::string name(const std::string &kind, std::uint64_t address);

  private:
    using Key = std::pair<std::string, std::uint64_t>; // kind, address

    // Names every object noted, at the first ask.
    void name_all();

    const ElfSymbols &symbols_;
    std::uint64_t load_bias_;
    std::map<Key, std::uint64_t> first_use_;
    std::map<Key, std::string> names_; // worked out on first ask
};

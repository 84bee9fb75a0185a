// The names of a program's functions and data objects, read from its executable file: the full
// symbol table (.symtab), which also lists those with internal linkage, or, in a stripped file, the
// dynamic one (.dynsym), which lists only exported ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class ElfSymbols {
  public:
    // Reads the functions and objects of the ELF file at `path` (32- or 64-bit, of this machine's byte order).
    // A file that cannot be read, or is not such a file, gives an empty table.
    static ElfSymbols load(const std::string &path);

    // The symbol (as written in the file, mangled) of the function that starts at `address`, or
    // else that contains it. Addresses are the file's own, before any relocation of the program.
    std::optional<std::string> function_at(std::uint64_t address) const;

    // The symbol of the function that starts exactly at `address`: for telling whether a word
    // that may be anything is a pointer to a function.
    std::optional<std::string> function_starting_at(std::uint64_t address) const;

    // The symbol of the data object (a global or static variable) that holds `address`, with
    // `address`'s offset into it and the object's size in bytes; nullopt for an address outside every object, such as one on the
    // heap or a stack. Addresses as for function_at.
    struct Place {
        std::string symbol;
        std::uint64_t offset;
        std::uint64_t size;
    };
    std::optional<Place> object_at(std::uint64_t address) const;

    bool empty() const { return functions_.empty(); }

    // The size in bytes of a pointer in the program: 4 or 8, and 0 when the file could not be read.
    unsigned word_size() const { return word_size_; }

  private:
    struct Symbol {
        std::uint64_t address;
        std::uint64_t size;
        std::string name;
    };
    std::vector<Symbol> functions_; // by address
    std::vector<Symbol> objects_;   // by address
    unsigned word_size_ = 0;
};

// The bare name of a function for a person to read: demangled, without its parameters, its
// namespaces or its class ("(anonymous namespace)::child(void*)" gives "child"), and without the
// suffixes of the copies that the compiler makes of it ("child.constprop.0" gives "child").
std::string unqualified_name(const std::string &symbol);

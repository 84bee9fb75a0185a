// The names of a program's functions, read from its executable file: the full symbol table
// (.symtab), which also lists functions with internal linkage, or, in a stripped file, the dynamic
// one (.dynsym), which lists only exported functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class ElfSymbols {
  public:
    // Reads the functions of the ELF file at `path` (32- or 64-bit, of this machine's byte order).
    // A file that cannot be read, or is not such a file, gives an empty table.
    static ElfSymbols load(const std::string &path);

    // The symbol (as written in the file, mangled) of the function that starts at `address`, or
    // else that contains it. Addresses are the file's own, before any relocation of the program.
    std::optional<std::string> function_at(std::uint64_t address) const;

    bool empty() const { return functions_.empty(); }

  private:
    struct Function {
        std::uint64_t address;
        std::uint64_t size;
        std::string name;
    };
    std::vector<Function> functions_; // by address
};

// The bare name of a function for a person to read: demangled, without its parameters, its
// namespaces or its class ("(anonymous namespace)::child(void*)" gives "child"), and without the
// suffixes of the copies that the compiler makes of it ("child.constprop.0" gives "child").
std::string unqualified_name(const std::string &symbol);

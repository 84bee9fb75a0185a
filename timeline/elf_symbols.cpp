#include "elf_symbols.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <elf.h>
#include <fstream>
#include <iterator>
#include <memory>

namespace {

// Reads a T at `offset` of `file`, if the file is long enough.
template <typename T> std::optional<T> read_at(const std::vector<char> &file, std::uint64_t offset) {
    // The offset is compared first, so the subtraction cannot wrap; adding sizeof(T) to a huge
    // offset from a damaged file could.
    if (offset > file.size() || file.size() - offset < sizeof(T)) {
        return std::nullopt;
    }
    T value;
    // Copied rather than cast, because an offset in the file need not be aligned for T.
    std::memcpy(&value, file.data() + static_cast<std::size_t>(offset), sizeof(T));
    return value;
}

// Gives symbols_of one set of names for structures whose field widths and order differ between the
// two classes.
struct Elf32 {
    using Ehdr = Elf32_Ehdr;
    using Shdr = Elf32_Shdr;
    using Sym = Elf32_Sym;
    static unsigned char type(unsigned char info) { return ELF32_ST_TYPE(info); }
};

struct Elf64 {
    using Ehdr = Elf64_Ehdr;
    using Shdr = Elf64_Shdr;
    using Sym = Elf64_Sym;
    static unsigned char type(unsigned char info) { return ELF64_ST_TYPE(info); }
};

struct RawSymbol {
    std::uint64_t address;
    std::uint64_t size;
    std::string name;
    bool function; // otherwise a data object
};

// The functions and data objects listed in the symbol table of type `table_type` (SHT_SYMTAB or
// SHT_DYNSYM).
template <typename Elf>
std::vector<RawSymbol> symbols_of(const std::vector<char> &file, std::uint32_t table_type) {
    std::vector<RawSymbol> result;
    const auto header = read_at<typename Elf::Ehdr>(file, 0);
    // The section lookup below steps by sizeof(Shdr), so a file with another entry size would be
    // misread.
    if (!header || header->e_shentsize != sizeof(typename Elf::Shdr)) {
        return result;
    }
    auto section = [&](std::uint64_t index) {
        return read_at<typename Elf::Shdr>(file, header->e_shoff + index * sizeof(typename Elf::Shdr));
    };
    for (std::uint64_t i = 0; i < header->e_shnum; ++i) {
        const auto table = section(i);
        if (!table || table->sh_type != table_type || table->sh_entsize != sizeof(typename Elf::Sym)) {
            continue;
        }
        // A symbol table's sh_link is the index of the section that holds its names.
        const auto strings = section(table->sh_link);
        if (!strings || strings->sh_offset > file.size() || file.size() - strings->sh_offset < strings->sh_size) {
            continue;
        }
        // The division drops an incomplete last entry: 100 bytes of 24-byte symbols count as 4.
        const std::uint64_t count = table->sh_size / sizeof(typename Elf::Sym);
        for (std::uint64_t s = 0; s < count; ++s) {
            const auto symbol = read_at<typename Elf::Sym>(file, table->sh_offset + s * sizeof(typename Elf::Sym));
            if (!symbol) {
                // A symbol past the end of the file ends this table; those already read are kept.
                break;
            }
            const unsigned char type = Elf::type(symbol->st_info);
            const bool function = type == STT_FUNC || type == STT_GNU_IFUNC;
            // Not STT_TLS: a thread-local variable's value is an offset, not an address.
            if ((!function && type != STT_OBJECT) || symbol->st_shndx == SHN_UNDEF ||
                symbol->st_shndx == SHN_ABS || symbol->st_name >= strings->sh_size) {
                continue;
            }
            // Within the file: the string table lies inside it, checked above.
            const char *name = file.data() + static_cast<std::size_t>(strings->sh_offset + symbol->st_name);
            // A name without a terminator stops at the table's end: with 10 bytes of strings and
            // st_name 7, at most 3 are read.
            const std::size_t length = strnlen(name, static_cast<std::size_t>(strings->sh_size - symbol->st_name));
            if (length > 0) {
                result.push_back({symbol->st_value, symbol->st_size, std::string(name, length), function});
            }
        }
    }
    return result;
}

template <typename Elf> std::vector<RawSymbol> symbols_of(const std::vector<char> &file) {
    // The two tables are not merged: the dynamic one is read only if the full one gave no named
    // function or object.
    auto result = symbols_of<Elf>(file, SHT_SYMTAB);
    return result.empty() ? symbols_of<Elf>(file, SHT_DYNSYM) : result;
}

bool native_byte_order(unsigned char encoding) {
    // Fields are copied without swapping bytes, so a file of the other byte order would give wrong
    // numbers.
    return encoding == (std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB);
}

// The index just past the bracketed group that closes at `close` (scanning backwards), or npos.
std::size_t open_of(const std::string &s, std::size_t close) {
    // Counts up at ')' and down at '(', and returns the index of the '(' that brings the count
    // back to 0: in "f(int (*)(int))", closing at 14, that is 1.
    int depth = 0;
    for (std::size_t i = close + 1; i-- > 0;) {
        if (s[i] == ')') {
            ++depth;
        } else if (s[i] == '(' && --depth == 0) {
            return i;
        }
    }
    return std::string::npos;
}

} // namespace

ElfSymbols ElfSymbols::load(const std::string &path) {
    ElfSymbols symbols;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return symbols;
    }
    const std::vector<char> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (file.size() < EI_NIDENT || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0 ||
        !native_byte_order(static_cast<unsigned char>(file[EI_DATA]))) {
        return symbols;
    }
    std::vector<RawSymbol> raw;
    if (file[EI_CLASS] == ELFCLASS64) {
        raw = symbols_of<Elf64>(file);
        symbols.word_size_ = 8;
    } else if (file[EI_CLASS] == ELFCLASS32) {
        raw = symbols_of<Elf32>(file);
        symbols.word_size_ = 4;
    }
    for (auto &s : raw) {
        (s.function ? symbols.functions_ : symbols.objects_).push_back({s.address, s.size, std::move(s.name)});
    }
    const auto by_address = [](const Symbol &a, const Symbol &b) { return a.address < b.address; };
    std::sort(symbols.functions_.begin(), symbols.functions_.end(), by_address);
    std::sort(symbols.objects_.begin(), symbols.objects_.end(), by_address);
    return symbols;
}

namespace {

// The symbol that starts at `address`, or else the closest one below that contains it. Among
// symbols at the same address (aliases), the last one listed by address wins; any is right.
template <typename Symbol>
const Symbol *symbol_at(const std::vector<Symbol> &symbols, std::uint64_t address) {
    auto after = std::upper_bound(symbols.begin(), symbols.end(), address,
                                  [](std::uint64_t a, const Symbol &s) { return a < s.address; });
    if (after == symbols.begin()) {
        return nullptr;
    }
    const Symbol &s = *std::prev(after);
    // Only the nearest symbol at or below the address is examined. With one at 0x100 of size 0x20
    // and one at 0x140 of size 0, 0x110 finds the first, 0x130 finds none, and 0x140 finds the
    // second by equality.
    return s.address == address || address - s.address < s.size ? &s : nullptr;
}

} // namespace

std::optional<std::string> ElfSymbols::function_at(std::uint64_t address) const {
    if (const Symbol *f = symbol_at(functions_, address)) {
        return f->name;
    }
    return std::nullopt;
}

std::optional<std::string> ElfSymbols::function_starting_at(std::uint64_t address) const {
    const Symbol *f = symbol_at(functions_, address);
    if (f != nullptr && f->address == address) {
        return f->name;
    }
    return std::nullopt;
}

std::optional<ElfSymbols::Place> ElfSymbols::object_at(std::uint64_t address) const {
    if (const Symbol *o = symbol_at(objects_, address)) {
        return Place{o->name, address - o->address, o->size};
    }
    return std::nullopt;
}

std::string unqualified_name(const std::string &symbol) {
    std::string name = symbol;
    int status = -1;
    // Only a mangled name is demangled: the demangler also reads a type's code, so that a global
    // called "m" or "i" would come out as "unsigned long" or "int".
    std::unique_ptr<char, decltype(&std::free)> demangled(
        symbol.starts_with("_Z") ? abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status) : nullptr, &std::free);
    if (status == 0 && demangled) {
        name = demangled.get();
        // "... [clone .constprop.0]"
        if (const auto clone = name.find(" [clone "); clone != std::string::npos) {
            name.erase(clone);
        }
        if (!name.empty() && name.back() == ')') {
            if (const auto open = open_of(name, name.size() - 1); open != std::string::npos && open > 0) {
                name.erase(open);
            }
        }
    } else if (const auto dot = name.find('.'); dot != std::string::npos && dot > 0) {
        name.erase(dot); // a C function's copies: "child.constprop.0"
    }
    // What follows the last "::" that is not inside brackets.
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '(' || c == '<' || c == '{' || c == '[') {
            ++depth;
        } else if (c == ')' || c == '>' || c == '}' || c == ']') {
            --depth;
        } else if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
            start = i + 2;
            ++i;
        }
    }
    std::string bare = name.substr(start);
    // A lambda turned into a plain function pointer is called through "_FUN".
    if (bare == "_FUN" && name.find("{lambda") != std::string::npos) {
        return "lambda";
    }
    return bare.empty() ? symbol : bare;
}

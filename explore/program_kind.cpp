/*
 * Tells a static program from a dynamic one by looking for a program interpreter entry in its ELF
 * headers. The name is resolved through PATH, then the file's identification bytes choose the
 * 32-bit or 64-bit layout to read.
 */
#include "program_kind.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

namespace explore {

namespace {

std::string find_in_path(const std::string &name) {
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char *path = std::getenv("PATH");
    std::string directories = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t at = 0;
    while (at <= directories.size()) {
        // The last directory has no colon after it, so the npos that find returns is cut to the
        // length, and the next `at` ends the loop. An empty piece means the current directory:
        // "/a::/b" tries /a, then ".", then /b.
        const std::size_t end = std::min(directories.find(':', at), directories.size());
        const std::string directory = end > at ? directories.substr(at, end - at) : ".";
        const std::string candidate = directory + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        at = end + 1;
    }
    return name;
}

// Whether the ELF file open on `fd` names a program interpreter (the dynamic loader): read for
// either word size.
template <typename Header, typename ProgramHeader> bool has_interpreter(int fd, const Header &header) {
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        ProgramHeader entry{};
        const auto at = static_cast<off_t>(header.e_phoff + i * sizeof(ProgramHeader));
        if (pread(fd, &entry, sizeof entry, at) != static_cast<ssize_t>(sizeof entry)) {
            return true; // unreadable: let the run say what it finds
        }
        if (entry.p_type == PT_INTERP) {
            return true;
        }
    }
    return false;
}

} // namespace

std::string unexplorable(const std::string &program) {
    const std::string path = find_in_path(program);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "";
    }
    unsigned char ident[EI_NIDENT] = {};
    // Starts true so that only a file whose headers were read and hold no interpreter is refused.
    // A script, a short file or an unknown ELF class leaves it true, and the run goes ahead.
    bool dynamic = true;
    bool elf = pread(fd, ident, sizeof ident, 0) == static_cast<ssize_t>(sizeof ident) &&
               std::memcmp(ident, ELFMAG, SELFMAG) == 0;
    // The two classes have headers of different sizes and field offsets, so each needs its own
    // pair of types.
    if (elf && ident[EI_CLASS] == ELFCLASS64) {
        Elf64_Ehdr header{};
        if (pread(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header)) {
            dynamic = has_interpreter<Elf64_Ehdr, Elf64_Phdr>(fd, header);
        }
    } else if (elf && ident[EI_CLASS] == ELFCLASS32) {
        Elf32_Ehdr header{};
        if (pread(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header)) {
            dynamic = has_interpreter<Elf32_Ehdr, Elf32_Phdr>(fd, header);
        }
    }
    close(fd);
    if (!dynamic) {
        return program + " is a static program: explore cannot control it, since the scheduler is a library "
                         "loaded with LD_PRELOAD, which a static program never loads; link it dynamically";
    }
    return "";
}

} // namespace explore

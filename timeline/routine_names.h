// The name of the function a thread runs, for naming the thread, from the program's symbol table.
#pragma once

#include "elf_symbols.h"
#include "trace_buffer.h"

#include <cstdint>
#include <string>

namespace timeline {

// The bare name of the function that the thread `entry` (as the recorder noted it at
// pthread_create) runs; empty when the symbol table cannot tell. `load_bias` is where the
// executable's addresses were moved to when it was loaded.
std::string routine_name(const ElfSymbols &symbols, const trace_buffer::Thread &entry, std::uint64_t load_bias);

} // namespace timeline

#include "routine_names.h"

namespace timeline {

std::string routine_name(const ElfSymbols &symbols, const trace_buffer::Thread &entry, std::uint64_t load_bias) {
    if (const auto symbol = symbols.function_at(entry.routine - load_bias)) {
        return unqualified_name(*symbol);
    }
    return "";
}

} // namespace timeline

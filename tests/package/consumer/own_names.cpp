// Names that pcomm's code uses inside, given other meanings by the program: the library must
// neither take them over nor lend its own to the program.
#include <cstdint>

struct Sleepers {
    std::int64_t serial = 1234567;
    char tag[9] = "sleepers";
};

struct Wakeups {
    double weight = 2.5;
};

namespace {
int pauses = 0;
}

void cpu_pause() { ++pauses; }

bool own_names_hold(int times) {
    for (int i = 0; i < times; ++i) {
        cpu_pause();
    }
    const auto *sleepers = new Sleepers;
    const auto *wakeups = new Wakeups;
    const bool hold = pauses == times && sleepers->serial == 1234567 && sleepers->tag[0] == 's' &&
                      wakeups->weight == 2.5;
    delete sleepers;
    delete wakeups;
    return hold;
}

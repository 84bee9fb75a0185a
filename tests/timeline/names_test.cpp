// How timeline names the objects and threads of a run, and what the recorder notes of forks and
// fatal signals: the names against this program's own globals, the rest from runs of fixture
// programs under the recorder, read straight from the memory it shares.
#include "elf_symbols.h"
#include "object_names.h"
#include "routine_names.h"
#include "traced_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <link.h>
#include <pthread.h>
#include <semaphore.h>
#include <string>
#include <vector>

namespace tb = trace_buffer;

// Globals whose names the tests expect; used only by their addresses.
pthread_mutex_t lone_mutex;
pthread_mutex_t fork_mutexes[5];
sem_t semaphores[3];
// With the sizes of 64-bit x86 Linux, `guard` lies at offset 8, after the int and its padding, and
// `changed` at 48, and a whole Slot takes 96 bytes. The same guard in the next element is
// therefore 96 bytes on.
struct Slot {
    int number;
    pthread_mutex_t guard;
    pthread_cond_t changed;
};
Slot slots[4];
// One mutex to an element and nothing after it: 48 bytes with the same sizes, so the guards of
// neighbours are 48 bytes apart.
struct Guarded {
    int number;
    pthread_mutex_t guard;
};
Guarded guarded[3];

namespace {

// What the loader added to the executable's addresses. Subtracting it from a run-time address
// gives the address as the symbol table holds it.
std::uint64_t load_bias() {
    std::uint64_t bias = 0;
    dl_iterate_phdr(
        [](dl_phdr_info *info, std::size_t, void *result) {
            *static_cast<std::uint64_t *>(result) = info->dlpi_addr;
            // A result other than zero ends the walk. The program itself comes first, so without
            // this the bias of each shared library would overwrite the one wanted here.
            return 1;
        },
        &bias);
    return bias;
}

std::uint64_t at(const void *object) {
    return reinterpret_cast<std::uintptr_t>(object);
}

// Reads the test program's own symbols at the first call and keeps them until exit, so the
// reference stays good for every test.
const ElfSymbols &own_symbols() {
    static const ElfSymbols symbols = ElfSymbols::load("/proc/self/exe");
    return symbols;
}

// One use of an object. The pointer serves only as an address: nothing is read through it, and the
// mutexes and conditions are never locked or waited on.
struct Seen {
    std::string kind;
    const void *object;
    std::string name; // expected
};

struct NamingCase {
    std::string what;
    std::vector<Seen> seen; // in order of first use
};

// GoogleTest finds this overload by the type's namespace and shows the case's description in its
// messages, where it would otherwise dump the bytes.
void PrintTo(const NamingCase &c, std::ostream *os) {
    *os << c.what;
}

// Offsets worked out by the compiler, so that the expected names follow the platform's layout: "8"
// for the guard and "48" for the condition with the sizes above.
const std::string guard = std::to_string(offsetof(Slot, guard));
const std::string changed = std::to_string(offsetof(Slot, changed));
pthread_mutex_t heap_like[2]; // stands for objects without a symbol: looked up with no symbols

class ObjectNaming : public testing::TestWithParam<NamingCase> {};

// Every use is noted before any name is asked for, since a name depends on what else was seen:
// fork_mutexes[0] is plain "fork_mutexes" when alone, but "fork_mutexes[0]" once other elements
// are seen too. Asking within the first loop would test names made from half a run.
TEST_P(ObjectNaming, NamesEachObjectAsTheProgramCallsIt) {
    ObjectNames names(own_symbols(), load_bias());
    std::uint64_t when = 1;
    for (const Seen &s : GetParam().seen) {
        names.saw(s.kind, at(s.object), when++);
    }
    for (const Seen &s : GetParam().seen) {
        EXPECT_EQ(names.name(s.kind, at(s.object)), s.name);
    }
}

// An index is expected where the uses settle the element size, else the offset from the start of
// the symbol. The guard of slots[2] seen alone is at 8 + 2 * 96, so its name is "slots+200". The
// tests are called "case0", "case1" and so on because GoogleTest allows only letters, digits and
// underscores there, and the descriptions have spaces.
INSTANTIATE_TEST_SUITE_P(
    Globals, ObjectNaming,
    testing::Values(
        NamingCase{"a lone mutex", {{"mutex", &lone_mutex, "lone_mutex"}}},
        NamingCase{"one element of an array of mutexes", {{"mutex", &fork_mutexes[1], "fork_mutexes[1]"}}},
        NamingCase{"the first element of an array of mutexes, alone", {{"mutex", &fork_mutexes[0], "fork_mutexes"}}},
        NamingCase{"elements of an array of mutexes",
                   {{"mutex", &fork_mutexes[4], "fork_mutexes[4]"},
                    {"mutex", &fork_mutexes[0], "fork_mutexes[0]"},
                    {"mutex", &fork_mutexes[3], "fork_mutexes[3]"}}},
        NamingCase{"an element of an array of semaphores", {{"semaphore", &semaphores[2], "semaphores[2]"}}},
        NamingCase{"a member of each element of an array of structures",
                   {{"mutex", &guarded[2].guard, "guarded[2]+" + std::to_string(offsetof(Guarded, guard))},
                    {"mutex", &guarded[0].guard, "guarded[0]+" + std::to_string(offsetof(Guarded, guard))},
                    {"mutex", &guarded[1].guard, "guarded[1]+" + std::to_string(offsetof(Guarded, guard))}}},
        NamingCase{"two kinds of member in an array of structures",
                   {{"mutex", &slots[1].guard, "slots[1]+" + guard},
                    {"condition", &slots[1].changed, "slots[1]+" + changed},
                    {"mutex", &slots[0].guard, "slots[0]+" + guard},
                    {"condition", &slots[3].changed, "slots[3]+" + changed}}},
        // Guards 96 bytes apart could as well be in elements of 48 bytes, {int, mutex}.
        NamingCase{"members whose element size the run leaves open",
                   {{"mutex", &slots[0].guard, "slots+" + guard},
                    {"mutex", &slots[1].guard, "slots+" + std::to_string(offsetof(Slot, guard) + sizeof(Slot))}}},
        NamingCase{"one member of an array of structures",
                   {{"mutex", &slots[2].guard, "slots+" + std::to_string(offsetof(Slot, guard) + 2 * sizeof(Slot))}}},
        NamingCase{"a mutex and a condition in one structure, seen once each",
                   {{"mutex", &slots[0].guard, "slots+" + guard}, {"condition", &slots[0].changed, "slots+" + changed}}}),
    [](const testing::TestParamInfo<NamingCase> &info) { return "case" + std::to_string(info.index); });

// Numbers go by the earliest time noted, not by the order of the calls. heap_like[0] is noted at 7
// and then at 3, so its first use comes before that of heap_like[1] at 5 and it becomes #1. The
// condition, at 6, is #1 as well, because each kind counts on its own.
TEST(ObjectNamingWithoutSymbols, NumbersObjectsOfEachKindInOrderOfFirstUse) {
    // A file that can't be opened gives a table without symbols, which forces the numbered names.
    const ElfSymbols none = ElfSymbols::load("/nonexistent");
    ObjectNames names(none, 0);
    names.saw("mutex", at(&heap_like[1]), 5);
    names.saw("mutex", at(&heap_like[0]), 7);
    names.saw("condition", at(&slots[0].changed), 6);
    names.saw("mutex", at(&heap_like[0]), 3); // an earlier use, noted later
    EXPECT_EQ(names.name("mutex", at(&heap_like[0])), "mutex #1");
    EXPECT_EQ(names.name("mutex", at(&heap_like[1])), "mutex #2");
    EXPECT_EQ(names.name("condition", at(&slots[0].changed)), "condition #1");
}

// Only its address is used, as a function start that the symbol table must know.
void a_function() {}

// Names as the symbol table holds them, mangled or not: a name that reads as a type's code in
// the mangling ("m" is unsigned long, "i" int) is a name all the same.
TEST(UnqualifiedName, KeepsTheBareNameOfEverySymbol) {
    // The later cases must lose what surrounds the bare name: the suffix of a compiler's clone,
    // the parameter types, and the enclosing scopes, the unnamed namespace among them.
    const std::pair<const char *, const char *> cases[] = {
        {"m", "m"},
        {"i", "i"},
        {"mutex", "mutex"},
        {"child.constprop.0", "child"},
        {"_Z5childPv", "child"},
        {"_ZN12_GLOBAL__N_15childEPv", "child"},
        {"_ZN6worker3runEv", "run"},
    };
    for (const auto &[symbol, bare] : cases) {
        EXPECT_EQ(unqualified_name(symbol), bare) << symbol;
    }
}

TEST(ElfSymbols, GivesObjectSizesFunctionStartsAndWordSize) {
    const ElfSymbols &symbols = own_symbols();
    // An address inside an element, not at its start. With 40-byte mutexes the offset is 2 * 40 +
    // 3 = 83, counted from the start of the array, and the size is that of all five elements.
    const auto place = symbols.object_at(at(&fork_mutexes[2]) + 3 - load_bias());
    ASSERT_TRUE(place);
    EXPECT_EQ(unqualified_name(place->symbol), "fork_mutexes");
    EXPECT_EQ(place->offset, 2 * sizeof(pthread_mutex_t) + 3);
    EXPECT_EQ(place->size, sizeof fork_mutexes);
    const std::uint64_t function = reinterpret_cast<std::uintptr_t>(&a_function) - load_bias();
    ASSERT_TRUE(symbols.function_starting_at(function));
    EXPECT_EQ(unqualified_name(*symbols.function_starting_at(function)), "a_function");
    // Only the exact first address counts: one byte further on is inside the function and must
    // give nothing.
    EXPECT_FALSE(symbols.function_starting_at(function + 1));
    EXPECT_EQ(symbols.word_size(), sizeof(void *));
    EXPECT_EQ(ElfSymbols::load("/nonexistent").word_size(), 0U);
}

// --- runs of the fixtures under the recorder

const tb::Thread *thread_with_tid(const TracedRun &run, int tid) {
    // The result points into `run.threads`, so it is good only as long as the run is. Null means
    // that no entry has this tid, and callers must check for it.
    for (const auto &t : run.threads) {
        if (t.own_tid == tid) {
            return &t;
        }
    }
    return nullptr;
}

TEST(ThreadNames, NameWhatAStdThreadRuns) {
    const TracedRun run = run_traced(NAMES_FIXTURE, {"threads"});
    ASSERT_TRUE(run.finished);
    ASSERT_EQ(run.status, 0);
    // The symbols and the load bias must both be the fixture's, not this program's, because the
    // recorded addresses belong to the traced process.
    const ElfSymbols symbols = ElfSymbols::load(NAMES_FIXTURE);
    std::vector<std::string> names;
    for (const auto &thread : run.threads) {
        if (thread.state == static_cast<std::uint32_t>(tb::ThreadState::created)) {
            names.push_back(timeline::routine_name(symbols, thread, run.header.load_bias));
        }
    }
    // Sorted so that the order of the threads in the recording doesn't matter. Capitals sort
    // before small letters, hence "Functor" first.
    std::sort(names.begin(), names.end());
    // One name for each of the seven threads. The three equal ones are the lambdas given to
    // std::thread, std::jthread and std::async, and comparing whole lists also catches a thread
    // missing or counted twice.
    const std::vector<std::string> expected{"Functor",
                                            "count",
                                            "lambda in run_threads",
                                            "lambda in run_threads",
                                            "lambda in run_threads",
                                            "plain_routine",
                                            "worker"};
    EXPECT_EQ(names, expected);
}

TEST(ThreadNames, ArgumentThatIsNoPointerIsNotCopied) {
    const TracedRun run = run_traced(NAMES_FIXTURE, {"threads"});
    ASSERT_EQ(run.status, 0);
    // The fixture passes the integer 2 to pthread_create as the argument of `plain_routine`, which
    // tells that thread from the others. Reading memory at address 2 would fault, so nothing may
    // have been copied from there.
    const auto plain = std::find_if(run.threads.begin(), run.threads.end(), [](const tb::Thread &t) { return t.arg == 2; });
    ASSERT_NE(plain, run.threads.end());
    EXPECT_EQ(plain->arg_length, 0U);
    EXPECT_EQ(plain->run, 0U);
    for (const auto &t : run.threads) {
        if (t.arg != 2) {
            EXPECT_GE(t.arg_length, 2 * sizeof(void *)) << "a std::thread's state, at " << t.arg;
            EXPECT_NE(t.run, 0U);
        }
    }
}

// --- fatal signals

#ifdef SANITIZED_BUILD
constexpr bool sanitized = true;
#else
// A constant rather than an #ifdef around the tests, so that their bodies are compiled in both
// builds and skipped only when run.
constexpr bool sanitized = false;
#endif

TEST(Crash, ThreadStruckIsNotedAndProcessDiesOfTheSignal) {
    if (sanitized) {
        GTEST_SKIP() << "the sanitizer reports the write through a null pointer itself";
    }
    const TracedRun run = run_traced(TIMELINE_FIXTURE, {"crash"});
    ASSERT_TRUE(run.finished);
    // The process must still die of the signal itself: noting the crash may not turn it into an
    // ordinary exit.
    EXPECT_EQ(run.signal, SIGSEGV);
    const auto crashes = run.of_kind(tb::Kind::crash);
    ASSERT_EQ(crashes.size(), 1U);
    EXPECT_EQ(crashes[0].detail, SIGSEGV);
    const tb::Thread *struck = thread_with_tid(run, crashes[0].tid);
    ASSERT_NE(struck, nullptr) << "not a thread that pthread_create started: " << crashes[0].tid;
    EXPECT_EQ(timeline::routine_name(ElfSymbols::load(TIMELINE_FIXTURE), *struck, run.header.load_bias), "crasher");
}

// The default given back, after a handler of the program's own, is stood in for again.
TEST(Crash, AbortOfMainIsNoted) {
    // The first mode never touches the disposition. The second installs a handler and puts the
    // default back, once with sigaction and once with signal, and the crash must be noted just the
    // same.
    for (const char *mode : {"abort", "restored_abort"}) {
        const TracedRun run = run_traced(NAMES_FIXTURE, {mode});
        ASSERT_TRUE(run.finished) << mode;
        EXPECT_EQ(run.signal, SIGABRT) << mode;
        const auto crashes = run.of_kind(tb::Kind::crash);
        ASSERT_EQ(crashes.size(), 1U) << mode;
        EXPECT_EQ(crashes[0].detail, SIGABRT) << mode;
        // On Linux the main thread's tid equals the process id, so this says that main was the
        // thread struck.
        EXPECT_EQ(crashes[0].tid, run.pid) << mode;
    }
}

TEST(Crash, ProgramsOwnHandlerRunsInsteadOfTheRecorders) {
    if (sanitized) {
        GTEST_SKIP() << "the sanitizer reports the write through a null pointer itself";
    }
    const TracedRun run = run_traced(NAMES_FIXTURE, {"own_handler"});
    ASSERT_TRUE(run.finished);
    // Status 3 comes from the `_exit` in the fixture's handler, so the handler ran and ended the
    // process before any default action could.
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out, "handled\n");
    EXPECT_TRUE(run.of_kind(tb::Kind::crash).empty());
}

TEST(Crash, ProgramSeesTheDispositionsItWouldSeeUntraced) {
    // The last argument turns the recorder off, which gives the output to compare with.
    const TracedRun untraced = run_traced(NAMES_FIXTURE, {"dispositions"}, false);
    const TracedRun traced = run_traced(NAMES_FIXTURE, {"dispositions"});
    ASSERT_EQ(untraced.status, 0);
    ASSERT_EQ(traced.status, 0);
    // Only the answers about the fixture's own SIGFPE handler are spelled out. The lines before
    // them, two for each fatal signal, are checked just by being the same in both runs.
    EXPECT_NE(untraced.out.find("before default\nafter own\nrestored default\n"), std::string::npos) << untraced.out;
    EXPECT_EQ(traced.out, untraced.out);
}

// --- fork

TEST(Fork, ParentNotesItsChildAndTheChildRecordsNothing) {
    const TracedRun run = run_traced(TIMELINE_FIXTURE, {"fork"});
    ASSERT_TRUE(run.finished);
    ASSERT_EQ(run.status, 0);
    const auto line = run.out.find("forked ");
    ASSERT_NE(line, std::string::npos) << run.out;
    // Skips the seven characters of "forked "; stoi then reads the digits and stops at the first
    // character that isn't one.
    const int child = std::stoi(run.out.substr(line + 7));
    const auto forks = run.of_kind(tb::Kind::fork);
    ASSERT_EQ(forks.size(), 1U);
    EXPECT_EQ(forks[0].object, static_cast<std::uint64_t>(child));
    EXPECT_EQ(forks[0].tid, run.pid);
    // Shows that the child did run and print, so the lack of events from it below isn't merely
    // because it never got that far.
    EXPECT_NE(run.out.find("child here\n"), std::string::npos);
    for (const auto &e : run.events) {
        EXPECT_NE(e.tid, child) << "the child recorded an event of kind " << e.kind;
    }
    EXPECT_FALSE(run.of_kind(tb::Kind::child_wait).empty()); // the parent is still traced after the fork
}

} // namespace

// Built only in a ThreadSanitizer build: a program with a real data race (two threads bump a plain
// int, with no lock), built and ended like the suite's programs: linked with the same sanitizer
// support, its threads left unjoined, and main ending by pthread_exit. Its test shows that the
// support hides no real race: the report is still written, and the exit status is still 66.
#include <pthread.h>

namespace {

int counter; // shared, and guarded by nothing: the fault

void *bump(void *) {
    for (int i = 0; i < 1000; ++i) {
        ++counter;
    }
    return nullptr;
}

} // namespace

int main() {
    pthread_t threads[2];
    for (pthread_t &thread : threads) {
        if (pthread_create(&thread, nullptr, bump, nullptr) != 0) {
            return 1;
        }
    }
    pthread_exit(nullptr);
}

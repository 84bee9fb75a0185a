// What timeline's recording costs a program: times calls that the recorder notes, run once on its
// own and once under timeline; the difference per call is the cost of one recorded event.
//
//   timeline_cost CALL THREADS CALLS_PER_THREAD
//
// CALL is one of
//   post    sem_post on a semaphore of the thread's own: one `post` event
//   lock    pthread_mutex_lock and _unlock of a mutex of the thread's own: one `lock held` span
//   signal  pthread_cond_signal of a condition of the thread's own, no one waiting
//   print   printf of one line to standard output (send it to /dev/null): one `output` event
// Every thread makes its calls at once, after a start signal; prints the median of five rounds,
// in nanoseconds per call. Keep THREADS x CALLS_PER_THREAD x 5 below the trace's capacity (131072
// events) to time recording rather than dropping.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <semaphore.h>
#include <string>
#include <vector>

namespace {

std::string call;
long calls_per_thread;
std::atomic<int> ready;
std::atomic<bool> go;

void *worker(void *result) {
    sem_t semaphore;
    sem_init(&semaphore, 0, 0);
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t condition = PTHREAD_COND_INITIALIZER;
    ready.fetch_add(1);
    while (!go.load()) {
    }
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < calls_per_thread; ++i) {
        if (call == "post") {
            sem_post(&semaphore);
        } else if (call == "lock") {
            pthread_mutex_lock(&mutex);
            pthread_mutex_unlock(&mutex);
        } else if (call == "signal") {
            pthread_cond_signal(&condition);
        } else {
            std::printf("line %ld\n", i);
        }
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    *static_cast<double *>(result) =
        std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(calls_per_thread);
    return nullptr;
}

double round_of(int threads) {
    std::vector<pthread_t> ids(static_cast<std::size_t>(threads));
    std::vector<double> results(ids.size());
    ready = 0;
    go = false;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (pthread_create(&ids[i], nullptr, worker, &results[i]) != 0) {
            std::fprintf(stderr, "timeline_cost: pthread_create failed\n");
            std::exit(1);
        }
    }
    while (ready.load() < threads) {
    }
    go = true;
    for (auto id : ids) {
        pthread_join(id, nullptr);
    }
    return *std::max_element(results.begin(), results.end());
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: timeline_cost post|lock|signal|print THREADS CALLS_PER_THREAD\n");
        return 2;
    }
    call = argv[1];
    const int threads = std::atoi(argv[2]);
    calls_per_thread = std::atol(argv[3]);
    if ((call != "post" && call != "lock" && call != "signal" && call != "print") || threads < 1 || calls_per_thread < 1) {
        std::fprintf(stderr, "usage: timeline_cost post|lock|signal|print THREADS CALLS_PER_THREAD\n");
        return 2;
    }
    std::vector<double> rounds;
    for (int i = 0; i < 5; ++i) {
        rounds.push_back(round_of(threads));
    }
    std::sort(rounds.begin(), rounds.end());
    std::fprintf(stderr, "%s, %d thread(s): %.1f ns per call (median of 5 rounds; %.1f to %.1f)\n", call.c_str(),
                 threads, rounds[2], rounds.front(), rounds.back());
    return 0;
}

// Uses an installed pcomm from another thread: a producer puts 7, 14 and 21 through a queue of one
// slot, so that it waits for main to get each; main prints their sum. The program has its own
// Sleepers, Wakeups and cpu_pause() (own_names.cpp), names that pcomm's code uses inside: it fails
// if the queue's waits called its cpu_pause or its Sleepers are not what it defined.
#include <pcomm.h>

#include <cstdio>
#include <thread>

bool own_names_hold(int times); // own_names.cpp: makes `times` calls of its cpu_pause

int main() {
    pqueue *queue = pq_create(1);
    if (queue == nullptr) {
        std::perror("pq_create");
        return 1;
    }
    std::thread producer([queue] {
        for (int i = 1; i <= 3; ++i) {
            pq_put(queue, 7 * i);
        }
    });
    int sum = 0;
    for (int i = 0; i < 3; ++i) {
        sum += pq_get(queue);
    }
    producer.join();
    pq_destroy(queue);
    if (!own_names_hold(3)) {
        std::fprintf(stderr, "the program's own Sleepers, Wakeups or cpu_pause were taken over\n");
        return 1;
    }
    std::printf("sum %d\n", sum);
    return 0;
}

// Uses an installed pcomm from another thread: a producer puts 7, 14 and 21 through a queue of one
// slot, so that it waits for main to get each; main prints their sum.
#include <pcomm.h>

#include <cstdio>
#include <thread>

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
    std::printf("sum %d\n", sum);
    return 0;
}

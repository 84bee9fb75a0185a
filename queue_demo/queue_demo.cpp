// queue_demo: five writer threads hand fifty numbers to one reader thread through a bounded queue
// of ten slots. Each writer puts ten numbers, one a second; the reader prints every number as it
// takes it and, at the end, their sum (1225). The reader sleeps in pq_get whenever the queue is
// empty, so the read lines are printed in bursts of five, about a second apart, and each writer's
// numbers come out in the order it put them. A terminal shows each line as it is printed; into a
// pipe or a file, standard output is buffered and all the lines arrive when the program ends.
//
// main waits for the six workers through the completion semaphore, not by joining them, and then
// ends only its own thread: the process ends when the last thread has ended.
//
// Its pq_* are the textbook queue's (pcomm/textbook_queue.cpp); the fast one is pcomm/fast_queue.cpp.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include "demo_support.h"
#include "pcomm.h"

namespace {

constexpr std::int32_t queue_capacity = 10;
constexpr int writer_count = 5;
constexpr int values_per_writer = 10;
constexpr int values_to_read = writer_count * values_per_writer;
constexpr int worker_count = writer_count + 1;

pqueue *queue;
sem_t all_completed;

void *reader(void *) {
    std::int32_t sum = 0;
    std::puts("READER thread created");
    for (int taken = 0; taken < values_to_read; ++taken) {
        const std::int32_t value = pq_get(queue);
        std::printf("Read %d from the queue\n", value);
        sum += value;
    }
    std::printf("Final sum of numbers read from the queue is %d\n", sum);
    sem_post(&all_completed);
    pthread_exit(nullptr);
}

void *writer(void *arg) {
    const int index = arg_index(arg);
    std::printf("Writer thread %d created\n", index);
    for (int step = 0; step < values_per_writer; ++step) {
        pq_put(queue, index * values_per_writer + step);
        sleep(1);
    }
    std::printf("Writer thread %d exiting\n", index);
    sem_post(&all_completed);
    pthread_exit(nullptr);
}

} // namespace

int main() {
    queue = pq_create(queue_capacity);
    if (queue == nullptr) {
        fail("pq_create", errno);
    }
    if (sem_init(&all_completed, 1, 0) != 0) {
        fail("sem_init", errno);
    }
    pthread_t reader_thread;
    check("pthread_create", pthread_create(&reader_thread, nullptr, reader, nullptr));
    pthread_t writer_thread[writer_count];
    for (int i = 0; i < writer_count; ++i) {
        check("pthread_create", pthread_create(&writer_thread[i], nullptr, writer, index_arg(i)));
    }
    for (int i = 0; i < worker_count; ++i) {
        while (sem_wait(&all_completed) != 0) {
            // interrupted by a signal: the post is still to come
        }
    }
    pq_destroy(queue);
    // Every worker has printed its last line before posting, so the output is complete here.
    if (flush_output() != 0) {
        std::exit(1);
    }
    pthread_exit(nullptr);
}

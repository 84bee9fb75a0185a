/* The C consumer: the same as app.cpp, in C11 with POSIX threads, ending with pq_close. Main first
 * tries a timed get on the empty queue, which must time out. A producer then puts 7, 14 and 21
 * through a queue of one slot, so that it waits for main to get each, and closes the queue; main
 * gets with a deadline until the queue says it is closed, and prints the sum. */
#define _POSIX_C_SOURCE 200809L

#include <pcomm.h>

#include <pthread.h>
#include <stdio.h>
#include <time.h>

static void *produce(void *queue) {
    for (int32_t i = 1; i <= 3; ++i) {
        pq_put((pqueue *)queue, 7 * i);
    }
    pq_close((pqueue *)queue);
    return NULL;
}

/* Now plus `seconds` and `nanoseconds`, on CLOCK_MONOTONIC. */
static struct timespec after(time_t seconds, long nanoseconds) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += seconds + (t.tv_nsec + nanoseconds) / 1000000000L;
    t.tv_nsec = (t.tv_nsec + nanoseconds) % 1000000000L;
    return t;
}

int main(void) {
    pqueue *queue = pq_create(1);
    if (queue == NULL) {
        perror("pq_create");
        return 1;
    }
    int32_t value = 0;
    const struct timespec soon = after(0, 1000000L);
    if (pq_get_until(queue, &value, &soon) != PQ_TIMED_OUT) {
        fputs("a timed get on an empty queue did not time out\n", stderr);
        return 1;
    }
    pthread_t producer;
    if (pthread_create(&producer, NULL, produce, queue) != 0) {
        fputs("pthread_create failed\n", stderr);
        return 1;
    }
    int32_t sum = 0;
    pq_status status;
    do {
        const struct timespec deadline = after(30, 0);
        status = pq_get_until(queue, &value, &deadline);
        if (status == PQ_OK) {
            sum += value;
        }
    } while (status == PQ_OK);
    pthread_join(producer, NULL);
    pq_destroy(queue);
    if (status != PQ_CLOSED) {
        fprintf(stderr, "pq_get_until returned %d, expected PQ_CLOSED (%d)\n", (int)status, (int)PQ_CLOSED);
        return 1;
    }
    printf("sum %d\n", (int)sum);
    return 0;
}

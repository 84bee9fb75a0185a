/* A producer hands five values to a consumer, pausing before the fourth, then closes the queue.
 * The consumer waits for each value at most 100 ms, says so when none comes in time, and stops
 * when the queue says it is closed and drained: no value is set aside to mean "stop". The same in
 * C++ is shutdown.cpp. */
#define _POSIX_C_SOURCE 200809L

#include <pcomm.h>

#include <pthread.h>
#include <stdio.h>
#include <time.h>

static void *produce(void *queue) {
    for (int32_t i = 1; i <= 5; ++i) {
        if (i == 4) {
            const struct timespec pause = {0, 250000000L};
            nanosleep(&pause, NULL);
        }
        pq_put(queue, i * 10);
    }
    pq_close(queue);
    return NULL;
}

/* 100 ms from now, on CLOCK_MONOTONIC. */
static struct timespec in_100_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_nsec += 100000000L;
    t.tv_sec += t.tv_nsec / 1000000000L;
    t.tv_nsec %= 1000000000L;
    return t;
}

int main(void) {
    pqueue *queue = pq_create(2);
    if (queue == NULL) {
        perror("pq_create");
        return 1;
    }
    pthread_t producer;
    if (pthread_create(&producer, NULL, produce, queue) != 0) {
        fputs("pthread_create failed\n", stderr);
        return 1;
    }
    int values = 0;
    for (;;) {
        const struct timespec deadline = in_100_ms();
        int32_t value;
        const pq_status status = pq_get_until(queue, &value, &deadline);
        if (status == PQ_OK) {
            printf("got %d\n", (int)value);
            ++values;
        } else if (status == PQ_TIMED_OUT) {
            puts("nothing within 100 ms");
        } else {
            break; /* PQ_CLOSED */
        }
    }
    pthread_join(producer, NULL);
    pq_destroy(queue);
    printf("closed after %d values\n", values);
    return 0;
}

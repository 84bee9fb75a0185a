/* The C consumer: the same as app.cpp, in C11 with POSIX threads. A producer puts 7, 14 and 21
 * through a queue of one slot, so that it waits for main to get each; main prints their sum. */
#define _POSIX_C_SOURCE 200809L

#include <pcomm.h>

#include <pthread.h>
#include <stdio.h>

static void *produce(void *queue) {
    for (int32_t i = 1; i <= 3; ++i) {
        pq_put((pqueue *)queue, 7 * i);
    }
    return NULL;
}

int main(void) {
    pqueue *queue = pq_create(1);
    if (queue == NULL) {
        perror("pq_create");
        return 1;
    }
    pthread_t producer;
    if (pthread_create(&producer, NULL, produce, queue) != 0) {
        fputs("pthread_create failed\n", stderr);
        return 1;
    }
    int32_t sum = 0;
    for (int i = 0; i < 3; ++i) {
        sum += pq_get(queue);
    }
    pthread_join(producer, NULL);
    pq_destroy(queue);
    printf("sum %d\n", (int)sum);
    return 0;
}

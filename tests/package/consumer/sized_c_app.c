/* The C consumer of the sized queue: a producer thread sends three readings of 64 bytes each (a
 * number and a name) through a queue of one slot (pq_create_sized), then closes it; main gets them
 * with pq_get_value until the queue says it is closed, checks every name, and prints the numbers'
 * sum. */
#define _POSIX_C_SOURCE 200809L

#include <pcomm.h>

#include <pthread.h>
#include <stdio.h>
#include <string.h>

struct reading {
    int32_t number;
    char name[60];
};

static void *produce(void *queue) {
    for (int32_t i = 1; i <= 3; ++i) {
        struct reading reading = {7 * i, {0}};
        snprintf(reading.name, sizeof reading.name, "reading %d", (int)i);
        if (pq_put_value((pqueue *)queue, &reading) != PQ_OK) {
            fputs("a put on an open queue failed\n", stderr);
        }
    }
    pq_close((pqueue *)queue);
    return NULL;
}

int main(void) {
    pqueue *queue = pq_create_sized(1, sizeof(struct reading));
    if (queue == NULL) {
        perror("pq_create_sized");
        return 1;
    }
    if (pq_value_size(queue) != sizeof(struct reading)) {
        fputs("pq_value_size is not the size the queue was made with\n", stderr);
        return 1;
    }
    pthread_t producer;
    if (pthread_create(&producer, NULL, produce, queue) != 0) {
        fputs("pthread_create failed\n", stderr);
        return 1;
    }
    int32_t sum = 0;
    int count = 0;
    struct reading reading;
    while (pq_get_value(queue, &reading) == PQ_OK) {
        char expected[60];
        snprintf(expected, sizeof expected, "reading %d", ++count);
        if (strcmp(reading.name, expected) != 0) {
            fprintf(stderr, "got '%s', expected '%s'\n", reading.name, expected);
            return 1;
        }
        sum += reading.number;
    }
    pthread_join(producer, NULL);
    pq_destroy(queue);
    printf("sum %d\n", (int)sum);
    return 0;
}

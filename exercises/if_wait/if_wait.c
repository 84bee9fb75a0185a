// if_wait: a producer hands the items 1 and 2, one at a time, through a box that holds one item, to
// two consumers that take one item each. The producer waits on a condition while the box is full,
// a consumer while it is empty. Each consumer prints what it took, and main the total taken: every
// run should take both items, a total of 3.
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { items = 2, consumers = 2 };

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t filled = PTHREAD_COND_INITIALIZER;  // the box has been filled
static pthread_cond_t emptied = PTHREAD_COND_INITIALIZER; // the box has been emptied
static int box;                                           // 0 when empty; guarded by lock
static int taken[consumers];                              // guarded by lock

static void check(int error, const char *call) {
    if (error != 0) {
        fprintf(stderr, "if_wait: %s failed: %s\n", call, strerror(error));
        exit(1);
    }
}

static void *producer(void *arg) {
    (void)arg;
    for (int item = 1; item <= items; ++item) {
        check(pthread_mutex_lock(&lock), "pthread_mutex_lock");
        if (box != 0) {
            check(pthread_cond_wait(&emptied, &lock), "pthread_cond_wait");
        }
        box = item;
        printf("producer: put %d\n", item);
        check(pthread_cond_signal(&filled), "pthread_cond_signal");
        check(pthread_mutex_unlock(&lock), "pthread_mutex_unlock");
    }
    return NULL;
}

static void *consumer(void *arg) {
    const int number = (int)(intptr_t)arg;
    check(pthread_mutex_lock(&lock), "pthread_mutex_lock");
    if (box == 0) {
        check(pthread_cond_wait(&filled, &lock), "pthread_cond_wait");
    }
    taken[number] = box;
    box = 0;
    printf("consumer %d: took %d\n", number, taken[number]);
    check(pthread_cond_signal(&emptied), "pthread_cond_signal");
    check(pthread_mutex_unlock(&lock), "pthread_mutex_unlock");
    return NULL;
}

int main(void) {
    // Each line is written when it is printed, so a run cut short still shows what it printed.
    setvbuf(stdout, NULL, _IOLBF, 0);
    pthread_t consuming[consumers], producing;
    for (int i = 0; i < consumers; ++i) {
        check(pthread_create(&consuming[i], NULL, consumer, (void *)(intptr_t)i), "pthread_create");
    }
    check(pthread_create(&producing, NULL, producer, NULL), "pthread_create");
    for (int i = 0; i < consumers; ++i) {
        check(pthread_join(consuming[i], NULL), "pthread_join");
    }
    check(pthread_join(producing, NULL), "pthread_join");
    int total = 0;
    for (int i = 0; i < consumers; ++i) {
        total += taken[i];
    }
    printf("total taken: %d\n", total);
    return 0;
}

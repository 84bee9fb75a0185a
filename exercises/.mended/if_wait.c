// if_wait, mended: each wait is in a loop that tests its condition again after every wake-up. A
// wake-up says only that the box may have changed, not that it is as the waiter wants: between the
// producer's signal and the woken consumer getting the mutex back, the other consumer can take the
// item, and a wait may also end with no signal at all. The loop waits again until the box really
// holds an item (or, for the producer, is really empty).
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
        while (box != 0) {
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
    while (box == 0) {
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

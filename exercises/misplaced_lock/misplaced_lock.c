// misplaced_lock: two adders each add 1 to a shared counter, twice, so the final count should be 4.
// Each adder says what it saw and what it makes of it, under a mutex so that the lines never mix;
// main reports the count once both adders have ended.
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { adders = 2, rounds = 2 };

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
// Atomic, so that each load and each store is whole and no two threads race on the memory itself.
static atomic_int counter;

static void check(int error, const char *call) {
    if (error != 0) {
        fprintf(stderr, "misplaced_lock: %s failed: %s\n", call, strerror(error));
        exit(1);
    }
}

static void *adder(void *arg) {
    const int number = (int)(intptr_t)arg;
    for (int round = 0; round < rounds; ++round) {
        const int seen = atomic_load(&counter);
        check(pthread_mutex_lock(&lock), "pthread_mutex_lock");
        printf("adder %d: counter is %d, making it %d\n", number, seen, seen + 1);
        check(pthread_mutex_unlock(&lock), "pthread_mutex_unlock");
        atomic_store(&counter, seen + 1);
    }
    return NULL;
}

int main(void) {
    // Each line is written when it is printed, so a run cut short still shows what it printed.
    setvbuf(stdout, NULL, _IOLBF, 0);
    pthread_t threads[adders];
    for (int i = 0; i < adders; ++i) {
        check(pthread_create(&threads[i], NULL, adder, (void *)(intptr_t)i), "pthread_create");
    }
    for (int i = 0; i < adders; ++i) {
        check(pthread_join(threads[i], NULL), "pthread_join");
    }
    printf("final counter: %d\n", atomic_load(&counter));
    return 0;
}

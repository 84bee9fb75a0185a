// two_locks: the classic deadlock, to see under timeline. Two threads take the same two mutexes in
// opposite orders: worker 0 takes lock_a, then lock_b; worker 1 takes lock_b, then lock_a. Each
// waits at a barrier once it has its first, so that both always get that far; each then waits for
// the mutex that the other holds, and neither ever gets it. The program never ends by itself:
//
//   build/bin/timeline --timeout 1 --text build/bin/two_locks
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static pthread_mutex_t lock_a = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t lock_b = PTHREAD_MUTEX_INITIALIZER;
static pthread_barrier_t both_hold;

static void check(int error, const char *call) {
    if (error != 0) {
        fprintf(stderr, "two_locks: %s failed: %s\n", call, strerror(error));
        exit(1);
    }
}

static void *worker(void *arg) {
    const int number = (int)(intptr_t)arg;
    pthread_mutex_t *first = number == 0 ? &lock_a : &lock_b;
    pthread_mutex_t *second = number == 0 ? &lock_b : &lock_a;
    check(pthread_mutex_lock(first), "pthread_mutex_lock");
    // Said at once: the process is killed while its threads wait, before any buffer is flushed.
    printf("worker %d holds %s, wants %s\n", number, number == 0 ? "lock_a" : "lock_b",
           number == 0 ? "lock_b" : "lock_a");
    fflush(stdout);
    const int waited = pthread_barrier_wait(&both_hold);
    if (waited != PTHREAD_BARRIER_SERIAL_THREAD) {
        check(waited, "pthread_barrier_wait");
    }
    check(pthread_mutex_lock(second), "pthread_mutex_lock");
    printf("worker %d holds both\n", number); // never reached
    check(pthread_mutex_unlock(second), "pthread_mutex_unlock");
    check(pthread_mutex_unlock(first), "pthread_mutex_unlock");
    return NULL;
}

int main(void) {
    check(pthread_barrier_init(&both_hold, NULL, 2), "pthread_barrier_init");
    pthread_t threads[2];
    for (int i = 0; i < 2; ++i) {
        check(pthread_create(&threads[i], NULL, worker, (void *)(intptr_t)i), "pthread_create");
    }
    for (int i = 0; i < 2; ++i) {
        check(pthread_join(threads[i], NULL), "pthread_join");
    }
    return 0;
}

// missing_semaphore: a producer passes the numbers 1 to 3, in order, to a consumer through a ring of
// two slots. A semaphore counts the slots that hold a number not yet taken: the consumer waits on
// it before each take, and the producer posts it after each put. A mutex keeps each slot's write
// and read whole. Every run should deliver 1 2 3, each once, in order.
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { slots = 2, items = 3 };

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int ring[slots];   // guarded by lock
static sem_t filled;      // the slots that hold a number not yet taken
static int taken[items];  // the consumer's alone until main joins it

static void check(int error, const char *call) {
    if (error != 0) {
        fprintf(stderr, "missing_semaphore: %s failed: %s\n", call, strerror(error));
        exit(1);
    }
}

// The sem_* calls report their error in errno.
static void check_sem(int result, const char *call) {
    check(result == 0 ? 0 : errno, call);
}

// A wait that a signal's handler cut short (EINTR) is waited again.
static void wait_for(sem_t *semaphore) {
    while (sem_wait(semaphore) != 0) {
        if (errno != EINTR) {
            check(errno, "sem_wait");
        }
    }
}

static void *producer(void *arg) {
    (void)arg;
    for (int i = 0; i < items; ++i) {
        const int slot = i % slots;
        check(pthread_mutex_lock(&lock), "pthread_mutex_lock");
        ring[slot] = i + 1;
        printf("producer: put %d in slot %d\n", i + 1, slot);
        check(pthread_mutex_unlock(&lock), "pthread_mutex_unlock");
        check_sem(sem_post(&filled), "sem_post");
    }
    return NULL;
}

static void *consumer(void *arg) {
    (void)arg;
    for (int i = 0; i < items; ++i) {
        const int slot = i % slots;
        wait_for(&filled);
        check(pthread_mutex_lock(&lock), "pthread_mutex_lock");
        taken[i] = ring[slot];
        printf("consumer: took %d from slot %d\n", taken[i], slot);
        check(pthread_mutex_unlock(&lock), "pthread_mutex_unlock");
    }
    return NULL;
}

int main(void) {
    // Each line is written when it is printed, so a run cut short still shows what it printed.
    setvbuf(stdout, NULL, _IOLBF, 0);
    check_sem(sem_init(&filled, 0, 0), "sem_init");
    pthread_t producing, consuming;
    check(pthread_create(&consuming, NULL, consumer, NULL), "pthread_create");
    check(pthread_create(&producing, NULL, producer, NULL), "pthread_create");
    check(pthread_join(producing, NULL), "pthread_join");
    check(pthread_join(consuming, NULL), "pthread_join");
    char line[8 * items] = "";
    for (int i = 0; i < items; ++i) {
        snprintf(line + strlen(line), sizeof line - strlen(line), " %d", taken[i]);
    }
    printf("consumer got:%s\n", line);
    return 0;
}

// starved_writer, mended: a reader that arrives while the writer waits now waits too, as it waits
// while the writer is inside. Before, a reader tested only for a writer inside, so readers could go
// in one after another, each before the last had left, and the number of readers inside need never
// fall to 0: the writer waited for as long as readers kept coming. Now the readers inside when the
// writer came finish, no new one starts, and the writer goes next; the readers who waited go in
// when it leaves (end_write wakes them all).
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { readers = 2, reads = 2 };

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t turn = PTHREAD_COND_INITIALIZER; // a reader or the writer has left
static int reading;          // readers inside; guarded by lock
static int writing;          // 1 while the writer is inside; guarded by lock
static int writers_waiting;  // guarded by lock
static int went_ahead;       // reads begun while the writer waited; guarded by lock
static int version = 1;      // the document: read by readers inside, written by the writer inside

static void check(int error, const char *call) {
    if (error != 0) {
        fprintf(stderr, "starved_writer: %s failed: %s\n", call, strerror(error));
        exit(1);
    }
}

static void begin_read(void) {
    check(pthread_mutex_lock(&lock), "pthread_mutex_lock");
    while (writing || writers_waiting > 0) {
        check(pthread_cond_wait(&turn, &lock), "pthread_cond_wait");
    }
    if (writers_waiting > 0) {
        went_ahead += 1;
    }
    reading += 1;
    check(pthread_mutex_unlock(&lock), "pthread_mutex_unlock");
}

static void end_read(void) {
    check(pthread_mutex_lock(&lock), "pthread_mutex_lock");
    reading -= 1;
    if (reading == 0) {
        check(pthread_cond_broadcast(&turn), "pthread_cond_broadcast");
    }
    check(pthread_mutex_unlock(&lock), "pthread_mutex_unlock");
}

static void begin_write(void) {
    check(pthread_mutex_lock(&lock), "pthread_mutex_lock");
    writers_waiting += 1;
    while (reading > 0 || writing) {
        check(pthread_cond_wait(&turn, &lock), "pthread_cond_wait");
    }
    writers_waiting -= 1;
    writing = 1;
    check(pthread_mutex_unlock(&lock), "pthread_mutex_unlock");
}

static void end_write(void) {
    check(pthread_mutex_lock(&lock), "pthread_mutex_lock");
    writing = 0;
    check(pthread_cond_broadcast(&turn), "pthread_cond_broadcast");
    check(pthread_mutex_unlock(&lock), "pthread_mutex_unlock");
}

static void *reader(void *arg) {
    const int number = (int)(intptr_t)arg;
    for (int i = 0; i < reads; ++i) {
        begin_read();
        printf("reader %d: read version %d\n", number, version);
        end_read();
    }
    return NULL;
}

static void *writer(void *arg) {
    (void)arg;
    begin_write();
    version += 1;
    printf("writer: wrote version %d\n", version);
    end_write();
    return NULL;
}

int main(void) {
    // Each line is written when it is printed, so a run cut short still shows what it printed.
    setvbuf(stdout, NULL, _IOLBF, 0);
    pthread_t threads[readers + 1];
    for (int i = 0; i < readers; ++i) {
        check(pthread_create(&threads[i], NULL, reader, (void *)(intptr_t)i), "pthread_create");
    }
    check(pthread_create(&threads[readers], NULL, writer, NULL), "pthread_create");
    for (int i = 0; i <= readers; ++i) {
        check(pthread_join(threads[i], NULL), "pthread_join");
    }
    printf("reads that went ahead of the waiting writer: %d\n", went_ahead);
    return 0;
}

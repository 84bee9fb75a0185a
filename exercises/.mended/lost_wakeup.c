// lost_wakeup, mended: the waiter waits for the message, not for the signal. A condition variable
// remembers nothing: a signal sent while no thread waits wakes no one, so a waiter that came to its
// wait after the sender had signalled waited for ever. Now the sender records that it has sent, and
// the waiter waits only while nothing has been sent, testing again after every wake-up (a wait may
// also end with no signal at all).
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t arrived = PTHREAD_COND_INITIALIZER;
static int message; // guarded by lock
static int sent;    // guarded by lock

static void check(int error, const char *call) {
    if (error != 0) {
        fprintf(stderr, "lost_wakeup: %s failed: %s\n", call, strerror(error));
        exit(1);
    }
}

static void *waiter(void *arg) {
    (void)arg;
    printf("waiter: ready for the message\n");
    check(pthread_mutex_lock(&lock), "pthread_mutex_lock");
    while (!sent) {
        check(pthread_cond_wait(&arrived, &lock), "pthread_cond_wait");
    }
    printf("waiter: got %d\n", message);
    check(pthread_mutex_unlock(&lock), "pthread_mutex_unlock");
    return NULL;
}

static void *sender(void *arg) {
    (void)arg;
    check(pthread_mutex_lock(&lock), "pthread_mutex_lock");
    message = 42;
    sent = 1;
    check(pthread_cond_signal(&arrived), "pthread_cond_signal");
    printf("sender: sent %d\n", message);
    check(pthread_mutex_unlock(&lock), "pthread_mutex_unlock");
    return NULL;
}

int main(void) {
    // Each line is written when it is printed, so a run cut short still shows what it printed.
    setvbuf(stdout, NULL, _IOLBF, 0);
    pthread_t waiting, sending;
    check(pthread_create(&waiting, NULL, waiter, NULL), "pthread_create");
    check(pthread_create(&sending, NULL, sender, NULL), "pthread_create");
    check(pthread_join(waiting, NULL), "pthread_join");
    check(pthread_join(sending, NULL), "pthread_join");
    return 0;
}

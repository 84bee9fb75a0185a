// lock_order: two clerks move money between two accounts, a and b, each with its own mutex. Clerk 0
// moves 10 from a to b, clerk 1 moves 20 from b to a; a transfer holds both accounts' mutexes, so
// that no one sees the money in neither account or in both. Both accounts start with 100, so every
// run should end with a at 110 and b at 90.
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { clerks = 2 };

struct account {
    pthread_mutex_t lock;
    const char *name;
    int balance; // guarded by lock
};

static struct account a = {PTHREAD_MUTEX_INITIALIZER, "a", 100};
static struct account b = {PTHREAD_MUTEX_INITIALIZER, "b", 100};

static void check(int error, const char *call) {
    if (error != 0) {
        fprintf(stderr, "lock_order: %s failed: %s\n", call, strerror(error));
        exit(1);
    }
}

static void transfer(struct account *from, struct account *to, int amount) {
    check(pthread_mutex_lock(&from->lock), "pthread_mutex_lock");
    check(pthread_mutex_lock(&to->lock), "pthread_mutex_lock");
    from->balance -= amount;
    to->balance += amount;
    printf("moved %d from %s to %s\n", amount, from->name, to->name);
    check(pthread_mutex_unlock(&to->lock), "pthread_mutex_unlock");
    check(pthread_mutex_unlock(&from->lock), "pthread_mutex_unlock");
}

static void *clerk(void *arg) {
    if ((int)(intptr_t)arg == 0) {
        transfer(&a, &b, 10);
    } else {
        transfer(&b, &a, 20);
    }
    return NULL;
}

int main(void) {
    // Each line is written when it is printed, so a run cut short still shows what it printed.
    setvbuf(stdout, NULL, _IOLBF, 0);
    pthread_t threads[clerks];
    for (int i = 0; i < clerks; ++i) {
        check(pthread_create(&threads[i], NULL, clerk, (void *)(intptr_t)i), "pthread_create");
    }
    for (int i = 0; i < clerks; ++i) {
        check(pthread_join(threads[i], NULL), "pthread_join");
    }
    printf("balances: a=%d b=%d\n", a.balance, b.balance);
    return 0;
}

// lock_order, mended: every transfer takes the two mutexes in one order, the accounts' rank, whichever
// way the money goes. Taken in opposite orders, clerk 0 could hold a and wait for b while clerk 1
// held b and waited for a, and neither would ever go on. With one order for all, whoever holds the
// first mutex of the order is never waiting for a thread that holds the second.
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { clerks = 2 };

struct account {
    pthread_mutex_t lock;
    const char *name;
    int rank;    // mutexes are taken in rising rank
    int balance; // guarded by lock
};

static struct account a = {PTHREAD_MUTEX_INITIALIZER, "a", 0, 100};
static struct account b = {PTHREAD_MUTEX_INITIALIZER, "b", 1, 100};

static void check(int error, const char *call) {
    if (error != 0) {
        fprintf(stderr, "lock_order: %s failed: %s\n", call, strerror(error));
        exit(1);
    }
}

static void transfer(struct account *from, struct account *to, int amount) {
    struct account *first = from->rank < to->rank ? from : to;
    struct account *second = first == from ? to : from;
    check(pthread_mutex_lock(&first->lock), "pthread_mutex_lock");
    check(pthread_mutex_lock(&second->lock), "pthread_mutex_lock");
    from->balance -= amount;
    to->balance += amount;
    printf("moved %d from %s to %s\n", amount, from->name, to->name);
    check(pthread_mutex_unlock(&second->lock), "pthread_mutex_unlock");
    check(pthread_mutex_unlock(&first->lock), "pthread_mutex_unlock");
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

// check_then_act: one seat is left and two customers try to book it. Each looks for a free seat,
// and if it sees one, books it; all the seat's data is read and written under one mutex. Exactly
// one customer should get the seat: main reports the bookings and the seats left, 1 and 0.
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { customers = 2 };

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int seats_left = 1; // guarded by lock
static int bookings;       // guarded by lock

static void check(int error, const char *call) {
    if (error != 0) {
        fprintf(stderr, "check_then_act: %s failed: %s\n", call, strerror(error));
        exit(1);
    }
}

static void *customer(void *arg) {
    const int number = (int)(intptr_t)arg;
    check(pthread_mutex_lock(&lock), "pthread_mutex_lock");
    const int seat_free = seats_left > 0;
    check(pthread_mutex_unlock(&lock), "pthread_mutex_unlock");
    if (!seat_free) {
        printf("customer %d: sold out\n", number);
        return NULL;
    }
    printf("customer %d: a seat is free, booking it\n", number);
    check(pthread_mutex_lock(&lock), "pthread_mutex_lock");
    seats_left -= 1;
    bookings += 1;
    check(pthread_mutex_unlock(&lock), "pthread_mutex_unlock");
    printf("customer %d: booked\n", number);
    return NULL;
}

int main(void) {
    // Each line is written when it is printed, so a run cut short still shows what it printed.
    setvbuf(stdout, NULL, _IOLBF, 0);
    pthread_t threads[customers];
    for (int i = 0; i < customers; ++i) {
        check(pthread_create(&threads[i], NULL, customer, (void *)(intptr_t)i), "pthread_create");
    }
    for (int i = 0; i < customers; ++i) {
        check(pthread_join(threads[i], NULL), "pthread_join");
    }
    printf("bookings: %d, seats left: %d\n", bookings, seats_left);
    return 0;
}

// early_return: main starts three workers; each does its part of a job and prints one line to say
// so. Every run should print all three workers' lines, in any order, and end with status 0.
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { workers = 3 };

static void check(int error, const char *call) {
    if (error != 0) {
        fprintf(stderr, "early_return: %s failed: %s\n", call, strerror(error));
        exit(1);
    }
}

static void *worker(void *arg) {
    const int number = (int)(intptr_t)arg;
    printf("worker %d: did part %d of the job\n", number, number + 1);
    return NULL;
}

int main(void) {
    // Each line is written when it is printed, so a run cut short still shows what it printed.
    setvbuf(stdout, NULL, _IOLBF, 0);
    pthread_t threads[workers];
    for (int i = 0; i < workers; ++i) {
        check(pthread_create(&threads[i], NULL, worker, (void *)(intptr_t)i), "pthread_create");
    }
    printf("main: started %d workers\n", workers);
    return 0;
}

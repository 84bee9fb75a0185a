// early_return, mended: main joins every worker before it returns. Returning from main ends the
// process, and with it every thread that has not yet run or printed; a join waits for its thread to
// end, so after the three joins all three lines have been printed.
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
    for (int i = 0; i < workers; ++i) {
        check(pthread_join(threads[i], NULL), "pthread_join");
    }
    return 0;
}

// Small threaded programs for timeline's tests, one per mode, chosen by the first argument:
//
//   condvar      a consumer takes five items from a one-slot box that a producer fills, both
//                waiting on one condition variable under one mutex; main joins both
//   output       writes lines to standard output through every kind of call, one line to
//                standard error, and pauses between two lines
//   end HOW      ends the process while a thread waits: HOW is return, exit, _exit,
//                pthread_exit, kill (SIGKILL) or term (SIGTERM)
//   many N       N semaphore posts on main, nothing else
//   pingpong N   main and `bouncer` bounce N round trips over the semaphores `ping` and `pong`:
//                main posts `ping` and waits on `pong`, the bouncer waits on `ping` and posts
//                `pong`; 2N sem_waits and 2N sem_posts in all; main joins it
//   crowd N      eight workers each take the static mutex `crowd_lock` N times, and under it write
//                a line every 100th time; main joins them
//   contend      main takes the static mutex `lock`, then two mutexes on the heap, and holds the
//                second until a contender thread waits for it; then posts and takes a semaphore on
//                its stack
//   environment  prints what it sees of the variables timeline uses, then forks a child that
//                starts a thread and pauses, and waits for it
//   deadlock     worker 0 takes mutex_a, worker 1 mutex_b; then each waits for the other's, for
//                ever; main waits to join worker 0
//   wake         three sleepers wait on the condition `bell`; main signals it once, waits on
//                `answered` until one of them has woken, then broadcasts to the other two
//   deaf         ignores SIGTERM and waits on `changed`, which nobody signals
//   chain        main joins chained 0, which started and joins chained 1, which started and
//                joins chained 2, which pauses briefly
//   joins        joiner 0 and joiner 1 each join the other, for ever; main waits to join joiner 0
//   handover     main locks hand over hand: takes hand_a, then hand_b, gives up hand_a, takes
//                hand_c, gives up hand_b, then hand_c, pausing briefly at each step
//   rwlock       main holds the read-write lock `table_lock` to write until two readers wait for
//                it, then 20 ms more; the readers hold it together until a writer waits for them
//   barrier      two runners wait at the barrier `start_line` until main arrives last; then each
//                takes the spin lock `tally_lock` to count itself
//   latch        main waits on the std::latch `all_ready` until two workers have counted down
//   timed        main makes a timed wait on each of a mutex, a read-write lock, a condition
//                variable and a semaphore that times out, then one of each that a holder thread
//                ends by giving up the lock, signalling or posting
//   setname      one thread names itself `parser`; main names another `renderer`
//   child        main waits with waitpid for one child process, then with wait for another,
//                printing each child's pid
//   stuck        main holds `stuck_lock` to write while a reader waits for it, a runner waits at
//                `never_full`, which no one else reaches, and main waits on the std::latch
//                `never_done`, for ever
//   offcpu       `blocked` reads from a pipe, a call that the recorder does not note; once main
//                has seen it asleep there, `spinner` spins until it has had 300 ms of CPU time,
//                then writes the byte that ends the read; main joins both
//   crash        the thread `crasher` writes through a null pointer, and the process dies of
//                SIGSEGV while main waits to join it
//   fork         main forks a child, which posts a semaphore, writes a line and ends; main waits
//                for it, then prints "forked PID"
//
// Every wait that a test expects to see is made certain by a handshake, never by timing.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <latch>
#include <pthread.h>
#include <semaphore.h>
#include <string>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void check(const char *call, int error) {
    if (error != 0) {
        std::fprintf(stderr, "timeline_fixture: %s failed: %s\n", call, std::strerror(error));
        std::exit(1);
    }
}

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t changed = PTHREAD_COND_INITIALIZER;

// --- condvar

constexpr int items = 5;
int box;
bool full;
bool consumer_waiting; // set under `lock` just before the consumer waits for an item

void *consumer(void *) {
    for (int i = 0; i < items; ++i) {
        pthread_mutex_lock(&lock);
        while (!full) {
            consumer_waiting = true;
            pthread_cond_broadcast(&changed);
            pthread_cond_wait(&changed, &lock);
        }
        consumer_waiting = false;
        const int item = box;
        full = false;
        pthread_cond_broadcast(&changed);
        pthread_mutex_unlock(&lock);
        std::printf("took %d\n", item);
    }
    return nullptr;
}

void *producer(void *) {
    for (int i = 1; i <= items; ++i) {
        pthread_mutex_lock(&lock);
        // Only once the consumer waits: it holds `lock` until its wait releases it, so every item
        // is put while the consumer is inside pthread_cond_wait.
        while (full || !consumer_waiting) {
            pthread_cond_wait(&changed, &lock);
        }
        box = i;
        full = true;
        pthread_cond_broadcast(&changed);
        pthread_mutex_unlock(&lock);
        std::printf("put %d\n", i);
    }
    return nullptr;
}

int run_condvar() {
    pthread_t threads[2];
    check("pthread_create", pthread_create(&threads[0], nullptr, consumer, nullptr));
    check("pthread_create", pthread_create(&threads[1], nullptr, producer, nullptr));
    for (auto thread : threads) {
        check("pthread_join", pthread_join(thread, nullptr));
    }
    return 0;
}

// --- output

int run_output() {
    std::printf("printf %d\n", 1);
    std::puts("puts");
    std::fputs("fputs\n", stdout);
    std::fprintf(stdout, "fprintf %s\n", "two");
    std::fwrite("fwrite\n", 1, 7, stdout);
    for (const char c : std::string("putchar\n")) {
        std::putchar(c);
    }
    std::putc('p', stdout);
    std::fputc('c', stdout);
    std::putc('\n', stdout);
    std::printf("two ");
    std::printf("calls\n");
    std::printf("first of two\nsecond of two\n");
    std::cout << "cout " << 42 << std::endl;
    std::fflush(stdout); // the next two go straight to the file descriptor
    [[maybe_unused]] const auto written = write(STDOUT_FILENO, "write\n", 6);
    dprintf(STDOUT_FILENO, "dprintf %d\n", 3);
    std::fprintf(stderr, "to standard error\n");
    std::printf("before the pause\n");
    usleep(100'000);
    std::printf("after the pause\n");
    return 0;
}

// --- end

enum class How { return_from_main, exit, underscore_exit, pthread_exit, kill, term };

How parse_how(const std::string &how) {
    if (how == "return") return How::return_from_main;
    if (how == "exit") return How::exit;
    if (how == "_exit") return How::underscore_exit;
    if (how == "pthread_exit") return How::pthread_exit;
    if (how == "kill") return How::kill;
    if (how == "term") return How::term;
    std::fprintf(stderr, "timeline_fixture: unknown ending %s\n", how.c_str());
    std::exit(2);
}

How how;
bool main_waiting;  // main is inside its condition wait (set under `lock`)
bool waiter_waiting;
pthread_t main_thread;

// Takes the lock, which main holds until its condition wait releases it, and ends the process
// from here while main waits.
void *ender(void *) {
    pthread_mutex_lock(&lock);
    if (!main_waiting) {
        std::fprintf(stderr, "timeline_fixture: main is not waiting\n");
        std::abort();
    }
    std::printf("ending the process\n");
    switch (how) {
    case How::exit: std::exit(4);
    case How::underscore_exit: _exit(5);
    case How::kill: raise(SIGKILL); break;
    case How::term: raise(SIGTERM); break;
    default: break;
    }
    std::abort();
}

// Waits for ever, once main knows it waits.
void *waiter(void *) {
    pthread_mutex_lock(&lock);
    waiter_waiting = true;
    pthread_cond_broadcast(&changed);
    while (true) {
        pthread_cond_wait(&changed, &lock);
    }
}

// Outlives main, which ends its own thread only.
void *survivor(void *) {
#if !defined(__SANITIZE_THREAD__) // ThreadSanitizer's tests emulate main's pthread_exit: see test_interpose
    check("pthread_join", pthread_join(main_thread, nullptr)); // returns once main's thread has ended
#endif
    std::printf("the survivor ends\n");
    return nullptr;
}

int run_end(How chosen) {
    how = chosen;
    pthread_t thread;
    switch (how) {
    case How::return_from_main:
        check("pthread_create", pthread_create(&thread, nullptr, waiter, nullptr));
        pthread_mutex_lock(&lock);
        while (!waiter_waiting) {
            pthread_cond_wait(&changed, &lock);
        }
        pthread_mutex_unlock(&lock);
        std::printf("returning from main\n");
        return 3;
    case How::pthread_exit:
        main_thread = pthread_self();
        check("pthread_create", pthread_create(&thread, nullptr, survivor, nullptr));
        std::printf("main ends its thread\n");
        std::fflush(stdout);
        pthread_exit(nullptr);
    default:
        pthread_mutex_lock(&lock);
        check("pthread_create", pthread_create(&thread, nullptr, ender, nullptr));
        main_waiting = true;
        while (true) {
            pthread_cond_wait(&changed, &lock);
        }
    }
}

// --- many

int run_many(long count) {
    sem_t semaphore;
    if (sem_init(&semaphore, 0, 0) != 0) {
        check("sem_init", errno);
    }
    for (long i = 0; i < count; ++i) {
        sem_post(&semaphore);
    }
    return 0;
}

// --- pingpong

sem_t ping, pong;
long round_trips = 0;

void *bouncer(void *) {
    for (long i = 0; i < round_trips; ++i) {
        while (sem_wait(&ping) != 0) {
            check("sem_wait", errno == EINTR ? 0 : errno);
        }
        sem_post(&pong);
    }
    return nullptr;
}

int run_pingpong(long count) {
    round_trips = count;
    if (sem_init(&ping, 0, 0) != 0 || sem_init(&pong, 0, 0) != 0) {
        check("sem_init", errno);
    }
    pthread_t thread;
    check("pthread_create", pthread_create(&thread, nullptr, bouncer, nullptr));
    for (long i = 0; i < count; ++i) {
        sem_post(&ping);
        while (sem_wait(&pong) != 0) {
            check("sem_wait", errno == EINTR ? 0 : errno);
        }
    }
    check("pthread_join", pthread_join(thread, nullptr));
    return 0;
}

// --- crowd

pthread_mutex_t crowd_lock = PTHREAD_MUTEX_INITIALIZER;
long crowd_turns = 0;

void *crowd_worker(void *arg) {
    const long worker = reinterpret_cast<std::intptr_t>(arg);
    for (long i = 0; i < crowd_turns; ++i) {
        pthread_mutex_lock(&crowd_lock);
        if (i % 100 == 0) {
            std::printf("worker %ld: turn %ld\n", worker, i);
        }
        pthread_mutex_unlock(&crowd_lock);
    }
    return nullptr;
}

int run_crowd(long turns) {
    crowd_turns = turns;
    pthread_t threads[8];
    for (std::intptr_t i = 0; i < 8; ++i) {
        check("pthread_create", pthread_create(&threads[i], nullptr, crowd_worker, reinterpret_cast<void *>(i)));
    }
    for (pthread_t thread : threads) {
        check("pthread_join", pthread_join(thread, nullptr));
    }
    return 0;
}

// --- contend

pthread_mutex_t *heap_mutex[2];
std::atomic<pid_t> contender_tid;

void *contender(void *) {
    contender_tid = gettid();
    pthread_mutex_lock(heap_mutex[1]);
    pthread_mutex_unlock(heap_mutex[1]);
    return nullptr;
}

// Whether the thread (of this process, or the process `pid` when `process` is set) is asleep.
bool asleep(pid_t tid, bool process = false) {
    std::ifstream stat(process ? "/proc/" + std::to_string(tid) + "/stat"
                               : "/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')'); // the state follows the name, which may hold anything
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

// Returns once `ready` holds, checking every millisecond; ends the program after 30 s.
template <typename Ready> void await(const char *what, Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "timeline_fixture: %s never happened\n", what);
            std::exit(1);
        }
        usleep(1000);
    }
}

// Returns once the thread whose id `tid` will hold has gone to sleep in the wait it is about to
// make (a thread that records its id just before such a wait sleeps nowhere else).
void await_asleep(const std::atomic<pid_t> &tid, const char *what) {
    await(what, [&] { return tid != 0 && asleep(tid); });
}

int run_contend() {
    pthread_mutex_lock(&lock);
    pthread_mutex_unlock(&lock);
    for (auto &mutex : heap_mutex) {
        mutex = new pthread_mutex_t;
        check("pthread_mutex_init", pthread_mutex_init(mutex, nullptr));
        pthread_mutex_lock(mutex);
    }
    pthread_mutex_unlock(heap_mutex[0]);
    pthread_t thread;
    check("pthread_create", pthread_create(&thread, nullptr, contender, nullptr));
    await_asleep(contender_tid, "the contender's wait");
    pthread_mutex_unlock(heap_mutex[1]);
    check("pthread_join", pthread_join(thread, nullptr));
    sem_t semaphore;
    if (sem_init(&semaphore, 0, 0) != 0) {
        check("sem_init", errno);
    }
    sem_post(&semaphore);
    sem_wait(&semaphore);
    return 0;
}

// --- deadlock

pthread_mutex_t mutex_a = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t mutex_b = PTHREAD_MUTEX_INITIALIZER;
pthread_barrier_t both_hold;

void *worker(void *which) {
    const bool first = which == nullptr;
    pthread_mutex_lock(first ? &mutex_a : &mutex_b);
    pthread_barrier_wait(&both_hold);
    pthread_mutex_lock(first ? &mutex_b : &mutex_a);
    return nullptr;
}

int run_deadlock() {
    check("pthread_barrier_init", pthread_barrier_init(&both_hold, nullptr, 2));
    pthread_t threads[2];
    static int second;
    check("pthread_create", pthread_create(&threads[0], nullptr, worker, nullptr));
    check("pthread_create", pthread_create(&threads[1], nullptr, worker, &second));
    std::printf("pid %d\n", getpid());
    std::fflush(stdout);
    check("pthread_join", pthread_join(threads[0], nullptr));
    return 0;
}

// --- wake

constexpr int sleepers = 3;
pthread_mutex_t bell_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t bell = PTHREAD_COND_INITIALIZER;
pthread_cond_t answered = PTHREAD_COND_INITIALIZER;
int asleep_count; // sleepers inside their wait on `bell`: each counts itself under bell_lock first
int rings;        // wake-ups handed out and not yet taken
int woken;

void *sleeper(void *) {
    pthread_mutex_lock(&bell_lock);
    ++asleep_count;
    pthread_cond_broadcast(&answered);
    while (rings == 0) {
        pthread_cond_wait(&bell, &bell_lock);
    }
    --rings;
    ++woken;
    pthread_cond_signal(&answered);
    pthread_mutex_unlock(&bell_lock);
    return nullptr;
}

int run_wake() {
    pthread_t threads[sleepers];
    for (auto &thread : threads) {
        check("pthread_create", pthread_create(&thread, nullptr, sleeper, nullptr));
    }
    pthread_mutex_lock(&bell_lock);
    // A sleeper gives up bell_lock only by waiting on `bell`: once all have counted themselves
    // and main holds the lock, all three wait.
    while (asleep_count < sleepers) {
        pthread_cond_wait(&answered, &bell_lock);
    }
    rings = 1;
    pthread_cond_signal(&bell);
    while (woken < 1) {
        pthread_cond_wait(&answered, &bell_lock);
    }
    rings = sleepers - 1;
    pthread_cond_broadcast(&bell);
    pthread_mutex_unlock(&bell_lock);
    for (auto thread : threads) {
        check("pthread_join", pthread_join(thread, nullptr));
    }
    return 0;
}

// --- deaf

int run_deaf() {
    std::signal(SIGTERM, SIG_IGN);
    pthread_mutex_lock(&lock);
    for (;;) {
        pthread_cond_wait(&changed, &lock);
    }
}

// --- chain

constexpr long chain_length = 3;

void *chained(void *position) {
    const long next = reinterpret_cast<long>(position) + 1;
    if (next == chain_length) {
        usleep(20'000);
        return nullptr;
    }
    pthread_t thread;
    check("pthread_create", pthread_create(&thread, nullptr, chained, reinterpret_cast<void *>(next)));
    check("pthread_join", pthread_join(thread, nullptr));
    return nullptr;
}

int run_chain() {
    pthread_t thread;
    check("pthread_create", pthread_create(&thread, nullptr, chained, nullptr));
    check("pthread_join", pthread_join(thread, nullptr));
    return 0;
}

// --- rwlock

pthread_rwlock_t table_lock = PTHREAD_RWLOCK_INITIALIZER;
constexpr int readers = 2;
std::atomic<pid_t> reader_tids[readers];
std::atomic<int> reading; // readers holding table_lock
std::atomic<pid_t> writer_tid;
sem_t readers_done; // posted by main, once per reader, when the writer waits

void *reader(void *which) {
    const auto index = reinterpret_cast<std::uintptr_t>(which);
    reader_tids[index] = gettid();
    check("pthread_rwlock_rdlock", pthread_rwlock_rdlock(&table_lock));
    ++reading;
    while (sem_wait(&readers_done) != 0) {
    }
    check("pthread_rwlock_unlock", pthread_rwlock_unlock(&table_lock));
    return nullptr;
}

void *writer(void *) {
    writer_tid = gettid();
    check("pthread_rwlock_wrlock", pthread_rwlock_wrlock(&table_lock));
    std::printf("written\n");
    check("pthread_rwlock_unlock", pthread_rwlock_unlock(&table_lock));
    return nullptr;
}

int run_rwlock() {
    if (sem_init(&readers_done, 0, 0) != 0) {
        check("sem_init", errno);
    }
    check("pthread_rwlock_wrlock", pthread_rwlock_wrlock(&table_lock));
    pthread_t threads[readers + 1];
    for (std::uintptr_t i = 0; i < readers; ++i) {
        check("pthread_create", pthread_create(&threads[i], nullptr, reader, reinterpret_cast<void *>(i)));
    }
    for (const auto &tid : reader_tids) {
        await_asleep(tid, "a reader's wait");
    }
    usleep(20'000); // the readers are held up 20 ms more
    check("pthread_rwlock_unlock", pthread_rwlock_unlock(&table_lock));
    await("both readers holding", [] { return reading == readers; });
    check("pthread_create", pthread_create(&threads[readers], nullptr, writer, nullptr));
    await_asleep(writer_tid, "the writer's wait");
    for (int i = 0; i < readers; ++i) {
        sem_post(&readers_done);
    }
    for (auto thread : threads) {
        check("pthread_join", pthread_join(thread, nullptr));
    }
    return 0;
}

// --- barrier

constexpr int runners = 2;
pthread_barrier_t start_line;
pthread_spinlock_t tally_lock;
int tally;
std::atomic<pid_t> runner_tids[runners];

void *runner(void *which) {
    runner_tids[reinterpret_cast<std::uintptr_t>(which)] = gettid();
    pthread_barrier_wait(&start_line);
    check("pthread_spin_lock", pthread_spin_lock(&tally_lock));
    ++tally;
    check("pthread_spin_unlock", pthread_spin_unlock(&tally_lock));
    return nullptr;
}

int run_barrier() {
    check("pthread_barrier_init", pthread_barrier_init(&start_line, nullptr, runners + 1));
    check("pthread_spin_init", pthread_spin_init(&tally_lock, PTHREAD_PROCESS_PRIVATE));
    pthread_t threads[runners];
    for (std::uintptr_t i = 0; i < runners; ++i) {
        check("pthread_create", pthread_create(&threads[i], nullptr, runner, reinterpret_cast<void *>(i)));
    }
    for (const auto &tid : runner_tids) {
        await_asleep(tid, "a runner's wait at the barrier");
    }
    pthread_barrier_wait(&start_line);
    for (auto thread : threads) {
        check("pthread_join", pthread_join(thread, nullptr));
    }
    std::printf("tally %d\n", tally);
    return 0;
}

// --- latch

constexpr int workers = 2;
std::latch all_ready(workers);
std::atomic<pid_t> latch_waiter_tid; // main's, set just before it waits on all_ready

void *latch_worker(void *) {
    await_asleep(latch_waiter_tid, "main's wait on the latch");
    all_ready.count_down();
    return nullptr;
}

int run_latch() {
    pthread_t threads[workers];
    for (auto &thread : threads) {
        check("pthread_create", pthread_create(&thread, nullptr, latch_worker, nullptr));
    }
    latch_waiter_tid = gettid();
    all_ready.wait();
    for (auto thread : threads) {
        check("pthread_join", pthread_join(thread, nullptr));
    }
    return 0;
}

// --- timed

pthread_mutex_t timed_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_rwlock_t timed_rwlock = PTHREAD_RWLOCK_INITIALIZER;
pthread_mutex_t timed_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t timed_condition = PTHREAD_COND_INITIALIZER;
sem_t timed_semaphore;
std::atomic<bool> holding;   // the holder has timed_mutex and timed_rwlock
std::atomic<int> main_step;  // which wait main is about to make; 0 before the ones to be ended
std::atomic<pid_t> timed_waiter_tid;
bool rung; // under timed_lock

timespec in_milliseconds(long milliseconds) {
    timespec at;
    clock_gettime(CLOCK_REALTIME, &at);
    const long nanoseconds = at.tv_nsec + milliseconds % 1000 * 1'000'000;
    at.tv_sec += milliseconds / 1000 + nanoseconds / 1'000'000'000;
    at.tv_nsec = nanoseconds % 1'000'000'000;
    return at;
}

// Returns once main is asleep in its wait number `step`.
void await_main(int step) {
    await("main's timed wait", [step] { return main_step == step && asleep(timed_waiter_tid); });
}

// Holds the mutex and the read-write lock through main's first waits, then ends each of main's
// next ones in turn.
void *holder(void *) {
    check("pthread_mutex_lock", pthread_mutex_lock(&timed_mutex));
    check("pthread_rwlock_wrlock", pthread_rwlock_wrlock(&timed_rwlock));
    holding = true;
    await_main(1);
    check("pthread_mutex_unlock", pthread_mutex_unlock(&timed_mutex));
    await_main(2);
    check("pthread_rwlock_unlock", pthread_rwlock_unlock(&timed_rwlock));
    await_main(3);
    pthread_mutex_lock(&timed_lock);
    rung = true;
    pthread_cond_signal(&timed_condition);
    pthread_mutex_unlock(&timed_lock);
    await_main(4);
    sem_post(&timed_semaphore);
    return nullptr;
}

// One wait on each object, each with `milliseconds` to go, all expected to time out or none.
void timed_waits(long milliseconds, bool expect_timeout) {
    const auto expected = [expect_timeout](const char *call, int error) {
        if ((error == ETIMEDOUT) != expect_timeout || (error != 0 && error != ETIMEDOUT)) {
            std::fprintf(stderr, "timeline_fixture: %s returned %s\n", call, std::strerror(error));
            std::exit(1);
        }
    };
    const int step = expect_timeout ? 0 : 1;
    main_step = step;
    timespec deadline = in_milliseconds(milliseconds);
    int error = pthread_mutex_timedlock(&timed_mutex, &deadline);
    expected("pthread_mutex_timedlock", error);
    if (error == 0) {
        pthread_mutex_unlock(&timed_mutex);
    }
    main_step = step * 2;
    deadline = in_milliseconds(milliseconds);
    error = pthread_rwlock_timedwrlock(&timed_rwlock, &deadline);
    expected("pthread_rwlock_timedwrlock", error);
    if (error == 0) {
        pthread_rwlock_unlock(&timed_rwlock);
    }
    main_step = step * 3;
    deadline = in_milliseconds(milliseconds);
    pthread_mutex_lock(&timed_lock);
    error = 0;
    while (!rung && error == 0) {
        error = pthread_cond_timedwait(&timed_condition, &timed_lock, &deadline);
    }
    pthread_mutex_unlock(&timed_lock);
    expected("pthread_cond_timedwait", error);
    main_step = step * 4;
    deadline = in_milliseconds(milliseconds);
    while ((error = sem_timedwait(&timed_semaphore, &deadline) == 0 ? 0 : errno) == EINTR) {
    }
    expected("sem_timedwait", error);
}

int run_timed() {
    if (sem_init(&timed_semaphore, 0, 0) != 0) {
        check("sem_init", errno);
    }
    timed_waiter_tid = gettid();
    pthread_t thread;
    check("pthread_create", pthread_create(&thread, nullptr, holder, nullptr));
    await("the holder holding", [] { return holding.load(); });
    timed_waits(20, true);
    timed_waits(60'000, false);
    check("pthread_join", pthread_join(thread, nullptr));
    return 0;
}

// --- setname

sem_t named; // posted by main once it has named the renderer

void *names_itself(void *) {
    check("pthread_setname_np", pthread_setname_np(pthread_self(), "parser"));
    std::printf("parsed\n");
    return nullptr;
}

void *is_named(void *) {
    while (sem_wait(&named) != 0) {
    }
    std::printf("rendered\n");
    return nullptr;
}

int run_setname() {
    if (sem_init(&named, 0, 0) != 0) {
        check("sem_init", errno);
    }
    pthread_t threads[2];
    check("pthread_create", pthread_create(&threads[0], nullptr, names_itself, nullptr));
    check("pthread_create", pthread_create(&threads[1], nullptr, is_named, nullptr));
    check("pthread_setname_np", pthread_setname_np(threads[1], "renderer"));
    sem_post(&named);
    for (auto thread : threads) {
        check("pthread_join", pthread_join(thread, nullptr));
    }
    return 0;
}

// --- child

// A child that ends once its parent sleeps in its wait for it: the parent writes to `pipe_ends`
// just before it waits.
pid_t start_child() {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) {
        check("pipe", errno);
    }
    const pid_t child = fork();
    if (child < 0) {
        check("fork", errno);
    }
    if (child == 0) {
        char byte;
        while (read(pipe_ends[0], &byte, 1) < 0 && errno == EINTR) {
        }
        const pid_t parent = getppid();
        await("the parent's wait", [parent] { return asleep(parent, true); });
        _exit(0);
    }
    close(pipe_ends[0]);
    std::printf("child %d\n", child);
    std::fflush(stdout);
    [[maybe_unused]] const auto written = write(pipe_ends[1], "x", 1);
    close(pipe_ends[1]);
    return child;
}

int run_child() {
    const pid_t first = start_child();
    int status = 0;
    while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    start_child();
    while (wait(&status) < 0 && errno == EINTR) {
    }
    return 0;
}

// --- stuck

pthread_rwlock_t stuck_lock = PTHREAD_RWLOCK_INITIALIZER;
pthread_barrier_t never_full;
std::latch never_done(1);
std::atomic<pid_t> stuck_tids[2];

void *stuck_reader(void *) {
    stuck_tids[0] = gettid();
    pthread_rwlock_rdlock(&stuck_lock);
    return nullptr;
}

void *lone_runner(void *) {
    stuck_tids[1] = gettid();
    pthread_barrier_wait(&never_full);
    return nullptr;
}

int run_stuck() {
    check("pthread_barrier_init", pthread_barrier_init(&never_full, nullptr, 2));
    check("pthread_rwlock_wrlock", pthread_rwlock_wrlock(&stuck_lock));
    pthread_t threads[2];
    check("pthread_create", pthread_create(&threads[0], nullptr, stuck_reader, nullptr));
    check("pthread_create", pthread_create(&threads[1], nullptr, lone_runner, nullptr));
    for (const auto &tid : stuck_tids) {
        await_asleep(tid, "a stuck thread's wait");
    }
    never_done.wait();
    return 0;
}

// --- offcpu

int pipe_ends[2];
std::atomic<pid_t> blocked_tid;

void *blocked(void *) {
    blocked_tid = gettid();
    char byte = 0;
    while (read(pipe_ends[0], &byte, 1) < 0 && errno == EINTR) {
    }
    return nullptr;
}

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Counted in its own CPU time, not the clock's: on a CPU shared with others it spins longer.
void *spinner(void *) {
    const double until = cpu_seconds() + 0.3;
    while (cpu_seconds() < until) {
    }
    const char byte = 1;
    [[maybe_unused]] const auto written = write(pipe_ends[1], &byte, 1);
    return nullptr;
}

int run_offcpu() {
    if (pipe(pipe_ends) != 0) {
        check("pipe", errno);
    }
    pthread_t threads[2];
    check("pthread_create", pthread_create(&threads[0], nullptr, blocked, nullptr));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (blocked_tid == 0 || !asleep(blocked_tid)) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "timeline_fixture: the reader never blocked\n");
            return 1;
        }
        usleep(1000);
    }
    check("pthread_create", pthread_create(&threads[1], nullptr, spinner, nullptr));
    for (auto thread : threads) {
        check("pthread_join", pthread_join(thread, nullptr));
    }
    return 0;
}

// --- environment

void show(const char *variable) {
    const char *value = std::getenv(variable);
    std::printf("%s=%s\n", variable, value != nullptr ? value : "(unset)");
}

void *pause_briefly(void *) {
    usleep(10'000);
    return nullptr;
}

// --- joins

pthread_t joiners[2];
sem_t handles_stored; // posted once for each joiner when both handles are stored

void *joiner(void *which) {
    const std::size_t other = which == nullptr ? 1 : 0;
    while (sem_wait(&handles_stored) != 0) {
    }
    pthread_join(joiners[other], nullptr);
    return nullptr;
}

int run_joins() {
    if (sem_init(&handles_stored, 0, 0) != 0) {
        check("sem_init", errno);
    }
    check("pthread_create", pthread_create(&joiners[0], nullptr, joiner, nullptr));
    static int second;
    check("pthread_create", pthread_create(&joiners[1], nullptr, joiner, &second));
    sem_post(&handles_stored);
    sem_post(&handles_stored);
    pthread_join(joiners[0], nullptr);
    return 0;
}

// --- handover

pthread_mutex_t hand_a = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t hand_b = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t hand_c = PTHREAD_MUTEX_INITIALIZER;

int run_handover() {
    pthread_mutex_t *const order[] = {&hand_a, &hand_b, &hand_c};
    check("pthread_mutex_lock", pthread_mutex_lock(order[0]));
    for (std::size_t i = 1; i < 3; ++i) {
        usleep(200);
        check("pthread_mutex_lock", pthread_mutex_lock(order[i]));
        usleep(200);
        check("pthread_mutex_unlock", pthread_mutex_unlock(order[i - 1]));
    }
    usleep(200);
    check("pthread_mutex_unlock", pthread_mutex_unlock(order[2]));
    std::printf("handed over\n");
    return 0;
}

int run_environment() {
    show("LD_PRELOAD");
    show("ASAN_OPTIONS");
    show("TIMELINE_FD");
    show("TIMELINE_SAVED_LD_PRELOAD");
    show("TIMELINE_SAVED_ASAN_OPTIONS");
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0) {
        check("fork", errno);
    }
    if (child == 0) {
        pthread_t thread;
        check("pthread_create", pthread_create(&thread, nullptr, pause_briefly, nullptr));
        check("pthread_join", pthread_join(thread, nullptr));
        std::printf("the forked child has ended\n");
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

void *crasher(void *) {
    volatile int *volatile nowhere = nullptr; // both volatile: the write must be made, and fault
    *nowhere = 1;
    return nullptr;
}

int run_crash() {
    pthread_t thread;
    pthread_create(&thread, nullptr, crasher, nullptr);
    pthread_join(thread, nullptr);
    return 0; // not reached
}

int run_fork() {
    const pid_t child = fork();
    if (child == 0) {
        sem_t done;
        sem_init(&done, 0, 0);
        sem_post(&done);
        std::printf("child here\n");
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    std::printf("forked %d\n", static_cast<int>(child));
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

} // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "condvar") {
        return run_condvar();
    }
    if (mode == "output") {
        return run_output();
    }
    if (mode == "end" && argc > 2) {
        return run_end(parse_how(argv[2]));
    }
    if (mode == "many" && argc > 2) {
        return run_many(std::atol(argv[2]));
    }
    if (mode == "pingpong" && argc > 2) {
        return run_pingpong(std::atol(argv[2]));
    }
    if (mode == "crowd" && argc > 2) {
        return run_crowd(std::atol(argv[2]));
    }
    if (mode == "environment") {
        return run_environment();
    }
    if (mode == "contend") {
        return run_contend();
    }
    if (mode == "deadlock") {
        return run_deadlock();
    }
    if (mode == "wake") {
        return run_wake();
    }
    if (mode == "deaf") {
        return run_deaf();
    }
    if (mode == "chain") {
        return run_chain();
    }
    if (mode == "joins") {
        return run_joins();
    }
    if (mode == "handover") {
        return run_handover();
    }
    if (mode == "rwlock") {
        return run_rwlock();
    }
    if (mode == "barrier") {
        return run_barrier();
    }
    if (mode == "latch") {
        return run_latch();
    }
    if (mode == "timed") {
        return run_timed();
    }
    if (mode == "setname") {
        return run_setname();
    }
    if (mode == "child") {
        return run_child();
    }
    if (mode == "stuck") {
        return run_stuck();
    }
    if (mode == "offcpu") {
        return run_offcpu();
    }
    if (mode == "crash") {
        return run_crash();
    }
    if (mode == "fork") {
        return run_fork();
    }
    std::fprintf(stderr, "usage: timeline_fixture condvar | output | end HOW | many N | pingpong N | crowd N | contend | environment | "
                         "deadlock | deaf | wake | chain | rwlock | barrier | latch | timed | setname | child | "
                         "stuck | joins | handover | offcpu | crash | fork\n");
    return 2;
}

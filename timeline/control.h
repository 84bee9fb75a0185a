// The scheduler's side of the recorder library: what the interposed calls ask of it when explore
// runs the program, so that only one of the program's threads runs at a time and the strategy
// chooses, at every call that can make a thread wait or that others can see, which thread goes on.
//
// A thread that holds the run makes its calls for real once the scheduler has let it through, and
// only then: by then the call cannot block (a lock is free, a semaphore above zero, the joined
// thread ended), since the scheduler keeps each object's state and parks a thread, without
// blocking for real, until its call can go through. The calls that only the scheduler can end
// (condition waits, barriers, futex waits, sleeps) it stands in for entirely. Time, for the
// program, is the run's own clock (virtual_time.cpp).
//
// Everything here is called with the recorder's per-thread flag set, by the thread that holds the
// run; nothing blocks for real but the handing over of the run itself.
#pragma once

#include "control_buffer.h"

#include <cstdint>
#include <ctime>
#include <pthread.h>
#include <semaphore.h>

namespace control {

using control_buffer::Op;

// True when explore runs the program, in the process it started (not in a forked child).
bool on();

// Attaches to explore's memory, before main; false when the program is not being explored.
bool attach(int fd);
void forked_child();

// A scheduling point: the thread is about to make call `op` on `object`. It returns when the
// strategy has let this thread go on, which may be at once.
void point(Op op, const void *object);

// --- threads

// Before pthread_create: the number the new thread will have, or no_thread when the run cannot
// take another (the run then ends).
std::uint32_t creating();
void created(std::uint32_t thread, pthread_t handle, bool started);
// In the new thread, before its start routine: waits until the strategy lets it start.
void starting(std::uint32_t thread);
// As the thread ends: hands on the run, never to take it back.
void ending();
// Waits until `handle` has ended; false when it is no thread of the run (the join goes on
// uncontrolled). With `deadline` (virtual, in ns), may give up: returns ETIMEDOUT, else 0.
int joining(pthread_t handle, const timespec *deadline, clockid_t clock);

// --- locks: mutexes, spin locks and read-write locks, whose state the recorder's calls report

enum class Hold { exclusive, shared };
// Whether the lock can be taken so now, and whether this thread holds it exclusively already.
bool free_now(const void *lock, Hold hold);
bool held_by_me(const void *lock);
// Waits until the lock can be taken so (or until the deadline: ETIMEDOUT); then the caller takes
// it for real, which cannot block.
// `waited` says whether the lock was held by another thread while this one was parked.
int until_free(const void *lock, Hold hold, const timespec *deadline, clockid_t clock, bool &waited);
void taken(const void *lock, Hold hold);
void released(const void *lock);

// --- what the scheduler stands in for

int condition_wait(pthread_cond_t *condition, pthread_mutex_t *mutex, const timespec *deadline, clockid_t clock);
void condition_wake(pthread_cond_t *condition, bool all);
void condition_clock(pthread_cond_t *condition, clockid_t clock);
clockid_t clock_of(pthread_cond_t *condition);
// Waits until the semaphore is above zero (or the deadline: -1 with ETIMEDOUT); the caller then
// takes it for real.
int until_posted(sem_t *semaphore, const timespec *deadline, clockid_t clock, bool &waited);
void barrier_init(pthread_barrier_t *barrier, unsigned count);
int barrier_wait(pthread_barrier_t *barrier);
// The futex operations a program makes through syscall(); `relative` for FUTEX_WAIT's timeout.
long futex_wait(const std::uint32_t *word, std::uint32_t expected, const timespec *timeout, bool relative,
                clockid_t clock);
long futex_wake(const std::uint32_t *word, int count);
// Sleeps on the run's clock: a duration, or (absolute) until a time of `clock`.
void sleep_for(const timespec &duration);
void sleep_until(clockid_t clock, const timespec &time);

// --- the run's clock

// Reads the run's clock for `clock`, false for a clock it does not stand in for (CPU time).
bool read_clock(clockid_t clock, timespec *time);

} // namespace control

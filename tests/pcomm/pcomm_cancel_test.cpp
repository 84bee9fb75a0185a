// A thread cancelled while it sleeps in a put on a full queue or a get on an empty one, on both
// queues, alone or beside another waiter of its side: the queue is left as if its wait had ended.
// It put (got) nothing, its side counts it waiting no more (else a later step would post for it, a
// post nobody takes: the fast queue's next step of the other side, the textbook queue's next
// pass-on), the waiter beside it is woken by the other side's step as it would have been, and the
// queue goes on at once. The fast queue is tried in each form that waits, timed or not, and makes no
// post for the cancelled waiter.
#include "pcomm.h"
#include "pcomm_internal.h"
#include "pcomm_test_support.h"
#include "waiting.h"

#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <pthread.h>
#include <string>
#include <vector>

namespace {

using namespace pcomm_test;
using pcomm::test_hooks::side;

// One queue, and how a test reads its side's `waiting` (and, on the fast queue, its semaphore's
// untaken posts).
struct Subject {
    const Implementation *implementation;
    int (*announced_waiters)(pqueue *queue, side which);
    int (*untaken_posts)(pqueue *queue, side which);
};
const Subject fast{&fast_queue, pcomm::test_hooks::announced_waiters, pcomm::test_hooks::untaken_posts};
const Subject textbook{&textbook_queue, pcomm::test_hooks::textbook_announced_waiters, nullptr};

// One case: the queue, whether a put (else a get) is cancelled, whether in its timed form (the fast
// queue's pq_put_until, pq_get_until), and the waiters of its side beside it (0 or 1).
struct Case {
    const Subject *subject;
    bool put;
    bool timed;
    int beside;
};
void PrintTo(const Case &c, std::ostream *out) { *out << c.subject->implementation->name; }

// One waiting call on its own POSIX thread, which the test cancels.
struct CancelledCall {
    const Case &call;
    pqueue *queue;
    std::int32_t got = -7;
};

void *wait_to_be_cancelled(void *argument) {
    auto &c = *static_cast<CancelledCall *>(argument);
    const Implementation &implementation = *c.call.subject->implementation;
    const timespec far = from_now(std::chrono::seconds(60));
    if (c.call.put && c.call.timed) {
        pq_put_until(c.queue, 2, &far);
    } else if (c.call.put) {
        implementation.put(c.queue, 2);
    } else if (c.call.timed) {
        pq_get_until(c.queue, &c.got, &far);
    } else {
        c.got = implementation.get(c.queue);
    }
    return nullptr;
}

class Cancel : public testing::TestWithParam<Case> {};

TEST_P(Cancel, LeavesTheQueueAsIfTheWaitHadEnded) {
    const Subject *subject = GetParam().subject;
    const bool put = GetParam().put;
    const int beside = GetParam().beside;
    const Queue queue(*subject->implementation, 1);
    const side waits_on = put ? side::not_full : side::not_empty;
    const auto waiting = [&](side which) { return subject->announced_waiters(queue.handle(), which); };
    if (put) {
        queue.put(1);
    }
    std::int32_t other_got = -1;
    std::optional<Background> other;
    if (beside > 0) {
        other.emplace([&] {
            if (put) {
                queue.put(3);
            } else {
                other_got = queue.get();
            }
        });
        wait_asleep(1, "the other waiter sleeps");
    }
    CancelledCall cancelled{GetParam(), queue.handle()};
    pthread_t thread{};
    ASSERT_EQ(pthread_create(&thread, nullptr, wait_to_be_cancelled, &cancelled), 0);
    wait_asleep(1 + beside, "the waiter to be cancelled sleeps");
    // Not under ThreadSanitizer, which does not see the lock that the cleanup of a thread cancelled
    // in sem_wait takes, and reports this read as racing with the cleanup's write: a program of a few
    // lines, whose thread's cleanup takes the mutex that the main thread read under, draws the same
    // report (with g++ 12 and clang 14).
    if (!under_thread_sanitizer) {
        ASSERT_EQ(waiting(waits_on), 1 + beside);
    }
    ASSERT_EQ(pthread_cancel(thread), 0);
    void *result = nullptr;
    ASSERT_EQ(pthread_join(thread, &result), 0);
    EXPECT_EQ(result, PTHREAD_CANCELED) << "the call returned instead of being cancelled";
    EXPECT_EQ(waiting(waits_on), beside) << "the cancelled waiter is still counted";
    EXPECT_EQ(cancelled.got, -7) << "the cancelled get got a value";

    // The other side's step, which wakes the waiter beside, if there is one.
    if (put) {
        EXPECT_EQ(queue.get(), 1);
    } else {
        queue.put(5);
    }
    if (other) {
        other->wait_done("the waiter beside the cancelled one is woken");
        other.reset();
    }
    if (subject->untaken_posts != nullptr) {
        EXPECT_EQ(subject->untaken_posts(queue.handle(), waits_on), 0) << "a post was made for the cancelled waiter";
    }
    if (put && beside > 0) {
        EXPECT_EQ(queue.get(), 3);
    } else if (!put) {
        EXPECT_EQ(beside > 0 ? other_got : queue.get(), 5);
    }
    // Now the queue holds nothing (the cancelled put put nothing) and its lock is free: on a queue of
    // one slot, a put and then a get return at once, the get with the value just put.
    std::int32_t last = -1;
    {
        const Background last_calls([&] {
            queue.put(9);
            last = queue.get();
        });
        last_calls.wait_done("a put and a get after the cancelled wait return");
    }
    EXPECT_EQ(last, 9);
    EXPECT_EQ(waiting(side::not_full), 0);
    EXPECT_EQ(waiting(side::not_empty), 0);
}

std::vector<Case> cases() {
    std::vector<Case> all;
    for (const bool put : {false, true}) {
        for (const int beside : {0, 1}) {
            all.push_back({&textbook, put, false, beside});
            all.push_back({&fast, put, false, beside});
            all.push_back({&fast, put, true, beside});
        }
    }
    return all;
}

std::string case_name(const testing::TestParamInfo<Case> &info) {
    const Case &c = info.param;
    return std::string(c.subject->implementation->name) + (c.put ? "_Put" : "_Get") + (c.timed ? "Until" : "") +
           (c.beside > 0 ? "_BesideAnother" : "_Alone");
}

INSTANTIATE_TEST_SUITE_P(EachQueue, Cancel, testing::ValuesIn(cases()), case_name);

} // namespace

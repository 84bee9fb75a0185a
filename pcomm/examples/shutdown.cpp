// shutdown.c in C++: a producer hands five values to a consumer, pausing before the fourth, then
// closes the queue; the consumer waits for each value at most 100 ms and stops when the queue says
// it is closed and drained.
#include <pcomm.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <thread>

namespace {

// `timeout` from now, on CLOCK_MONOTONIC, the clock of pcomm's deadlines.
timespec from_now(std::chrono::nanoseconds timeout) {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    const auto ns = std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec) + timeout;
    t.tv_sec = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(ns).count());
    t.tv_nsec = static_cast<long>((ns % std::chrono::seconds(1)).count());
    return t;
}

} // namespace

int main() {
    pqueue *queue = pq_create(2);
    if (queue == nullptr) {
        std::perror("pq_create");
        return 1;
    }
    std::thread producer([queue] {
        for (std::int32_t i = 1; i <= 5; ++i) {
            if (i == 4) {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
            pq_put(queue, i * 10);
        }
        pq_close(queue);
    });
    int values = 0;
    for (;;) {
        const timespec deadline = from_now(std::chrono::milliseconds(100));
        std::int32_t value = 0;
        const pq_status status = pq_get_until(queue, &value, &deadline);
        if (status == PQ_OK) {
            std::printf("got %d\n", static_cast<int>(value));
            ++values;
        } else if (status == PQ_TIMED_OUT) {
            std::puts("nothing within 100 ms");
        } else {
            break; // PQ_CLOSED
        }
    }
    producer.join();
    pq_destroy(queue);
    std::printf("closed after %d values\n", values);
    return 0;
}

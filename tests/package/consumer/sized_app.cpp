// Uses the installed pcomm.hpp: a producer thread sends three readings of 64 bytes each (a number
// and a name) through a pcomm::queue of one slot, then closes it; main gets them, each with a
// deadline, until the queue says it is closed, checks every name, and prints the numbers' sum.
#include <pcomm.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

struct Reading {
    int number;
    char name[60];
};
static_assert(sizeof(Reading) == 64);

int main() {
    pcomm::queue<Reading> queue(1);
    if (queue.try_get().has_value()) {
        std::fputs("a get on an empty queue got a value\n", stderr);
        return 1;
    }
    std::thread producer([&queue] {
        for (int i = 1; i <= 3; ++i) {
            Reading reading{7 * i, {}};
            std::snprintf(reading.name, sizeof reading.name, "reading %d", i);
            queue.put(reading);
        }
        queue.close();
    });
    int sum = 0;
    int count = 0;
    while (const auto reading = queue.get_for(std::chrono::seconds(30))) {
        char expected[60];
        std::snprintf(expected, sizeof expected, "reading %d", ++count);
        if (std::strcmp(reading->name, expected) != 0) {
            std::fprintf(stderr, "got '%s', expected '%s'\n", reading->name, expected);
            return 1;
        }
        sum += reading->number;
    }
    producer.join();
    std::printf("sum %d\n", sum);
    return 0;
}

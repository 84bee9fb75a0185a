#include "decode.h"

#include "utf8.h"

#include <algorithm>
#include <cstring>

namespace timeline {

namespace tb = trace_buffer;

namespace {

template <typename T> T copy_at(const unsigned char *memory, std::size_t offset) {
    T value;
    std::memcpy(&value, memory + offset, sizeof(T));
    return value;
}

} // namespace

std::string Recording::text(std::uint64_t place) const {
    const std::uint32_t offset = tb::text_offset(place), length = tb::text_length(place);
    if (offset > arena.size() || length > arena.size() - offset) {
        return "";
    }
    return valid_utf8(std::string(arena.substr(offset, length)));
}

Recording decode(const unsigned char *memory, std::size_t size, const RunSummary &run) {
    Recording r;
    r.end = run.end;
    if (memory != nullptr && size >= tb::Layout::size) {
        r.header = copy_at<tb::Header>(memory, 0);
        r.attached = std::memcmp(r.header.magic, tb::magic, sizeof tb::magic) == 0 && r.header.attached == 1 &&
                     r.header.main_start != 0 && r.header.main_start <= run.end;
    }
    r.origin = r.attached ? r.header.main_start : run.start;
    if (!r.attached) {
        return r;
    }
    const tb::Header &h = r.header;
    r.executable.assign(h.executable, strnlen(h.executable, sizeof h.executable));
    r.arena = std::string_view(reinterpret_cast<const char *>(memory + tb::Layout::text),
                               std::min(h.text_used, tb::text_capacity));

    const std::uint32_t events = std::min(h.event_count, tb::event_capacity);
    r.events.reserve(events);
    for (std::uint32_t i = 0; i < events; ++i) {
        const auto e = copy_at<tb::Event>(memory, tb::Layout::events + std::size_t{i} * sizeof(tb::Event));
        if (e.kind == 0 || e.kind > tb::last_kind || e.tid <= 0 || !r.in_run(e.start)) {
            continue; // reserved but never written (the process ended in between), or overwritten
        }
        if (static_cast<tb::Kind>(e.kind) == tb::Kind::futex_wait &&
            static_cast<tb::Outcome>(e.detail) == tb::Outcome::no_wait) {
            continue; // the value had changed already: it returned at once, without waiting
        }
        r.events.push_back(e);
    }

    const std::uint32_t threads = std::min(h.thread_count, tb::thread_capacity);
    for (std::uint32_t i = 0; i < threads; ++i) {
        const auto entry = copy_at<tb::Thread>(memory, tb::Layout::threads + std::size_t{i} * sizeof(tb::Thread));
        const auto state = static_cast<tb::ThreadState>(entry.state);
        const bool ran = entry.start != 0;
        if (state != tb::ThreadState::created && !(state == tb::ThreadState::reserved && ran)) {
            continue; // pthread_create failed, or the process ended inside it
        }
        CreatedThread t{i, entry, entry.own_tid > 0 ? entry.own_tid : entry.tid};
        if (t.tid <= 0) {
            // Detached, and ended before it could say who it was.
            t.tid = static_cast<pid_t>(0x40000000 + i);
        }
        r.threads.push_back(t);
    }
    return r;
}

} // namespace timeline

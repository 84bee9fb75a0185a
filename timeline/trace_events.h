// The Chrome Trace Event Format's own words, and the names of timeline's events that are not a
// kind or a mark of vocabulary.h: shared by the trace's writer and its reader (FORMAT.md).
#pragma once

namespace timeline::chrome {

// The fields of an event.
inline constexpr const char *phase = "ph";
inline constexpr const char *name = "name";
inline constexpr const char *category = "cat";
inline constexpr const char *id = "id";
inline constexpr const char *pid = "pid";
inline constexpr const char *tid = "tid";
inline constexpr const char *ts = "ts";
inline constexpr const char *dur = "dur";
inline constexpr const char *scope = "s";
inline constexpr const char *binding = "bp";
inline constexpr const char *args = "args";

// The phases timeline writes.
inline constexpr const char *complete = "X";
inline constexpr const char *instant = "i";
inline constexpr const char *old_instant = "I"; // the format's earlier name for it, still read
inline constexpr const char *metadata = "M";
inline constexpr const char *async_begin = "b";
inline constexpr const char *async_end = "e";
inline constexpr const char *flow_start = "s";
inline constexpr const char *flow_finish = "f";
inline constexpr const char *thread_scope = "t";       // an instant drawn on its thread's track only
inline constexpr const char *enclosing_slice = "e";    // a flow's end bound to the slice it ends

// The metadata events, and their args.
inline constexpr const char *process_name = "process_name";
inline constexpr const char *thread_name = "thread_name";
inline constexpr const char *thread_sort_index = "thread_sort_index";
inline constexpr const char *sort_index = "sort_index";

// The document's fields.
inline constexpr const char *trace_events = "traceEvents";
inline constexpr const char *display_time_unit = "displayTimeUnit";
inline constexpr const char *other_data = "otherData";
inline constexpr const char *milliseconds = "ms"; // the displayTimeUnit: the viewers' unit, not the trace's

// timeline's flows (who woke whom) and the async pairs of holds that overlap without nesting.
inline constexpr const char *wakes = "wakes";
inline constexpr const char *wake_category = "wake";
inline constexpr const char *lock_category = "lock";
inline constexpr const char *hold_id = "hold ";

} // namespace timeline::chrome

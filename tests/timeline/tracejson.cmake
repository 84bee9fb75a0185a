# The trace written from the run's model and read back: the round trip of every field, older
# traces without the links' ids, malformed traces, and holds taken hand over hand.
add_executable(trace_json_test
  ${CMAKE_CURRENT_LIST_DIR}/trace_json_support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trace_json_round_trip_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trace_json_reading_test.cpp)
target_link_libraries(trace_json_test PRIVATE timeline_trace GTest::gtest_main)
gtest_discover_tests(trace_json_test PROPERTIES TIMEOUT 60)

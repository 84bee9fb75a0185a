# The analysis of a recording into the run's model, on recordings that the test makes up.
add_executable(analysis_test ${CMAKE_CURRENT_LIST_DIR}/analysis_test.cpp ${CMAKE_CURRENT_LIST_DIR}/analysis_mends_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/analysis_reading_test.cpp)
target_include_directories(analysis_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(analysis_test PRIVATE timeline_trace GTest::gtest_main)
gtest_discover_tests(analysis_test PROPERTIES TIMEOUT 60)

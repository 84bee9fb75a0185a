# How timeline names objects and threads, and what the recorder notes of forks and fatal signals:
# the naming against the test's own globals, the rest from fixtures run under the recorder.
add_executable(names_fixture ${CMAKE_CURRENT_LIST_DIR}/names_fixture.cpp)
target_link_libraries(names_fixture PRIVATE Threads::Threads)
add_executable(names_test ${CMAKE_CURRENT_LIST_DIR}/names_test.cpp ${CMAKE_CURRENT_LIST_DIR}/traced_run.cpp)
target_include_directories(names_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(names_test PRIVATE timeline_trace Threads::Threads GTest::gtest_main)
target_compile_definitions(names_test PRIVATE
  RECORDER="$<TARGET_FILE:timeline_recorder>"
  NAMES_FIXTURE="$<TARGET_FILE:names_fixture>"
  TIMELINE_FIXTURE="$<TARGET_FILE:timeline_fixture>")
# A sanitizer takes over a write through a null pointer, or the fault it makes.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
  target_compile_definitions(names_test PRIVATE SANITIZED_BUILD=1)
endif()
add_dependencies(names_test timeline_recorder names_fixture timeline_fixture)
gtest_discover_tests(names_test PROPERTIES TIMEOUT 120)

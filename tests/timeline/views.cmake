# The views of runs built by hand (run_builder.h, example_runs.h): the words made from the model,
# the SVG (parsed with libxml2 and drawn by rsvg-convert), the text drawing and the page's model.
find_package(LibXml2 REQUIRED)
find_package(PNG REQUIRED)
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
add_executable(timeline_views_test
  ${CMAKE_CURRENT_LIST_DIR}/words_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/svg_view_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text_view_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/page_model_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/compare_lanes_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/svg_document.cpp)
target_include_directories(timeline_views_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(timeline_views_test PRIVATE timeline_render LibXml2::LibXml2 PNG::PNG GTest::gtest_main)
target_compile_definitions(timeline_views_test PRIVATE RSVG_CONVERT="${RSVG_CONVERT}")
gtest_discover_tests(timeline_views_test TEST_PREFIX "views." PROPERTIES TIMEOUT 60)

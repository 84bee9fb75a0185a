# The views drawn from hand-made traces read back into the run's model, included from
# tests/timeline/CMakeLists.txt. Needs the timeline_trace and timeline_render libraries,
# libxml2 and libpng (Debian libxml2-dev, libpng-dev) and rsvg-convert (librsvg2-bin).
find_package(LibXml2 REQUIRED)
find_package(PNG REQUIRED)
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
add_executable(timeline_render_test ${CMAKE_CURRENT_LIST_DIR}/timeline_render_test.cpp ${CMAKE_CURRENT_LIST_DIR}/svg_document.cpp)
target_link_libraries(timeline_render_test PRIVATE timeline_trace timeline_render LibXml2::LibXml2 PNG::PNG GTest::gtest_main)
target_compile_definitions(timeline_render_test PRIVATE RSVG_CONVERT="${RSVG_CONVERT}")
gtest_discover_tests(timeline_render_test PROPERTIES TIMEOUT 60)

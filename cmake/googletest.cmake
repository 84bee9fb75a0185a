# GoogleTest for the tests (GTest::gtest_main): the installed one when it was built for this target,
# or else built here from its sources, which Debian's googletest package (a dependency of
# libgtest-dev) puts in /usr/src/googletest. That is how the 32-bit x86 and the ARM64 builds get
# theirs. Nothing is downloaded.
find_package(GTest CONFIG QUIET) # its version file turns down a build for another word size
if(NOT GTest_FOUND)
  set(GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH
    "GoogleTest's sources, built here when no installed GoogleTest fits the target")
  if(EXISTS ${GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
    message(STATUS "Building GoogleTest from ${GOOGLETEST_SOURCE_DIR}")
    set(BUILD_GMOCK OFF)
    set(INSTALL_GTEST OFF)
    # Built with its own warning flags, not this project's, and its warnings are not errors.
    get_directory_property(project_options COMPILE_OPTIONS)
    set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
    set(project_warning_as_error ${CMAKE_COMPILE_WARNING_AS_ERROR})
    set(CMAKE_COMPILE_WARNING_AS_ERROR OFF)
    add_subdirectory(${GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
    set(CMAKE_COMPILE_WARNING_AS_ERROR ${project_warning_as_error})
    set_directory_properties(PROPERTIES COMPILE_OPTIONS "${project_options}")
  else()
    find_package(GTest REQUIRED)
  endif()
endif()

# A module is a folder of sources; new files join their target without
# editing the build.
function(varko_module_library target dir)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  add_library(${target} STATIC ${sources} ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
endfunction()

# The standard headers every module includes, compiled once per target;
# more (the arguments) where most files of the target use them.
function(varko_precompile target)
  target_precompile_headers(${target} PRIVATE
    <algorithm> <array> <chrono> <cstddef> <cstdint> <cstring> <functional>
    <map> <memory> <optional> <span> <string> <string_view> <utility>
    <variant> <vector> ${ARGN})
endfunction()

# Test code is built for the time its build takes: it runs little of its own
# and the code under test keeps the release optimisation.
function(varko_test_code target)
  target_compile_options(${target} PRIVATE -O1)
endfunction()

# One GoogleTest binary per folder of tests/.
function(varko_test_suite name dir)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE varko_broker_core varko_test_support GTest::gmock)
  # A descriptor closed twice fails the test (tests/support/closed_twice.cpp);
  # the main runs each test program in a namespace that ends with it.
  target_sources(${name} PRIVATE $<TARGET_OBJECTS:varko_closed_twice> $<TARGET_OBJECTS:varko_test_main>)
  target_link_options(${name} PRIVATE -Wl,--wrap=close)
  varko_test_code(${name})
  target_precompile_headers(${name} REUSE_FROM varko_test_pch)
  # The installer suite kills a deploy at each of its file changes in turn,
  # a minute or two per test on a busy machine.
  set(timeout 300)
  if(name STREQUAL "varko_tests_installer_modes")
    set(timeout 900)
  endif()
  # Each property takes one value here: the discovery script splits lists.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${timeout}
    ENVIRONMENT "VARKO_BUILD_DIR=${CMAKE_BINARY_DIR}"
    ENVIRONMENT_MODIFICATION "VARKO_SOURCE_DIR=set:${CMAKE_SOURCE_DIR}")
endfunction()

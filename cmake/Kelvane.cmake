# Shared build helpers.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
if(KELVANE_TESTS)
  find_package(GTest REQUIRED)
endif()

# The repository root and kelvane/src are the include roots:
#   #include "platform/log/log.hpp", #include "terminal/terminal.hpp"
set(KELVANE_INCLUDE_ROOTS ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/kelvane/src)

# kelvane_library(name SOURCES ... [DEPS ...])
# A static library with the include roots; an INTERFACE library when it has no sources yet.
function(kelvane_library name)
  cmake_parse_arguments(L "" "" "SOURCES;DEPS" ${ARGN})
  if(L_SOURCES)
    add_library(${name} STATIC ${L_SOURCES})
    target_include_directories(${name} PUBLIC ${KELVANE_INCLUDE_ROOTS})
    target_link_libraries(${name} PUBLIC ${L_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${KELVANE_INCLUDE_ROOTS})
    target_link_libraries(${name} INTERFACE ${L_DEPS})
  endif()
endfunction()

# kelvane_test(name SOURCES ... [LIBS ...] [DISPLAY] [LOCK name...] [TIMEOUT s] [ENV k=v...])
# One GoogleTest executable, one CTest test. DISPLAY tests need the X server that
# scripts/test starts and are labelled "display"; LOCK serialises tests that share
# the display's focus, selections or /tmp/kelvane.log.
function(kelvane_test name)
  if(NOT KELVANE_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "DISPLAY" "TIMEOUT" "SOURCES;LIBS;LOCK;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${KELVANE_INCLUDE_ROOTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(env "KELVANE_BIN_DIR=${CMAKE_BINARY_DIR}/bin" "KELVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR}" ${T_ENV})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${env}")
  if(T_DISPLAY)
    set_tests_properties(${name} PROPERTIES LABELS display)
  endif()
  if(T_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${T_LOCK}")
  endif()
endfunction()

# Shared build helpers.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
if(KELVANE_TESTS)
  find_package(GTest REQUIRED)
endif()

# The repository root and kelvane/src are the include roots:
#   #include "platform/log/log.hpp", #include "terminal/terminal.hpp"
# Also included by fuzz/, whose project folder is not the root.
get_filename_component(KELVANE_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
set(KELVANE_INCLUDE_ROOTS ${KELVANE_ROOT} ${KELVANE_ROOT}/kelvane/src)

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

# kelvane_test_library(name SOURCES ... [DEPS ...])
# A library that only tests link (fixtures, X11 windows, test shaders): built with the
# tests, left out without them.
function(kelvane_test_library name)
  if(KELVANE_TESTS)
    kelvane_library(${name} ${ARGN})
  endif()
endfunction()

# What the tests see of the machine: a fontconfig configuration in test-env/ that names
# only the fonts scripts/setup installs, none of the machine's or its user's others, and
# a fresh home directory per test, test-env/home/<name>, made again on every run by
# tests/support/run-test.
if(KELVANE_TESTS)
  set(KELVANE_TEST_FONT_DIR /usr/share/fonts/truetype/dejavu)
  set(KELVANE_TEST_FONT_CACHE ${CMAKE_BINARY_DIR}/test-env/fontconfig)
  configure_file(${KELVANE_ROOT}/tests/support/fonts.conf.in ${CMAKE_BINARY_DIR}/test-env/fonts.conf @ONLY)
endif()

# kelvane_test(name SOURCES ... [LIBS ...] [DISPLAY] [GPU Vulkan|Gl] [NEEDS target...]
#              [LOCK name...] [TIMEOUT s] [ENV k=v...])
# One GoogleTest executable, one CTest test, in the test environment above (HOME and
# XDG_CONFIG_HOME of its own, FONTCONFIG_FILE; DISPLAY as given: scripts/test names its
# own X servers). DISPLAY tests need the X server that scripts/test starts and are
# labelled "display"; LOCK serialises tests that share the display's focus, selections
# or /tmp/kelvane.log; the kelvane_log lock also holds across test runs on this machine
# (flock on /tmp/kelvane.log.lock), since every kelvane start truncates that log. GPU
# tests draw on that display through the named back end with the validation layers on
# (the other back end made unavailable); they are DISPLAY tests holding the x11 lock.
# NEEDS names programs the test runs (build/bin/<target>), built before it.
function(kelvane_test name)
  if(NOT KELVANE_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "DISPLAY" "TIMEOUT;GPU" "SOURCES;LIBS;NEEDS;LOCK;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${KELVANE_INCLUDE_ROOTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(T_NEEDS)
    add_dependencies(${name} ${T_NEEDS})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(run ${KELVANE_ROOT}/tests/support/run-test ${CMAKE_BINARY_DIR}/test-env/home/${name})
  if("kelvane_log" IN_LIST T_LOCK)
    # Another run's holder of the log may have to finish first: its time is added.
    add_test(NAME ${name} COMMAND ${run} flock /tmp/kelvane.log.lock $<TARGET_FILE:${name}>)
    math(EXPR T_TIMEOUT "${T_TIMEOUT} + 900")
  else()
    add_test(NAME ${name} COMMAND ${run} $<TARGET_FILE:${name}>)
  endif()
  set(env "KELVANE_BIN_DIR=${CMAKE_BINARY_DIR}/bin" "KELVANE_SOURCE_DIR=${KELVANE_ROOT}"
      "FONTCONFIG_FILE=${CMAKE_BINARY_DIR}/test-env/fonts.conf")
  if(T_GPU)
    if(NOT T_GPU MATCHES "^(Vulkan|Gl)$")
      message(FATAL_ERROR "kelvane_test(${name}): GPU is Vulkan or Gl, not ${T_GPU}")
    endif()
    set(T_DISPLAY ON)
    list(APPEND T_LOCK x11)
    list(APPEND env "KELVANE_GPU_VALIDATION=1" "KELVANE_GPU_TEST_BACKEND=${T_GPU}"
         "LSAN_OPTIONS=suppressions=${KELVANE_ROOT}/platform/gpu/tests/lsan.supp")
    if(T_GPU STREQUAL "Gl")
      list(APPEND env "VK_ICD_FILENAMES=/nonexistent/icd.json")
    endif()
  endif()
  list(APPEND env ${T_ENV})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${env}")
  if(T_DISPLAY)
    set_tests_properties(${name} PROPERTIES LABELS display)
  endif()
  if(T_LOCK)
    list(REMOVE_DUPLICATES T_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${T_LOCK}")
  endif()
endfunction()

# kelvane_gpu_test(prefix SOURCES ... [LIBS ...] BACKENDS Vulkan|VulkanSwapchain|Gl...
#                  [ENV k=v...] [GL_ENV k=v...])
# One GPU test program run once per back end, as the CTest tests <prefix>_vulkan_test,
# <prefix>_vulkan_swapchain_test (lavapipe through its own swapchain, as a hardware
# adapter presents) and <prefix>_gl_test. GL_ENV is added for the GL run only.
function(kelvane_gpu_test prefix)
  cmake_parse_arguments(G "" "" "SOURCES;LIBS;BACKENDS;ENV;GL_ENV" ${ARGN})
  foreach(backend IN LISTS G_BACKENDS)
    set(env ${G_ENV})
    if(backend STREQUAL "Vulkan")
      set(suffix vulkan)
      set(gpu Vulkan)
    elseif(backend STREQUAL "VulkanSwapchain")
      set(suffix vulkan_swapchain)
      set(gpu Vulkan)
      list(APPEND env KELVANE_GPU_SWAPCHAIN=1)
    elseif(backend STREQUAL "Gl")
      set(suffix gl)
      set(gpu Gl)
      list(APPEND env ${G_GL_ENV})
    else()
      message(FATAL_ERROR "kelvane_gpu_test(${prefix}): no back end ${backend}")
    endif()
    if(env)
      kelvane_test(${prefix}_${suffix}_test SOURCES ${G_SOURCES} LIBS ${G_LIBS} GPU ${gpu} ENV ${env})
    else()
      kelvane_test(${prefix}_${suffix}_test SOURCES ${G_SOURCES} LIBS ${G_LIBS} GPU ${gpu})
    endif()
  endforeach()
endfunction()

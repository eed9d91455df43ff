# GPU context: the pure surface choices and error texts, then the context on a real
# window under Xvfb through each back end (the other made unavailable).
kelvane_test(render_gpu_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/gpu_choice_test.cpp LIBS kelvane_render)

set(_gpu_context_env "KELVANE_GPU_VALIDATION=1"
  "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/platform/gpu/tests/lsan.supp")
kelvane_test(render_gpu_context_vulkan_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/gpu_context_test.cpp
  LIBS kelvane_render platform_gpu_test_support platform_log
  DISPLAY LOCK x11 ENV ${_gpu_context_env} "KELVANE_GPU_TEST_BACKEND=Vulkan")
kelvane_test(render_gpu_context_gl_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/gpu_context_test.cpp
  LIBS kelvane_render platform_gpu_test_support platform_log
  DISPLAY LOCK x11 ENV ${_gpu_context_env} "KELVANE_GPU_TEST_BACKEND=Gl" "VK_ICD_FILENAMES=/nonexistent/icd.json")

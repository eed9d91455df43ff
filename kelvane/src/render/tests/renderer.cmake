# Renderer: frame geometry as data, then frames on a real window under Xvfb through
# each GPU back end (the other made unavailable), checked by pixels.
kelvane_test(render_renderer_scene_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/renderer_scene_test.cpp LIBS kelvane_render)

set(_renderer_env "KELVANE_GPU_VALIDATION=1"
  "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/platform/gpu/tests/lsan.supp")
kelvane_test(render_renderer_vulkan_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/renderer_window_test.cpp
  LIBS kelvane_render tovik_x11 DISPLAY LOCK x11 ENV ${_renderer_env} "KELVANE_GPU_TEST_BACKEND=Vulkan")
# LeakSanitizer's tracer can crash at this program's exit while llvmpipe's threads
# wind down ("Tracer caught signal 11"); leaks of the GL path are checked by the GPU
# layer's own GL test.
kelvane_test(render_renderer_gl_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/renderer_window_test.cpp
  LIBS kelvane_render tovik_x11 DISPLAY LOCK x11 ENV ${_renderer_env} "KELVANE_GPU_TEST_BACKEND=Gl"
  "VK_ICD_FILENAMES=/nonexistent/icd.json" "ASAN_OPTIONS=detect_leaks=0")

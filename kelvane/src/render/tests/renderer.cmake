# Renderer: frame geometry as data, then frames on a real window under Xvfb through
# each GPU back end (the other made unavailable), checked by pixels.
kelvane_test(render_renderer_scene_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/renderer_scene_test.cpp LIBS kelvane_render)

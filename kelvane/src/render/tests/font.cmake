kelvane_test(render_font_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/font_test.cpp LIBS kelvane_render)

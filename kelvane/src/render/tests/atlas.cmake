kelvane_test(render_atlas_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/atlas_test.cpp LIBS kelvane_render)

kelvane_test(ui_layout_test SOURCES tests/split_test.cpp tests/tabbar_test.cpp LIBS kelvane_ui)

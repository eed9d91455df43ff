kelvane_test(ui_panes_test SOURCES tests/pane_test.cpp tests/manager_test.cpp LIBS kelvane_ui)

kelvane_test(input_mouse_test SOURCES tests/mouse_test.cpp LIBS kelvane_input)

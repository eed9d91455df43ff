kelvane_test(input_keyboard_test SOURCES tests/keyboard_test.cpp LIBS kelvane_input)

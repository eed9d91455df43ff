kelvane_test(input_clipboard_test SOURCES tests/clipboard_test.cpp LIBS kelvane_input DISPLAY LOCK x11)

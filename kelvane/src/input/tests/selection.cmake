kelvane_test(input_selection_test SOURCES tests/selection_test.cpp tests/search_test.cpp LIBS kelvane_input)

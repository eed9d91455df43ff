/*
 * Program entry: passes the arguments to kelvane::run_main and returns its result as the exit
 * code.
 */
#include "app/entry.hpp"

int main(int argc, char** argv) { return kelvane::run_main(argc, argv); }

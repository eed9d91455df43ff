/*
 * Passes the process arguments to kelvanectl::main and returns its exit status.
 */
#include "kelvanectl/src/client.hpp"

int main(int argc, char** argv) { return kelvanectl::main(argc, argv); }

/*
 * Hands the process arguments to kw::run and returns its exit code.
 */
#include "lib.h"

int main(int argc, char** argv) { return kw::run(argc, argv); }

// The packer: argument scan and the packing run.
#pragma once

#include "types.h"

// Runs imgweld with its argument vector; returns the exit status.
INT32 imgweld_main(int argc, char* argv[]);

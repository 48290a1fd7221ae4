// The packer: the packing run from command line to finished image.
#pragma once

#include "scan_args.h"
#include "types.h"

// Runs imgweld with its argument vector; returns the exit status.
INT32 imgweld_main(int argc, char* argv[]);

// The packer: the packing run from command line to finished image.
#pragma once

// Runs imgweld with its argument vector; returns the exit status.
int imgweld_main(int argc, char* argv[]);

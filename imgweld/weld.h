// The packer: argument scan and the packing run.
#pragma once

#include "types.h"

// What the command line asks for.
struct WeldArgs {
    const char* szKernel = nullptr;
    const char* szRamdisk = nullptr;
    const char* szOutput = nullptr;
    INT32 i4Alignment = 2048;
};

// Scans the argument vector into *pArgs. Returns 0 when the run can go on,
// 1 after printing the usage text.
INT32 ScanArgs(int argc, char* argv[], WeldArgs* pArgs);

// Runs imgweld with its argument vector; returns the exit status.
INT32 imgweld_main(int argc, char* argv[]);

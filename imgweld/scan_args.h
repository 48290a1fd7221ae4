// The command line: the usage text and the argument scan.
#pragma once

#include "types.h"

// What the command line asks for.
struct WeldArgs {
    const char* szKernel = nullptr;
    const char* szRamdisk = nullptr;
    const char* szOutput = nullptr;
    const char* szAlignment = nullptr;  // the -a value as given; none: 2048
};

// Prints the usage text to standard output with the invocation name.
void PrintUsage(const char* szProgram);

// Scans the argument vector into *pArgs. Returns 0 when the run can go on,
// 1 after printing the usage text (after naming an unknown option).
INT32 ScanArgs(int argc, char* argv[], WeldArgs* pArgs);

// Opening and checking the kernel and the ramdisk.
#pragma once

#include <sys/stat.h>

#include <cstdio>

#include "types.h"

// "-" as an input path reads standard input.
bool IsStandardInput(const char* szPath);

// Opens an input for reading, "-" as standard input. Returns 0, or 1 after
// printing the failure and the system's reason.
INT32 OpenInput(const char* szPath, FILE** ppFile);

// Refuses an open input that cannot be read through (a directory) or that
// is the existing output (pOutputSt, null when there is none), under any
// name. Returns 0, or 1 after printing why.
INT32 CheckInput(FILE* pFile, const char* szPath, const char* szOutput, const struct stat* pOutputSt);

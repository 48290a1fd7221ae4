// Opening and checking the kernel and the ramdisk.
#pragma once

#include <sys/stat.h>

#include "imgweld/stream.h"

// "-" as an input path reads standard input.
bool is_standard_input(const char* path);

// Opens an input for reading, "-" as standard input. Null after printing
// the failure and the system's reason.
unique_stream open_input(const char* path);

// Refuses an open input that cannot be read through (a directory) or that
// is the existing output (`output_st`, null when there is none), under any
// name. Returns 0, or 1 after printing why.
int check_input(std::FILE* file, const char* path, const char* output, const struct stat* output_st);

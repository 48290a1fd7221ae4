// The command line: the usage text and the argument scan.
#pragma once

// What the command line asks for.
struct weld_args {
    const char* kernel = nullptr;
    const char* ramdisk = nullptr;
    const char* output = nullptr;
    const char* alignment = nullptr;  // the -a value as given; none: 2048
};

// Prints the usage text to standard output with the invocation name.
void print_usage(const char* program);

// Scans the argument vector into `args`. Returns 0 when the run can go on,
// 1 after printing the usage text (after naming an unknown option).
int scan_args(int argc, char* argv[], weld_args& args);

// The conventions every program of the kit shares on its command line:
// `--help` and `--version`, and how an unknown option is named.
#pragma once

#include <cstdio>
#include <string>

// "NAME (fwkit) VERSION\n", the line `--version` prints.
std::string version_line(const char* name);

// What the first argument asks for, when it is one of the long forms.
enum class long_request { none, help, version };
long_request long_request_of(int argc, char** argv);

// Prints "NAME: unknown option 'ARG'" on its own line to `to`.
void report_unknown_option(std::FILE* to, const char* name, const char* arg);

// The system's reason for a failed call, on the line after the message.
#pragma once

#include <cstdio>
#include <cstring>

// Prints strerror(error) on its own line. Callers save errno before their
// own message, which may change it.
inline void print_reason(int error) { std::printf("%s\n", std::strerror(error)); }

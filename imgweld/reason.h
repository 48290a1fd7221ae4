// The system's reason for a failed call, on the line after the message.
#pragma once

#include <cstdio>
#include <cstring>

// Prints strerror(iErr) on its own line. Callers save errno before their
// own message, which may change it.
inline void PrintReason(int iErr) { printf("%s\n", strerror(iErr)); }

// Failure messages in the C library's perror form.
#pragma once

// Prints "<action> <what>: <error text>\n" on standard error, for example
// "Failed to read hash image: Input/output error"; with `path`,
// "<action> <what> <path>: <error text>\n".
void report_errno(const char* action, const char* what, const char* path = nullptr);

#include "report.h"

#include <cerrno>
#include <cstdio>

void report_errno(const char* action, const char* what) {
    const int error = errno;
    char message[128];  // built on the stack: a failure report allocates nothing
    std::snprintf(message, sizeof message, "%s %s", action, what);
    errno = error;
    std::perror(message);
}

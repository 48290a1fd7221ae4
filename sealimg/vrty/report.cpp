#include "sealimg/vrty/report.h"

#include <cerrno>
#include <cstdio>

void report_errno(const char* action, const char* what, const char* path) {
    const int error = errno;
    char message[4200];  // built on the stack: a failure report allocates nothing
    if (path)
        std::snprintf(message, sizeof message, "%s %s %s", action, what, path);
    else
        std::snprintf(message, sizeof message, "%s %s", action, what);
    errno = error;
    std::perror(message);
}

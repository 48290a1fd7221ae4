/*
 * Builds the version line and matches the first argument exactly against the two long forms;
 * printing and exiting are left to the caller.
 */
#include "common/program_info.h"

#include <cstring>

#ifndef KIT_VERSION
#error "KIT_VERSION comes from the project's version"
#endif

std::string version_line(const char* name)
{
    // KIT_VERSION has to be a string literal, since it is joined to its neighbours at compile
    // time.
    return std::string(name) + " (fwkit) " KIT_VERSION "\n";
}

long_request long_request_of(int argc, char** argv)
{
    if (argc < 2)
        return long_request::none;
    if (std::strcmp(argv[1], "--help") == 0)
        return long_request::help;
    if (std::strcmp(argv[1], "--version") == 0)
        return long_request::version;
    return long_request::none;
}

void report_unknown_option(std::FILE* to, const char* name, const char* arg)
{
    std::fprintf(to, "%s: unknown option '%s'\n", name, arg);
}

// The input module, mapped read-only, and the output module, a copy of it
// mapped for rewriting.
#pragma once

#include <cstddef>
#include <string>

#include "common/unique_fd.h"
#include "modpare/module_image.h"

struct input_module {
    unique_fd fd;
    const void* map = nullptr;
    size_t length = 0;         // of the file, all of it mapped
    size_t module_length = 0;  // what is slimmed: all of it, or what precedes a dropped signature
};

// Opens and maps the input, all of it the module. Returns 0, or
// EXIT_OPEN_INPUT or EXIT_MAP_INPUT (also for an empty input) after
// printing why.
int open_input(const char* path, input_module& in);

struct output_module {
    unique_fd fd;
    module_image image;     // the whole copy, mapped shared
    bool is_input = false;  // the input file under another name
};

// Opens (creating with 0644, never truncating) the output, makes it at least
// as long as the module, maps the module's length of it and copies the
// module there. Returns 0, or EXIT_OPEN_OUTPUT or EXIT_MAP_OUTPUT after printing why.
int make_output(const std::string& path, const input_module& in, output_module& out);

// Unmaps and closes the output; the changes are in the file. An output that
// is the input file is cut to the module's length, so that a dropped
// signature does not stay behind the module.
void close_output(output_module& out);

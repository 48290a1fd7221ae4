// depack's command line: the options, read once into the records the run
// is given.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "depack/cli/offset.h"
#include "depack/extract/run_options.h"
#include "depack/extract/walk/selection.h"
#include "depack/report/fatal.h"

namespace depack {

struct path_free {
    void operator()(path_node* node) const { free_path(node); }
};

struct command_line {
    run_options options;
    std::string destination = "squashfs-root";  // without trailing slashes, except "/" itself
    bool stat_only = false;  // -stat
    bool scan = false;       // -scan
    offset_option offset;    // -offset
    bool json = false;       // -json: JSON lines on standard output instead of extracting
    bool tar = false;        // -tar: a pax archive instead of extracting
    std::string tar_file;    // -tar's file, "-" for standard output
    const char* image = nullptr;  // the image file
    std::unique_ptr<path_node, path_free> paths;  // what to extract: the names given and -ef files
};

// How reading the command line ended: a run to make, or the exit status
// of one that is over already (--help, --version, or -version alone), or
// the failure to report (status 1).
struct parsed_command_line {
    command_line run;
    int exit_status = -1;  // >= 0: end with it
    fatal error;
};

// Reads argv. -version prints its text as soon as it is met; names of
// selection files (-ef) are read as they are met, so -regex applies to
// those given after it.
parsed_command_line parse_command_line(int argc, char* argv[]);

// The usage text.
void print_usage(FILE* to, const char* program);

}  // namespace depack

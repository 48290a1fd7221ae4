// depackfs's command line: IMAGE MOUNTPOINT, FUSE's -f, -d and -s, and
// -o options, some of which are depackfs's own (offset=, uid=, gid=,
// cache=) while the rest (allow_other, ...) go to FUSE as they are.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "depack/cli/offset.h"
#include "depackfs/attributes.h"

namespace depackfs {

// The block cache when cache= is not given, in MiB: four blocks of the
// largest size (1 MiB) read ahead for each of 16 processors.
constexpr uint64_t DEFAULT_CACHE_MB = 64;

struct mount_options {
    std::string image, mountpoint;
    depack::offset_option offset;
    owner_override owners;
    uint64_t cache_mb = DEFAULT_CACHE_MB;
    bool foreground = false, debug = false, single_thread = false;
    std::vector<std::string> fuse_options;  // -o options passed on to FUSE
};

struct parsed_options {
    mount_options options;
    int exit_status = -1;  // >= 0: end at once with this status (--help, --version, a mistake)
};

// Reads the command line; --help and --version print to standard output,
// mistakes go to standard error with a hint at --help.
parsed_options parse_options(int argc, char* argv[]);

void print_usage(std::FILE* to);

}  // namespace depackfs

// One run of depackfs from its command line to its exit status: open the
// image and load its tables, index its directories, mount it, serve
// requests until it is unmounted (or, in the foreground, until SIGINT or
// SIGTERM unmounts it), then write the closing note.
#pragma once

namespace depackfs {

int run_depackfs(int argc, char* argv[]);

}  // namespace depackfs

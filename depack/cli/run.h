// depack's run from its command line to its exit status.
#pragma once

namespace depack {

// Runs depack with the command line `argv` and returns the exit status.
// Every thread the run starts has ended when it returns, so a process may
// make several runs one after another.
int run_depack(int argc, char* argv[]);

}  // namespace depack

// Runs a program as a child process and captures what it did.
#pragma once

#include <string>
#include <vector>

namespace kit_test {

struct run_result {
    int status = -1;       // exit status, or 128 + signal number
    bool signalled = false;
    std::string out;       // standard output
    std::string err;       // standard error
};

// argv as it is started: in a cross build run under qemu-user
// (KIT_TEST_EMULATOR names the emulator), a program built for the target
// is started through a host script that runs it under the emulator, also
// when a host program (setpriv, sh -c) starts it; host programs run as
// they are.
std::vector<std::string> emulated(const std::vector<std::string>& argv);

// Starts argv[0] (a path) with argv, feeds `input` on standard input,
// optionally in working folder `cwd`, and waits for it.
run_result run(const std::vector<std::string>& argv, const std::string& input = "",
               const std::string& cwd = "");

}  // namespace kit_test

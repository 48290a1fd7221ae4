// Starting the cross toolchain's tools as child processes, without a shell.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/unique_fd.h"

// A tool's command text (its path and arguments joined by single blanks)
// must stay shorter than this.
constexpr size_t COMMAND_MAX = 13312;

std::string command_text(const std::vector<std::string>& argv);

struct tool_process {
    pid_t pid = -1;
    unique_fd output;  // the pipe of the tool's standard output, when it is read
};

// Starts argv[0] (searched in PATH when it holds no slash) with its
// arguments as separate words; with `read_output` its standard output comes
// through a pipe. Returns 0 or the error number of the failed start.
int start_tool(const std::vector<std::string>& argv, bool read_output, tool_process& tool);

// Closes the pipe (if any) and waits for the tool. Returns its wait status
// (as waitpid gives it), or 0 when there was no tool to wait for.
int wait_tool(tool_process& tool);

// Starting the cross toolchain's tools as child processes, without a shell.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

// A tool's command text (its path and arguments joined by single blanks)
// must stay shorter than this.
constexpr size_t COMMAND_MAX = 13312;

std::string command_text(const std::vector<std::string>& argv);

struct tool_process {
    pid_t pid = -1;
    FILE* output = nullptr;  // the tool's standard output, when it is read
};

// Starts argv[0] (searched in PATH when it holds no slash) with its
// arguments as separate words; with `read_output` its standard output comes
// through a pipe. Returns 0 or the error number of the failed start.
int start_tool(const std::vector<std::string>& argv, bool read_output, tool_process& tool);

// Closes the pipe (if any) and waits for the tool. Returns its wait status
// (as waitpid gives it), or 0 when there was no tool to wait for.
int wait_tool(tool_process& tool);

// Reads a tool's whole standard output on a thread of its own, so that the
// tool runs on while another tool's listing is read and never waits on a
// full pipe.
class output_collector {
public:
    explicit output_collector(FILE* output);
    ~output_collector();  // waits for the end of the output
    output_collector(const output_collector&) = delete;
    output_collector& operator=(const output_collector&) = delete;

    // Waits for the end of the output and hands over what was read.
    std::string& text();

private:
    std::string text_;
    std::thread thread_;
};

// A tool's standard output, read from its pipe in pieces as it comes and
// handed out line by line.
#pragma once

#include <cstddef>
#include <string>

struct tool_output {
    int fd = -1;       // the pipe; not owned
    std::string data;  // what was read; lines from `used` on are not handed out yet
    size_t used = 0;
    size_t searched = 0;  // data before this holds no line feed after `used`
    bool ended = false;  // the pipe reached its end (or failed)
};

// Reads once from the pipe, waiting until something comes. False once the
// output has ended.
bool read_more(tool_output& out);

// The next whole line, its line feed replaced by a NUL; at the end also the
// last line without a line feed. Null when no whole line has come yet. The
// text stays valid and writable until the next read_more.
char* next_line(tool_output& out);

// Waits until `first` or `second` (when it has not ended) has something to
// read, and reads it: whichever tool writes is never held up by a full pipe.
void read_either(tool_output& first, tool_output& second);

// Writing the output so that a failed run leaves an existing output as it
// was: the image goes into a new file beside the output, which replaces the
// output by rename only once the whole image is written.
#pragma once

#include <cstdio>
#include <string>

// The output being written. Whatever has not been committed when it goes
// out of scope is discarded.
struct new_output {
    std::FILE* file = nullptr;
    std::string target;    // the file that gets replaced, symbolic links followed
    std::string new_path;  // the new file; empty when the output is written in place

    new_output() = default;
    new_output(const new_output&) = delete;
    new_output& operator=(const new_output&) = delete;
    ~new_output();
};

// Opens the output for writing. An existing device or pipe is written in
// place, as it cannot be replaced. Otherwise a new file is made in the
// directory of the file the output path leads to (symbolic links followed,
// so a link keeps pointing at the image): with the permission bits of the
// existing output, and its owner where that can be kept, or as a plain
// create makes them. An existing output the caller may not write is
// refused, although the folder would allow the rename. Until the new file
// is committed or discarded, a SIGHUP, SIGINT, SIGPIPE or SIGTERM removes
// it before ending the process. Returns 0, or -1 with errno set.
int open_new_output(const char* output, new_output& out);

// Flushes the image to the disk, closes it and renames the new file over
// the output. Returns 0, or -1 with errno set after removing the new file.
int commit_new_output(new_output& out);

// Closes the output and removes the new file; the old output stays as it
// was. Does nothing more after a commit.
void discard_new_output(new_output& out);

// The reading side of the round trip: the built depack extracts an image
// into a folder, and the folder is read back as plain records. Going
// through the program keeps the target independent of the reader's
// internal interface.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace roundtrip {

struct run_result {
    int status = -1;  // the exit status, or -1 when the program did not exit normally
    std::string out, err;
};

// Runs the program `argv[0]` with standard output and error captured
// through files in `scratch`.
run_result run_program(const std::vector<std::string>& argv, const std::string& scratch);

// One entry found on disk.
struct found {
    char kind = '?';  // d - l b c p s
    unsigned mode = 0;  // the 12 permission bits
    unsigned uid = 0, gid = 0;
    long long mtime = 0;
    std::string contents;  // regular files
    std::string target;    // symbolic links
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    unsigned long nlink = 0;
    std::map<std::string, std::string> xattrs;
};

// Every entry below `root` and `root` itself ("/"), by path from `root`.
std::map<std::string, found> read_tree(const std::string& root);

// Removes `path` and everything below it.
void remove_tree(const std::string& path);

}  // namespace roundtrip

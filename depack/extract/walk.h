// The two walks of the image's directory tree from a directory inode.
#pragma once

#include "depack/report/fatal.h"

namespace depack {

struct subdir_list;

// Counting pass: adds the selected entries to total_inodes, total_files and
// total_blocks. `block` and `offset` locate the directory's inode. Its
// value is 1 when the directory could be read, else 0; it fails when memory
// for the walk runs out.
fallible<int> pre_scan(const char* path, unsigned int block, unsigned int offset, subdir_list* list);

// Lists or extracts the directory at `path` (the destination for the root),
// creating it before its contents and giving it its attributes after them.
// Its value is 1 when the directory could be read (and created), else 0; it
// fails when memory runs out, when creating an entry fails (create_inode),
// and with the run's recorded failure (record_failure), which ends it at
// the next entry.
fallible<int> dir_scan(const char* path, unsigned int block, unsigned int offset, subdir_list* list);

// Before extracting (after pre_scan has read the root directory): creates
// the destination `path` with the mode of the root directory at (block,
// offset) and registers it, so that a destination that cannot be made ends
// the run before anything is written.
// With -force one already there is used when it is a directory. Returns 1
// (also when the root directory cannot be read: the walk reports that), or
// 0 after "dir_scan: failed to open directory %s, because %s\n".
int make_destination(const char* path, unsigned int block, unsigned int offset);

// Sets the attributes of every directory the walk has left and not yet
// given them, waiting for the files inside them; errno is kept. Every block
// must have been handed over (finish_files).
void set_left_directories();

}  // namespace depack

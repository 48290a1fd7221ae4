// The two walks of the image's directory tree from a directory inode.
#pragma once

#include "depack/extract/pipeline/failure.h"
#include "depack/extract/run_options.h"
#include "depack/extract/run_stats.h"
#include "depack/report/fatal.h"

namespace depack {

struct image;
struct output;
struct subdir_list;

// What a walk uses of its run: the image, the settings, the counters, the
// run's recorded failure (which ends the walk at its next entry) and the
// output entries are made in (null: nothing is made, as when listing).
struct walk_run {
    const image& source;
    const run_options& options;
    run_stats& stats;
    failure_record& failure;
    output* out = nullptr;
};

// Counting pass: adds the selected entries to total_inodes, total_files and
// total_blocks. `block` and `offset` locate the directory's inode. Its
// value is 1 when the directory could be read, else 0; it fails when memory
// for the walk runs out.
fallible<int> pre_scan(walk_run& run, const char* path, unsigned int block, unsigned int offset,
                       subdir_list* list);

// Lists or extracts the directory at `path` (the destination for the root):
// the output makes it before its contents and gives it its attributes
// after them. Its value is 1 when the directory could be read (and made),
// else 0; it fails when memory runs out, when making an entry fails, and
// with the run's recorded failure.
fallible<int> dir_scan(walk_run& run, const char* path, unsigned int block, unsigned int offset,
                       subdir_list* list);

// Before extracting (after pre_scan has read the root directory): has the
// output make the destination `path` for the root directory at (block,
// offset), so that a destination that cannot be made ends the run before
// anything is written. Returns 1 (also when the root directory cannot be
// read: the walk reports that, and when nothing is made), or 0 after the
// output's message.
int make_destination(walk_run& run, const char* path, unsigned int block, unsigned int offset);

}  // namespace depack

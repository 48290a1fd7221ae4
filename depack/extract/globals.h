// Run settings and counters of a depack run, shared by every thread.
//
// Settings are written by main before the worker threads start and only read
// afterwards. Counters shown by the progress bar are updated by the main and
// writer threads while the progress thread reads them, so they are atomic.
#pragma once

#include <atomic>

namespace depack {

struct image;

extern int lsonly;        // list only, create nothing (-ls, -lls)
extern int info;          // print each file as it is created (-info, -linfo)
extern int short_ls;      // 0 selects the long listing (-lls, -linfo)
extern int progress;      // draw the progress bar
extern int force;         // overwrite existing entries (-force)
extern int use_regex;     // selection names are extended regular expressions
extern int processors;    // inflating threads; -1 until known
extern int root_process;  // the effective user id is 0
extern int no_xattrs;     // leave extended attributes alone (-no-xattrs)
extern int strict;        // a run where anything failed ends with status 2 (-strict)

// The image being extracted, opened by main before anything else of the
// run starts and kept to the end of the process; only read.
extern const image* run_image;

// Its block size, as its superblock gives it.
int run_block_size();

extern std::atomic<int> total_inodes, total_files, total_blocks, cur_blocks;
extern std::atomic<int> file_count, dir_count, sym_count, dev_count, fifo_count;
// Entries that were reported and not created (or, listing, not read).
extern std::atomic<int> failed_count;

}  // namespace depack

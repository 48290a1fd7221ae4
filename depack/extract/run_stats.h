// The counters of one depack run: what the counting pass found to do and
// what has been done. The walk, the writers and the progress thread use
// them at once, so each is atomic.
#pragma once

#include <atomic>

namespace depack {

struct run_stats {
    // Counted by the counting pass: selected entries, regular files among
    // them, and their data blocks (each file once, whatever its links).
    std::atomic<int> total_inodes{0}, total_files{0}, total_blocks{0};
    // Data blocks written so far.
    std::atomic<int> cur_blocks{0};
    // Entries created, by kind.
    std::atomic<int> file_count{0}, dir_count{0}, sym_count{0}, dev_count{0}, fifo_count{0};
    // Entries that were reported and not created (or, listing, not read).
    std::atomic<int> failed_count{0};
};

// What the progress bar measures: the entries to create that are neither
// directories nor regular files plus the blocks of the regular files, and
// how many of them are done.
inline int progress_total(const run_stats& s) { return s.total_inodes - s.total_files + s.total_blocks; }
inline int progress_done(const run_stats& s) { return s.sym_count + s.dev_count + s.fifo_count + s.cur_blocks; }

}  // namespace depack

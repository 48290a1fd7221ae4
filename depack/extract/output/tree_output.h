// The file system output: the selected entries made as a tree below the
// destination, every one relative to its parent directory's descriptor and
// never through a symbolic link, regular files written by the writer
// threads.
//
// Each directory the walk has entered is held open (tree_dir::fd, an
// O_PATH descriptor opened from its parent's without following symbolic
// links), so an entry is made relative to its parent with a constant
// number of system calls. At most dir_budget() of them are open at once;
// beyond that the shallowest are closed and opened again, from the nearest
// ancestor still open, when the walk comes back up to them.
//
// Regular files are created by the writers from copies of the directory's
// descriptor, one directory's files by one writer, and counted in its
// dir_pending until finished. Before an entry whose name does not sort
// after the one before it (only such a name can be a queued file's) the
// output waits for that count to drop to 0: an image's names are in order
// and unique, so the wait costs nothing on a sound one. A directory the
// walk leaves while its files are unfinished gets its own attributes
// later, in the order the walk left them (so after everything inside it),
// once its files are finished: see left_dir.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "depack/extract/output/entry_context.h"
#include "depack/extract/output/jobs.h"
#include "depack/extract/output/output.h"
#include "depack/extract/output/writers.h"
#include "depack/extract/pipeline/failure.h"
#include "depack/extract/run_options.h"
#include "depack/extract/run_stats.h"

namespace depack {

struct image;
struct pipeline;

// One directory the walk has entered and not yet left.
struct tree_dir {
    std::string name;          // inside its parent (empty for the root)
    int fd = -1;               // open for the *at calls; -1 when not held
    std::shared_ptr<dir_pending> pending;  // its files the writers have not finished
    std::string last_name;     // the name of its latest entry
};

// A directory the walk has left whose own attributes wait for its files.
struct left_dir {
    std::shared_ptr<dir_pending> pending;
    int mode, uid, gid, mtime;  // from its listing
    uint32_t xattr;
    bool root;               // the destination, given its attributes by path
    int parent_fd;           // else a copy (dup) of its parent's descriptor
    std::string name;        // its name there
    std::string path;
};

// created_inode: inode number -> first path, and the directory whose
// writers may still be creating it. A map holds only the numbers seen, so
// no inode number, however large or small, falls outside it.
struct created_entry {
    std::string path;
    std::shared_ptr<dir_pending> dir;
};

// A regular file whose blocks are still being handed to its writer.
struct file_feed {
    file_job* job;  // freed by the writer once the last block is handed over
    int writer;     // the job's writer (the job may be gone)
    std::vector<uint32_t> words;
    int next;            // index of the next block to hand over
    uint64_t position;   // image position of that block's stored data
    int last;            // index of the file's last block
    int last_length;     // bytes of the file in that block
    int fragment_bytes;  // bytes of the tail in its fragment block; 0 once handed over
    int fragment_offset;
    uint64_t fragment_start;
    int fragment_size;
};

struct tree_output : output {
    tree_output(const image& img, const run_options& opts, run_stats& counters, failure_record& failed,
                pipeline& reading);
    // Ends and joins the writers; a file the walk had not finished handing
    // over is closed where it stands.
    ~tree_output() override;

    bool begin(const char* path, const dir_listing& root) override;
    bool enter_directory(const char* path, const char* name, const dir_listing& dir) override;
    void before_entry(const char* name) override;
    fatal add_entry(const char* path, const char* name, inode_record& inode) override;
    void leave_directory(const char* path, const dir_listing& dir) override;
    void settle() override;
    fatal finish() override;

    const image& source;
    const run_options& options;
    run_stats& stats;
    failure_record& failure;
    pipeline& blocks;
    entry_context entries;
    writer_pool writers;

    // The directories entered and not left, the root first, and how many of
    // their descriptors are held (the root's, the destination's, is not
    // counted): no directory above `shallowest` holds one.
    std::vector<tree_dir> dirs;
    size_t open_fds = 0;
    size_t shallowest = 1;
    size_t budget = 0;
    int next_dir_writer = 0;   // the writer of the next directory's small files
    int next_file_writer = 0;  // the writer of the next file of several blocks

    std::unordered_map<long long, created_entry> created_inode;
    // Files being fed, oldest first.
    std::deque<file_feed> feeding;
    // Left directories in the order the walk left them, each after
    // everything below it; the oldest is given its attributes first.
    std::deque<left_dir> left_dirs;
};

// Starts the output's `writers` writer threads; `inflaters` is the number
// of inflating threads they keep busy.
fatal start_output(tree_output& out, int inflaters, int writers);

// How many directory descriptors the output may hold: half of what the
// descriptor limit leaves beside the writers' waiting files and the
// descriptors the rest of the program keeps, and at least a few.
size_t dir_budget();

}  // namespace depack

// The -tar output: the selected entries as one POSIX pax archive instead
// of a tree, in walk order, written with libarchive on the walk's thread.
// Nothing is made on disk, so nothing needs privileges: owners are stored
// as numbers, devices with their numbers, the whole mode with setuid,
// setgid and sticky bits, extended attributes as pax records, and files
// with holes as sparse entries whose holes are not stored. Paths are
// relative to the image's root without "./" (archive_path.h), the root
// itself as ".".
//
// A file's data comes through the run's block caches and inflating threads,
// and no entry is left in the archive half written: a file whose blocks fit
// in the queue (below) is held in the cache whole before it is written; a
// larger one is written as its blocks come when the archive is a regular
// file, and taken back out of it when a block fails, and is otherwise
// inflated into an unnamed spool file first. A file with a block that
// cannot be read or inflated is left out.
//
// Entries wait in a queue, in walk order, with the blocks of their files
// asked for as they join it: the inflating threads work on the files
// ahead while the walk's thread writes the oldest. The queue holds at most
// half the data cache in blocks, and no more than 32 Mbytes of them (as
// far as an extraction runs ahead of its writers), and is emptied before a
// message (settle) and at the end.
//
// The archive depends on the image and the options alone: no time of the
// run, no names of users or groups, records in a fixed order.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "depack/extract/output/archive_sink.h"
#include "depack/extract/output/output.h"
#include "depack/extract/pipeline/failure.h"
#include "depack/extract/run_options.h"
#include "depack/extract/run_stats.h"

namespace depack {

struct cache_block;
struct image;
struct pipeline;

struct entry_free {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using entry_ptr = std::unique_ptr<archive_entry, entry_free>;

// What reading a regular file's data needs of its inode (the block list
// stays in the image's inode table for the whole run).
struct file_shape {
    int blocks = 0;
    const unsigned char* block_list = nullptr;
    int64_t size = 0;
    uint32_t fragment = 0;
    int fragment_bytes = 0;
    int fragment_offset = 0;
    int64_t start = 0;
};

// One piece of a file's data: a block of the data cache, the tail in its
// fragment block, or a hole (no entry).
struct piece {
    cache_block* entry = nullptr;
    int offset = 0;  // where the file's bytes begin in the block
    int length = 0;  // the file's bytes in it
};

// The pieces of one file, asked for in turn; the entries still held are
// released when it ends.
struct file_pieces {
    std::vector<piece> all;
    size_t fetched = 0;   // pieces whose entry has been asked for
    size_t released = 0;  // pieces before this are released
    std::vector<uint32_t> words;
    uint64_t position = 0;  // image position of the next data block to fetch
    uint64_t fragment_start = 0;
    int fragment_size = 0;
    file_pieces() = default;
    file_pieces(const file_pieces&) = delete;
    file_pieces& operator=(const file_pieces&) = delete;
    ~file_pieces();
};

// An entry waiting for the ones before it to be written.
struct queued_entry {
    entry_ptr header;
    std::string path;
    bool file = false;        // a regular file, or a hard link that may become one
    bool hard_link = false;   // its header names the first path of its inode
    long long number = -1;    // its inode number; -1 when the image stores none
    file_shape shape;
    std::unique_ptr<file_pieces> pieces;  // a file's, asked for; null: read when written
    bool queued = false;      // its pieces count in the queue's
};

struct archive_free {
    void operator()(archive* a) const { archive_write_free(a); }
};

struct tar_output : output {
    tar_output(const image& img, const run_options& opts, run_stats& counters, failure_record& failed,
               pipeline& reading);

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
    archive_sink sink;  // before the archive, which writes to it until freed
    std::unique_ptr<archive, archive_free> tar;
    std::string name;  // the archive's name in messages ("-": standard output)
    // Inode number -> the archive path of its first entry (written or
    // queued), for hard links; and the numbers whose first entry is written.
    std::unordered_map<long long, std::string> first_path;
    std::unordered_set<long long> written;
    std::deque<queued_entry> queue;
    size_t queued_pieces = 0;     // pieces the queue's files hold
    size_t queued_fragments = 0;  // of them, tails in fragment blocks
    size_t hold = 1;              // the most pieces held at once
    size_t fragment_hold = 1;     // the most tails held at once: half the fragment cache
    std::vector<char> zeros;    // a block of zeros, for holes
};

// Starts the archive on the open descriptor `fd`, named `name` in messages.
fatal open_archive(tar_output& out, int fd, const char* name);

}  // namespace depack

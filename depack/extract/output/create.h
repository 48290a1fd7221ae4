// Creation of the non-directory entries of the extracted tree.
#pragma once

#include <memory>

#include "depack/report/fatal.h"

namespace depack {

struct dir_pending;
struct entry_parent;
struct inode_record;
struct tree_output;

// Makes the entry `path` for `inode`: a hard link when the inode was
// already handled under another path, else a regular file (write_file), a
// symbolic link, a device node (superuser only) or a fifo; sockets are
// reported and skipped. Its value is 1 when the entry was handled (also
// when its creation failed and was reported), 0 for an unknown type code or
// a failed hard link; it fails when memory for the file's jobs runs out or
// the run has failed (record_failure).
fallible<int> create_inode(tree_output& out, const char* path, inode_record* inode);

// Creates and opens the regular file `path` and queues it for the writers as
// one file_job, then hands over its block_job records, fetching every
// stored block through the block caches. The blocks of the last few files
// are handed over in turn, so some may still wait when it returns (for
// finish_files). Its value is 1 when the file is queued, 0 when it could
// not be created; it fails as create_inode does.
fallible<int> write_file(tree_output& out, inode_record* inode, const char* path);

// The same two for an entry whose parent directory the caller holds open
// (the output keeps the directories of the walk's current path open):
// `parent.dirfd` is that directory and `parent.name` the entry's name in
// it, so creating the entry costs no resolution of `path`, which is still
// what messages, created_inode and the writers' jobs carry. A hard link's
// target is resolved from its recorded path. With `dir` (the record of the
// parent directory) a regular file is created by its writer, from a copy
// of `parent.dirfd`, and counted in `dir` until finished; a hard link to
// such a file first waits for the file's directory (wait_dir_files).
fallible<int> create_inode_at(tree_output& out, const entry_parent& parent, const char* path, inode_record* inode,
                              const std::shared_ptr<dir_pending>& dir = nullptr);
fallible<int> write_file_at(tree_output& out, const entry_parent& parent, inode_record* inode, const char* path,
                            const std::shared_ptr<dir_pending>& dir = nullptr);

// Hands over every block still waiting; called after the walk, before the
// writers' end marker.
void finish_files(tree_output& out);

// Hands over every block still waiting and waits until the writers have
// finished every file the walk left them to create, then gives the left
// directories their attributes; errno is kept. Called before the walk
// reports a failure, so that a file's failed creation is reported before
// what follows it in the walk, as when the walk created the files itself.
void settle_files(tree_output& out);

// A failed run hands no more blocks over: every file being fed is closed
// by its writer where it stands.
void cut_files(tree_output& out);

// created_inode: for each inode number, the first path under which it was
// handled, so that later entries of the same inode become hard links. Any
// inode number is accepted (numbers outside 1..inode_count included); the
// table holds only the numbers actually seen.
// Prepares an empty table for an image of `inode_count` inodes. Returns 1,
// or 0 when memory runs out.
int init_created_inode(tree_output& out, unsigned int inode_count);
// Empties every entry.
void clear_created_inode(tree_output& out);
// The recorded path of inode `number`, or null.
const char* lookup_created_inode(const tree_output& out, long long number);
// Records `path` for inode `number` (keeps nothing when memory runs out),
// with the directory whose writers may still be creating it.
void record_created_inode(tree_output& out, long long number, const char* path,
                          const std::shared_ptr<dir_pending>& dir = nullptr);

// Gives the left directories their attributes, waiting for the files
// inside them; errno is kept. Every block must have been handed over
// (finish_files).
void set_left_directories(tree_output& out);

}  // namespace depack

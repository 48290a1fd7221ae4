// Where a walk puts what it extracts. The walk reads the image and decides
// what is selected and in which order; an output makes the entries. The
// walk enters a directory before its entries and leaves it after them, so
// an output may give a directory its attributes when it is left.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "depack/report/fatal.h"

namespace depack {

struct dir_listing;
struct inode_record;

struct output {
    virtual ~output() = default;

    // Before the walk: makes the destination `path` for the root directory
    // `root`, so that one that cannot be made ends the run before anything
    // is written. False after reporting it.
    virtual bool begin(const char* path, const dir_listing& root) = 0;

    // The walk enters the directory `path` (`name` inside the directory
    // entered before, null for the root): makes it. False with errno set.
    virtual bool enter_directory(const char* path, const char* name, const dir_listing& dir) = 0;

    // The inode of the directory or entry handed over next (enter_directory
    // or add_entry), read from (block, offset) of the inode table. For
    // outputs that describe where entries lie; the tree needs none of it.
    virtual void locate(const inode_record& inode, uint32_t block, uint32_t offset) {
        (void)inode, (void)block, (void)offset;
    }

    // Before the entry `name` of the directory entered last is made.
    virtual void before_entry(const char* name) = 0;

    // Makes the non-directory entry `name` (whose whole path is `path`) in
    // the directory entered last. Fails as create_inode does.
    virtual fatal add_entry(const char* path, const char* name, inode_record& inode) = 0;

    // The walk leaves the directory entered last, `path`, after all its
    // entries (`dir` is its listing).
    virtual void leave_directory(const char* path, const dir_listing& dir) = 0;

    // Before the walk reports a message: whatever the output still does in
    // the background is done first, so that messages come in walk order.
    // errno is kept.
    virtual void settle() = 0;

    // After the walk: everything handed over is made. Fails with the run's
    // recorded failure.
    virtual fatal finish() = 0;
};

}  // namespace depack

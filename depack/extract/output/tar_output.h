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
// and an entry is written only once every block of it has been read and
// inflated: a file whose blocks fit in half the data cache is held there
// whole; a larger one is inflated into an unnamed spool file first. A file
// with a block that cannot be read or inflated is left out.
//
// The archive depends on the image and the options alone: no time of the
// run, no names of users or groups, records in a fixed order.
#pragma once

#include <archive.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "depack/extract/output/output.h"
#include "depack/extract/pipeline/failure.h"
#include "depack/extract/run_options.h"
#include "depack/extract/run_stats.h"

namespace depack {

struct image;
struct pipeline;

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
    std::unique_ptr<archive, archive_free> tar;
    std::string name;  // the archive's name in messages ("-": standard output)
    // Inode number -> the archive path of its first entry, for hard links.
    std::unordered_map<long long, std::string> first_path;
    std::vector<char> zeros;    // a block of zeros, for holes
    std::vector<char> staging;  // a block read from the image as it is stored
};

// Starts the archive on the open descriptor `fd`, named `name` in messages.
fatal open_archive(tar_output& out, int fd, const char* name);

}  // namespace depack

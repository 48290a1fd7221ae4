// depack's reading layer on a whole image held in memory: the superblock,
// the id, fragment, inode and directory tables, every inode and listing,
// through the counting pass and a list-only walk that creates nothing.
// Every version and byte order is reached through the superblock's fields.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "depack/cli/stat.h"
#include "depack/extract/walk/walk.h"
#include "depack/format/image.h"
#include "depack/format/squashfs.h"
#include "depack/format/super.h"
#include "depack/format/tables.h"

using namespace depack;

namespace {

// The memory file every input is written to.
int input_fd = -1;

// A long listing that creates nothing.
run_options listing() {
    run_options o;
    o.lsonly = true;
    o.short_ls = false;
    o.progress = false;
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Listing lines go to standard output and messages to standard error:
    // point both streams elsewhere, leaving descriptor 2 to the fuzzer.
    if (FILE* sink = fopen("/dev/null", "w")) stdout = stderr = sink;
    input_fd = memfd_create("image", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (ftruncate(input_fd, 0) != 0 || pwrite(input_fd, data, size, 0) != ssize_t(size)) return 0;
    // Each input is an image and a run of its own; a failure ends its run:
    // its result is all there is to it.
    image img;
    img.fd = input_fd;
    if (read_super(img, "image").failed()) return 0;
    squashfs_stat(img, "image");
    if (load_image_tables(img).failed()) return 0;
    const run_options options = listing();
    run_stats stats;
    failure_record failure;
    walk_run run{img, options, stats, failure, nullptr};
    unsigned block = unsigned(img.sBlk.root_inode >> 16), offset = unsigned(img.sBlk.root_inode & 0xFFFF);
    if (pre_scan(run, "root", block, offset, nullptr).error.failed()) return 0;
    if (dir_scan(run, "root", block, offset, nullptr).error.failed()) return 0;
    return 0;
}

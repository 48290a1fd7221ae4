// depack's reading layer on a whole image held in memory: the superblock,
// the id, fragment, inode and directory tables, every inode and listing,
// through the counting pass and a list-only walk that creates nothing.
// Every version and byte order is reached through the superblock's fields.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "depack/extract/create.h"
#include "depack/extract/globals.h"
#include "depack/extract/progress.h"
#include "depack/extract/walk.h"
#include "depack/format/image.h"
#include "depack/format/squashfs.h"

using namespace depack;

namespace {

// The memory file every input is written to.
int input_fd = -1;

// The run's counters, which one input leaves behind.
void reset_counters() {
    total_inodes = total_files = total_blocks = 0;
    file_count = dir_count = sym_count = dev_count = fifo_count = failed_count = 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Listing lines go to standard output and messages to standard error:
    // point both streams elsewhere, leaving descriptor 2 to the fuzzer.
    if (FILE* sink = fopen("/dev/null", "w")) stdout = stderr = sink;
    lsonly = 1;
    short_ls = 0;
    progress = 0;
    input_fd = memfd_create("image", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (ftruncate(input_fd, 0) != 0 || pwrite(input_fd, data, size, 0) != ssize_t(size)) return 0;
    reset_counters();
    // Each input is an image of its own; a failure ends its run: its result
    // is all there is to it.
    image img;
    img.fd = input_fd;
    run_image = &img;
    struct forget {
        ~forget() { run_image = nullptr; }
    } forget_image;
    if (read_super(img, "image").failed()) return 0;
    squashfs_stat(img, "image");
    if (!init_created_inode(img.sBlk.inode_count)) return 0;
    if (load_image_tables(img).failed()) return 0;
    unsigned block = unsigned(img.sBlk.root_inode >> 16), offset = unsigned(img.sBlk.root_inode & 0xFFFF);
    if (pre_scan("root", block, offset, nullptr).error.failed()) return 0;
    clear_created_inode();
    if (dir_scan("root", block, offset, nullptr).error.failed()) return 0;
    return 0;
}

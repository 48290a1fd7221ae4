// depack's reading layer on a whole image held in memory: the superblock,
// the id, fragment, inode and directory tables, every inode and listing,
// through the counting pass and a list-only walk that creates nothing.
// Every version and byte order is reached through the superblock's fields.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "extract/create.h"
#include "extract/globals.h"
#include "extract/progress.h"
#include "extract/walk.h"
#include "format/squashfs.h"

using namespace depack;

namespace {

// Everything one input leaves behind: the reading layer's image state and
// the run's counters.
void reset_run() {
    reset_image_state();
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
    fd = memfd_create("image", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size)) return 0;
    reset_run();
    // A failure ends the input's run: its result is all there is to it.
    if (!read_super("image")) return 0;
    squashfs_stat("image");
    block_size = int(sBlk.block_size);
    block_log = sBlk.block_log;
    if (!init_created_inode(sBlk.inode_count)) return 0;
    if (load_image_tables().failed()) return 0;
    unsigned block = unsigned(sBlk.root_inode >> 16), offset = unsigned(sBlk.root_inode & 0xFFFF);
    if (pre_scan("root", block, offset, nullptr).error.failed()) return 0;
    clear_created_inode();
    if (dir_scan("root", block, offset, nullptr).error.failed()) return 0;
    return 0;
}

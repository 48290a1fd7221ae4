/*
 * Defines the settings with the values they hold until main parses the options, and the counters,
 * which start at zero.
 */
#include "depack/extract/globals.h"

#include "depack/format/image.h"

namespace depack {

int lsonly = 0;
int info = 0;
int short_ls = 1;
int progress = 1;
int force = 0;
int use_regex = 0;
int processors = -1;
int root_process = 0;
int no_xattrs = 0;
int strict = 0;

const image* run_image = nullptr;

// Call only after main has set run_image, which stays null until the image is opened.
int run_block_size() { return static_cast<int>(run_image->sBlk.block_size); }

std::atomic<int> total_inodes{0}, total_files{0}, total_blocks{0}, cur_blocks{0};
std::atomic<int> file_count{0}, dir_count{0}, sym_count{0}, dev_count{0}, fifo_count{0};
std::atomic<int> failed_count{0};

}  // namespace depack

// The parts of one extraction run for tests that drive them by hand: an
// image with only its file and block size set, the settings, the counters,
// the recorded failure, the pipeline and the file system output, none of
// their threads started unless the test starts them.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include "depack/extract/output/tree_output.h"
#include "depack/extract/pipeline/failure.h"
#include "depack/extract/pipeline/pipeline.h"
#include "depack/extract/run_options.h"
#include "depack/extract/run_stats.h"
#include "depack/format/image.h"

namespace depack_test {

struct test_image {
    depack::image img;
    explicit test_image(int block_size, int block_log, int fd = -1) {
        img.sBlk.block_size = static_cast<uint32_t>(block_size);
        img.sBlk.block_log = static_cast<uint16_t>(block_log);
        img.fd = fd;
    }
};

// The reading side alone, for the pipeline's tests.
struct test_pipeline {
    test_pipeline(int block_size, int block_log, int fd) : image(block_size, block_log, fd) {}
    test_image image;
    depack::failure_record failure;
    depack::pipeline blocks{image.img, failure};
};

struct test_run {
    explicit test_run(int block_size = 4096, int block_log = 12, int fd = -1,
                      depack::run_options settings = {})
        : image(block_size, block_log, fd), options(settings) {}
    test_image image;
    depack::run_options options;
    depack::run_stats stats;
    depack::failure_record failure;
    depack::pipeline blocks{image.img, failure};
    depack::tree_output tree{image.img, options, stats, failure, blocks};
};

}  // namespace depack_test

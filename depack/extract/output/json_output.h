// The -json output: instead of making entries, one JSON line per selected
// entry, in walk order, on a stream: what it is and where it lies in the
// image. json_image_line describes the image itself, the line before them.
//
// Strings that are not valid UTF-8 (names, link targets, xattr names and
// values) keep their field with every invalid byte replaced by U+FFFD and
// gain a second field, the same name with "_bytes" appended, holding the
// exact bytes as an array of numbers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "depack/extract/output/output.h"
#include "depack/extract/pipeline/failure.h"
#include "depack/extract/run_options.h"
#include "depack/extract/run_stats.h"

namespace depack {

struct image;

// The first line: version, byte order, variants, compressor, sizes,
// counts, flags, table positions, bytes used and the image's offset in its
// file. Without its newline.
std::string json_image_line(const image& img);

struct json_output : output {
    json_output(const image& img, const run_options& opts, run_stats& counters, FILE* to);

    bool begin(const char* path, const dir_listing& root) override;
    void locate(const inode_record& inode, uint32_t block, uint32_t offset) override;
    bool enter_directory(const char* path, const char* name, const dir_listing& dir) override;
    void before_entry(const char* name) override;
    fatal add_entry(const char* path, const char* name, inode_record& inode) override;
    void leave_directory(const char* path, const dir_listing& dir) override;
    void settle() override;
    fatal finish() override;

    const image& source;
    const run_options& options;
    run_stats& stats;
    FILE* out;
    // The inode handed over by locate(), valid until the next entry.
    const inode_record* located = nullptr;
    uint32_t located_block = 0, located_offset = 0;
};

}  // namespace depack

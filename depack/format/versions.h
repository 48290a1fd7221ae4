// The versions of the format that are read, in one table: which major and
// minor numbers, how the superblock decodes, the dispatch record and the
// framing order of their blocks. read_super picks its image's row from it,
// and the -scan plausibility check accepts exactly the rows it holds.
#pragma once

#include <cstdint>

#include "depack/format/super.h"
#include "depack/report/fatal.h"

namespace depack {

struct image;
struct squashfs_operations;
struct framing_order;
enum class super_fault;

// A superblock as one version decodes it: the version-3 shape that every
// reader uses and, for 4.0, the image's own record (zero for the others).
struct decoded_super {
    superblock shape{};
    superblock_4 own{};
};

struct format_version {
    unsigned major;
    unsigned minor_first;  // the minor numbers read, first to last
    unsigned minor_last;
    int super_bytes;       // how many bytes the superblock takes
    decoded_super (*decode)(const unsigned char* bytes, int big_endian);
    // Whether the table positions and bytes_used fit the `rest` bytes of
    // the file from the image's first byte on (format/scan.h).
    super_fault (*fits)(const decoded_super& s, uint64_t rest);
    // The checks and look-ups read_super makes after the common ones, or
    // null: fails with the message that says what is wrong.
    fatal (*finish)(image& img, const char* name);
    const squashfs_operations* ops;
    // The framings its blocks are tried with; null when the compressor the
    // superblock names decides them (compressed_by is then true).
    const framing_order* framings;
    bool compressed_by;    // the superblock names its compressor
};

// The row of (major, minor), or null for a version that is not read: 1.x,
// 2.x, 3.0, 3.1, 3.76 (raw LZMA blocks) and 4.0 are.
const format_version* find_version(unsigned major, unsigned minor);

// How many bytes a superblock of major version `major` takes, also for a
// version that is not read (as many as the version-3 superblock).
int super_bytes_of(unsigned major);

// The framing order of an image of version `v` whose superblock names
// compression id `compression` (0 for versions without one): null when its
// compressor keeps one format and takes no trials.
const framing_order* framings_of(const format_version& v, unsigned compression);

// The version-3 shape of a 4.0 superblock: the fields every reader uses,
// the id table in place of the uid table, no check byte.
superblock shape_of_4(const superblock_4& s);

}  // namespace depack

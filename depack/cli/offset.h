// The -offset and -scan options: where in its file the image begins, and a
// list of every image the file seems to hold.
#pragma once

#include <cstdint>

#include "depack/report/fatal.h"

namespace depack {

// What a value of -offset reads as.
enum class offset_value { bytes, automatic, not_number, negative, too_large };

// Reads an -offset value: "auto", or a decimal or 0x hexadecimal number of
// bytes with an optional K, M or G suffix (multiples of 1024, either case).
// No blanks or signs; "-" before a number reads as negative; more than the
// largest file position (2^63 - 1) is too large. Sets *bytes for `bytes`.
offset_value parse_offset(const char* text, uint64_t* bytes);

// The -offset setting of a run.
struct offset_option {
    int given = 0;      // -offset was on the command line
    int automatic = 0;  // -offset auto
    uint64_t bytes = 0;
};

// Reads the value of -offset at argv[i] (i may be argc: missing). Fails
// with one of (with the invocation name first):
//   "%s: -offset missing offset\n"
//   "%s: -offset %s is not a number of bytes or auto\n"
//   "%s: -offset %s is negative\n"
//   "%s: -offset %s is too large\n"
fallible<offset_option> read_offset_option(int argc, char* argv[], int i);

// Where the image begins in the open file `fd`: 0 without -offset, else
// the number given, which fails with "%s: -offset %llu (0x%llx) lies past
// the end of %s (%llu bytes)\n" (invocation name, offset, file name, file
// size) when the file is shorter. With auto the file is searched from its
// start for the first plausible superblock; found, "Found a squashfs image
// at offset %llu (0x%llx)\n" goes to standard error; when the file holds
// only images cut short, it fails naming the first (cut_short), else with
// "Can't find a SQUASHFS superblock on %s\n".
fallible<uint64_t> place_image(int fd, const char* program, const char* name, const offset_option& option);

// -scan: one line on standard output for every plausible superblock in the
// open file `fd`, in file order,
//   "offset %llu (0x%llx): %s endian squashfs %u.%u[, %s compressed], %llu
//   bytes used, %u inodes%s\n"
// (byte order "little" or "big"; the compressor only for 4.0; last what
// sets the image apart from its version's standard layout, if anything:
// ", magic shsq", ", little-endian length words", ", raw LZMA blocks"; for
// an image cut short ", cut short: %llu of its bytes are present"). Returns
// the exit status: 0 when at least one was found, 1 after "No squashfs image
// found in %s\n" (`name`) when none was, or when the file could not be read.
int scan_image_file(int fd, const char* name);

}  // namespace depack

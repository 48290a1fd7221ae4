// The round-trip target's input: bytes read as a small image description
// (settings, then entries), written out in the test writer's text form so
// that a finding can be read and rebuilt with testimg.
//
// Layout (a missing byte reads as 0):
//   settings, 16 bytes: version, order and length words, compressor, block
//     size, two bytes of options, metadata block size, run length,
//     processors for the run, LZMA properties, mkfs_time (4), gap, magic
//   then entries, each: kind (low 4 bits; bit 4 extended, bit 5 block
//     device), parent directory (an index among those made so far), name
//     length and name, mode (2), uid and gid (indexes into a fixed list),
//     mtime (4), what the kind needs (a file's contents, a link's target or
//     a device's numbers, see describe_input), and in 4.0 its attributes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace roundtrip {

struct described {
    std::string text;    // the description, in the writer's text form
    int processors = 1;  // for the extraction (-p)
};

described describe_input(const uint8_t* data, size_t size);

}  // namespace roundtrip

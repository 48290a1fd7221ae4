// The superblock: recognising an image, its version and byte order, and the
// -stat report.
#pragma once

#include <cstdint>

namespace depack {

// The decoded superblock, widened to the version-3 fields for every version.
// Written once by read_super; read-only afterwards. Consumers read only the
// version-3 positions (bytes_used, uid_start, inode_table_start,
// directory_table_start, fragment_table_start) and block_size, plus
// inode_count, major, minor, block_log, flags, uid_count, guid_count,
// mkfs_time, root_inode and fragment_count.
struct superblock {
    uint32_t magic;
    uint32_t inode_count;
    uint32_t bytes_used_32;
    uint32_t uid_start_32;
    uint32_t guid_start_32;
    uint32_t inode_table_start_32;
    uint32_t directory_table_start_32;
    uint16_t major;
    uint16_t minor;
    uint16_t block_size_16;
    uint16_t block_log;
    uint8_t flags;
    uint8_t uid_count;
    uint8_t guid_count;
    uint32_t mkfs_time;
    uint64_t root_inode;  // block position << 16 | offset
    uint32_t block_size;
    uint32_t fragment_count;
    uint32_t fragment_table_start_32;
    uint64_t bytes_used;
    uint64_t uid_start;
    uint64_t guid_start;
    uint64_t inode_table_start;
    uint64_t directory_table_start;
    uint64_t fragment_table_start;
    uint64_t lookup_table_start;
};

constexpr int SQUASHFS_SUPER_BYTES = 119;

// Flag bits of superblock::flags.
constexpr unsigned SQUASHFS_NOI = 0x01;     // inodes stored uncompressed
constexpr unsigned SQUASHFS_NOD = 0x02;     // data stored uncompressed
constexpr unsigned SQUASHFS_CHECK = 0x04;   // metadata blocks carry a check byte
constexpr unsigned SQUASHFS_NOF = 0x08;     // fragments stored uncompressed
constexpr unsigned SQUASHFS_NO_FRAG = 0x10; // the image has no fragments
constexpr unsigned SQUASHFS_ALWAYS_FRAG = 0x20;
constexpr unsigned SQUASHFS_DUPLICATE = 0x40;
constexpr unsigned SQUASHFS_EXPORT = 0x80;

extern superblock sBlk;

// 0 for a little-endian image, 1 for a big-endian one. Set by read_super
// before anything else of the image is read.
extern int swap;

// Decodes the 119 superblock bytes of an image of byte order big_endian
// into a cleared record (no widening, no checks).
superblock decode_super(const unsigned char* bytes, int big_endian);

// Reads the superblock from fd, sets sBlk, swap and s_ops. Returns 1 when
// the image is recognised, its version supported and its sizes consistent;
// 0 after its message otherwise. `name` is used in messages only.
int read_super(const char* name);

// Prints the superblock report to standard output. Only after read_super
// returned 1.
void squashfs_stat(const char* name);

}  // namespace depack

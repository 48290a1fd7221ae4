// The superblock: recognising an image, its version and byte order.
#pragma once

#include <cstdint>

#include "depack/report/fatal.h"

namespace depack {

struct image;

// The decoded superblock, widened to the version-3 fields for every version
// (image::sBlk). Written once by read_super; read-only afterwards. Consumers read only the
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
    // Not stored: where the directory table ends, worked out by read_super
    // for every version (version 1: the uid table; versions 2 and 3: the
    // fragment index; 4.0: whatever table follows it).
    uint64_t directory_table_end;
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


// The superblock of a 4.0 image: 96 bytes, every field a whole integer.
struct superblock_4 {
    uint32_t magic;
    uint32_t inode_count;
    uint32_t mkfs_time;
    uint32_t block_size;
    uint32_t fragment_count;
    uint16_t compression;
    uint16_t block_log;
    uint16_t flags;
    uint16_t id_count;
    uint16_t major;
    uint16_t minor;
    uint64_t root_inode;
    uint64_t bytes_used;
    uint64_t id_table_start;
    uint64_t xattr_id_table_start;
    uint64_t inode_table_start;
    uint64_t directory_table_start;
    uint64_t fragment_table_start;
    uint64_t export_table_start;
};

constexpr int SQUASHFS_SUPER_BYTES_4 = 96;

// A table position of a 4.0 superblock that names no table.
constexpr uint64_t SQUASHFS_INVALID_BLK = ~uint64_t{0};

// Flag bits of superblock_4::flags beyond those of superblock::flags.
constexpr unsigned SQUASHFS_NOX = 0x0100;        // xattrs stored uncompressed
constexpr unsigned SQUASHFS_NO_XATTR = 0x0200;   // the image has no xattrs
constexpr unsigned SQUASHFS_COMP_OPT = 0x0400;   // compressor options follow the superblock

// Decodes the 96 superblock bytes of a 4.0 image (no checks).
superblock_4 decode_super_4(const unsigned char* bytes, int big_endian);

// 4.0: the checks and look-ups after the common ones: the id and xattr
// tables' positions, the compressor options, and where the directory table
// ends. Fails with the message that says what is wrong.
fatal finish_super_4(image& img, const char* name);

// Decodes the 119 superblock bytes of an image of byte order big_endian
// into a cleared record (no widening, no checks).
superblock decode_super(const unsigned char* bytes, int big_endian);

// Versions 1 and 2: brings the 32-bit (and version-1 16-bit) fields into
// the version-3 shape that every consumer reads. Other versions: nothing.
void widen_super(superblock& s);

// True when a block size is 2^size_log with size_log from 12 to 20 (4096 to
// 1048576 bytes), the sizes every data buffer is made for.
constexpr bool block_size_valid(uint64_t size, unsigned size_log) {
    return size_log >= 12 && size_log <= 20 && size == uint64_t(1) << size_log;
}

// Reads the superblock from img.fd, sets sBlk, swap and s_ops from its row of
// the table of versions (format/versions.h), and the image's magic form,
// block framings and length word order (format/variants.h), once the image
// is recognised, its version supported and its sizes consistent; fails with
// the message that says why not otherwise. A big-endian image is announced
// on standard error ("Reading a different endian SQUASHFS filesystem on
// %s\n"). `name` is used in messages only.
fatal read_super(image& img, const char* name);

}  // namespace depack

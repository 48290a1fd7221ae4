// The decoded inode, common to every image version.
#pragma once

#include <cstdint>

#include "depack/format/fields.h"

namespace depack {

struct image;

// Type codes of inodes (directory entries carry only 1 to 7).
constexpr int SQUASHFS_DIR_TYPE = 1;
constexpr int SQUASHFS_FILE_TYPE = 2;
constexpr int SQUASHFS_SYMLINK_TYPE = 3;
constexpr int SQUASHFS_BLKDEV_TYPE = 4;
constexpr int SQUASHFS_CHRDEV_TYPE = 5;
constexpr int SQUASHFS_FIFO_TYPE = 6;
constexpr int SQUASHFS_SOCKET_TYPE = 7;
constexpr int SQUASHFS_LDIR_TYPE = 8;
constexpr int SQUASHFS_LREG_TYPE = 9;

// File type bits of each type code (0: not a valid inode).
extern const int lookup_type[10];

constexpr int SQUASHFS_SYMLINK_MAX = 65535;

// One inode, decoded into a record its reader's caller owns. A reader sets
// the fields of the inode's type and leaves the others as they were.
struct inode_record {
    int blocks;                       // regular files: words in the block size list
    const unsigned char* block_list;  // regular files: first size word, inside inode_table
    int64_t data;        // file size; listing size as stored; link length; device number; 0
    uint32_t fragment;   // regular files: fragment index, 0xFFFFFFFF for none
    int fragment_bytes;  // regular files: bytes of the file kept in the fragment
    uint32_t gid;        // group id (the id itself)
    int inode_number;    // as stored; 0 when not `numbered`
    bool numbered;       // versions 3 and 4.0 store inode numbers; the older ones none
    int mode;            // file type bits | 12 permission bits
    int offset;          // file: tail offset in the fragment; directory: listing offset
    int64_t start;       // file: image position of block 0; directory: listing block
    char symlink[SQUASHFS_SYMLINK_MAX + 1];  // symbolic links: the target, NUL-ended
    uint32_t time;       // modification time, seconds since 1970
    int type;            // type code, 1 to 9
    uint32_t uid;        // user id (the id itself)
    uint32_t nlink;      // link count as stored; 1 for basic regular files of 3.x and 4.0, which
                         // store none; 0 for versions 1 and 2, which store none at all
    uint32_t xattr;      // 4.0: index into the xattr id table, SQUASHFS_INVALID_XATTR for none;
                         // the older versions have no xattr table, so any value finds nothing
};

constexpr uint32_t SQUASHFS_INVALID_XATTR = 0xFFFFFFFF;

// A device inode's number (inode_record::data) as Linux packs it: the
// 16-bit numbers of versions 1 to 3 are the case of major and minor below
// 256.
inline unsigned device_major(int64_t data) { return static_cast<unsigned>((data >> 8) & 0xFFF); }
inline unsigned device_minor(int64_t data) {
    return static_cast<unsigned>((data & 0xFF) | ((data >> 12) & 0xFFF00));
}

// Version 3: reads the inode at (block, offset) of the inode table (block
// counted from inode_table_start) into `out`. Returns &out, or null: with
// no message when the block is not in the table, after a message when the
// type is unknown or the inode, its block list, its id indexes or its
// fragment tail lie outside their tables. The read_inode slot of version 3.
inode_record* read_inode(const image& img, uint32_t block, uint32_t offset, inode_record& out);

// 4.0: the same slot and contract for the 14 inode types of this version;
// the extended types come back as their basic kind (8 and 9 as
// SQUASHFS_LDIR_TYPE and SQUASHFS_LREG_TYPE, 10 to 14 as 3 to 7), with
// `xattr` set from their xattr field (SQUASHFS_INVALID_XATTR for the basic
// ones).
inode_record* read_inode_4(const image& img, uint32_t block, uint32_t offset, inode_record& out);

// Versions 2 and 1: the same slot and contract as read_inode. Legacy inodes
// store no inode number: their records are not `numbered`, so the
// created-inode table never finds one again and hard links of these images
// are extracted as copies; reading one changes nothing, so any number of
// threads may read them. Symbolic links, devices, fifos and sockets get the
// superblock's mkfs_time.
inode_record* read_inode_2(const image& img, uint32_t block, uint32_t offset, inode_record& out);
inode_record* read_inode_1(const image& img, uint32_t block, uint32_t offset, inode_record& out);

// Parts shared by the inode readers. Each check reports what it found and
// where and returns false when the inode must be refused.

// One inode's bytes inside inode_table, decoded field by field.
class inode_view {
public:
    // Finds the block of the inode at (block, offset) of the inode table.
    inode_view(const image& img, uint32_t block, uint32_t offset);

    // False when the block is not in the table.
    bool found() const { return found_; }

    // True when `length` bytes from the inode's first byte lie inside
    // inode_table.
    bool fits(uint64_t length) const;

    // True when the inode's first `bytes` bytes and a list of `words` words
    // of `word_bytes` bytes each that follows them lie inside inode_table.
    bool list_fits(unsigned bytes, uint64_t words, unsigned word_bytes) const;

    // Field f of the inode, which fits() must have covered.
    uint64_t get(field f) const;

    // The inode's byte `from`.
    const unsigned char* bytes(unsigned from) const;

    const image& img;
    const uint32_t block, offset;

private:
    bool found_;
    uint64_t at_;  // the inode's first byte in inode_table
};

// The type code in field `type` of the inode's base header, `bytes` bytes
// long; 0 when the header runs past the table, or after "Unknown inode type
// N in READER!" when the code is not from 1 to `last`.
int inode_type(const inode_view& in, unsigned bytes, field type, int last, const char* reader);

// Sets i.uid and i.gid from the inode's id indexes; a gid index equal to
// `same_as_uid` (255; version 1: 15) gives the uid's value. False when an
// index lies outside its table.
bool inode_ids(inode_record& i, unsigned uid, unsigned guid, unsigned same_as_uid, const inode_view& in);

// Directories: checks that the inode's `bytes` bytes fit and stores its
// listing's size, offset and block in i.
bool inode_dir(inode_record& i, const inode_view& in, unsigned bytes, field file_size, field offset,
               field start_block);

// The fragment index of a regular file that has no fragment.
constexpr uint32_t SQUASHFS_INVALID_FRAG = 0xFFFFFFFF;

// Regular files without a fragment: the number of data blocks that hold
// file_size bytes, rounded up without adding first so that no size wraps.
uint64_t whole_blocks(const image& img, uint64_t file_size);

// Regular files of the versions with fragments, whose inode's first `bytes`
// bytes are followed by a list of 32-bit block size words: checks that the
// inode's `bytes` bytes fit, splits its file_size into whole data blocks
// and a tail kept in its fragment at its tail offset (no tail when the
// fragment is SQUASHFS_INVALID_FRAG), checks that the tail fits in its
// fragment block and that the list lies inside the table, and stores the
// file's size, fragment, tail, block count, block list and first block's
// position in i. Arithmetic is 64-bit: a size near 4 Gbytes (or 2^64) must
// not wrap to a handful of blocks.
bool inode_file(inode_record& i, const inode_view& in, unsigned bytes, field file_size, field fragment,
                field tail_offset, field start_block);

// Symbolic links: checks that the inode's `bytes` bytes and the target that
// follows them (symlink_size bytes long) fit, copies the target into
// i.symlink, stopping early at a NUL byte and ending it with a NUL, and
// stores its length in i.data.
bool inode_symlink(inode_record& i, const inode_view& in, unsigned bytes, field symlink_size);

}  // namespace depack

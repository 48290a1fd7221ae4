// Metadata blocks, data block size words, and the inode and directory
// tables loaded whole at the start of a run.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "depack/report/fatal.h"

namespace depack {

struct image;

// Uncompressed contents of one metadata block, at most.
constexpr int SQUASHFS_METADATA_SIZE = 8192;

// Metadata length word: bit 15 set means stored as is; the low 15 bits are
// the stored length, 0 standing for 32768.
constexpr unsigned SQUASHFS_COMPRESSED_BIT = 0x8000;

// The stored length a metadata length word gives (1 to 32768), and whether
// the bytes are stored as they are. Version 1's block size words are the same.
inline int metadata_length(unsigned word) {
    unsigned length = word & (SQUASHFS_COMPRESSED_BIT - 1);
    return length == 0 ? 32768 : static_cast<int>(length);
}
inline bool metadata_stored(unsigned word) { return (word & SQUASHFS_COMPRESSED_BIT) != 0; }

// Data block size word: bit 24 set means stored uncompressed; the stored
// length is the word without bit 24; 0 in a block size list is a hole.
constexpr uint32_t SQUASHFS_COMPRESSED_BIT_BLOCK = 0x1000000;

inline uint32_t data_block_length(uint32_t word) { return word & ~SQUASHFS_COMPRESSED_BIT_BLOCK; }
inline bool data_block_compressed(uint32_t word) { return (word & SQUASHFS_COMPRESSED_BIT_BLOCK) == 0; }

// Inflates a compressed block of `length` bytes into `out` (room `room`
// bytes, the block's limit) with the image's decompressor, trying the
// framings of zlib and LZMA images in turn (format/framing.h). `expected`
// is the block's size when known (a file's data block), else 0. Returns
// the inflated length, or -1 after its message ("zlib::uncompress failed,
// ..." for zlib) when the block is damaged or inflates past `room`.
int inflate_block(const image& img, const unsigned char* in, int length, unsigned char* out, int room,
                  int expected = 0);

// Reads the metadata block at image position `position` into buffer (room
// for SQUASHFS_METADATA_SIZE bytes), inflating it when compressed. On
// success stores the next block's position into *next (when not null) and
// returns the contents' length; returns 0 after a message. A block whose
// stored length is above 8192 is refused unread.
int read_block(const image& img, uint64_t position, uint64_t* next, unsigned char* buffer);

// Decodes `count` 32-bit size words at source (image byte order) into words.
// Returns 1, or 0 after a message when a stored length exceeds block_size.
// The read_block_list slot of versions 2 and 3.
int read_block_list(const image& img, uint32_t* words, const unsigned char* source, int count);

// Version 1: the same from 16-bit words (bit 15: stored uncompressed; the
// low 15 bits the stored length, 0 standing for 32768), each widened to the
// size word above. Version-1 files have no holes.
int read_block_list_1(const image& img, uint32_t* words, const unsigned char* source, int count);

// Metadata block image position (low 32 bits) -> where its contents begin in
// the table buffer. Entries are only added.
using hash_table = std::unordered_map<uint32_t, int>;

// Records block position key -> value (a later add of the same key wins).
// Returns 1, or 0 after "add_hash: out of memory in malloc\n".
int add_entry(hash_table& table, uint32_t key, int value);

// The value recorded for key, or -1 when there is none.
int lookup_entry(const hash_table& table, uint32_t key);

// Load every metadata block from image position start up to end into the
// table. Fail with "NAME: failed to read block\n" after the block's own
// message, "NAME: out of memory in realloc\n" or "NAME: table larger than 2
// Gbytes\n", NAME being the function's.
fatal uncompress_inode_table(image& img, uint64_t start, uint64_t end);
fatal uncompress_directory_table(image& img, uint64_t start, uint64_t end);

}  // namespace depack

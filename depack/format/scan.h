// Finding squashfs images inside a larger file (a flash dump, an update
// file): whether a superblock is plausible, and a search of a whole file for
// plausible superblocks.
//
// Plausible is stricter than the magic word (any of its forms): the version
// is one that is read (1.x, 2.x, 3.0, 3.1, 3.76, 4.0), the block size is 2^block_log from 4096
// to 1048576 bytes, bytes_used fits in the rest of the file, and the table
// positions lie in order inside bytes_used: after the superblock the inode
// table, then the directory table, then every other table. Nothing is
// inflated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "depack/format/super.h"
#include "depack/report/fatal.h"

namespace depack {

struct image;

struct magic_form;

// Why a superblock is not plausible.
enum class super_fault {
    none,        // plausible
    magic,       // no magic form (format/variants.h), or the file ends inside it
    version,     // a version (or a 4.0 compressor) that is not read
    blocks,      // block size and block_log disagree or are out of range
    bytes_used,  // bytes_used runs past the end of the file
    tables,      // table positions out of order or outside bytes_used
};

// What a plausible superblock says about its image.
struct found_super {
    uint64_t offset = 0;  // file position of the superblock (set by next_super)
    int big_endian = 0;
    unsigned major = 0;
    unsigned minor = 0;
    unsigned compression = 0;  // 4.0 compression id; 0 for versions without one
    uint64_t bytes_used = 0;
    uint32_t inode_count = 0;
    const magic_form* magic = nullptr;
    // bytes_used runs past the end of the file while everything else is
    // sound: the image was cut short, and `present` bytes of it are there.
    bool cut_short = false;
    uint64_t present = 0;
    // The superblock's version-3 shape, as far as the variants' probe
    // reads it (table positions, flags, version).
    superblock shape{};
};

// Judges the superblock whose first byte is at `bytes`, of which `available`
// bytes can be read, for an image that has `rest` bytes of the file from its
// first byte on. Fills *found (all but offset) when it is plausible.
super_fault plausible_super(const unsigned char* bytes, size_t available, uint64_t rest,
                            found_super* found);

// The bytes_used and table position checks of plausible_super, on a
// superblock of version 1 to 3 as read_super leaves it (widened), and on a
// 4.0 superblock (whose absent tables are passed over).
super_fault super_fits(const superblock& s, uint64_t rest);
super_fault super_fits_4(const superblock_4& s, uint64_t rest);

// The name of a 4.0 compression id: gzip, lzma, lzo, xz, lz4, zstd; null
// for any other id.
const char* compression_name(unsigned id);

// A search of a file, front to back, in pieces of `piece` bytes that
// overlap by one superblock, so that a superblock across the end of a piece
// is seen whole. The magic words are found with a byte search; each hit is
// judged with plausible_super.
constexpr size_t SEARCH_PIECE = 4u << 20;

struct super_search {
    int file = -1;
    uint64_t file_size = 0;
    size_t piece = SEARCH_PIECE;
    std::unique_ptr<unsigned char[]> storage;
    unsigned char* buffer = nullptr;  // piece + overlap bytes in storage, page-aligned
    uint64_t start = 0;   // file position of buffer[0]
    size_t length = 0;    // bytes of the file held in buffer
    size_t next = 0;      // first buffer index not yet judged
    bool loaded = false;  // buffer holds the piece at start
    bool cut_short_too = false;  // images cut short are found too (found_super::cut_short)
};

// Prepares a search of the open file `file` from its first byte. Returns
// false after a message when the file's size cannot be told.
bool start_search(super_search& s, int file, size_t piece = SEARCH_PIECE);

// Finds the next plausible superblock after the last one found (images that
// overlap an earlier one included), and with s.cut_short_too also those
// whose image is cut short. Returns 1 and fills *found; 0 when the
// file ends; -1 after "Read on destination failed because %s\n".
int next_super(super_search& s, found_super* found);

// What sets the image found apart from its version's standard layout, as a
// -scan line names it (", magic shsq, raw LZMA blocks"; empty for a
// standard image), read from the open file `file`.
std::string found_variant_notes(int file, const found_super& found);

// With an offset given on the command line, after read_super succeeded:
// refuses an image whose bytes_used or table positions do not fit the bytes
// of the file that follow the offset, failing with "Filesystem on %s at
// offset %llu (0x%llx) uses %llu bytes, but only %llu bytes follow the
// offset\n" or "Filesystem on %s at offset %llu (0x%llx) has its tables out
// of order or outside its %llu bytes\n".
fatal check_image_fits(const image& img, const char* name);

// After the superblock is read: refuses an image whose bytes_used runs past
// the end of the file while its tables lie in order inside it (a truncated
// dump), failing as cut_short says.
fatal check_cut_short(const image& img, const char* name);

// "Filesystem on %s is cut short: it needs %llu bytes, but the file holds
// only %llu\n", or with the offset when it is not 0 "Filesystem on %s at
// offset %llu (0x%llx) is cut short: it needs %llu bytes, but only %llu
// bytes follow the offset\n", as a failure.
fatal cut_short(const char* name, uint64_t offset, uint64_t needed, uint64_t present);

// When no superblock is where the image was looked for: searches the open
// file `file` and, when it holds an image, says where the first one
// starts: "a squashfs image starts at offset %llu (0x%llx): use -o %llu or
// -o auto\n". Empty otherwise.
std::string image_elsewhere(int file);

}  // namespace depack

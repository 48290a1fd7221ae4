// Test image writer: builds squashfs images of versions 1.0, 2.0, 2.1, 3.0,
// 3.1 and 4.0 (and the firmware minors 2.76 and 3.76), in either byte
// order, from a plain description of their entries.
// Every depack test and benchmark makes its images with it at test time.
//
// Use from C++:
//
//     testimg::image_spec spec;                 // 3.1, little-endian
//     spec.entries.push_back(testimg::make_dir("/etc", 0755));
//     spec.entries.push_back(testimg::make_file("/etc/motd", "hello\n"));
//     std::string bytes = testimg::make_image(spec);
//     testimg::write_image(spec, path);         // or straight to a file
//
// make_image and write_image throw std::runtime_error on a description that
// cannot be written (unknown version, a name too long, too many ids, a hard
// link to a missing entry, ...). Damage (see `damage`) is applied last, so a
// damaged image is otherwise the same image as the undamaged one.
//
// ---------------------------------------------------------------------------
// What the writer puts where (its choices, the ones a real image would hold)
// ---------------------------------------------------------------------------
// Layout, in image order:
//   superblock (119 bytes, every version; fields a version does not use are 0)
//   data area: for each regular file in inode order, its data blocks; a
//     fragment block is written into the data area as soon as the next tail
//     does not fit, and the last one after all files
//   inode table (metadata blocks)
//   directory table (metadata blocks)
//   versions 2 and 3: fragment table metadata blocks, then the fragment index
//     (fragment_table_start points at the index; with no fragments the index
//     is empty and fragment_table_start is where the uid table begins)
//   version 3 with options.exportable: lookup table blocks, then its index
//   uid table, then at once the gid table (guid_start = uid_start + 4 * uid_count)
// bytes_used is the image length (no padding unless options.pad_to is set;
// padding is zeros after bytes_used).
//
// Version 1: no fragment table; the uid table follows the directory table.
// Superblock: version 3 fills the 64-bit positions and leaves the 32-bit ones
// 0; versions 1 and 2 fill the 32-bit ones and leave the 64-bit ones 0.
// block_size_16 holds the block size (low 16 bits) in every version; version
// 1 fills nothing from offset 51 on. lookup_table_start is 0xFFFFFFFFFFFFFFFF
// in version 3 when the image is not exportable. magic is 0x73717368 written
// in the image's byte order ("hsqs" little-endian, "sqsh" big-endian), or
// the four bytes of options.magic as they are ("shsq", "zlqs", ...).
// Minor 76 (2.76, 3.76): the minor field holds 76 and the image is in all
// else a 2.1 or 3.1 one (rules, layout, default block size).
//
// Flags: 0x01 uncompressed_inodes (inode and directory tables), 0x02
// uncompressed_data, 0x04 check_data (each metadata block has the byte 0xFF
// after its length word), 0x08 uncompressed_fragments (fragment blocks and
// the fragment table), 0x10 when fragments are off, 0x20
// always_use_fragments, 0x40 duplicates_removed (flag only: the writer never
// shares data), 0x80 exportable (versions 1 and 2: the flag alone). A block is stored uncompressed when its
// flag asks for it or when compressing does not make it smaller.
//
// Compression: every metadata block (inode, directory, fragment, lookup or
// export, id and xattr tables) is compressed with options.compression, the
// data blocks and fragment blocks with options.data_compression (unset:
// the same). Each compressed block is one stream of its compressor:
//   gzip        a zlib stream
//   lzma        "LZMA alone": 13-byte header (properties byte, 32-bit
//               dictionary, 64-bit size = the block's bytes), then the stream
//   lzma_raw    a raw LZMA1 stream with lc 3, lp 0, pb 2 and no header; its
//               first byte is always 0x00
//   lzma_5byte  the properties byte options.lzma_properties (lc = p % 9,
//               lp = p / 9 % 5, pb = p / 45), the 32-bit little-endian
//               dictionary size (below), then the raw LZMA1 stream with
//               those properties (first byte 0x00)
//   mixed       each block zlib or LZMA alone, by a hash of its contents
// LZMA dictionaries are the power of two from 4096 up that covers the
// block; lzma_5byte's header states it unless lzma_dictionary is set (then
// the encoder keeps within that, and at least 4096). lzma_raw and
// lzma_5byte streams end with the end marker, with option no_end_marker
// they stop right after the last byte's symbols.
// Length words: the 16-bit length word in front of every metadata block of
// every table (and of the 4.0 compressor options block) is written in
// options.length_words (unset: the image's order); everything else, table
// indexes and positions too, stays in the image's order.
//
// Inode order and numbers: a depth-first walk in listing order; in each
// directory the entries' inodes are written in listing order, a
// subdirectory's whole contents before the subdirectory's own inode, and a
// directory's inode after its listing. The root inode is therefore the last
// one. Inode numbers count 1, 2, ... in that order (root = inode_count).
// Hard links share their target's inode (and number); the inode is written
// where the walk first meets one of its paths. Version 3 parent_inode is the parent's number,
// for the root inode_count + 1.
// nlink: directories 2 + subdirectories; other inodes the number of paths.
//
// Listings are sorted by name (bytewise) unless options.keep_order. A new
// run (directory header) starts when 256 entries are in it, when the entry's
// inode lies in another inode metadata block, when options.run_entries is
// reached, in version 3 when the entry's inode number differs from the
// header's by more than a signed 16-bit value, and when the listing passes an
// index point (below). Version 3 entry inode_number is that signed 16-bit
// difference; header inode_number is the first entry's number.
//
// Extended forms. Version 3: a directory gets ldir_inode_3 (type 8) when its
// listing holds an index point or is too long for 19 bits, or when extended
// is asked (entry.extended or options.extended_inodes); a regular file gets
// lreg_inode_3 (type 9) when it has more than one path (only type 9 has
// nlink), its size does not fit 32 bits, or extended is asked. Version 2.1
// uses ldir_inode_2 (type 8) in the same cases as 3 for directories; 2.0
// never does unless extended is asked; versions 1 and 2 have no large file.
// Index points (3.x and 2.1 only): when an entry would bring the listing
// bytes counted from the previous index point (or the listing's start) above
// 8192, a new run starts there and is an index point; each index point gets
// one index record after the large directory inode:
//   version 3: index (32 bits, the run's byte offset in the listing),
//              start_block (32, the directory metadata block holding that
//              run header, from directory_table_start), size (8, name length
//              minus 1), then the run's first name: 9 bytes + name.
//   version 2: index (27 bits), start_block (29), size (8), then the name.
// index_count is the number of records. With extended asked and no index
// point there are no records.
// Version 3 fifos and sockets carry nlink after the base header (16 bytes).
//
// Files: full blocks, then the tail. With fragments on (versions 2 and 3) a
// file smaller than one block keeps all of it in a fragment; with
// always_use_fragments every file keeps its tail there. Otherwise the tail
// is a short last data block. A file of whole blocks has no fragment
// (fragment 0xFFFFFFFF). With sparse on (versions 2 and 3) a data block of
// all zeros is stored as size word 0 (a hole), also a short last one.
// Version 1 never has holes or fragments. Empty files: no blocks, no
// fragment, start_block = the current data position.
// Fragment entries are in order of use; the reserved field is 0.
//
// Ids: the uid table lists the distinct uids in order of first use (inode
// order), the gid table the distinct gids that differ from their inode's uid;
// an inode whose gid equals its uid stores guid 255 (version 1: 15). Limits:
// 255 uids, 255 gids (version 1: 48 uids, 15 gids; a fifo or socket may use
// up to 255 uids).
// Times: versions 1 and 2 store no mtime for symbolic links, devices, fifos
// and sockets (a reader shows mkfs_time).
// Metadata blocks of the inode and directory tables hold
// options.metadata_block_size bytes of contents (8192, the real size; a
// smaller value is a test lever that makes inodes and listings cross block
// boundaries often, a larger one stored uncompressed makes blocks longer
// than 8192; at most 32768). Fragment and lookup tables always use 8192
// (512 fragment entries of 16 bytes, 1024 of 8 in version 2, a block).
// Inodes and listings run over block boundaries freely. The lookup table is
// stored (un)compressed like the inode table.
// Block sizes: a power of two from 512 to 1 MiB (version 1: up to 32768).
// An image without any entry (every version, both orders) holds the
// superblock, an inode table of one metadata block with the root inode
// alone (inode_count 1, root_inode 0; versions 3 and 4.0: number 1, nlink
// 2, parent_inode 2), an empty directory table (directory_table_start is
// where the next table begins; the root's listing size is 0, versions 3
// and 4.0: 3, at block 0 offset 0, which names no stored block), no
// fragments (fragment_count 0; versions 2 and 3, and 4.0 with fragments
// on, an empty fragment index), the lookup table of the root alone when
// exportable (3.x, 4.0), and the uid (4.0: id) table holding uid 0.
// Damage on a hard link entry's inode_fields or block_words is not used:
// give it on the entry that owns the inode.
//
// Version 4.0 (what differs from the above):
//   superblock (96 bytes); the compressor options block at 96 (stored
//     uncompressed) for lz4 always, for gzip, xz, zstd and lzo with
//     option compressor_options (their defaults), never for the LZMA ones;
//   data area, inode table, directory table, fragment table blocks and
//     index (fragment_table_start all ones with no_fragments), export
//     table blocks and index (option exportable, else all ones), id table
//     blocks and index, then the xattr key/value area, the xattr id
//     entries' blocks and the 16-byte xattr header followed by their index
//     (xattr_id_table_start points at the header; all ones without xattrs).
//   Every block is compressed (see Compression above; gzip lzma lzma_raw
//   lzma_5byte lzo xz lz4 zstd) when that makes it smaller; the writer has
//   those its build found. The superblock's compression id is that of
//   `compression`, 2 (lzma) for lzma_raw and lzma_5byte.
//   Inodes: 16-byte header (mode holds the file type bits too), one id
//   table for uid and gid indexes. Extended forms: a file (type 9) with
//   more than one path, a hole, xattrs, a size or position of 32 bits or
//   more, or extended asked; a directory (type 8) with xattrs, a listing
//   longer than 8192 bytes or than 16 bits, or extended asked, and every
//   extended directory has one index record per run (index, start_block,
//   size = name length - 1, then the run's first name); symbolic links,
//   devices, fifos and sockets (types 10 to 14) with xattrs or extended
//   asked. Directory entries carry the basic type; runs split as in
//   version 3 (12-byte headers, 8-byte entries).
//   Xattrs: each distinct set of an entry's attributes (in order) gets one
//   xattr id, in order of first use; its pairs are keys (type 0 user, 1
//   trusted, 2 security, 5 for the prefix "unknown." as damage; name
//   without prefix, name_size its length) and values; a value already
//   stored is stored out of line (8-byte reference to the earlier value).
//   Device numbers are packed as Linux does (see device_number).
//
// ---------------------------------------------------------------------------
// Text description (read by parse_description and the testimg command)
// ---------------------------------------------------------------------------
// One statement a line; '#' starts a comment outside quotes; words are
// separated by blanks; a word or a value may be quoted "like this" with the
// escapes \n \t \r \0 \\ \" \xHH. Numbers are read as in C (0x.. hex, a
// leading 0 octal, so mode=0755 is octal). Paths are absolute or relative
// to the root ("/" is the root); missing parent directories are made with
// mode 0755, uid 0, gid 0, mtime = mkfs_time.
//
// Image settings (any order, before or after entries):
//   version 3.1                1.0 | 2.0 | 2.1 | 2.76 | 3.0 | 3.1 | 3.76 | 4.0
//                              (default 3.1)
//   compression gzip           4.0: gzip lzma lzma-raw lzma-5byte lzo xz lz4
//                              zstd; 1.0 to 3.x: gzip, lzma (LZMA alone
//                              blocks), lzma-raw, lzma-5byte or mixed
//   data_compression lzma-5byte  the same words, for data and fragment
//                              blocks (default: compression)
//   lzma_properties 0x5d       lzma-5byte's properties byte, 0 to 224 with
//                              lc + lp <= 4 (default 0x5d; lzma-raw is
//                              always 0x5d)
//   lzma_dictionary 1048576    dictionary size in lzma-5byte's header
//                              (default: the encoder's)
//   order little               little | big                 (default little)
//   length_words big           little | big: metadata length words
//                              (default: order)
//   magic shsq                 exactly 4 characters, at offset 0 (default:
//                              hsqs little-endian, sqsh big-endian)
//   block_size 4096            power of two (default by version: 1.0 32768,
//                              2.x 65536, 3.0 65536, 3.1 and 3.76 131072)
//   mkfs_time 1234
//   level 9                    zlib level
//   run_entries 3              most entries per directory run
//   metadata_block_size 8192
//   pad_to 4096
//   gap 3221225472             zero bytes between the superblock and the
//                              data area (an image of gigabytes, mostly a hole)
//   option NAME...             check_data uncompressed_inodes uncompressed_data
//                              uncompressed_fragments no_fragments
//                              always_use_fragments no_sparse extended
//                              keep_order exportable duplicates_removed
//                              compressor_options bcj uncompressed_xattrs
//                              no_end_marker (lzma-raw and lzma-5byte)
// Entries (attributes: mode= uid= gid= mtime= extended=1, and in 4.0
// xattr.NAME=VALUE with NAME prefix user., trusted. or security.):
//   dir PATH [attrs]
//   file PATH [attrs] [data="..."] [hex=0a0b..] [fill=zeros|random|text|mixed
//                              size=N seed=N]
//   file PATH fill=sparse size=N data="..." [at=N]
//                              N bytes of zeros with the data at offset at
//                              (default: at the end)
//   symlink PATH target=TEXT [attrs]
//   hardlink PATH target=PATH
//   dirlink PATH target=PATH   a directory entry naming the directory at
//                              target (loops and shared directories)
//   blockdev PATH rdev=N | major=N minor=N [attrs]   (also chardev)
//   fifo PATH [attrs]          socket PATH [attrs]
// Generators, for images too regular or too big to write out:
//   nest PATH count=N [name=NAME] [attrs]
//                              the directory PATH/NAME/NAME/... with N
//                              levels of NAME (default "d") below PATH; the
//                              attributes are the deepest one's, the levels
//                              between are made like missing parents
//   repeat N STATEMENT...      the statement N times, each "%d" in its
//                              words replaced by 0, 1, ... N-1
//                              (repeat 100000 file /big/f%d data=x)
// Damage, on an entry line:
//   inode.FIELD=V              on-disk field of the entry's inode, by the
//                              structure's field name (type, mode, uid, guid,
//                              mtime, inode_number, nlink, file_size, offset,
//                              start_block, parent_inode, fragment,
//                              symlink_size, rdev, index_count, ipc_type,
//                              uid_high); V is stored as it is
//   dirent.FIELD=V             field of the entry's directory entry (offset,
//                              type, size, inode_number)
//   header.FIELD=V             directories: field of the first run header of
//                              the listing (count, start_block, inode_number)
//   block.N=WORD               size word N of the file's block size list
//   overlong=N                 files: block 0 compressed from its bytes and
//                              N zero bytes more (it inflates past its limit)
// Damage statements:
//   super FIELD=V ...          superblock field by name (magic, inode_count,
//                              bytes_used, flags, major, ... root_inode)
//   fragment N FIELD=V ...     fragment entry N (start_block, size, reserved)
//   metablock TABLE N WORD     length word of metadata block N (0 = first) of
//                              inode | directory | fragment | lookup (export)
//                              | id | xattr | xattr_id, in the length words'
//                              order
//   patch OFFSET HEX           overwrite bytes at OFFSET
//   flip OFFSET MASK           XOR the byte at OFFSET with MASK
//   truncate LENGTH            cut the image to LENGTH bytes
//
// ---------------------------------------------------------------------------
// Synthetic images for benchmarks (testimg gen ...; see synthetic_spec)
// ---------------------------------------------------------------------------
// File contents may be generated (fill) instead of given: the writer makes
// them block by block while writing, so write_image can make images of
// gigabytes without holding them in memory. file_bytes() gives the same
// contents for checking.
//
// Sparse mode, for images and files of gigabytes that cost no disk: zeros
// are never made or tested where the writer knows them (fill=zeros, the
// zeros of fill=sparse), and zero bytes the writer puts in an image file
// (gap, padding) are left as a hole in the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testimg {

enum class byte_order { little, big };

// How blocks are compressed. A 4.0 image names its compressor in the
// superblock; versions 1 to 3 know only gzip (zlib streams), but some
// firmware of theirs holds "LZMA alone" streams (lzma) or both (mixed:
// each block one or the other, by its contents). LZMA blocks come in two
// more framings: lzma_raw, a raw LZMA1 stream (lc 3, lp 0, pb 2) with no
// header, and lzma_5byte, a raw LZMA1 stream behind a 5-byte header
// (properties byte, 32-bit little-endian dictionary size). Values 1 to 6
// are the 4.0 compression ids; a 4.0 image of lzma_raw or lzma_5byte
// blocks names lzma (2).
enum class compressor {
    gzip = 1, lzma = 2, lzo = 3, xz = 4, lz4 = 5, zstd = 6, mixed = 7, lzma_raw = 8, lzma_5byte = 9
};

// The compressor a description word names (gzip lzma lzo xz lz4 zstd mixed
// lzma-raw lzma-5byte); none for another word.
std::optional<compressor> compressor_named(const std::string& word);

// One extended attribute: its whole name ("user.x", "trusted.x",
// "security.x") and value.
struct xattr_entry {
    std::string name;
    std::string value;
};

enum class entry_type { directory, file, symlink, hardlink, block_device, char_device, fifo, socket };

// How a regular file's contents are made.
enum class fill_kind {
    literal,  // content.bytes as given
    zeros,    // all zero (sparse blocks)
    random,   // incompressible bytes from the seed
    text,     // compressible words from the seed
    mixed,    // per block: random, text, half of each or zeros
    sparse,   // zeros, with content.bytes placed at content.at
};

struct content {
    fill_kind fill = fill_kind::literal;
    std::string bytes;  // literal contents
    uint64_t size = 0;  // generated size (not literal)
    uint64_t seed = 0;
    uint64_t at = 0;    // sparse: where bytes lie in the file
};

// A raw on-disk field value, by the field's name in its structure.
struct field_value {
    std::string field;
    uint64_t value = 0;
};

struct entry {
    std::string path;  // "/a/b"; "/" for the root directory's attributes
    entry_type type = entry_type::file;
    uint32_t mode = 0644;  // 12 permission bits, with 04000, 02000, 01000
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint32_t mtime = 0;
    content data;         // regular files
    std::string target;   // symbolic link target; hard link: path of the linked entry
    bool directory_link = false;  // a hard link to a directory (make_dirlink)
    uint32_t rdev = 0;    // devices: major << 8 | minor
    bool extended = false;  // versions 2.x to 4.0: use the large (extended) inode
    std::vector<xattr_entry> xattrs;  // 4.0 only

    // Damage: values stored in place of what the writer would store.
    std::vector<field_value> inode_fields;
    std::vector<field_value> dirent_fields;
    std::vector<field_value> header_fields;  // directories: the listing's first run header
    std::vector<std::pair<uint32_t, uint32_t>> block_words;  // index, size word
    uint32_t overlong = 0;  // files: block 0 is compressed from its bytes and this many zeros more
};

struct options {
    uint32_t block_size = 0;  // 0: the version's default
    bool check_data = false;
    bool uncompressed_inodes = false;
    bool uncompressed_data = false;
    bool uncompressed_fragments = false;
    bool fragments = true;
    bool always_use_fragments = false;
    bool sparse = true;
    bool extended_inodes = false;  // every directory and file in its large form
    bool keep_order = false;       // listings in description order, not sorted
    bool exportable = false;       // version 3: write the lookup table, flag 0x80
    bool duplicates_removed = false;  // flag 0x40 only
    uint32_t run_entries = 256;    // most entries in one directory run (1 to 256)
    uint32_t metadata_block_size = 8192;
    uint32_t mkfs_time = 0;
    int level = 9;                 // compression level (zlib 0..9, lzma/xz 0..9, zstd 1..19)
    compressor compression = compressor::gzip;
    std::optional<compressor> data_compression;  // data and fragment blocks (unset: `compression`)
    uint8_t lzma_properties = 0x5d;  // lzma_5byte: lc + 9 * lp + 45 * pb (0 to 224, lc + lp at most 4)
    std::optional<uint32_t> lzma_dictionary;  // lzma_5byte: the header's dictionary size (unset: the encoder's)
    bool end_marker = true;        // lzma_raw and lzma_5byte streams end with the end marker
    bool compressor_options = false;  // 4.0: store the options block (lz4 always does)
    bool bcj = false;              // xz: the x86 branch-call filter too
    bool uncompressed_xattrs = false;  // 4.0: the xattr tables, flag 0x100
    uint32_t pad_to = 0;           // pad the file to a multiple of this (0: none)
    uint64_t gap = 0;              // unused zero bytes after the superblock, before the data
    std::optional<byte_order> length_words;  // metadata length words (unset: the image's order)
    std::string magic;             // 4 bytes at offset 0 in place of the standard magic ("": standard)
};

enum class table_kind { inode, directory, fragment, lookup, id, xattr, xattr_id };

struct fragment_value {
    uint32_t index = 0;
    std::string field;  // start_block, size, reserved
    uint64_t value = 0;
};

struct metablock_length {
    table_kind table = table_kind::inode;
    uint32_t block = 0;   // 0 is the table's first metadata block
    uint16_t word = 0;    // length word stored instead
};

struct patch {
    uint64_t offset = 0;
    std::string bytes;
};

struct bit_flip {
    uint64_t offset = 0;
    uint8_t mask = 0;
};

// Damage applied to the finished image, in this order: the field values
// while the structures are encoded, then patches, flips, truncation.
struct damage {
    std::vector<field_value> superblock;  // by superblock field name
    std::vector<fragment_value> fragments;
    std::vector<metablock_length> metablocks;
    std::vector<patch> patches;
    std::vector<bit_flip> flips;
    std::optional<uint64_t> truncate_to;
};

struct image_spec {
    int major = 3;
    int minor = 1;
    byte_order order = byte_order::little;
    options opts;
    std::vector<entry> entries;
    damage dmg;
};

// Where an entry landed (filled for every entry of the description).
struct entry_layout {
    std::string path;
    uint32_t inode_number = 0;
    uint32_t inode_block = 0;   // inode's metadata block, from inode_table_start
    uint32_t inode_offset = 0;  // inode's offset in that block's contents
    uint32_t type_code = 0;     // on-disk type (1..9)
    // Regular files:
    uint64_t data_start = 0;
    std::vector<uint32_t> block_words;
    uint32_t fragment = 0xFFFFFFFF;
    uint32_t fragment_offset = 0;
    // Directories:
    uint32_t listing_block = 0;   // from directory_table_start
    uint32_t listing_offset = 0;
    uint32_t listing_size = 0;    // as stored in the inode (version 3: + 3)
    uint32_t run_count = 0;
    uint32_t index_count = 0;
};

struct layout {
    uint64_t bytes_used = 0;
    uint64_t inode_table_start = 0;
    uint64_t directory_table_start = 0;
    uint64_t fragment_table_start = 0;  // the index (version 1: uid_start)
    uint64_t lookup_table_start = 0;
    uint64_t uid_start = 0;
    uint64_t guid_start = 0;
    uint64_t root_inode = 0;
    uint32_t inode_count = 0;
    uint32_t fragment_count = 0;
    uint32_t block_size = 0;
    uint16_t block_log = 0;
    uint16_t flags = 0;
    uint64_t id_table_start = 0;        // 4.0: the id table's index
    uint64_t xattr_id_table_start = 0;  // 4.0: the xattr id table's header, or all ones
    std::vector<uint32_t> uids;
    std::vector<uint32_t> gids;
    // Image positions of the metadata blocks of each table.
    std::vector<uint64_t> inode_blocks;
    std::vector<uint64_t> directory_blocks;
    std::vector<uint64_t> fragment_blocks;
    // Fragment entries: position and size word of each fragment block.
    std::vector<std::pair<uint64_t, uint32_t>> fragment_entries;
    std::vector<entry_layout> entries;  // same order as image_spec::entries
    const entry_layout* find(const std::string& path) const;
};

// Short builders for the common entries.
entry make_dir(const std::string& path, uint32_t mode = 0755, uint32_t uid = 0, uint32_t gid = 0,
               uint32_t mtime = 0);
entry make_file(const std::string& path, const std::string& bytes, uint32_t mode = 0644,
                uint32_t uid = 0, uint32_t gid = 0, uint32_t mtime = 0);
entry make_generated_file(const std::string& path, fill_kind fill, uint64_t size, uint64_t seed = 0);
entry make_sparse_file(const std::string& path, uint64_t size, const std::string& bytes, uint64_t at);
entry make_symlink(const std::string& path, const std::string& target);
entry make_hardlink(const std::string& path, const std::string& target);
// A directory entry that names the inode of the directory `target` (the
// root, an ancestor, itself or any other): the graphs no real image holds,
// shared directories and loops. The listing entry gets the target's inode
// position and the directory type; the link adds no inode.
entry make_dirlink(const std::string& path, const std::string& target);
entry make_device(const std::string& path, bool block, uint32_t major, uint32_t minor);
entry make_fifo(const std::string& path);
entry make_socket(const std::string& path);

// The image's bytes.
std::string make_image(const image_spec& spec, layout* where = nullptr);

// Device numbers as Linux packs them into 32 bits (versions 1 to 3 store
// the low 16: major and minor below 256).
inline uint32_t device_number(uint32_t major, uint32_t minor) {
    return (minor & 0xFF) | ((major & 0xFFF) << 8) | ((minor & 0xFFF00) << 12);
}
inline uint32_t device_major(uint32_t rdev) { return (rdev >> 8) & 0xFFF; }
inline uint32_t device_minor(uint32_t rdev) { return (rdev & 0xFF) | ((rdev >> 12) & 0xFFF00); }

// Writes the image to `path`, streaming data blocks to the file.
void write_image(const image_spec& spec, const std::string& path, layout* where = nullptr);

// The contents a regular file entry holds (generated ones made in full).
std::string file_bytes(const content& data);

// Reads the text description above; throws std::runtime_error with the line
// number on a mistake.
image_spec parse_description(const std::string& text);

// Benchmark images: `files` files of `file_size` bytes and `small_files`
// files of `small_size` bytes (tails in fragments), spread over `dirs`
// directories, contents of the given fill.
struct synthetic_spec {
    int major = 3;
    int minor = 1;
    byte_order order = byte_order::little;
    uint32_t block_size = 131072;
    uint32_t files = 0;
    uint64_t file_size = 0;
    uint32_t small_files = 0;
    uint64_t small_size = 0;
    uint32_t dirs = 1;
    fill_kind fill = fill_kind::mixed;
    uint64_t seed = 1;
    int level = 6;
    compressor compression = compressor::gzip;  // every block (any the version takes)
};
image_spec synthetic_image(const synthetic_spec& s);

}  // namespace testimg

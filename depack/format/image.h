// depack::image: everything the reading layer knows of one image, from its
// file to its loaded tables. read_super fills the superblock part and
// load_image_tables the tables; from then on the image is only read, and
// every reading function takes it as `const image&`, so that any number of
// threads and callers may read one image at once and several images may be
// open in one process.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "depack/format/blocks.h"
#include "depack/format/image_file.h"
#include "depack/format/ops.h"
#include "depack/format/super.h"
#include "depack/format/tables.h"
#include "depack/format/xattr.h"

namespace depack {

struct decompressor;
struct framing_order;
struct magic_form;

struct image {
    image();
    image(const image&) = delete;  // uid_table and guid_table point into id_table
    image& operator=(const image&) = delete;

    // The file, open read-only; only ever read with pread, so any thread
    // may read it at any time. Not owned: whoever opened it closes it.
    int fd = -1;
    // Where the image begins in its file (-offset; 0 for an image file of
    // its own): every image position counts from here.
    uint64_t image_offset = 0;

    // The superblock in the version-3 shape every reader uses, the 4.0
    // superblock of a 4.0 image, the byte order (0 little-endian, 1
    // big-endian) and the version's dispatch record.
    superblock sBlk{};
    superblock_4 sBlk_4{};
    int swap = 0;
    squashfs_operations s_ops{};

    // How its blocks are inflated, the form of its magic number, and
    // whether its metadata length words are in the other byte order (1).
    const decompressor* block_decompressor;
    const framing_order* block_framings;
    const magic_form* image_magic;
    int length_words_swapped = 0;

    // Versions 1 to 3: uid_count user ids then guid_count group ids in
    // id_table; uid_table points at its start, guid_table at element
    // uid_count (null before read_uids_guids). 4.0: id_table_4.
    std::vector<uint32_t> id_table;
    const uint32_t* uid_table = nullptr;
    const uint32_t* guid_table = nullptr;
    std::vector<uint32_t> id_table_4;

    // fragment_count entries in index order (version 3 and 4.0, or version
    // 2); an entry's `loaded` flag is false when its block failed to load.
    std::vector<fragment_entry> fragment_table;
    std::vector<bool> fragment_loaded;
    std::vector<fragment_entry_2> fragment_table_2;
    std::vector<bool> fragment_loaded_2;

    // The uncompressed contents of every metadata block of each table, in
    // image order, and where each block's contents begin.
    std::vector<unsigned char> inode_table, directory_table;
    hash_table inode_table_hash, directory_table_hash;

    // 4.0: the xattr id table and key/value area.
    xattr_tables xattrs;
};

// Opens the image that begins `offset` bytes into the open file `fd`: reads
// and checks its superblock (read_super) and, when `offset_given`, that its
// tables fit the bytes after the offset (check_image_fits). The image, its
// tables not loaded yet (load_image_tables), or the failure with the
// message that says why it cannot be read. The file stays the caller's.
fallible<std::unique_ptr<image>> open_image(int fd, uint64_t offset, const char* name, bool offset_given);

// Loads the tables of the image read_super recognised, in a run's order:
// the uid/gid table (4.0: the id and xattr tables), the fragment table
// (through s_ops), the inode table and the directory table. A table that
// cannot be loaded fails the run with its loader's failure.
fatal load_image_tables(image& img);

}  // namespace depack

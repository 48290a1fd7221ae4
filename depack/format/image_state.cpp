/*
 * Holds the reset and load steps for an image kept in process-wide variables, so one image can be
 * read at a time. Between images the order is reset_image_state, then read_super, then
 * load_image_tables.
 */
#include "format/image_state.h"

#include "format/blocks.h"
#include "format/compressor.h"
#include "format/image.h"
#include "format/inode.h"
#include "format/ops.h"
#include "format/super.h"
#include "format/tables.h"
#include "format/xattr.h"
#include "format/framing.h"
#include "format/variants.h"

namespace depack {

void reset_image_state() {
    image_offset = 0;
    sBlk = superblock{};
    swap = 0;
    s_ops = squashfs_operations{};
    reset_uids_guids();
    fragment_table.clear();
    fragment_loaded.clear();
    fragment_table_2.clear();
    fragment_loaded_2.clear();
    inode_table.clear();
    directory_table.clear();
    inode_table_hash.clear();
    directory_table_hash.clear();
    sBlk_4 = superblock_4{};
    id_table_4.clear();
    reset_xattr_table();
    // These return to defaults rather than to null, so they point at a usable choice before the
    // next superblock is read.
    block_decompressor = &legacy_decompressor;
    block_framings = &legacy_framings;
    image_magic = &magic_forms[0];
    length_words_swapped = 0;
}

fatal load_image_tables() {
    if (fatal f = read_uids_guids(); f.failed()) return f;
    // Goes through s_ops, which the reset blanks, so the version must have been recognised by now.
    if (fatal f = s_ops.read_fragment_table(); f.failed()) return f;
    if (fatal f = uncompress_inode_table(sBlk.inode_table_start, sBlk.directory_table_start); f.failed())
        return f;
    return uncompress_directory_table(sBlk.directory_table_start, sBlk.directory_table_end);
}

}  // namespace depack

/*
 * Opens an image in two stages: open_image builds the object and has read_super fill it, and
 * load_image_tables then uses the superblock positions and the s_ops record set there. The first
 * failure ends either stage.
 */
#include "depack/format/image.h"

#include "depack/format/compressor.h"
#include "depack/format/framing.h"
#include "depack/format/scan.h"
#include "depack/format/super.h"
#include "depack/format/variants.h"
#include "depack/format/tables.h"

namespace depack {

// Until read_super has seen the superblock: the older versions' choices
// and the standard magic.
image::image()
    : block_decompressor(&legacy_decompressor), block_framings(&legacy_framings), image_magic(&magic_forms[0]) {}

fallible<std::unique_ptr<image>> open_image(int fd, uint64_t offset, const char* name, bool offset_given) {
    auto img = std::make_unique<image>();
    img->fd = fd;
    img->image_offset = offset;
    // Returning here destroys the half-filled image, so the caller gets a null pointer with the
    // failure.
    if (fatal f = read_super(*img, name); f.failed()) return {nullptr, f};
    if (offset_given)
        if (fatal f = check_image_fits(*img, name); f.failed()) return {nullptr, f};
    return {std::move(img), {}};
}

fatal load_image_tables(image& img) {
    if (fatal f = read_uids_guids(img); f.failed()) return f;
    if (fatal f = img.s_ops.read_fragment_table(img); f.failed()) return f;
    // The inode table has no end field of its own in this call: the directory table's start serves
    // as its end.
    if (fatal f = uncompress_inode_table(img, img.sBlk.inode_table_start, img.sBlk.directory_table_start);
        f.failed())
        return f;
    return uncompress_directory_table(img, img.sBlk.directory_table_start, img.sBlk.directory_table_end);
}

}  // namespace depack

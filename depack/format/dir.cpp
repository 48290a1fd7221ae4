// The in-memory listing and the listing decoder shared by every version's directory
// reader.
#include "depack/format/image.h"
#include "depack/format/dir.h"

#include <cstring>
#include <new>

#include "depack/report/report.h"
#include "depack/format/blocks.h"
#include "depack/format/inode.h"
#include "depack/format/ops.h"
#include "depack/format/super.h"

namespace depack {

// Turns the stored listing of one directory into an array that callers walk entry by entry.
// read_dir_listing reads the inode, locates its bytes in the directory table and checks their
// range, then decodes runs of entries as the layout describes, appending each through
// add_dir_entry. squashfs_readdir afterwards hands the entries out in that order, with next_entry
// as its cursor. A listing is filled completely before it is read, and a failure on the way yields
// null, not a partial listing.
dir_listing_ptr new_dir_listing(const inode_record* inode) {
    dir_listing_ptr dir(new (std::nothrow) dir_listing);
    if (!dir) {
        report_error("squashfs_opendir: malloc failed!\n");
        return nullptr;
    }
    dir->mode = static_cast<uint32_t>(inode->mode);
    dir->uid = inode->uid;
    dir->gid = inode->gid;
    dir->mtime = inode->time;
    dir->xattr = inode->xattr;
    return dir;
}

int add_dir_entry(dir_listing* dir, const char* name, int name_length, uint32_t start_block,
                  uint32_t offset, uint32_t type) {
    try {
        // The array grows geometrically: an entry is moved a constant number
        // of times on average, however long the listing.
        dir_listing_entry& e = dir->entries.emplace_back();
        // The caller keeps name_length between 1 and 256: the array has 257 bytes, the last for
        // the NUL.
        memcpy(e.name, name, static_cast<size_t>(name_length));
        e.name[name_length] = '\0';
        e.start_block = start_block;
        e.offset = offset;
        e.type = type;
    } catch (const std::bad_alloc&) {
        report_error("squashfs_opendir: realloc failed!\n");
        return 0;
    }
    // Counted only once the entry is complete, so a failed growth leaves entry_count equal to the
    // array's size.
    dir->entry_count++;
    return 1;
}

int squashfs_readdir(dir_listing* dir, const char** name, uint32_t* start_block, uint32_t* offset,
                     uint32_t* type) {
    if (dir->next_entry == dir->entry_count) return 0;
    // The name handed out points into this array, so appending an entry later could move it and
    // leave the pointer dangling.
    const dir_listing_entry& e = dir->entries[static_cast<size_t>(dir->next_entry++)];
    *name = e.name;
    *start_block = e.start_block;
    *offset = e.offset;
    *type = e.type;
    return 1;
}

dir_listing_ptr read_dir_listing(const image& img, const listing_layout& layout, uint32_t block, uint32_t offset,
                              inode_record& inode) {
    inode_record* i = img.s_ops.read_inode(img, block, offset, inode);
    if (!i) {
        report_error("squashfs_opendir: failed to read directory inode %d\n", static_cast<int>(block));
        return nullptr;
    }
    if (i->type != SQUASHFS_DIR_TYPE && i->type != SQUASHFS_LDIR_TYPE) {
        report_error("squashfs_opendir: inode at block %u offset %u is not a directory\n", block,
                     offset);
        return nullptr;
    }
    // An empty listing names no block: in an image whose only directory is
    // an empty root, the directory table has none at all.
    int64_t length = static_cast<int64_t>(static_cast<uint32_t>(i->data)) - layout.size_slack;
    // With a slack of 3, a stored size of 3 gives length 0, and a smaller one goes negative
    // instead of wrapping, since the subtraction is done in 64 bits; both count as empty.
    if (length <= 0) return new_dir_listing(i);

    uint32_t listing_block = static_cast<uint32_t>(i->start);
    // The key is the block's position in the image, so the table's start is added to the inode's
    // relative block; the result is used as an index into directory_table.
    int n = lookup_entry(img.directory_table_hash,
                         listing_block + static_cast<uint32_t>(img.sBlk.directory_table_start));
    if (n == -1) {
        report_error("squashfs_opendir: directory block %d not found!\n", static_cast<int>(listing_block));
        return nullptr;
    }

    uint64_t pos = static_cast<uint64_t>(n) + static_cast<uint32_t>(i->offset);
    // Once this holds, `end` lies within the table, so the loop below need only compare with
    // `end`.
    if (!slice_fits(img.directory_table.size(), pos, static_cast<uint64_t>(length))) {
        report_error("squashfs_opendir: listing of the directory at block %u offset %u runs past "
                     "the end of the directory table\n",
                     block, offset);
        return nullptr;
    }
    uint64_t end = pos + static_cast<uint64_t>(length);

    dir_listing_ptr dir = new_dir_listing(i);
    if (!dir) return nullptr;
    const unsigned char* table = img.directory_table.data();
    auto refuse = [&](const char* why) {
        report_error("squashfs_opendir: listing of the directory at block %u offset %u %s\n", block, offset, why);
        return dir_listing_ptr();
    };
    auto damaged = [&]() { return refuse("runs past its end"); };
    auto oversized = [&]() { return refuse("has a run of more than 256 entries or a name of more than 256 bytes"); };

    while (pos < end) {
        // pos never passes end, because every advance is checked first; the unsigned difference
        // therefore cannot wrap.
        if (end - pos < layout.run_bytes) return damaged();
        const unsigned char* h = table + pos;
        // Stored less one, so 0 means one entry. In 64 bits a stored 0xFFFFFFFF becomes
        // 4294967296, which the limit refuses, where 32 bits would wrap to 0.
        uint64_t count = get_field(h, layout.run_count, img.swap) + 1;
        uint32_t start_block = static_cast<uint32_t>(get_field(h, layout.run_start_block, img.swap));
        pos += layout.run_bytes;
        // A run holds at most 256 entries (4.0 stores the count in 32 bits).
        if (count > 256) return oversized();
        for (uint64_t k = 0; k < count; k++) {
            if (end - pos < layout.entry_bytes) return damaged();
            const unsigned char* e = table + pos;
            int size = static_cast<int>(get_field(e, layout.entry_size, img.swap)) + 1;
            pos += layout.entry_bytes;
            // Names are at most 256 bytes (4.0 stores the length in 16 bits).
            if (size > 256) return oversized();
            if (end - pos < static_cast<uint64_t>(size)) return damaged();
            // e still points at the entry's fixed part, while pos has moved on to its name: a
            // version 3 entry with stored size 2 takes 5 bytes, then 3 of name.
            if (!add_dir_entry(dir.get(), reinterpret_cast<const char*>(table + pos), size, start_block,
                               static_cast<uint32_t>(get_field(e, layout.entry_offset, img.swap)),
                               static_cast<uint32_t>(get_field(e, layout.entry_type, img.swap))))
                return nullptr;
            pos += static_cast<uint64_t>(size);
        }
    }
    return dir;
}

}  // namespace depack

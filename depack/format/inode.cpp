// Parts of inode reading shared by every version.
#include "format/inode.h"

#include <cstring>

#include "extract/progress.h"
#include "format/blocks.h"
#include "format/fields.h"
#include "format/super.h"
#include "format/tables.h"

const int lookup_type[10] = {0, 0x4000, 0x8000, 0xA000, 0x6000, 0x2000, 0x1000, 0xC000, 0x4000, 0x8000};

bool inode_fits(uint64_t at, uint64_t length, uint32_t block, uint32_t offset) {
    if (slice_fits(inode_table.size(), at, length)) return true;
    report_error("read_inode: inode at block %u offset %u runs past the end of the inode table\n", block,
                 offset);
    return false;
}

bool inode_ids(inode_record& i, unsigned uid, unsigned guid, unsigned same_as_uid, uint32_t block,
               uint32_t offset) {
    if (uid >= sBlk.uid_count) {
        report_error("read_inode: inode at block %u offset %u has uid index %u, but the uid table "
                     "has %u entries\n",
                     block, offset, uid, sBlk.uid_count);
        return false;
    }
    if (guid != same_as_uid && guid >= sBlk.guid_count) {
        report_error("read_inode: inode at block %u offset %u has gid index %u, but the gid table "
                     "has %u entries\n",
                     block, offset, guid, sBlk.guid_count);
        return false;
    }
    i.uid = uid_table[uid];
    i.gid = guid == same_as_uid ? i.uid : guid_table[guid];
    return true;
}

void copy_symlink(inode_record& i, const unsigned char* target, unsigned length) {
    const char* text = reinterpret_cast<const char*>(target);
    size_t copy = strnlen(text, length);
    memcpy(i.symlink, text, copy);
    i.symlink[copy] = '\0';
}

// The in-memory listing shared by every version's directory reader.
#include "format/dir.h"

#include <cstring>
#include <new>

#include "extract/progress.h"
#include "format/inode.h"

dir_listing* new_dir_listing(const inode_record* inode) {
    dir_listing* dir = new (std::nothrow) dir_listing;
    if (!dir) {
        report_error("squashfs_opendir: malloc failed!\n");
        return nullptr;
    }
    dir->mode = static_cast<uint32_t>(inode->mode);
    dir->uid = inode->uid;
    dir->gid = inode->gid;
    dir->mtime = inode->time;
    return dir;
}

int add_dir_entry(dir_listing* dir, const char* name, int name_length, uint32_t start_block,
                  uint32_t offset, uint32_t type) {
    try {
        if (dir->entry_count % 16 == 0) dir->entries.reserve(dir->entry_count + 16);
        dir_listing_entry& e = dir->entries.emplace_back();
        memcpy(e.name, name, name_length);
        e.name[name_length] = '\0';
        e.start_block = start_block;
        e.offset = offset;
        e.type = type;
    } catch (const std::bad_alloc&) {
        report_error("squashfs_opendir: realloc failed!\n");
        return 0;
    }
    dir->entry_count++;
    return 1;
}

int squashfs_readdir(dir_listing* dir, const char** name, uint32_t* start_block, uint32_t* offset,
                     uint32_t* type) {
    if (dir->next_entry == dir->entry_count) return 0;
    const dir_listing_entry& e = dir->entries[dir->next_entry++];
    *name = e.name;
    *start_block = e.start_block;
    *offset = e.offset;
    *type = e.type;
    return 1;
}

void squashfs_closedir(dir_listing* dir) { delete dir; }

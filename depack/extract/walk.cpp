// The counting pass and the walk that lists or extracts the tree.
#include "extract/walk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "extract/attributes.h"
#include "extract/create.h"
#include "extract/globals.h"
#include "extract/listing.h"
#include "extract/progress.h"
#include "extract/safe_path.h"
#include "extract/selection.h"
#include "format/inode.h"
#include "format/squashfs.h"

namespace depack {

namespace {

std::string entry_path(const char* dir, const char* name) {
    std::string path(dir);
    path += '/';
    path += name;
    return path;
}

// Creates the directory `path`; with -force one already in place is used,
// but only when it really is a directory and not a symbolic link. The
// destination itself is then registered, so everything below it is reached
// from its descriptor.
bool make_directory(const char* path, mode_t mode, bool root) {
    if (root) {
        clear_destination();
        if (mkdir(path, mode) == -1 && !(errno == EEXIST && force)) return false;
        return set_destination(path) == 1;
    }
    entry_parent p;
    if (!resolve_parent(path, p)) return false;
    if (mkdirat(p.dirfd, p.name.c_str(), mode) == 0) return true;
    if (errno != EEXIST || !force) return false;
    struct stat st;
    if (fstatat(p.dirfd, p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == -1) return false;
    if (S_ISDIR(st.st_mode)) return true;
    errno = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
    return false;
}

// Calls visit(name, block, offset, type, below) for every entry of `dir`
// that `list` selects; `below` is the selection inside the entry (null:
// everything below), freed once visit returns.
template <typename Visit>
void for_each_selected(dir_listing* dir, subdir_list* list, Visit visit) {
    const char* name;
    uint32_t block, offset, type;
    while (squashfs_readdir(dir, &name, &block, &offset, &type)) {
        subdir_list* below;
        if (!matches(list, name, &below)) continue;
        visit(name, block, offset, type, below);
        free_subdir(below);
    }
}

int scan(const char* path, unsigned int block, unsigned int offset, subdir_list* list, bool root) {
    inode_record* inode = nullptr;
    dir_listing* dir = s_ops.squashfs_opendir(block, offset, &inode);
    if (dir == nullptr) {
        report_error("dir_scan: Failed to read directory %s (%x:%x)\n", path, block, offset);
        return 0;
    }
    if (lsonly || info) print_filename(path, inode);
    if (!lsonly && !make_directory(path, dir->mode & 07777, root)) {
        report_error("dir_scan: failed to open directory %s, because %s\n", path, strerror(errno));
        squashfs_closedir(dir);
        return 0;
    }

    for_each_selected(dir, list, [&](const char* name, uint32_t entry_block, uint32_t entry_offset,
                                     uint32_t type, subdir_list* below) {
        if (!safe_name(name)) {
            report_error("dir_scan: entry \"%s\" in directory %s has an unsafe name, skipping\n", name,
                         path);
            return;
        }
        if (type == SQUASHFS_DIR_TYPE) {
            scan(entry_path(path, name).c_str(), entry_block, entry_offset, below, false);
            return;
        }
        if (below != nullptr) return;  // only names inside it are selected
        inode_record* entry = s_ops.read_inode(entry_block, entry_offset);
        if (entry == nullptr) {
            report_error("failed to read header\n");
            return;
        }
        std::string child = entry_path(path, name);
        if (lsonly || info) print_filename(child.c_str(), entry);
        if (!lsonly) create_inode(child.c_str(), entry);
    });

    if (!lsonly) set_attributes(path, dir->mode, dir->uid, dir->gid, dir->mtime, force);
    squashfs_closedir(dir);
    dir_count++;
    return 1;
}

}  // namespace

int pre_scan(const char* path, unsigned int block, unsigned int offset, subdir_list* list) {
    inode_record* inode = nullptr;
    dir_listing* dir = s_ops.squashfs_opendir(block, offset, &inode);
    if (dir == nullptr) {
        report_error("pre_scan: Failed to read directory %s (%x:%x)\n", path, block, offset);
        return 0;
    }
    for_each_selected(dir, list, [&](const char* name, uint32_t entry_block, uint32_t entry_offset,
                                     uint32_t type, subdir_list* below) {
        if (!safe_name(name)) return;  // dir_scan reports it; it is neither counted nor extracted
        if (type == SQUASHFS_DIR_TYPE) {
            pre_scan(entry_path(path, name).c_str(), entry_block, entry_offset, below);
            return;
        }
        if (below != nullptr) return;
        if (type == SQUASHFS_FILE_TYPE) {
            inode_record* entry = s_ops.read_inode(entry_block, entry_offset);
            if (entry == nullptr) {
                report_error("failed to read header\n");
                return;
            }
            // A file's blocks count once, under the first of its hard links.
            if (lookup_created_inode(entry->inode_number) == nullptr) {
                record_created_inode(entry->inode_number, "");
                uint64_t data = entry->data > 0 ? static_cast<uint64_t>(entry->data) : 0;
                total_blocks += static_cast<int>(whole_blocks(data));
            }
            total_files++;
        }
        total_inodes++;
    });
    squashfs_closedir(dir);
    return 1;
}

int dir_scan(const char* path, unsigned int block, unsigned int offset, subdir_list* list) {
    return scan(path, block, offset, list, true);
}

}  // namespace depack

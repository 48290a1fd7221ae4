/*
 * Answers the kernel's requests for the mount, each handler finding the mount through the
 * session's user data and turning the node id into an inode key. Names and listings come from the
 * listing cache, file contents from the file and block caches, and attributes from an inode read
 * afresh for the request. Every path through a request handler must send exactly one reply, so
 * helpers that reply on failure tell their caller to stop. Open handles own a reference to what
 * they use, which keeps it alive after a cache has dropped it.
 */
#include "depackfs/operations.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/statvfs.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "depack/format/image.h"
#include "depack/format/inode.h"
#include "depack/format/xattr.h"
#include "depackfs/block_cache.h"
#include "depackfs/file_cache.h"
#include "depackfs/file_data.h"
#include "depackfs/listing_cache.h"
#include "depackfs/mounted_image.h"
#include "depackfs/nodes.h"
#include "depackfs/tree_index.h"

namespace depackfs {

namespace {

mounted_image& mount_of(fuse_req_t req) { return *static_cast<mounted_image*>(fuse_req_userdata(req)); }

// The qualified call is needed: an unqualified one would find this function first, as it hides the
// one in nodes.h. Node 102 gives key 100, and node 1 the root's key.
uint64_t key_of(const mounted_image& m, fuse_ino_t node) { return depackfs::key_of(node, m.tree.root_key); }

// Reads the inode at `key` into `inode`; false when it cannot be read.
bool read_inode_at(const mounted_image& m, uint64_t key, depack::inode_record& inode)
{
    // Set before each read, so that no type or attribute index of an earlier inode is left behind;
    // read_dir uses one record for all its entries.
    inode.type = 0;
    inode.xattr = depack::SQUASHFS_INVALID_XATTR;
    return m.img.s_ops.read_inode(m.img, key_block(key), key_offset(key), inode) != nullptr && type_bits(inode) != 0;
}

// The inode record is large (a symbolic link's target is kept whole in
// it): on the heap, one per request.
std::unique_ptr<depack::inode_record> new_record() { return std::make_unique<depack::inode_record>(); }

// The node id follows from the inode's place in an image that does not change, so an id is never
// given to another inode and the generation can stay constant.
void fill_entry(const mounted_image& m, fuse_entry_param& e, const depack::inode_record& inode, uint64_t key)
{
    std::memset(&e, 0, sizeof e);
    e.ino = node_of(key, m.tree.root_key);
    e.generation = 1;
    fill_stat(e.attr, m.img, m.tree, m.owners, inode, key);
    e.attr_timeout = e.entry_timeout = m.timeout;
}

// The listing of directory `node`: null after replying with the error.
std::shared_ptr<const dir_view> listing_or_reply(fuse_req_t req, const mounted_image& m, fuse_ino_t node)
{
    const uint64_t key = key_of(m, node);
    // Tested before the listing is read, to tell something that is no directory (ENOTDIR) from a
    // directory that cannot be decoded (EIO).
    if (m.tree.dirs.count(key) == 0) {
        fuse_reply_err(req, ENOTDIR);
        return nullptr;
    }
    std::shared_ptr<const dir_view> view = m.listings.get(key);
    if (view == nullptr) fuse_reply_err(req, EIO);
    return view;
}

void op_init(void* userdata, fuse_conn_info* conn)
{
    mounted_image& m = *static_cast<mounted_image*>(userdata);
    // Large reads make fewer requests; the kernel's own read-ahead joins ours.
    if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
    // With the automatic mode off and readdirplus on, the kernel asks for attributes with every
    // listing rather than choosing between the two requests.
    if (conn->capable & FUSE_CAP_READDIRPLUS_AUTO) conn->want &= ~static_cast<unsigned>(FUSE_CAP_READDIRPLUS_AUTO);
    if (conn->capable & FUSE_CAP_CACHE_SYMLINKS) conn->want |= FUSE_CAP_CACHE_SYMLINKS;
    // Reads find their file by inode (file_cache.h): no open or release
    // requests, once the first open has answered ENOSYS.
    if (conn->capable & FUSE_CAP_NO_OPEN_SUPPORT) {
        conn->want |= FUSE_CAP_NO_OPEN_SUPPORT;
        // Set only when the kernel offers this, since op_open answers ENOSYS on the strength of
        // it. Relaxed order is enough, as no other data is published through the flag.
        m.no_open.store(true, std::memory_order_relaxed);
    }
    conn->want &= ~static_cast<unsigned>(FUSE_CAP_WRITEBACK_CACHE);
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    const mounted_image& m = mount_of(req);
    std::shared_ptr<const dir_view> view = listing_or_reply(req, m, parent);
    if (view == nullptr) return;
    fuse_entry_param e;
    const shown_entry* found = view->find(name);
    if (found == nullptr) {
        // A reply with node id 0 and a timeout is a negative entry: unlike ENOENT, it lets the
        // kernel cache the absence.
        std::memset(&e, 0, sizeof e);
        e.entry_timeout = m.timeout;  // the kernel remembers that the name is not there
        fuse_reply_entry(req, &e);
        return;
    }
    auto inode = new_record();
    // The name exists but its inode cannot be read, so this is an I/O error and not a missing
    // file.
    if (!read_inode_at(m, found->key, *inode)) {
        fuse_reply_err(req, EIO);
        return;
    }
    fill_entry(m, e, *inode, found->key);
    fuse_reply_entry(req, &e);
}

void op_getattr(fuse_req_t req, fuse_ino_t node, fuse_file_info*)
{
    const mounted_image& m = mount_of(req);
    const uint64_t key = key_of(m, node);
    auto inode = new_record();
    if (!read_inode_at(m, key, *inode)) {
        fuse_reply_err(req, EIO);
        return;
    }
    struct stat st;
    fill_stat(st, m.img, m.tree, m.owners, *inode, key);
    fuse_reply_attr(req, &st, m.timeout);
}

void op_readlink(fuse_req_t req, fuse_ino_t node)
{
    const mounted_image& m = mount_of(req);
    auto inode = new_record();
    if (!read_inode_at(m, key_of(m, node), *inode)) {
        fuse_reply_err(req, EIO);
        return;
    }
    // The target field has meaning for symbolic links only; readlink on anything else is EINVAL by
    // convention.
    if (inode->type != depack::SQUASHFS_SYMLINK_TYPE) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    fuse_reply_readlink(req, inode->symlink);
}

// An open directory holds its listing: readdir at offset N resumes at
// entry N at once.
struct open_dir {
    std::shared_ptr<const dir_view> view;
};

void op_opendir(fuse_req_t req, fuse_ino_t node, fuse_file_info* fi)
{
    const mounted_image& m = mount_of(req);
    std::shared_ptr<const dir_view> view = listing_or_reply(req, m, node);
    if (view == nullptr) return;
    // The handle is a plain pointer carried in fh, so ownership passes to the kernel's open
    // directory until op_releasedir deletes it.
    auto* dir = new (std::nothrow) open_dir{std::move(view)};
    if (dir == nullptr) {
        fuse_reply_err(req, ENOMEM);
        return;
    }
    fi->fh = reinterpret_cast<uintptr_t>(dir);
    // The kernel may keep the listing and reuse it at later opens, which holds good because the
    // image does not change.
    fi->cache_readdir = 1;
    fi->keep_cache = 1;
    // If the reply does not reach the kernel, no releasedir will follow, and the handle must be
    // freed here.
    if (fuse_reply_open(req, fi) != 0) delete dir;
}

void op_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi)
{
    delete reinterpret_cast<open_dir*>(fi->fh);
    fuse_reply_err(req, 0);
}

// Offsets: 0 is ".", 1 "..", 2 + i the listing's entry i; each entry
// carries the offset of the one after it.
void read_dir(fuse_req_t req, fuse_ino_t node, size_t size, off_t offset, fuse_file_info* fi, bool plus)
{
    const mounted_image& m = mount_of(req);
    // Borrowed from the handle, which stays alive until releasedir; the view is const, so calls on
    // the same handle can read it together.
    const dir_view& view = *reinterpret_cast<open_dir*>(fi->fh)->view;
    std::vector<char> buffer;
    try {
        buffer.resize(size);
    } catch (const std::bad_alloc&) {
        fuse_reply_err(req, ENOMEM);
        return;
    }
    auto inode = new_record();
    size_t used = 0;
    const uint64_t count = view.entries.size() + 2;
    // An offset at or past count adds nothing, and the empty reply tells the kernel that the
    // directory has ended.
    for (uint64_t i = offset < 0 ? 0 : static_cast<uint64_t>(offset); i < count; i++) {
        fuse_entry_param e;
        std::memset(&e, 0, sizeof e);
        std::string name;
        if (i < 2) {
            name = i == 0 ? "." : "..";
            // The lookup with at() finds its key because op_opendir hands out a view only for
            // directories present in the tree's table.
            const uint64_t key = i == 0 ? view.key : m.tree.dirs.at(view.key).parent;
            // The node id stays 0 for "." and "..", so a readdirplus reply does not make the
            // kernel count a lookup for them.
            e.attr.st_mode = S_IFDIR;
            e.attr.st_ino = static_cast<ino_t>(read_inode_at(m, key, *inode) ? shown_inode_number(*inode, key) : key + 1);
        } else {
            const shown_entry& s = view.entries[static_cast<size_t>(i - 2)];  // below entries.size()
            name = view.name(s);
            if (read_inode_at(m, s.key, *inode)) {
                fill_entry(m, e, *inode, s.key);
            } else {  // shown by its entry's type; lookup and stat then fail
                e.attr.st_mode = static_cast<mode_t>(s.type_bits);
                e.attr.st_ino = static_cast<ino_t>(s.key + 1);
            }
            if (!plus) e.ino = 0;
        }
        // In a directory of three entries, entry 0 is at offset 2 and carries 3, so a call that
        // resumes at 3 begins with entry 1.
        const off_t next = static_cast<off_t>(i + 1);
        const size_t room = size - used;
        const size_t added = plus ? fuse_add_direntry_plus(req, buffer.data() + used, room, name.c_str(), &e, next)
                                  : fuse_add_direntry(req, buffer.data() + used, room, name.c_str(), &e.attr, next);
        // The library returns the space an entry needs even when it did not fit, and in that case
        // has written nothing. The entry is left for the next call, which begins at the offset
        // carried by the last entry that did fit.
        if (added > room) break;
        used += added;
    }
    (void)node;
    fuse_reply_buf(req, buffer.data(), used);
}

void op_readdir(fuse_req_t req, fuse_ino_t node, size_t size, off_t offset, fuse_file_info* fi)
{
    read_dir(req, node, size, offset, fi, false);
}

void op_readdirplus(fuse_req_t req, fuse_ino_t node, size_t size, off_t offset, fuse_file_info* fi)
{
    read_dir(req, node, size, offset, fi, true);
}

void op_open(fuse_req_t req, fuse_ino_t node, fuse_file_info* fi)
{
    const mounted_image& m = mount_of(req);
    // Checked before the ENOSYS answer, so that an open for writing or truncating gets EROFS.
    if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC) != 0) {
        fuse_reply_err(req, EROFS);
        return;
    }
    if (m.no_open.load(std::memory_order_relaxed)) {
        fuse_reply_err(req, ENOSYS);  // the kernel opens files by itself from now on
        return;
    }
    auto inode = new_record();
    if (!read_inode_at(m, key_of(m, node), *inode)) {
        fuse_reply_err(req, EIO);
        return;
    }
    if (is_directory(*inode)) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    // What is neither a directory nor a regular file has no block list to open, so it is turned
    // away before the cache is asked.
    if (inode->type != depack::SQUASHFS_FILE_TYPE && inode->type != depack::SQUASHFS_LREG_TYPE) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    std::shared_ptr<open_file> file = m.files.get(key_of(m, node));
    if (file == nullptr) {
        fuse_reply_err(req, EIO);
        return;
    }
    // The handle is a shared_ptr of its own on the heap. While it exists the open file cannot be
    // freed, even if the cache drops it to stay within its budget.
    auto* held = new (std::nothrow) std::shared_ptr<open_file>(std::move(file));
    if (held == nullptr) {
        fuse_reply_err(req, ENOMEM);
        return;
    }
    fi->fh = reinterpret_cast<uintptr_t>(held);
    fi->keep_cache = 1;  // the contents never change: the kernel keeps what it has read
    // As with directories, a failed reply means that no release will come for this handle.
    if (fuse_reply_open(req, fi) != 0) delete held;
}

void op_read(fuse_req_t req, fuse_ino_t node, size_t size, off_t offset, fuse_file_info* fi)
{
    const mounted_image& m = mount_of(req);
    // A handle of 0 means that the kernel opened the file without asking, and the file is then
    // looked up by inode. In both cases the pointer is copied, so this read keeps the file alive
    // to its end.
    std::shared_ptr<open_file> held =
        fi->fh != 0 ? *reinterpret_cast<std::shared_ptr<open_file>*>(fi->fh) : m.files.get(key_of(m, node));
    if (held == nullptr) {
        fuse_reply_err(req, EIO);
        return;
    }
    open_file& file = *held;
    std::vector<unsigned char> buffer;
    try {
        buffer.resize(size);
    } catch (const std::bad_alloc&) {
        fuse_reply_err(req, ENOMEM);
        return;
    }
    // The workers are dereferenced here without a test, so they must be set in the mount before
    // the first read is served.
    const read_context rc{m.img, m.blocks, *m.workers, m.read_ahead};
    const long got = read_file_range(rc, file, offset < 0 ? 0 : static_cast<uint64_t>(offset), size, buffer.data());
    if (got < 0) {
        // The range reader returns a negative errno, while the reply takes a positive one.
        fuse_reply_err(req, static_cast<int>(-got));
        return;
    }
    fuse_reply_buf(req, reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(got));
}

void op_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi)
{
    // Frees the reference taken in op_open; the file itself goes only when neither the cache nor a
    // running read holds it.
    delete reinterpret_cast<std::shared_ptr<open_file>*>(fi->fh);
    fuse_reply_err(req, 0);
}

void op_statfs(fuse_req_t req, fuse_ino_t)
{
    const mounted_image& m = mount_of(req);
    struct statvfs s;
    std::memset(&s, 0, sizeof s);
    const uint64_t block = m.img.sBlk.block_size;
    s.f_bsize = s.f_frsize = static_cast<unsigned long>(block);
    // Rounded up to whole blocks: 300000 bytes in blocks of 131072 count as 3. The free block and
    // free inode counts keep their zeros from the memset, as nothing can be added to the mount.
    s.f_blocks = static_cast<fsblkcnt_t>((m.img.sBlk.bytes_used + block - 1) / block);
    s.f_files = static_cast<fsfilcnt_t>(m.img.sBlk.inode_count);
    s.f_namemax = 256;
    s.f_flag = ST_RDONLY;
    fuse_reply_statfs(req, &s);
}

// The inode's attributes: false after replying with the error.
bool xattrs_of(fuse_req_t req, const mounted_image& m, fuse_ino_t node, std::vector<depack::xattr_pair>& pairs)
{
    // An image without attributes says so once for all: after ENOSYS the
    // kernel answers every later request itself, which spares `ls -l` two
    // requests per entry.
    if (m.img.sBlk.major != 4 || !depack::have_xattrs(m.img)) {
        fuse_reply_err(req, ENOSYS);
        return false;
    }
    auto inode = new_record();
    // The attribute index comes from the inode; read_inode_at presets it to the invalid index,
    // which then stands for an inode that names none.
    if (!read_inode_at(m, key_of(m, node), *inode)) {
        fuse_reply_err(req, EIO);
        return false;
    }
    if (!depack::read_xattrs(m.img, inode->xattr, pairs)) {
        fuse_reply_err(req, EIO);
        return false;
    }
    return true;
}

// Follows the size convention of getxattr and listxattr, where a size of 0 asks only for the
// length. For a value of 12 bytes, size 0 answers 12, size 8 answers ERANGE, and size 20 returns
// the 12 bytes.
void reply_bytes(fuse_req_t req, const std::string& bytes, size_t size)
{
    if (size == 0)
        fuse_reply_xattr(req, bytes.size());
    else if (bytes.size() > size)
        fuse_reply_err(req, ERANGE);
    else
        fuse_reply_buf(req, bytes.data(), bytes.size());
}

void op_getxattr(fuse_req_t req, fuse_ino_t node, const char* name, size_t size)
{
    std::vector<depack::xattr_pair> pairs;
    if (!xattrs_of(req, mount_of(req), node, pairs)) return;
    for (const depack::xattr_pair& p : pairs)
        if (p.name == name) return reply_bytes(req, p.value, size);
    // Reached when the attributes were read but none has this name, which callers can tell from
    // the EIO of a failed read.
    fuse_reply_err(req, ENODATA);
}

void op_listxattr(fuse_req_t req, fuse_ino_t node, size_t size)
{
    std::vector<depack::xattr_pair> pairs;
    if (!xattrs_of(req, mount_of(req), node, pairs)) return;
    std::string names;
    // Each name ends with its own zero byte, the last one too, and these count towards the size:
    // "user.a" and "user.b" make 14 bytes. With no attributes the list is empty and its length 0.
    for (const depack::xattr_pair& p : pairs) names += p.name + '\0';
    reply_bytes(req, names, size);
}

// Everything that would change the image.
void refuse_setattr(fuse_req_t req, fuse_ino_t, struct stat*, int, fuse_file_info*) { fuse_reply_err(req, EROFS); }
void refuse_mknod(fuse_req_t req, fuse_ino_t, const char*, mode_t, dev_t) { fuse_reply_err(req, EROFS); }
void refuse_mkdir(fuse_req_t req, fuse_ino_t, const char*, mode_t) { fuse_reply_err(req, EROFS); }
// Serves both unlink and rmdir, whose handlers have the same signature.
void refuse_remove(fuse_req_t req, fuse_ino_t, const char*) { fuse_reply_err(req, EROFS); }
void refuse_symlink(fuse_req_t req, const char*, fuse_ino_t, const char*) { fuse_reply_err(req, EROFS); }
void refuse_rename(fuse_req_t req, fuse_ino_t, const char*, fuse_ino_t, const char*, unsigned)
{
    fuse_reply_err(req, EROFS);
}
void refuse_link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { fuse_reply_err(req, EROFS); }
void refuse_write(fuse_req_t req, fuse_ino_t, const char*, size_t, off_t, fuse_file_info*) { fuse_reply_err(req, EROFS); }
void refuse_create(fuse_req_t req, fuse_ino_t, const char*, mode_t, fuse_file_info*) { fuse_reply_err(req, EROFS); }
void refuse_setxattr(fuse_req_t req, fuse_ino_t, const char*, const char*, size_t, int) { fuse_reply_err(req, EROFS); }
void refuse_removexattr(fuse_req_t req, fuse_ino_t, const char*) { fuse_reply_err(req, EROFS); }
void refuse_fallocate(fuse_req_t req, fuse_ino_t, int, off_t, off_t, fuse_file_info*) { fuse_reply_err(req, EROFS); }

// The table starts out zeroed, and libfuse answers ENOSYS for most handlers left null. The
// refusing handlers are therefore entered explicitly, so that programs see a read-only file system
// and not a missing function.
fuse_lowlevel_ops make_operations()
{
    fuse_lowlevel_ops ops{};
    ops.init = op_init;
    ops.lookup = op_lookup;
    ops.getattr = op_getattr;
    ops.readlink = op_readlink;
    ops.opendir = op_opendir;
    ops.readdir = op_readdir;
    ops.readdirplus = op_readdirplus;
    ops.releasedir = op_releasedir;
    ops.open = op_open;
    ops.read = op_read;
    ops.release = op_release;
    ops.statfs = op_statfs;
    ops.getxattr = op_getxattr;
    ops.listxattr = op_listxattr;
    ops.setattr = refuse_setattr;
    ops.mknod = refuse_mknod;
    ops.mkdir = refuse_mkdir;
    ops.unlink = refuse_remove;
    ops.rmdir = refuse_remove;
    ops.symlink = refuse_symlink;
    ops.rename = refuse_rename;
    ops.link = refuse_link;
    ops.write = refuse_write;
    ops.create = refuse_create;
    ops.setxattr = refuse_setxattr;
    ops.removexattr = refuse_removexattr;
    ops.fallocate = refuse_fallocate;
    return ops;
}

}  // namespace

// The table is built at the first call, which the language makes safe between threads, and it
// lives until the program ends, so the session may keep the reference.
const fuse_lowlevel_ops& mount_operations()
{
    static const fuse_lowlevel_ops ops = make_operations();
    return ops;
}

}  // namespace depackfs

#include "depack/extract/output/tar_output.h"

#include <archive_entry.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "depack/extract/output/archive_path.h"
#include "depack/extract/pipeline/cache.h"
#include "depack/extract/pipeline/pipeline.h"
#include "depack/format/blocks.h"
#include "depack/format/dir.h"
#include "depack/format/image.h"
#include "depack/format/image_file.h"
#include "depack/format/inode.h"
#include "depack/format/squashfs.h"
#include "depack/format/xattr.h"
#include "depack/report/report.h"

namespace depack {

namespace {

// The archive is written in blocks of 20 records of 512 bytes.
constexpr int TAR_BLOCK_BYTES = 10240;

struct entry_free {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using entry_ptr = std::unique_ptr<archive_entry, entry_free>;

struct file_free {
    void operator()(FILE* f) const { fclose(f); }
};

fatal archive_failed(const tar_output& t) {
    return fatal::aborting_format("failed to write the archive %s: %s\n", t.name.c_str(),
                                  archive_error_string(t.tar.get()));
}

// A header with what every entry has: path, the whole mode (type bits
// included), numeric owners, modification time and extended attributes.
entry_ptr new_entry(const tar_output& t, const std::string& path, unsigned mode, uint32_t uid, uint32_t gid,
                    uint32_t mtime, uint32_t xattr) {
    entry_ptr e(archive_entry_new());
    if (e == nullptr) return e;
    archive_entry_copy_pathname(e.get(), path.c_str());
    archive_entry_set_mode(e.get(), static_cast<mode_t>(mode));
    archive_entry_set_uid(e.get(), uid);
    archive_entry_set_gid(e.get(), gid);
    archive_entry_set_mtime(e.get(), static_cast<time_t>(mtime), 0);
    if (!t.options.no_xattrs) {
        std::vector<xattr_pair> pairs;
        if (read_xattrs(t.source, xattr, pairs))
            for (const xattr_pair& p : pairs)
                archive_entry_xattr_add_entry(e.get(), p.name.c_str(), p.value.data(), p.value.size());
    }
    return e;
}

fatal write_header(tar_output& t, archive_entry* e) {
    int status = archive_write_header(t.tar.get(), e);
    // A warning (a name not in the locale's character set) still writes it.
    return status == ARCHIVE_OK || status == ARCHIVE_WARN ? fatal{} : archive_failed(t);
}

fatal write_data(tar_output& t, const char* data, size_t length) {
    while (length > 0) {
        la_ssize_t written = archive_write_data(t.tar.get(), data, length);
        if (written <= 0) return archive_failed(t);
        data += written;
        length -= static_cast<size_t>(written);
    }
    return {};
}

// One piece of a file's data: a block of the data cache, the tail in its
// fragment block, or a hole (no entry).
struct piece {
    cache_block* entry = nullptr;
    int offset = 0;  // where the file's bytes begin in the block
    int length = 0;  // the file's bytes in it
};

// The pieces of one file, each fetched in turn; the entries still held are
// released when it ends.
struct file_pieces {
    std::vector<piece> all;
    size_t fetched = 0;   // pieces whose entry has been asked for
    size_t released = 0;  // pieces before this are released
    std::vector<uint32_t> words;
    uint64_t position = 0;  // image position of the next data block to fetch
    uint64_t fragment_start = 0;
    int fragment_size = 0;
    file_pieces() = default;
    file_pieces(const file_pieces&) = delete;
    file_pieces& operator=(const file_pieces&) = delete;
    ~file_pieces() {
        for (size_t i = released; i < fetched; i++)
            if (all[i].entry != nullptr) cache_block_put(all[i].entry);
    }
};

// Reads the block list and fragment entry and lays the file's pieces
// out. False after the message when either cannot be read.
bool plan_pieces(const image& img, const inode_record& inode, file_pieces& p) {
    const int block_size = static_cast<int>(img.sBlk.block_size);
    int count = inode.blocks > 0 ? inode.blocks : 0;
    p.words.resize(static_cast<size_t>(count));
    if (count > 0 && !img.s_ops.read_block_list(img, p.words.data(), inode.block_list, count)) return false;
    if (inode.fragment_bytes > 0 &&
        (inode.offset < 0 || inode.fragment_bytes > block_size - inode.offset || img.s_ops.read_fragment == nullptr ||
         !img.s_ops.read_fragment(img, inode.fragment, &p.fragment_start, &p.fragment_size)))
        return false;
    p.position = static_cast<uint64_t>(inode.start);
    int64_t last = inode.data / block_size;
    int last_length = static_cast<int>(inode.data & (block_size - 1));
    p.all.resize(static_cast<size_t>(count) + (inode.fragment_bytes > 0 ? 1 : 0));
    for (int i = 0; i < count; i++) p.all[static_cast<size_t>(i)].length = i == last ? last_length : block_size;
    if (inode.fragment_bytes > 0) p.all.back() = {nullptr, inode.offset, inode.fragment_bytes};
    return true;
}

// Asks the caches for every piece up to `until`: the reader and the
// inflating threads fill them meanwhile.
fatal fetch_pieces(tar_output& t, file_pieces& p, size_t until) {
    size_t blocks = p.words.size();
    for (; p.fetched < until; p.fetched++) {
        piece& at = p.all[p.fetched];
        if (p.fetched < blocks) {
            uint32_t word = p.words[p.fetched];
            if (word == 0) continue;
            at.entry = cache_get(t.blocks.data_cache.get(), static_cast<int64_t>(p.position), word, at.length);
            p.position += data_block_length(word);
        } else {
            at.entry = cache_get(t.blocks.fragment_cache.get(), static_cast<int64_t>(p.fragment_start),
                                 static_cast<uint32_t>(p.fragment_size), 0);
        }
        if (at.entry == nullptr) return fatal::aborting("write_file: cache_get failed\n");
    }
    return {};
}

// Waits for a fetched piece; false when its block could not be read or
// inflated (the pipeline has reported it).
bool piece_ready(const piece& at) {
    if (at.entry == nullptr) return true;
    cache_block_wait(at.entry);
    return at.entry->error == 0;
}

// The bytes of a ready piece; null after the message when a block left in
// the image cannot be read.
const char* piece_bytes(tar_output& t, const piece& at) {
    if (at.entry == nullptr) return t.zeros.data();
    if (!at.entry->in_image) return at.entry->buffer.get() + at.offset;
    if (!read_bytes(t.source, static_cast<uint64_t>(at.entry->start) + static_cast<uint64_t>(at.offset),
                    at.length, t.staging.data()))
        return nullptr;
    return t.staging.data();
}

// Gives the header of a file with holes its map of data regions.
void add_sparse_map(archive_entry* e, const file_pieces& p) {
    bool holes = std::find(p.words.begin(), p.words.end(), 0u) != p.words.end();
    if (!holes) return;
    int64_t at = 0, start = -1;
    for (size_t i = 0; i < p.all.size(); i++) {
        bool hole = i < p.words.size() && p.words[i] == 0;
        if (!hole && start < 0) start = at;
        if (hole && start >= 0) {
            archive_entry_sparse_add_entry(e, start, at - start);
            start = -1;
        }
        at += p.all[i].length;
    }
    archive_entry_sparse_add_entry(e, start >= 0 ? start : at, start >= 0 ? at - start : 0);
}

void leave_out(tar_output& t, const std::string& path) {
    report_error("Failed to write %s, skipping\n", path.c_str());
    t.stats.failed_count++;
}

// A file small enough to hold in the data cache: every piece is fetched at
// once, then checked, then written.
fatal held_file(tar_output& t, archive_entry* e, const std::string& path, file_pieces& p) {
    if (fatal f = fetch_pieces(t, p, p.all.size()); f.failed()) return f;
    for (const piece& at : p.all) {
        if (!piece_ready(at)) {
            leave_out(t, path);
            return {};
        }
    }
    if (fatal f = write_header(t, e); f.failed()) return f;
    for (size_t i = 0; i < p.all.size(); i++) {
        const char* bytes = piece_bytes(t, p.all[i]);
        if (bytes == nullptr) return fatal::aborting_format("failed to read data block of %s\n", path.c_str());
        if (fatal f = write_data(t, bytes, static_cast<size_t>(p.all[i].length)); f.failed()) return f;
        if (p.all[i].entry != nullptr) cache_block_put(p.all[i].entry);
        p.released = i + 1;
        t.stats.cur_blocks++;
    }
    return {};
}

// A larger file: inflated piece by piece into a spool file, `window`
// pieces ahead, and copied into the archive once all of it was read.
fatal spooled_file(tar_output& t, archive_entry* e, const std::string& path, file_pieces& p,
                   size_t window) {
    std::unique_ptr<FILE, file_free> spool(tmpfile());
    if (spool == nullptr)
        return fatal::aborting_format("failed to make a spool file for %s, because %s\n", path.c_str(), strerror(errno));
    int fd = fileno(spool.get());
    off_t at = 0;
    for (size_t i = 0; i < p.all.size(); i++) {
        if (fatal f = fetch_pieces(t, p, std::min(p.all.size(), i + window)); f.failed()) return f;
        const piece& now = p.all[i];
        if (!piece_ready(now)) {
            leave_out(t, path);
            return {};
        }
        if (now.entry != nullptr) {
            const char* bytes = piece_bytes(t, now);
            if (bytes == nullptr) {
                leave_out(t, path);
                return {};
            }
            for (size_t done = 0; done < static_cast<size_t>(now.length);) {
                ssize_t n = pwrite(fd, bytes + done, static_cast<size_t>(now.length) - done,
                                   at + static_cast<off_t>(done));
                if (n <= 0)
                    return fatal::aborting_format("failed to write the spool file of %s, because %s\n", path.c_str(),
                                                  strerror(errno));
                done += static_cast<size_t>(n);
            }
            cache_block_put(now.entry);
        }
        p.released = i + 1;
        at += now.length;
    }
    if (fatal f = write_header(t, e); f.failed()) return f;
    std::vector<char> chunk(1 << 20);
    for (off_t done = 0; done < at;) {
        size_t want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(chunk.size()), at - done));
        ssize_t n = pread(fd, chunk.data(), want, done);
        if (n < 0) n = 0;
        // Holes at the end were never written: they read as zeros.
        if (static_cast<size_t>(n) < want) memset(chunk.data() + n, 0, want - static_cast<size_t>(n));
        if (fatal f = write_data(t, chunk.data(), want); f.failed()) return f;
        done += static_cast<off_t>(want);
    }
    t.stats.cur_blocks += static_cast<int>(p.all.size());
    return {};
}

fatal add_file(tar_output& t, const std::string& path, const inode_record& inode, entry_ptr e) {
    file_pieces p;
    if (!plan_pieces(t.source, inode, p)) {
        leave_out(t, path);
        return {};
    }
    archive_entry_set_size(e.get(), inode.data);
    add_sparse_map(e.get(), p);
    // Half the data cache may be held by one file: the other half keeps
    // answering the reader.
    size_t hold = static_cast<size_t>(std::max(1, t.blocks.data_cache->max_blocks / 2));
    fatal f = p.all.size() <= hold ? held_file(t, e.get(), path, p)
                                   : spooled_file(t, e.get(), path, p, hold);
    if (f.failed() || p.released < p.all.size()) return f;
    if (inode.numbered) t.first_path[inode.inode_number] = path;
    t.stats.file_count++;
    return {};
}

}  // namespace

tar_output::tar_output(const image& img, const run_options& opts, run_stats& counters, failure_record& failed,
                       pipeline& reading)
    : source(img), options(opts), stats(counters), failure(failed), blocks(reading),
      zeros(img.sBlk.block_size), staging(img.sBlk.block_size) {}

fatal open_archive(tar_output& out, int fd, const char* name) {
    out.name = name;
    out.tar.reset(archive_write_new());
    if (out.tar == nullptr) return fatal::aborting("failed to allocate the archive\n");
    // ustar headers, with pax records only where an entry needs them;
    // extended attributes in the one form both common readers know. The
    // last block is padded whole whatever the descriptor is, so that a
    // pipe and a file get the same bytes.
    archive* a = out.tar.get();
    if (archive_write_set_format_pax_restricted(a) != ARCHIVE_OK ||
        archive_write_set_format_option(a, "pax", "xattrheader", "SCHILY") != ARCHIVE_OK ||
        archive_write_set_bytes_per_block(a, TAR_BLOCK_BYTES) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a, TAR_BLOCK_BYTES) != ARCHIVE_OK ||
        archive_write_open_fd(a, fd) != ARCHIVE_OK)
        return archive_failed(out);
    return {};
}

bool tar_output::begin(const char*, const dir_listing&) { return true; }

bool tar_output::enter_directory(const char* path, const char*, const dir_listing& dir) {
    entry_ptr e = new_entry(*this, archive_path(path), (dir.mode & 07777) | AE_IFDIR, dir.uid, dir.gid, dir.mtime,
                            dir.xattr);
    fatal f = e == nullptr ? fatal::aborting("failed to allocate an archive entry\n") : write_header(*this, e.get());
    if (f.failed()) record_failure(failure, f);
    return true;
}

void tar_output::before_entry(const char*) {}

fatal tar_output::add_entry(const char* walk_path, const char*, inode_record& inode) {
    std::string path = archive_path(walk_path);
    if (inode.type == SQUASHFS_SOCKET_TYPE) {
        report_error("create_inode: socket %s ignored\n", path.c_str());
        return {};
    }
    entry_ptr e = new_entry(*this, path, static_cast<unsigned>(inode.mode), inode.uid, inode.gid, inode.time,
                            inode.xattr);
    if (e == nullptr) return fatal::aborting("failed to allocate an archive entry\n");
    if (inode.numbered) {
        auto found = first_path.find(inode.inode_number);
        if (found != first_path.end()) {
            archive_entry_set_hardlink(e.get(), found->second.c_str());
            archive_entry_set_size(e.get(), 0);
            return write_header(*this, e.get());
        }
    }
    switch (inode.type) {
    case SQUASHFS_FILE_TYPE:
    case SQUASHFS_LREG_TYPE:
        return add_file(*this, path, inode, std::move(e));
    case SQUASHFS_SYMLINK_TYPE:
        archive_entry_set_symlink(e.get(), inode.symlink);
        stats.sym_count++;
        break;
    case SQUASHFS_BLKDEV_TYPE:
    case SQUASHFS_CHRDEV_TYPE:
        archive_entry_set_rdevmajor(e.get(), device_major(inode.data));
        archive_entry_set_rdevminor(e.get(), device_minor(inode.data));
        stats.dev_count++;
        break;
    case SQUASHFS_FIFO_TYPE:
        stats.fifo_count++;
        break;
    default:
        report_error("Unknown inode type %d in create_inode_table!\n", inode.type);
        stats.failed_count++;
        return {};
    }
    if (fatal f = write_header(*this, e.get()); f.failed()) return f;
    if (inode.numbered) first_path[inode.inode_number] = path;
    return {};
}

void tar_output::leave_directory(const char*, const dir_listing&) {}

// Everything is written on the walk's thread: nothing to wait for.
void tar_output::settle() {}

fatal tar_output::finish() {
    if (tar == nullptr) return {};
    if (archive_write_close(tar.get()) != ARCHIVE_OK) return archive_failed(*this);
    return run_failure(failure);
}

}  // namespace depack

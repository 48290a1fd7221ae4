#include "depack/extract/output/tar_output.h"

#include <archive_entry.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "depack/extract/output/archive_path.h"
#include "depack/extract/output/data_limits.h"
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

// An entry may be released only once it is filled: an inflating thread
// may still be writing it.
file_pieces::~file_pieces() {
    for (size_t i = released; i < fetched; i++) {
        if (all[i].entry == nullptr) continue;
        cache_block_wait(all[i].entry);
        cache_block_put(all[i].entry);
    }
}

namespace {

// Entries queued at most, whatever their files hold.
constexpr size_t MOST_QUEUED = 4096;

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

file_shape shape_of(const inode_record& inode) {
    return {inode.blocks > 0 ? inode.blocks : 0, inode.block_list, inode.data, inode.fragment,
            inode.fragment_bytes, inode.offset, inode.start};
}

// Reads the block list and fragment entry and lays the file's pieces
// out. False after the message when either cannot be read.
bool plan_pieces(const image& img, const file_shape& f, file_pieces& p) {
    const int block_size = static_cast<int>(img.sBlk.block_size);
    p.words.resize(static_cast<size_t>(f.blocks));
    if (f.blocks > 0 && !img.s_ops.read_block_list(img, p.words.data(), f.block_list, f.blocks)) return false;
    if (f.fragment_bytes > 0 &&
        (f.fragment_offset < 0 || f.fragment_bytes > block_size - f.fragment_offset ||
         img.s_ops.read_fragment == nullptr ||
         !img.s_ops.read_fragment(img, f.fragment, &p.fragment_start, &p.fragment_size)))
        return false;
    p.position = static_cast<uint64_t>(f.start);
    int64_t last = f.size / block_size;
    int last_length = static_cast<int>(f.size & (block_size - 1));
    p.all.resize(static_cast<size_t>(f.blocks) + (f.fragment_bytes > 0 ? 1 : 0));
    for (int i = 0; i < f.blocks; i++) p.all[static_cast<size_t>(i)].length = i == last ? last_length : block_size;
    if (f.fragment_bytes > 0) p.all.back() = {nullptr, f.fragment_offset, f.fragment_bytes};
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
    // Read where the archive's next bytes are gathered: not copied again.
    char* to = sink_space(t.sink, static_cast<size_t>(at.length));
    if (!read_bytes(t.source, static_cast<uint64_t>(at.entry->start) + static_cast<uint64_t>(at.offset), at.length,
                    to))
        return nullptr;
    return to;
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

// A file's header, with the space of its data reserved behind it when it
// is large and has no holes.
fatal write_file_header(tar_output& t, archive_entry* e, const file_pieces& p) {
    if (fatal f = write_header(t, e); f.failed()) return f;
    int64_t size = archive_entry_size(e);
    if (worth_reserving(size, p.words)) reserve(t.sink, size);
    return {};
}

void leave_out(tar_output& t, const std::string& path) {
    report_error("Failed to write %s, skipping\n", path.c_str());
    t.stats.failed_count++;
}

// A file whose pieces are all asked for: checked, then written. False when
// it was left out.
fallible<bool> held_file(tar_output& t, archive_entry* e, const std::string& path, file_pieces& p) {
    for (const piece& at : p.all) {
        if (!piece_ready(at)) {
            leave_out(t, path);
            return {false, {}};
        }
    }
    if (fatal f = write_file_header(t, e, p); f.failed()) return {false, f};
    for (size_t i = 0; i < p.all.size(); i++) {
        const char* bytes = piece_bytes(t, p.all[i]);
        if (bytes == nullptr)
            return {false, fatal::aborting_format("failed to read a data block of %s\n", path.c_str())};
        if (fatal f = write_data(t, bytes, static_cast<size_t>(p.all[i].length)); f.failed()) return {false, f};
        if (p.all[i].entry != nullptr) cache_block_put(p.all[i].entry);
        p.released = i + 1;
        t.stats.cur_blocks++;
    }
    return {true, {}};
}

// Takes a file's entry back out of a seekable archive, from `mark` on,
// once `fed` of its `size` bytes were written: the rest is handed to
// libarchive to be dropped, so that it ends the entry as usual.
fatal take_back_entry(tar_output& t, uint64_t mark, int64_t fed, int64_t size) {
    t.sink.discarding = true;
    fatal f;
    for (int64_t left = size - fed; left > 0 && !f.failed();) {
        size_t chunk = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(t.zeros.size())));
        f = write_data(t, t.zeros.data(), chunk);
        left -= static_cast<int64_t>(chunk);
    }
    if (!f.failed() && archive_write_finish_entry(t.tar.get()) != ARCHIVE_OK) f = archive_failed(t);
    t.sink.discarding = false;
    if (f.failed()) return f;
    if (!take_back(t.sink, mark))
        return fatal::aborting_format("failed to write the archive %s: %s\n", t.name.c_str(), strerror(errno));
    return {};
}

// Asks for the pieces up to t.hold ahead of piece `i` of a file that is not
// held, waits for piece `i` and returns its bytes: null when its block
// could not be read or inflated.
fallible<const char*> next_piece(tar_output& t, file_pieces& p, size_t i) {
    if (fatal f = fetch_pieces(t, p, std::min(p.all.size(), i + t.hold)); f.failed()) return {nullptr, f};
    return {piece_ready(p.all[i]) ? piece_bytes(t, p.all[i]) : nullptr, {}};
}

// A larger file into a regular file: written piece by piece as the pieces
// come, t.hold pieces asked for ahead, and taken back out when one fails.
// False when it was left out.
fallible<bool> streamed_file(tar_output& t, archive_entry* e, const std::string& path, file_pieces& p) {
    uint64_t mark = t.sink.written;
    if (fatal f = write_file_header(t, e, p); f.failed()) return {false, f};
    int64_t fed = 0;
    for (size_t i = 0; i < p.all.size(); i++) {
        fallible<const char*> next = next_piece(t, p, i);
        if (next.error.failed()) return {false, next.error};
        const piece& now = p.all[i];
        const char* bytes = next.value;
        if (bytes == nullptr) {
            if (fatal f = take_back_entry(t, mark, fed, archive_entry_size(e)); f.failed()) return {false, f};
            leave_out(t, path);
            return {false, {}};
        }
        if (fatal f = write_data(t, bytes, static_cast<size_t>(now.length)); f.failed()) return {false, f};
        fed += now.length;
        if (now.entry != nullptr) cache_block_put(now.entry);
        p.released = i + 1;
        t.stats.cur_blocks++;
    }
    return {true, {}};
}

// A larger file into a pipe: inflated piece by piece into a spool file,
// t.hold pieces ahead, and copied into the archive once all of it was read.
// False when it was left out.
fallible<bool> spooled_file(tar_output& t, archive_entry* e, const std::string& path, file_pieces& p) {
    std::unique_ptr<FILE, file_free> spool(tmpfile());
    if (spool == nullptr)
        return {false, fatal::aborting_format("failed to make a spool file for %s, because %s\n", path.c_str(),
                                              strerror(errno))};
    int fd = fileno(spool.get());
    off_t at = 0;
    for (size_t i = 0; i < p.all.size(); i++) {
        fallible<const char*> next = next_piece(t, p, i);
        if (next.error.failed()) return {false, next.error};
        const piece& now = p.all[i];
        const char* bytes = next.value;
        if (bytes == nullptr) {
            leave_out(t, path);
            return {false, {}};
        }
        // Holes are not written: the spool file keeps them as holes.
        for (size_t done = 0; now.entry != nullptr && done < static_cast<size_t>(now.length);) {
            ssize_t n = pwrite(fd, bytes + done, static_cast<size_t>(now.length) - done,
                               at + static_cast<off_t>(done));
            if (n <= 0)
                return {false, fatal::aborting_format("failed to write the spool file of %s, because %s\n",
                                                      path.c_str(), strerror(errno))};
            done += static_cast<size_t>(n);
        }
        if (now.entry != nullptr) cache_block_put(now.entry);
        p.released = i + 1;
        at += now.length;
    }
    if (fatal f = write_header(t, e); f.failed()) return {false, f};
    std::vector<char> chunk(1 << 20);
    for (off_t done = 0; done < at;) {
        size_t want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(chunk.size()), at - done));
        ssize_t n = pread(fd, chunk.data(), want, done);
        if (n < 0) n = 0;
        // A hole at the end was never written: it reads as zeros.
        if (static_cast<size_t>(n) < want) memset(chunk.data() + n, 0, want - static_cast<size_t>(n));
        if (fatal f = write_data(t, chunk.data(), want); f.failed()) return {false, f};
        done += static_cast<off_t>(want);
    }
    t.stats.cur_blocks += static_cast<int>(p.all.size());
    return {true, {}};
}

// Writes a regular file (its pieces asked for already, or not yet).
fatal write_file(tar_output& t, queued_entry& q) {
    if (q.pieces == nullptr) {
        q.pieces = std::make_unique<file_pieces>();
        if (!plan_pieces(t.source, q.shape, *q.pieces)) {
            leave_out(t, q.path);
            q.pieces.reset();
        }
    }
    bool done = false;
    if (q.pieces != nullptr) {
        file_pieces& p = *q.pieces;
        archive_entry_set_size(q.header.get(), q.shape.size);
        add_sparse_map(q.header.get(), p);
        fallible<bool> written{};
        if (p.all.size() <= t.hold) {
            if (fatal f = fetch_pieces(t, p, p.all.size()); f.failed()) return f;
            written = held_file(t, q.header.get(), q.path, p);
        } else if (t.sink.seekable) {
            written = streamed_file(t, q.header.get(), q.path, p);
        } else {
            written = spooled_file(t, q.header.get(), q.path, p);
        }
        if (written.error.failed()) return written.error;
        done = written.value;
    }
    if (q.number >= 0) {
        if (done) {
            t.written.insert(q.number);
            t.first_path[q.number] = q.path;
        } else if (auto found = t.first_path.find(q.number); found != t.first_path.end() && found->second == q.path) {
            // Later links to the inode hold its data themselves.
            t.first_path.erase(found);
        }
    }
    if (done) t.stats.file_count++;
    return {};
}

// Writes the oldest queued entry and drops it.
fatal write_oldest(tar_output& t) {
    queued_entry& q = t.queue.front();
    fatal f;
    if (q.hard_link && t.written.count(q.number) != 0) {
        // To the inode's first path written, which may be a later link's
        // when the first was left out.
        archive_entry_set_hardlink(q.header.get(), t.first_path[q.number].c_str());
        f = write_header(t, q.header.get());
    } else if (q.file) {
        // A hard link whose first path was left out is archived as the file.
        if (q.hard_link) archive_entry_set_hardlink(q.header.get(), nullptr);
        f = write_file(t, q);
    } else {
        f = write_header(t, q.header.get());
    }
    if (q.pieces != nullptr && q.queued) {
        t.queued_pieces -= q.pieces->all.size();
        t.queued_fragments -= q.shape.fragment_bytes > 0 ? 1 : 0;
    }
    t.queue.pop_front();
    return f;
}

// Writes queued entries until at most `keep` entries, `pieces` pieces and
// `fragments` tails remain queued.
fatal drain(tar_output& t, size_t keep, size_t pieces, size_t fragments = 0) {
    while (!t.queue.empty() &&
           (t.queue.size() > keep || t.queued_pieces > pieces || t.queued_fragments > fragments))
        if (fatal f = write_oldest(t); f.failed()) return f;
    return {};
}

fatal queue_entry(tar_output& t, queued_entry q) {
    if (fatal f = drain(t, MOST_QUEUED - 1, t.hold, t.fragment_hold); f.failed()) return f;
    try {
        t.queue.push_back(std::move(q));
    } catch (const std::bad_alloc&) {
        return fatal::aborting("failed to allocate an archive entry\n");
    }
    return {};
}

// Queues a regular file with its pieces asked for, so that they are read
// and inflated while the entries before it are written. A file larger
// than the queue may hold is written at once, after the others.
fatal queue_file(tar_output& t, queued_entry q) {
    auto pieces = std::make_unique<file_pieces>();
    if (!plan_pieces(t.source, q.shape, *pieces)) {
        if (fatal f = drain(t, 0, 0); f.failed()) return f;
        leave_out(t, q.path);
        if (q.number >= 0) t.first_path.erase(q.number);
        return {};
    }
    size_t count = pieces->all.size();
    if (count > t.hold) {
        if (fatal f = drain(t, 0, 0); f.failed()) return f;
        q.pieces = std::move(pieces);
        if (fatal f = queue_entry(t, std::move(q)); f.failed()) return f;
        return write_oldest(t);
    }
    size_t tails = q.shape.fragment_bytes > 0 ? 1 : 0;
    if (fatal f = drain(t, MOST_QUEUED - 1, t.hold - count, t.fragment_hold - tails); f.failed()) return f;
    if (fatal f = fetch_pieces(t, *pieces, count); f.failed()) return f;
    q.pieces = std::move(pieces);
    q.queued = true;
    t.queued_pieces += count;
    t.queued_fragments += tails;
    return queue_entry(t, std::move(q));
}

}  // namespace

tar_output::tar_output(const image& img, const run_options& opts, run_stats& counters, failure_record& failed,
                       pipeline& reading)
    : source(img), options(opts), stats(counters), failure(failed), blocks(reading),
      zeros(img.sBlk.block_size) {}

fatal open_archive(tar_output& out, int fd, const char* name) {
    out.name = name;
    // Half the data cache may be held by the queue (the other half keeps
    // answering the reader), and no more blocks than an extraction lets its
    // walk run ahead of the writers.
    if (out.blocks.data_cache != nullptr && out.blocks.fragment_cache != nullptr) {
        int ahead = AHEAD_BYTES / static_cast<int>(out.source.sBlk.block_size);
        out.hold = static_cast<size_t>(std::max(1, std::min(out.blocks.data_cache->max_blocks / 2, ahead)));
        out.fragment_hold = static_cast<size_t>(std::max(1, out.blocks.fragment_cache->max_blocks / 2));
    }
    out.tar.reset(archive_write_new());
    if (out.tar == nullptr) return fatal::aborting("failed to allocate the archive\n");
    // ustar headers, with pax records only where an entry needs them;
    // extended attributes in the one form both common readers know.
    archive* a = out.tar.get();
    if (archive_write_set_format_pax_restricted(a) != ARCHIVE_OK ||
        archive_write_set_format_option(a, "pax", "xattrheader", "SCHILY") != ARCHIVE_OK ||
        open_sink(a, out.sink, fd) != ARCHIVE_OK)
        return archive_failed(out);
    return {};
}

bool tar_output::begin(const char*, const dir_listing&) { return true; }

bool tar_output::enter_directory(const char* path, const char*, const dir_listing& dir) {
    queued_entry q;
    q.path = archive_path(path);
    q.header = new_entry(*this, q.path, (dir.mode & 07777) | AE_IFDIR, dir.uid, dir.gid, dir.mtime, dir.xattr);
    fatal f = q.header == nullptr ? fatal::aborting("failed to allocate an archive entry\n")
                                  : queue_entry(*this, std::move(q));
    if (f.failed()) record_failure(failure, f);
    return true;
}

void tar_output::before_entry(const char*) {}

fatal tar_output::add_entry(const char* walk_path, const char*, inode_record& inode) {
    queued_entry q;
    q.path = archive_path(walk_path);
    if (inode.type == SQUASHFS_SOCKET_TYPE) {
        if (fatal f = drain(*this, 0, 0); f.failed()) return f;
        report_error("create_inode: socket %s ignored\n", q.path.c_str());
        return {};
    }
    q.header = new_entry(*this, q.path, static_cast<unsigned>(inode.mode), inode.uid, inode.gid, inode.time,
                         inode.xattr);
    if (q.header == nullptr) return fatal::aborting("failed to allocate an archive entry\n");
    q.file = inode.type == SQUASHFS_FILE_TYPE || inode.type == SQUASHFS_LREG_TYPE;
    q.number = inode.numbered ? inode.inode_number : -1;
    if (q.file) q.shape = shape_of(inode);
    if (q.number >= 0) {
        auto [found, first] = first_path.try_emplace(q.number, q.path);
        if (!first) {
            q.hard_link = true;
            archive_entry_set_hardlink(q.header.get(), found->second.c_str());
            archive_entry_set_size(q.header.get(), 0);
            return queue_entry(*this, std::move(q));
        }
    }
    switch (inode.type) {
    case SQUASHFS_FILE_TYPE:
    case SQUASHFS_LREG_TYPE:
        return queue_file(*this, std::move(q));
    case SQUASHFS_SYMLINK_TYPE:
        archive_entry_set_symlink(q.header.get(), inode.symlink);
        stats.sym_count++;
        break;
    case SQUASHFS_BLKDEV_TYPE:
    case SQUASHFS_CHRDEV_TYPE:
        archive_entry_set_rdevmajor(q.header.get(), device_major(inode.data));
        archive_entry_set_rdevminor(q.header.get(), device_minor(inode.data));
        stats.dev_count++;
        break;
    case SQUASHFS_FIFO_TYPE:
        stats.fifo_count++;
        break;
    default:
        if (fatal f = drain(*this, 0, 0); f.failed()) return f;
        report_error("Unknown inode type %d in create_inode_table!\n", inode.type);
        stats.failed_count++;
        return {};
    }
    if (q.number >= 0) written.insert(q.number);
    return queue_entry(*this, std::move(q));
}

void tar_output::leave_directory(const char*, const dir_listing&) {}

// Messages come in walk order: the entries queued before one are written
// first. errno is kept.
void tar_output::settle() {
    int saved = errno;
    if (fatal f = drain(*this, 0, 0); f.failed()) record_failure(failure, f);
    errno = saved;
}

fatal tar_output::finish() {
    if (tar == nullptr) return {};
    if (fatal f = drain(*this, 0, 0); f.failed()) return f;
    if (archive_write_close(tar.get()) != ARCHIVE_OK) return archive_failed(*this);
    return run_failure(failure);
}

}  // namespace depack

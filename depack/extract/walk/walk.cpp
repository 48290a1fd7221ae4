// The counting pass and the walk that lists or extracts the tree.
//
// Both walk the image's directory graph depth first in listing order with
// an explicit stack, one frame per directory of the current path, so the
// depth of an image costs memory, not machine stack. The path is one string
// that grows by a component on the way down and is cut back on the way up.
// An image may name one directory inode from several entries, even from
// inside itself; a directory inode met a second time is reported and
// skipped, so every directory is visited once and the walk ends.
//
// While extracting, the walk hands each directory and entry to its output
// (output.h), in walk order: a directory when it enters it and again when
// it leaves it, after everything inside it.
#include "depack/extract/walk/walk.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "depack/extract/output/output.h"
#include "depack/extract/output/safe_path.h"
#include "depack/extract/walk/listing.h"
#include "depack/extract/walk/selection.h"
#include "depack/format/blocks.h"
#include "depack/format/dir.h"
#include "depack/format/image.h"
#include "depack/format/inode.h"
#include "depack/format/squashfs.h"
#include "depack/report/report.h"

namespace depack {

namespace {

// One directory of the current path.
struct walk_frame {
    dir_listing_ptr dir;            // its listing, read entry by entry; released on the way up
    subdir_list* list = nullptr;    // the selection inside it; owned, except the root's
    size_t path_length = 0;         // its path is walk_state::path cut to this length
    bool entered = false;           // handed to the output (enter_directory)
};

// The state of one walk. `frames[0]` is the directory the walk started at.
struct walk_state {
    walk_state(walk_run& r, const char* name, bool count) : run(r), op(name), counting(count) {}
    walk_run& run;
    const char* op;                    // "pre_scan" or "dir_scan", for messages
    bool counting;                     // pre_scan: count only; else list or extract
    std::string path;                  // the current path
    std::vector<walk_frame> frames;
    std::unordered_set<uint64_t> seen;  // directory inodes met, by inode position
    std::unordered_set<long long> counted_files;  // pre_scan: inode numbers of the files counted
    // The inode read last (a directory's or an entry's); its fields are used
    // before the next read. Made when the walk starts.
    std::unique_ptr<inode_record> record;

    ~walk_state() {
        while (!frames.empty()) drop_frame();
    }

    // The output entries are made in, or null when counting or listing.
    output* out() const { return counting ? nullptr : run.out; }

    // Before a message: what the output does in the background is done first.
    void settle() const {
        if (output* o = out()) o->settle();
    }

    // Releases the deepest frame.
    void drop_frame() {
        walk_frame& f = frames.back();
        if (frames.size() > 1) free_subdir(f.list);
        frames.pop_back();
    }
};

uint64_t inode_key(uint32_t block, uint32_t offset) { return static_cast<uint64_t>(block) << 32 | offset; }

// Pushes a frame for the directory whose inode is at (block, offset), named
// `name` (null for the root) at the end of w.path, with the selection `list`
// (owned by the frame, except the root's). Reads its listing and, when
// extracting, lists, creates and opens it. False, with the frame released
// and the message given, when that fails.
bool enter(walk_state& w, const char* name, uint32_t block, uint32_t offset, subdir_list* list) {
    const image& img = w.run.source;
    walk_frame f;
    f.list = list;
    f.path_length = w.path.size();
    w.frames.push_back(std::move(f));
    inode_record* inode = w.record.get();
    dir_listing_ptr dir = img.s_ops.squashfs_opendir(img, block, offset, *inode);
    if (dir == nullptr) {
        w.settle();
        report_error("%s: Failed to read directory %s (%x:%x)\n", w.op, w.path.c_str(), block, offset);
        if (!w.counting) w.run.stats.failed_count++;
        w.drop_frame();
        return false;
    }
    w.frames.back().dir = std::move(dir);
    if (w.counting) return true;
    const run_options& o = w.run.options;
    if (o.lsonly || o.info) print_filename(w.path.c_str(), inode, o.short_ls);
    output* out = w.out();
    if (out == nullptr) return true;
    out->locate(*inode, block, offset);
    if (!out->enter_directory(w.path.c_str(), name, *w.frames.back().dir)) {
        out->settle();
        report_error("dir_scan: failed to open directory %s, because %s\n", w.path.c_str(), strerror(errno));
        w.run.stats.failed_count++;
        w.drop_frame();
        return false;
    }
    w.frames.back().entered = true;
    return true;
}

// Ends the deepest frame: the output gives the directory its attributes
// after all its entries; then it is counted.
void leave(walk_state& w) {
    walk_frame& f = w.frames.back();
    w.path.resize(f.path_length);
    if (!w.counting) {
        if (f.entered) w.out()->leave_directory(w.path.c_str(), *f.dir);
        w.run.stats.dir_count++;
    }
    w.drop_frame();
}

// Counts one selected non-directory entry.
void count_entry(walk_state& w, uint32_t block, uint32_t offset, uint32_t type) {
    const image& img = w.run.source;
    run_stats& stats = w.run.stats;
    if (type == SQUASHFS_FILE_TYPE) {
        inode_record* entry = img.s_ops.read_inode(img, block, offset, *w.record);
        if (entry == nullptr) {
            report_error("failed to read header\n");
            return;
        }
        // A file's blocks count once, under the first of its hard links; an
        // inode without a number has none.
        if (!entry->numbered || w.counted_files.insert(entry->inode_number).second) {
            uint64_t data = entry->data > 0 ? static_cast<uint64_t>(entry->data) : 0;
            stats.total_blocks += static_cast<int>(whole_blocks(img, data));
        }
        stats.total_files++;
    }
    stats.total_inodes++;
}

// Lists or creates one selected non-directory entry, named `name` at the
// end of w.path, inside the deepest frame's directory. Fails only as
// create_inode does.
fatal make_entry(walk_state& w, const char* name, uint32_t block, uint32_t offset) {
    const image& img = w.run.source;
    const run_options& o = w.run.options;
    inode_record* entry = img.s_ops.read_inode(img, block, offset, *w.record);
    if (entry == nullptr) {
        w.settle();
        report_error("failed to read header\n");
        w.run.stats.failed_count++;
        return {};
    }
    if (o.lsonly || o.info) print_filename(w.path.c_str(), entry, o.short_ls);
    output* out = w.out();
    if (out == nullptr) return {};
    out->locate(*entry, block, offset);
    return out->add_entry(w.path.c_str(), name, *entry);
}

// Walks from the directory at `path` (the destination for the root). The
// run's recorded failure (record_failure) ends it at the next entry.
fallible<int> walk(walk_state& w, const char* path, uint32_t block, uint32_t offset, subdir_list* list) {
    try {
        w.record = std::make_unique<inode_record>();
        w.path = path;
        w.seen.insert(inode_key(block, offset));
        if (!enter(w, nullptr, block, offset, list)) return {0, run_failure(w.run.failure)};
        while (!w.frames.empty()) {
            if (run_has_failed(w.run.failure)) return {0, run_failure(w.run.failure)};
            walk_frame& f = w.frames.back();
            const char* name;
            uint32_t entry_block, entry_offset, type;
            if (!squashfs_readdir(f.dir.get(), &name, &entry_block, &entry_offset, &type)) {
                leave(w);
                continue;
            }
            subdir_list* below;
            int selected = matches(f.list, name, &below);
            if (selected < 0) return {0, fatal::aborting("failed to allocate paths\n")};
            if (selected == 0) continue;
            if (!safe_name(name)) {  // reported by dir_scan alone; neither counted nor extracted
                if (!w.counting) {
                    w.settle();
                    report_error("dir_scan: entry \"%s\" in directory %s has an unsafe name, skipping\n", name,
                                 w.path.substr(0, f.path_length).c_str());
                    w.run.stats.failed_count++;
                }
                free_subdir(below);
                continue;
            }
            if (output* out = w.out(); out != nullptr && f.entered) out->before_entry(name);
            w.path.resize(f.path_length);
            // A destination of "/" is followed by the names themselves.
            if (w.path.empty() || w.path.back() != '/') w.path += '/';
            w.path += name;
            if (type == SQUASHFS_DIR_TYPE) {
                if (!w.seen.insert(inode_key(entry_block, entry_offset)).second) {
                    w.settle();
                    report_error("%s: directory %s is reached a second time, skipping\n", w.op, w.path.c_str());
                    if (!w.counting) w.run.stats.failed_count++;
                    free_subdir(below);
                    continue;
                }
                enter(w, name, entry_block, entry_offset, below);  // the frame owns `below`
                continue;
            }
            if (below == nullptr) {  // with a selection below it, only names inside it are selected
                if (w.counting) {
                    count_entry(w, entry_block, entry_offset, type);
                } else if (fatal failed = make_entry(w, name, entry_block, entry_offset); failed.failed()) {
                    free_subdir(below);
                    return {0, failed};
                }
            }
            free_subdir(below);
        }
        return {1, run_failure(w.run.failure)};
    } catch (const std::bad_alloc&) {
        return {0, fatal::aborting_format("%s: out of memory for the directory walk\n", w.op)};
    }
}

}  // namespace

fallible<int> pre_scan(walk_run& run, const char* path, unsigned int block, unsigned int offset,
                       subdir_list* list) {
    walk_state w(run, "pre_scan", true);
    return walk(w, path, block, offset, list);
}

fallible<int> dir_scan(walk_run& run, const char* path, unsigned int block, unsigned int offset,
                       subdir_list* list) {
    walk_state w(run, "dir_scan", false);
    return walk(w, path, block, offset, list);
}

int make_destination(walk_run& run, const char* path, unsigned int block, unsigned int offset) {
    const image& img = run.source;
    auto inode = std::make_unique<inode_record>();
    dir_listing_ptr dir = img.s_ops.squashfs_opendir(img, block, offset, *inode);
    if (dir == nullptr || run.out == nullptr) return 1;
    return run.out->begin(path, *dir) ? 1 : 0;
}

}  // namespace depack

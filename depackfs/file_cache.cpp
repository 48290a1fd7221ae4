/*
 * Looks up decoded regular files by inode key and decodes the ones it lacks. A hit moves its key
 * to the front of the recency list; a miss reads the inode and its block list with no lock held,
 * then takes the lock again to store the result. Map and list hold the same keys and change
 * together under one mutex.
 */
#include "depackfs/file_cache.h"

#include <algorithm>
#include <new>

#include "depack/format/image.h"
#include "depack/format/inode.h"
#include "depackfs/nodes.h"

namespace depackfs {

file_cache::file_cache(const depack::image& img, uint64_t budget) : img_(img), budget_(budget) {}

std::shared_ptr<open_file> file_cache::get(uint64_t key)
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        auto f = files_.find(key);
        if (f != files_.end()) {
            // Splicing relinks the node without copying it, so the iterator stored in the map
            // stays valid.
            lru_.splice(lru_.begin(), lru_, f->second.lru);
            return f->second.file;
        }
    }
    try {
        auto inode = std::make_unique<depack::inode_record>();
        inode->type = 0;
        if (img_.s_ops.read_inode(img_, key_block(key), key_offset(key), *inode) == nullptr ||
            (inode->type != depack::SQUASHFS_FILE_TYPE && inode->type != depack::SQUASHFS_LREG_TYPE))
            return nullptr;
        std::shared_ptr<open_file> file = open_regular_file(img_, *inode);
        if (file == nullptr) return nullptr;
        const uint64_t cost = sizeof(open_file) + 64 + file->words.capacity() * sizeof(uint32_t) +
                              file->positions.capacity() * sizeof(uint64_t);
        std::lock_guard<std::mutex> hold(lock_);
        // Two misses on one key can both decode it; the later one drops its copy, so readers share
        // one read-ahead state.
        if (auto f = files_.find(key); f != files_.end()) return f->second.file;  // read meanwhile
        lru_.push_front(key);
        files_[key] = {file, lru_.begin(), cost};
        bytes_ += cost;
        // The newest file stays even when it alone exceeds the budget.
        while (bytes_ > budget_ && lru_.size() > 1) {  // files being read live on in their readers
            auto old = files_.find(lru_.back());
            bytes_ -= old->second.cost;
            files_.erase(old);
            lru_.pop_back();
        }
        peak_ = std::max(peak_, bytes_);
        return file;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

uint64_t file_cache::peak() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return peak_;
}

}  // namespace depackfs

// Regular files whose block lists have been decoded, by inode key, kept in
// a bounded cache (least recently used dropped first). The kernel is told
// that the mount needs no open requests, so that reading a small file
// costs one request instead of three; each read then finds its file here,
// read-ahead state included.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "depackfs/file_data.h"

namespace depack {
struct image;
}

namespace depackfs {

class file_cache {
public:
    file_cache(const depack::image& img, uint64_t budget);

    // The open file of the regular file inode at `key`; null after a
    // message when it cannot be read (or is not a regular file).
    std::shared_ptr<open_file> get(uint64_t key);
    uint64_t peak() const;

private:
    const depack::image& img_;
    const uint64_t budget_;
    mutable std::mutex lock_;
    // All below: lock_.
    struct entry {
        std::shared_ptr<open_file> file;
        std::list<uint64_t>::iterator lru;
        uint64_t cost;
    };
    std::unordered_map<uint64_t, entry> files_;
    std::list<uint64_t> lru_;  // most recently used first
    uint64_t bytes_ = 0, peak_ = 0;
};

}  // namespace depackfs

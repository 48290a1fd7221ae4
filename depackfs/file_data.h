// Reading a regular file of the image: its block list decoded once when it
// is opened, then any byte range read through the shared block cache,
// holes as zeros, the tail from its fragment block. The blocks a read
// needs are inflated side by side on the workers, and a file read in order
// has its next blocks inflated ahead of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace depack {
struct image;
struct inode_record;
}

namespace depackfs {

class block_cache;
class inflate_workers;

struct open_file {
    uint64_t size = 0;
    std::vector<uint32_t> words;       // size word of each data block (0: a hole)
    std::vector<uint64_t> positions;   // image position of each data block
    int tail_bytes = 0;                // bytes kept in the fragment block
    int tail_offset = 0;               // where they begin in it
    uint64_t fragment_start = 0;
    uint32_t fragment_word = 0;
    // Where a reader that reads the file in order reads next, and the first
    // block not yet handed to the workers to be read ahead.
    std::atomic<uint64_t> next_offset{0};
    std::atomic<uint64_t> ahead{0};
};

// The open file of a regular file inode; null after a message when its
// block list or fragment entry cannot be read or lies outside the image.
std::unique_ptr<open_file> open_regular_file(const depack::image& img, const depack::inode_record& inode);

// What a read uses.
struct read_context {
    const depack::image& img;
    block_cache& cache;
    inflate_workers& workers;
    uint32_t read_ahead;  // blocks to inflate ahead of an in-order reader
};

// Reads up to `size` bytes at `offset` into `out`: the bytes read (fewer
// at the end of the file), or -EIO when a block they need cannot be read,
// inflated or is shorter than the file says.
long read_file_range(const read_context& rc, open_file& file, uint64_t offset, size_t size, unsigned char* out);

}  // namespace depackfs

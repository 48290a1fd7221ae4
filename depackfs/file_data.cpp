/*
 * Turns an inode into an open file with the image position of each block, and serves byte ranges
 * from it through the shared block cache. A read is first cut into pieces, one per block touched;
 * the pieces after the first are offered to the workers, and the calling thread then collects all
 * of them in order and copies them out. A read that continues near the previous one also queues
 * the blocks that follow it. Concurrent reads share an open file: its tables stay fixed after
 * opening, and the two values that move are atomic.
 */
#include "depackfs/file_data.h"

#include <errno.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "depack/format/blocks.h"
#include "depack/format/image.h"
#include "depack/format/image_file.h"
#include "depack/format/inode.h"
#include "depack/report/report.h"
#include "depackfs/block_cache.h"
#include "depackfs/workers.h"

namespace depackfs {

// Block positions are not stored singly, so they are summed up here once: each block begins where
// the one before it ends. A start of 96 with lengths 500 and 300 gives positions 96 and 596.
std::unique_ptr<open_file> open_regular_file(const depack::image& img, const depack::inode_record& inode)
{
    try {
        auto f = std::make_unique<open_file>();
        f->size = inode.data < 0 ? 0 : static_cast<uint64_t>(inode.data);
        const size_t blocks = inode.blocks > 0 ? static_cast<size_t>(inode.blocks) : 0;
        f->words.resize(blocks);
        f->positions.resize(blocks);
        if (blocks > 0 && !img.s_ops.read_block_list(img, f->words.data(), inode.block_list, inode.blocks))
            return nullptr;
        uint64_t position = static_cast<uint64_t>(inode.start);
        for (size_t i = 0; i < blocks; i++) {
            f->positions[i] = position;
            const uint32_t length = depack::data_block_length(f->words[i]);
            // Compared before adding, since an unsigned sum would wrap round to a small position
            // unnoticed.
            if (position > UINT64_MAX - length) {
                depack::report_error("depackfs: the blocks of a file run past the largest image position\n");
                return nullptr;
            }
            position += length;
        }
        const int block_size = static_cast<int>(img.sBlk.block_size);
        if (inode.fragment_bytes > 0) {
            int fragment_size = 0;
            // The tail must lie within one block. With blocks of 131072 bytes and an offset of
            // 100000, at most 31072 tail bytes pass. Subtracting the offset, rather than adding it
            // to the length, keeps the int arithmetic from overflowing.
            if (inode.offset < 0 || inode.fragment_bytes > block_size - inode.offset ||
                img.s_ops.read_fragment == nullptr ||
                !img.s_ops.read_fragment(img, inode.fragment, &f->fragment_start, &fragment_size))
                return nullptr;
            f->tail_bytes = inode.fragment_bytes;
            f->tail_offset = inode.offset;
            f->fragment_word = static_cast<uint32_t>(fragment_size);
        }
        return f;
    } catch (const std::bad_alloc&) {
        depack::report_error("depackfs: out of memory opening a file\n");
        return nullptr;
    }
}

namespace {

// One block a read copies from: a data block, a hole or the tail.
struct piece {
    block_key key;
    bool hole = false;
    int expected = 0;  // inflated bytes wanted (data blocks), else 0
    size_t from = 0;   // first byte of the block copied
    size_t length = 0; // bytes copied
    // This covers all of the file's bytes in the block, not just those being read, so a block that
    // came out short is refused even when the wanted bytes are there.
    size_t needed = 0; // bytes the block must hold
};

// Queues the blocks from next_block up to the read-ahead distance, starting past those already
// queued for this file. With next_block 3, a distance of 8 and ahead at 9, only blocks 9 and 10
// are considered.
void read_ahead(const read_context& rc, open_file& file, uint64_t next_block)
{
    const uint64_t blocks = file.words.size();
    const uint64_t block_size = rc.img.sBlk.block_size;
    uint64_t first = std::max(next_block, file.ahead.load());
    const uint64_t last = std::min(blocks, next_block + rc.read_ahead);
    for (uint64_t b = first; b < last; b++) {
        const size_t i = static_cast<size_t>(b);  // below words.size()
        const uint32_t word = file.words[i];
        if (word == 0) continue;
        const block_key key{file.positions[i], word};
        if (!rc.cache.claim(key)) continue;
        const int expected = static_cast<int>(std::min<uint64_t>(block_size, file.size - b * block_size));
        // The job can run after this call has returned, so it copies the key and length; the cache
        // is held by reference and must outlive the queued jobs. When the job is refused, the
        // claim is given back, since no worker will fill that block.
        if (!rc.workers.submit([&cache = rc.cache, key, expected] { cache.fill(key, expected); })) {
            rc.cache.cancel(key);
            break;
        }
    }
    uint64_t seen = file.ahead.load();
    // The mark only moves forward. A failed exchange reloads seen, and the loop stops once another
    // reader has already moved the mark to last or beyond.
    while (seen < last && !file.ahead.compare_exchange_weak(seen, last)) {
    }
}

}  // namespace

long read_file_range(const read_context& rc, open_file& file, uint64_t offset, size_t size, unsigned char* out)
{
    if (offset >= file.size || size == 0) return 0;
    // Clamping against the bytes left, not against offset + size, keeps a huge size from
    // overflowing the sum.
    const uint64_t end = offset + std::min<uint64_t>(size, file.size - offset);
    const uint64_t block_size = rc.img.sBlk.block_size;
    const uint64_t blocks = file.words.size();
    std::vector<piece> pieces;
    // With blocks of 131072 bytes, reading 100000 bytes at 200000 gives two pieces: 62144 bytes
    // from byte 68928 of block 1, and 37856 bytes from the start of block 2.
    for (uint64_t at = offset; at < end;) {
        const uint64_t b = at / block_size;
        const uint64_t block_start = b * block_size;
        const uint64_t block_end = std::min(end, block_start + block_size);
        piece p;
        p.from = static_cast<size_t>(at - block_start);
        p.length = static_cast<size_t>(block_end - at);
        if (b < blocks) {
            const uint64_t length = std::min(block_size, file.size - block_start);
            const size_t i = static_cast<size_t>(b);  // below words.size()
            p.hole = file.words[i] == 0;
            p.key = {file.positions[i], file.words[i]};
            p.expected = static_cast<int>(length);
            p.needed = static_cast<size_t>(length);
        } else if (b == blocks && file.tail_bytes > 0 &&
                   file.size - block_start <= static_cast<uint64_t>(file.tail_bytes)) {
            // The tail sits somewhere inside a fragment block, so both figures shift by its
            // offset. In a file of 300000 bytes with two full blocks of 131072 and its tail at
            // 5000, a read at 270000 copies from byte 7856 + 5000 = 12856 and needs the block to
            // hold 5000 + 37856 = 42856 bytes.
            p.key = {file.fragment_start, file.fragment_word};
            p.from += static_cast<size_t>(file.tail_offset);
            p.needed = static_cast<size_t>(file.tail_offset) + static_cast<size_t>(file.size - block_start);
        } else {
            depack::report_error("depackfs: a file of %llu bytes has only %llu blocks and %d bytes of tail\n",
                                 static_cast<unsigned long long>(file.size), static_cast<unsigned long long>(blocks),
                                 file.tail_bytes);
            return -EIO;
        }
        pieces.push_back(p);
        at = block_end;
    }

    // Every block after the first is handed to the workers at once, so
    // that a read of many blocks inflates them side by side.
    for (size_t i = 1; i < pieces.size(); i++) {
        const piece& p = pieces[i];
        if (p.hole || !rc.cache.claim(p.key)) continue;
        if (!rc.workers.submit([&cache = rc.cache, key = p.key, expected = p.expected] { cache.fill(key, expected); }))
            rc.cache.cancel(p.key);
    }
    // In order: at the start, or near where the last read ended (the
    // kernel's own read-ahead sends several reads at once, which may come
    // out of order).
    const uint64_t last_end = file.next_offset.load();
    const uint64_t near = static_cast<uint64_t>(rc.read_ahead + 1) * block_size;
    // Both distances are tested by adding, as a subtraction of unsigned offsets would wrap when
    // the reads arrive in the other order.
    const bool in_order = offset == 0 || (offset <= last_end + near && last_end <= offset + near);
    file.next_offset.store(end);
    // Rounding up skips the block this read ends in, which is among its pieces already: with
    // blocks of 131072, an end of 300000 starts at block 3, and an end of 262144 at block 2.
    if (in_order && rc.read_ahead > 0) read_ahead(rc, file, (end + block_size - 1) / block_size);

    long result = static_cast<long>(end - offset);
    for (const piece& p : pieces) {
        if (p.hole) {
            std::memset(out, 0, p.length);
        } else {
            std::shared_ptr<const cached_block> b = rc.cache.get(p.key, p.expected);
            if (b->failed) {
                result = -EIO;
            } else if (b->bytes.size() < p.needed) {
                depack::report_error("depackfs: block at %llu holds %zu bytes, fewer than the %zu a file needs\n",
                                     static_cast<unsigned long long>(p.key.position), b->bytes.size(), p.needed);
                result = -EIO;
            } else {
                std::memcpy(out, b->bytes.data() + p.from, p.length);
            }
        }
        // The output advances after a failed piece too. The loop runs on, but the result stays
        // -EIO, so the caller must not use the buffer then.
        out += p.length;
    }
    return result;
}

}  // namespace depackfs

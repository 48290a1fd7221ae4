/*
 * Splits a run of blocks into pieces of about 4 MiB, hands them to threads through a shared
 * counter and writes each digest at its block's own place in out, so the results need no lock and
 * no ordering. hash_file_blocks reads its pieces with pread, which leaves the descriptor's
 * position alone and lets threads share it; hash_memory_blocks works on a buffer. Both pass one
 * salted_sha256 to all threads. Read failures are gathered under a mutex.
 */
#include "sealimg/vrty/block_hashes.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

namespace {

constexpr std::size_t PIECE = 4u << 20;  // bytes one thread reads at a time

// Runs work(piece) for pieces 0 to n - 1 on up to `threads` threads (the
// caller's among them), each thread taking the next piece not yet taken
// until there is none left or work returns false.
template <typename F>
void for_each_piece(std::uint64_t n, int threads, F work) {
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> stop{false};
    auto body = [&] {
        // stop is looked at before a piece is taken, not after: a piece once taken is worked on.
        // Since pieces go out in ascending order, those before a failing one still run, and an
        // earlier failure among them is found.
        for (std::uint64_t p; !stop.load(std::memory_order_relaxed) && (p = next.fetch_add(1)) < n;)
            if (!work(p)) stop = true;
    };
    // One less, as the caller works too: 8 threads for 3 pieces start 2 more.
    const std::uint64_t extra = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max(threads, 1)), n) - 1;
    std::vector<std::thread> pool;
    for (std::uint64_t i = 0; i < extra; i++) {
        try {
            pool.emplace_back(body);
        } catch (const std::system_error&) {
            break;  // fewer threads; the ones there finish the work
        }
    }
    body();
    // body refers to locals of this frame, so every thread has to end before the return.
    for (std::thread& t : pool) t.join();
}

// 4096-byte blocks come 1024 to a piece; a block larger than PIECE is a piece of its own.
std::size_t piece_blocks(std::uint32_t block_size) { return std::max<std::size_t>(PIECE / block_size, 1); }

}  // namespace

salted_sha256::salted_sha256(const std::vector<std::uint8_t>& s, bool first) : salt(s), salt_first(first) {
    sha256_init(start);
    if (salt_first) sha256_update(start, salt.data(), salt.size());
}

void salted_sha256::operator()(const std::uint8_t* block, std::size_t n, std::uint8_t* out) const {
    // Works on a copy, so start stays as it was and threads can share the object.
    sha256_state s = start;
    sha256_update(s, block, n);
    if (!salt_first) sha256_update(s, salt.data(), salt.size());
    sha256_finish(s, out);
}

bool hash_file_blocks(int fd, std::uint64_t offset, std::uint64_t count, std::uint32_t block_size,
                      const salted_sha256& hash, std::uint8_t* out, int threads, block_read_failure& failure) {
    const std::uint64_t per_piece = piece_blocks(block_size);
    // Rounds up: 2500 blocks at 1024 a piece make 3 pieces, the last of 452.
    const std::uint64_t pieces = (count + per_piece - 1) / per_piece;
    std::mutex failure_lock;
    bool failed = false;  // guarded by failure_lock, with `failure`
    auto fail = [&](int error, std::uint64_t at, std::uint64_t end) {
        std::lock_guard<std::mutex> hold(failure_lock);
        // The first failure in file order is the one reported.
        if (!failed || at < failure.at) failure = block_read_failure{error, at, end};
        failed = true;
        return false;
    };
    for_each_piece(pieces, threads, [&](std::uint64_t p) {
        // Kept per thread from piece to piece, and replaced only when a larger one is needed.
        thread_local std::unique_ptr<std::uint8_t[]> buf;
        thread_local std::size_t buf_size = 0;
        const std::uint64_t first = p * per_piece;
        const std::uint64_t blocks = std::min(per_piece, count - first);
        const std::size_t bytes = static_cast<std::size_t>(blocks * block_size);
        if (buf_size < bytes) {
            buf.reset(new (std::nothrow) std::uint8_t[bytes]);
            // A failed allocation leaves no buffer, so the size must read 0 for the next call to
            // try again.
            buf_size = buf ? bytes : 0;
            if (!buf) return fail(ENOMEM, offset + first * block_size, offset + first * block_size + bytes);
        }
        const std::uint64_t start = offset + first * block_size;
        for (std::size_t done = 0; done < bytes;) {
            const ssize_t got = pread(fd, buf.get() + done, bytes - done, static_cast<off_t>(start + done));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return fail(errno, start + done, start + bytes);
            // Error 0 tells the caller that the file ended before the piece was full.
            if (got == 0) return fail(0, start + done, start + bytes);
            done += static_cast<std::size_t>(got);
        }
        for (std::uint64_t i = 0; i < blocks; i++)
            hash(buf.get() + i * block_size, block_size,
                 out + static_cast<std::size_t>(first + i) * VERITY_DIGEST_LEN);
        return true;
    });
    return !failed;
}

void hash_memory_blocks(const std::uint8_t* data, std::uint64_t count, std::uint32_t block_size,
                        const salted_sha256& hash, std::uint8_t* out, int threads) {
    const std::uint64_t per_piece = piece_blocks(block_size);
    const std::uint64_t pieces = (count + per_piece - 1) / per_piece;
    for_each_piece(pieces, threads, [&](std::uint64_t p) {
        const std::uint64_t first = p * per_piece, last = std::min(count, first + per_piece);
        for (std::uint64_t i = first; i < last; i++)
            hash(data + static_cast<std::size_t>(i) * block_size, block_size,
                 out + static_cast<std::size_t>(i) * VERITY_DIGEST_LEN);
        return true;
    });
}

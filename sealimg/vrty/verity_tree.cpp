#include "sealimg/vrty/verity_tree.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "common/processors.h"
#include "sealimg/vrty/block_hashes.h"
#include "sealimg/vrty/report.h"
#include "sealimg/vrty/verity_superblock.h"

namespace {

constexpr std::size_t HASH_LEN = VERITY_DIGEST_LEN;

using ull = unsigned long long;

bool all_zero(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; i++)
        if (p[i]) return false;
    return true;
}

// The first mismatch of a kind and how many there were.
struct mismatches {
    std::uint64_t count = 0, first = 0, first_at = 0;
    unsigned first_level = 0;
    void add(std::uint64_t index, std::uint64_t at, unsigned level = 0) {
        if (count++ == 0) first = index, first_at = at, first_level = level;
    }
};

}  // namespace

int verity_tree_check(const vrty_image& img, const verity_tree_params& p, const std::uint8_t* root) {
    const std::uint64_t n = p.data_blocks;
    const std::uint32_t dbs = p.data_block_size, hbs = p.hash_block_size;
    const std::uint64_t per_block = hbs / HASH_LEN;
    // Blocks of each level, the lowest first.
    std::vector<std::uint64_t> level_blocks;
    for (std::uint64_t count = n; count > 1;) {
        count = (count + per_block - 1) / per_block;
        level_blocks.push_back(count);
    }
    std::uint64_t tree_blocks = 0;
    for (std::uint64_t c : level_blocks) tree_blocks += c;
    if (n == 0) {
        std::fprintf(stderr, "The hash tree of %s covers no data blocks.\n", img.path);
        return 1;
    }
    if (n > img.fs_bytes / dbs) {
        std::fprintf(stderr, "The hash tree of %s covers %llu data blocks of %u bytes, more than the %llu bytes of "
                             "its file system region.\n",
                     img.path, static_cast<ull>(n), dbs, static_cast<ull>(img.fs_bytes));
        return 1;
    }
    if (p.tree_offset + tree_blocks * hbs > img.hash_bytes()) {
        std::fprintf(stderr, "The hash region of %s holds %llu bytes, too few for a hash tree of %llu blocks of %u "
                             "bytes after byte %llu.\n",
                     img.path, static_cast<ull>(img.hash_bytes()), static_cast<ull>(tree_blocks), hbs,
                     static_cast<ull>(p.tree_offset));
        return 1;
    }

    const salted_sha256 salted_hash(p.salt, p.salt_first);
    const int threads = usable_processors();
    // n is at most the region's 2^32 bytes over 512: the hashes fit.
    std::unique_ptr<std::uint8_t[]> data_hashes(new (std::nothrow)
                                                    std::uint8_t[static_cast<std::size_t>(n) * HASH_LEN]);
    if (!data_hashes) {
        std::fprintf(stderr, "Failed to allocate the memory to check the hash tree of %s.\n", img.path);
        return 1;
    }
    block_read_failure failure;
    if (!hash_file_blocks(img.fd.get(), img.fs_offset, n, dbs, salted_hash, data_hashes.get(), threads, failure)) {
        errno = failure.error;
        if (failure.error)
            report_errno("Failed to read", "VRTY image", img.path);
        else
            std::fprintf(stderr, "VRTY image %s ends at byte %llu, before the read at byte %llu.\n", img.path,
                         static_cast<ull>(failure.at), static_cast<ull>(failure.end));
        return 1;
    }
    mismatches data, hashes;
    // The top block whose hash is not the root: the root is what is wrong
    // when the block's own entries match the level below, else the block.
    bool root_differs = false;
    std::uint64_t top_at = 0, mismatches_below_top = 0;
    const std::size_t top = level_blocks.size() - 1;
    if (level_blocks.empty()) {
        if (std::memcmp(data_hashes.get(), root, HASH_LEN) != 0) data.add(0, img.fs_offset);
    } else {
        // Stored blocks of the level above the one being read, for their
        // entries; the lowest level's entries are checked against the data.
        std::vector<std::uint8_t> parent(root, root + HASH_LEN), current, digests;
        std::uint64_t at = img.hash_offset + p.tree_offset;
        for (std::size_t level = level_blocks.size(); level-- > 0;) {
            const std::uint64_t blocks = level_blocks[level];
            const std::uint64_t children = level ? level_blocks[level - 1] : n;
            const std::uint64_t hashes_before = hashes.count;
            // The level's stored blocks and their hashes, all at once: the
            // lowest level is about the size of the data blocks' hashes.
            const auto level_bytes = static_cast<std::size_t>(blocks * hbs);
            current.resize(level_bytes);
            digests.resize(static_cast<std::size_t>(blocks) * HASH_LEN);
            if (!vrty_image_read(img, current.data(), level_bytes, at)) return 1;
            hash_memory_blocks(current.data(), blocks, hbs, salted_hash, digests.data(), threads);
            for (std::uint64_t j = 0; j < blocks; j++) {
                const std::uint8_t* block = &current[static_cast<std::size_t>(j * hbs)];
                const std::uint8_t* digest = &digests[static_cast<std::size_t>(j) * HASH_LEN];
                const std::uint64_t pos = at + j * hbs;
                // At most the digests of one hash block.
                const auto used =
                    static_cast<std::size_t>(std::min<std::uint64_t>(per_block, children - j * per_block));
                const bool padded = all_zero(block + used * HASH_LEN, hbs - used * HASH_LEN);
                const bool ok =
                    padded && std::memcmp(digest, &parent[static_cast<std::size_t>(j) * HASH_LEN], HASH_LEN) == 0;
                if (!ok && padded && level == top) {
                    root_differs = true;
                    top_at = pos;
                } else if (!ok) {
                    hashes.add(j, pos, static_cast<unsigned>(level));
                }
                if (level == 0 && (ok || (root_differs && level == top))) {
                    for (std::size_t e = 0; e < used; e++) {
                        const std::uint64_t i = j * per_block + e;
                        if (std::memcmp(block + e * HASH_LEN, &data_hashes[static_cast<std::size_t>(i) * HASH_LEN],
                                        HASH_LEN) != 0)
                            data.add(i, img.fs_offset + i * dbs);
                    }
                }
            }
            if (level + 1 == top) mismatches_below_top = hashes.count - hashes_before;
            if (level == top && level == 0) mismatches_below_top = data.count;
            at += blocks * hbs;
            parent.swap(current);
        }
    }
    int failed = 0;
    if (root_differs && mismatches_below_top == 0) {
        std::fprintf(stderr, "The verity hash %s of the header of %s does not match its top hash block at byte "
                             "%llu.\n",
                     hex_text(root, HASH_LEN).c_str(), img.path, static_cast<ull>(top_at));
        failed++;
    } else if (root_differs) {
        // The top block itself is damaged: it leads the hash blocks that
        // do not match, and the data under a damaged lowest block is not
        // judged.
        mismatches with_top;
        with_top.add(0, top_at, static_cast<unsigned>(top));
        with_top.count += hashes.count;
        hashes = with_top;
        if (top == 0) data = mismatches{};
    }
    if (data.count) {
        std::fprintf(stderr, "Data block %llu at byte %llu of %s does not match its hash; %llu of %llu data blocks "
                             "do not match.\n",
                     static_cast<ull>(data.first), static_cast<ull>(data.first_at), img.path,
                     static_cast<ull>(data.count), static_cast<ull>(n));
        failed++;
    }
    if (hashes.count) {
        std::fprintf(stderr, "Hash block %llu of level %u at byte %llu of %s does not match its hash; %llu of %llu "
                             "hash blocks do not match.\n",
                     static_cast<ull>(hashes.first), hashes.first_level, static_cast<ull>(hashes.first_at), img.path,
                     static_cast<ull>(hashes.count), static_cast<ull>(tree_blocks));
        failed++;
    }
    return failed;
}

int verity_check_padding(const vrty_image& img, std::uint64_t covered) {
    std::uint8_t buf[65536];
    const std::uint64_t end = img.fs_offset + img.fs_bytes;
    for (std::uint64_t at = img.fs_offset + covered; at < end;) {
        const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, end - at));
        if (!vrty_image_read(img, buf, len, at)) return 1;
        for (std::size_t i = 0; i < len; i++)
            if (buf[i]) {
                std::fprintf(stderr, "The file system region of %s is not zero after the %llu bytes its hash tree "
                                     "covers: byte %llu is not zero.\n",
                             img.path, static_cast<ull>(covered), static_cast<ull>(at + i));
                return 1;
            }
        at += len;
    }
    return 0;
}

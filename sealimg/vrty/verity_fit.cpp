#include "sealimg/vrty/verity_fit.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include "common/unique_fd.h"
#include "sealimg/vrty/decimal.h"
#include "sealimg/vrty/report.h"
#include "sealimg/vrty/verity_geometry.h"

namespace {

using ull = unsigned long long;

// Reads n bytes at `offset` of `path`; false after a message.
bool read_at(const char* path, const char* what, std::uint8_t* buf, std::size_t n, std::uint64_t offset) {
    unique_fd in{open(path, O_RDONLY)};
    if (!in) {
        report_errno("Failed to open", what, path);
        return false;
    }
    while (n > 0) {
        ssize_t got = pread(in.get(), buf, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            report_errno("Failed to read", what, path);
            return false;
        }
        if (got == 0) {
            std::fprintf(stderr, "The %s %s ends before byte %llu.\n", what, path, static_cast<ull>(offset + n));
            return false;
        }
        buf += got;
        n -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

// The salted hash of one block as the tree has it: format version 1 puts
// the salt first, version 0 after the block.
bool salted_hash(const verity_superblock& sb, const std::uint8_t* block, std::size_t n, std::string& hex) {
    const EVP_MD* md = EVP_get_digestbyname(sb.algorithm.c_str());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    const bool ok = md && ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) &&
                    (sb.hash_type == 0 || EVP_DigestUpdate(ctx.get(), sb.salt.data(), sb.salt.size())) &&
                    EVP_DigestUpdate(ctx.get(), block, n) &&
                    (sb.hash_type != 0 || EVP_DigestUpdate(ctx.get(), sb.salt.data(), sb.salt.size())) &&
                    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    if (ok) hex = hex_text(digest, len);
    return ok;
}

bool hex_equal(const std::string& a, const std::string& b) {
    std::vector<std::uint8_t> x, y;
    return hex_bytes(a, x) && hex_bytes(b, y) && x == y;
}

}  // namespace

std::size_t verity_digest_size(const std::string& algorithm) {
    const EVP_MD* md = EVP_get_digestbyname(algorithm.c_str());
    return md ? static_cast<std::size_t>(EVP_MD_get_size(md)) : 0;
}

int verity_fit_read(const char* fs_image, std::uint64_t fs_size, const char* hash_image, verity_fit& fit) {
    struct stat st;
    if (stat(hash_image, &st) != 0) {
        report_errno("Failed to open", "hash image", hash_image);
        return -1;
    }
    const std::uint64_t hash_size = static_cast<std::uint64_t>(st.st_size);
    if (hash_size < VERITY_SUPERBLOCK_LEN) return 1;
    std::uint8_t raw[VERITY_SUPERBLOCK_LEN];
    if (!read_at(hash_image, "hash image", raw, sizeof raw, 0)) return -1;
    verity_superblock& sb = fit.sb;
    switch (verity_superblock_probe(raw, sb)) {
    case superblock_kind::absent:
        return 1;
    case superblock_kind::damaged:
        std::fprintf(stderr, "The verity superblock of hash image %s is damaged: %s.\n", hash_image,
                     sb.damage.c_str());
        return -1;
    case superblock_kind::valid:
        break;
    }
    fit.digest_size = verity_digest_size(sb.algorithm);
    if (fit.digest_size == 0) {
        std::fprintf(stderr, "The verity superblock of hash image %s names hash algorithm %s, which sealimg cannot "
                             "compute.\n",
                     hash_image, sb.algorithm.c_str());
        return -1;
    }
    if (sb.data_blocks > fs_size / sb.data_block_size) {
        std::fprintf(stderr, "The verity superblock of hash image %s covers %llu data blocks of %u bytes, more than "
                             "the %llu bytes of file system image %s.\n",
                     hash_image, static_cast<ull>(sb.data_blocks), sb.data_block_size, static_cast<ull>(fs_size),
                     fs_image);
        return -1;
    }
    const verity_geometry g = verity_geometry_of(sb.data_blocks, sb.hash_block_size, fit.digest_size, true);
    if (hash_size < g.image_bytes) {
        std::fprintf(stderr, "Hash image %s holds %llu bytes, too few for the %llu bytes of its superblock and hash "
                             "tree.\n",
                     hash_image, static_cast<ull>(hash_size), static_cast<ull>(g.image_bytes));
        return -1;
    }
    fit.depth = g.levels();
    fit.hash_sectors = g.image_bytes / 512;
    // The root covers the top hash block, or the only data block.
    const bool no_levels = g.levels() == 0;
    const std::size_t n = no_levels ? sb.data_block_size : sb.hash_block_size;
    std::unique_ptr<std::uint8_t[]> block(new (std::nothrow) std::uint8_t[n]);
    if (!block) {
        std::fprintf(stderr, "Failed to allocate the block for the root hash of hash image %s.\n", hash_image);
        return -1;
    }
    if (no_levels ? !read_at(fs_image, "file system image", block.get(), n, 0)
                  : !read_at(hash_image, "hash image", block.get(), n, g.tree_offset))
        return -1;
    if (!salted_hash(sb, block.get(), n, fit.root)) {
        std::fprintf(stderr, "Failed to compute the %s root hash of hash image %s.\n", sb.algorithm.c_str(),
                     hash_image);
        return -1;
    }
    return 0;
}

int verity_fit_check_table(const vrty_table& table, const char* table_file, const char* hash_image,
                           const verity_fit* fit) {
    int failed = 0;
    auto mismatch = [&](const char* field, const char* verb, const std::string& given, const std::string& fits) {
        std::fprintf(stderr, "The %s %s of table file %s %s not fit hash image %s, which needs %s.\n", field,
                     given.c_str(), table_file, verb, hash_image, fits.c_str());
        failed++;
    };
    const std::string algorithm = table.hash_algorithm;
    if (fit && algorithm != fit->sb.algorithm) mismatch("hash algorithm", "does", algorithm, fit->sb.algorithm);
    if (fit && decimal_to_i32(table.hash_depth) != static_cast<std::int64_t>(fit->depth))
        mismatch("hash tree depth", "does", table.hash_depth, std::to_string(fit->depth));
    if (fit && decimal_to_i32(table.hash_sectors) != static_cast<std::int64_t>(fit->hash_sectors))
        mismatch("hash sectors", "do", table.hash_sectors, std::to_string(fit->hash_sectors));

    const std::size_t digest = verity_digest_size(algorithm);
    std::vector<std::uint8_t> root;
    if (digest && (!hex_bytes(table.verity_hash, root) || root.size() != digest)) {
        std::fprintf(stderr, "The verity hash %s of table file %s is not %zu hexadecimal digits, as %s needs.\n",
                     table.verity_hash, table_file, 2 * digest, algorithm.c_str());
        failed++;
    } else if (fit && algorithm == fit->sb.algorithm && !hex_equal(table.verity_hash, fit->root)) {
        mismatch("verity hash", "does", table.verity_hash, fit->root);
    }
    return failed;
}

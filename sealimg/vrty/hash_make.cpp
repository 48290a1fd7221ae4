/*
 * Builds a dm-verity hash image for a file system image, then the matching table file, and prints
 * the root hash. The arguments become a superblock description, from which the geometry and the
 * salted hash follow. Data blocks are hashed into the lowest level, each level into the one above,
 * and the last into the root. Levels are written from the end of the file towards its front, the
 * superblock after them and the table once the image is closed. A command line that does not parse
 * returns 2, a later failure 1.
 */
#include "sealimg/vrty/hash_make.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/processors.h"
#include "common/unique_fd.h"
#include "sealimg/vrty/block_hashes.h"
#include "sealimg/vrty/decimal.h"
#include "sealimg/vrty/report.h"
#include "sealimg/vrty/same_file.h"
#include "sealimg/vrty/table_make.h"
#include "sealimg/vrty/verity_geometry.h"
#include "sealimg/vrty/verity_superblock.h"

namespace {

using ull = unsigned long long;

constexpr std::size_t RANDOM_SALT_LEN = 32;
constexpr std::size_t MAX_SALT_LEN = 256;

struct hash_args {
    const char* fs_image = nullptr;
    const char* hash_image = nullptr;
    const char* table_file = nullptr;
    const char* salt = "random";
    const char* block_size = "4096";
};

bool parse(int argc, char** argv, hash_args& a, const char*& unknown) {
    const char** positional[] = {&a.fs_image, &a.hash_image, &a.table_file};
    std::size_t count = 0;
    for (int i = 0; i < argc; i++) {
        const std::string arg = argv[i];
        // The argument after either option is taken as it is, which is how -salt - gets its dash.
        if (arg == "-salt" || arg == "-block-size") {
            if (i + 1 >= argc) return false;
            (arg == "-salt" ? a.salt : a.block_size) = argv[++i];
        } else if (arg.size() > 1 && arg[0] == '-') {
            unknown = argv[i];
            return false;
        } else if (count < 3) {
            *positional[count++] = argv[i];
        } else {
            return false;
        }
    }
    return count == 3;
}

// The salt: random bytes, none ("-") or the given hex. False after a message.
bool salt_of(const char* text, std::vector<std::uint8_t>& salt) {
    if (std::strcmp(text, "random") == 0) {
        salt.resize(RANDOM_SALT_LEN);
        for (std::size_t got = 0; got < salt.size();) {
            // getrandom may return fewer bytes than asked for or be interrupted by a signal, so
            // the loop goes on until all 32 are in.
            const ssize_t n = getrandom(salt.data() + got, salt.size() - got, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                report_errno("Failed to obtain", "a random salt");
                return false;
            }
            got += static_cast<std::size_t>(n);
        }
        return true;
    }
    salt.clear();
    if (std::strcmp(text, "-") == 0) return true;
    // An empty text is refused too; no salt has to be asked for with -.
    if (!hex_bytes(text, salt) || salt.empty()) {
        std::fprintf(stderr, "Salt %s is not hexadecimal; give hex digits, - for no salt, or random.\n", text);
        return false;
    }
    if (salt.size() > MAX_SALT_LEN) {
        std::fprintf(stderr, "Salt %s is %zu bytes, more than the %zu a verity superblock holds.\n", text,
                     salt.size(), MAX_SALT_LEN);
        return false;
    }
    return true;
}

bool block_size_of(const char* text, std::uint32_t& size) {
    const std::int64_t n = decimal_to_i32(text);
    bool digits = *text != '\0';
    // decimal_to_i32 would read 4096k as 4096, so each character has to be a digit as well. A
    // number past the 32-bit range clamps to 2147483647, which is no power of two.
    for (const char* c = text; *c; c++) digits = digits && *c >= '0' && *c <= '9';
    if (!digits || n < 0 || !verity_block_size_usable(static_cast<std::uint32_t>(n))) {
        std::fprintf(stderr, "Block size %s is not a power of two from 512 to 1048576.\n", text);
        return false;
    }
    size = static_cast<std::uint32_t>(n);
    return true;
}

bool pwrite_all(int fd, const std::uint8_t* p, std::size_t n, std::uint64_t at) {
    while (n > 0) {
        const ssize_t put = pwrite(fd, p, n, static_cast<off_t>(at));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            // A write of 0 bytes sets no errno, and the caller's report reads it.
            if (put == 0) errno = EIO;
            return false;
        }
        p += put;
        n -= static_cast<std::size_t>(put);
        at += static_cast<std::uint64_t>(put);
    }
    return true;
}

// A zeroed buffer of n bytes, or null after a message.
std::unique_ptr<std::uint8_t[]> level_buffer(std::uint64_t n, const char* hash_image) {
    std::unique_ptr<std::uint8_t[]> p;
    // The () at the end sets all bytes to zero. Digests need not fill the last block of a level,
    // and that rest is hashed and written with the block, so it must be zero for the root to come
    // out the same.
    if (n <= SIZE_MAX) p.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(n)]());
    if (!p)
        std::fprintf(stderr, "Failed to allocate %llu bytes for a level of the hash tree of %s.\n",
                     static_cast<ull>(n), hash_image);
    return p;
}

// The superblock's uuid, from the root hash: the same images and salt give
// the same bytes, and images that differ get different uuids. Marked as
// a uuid of version 8 (laid out by its maker), RFC 4122 variant.
void uuid_of(const std::uint8_t* root, std::uint8_t* uuid) {
    // Takes the first half of the 32-byte root, then overwrites six bits: a seventh byte of 0x3c
    // becomes 0x8c, a ninth of 0xff becomes 0xbf.
    std::memcpy(uuid, root, 16);
    uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0f) | 0x80);
    uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3f) | 0x80);
}

}  // namespace

int vrty_hash_make(int argc, char** argv, const char*& unknown_option) {
    hash_args a;
    if (!parse(argc, argv, a, unknown_option)) return 2;
    verity_superblock sb;
    sb.version = 1;
    // Type 1 puts the salt before the block, so the hash below is made with true; the two must
    // agree or the root would not match.
    sb.hash_type = 1;
    sb.algorithm = "sha256";
    std::uint32_t block = 0;
    if (!block_size_of(a.block_size, block) || !salt_of(a.salt, sb.salt)) return 1;
    sb.data_block_size = sb.hash_block_size = block;

    unique_fd in{open(a.fs_image, O_RDONLY)};
    struct stat st;
    if (!in || fstat(in.get(), &st) != 0) {
        report_errno("Failed to open", "file system image", a.fs_image);
        return 1;
    }
    const std::uint64_t fs_size = static_cast<std::uint64_t>(st.st_size);
    // Hashing works on whole blocks only: 10000 bytes at 4096 leave 1808 over and are refused, and
    // so is an empty image.
    if (fs_size == 0 || fs_size % block) {
        std::fprintf(stderr, "File system image %s holds %llu bytes, not a whole number of %u-byte blocks.\n",
                     a.fs_image, static_cast<ull>(fs_size), block);
        return 1;
    }
    sb.data_blocks = fs_size / block;
    const verity_geometry g = verity_geometry_of(sb.data_blocks, block, VERITY_DIGEST_LEN, true);
    const int threads = usable_processors();
    const salted_sha256 hash(sb.salt, true);

    // Truncating an output would destroy an input, or the other output.
    const char* const outputs[][3] = {{a.hash_image, a.fs_image, "Hash image"},
                                      {a.table_file, a.fs_image, "Table file"},
                                      {a.table_file, a.hash_image, "Table file"}};
    for (const auto& [output, other, what] : outputs)
        if (same_file(output, other)) {
            std::fprintf(stderr, "%s %s is the same file as %s.\n", what, output, other);
            return 1;
        }
    unique_fd out{open(a.hash_image, O_WRONLY | O_CREAT | O_TRUNC, 0644)};
    if (!out) {
        report_errno("Failed to open", "hash image", a.hash_image);
        return 1;
    }
    auto write_failed = [&] {
        report_errno("Failed to write", "hash image", a.hash_image);
        return 1;
    };
    // The lowest level from the data blocks, then each level from the one
    // below, written where it lies (the top level first in the file).
    std::uint8_t root[VERITY_DIGEST_LEN];
    // With levels, the buffer holds the whole lowest level, padded to full blocks; without any,
    // just the one digest that becomes the root.
    std::unique_ptr<std::uint8_t[]> level =
        level_buffer(g.levels() ? g.level_blocks[0] * block : VERITY_DIGEST_LEN, a.hash_image);
    if (!level) return 1;
    block_read_failure failure;
    if (!hash_file_blocks(in.get(), 0, sb.data_blocks, block, hash, level.get(), threads, failure)) {
        // errno belongs to each thread, so the reader's error travels in failure and is set again
        // here for report_errno. 0 stands for a file that ended early.
        errno = failure.error;
        if (failure.error)
            report_errno("Failed to read", "file system image", a.fs_image);
        else
            std::fprintf(stderr, "File system image %s ends at byte %llu, before the read at byte %llu.\n",
                         a.fs_image, static_cast<ull>(failure.at), static_cast<ull>(failure.end));
        return 1;
    }
    // Starts at the end of the image and steps back: levels of 8 and 1 blocks of 4096 bytes in an
    // image of 40960 begin at 8192 and at 4096.
    std::uint64_t level_at = g.image_bytes;
    for (std::size_t i = 0; i < g.levels(); i++) {
        const std::uint64_t blocks = g.level_blocks[i];
        level_at -= blocks * block;
        const bool top = i + 1 == g.levels();
        std::unique_ptr<std::uint8_t[]> above =
            top ? nullptr : level_buffer(g.level_blocks[i + 1] * block, a.hash_image);
        if (!top && !above) return 1;
        // root has room for one digest, so the top level must be a single block, and one thread is
        // enough for it.
        hash_memory_blocks(level.get(), blocks, block, hash, top ? root : above.get(), top ? 1 : threads);
        if (!pwrite_all(out.get(), level.get(), static_cast<std::size_t>(blocks * block), level_at))
            return write_failed();
        // The move frees the level just written, so no more than two are in memory at once.
        if (!top) level = std::move(above);
    }
    if (g.levels() == 0) std::memcpy(root, level.get(), sizeof root);

    // The superblock's block goes last: its uuid comes from the root.
    std::vector<std::uint8_t> head(static_cast<std::size_t>(g.tree_offset), 0);
    std::uint8_t uuid[16];
    uuid_of(root, uuid);
    verity_superblock_store(sb, uuid, head.data());
    // Closing can bring up a write error that pwrite did not, so it counts as part of writing.
    if (!pwrite_all(out.get(), head.data(), head.size(), 0) || out.close() != 0) return write_failed();

    const std::string root_hex = hex_text(root, sizeof root);
    const std::string line = verity_table_line(sb, g.levels(), g.image_bytes / 512, root_hex);
    // The table comes last, so a run that fails on the image leaves an older table file as it was.
    if (verity_table_write(a.table_file, line) != 0) return 1;
    std::printf("Hash image %s written: %llu data blocks of %u bytes, salt %s.\n", a.hash_image,
                static_cast<ull>(sb.data_blocks), block,
                sb.salt.empty() ? "-" : hex_text(sb.salt.data(), sb.salt.size()).c_str());
    std::printf("%sTable file %s written.\nRoot hash: %s\n", line.c_str(), a.table_file, root_hex.c_str());
    return 0;
}

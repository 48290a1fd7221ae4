/*
 * Builds a dm-verity table line from a hash image's own superblock and writes it to a file.
 * verity_fit_read supplies the superblock, depth, sector count and root hash, and the line is
 * formed from these; the root hash given by the caller only has to agree. The table file is opened
 * after all of these checks, so a refused input leaves an existing table untouched.
 */
#include "sealimg/vrty/table_make.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "common/write_all.h"
#include "sealimg/vrty/header.h"
#include "sealimg/vrty/report.h"
#include "sealimg/vrty/table.h"
#include "sealimg/vrty/verity_fit.h"

std::string verity_table_line(const verity_superblock& sb, std::size_t depth, std::uint64_t hash_sectors,
                              const std::string& root) {
    // The second value is the data length in 512-byte sectors: 256 blocks of 4096 bytes give 2048.
    // Exactly one space may separate the values, because vrty_table_cut counts spaces: the depth
    // must follow the seventh and the root hash the tenth. The newline is needed too, as the cut
    // drops the last character.
    return "0 " + std::to_string(sb.data_blocks * sb.data_block_size / 512) + " verity " +
           std::to_string(sb.hash_type) + " /dev/data /dev/hash " + std::to_string(sb.data_block_size) + " " +
           std::to_string(depth) + " " + sb.algorithm + " " + std::to_string(hash_sectors) + " " + root + "\n";
}

int verity_table_write(const char* path, const std::string& line) {
    // Without algorithm and root hash the line takes at most 116 bytes: three 64-bit numbers of 20
    // digits, two 32-bit numbers of 10 and 36 fixed characters. The bound relies on the two length
    // checks that vrty_table_make does first.
    static_assert(VRTY_TABLE_LEN >= 120 + VRTY_HASH_ALGORITHM_LEN + VRTY_VERITY_HASH_LEN,
                  "the longest line is read whole");
    unique_fd out{open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644)};
    if (!out) {
        report_errno("Failed to open", "table file", path);
        return 1;
    }
    const bool written = write_all(out.get(), line.data(), line.size());
    if (out.close() != 0 || !written) {
        report_errno("Failed to write", "table file", path);
        return 1;
    }
    return 0;
}

int vrty_table_make(const char* fs_image, const char* hash_image, const char* root_hash, const char* table_file) {
    struct stat st;
    if (stat(fs_image, &st) != 0) {
        std::fprintf(stderr, "Could not stat file system image %s\n", fs_image);
        return 1;
    }
    verity_fit fit;
    const int found = verity_fit_read(fs_image, static_cast<std::uint64_t>(st.st_size), hash_image, fit);
    // A negative result has already been reported; a positive one means that there is no
    // superblock and gets its message here.
    if (found < 0) return 1;
    if (found > 0) {
        std::fprintf(stderr, "Hash image %s has no verity superblock to make the table from.\n", hash_image);
        return 1;
    }
    const verity_superblock& sb = fit.sb;
    std::vector<std::uint8_t> given;
    if (!hex_bytes(root_hash, given) || given.size() != fit.digest_size) {
        std::fprintf(stderr, "Root hash %s for hash image %s is not %zu hexadecimal digits, as %s needs.\n",
                     root_hash, hash_image, 2 * fit.digest_size, sb.algorithm.c_str());
        return 1;
    }
    // The given hash is encoded again before comparing, so only its value counts and not how its
    // digits were written.
    if (hex_text(given.data(), given.size()) != fit.root) {
        std::fprintf(stderr, "Root hash %s does not fit hash image %s, which needs %s.\n", root_hash, hash_image,
                     fit.root.c_str());
        return 1;
    }
    // The header holds the algorithm and the root hash in fixed fields.
    if (sb.algorithm.size() > VRTY_HASH_ALGORITHM_LEN) {
        std::fprintf(stderr, "Hash algorithm %s of hash image %s is longer than %zu bytes.\n", sb.algorithm.c_str(),
                     hash_image, VRTY_HASH_ALGORITHM_LEN);
        return 1;
    }
    if (fit.root.size() > VRTY_VERITY_HASH_LEN) {
        std::fprintf(stderr, "Verity hash %s of hash image %s is longer than %zu bytes.\n", fit.root.c_str(),
                     hash_image, VRTY_VERITY_HASH_LEN);
        return 1;
    }
    const std::string line = verity_table_line(sb, fit.depth, fit.hash_sectors, fit.root);
    if (verity_table_write(table_file, line) != 0) return 1;
    std::printf("%sTable file %s written.\n", line.c_str(), table_file);
    return 0;
}

// sealimg: joins a file system image and its dm-verity hash image into one
// signed image, or with -show and -verify reads one back. One pass: read the table and the keys, measure the images,
// build and sign the header, then write header area, file system image,
// padding and hash image. Progress on standard output, failures on standard
// error, exit status 1 at the first failure.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <limits>

#include "decimal.h"
#include "fd_guard.h"
#include "image_copy.h"
#include "keys.h"
#include "rsa.h"
#include "table.h"
#include "vrty_header.h"
#include "vrty_show.h"
#include "vrty_sign.h"
#include "vrty_verify.h"

namespace {

const char usage_text[] =
    "Usage:\n  %s fs_image hash_image vrty_image table_file [public_key_file] [private_key_file]\n"
    "  %s -show vrty_image\n"
    "  %s -verify vrty_image [public_key_file] [-e exponent] [-tree] [-salt hex]\n\n"
    "Options:\n"
    "  fs_image\tfile system image\n"
    "  hash_image\tfile system verity hash image\n"
    "  vrty_image\tdestination VRTY file system image\n"
    "  table_file\thash depth/hash algrithm/master hash/hash_sectors\n"
    "  public_key_file\tRSA key modulus file path\n"
    "  private_key_file\tRSA private key exponent file path\n"
    "  -show\tprint the header, the layout and the verity superblock of vrty_image\n"
    "  -verify\tcheck the header, the layout and the signature of vrty_image\n"
    "  -e exponent\tRSA public exponent in decimal (default 65537)\n"
    "  -tree\talso check the file system region against its dm-verity hash tree\n"
    "  -salt hex\tsalt of a hash region without a verity superblock\n\n";

void usage(int argc, char** argv) {
    const char* name = argc > 0 && argv[0] ? argv[0] : "sealimg";
    std::fprintf(stderr, usage_text, name, name, name);
}

// The size of `path` (symbolic links followed) when it fits a signed 32-bit
// byte count.
bool measure(const char* path, std::int32_t& size) {
    struct stat st;
    if (stat(path, &st) != 0 || st.st_size < 0 || st.st_size > std::numeric_limits<std::int32_t>::max())
        return false;
    size = static_cast<std::int32_t>(st.st_size);
    return true;
}

// True when `a` and `b` name one existing file (also through links).
bool same_file(const char* a, const char* b) {
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int run(int argc, char** argv) {
    // The reading forms are told apart by their first argument.
    if (argc >= 2 && std::strcmp(argv[1], "-show") == 0) {
        if (argc != 3) {
            usage(argc, argv);
            return 1;
        }
        return vrty_show(argv[2]);
    }
    if (argc >= 2 && std::strcmp(argv[1], "-verify") == 0) {
        const int status = vrty_verify(argc - 2, argv + 2);
        if (status == 2) usage(argc, argv);
        return status == 0 ? 0 : 1;
    }
    if (argc < 5 || argc > 7) {
        usage(argc, argv);
        return 1;
    }
    const char* fs_image = argv[1];
    const char* hash_image = argv[2];
    const char* vrty_image = argv[3];
    const char* table_file = argv[4];
    const char* public_key_file = argc > 5 ? argv[5] : nullptr;
    const char* private_key_file = argc > 6 ? argv[6] : nullptr;

    vrty_table table;
    if (vrty_table_read(table_file, table) != 0) return 1;
    const std::int32_t hash_sectors = decimal_to_i32(table.hash_sectors);
    std::printf("hash tree depth: %s\n", table.hash_depth);
    std::printf("hash algrithm:   %s\n", table.hash_algorithm);
    std::printf("hash sectors:    %s\n", table.hash_sectors);
    std::printf("verity hash:     %s\n", table.verity_hash);
    // Texts longer than their header fields are refused rather than cut.
    if (std::strlen(table.hash_algorithm) > VRTY_HASH_ALGORITHM_LEN) {
        std::fprintf(stderr, "Hash algorithm %s is longer than %zu bytes.\n", table.hash_algorithm,
                     VRTY_HASH_ALGORITHM_LEN);
        return 1;
    }
    if (std::strlen(table.verity_hash) > VRTY_VERITY_HASH_LEN) {
        std::fprintf(stderr, "Verity hash %s is longer than %zu bytes.\n", table.verity_hash,
                     VRTY_VERITY_HASH_LEN);
        return 1;
    }

    if (public_key_file) {
        if (vrty_key_load(public_key_file, rsa_modulus, "RSA key modulus file") != 0) return 1;
        std::printf("RSA key modulus file exists, ignore original rsa_modulus array!!!\n");
        vrty_key_print_modulus(rsa_modulus);
    }
    if (private_key_file) {
        if (vrty_key_load(private_key_file, rsa_privkey, "RSA private key exponent file") != 0) return 1;
        std::printf("RSA private key exponent file exists, ignore original rsa_privkey array!!!\n");
    }

    std::int32_t fs_size = 0, hash_size = 0;
    if (!measure(fs_image, fs_size)) {
        std::fprintf(stderr, "Could not stat file system image %s\n", fs_image);
        return 1;
    }
    if (!measure(hash_image, hash_size)) {
        std::fprintf(stderr, "Could not stat hash image %s\n", hash_image);
        return 1;
    }
    if (hash_sectors == 0) {
        std::fprintf(stderr, "Hash sectors %u must be non-zero\n", 0u);
        return 1;
    }

    auto header = vrty_header_build(fs_size, hash_size, hash_sectors, table.verity_hash, table.hash_depth,
                                    table.hash_algorithm);
    if (!header) {
        std::fprintf(stderr, "Failed to allocate VRTY header.\n");
        return 1;
    }

    std::printf("Signing VRTY header...");
    std::fflush(nullptr);
    {
        bignum_ptr exponent = vrty_key_number(rsa_privkey);
        if (!exponent) {
            std::fprintf(stderr, "RSA private key allocation failed.\n");
            return 1;
        }
        bignum_ptr modulus = vrty_key_number(rsa_modulus);
        if (!modulus) {
            std::fprintf(stderr, "RSA modulus allocation failed.\n");
            return 1;
        }
        if (vrty_header_sign(*header, *exponent, *modulus) != 0) {
            std::fputs("Failed to sign VRTY header", stderr);
            return 1;
        }
    }
    std::printf("OK.\n");

    // Truncating the output would destroy an input that is the same file.
    for (const char* input : {fs_image, hash_image}) {
        if (same_file(vrty_image, input)) {
            std::fprintf(stderr, "VRTY image %s is the same file as %s.\n", vrty_image, input);
            return 1;
        }
    }
    fd_guard out{open(vrty_image, O_RDWR | O_CREAT | O_TRUNC, 0644)};
    if (out.fd < 0) {
        std::perror("Failed to open VRTY image file");
        return 1;
    }
    std::printf("Writing VRTY header...");
    long written = vrty_header_write(out.fd, *header);
    if (written < 0) {
        std::perror("Failed to write VRTY header");
        return 1;
    }
    std::printf("%uB.\n", static_cast<unsigned>(written));

    std::printf("Writing file system image...");
    std::fflush(nullptr);
    std::uint64_t fs_total = 0;
    if (vrty_copy_image(fs_image, out.fd, fs_size, "file system image", true, fs_total) != 0) return 1;
    std::printf("%lluB.\n", static_cast<unsigned long long>(fs_total));

    // Signed 32-bit difference, taken modulo 2^32: a region of exactly 2 GiB
    // reads as -2^31 and still yields the right count.
    const std::int32_t padding = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(vrty_header_fs_bytes(*header)) - static_cast<std::uint32_t>(fs_total));
    std::printf("Writing %iB padding...", padding);
    if (vrty_write_padding(out.fd, padding) != 0) return 1;
    std::printf("OK.\n");

    std::printf("Writing hash image...");
    std::fflush(nullptr);
    std::uint64_t hash_total = 0;
    if (vrty_copy_image(hash_image, out.fd, hash_size, "hash image", false, hash_total) != 0) return 1;
    std::printf("%lluB\n", static_cast<unsigned long long>(hash_total));

    close(out.fd);
    out.fd = -1;
    std::printf("VRTY disk image written to %s.\n", vrty_image);
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }

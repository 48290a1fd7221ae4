/*
 * Runs the build as one line of steps that stops at the first failure with 1. Table, keys, sizes
 * and the hash image's superblock are checked, then the header is built, signed in memory and its
 * signature verified; only after that is the output opened and truncated. The writes then go to
 * one descriptor in the order of the layout: header, file system image, padding, hash image. Key
 * files overwrite the program-wide key arrays, which sign_and_check reads later, so loading has to
 * come first.
 */
#include "sealimg/vrty/build.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "common/unique_fd.h"
#include "sealimg/crypto/bignum.h"
#include "sealimg/vrty/check_sig.h"
#include "sealimg/vrty/decimal.h"
#include "sealimg/vrty/header.h"
#include "sealimg/vrty/image_copy.h"
#include "sealimg/vrty/keys.h"
#include "sealimg/vrty/same_file.h"
#include "sealimg/vrty/sign.h"
#include "sealimg/vrty/table.h"
#include "sealimg/vrty/verity_fit.h"

namespace {

// The size of `path` (symbolic links followed) when it fits a signed 32-bit
// byte count.
bool measure(const char* path, std::int32_t& size) {
    // Sizes are handed on as signed 32-bit numbers, so 2147483647 bytes pass and 2147483648 are
    // refused.
    struct stat st;
    if (stat(path, &st) != 0 || st.st_size < 0 || st.st_size > std::numeric_limits<std::int32_t>::max())
        return false;
    size = static_cast<std::int32_t>(st.st_size);
    return true;
}

std::string modulus_name(const build_args& a) {
    return a.public_key_file ? std::string("RSA key modulus file ") + a.public_key_file : "the built-in modulus";
}

std::string privkey_name(const build_args& a) {
    return a.private_key_file ? std::string("RSA private key exponent file ") + a.private_key_file
                              : "the built-in private exponent";
}

// Signs the header and checks the signature with the modulus and the
// public exponent: a private exponent that does not belong to the modulus
// makes a signature no device accepts. 0, or 1 after a message.
int sign_and_check(vrty_header& header, const build_args& a, const bignum& e) {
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
    if (vrty_header_sign(header, *exponent, *modulus) != 0) {
        std::fputs("Failed to sign VRTY header", stderr);
        return 1;
    }
    // Below 0 the check could not be carried out and has printed its own message; above 0 it ran
    // and the signature did not match.
    const int checked = vrty_header_check_signature(header, *modulus, e, a.vrty_image);
    if (checked < 0) return 1;
    if (checked > 0) {
        std::fprintf(stderr, "The signature made with %s does not verify with %s and public exponent %s: they do "
                             "not belong together.\n",
                     privkey_name(a).c_str(), modulus_name(a).c_str(), a.exponent);
        return 1;
    }
    return 0;
}

}  // namespace

int vrty_build(const build_args& a) {
    vrty_table table;
    if (vrty_table_read(a.table_file, table) != 0) return 1;
    // Text without digits gives 0 here and is refused further down; past the 32-bit range the
    // value clamps.
    const std::int32_t hash_sectors = decimal_to_i32(table.hash_sectors);
    std::printf("hash tree depth: %s\n", table.hash_depth);
    std::printf("hash algrithm:   %s\n", table.hash_algorithm);
    std::printf("hash sectors:    %s\n", table.hash_sectors);
    std::printf("verity hash:     %s\n", table.verity_hash);
    // Texts longer than their header fields are refused rather than cut.
    if (std::strlen(table.hash_algorithm) > VRTY_HASH_ALGORITHM_LEN) {
        std::fprintf(stderr, "Hash algorithm %s of table file %s is longer than %zu bytes.\n", table.hash_algorithm,
                     a.table_file, VRTY_HASH_ALGORITHM_LEN);
        return 1;
    }
    // A text exactly as long as its field passes, here and above.
    if (std::strlen(table.verity_hash) > VRTY_VERITY_HASH_LEN) {
        std::fprintf(stderr, "Verity hash %s of table file %s is longer than %zu bytes.\n", table.verity_hash,
                     a.table_file, VRTY_VERITY_HASH_LEN);
        return 1;
    }

    // Each key file replaces only its own half. Giving just one pairs it with the built-in other
    // half, and unless the two match, sign_and_check ends the run.
    if (a.public_key_file) {
        if (vrty_key_load(a.public_key_file, rsa_modulus, "RSA key modulus file") != 0) return 1;
        std::printf("RSA key modulus file exists, ignore original rsa_modulus array!!!\n");
        vrty_key_print_modulus(rsa_modulus);
    }
    if (a.private_key_file) {
        if (vrty_key_load(a.private_key_file, rsa_privkey, "RSA private key exponent file") != 0) return 1;
        std::printf("RSA private key exponent file exists, ignore original rsa_privkey array!!!\n");
    }
    // Declared outside the block because signing needs it later, while this modulus number is
    // wanted only for the one call.
    bignum_ptr e;
    {
        bignum_ptr modulus = vrty_key_number(rsa_modulus);
        if (!modulus) {
            std::fprintf(stderr, "RSA modulus allocation failed.\n");
            return 1;
        }
        e = public_exponent(a.exponent, *modulus, modulus_name(a).c_str());
        if (!e) return 1;
    }

    std::int32_t fs_size = 0, hash_size = 0;
    if (!measure(a.fs_image, fs_size)) {
        std::fprintf(stderr, "Could not stat file system image %s\n", a.fs_image);
        return 1;
    }
    if (!measure(a.hash_image, hash_size)) {
        std::fprintf(stderr, "Could not stat hash image %s\n", a.hash_image);
        return 1;
    }
    if (hash_sectors == 0) {
        std::fprintf(stderr, "Hash sectors %u must be non-zero\n", 0u);
        return 1;
    }
    // A table that contradicts the hash image's superblock would sign an
    // image that no device can check.
    verity_fit fit;
    // A result of 0 passes fit on to the table check, a positive one passes a null pointer
    // instead, and only a negative one ends the run here.
    const int found = verity_fit_read(a.fs_image, static_cast<std::uint64_t>(fs_size), a.hash_image, fit);
    if (found < 0) return 1;
    if (verity_fit_check_table(table, a.table_file, a.hash_image, found == 0 ? &fit : nullptr) != 0) return 1;

    auto header = vrty_header_build(fs_size, hash_size, hash_sectors, table.verity_hash, table.hash_depth,
                                    table.hash_algorithm);
    if (!header) {
        std::fprintf(stderr, "Failed to allocate the header for VRTY image %s.\n", a.vrty_image);
        return 1;
    }

    // A warning only: the run goes on. It is left out when a private key file was given, since the
    // built-in key then signs nothing.
    if (!a.private_key_file && rsa_default_key_throwaway)
        std::fprintf(stderr, "Signing with the built-in throwaway key, made when sealimg was built: the image is "
                             "for trying things out, not for release.\n");
    std::printf("Signing VRTY header...");
    // The progress text has no newline yet, so it is flushed to show before the slow work and
    // ahead of anything on standard error.
    std::fflush(nullptr);
    // The output is opened only after the signature checked out, so a
    // refused signing leaves an existing image as it was.
    if (sign_and_check(*header, a, *e) != 0) return 1;
    std::printf("OK.\n");

    // Truncating the output would destroy an input that is the same file.
    for (const char* input : {a.fs_image, a.hash_image}) {
        if (same_file(a.vrty_image, input)) {
            std::fprintf(stderr, "VRTY image %s is the same file as %s.\n", a.vrty_image, input);
            return 1;
        }
    }
    // From here an older image of this name is gone, which is why the checks that need no output
    // stand above.
    unique_fd out{open(a.vrty_image, O_RDWR | O_CREAT | O_TRUNC, 0644)};
    if (!out) {
        std::perror("Failed to open VRTY image file");
        return 1;
    }
    std::printf("Writing VRTY header...");
    long written = vrty_header_write(out.get(), *header);
    if (written < 0) {
        std::perror("Failed to write VRTY header");
        return 1;
    }
    std::printf("%uB.\n", static_cast<unsigned>(written));

    std::printf("Writing file system image...");
    std::fflush(nullptr);
    std::uint64_t fs_total = 0;
    if (vrty_copy_image(a.fs_image, out.get(), fs_size, "file system image", true, fs_total) != 0) return 1;
    std::printf("%lluB.\n", static_cast<unsigned long long>(fs_total));

    // Signed 32-bit difference, taken modulo 2^32: a region of exactly 2 GiB
    // reads as -2^31 and still yields the right count.
    const std::int32_t padding = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(vrty_header_fs_bytes(*header)) - static_cast<std::uint32_t>(fs_total));
    // At that edge, 2147483648 less 2147483000 copied bytes still gives 648; in the plain case a
    // region of 12288 bytes with 10000 copied gets 2288.
    std::printf("Writing %iB padding...", padding);
    // The hash image has to start where the file system region ends, so the gap is filled before
    // it is copied.
    if (vrty_write_padding(out.get(), padding) != 0) return 1;
    std::printf("OK.\n");

    std::printf("Writing hash image...");
    std::fflush(nullptr);
    std::uint64_t hash_total = 0;
    if (vrty_copy_image(a.hash_image, out.get(), hash_size, "hash image", false, hash_total) != 0) return 1;
    std::printf("%lluB\n", static_cast<unsigned long long>(hash_total));

    out.close();
    std::printf("VRTY disk image written to %s.\n", a.vrty_image);
    return 0;
}

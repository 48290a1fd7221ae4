/*
 * Checks an image's layout, header area, signature, superblock and padding, and on request its
 * hash tree and root hash signature. Bad arguments, an unusable key or a header that cannot be
 * opened end the run at once, because the checks depend on them. After that failures are counted
 * instead of returned, so one run can report several problems. The layout result decides whether
 * the hash region is read at all, and the superblock found there supplies the numbers for the
 * padding and tree checks.
 */
#include "sealimg/vrty/verify.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "sealimg/crypto/bignum.h"
#include "sealimg/vrty/check_sig.h"
#include "sealimg/vrty/image.h"
#include "sealimg/vrty/keys.h"
#include "sealimg/vrty/public_exponent.h"
#include "sealimg/vrty/root_signature.h"
#include "sealimg/vrty/verity_superblock.h"
#include "sealimg/vrty/verity_tree.h"

namespace {

// The pointers refer to argv or to constants, so nothing here is owned. Null means not given, and
// parse sets root_signature and root_certificate together.
struct verify_args {
    const char* image = nullptr;
    const char* public_key_file = nullptr;
    const char* exponent = VRTY_DEFAULT_EXPONENT;
    const char* salt = nullptr;
    const char* root_signature = nullptr;
    const char* root_certificate = nullptr;
    bool tree = false;
};

// Options and the two positional arguments may come in any order, the image before the key file.
// False makes vrty_verify return 2. `unknown` is set only for an unrecognised option; a missing
// value, an extra argument or a lone "-" leaves it as it was.
bool parse(int argc, char** argv, verify_args& a, const char*& unknown) {
    for (int i = 0; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "-tree") {
            a.tree = true;
        } else if (arg == "-root-signature") {
            // Two values must follow: with argc 3 the option is accepted at index 0, but at index
            // 1 there is room for only one.
            if (i + 2 >= argc) return false;
            a.root_signature = argv[++i];
            a.root_certificate = argv[++i];
        } else if (arg == "-e" || arg == "-salt") {
            if (i + 1 >= argc) return false;
            (arg == "-e" ? a.exponent : a.salt) = argv[++i];
        } else if (!arg.empty() && arg[0] == '-') {
            if (arg.size() > 1) unknown = argv[i];
            return false;
        } else if (!a.image) {
            a.image = argv[i];
        } else if (!a.public_key_file) {
            a.public_key_file = argv[i];
        } else {
            return false;
        }
    }
    return a.image != nullptr;
}

// 0 when the signature checks out with n and e, 1 after a message.
int check_signature(const vrty_image& img, const bignum& n, const bignum& e) {
    const int checked = vrty_header_check_signature(img.header, n, e, img.path);
    // A positive result is a mismatch and gets its message here; a negative one is a failure that
    // was reported before.
    if (checked > 0)
        std::fprintf(stderr, "The signature of %s does not match its header with this key.\n", img.path);
    return checked == 0 ? 0 : 1;
}

// The superblock at the start of the hash region: absent, valid or damaged.
superblock_kind read_superblock(const vrty_image& img, verity_superblock& sb) {
    std::uint8_t raw[VERITY_SUPERBLOCK_LEN];
    // A region too short or unreadable counts as absent, and `sb` is then not filled by the probe.
    if (img.hash_bytes() < VERITY_SUPERBLOCK_LEN || !vrty_image_read(img, raw, sizeof raw, img.hash_offset))
        return superblock_kind::absent;
    return verity_superblock_probe(raw, sb);
}

// Fills the tree's parameters from a valid superblock, or from the header
// and -salt when there is none. 0, or 1 after a message.
int tree_params(const vrty_image& img, bool has_sb, const verity_superblock& sb, const char* salt,
                verity_tree_params& p) {
    std::vector<std::uint8_t> given;
    // `given` stays empty for "-", which stands for an empty salt. That differs from a null
    // `salt`, where the option was not used: without a superblock the first is accepted and the
    // second refused.
    if (salt && std::strcmp(salt, "-") != 0 && !hex_bytes(salt, given)) {
        std::fprintf(stderr, "Salt %s given for %s is not hexadecimal.\n", salt, img.path);
        return 1;
    }
    if (img.hash_algorithm != "sha256") {
        std::fprintf(stderr, "Hash algorithm %s of the header of %s is not supported; only sha256 is.\n",
                     img.hash_algorithm.c_str(), img.path);
        return 1;
    }
    if (!has_sb) {
        if (!salt) {
            std::fprintf(stderr, "The hash region of %s has no verity superblock; give its salt with -salt.\n",
                         img.path);
            return 1;
        }
        // With no superblock the block sizes and the salt's position keep the defaults of
        // verity_tree_params. The whole file system region counts as data, and the tree starts at
        // the first byte of the hash region.
        p.salt = given;
        p.data_blocks = img.fs_bytes / p.data_block_size;
        p.tree_offset = 0;
        return 0;
    }
    if (sb.algorithm != "sha256") {
        std::fprintf(stderr, "Hash algorithm %s of the verity superblock of %s is not supported; only sha256 is.\n",
                     sb.algorithm.c_str(), img.path);
        return 1;
    }
    // Beside a superblock, -salt serves only as a cross-check, since the superblock's salt is the
    // one used.
    if (salt && given != sb.salt) {
        std::fprintf(stderr, "Salt %s given for %s differs from the salt of its verity superblock.\n", salt, img.path);
        return 1;
    }
    p.salt = sb.salt;
    // Format 1 of dm-verity hashes the salt before the block, format 0 after it.
    p.salt_first = sb.hash_type == 1;
    p.data_block_size = sb.data_block_size;
    p.hash_block_size = sb.hash_block_size;
    p.data_blocks = sb.data_blocks;
    // The tree starts at the first hash block after the superblock.
    p.tree_offset = (VERITY_SUPERBLOCK_LEN + sb.hash_block_size - 1) / sb.hash_block_size * sb.hash_block_size;
    return 0;
}

}  // namespace

int vrty_verify(int argc, char** argv, const char*& unknown_option) {
    verify_args a;
    if (!parse(argc, argv, a, unknown_option)) return 2;
    // The file's key is loaded into the same rsa_modulus that otherwise holds the built-in one, so
    // the code below reads a single place. This has to happen before vrty_key_number.
    if (a.public_key_file && vrty_key_load(a.public_key_file, rsa_modulus, "RSA key modulus file") != 0) return 1;
    bignum_ptr n = vrty_key_number(rsa_modulus);
    if (!n) {
        std::fprintf(stderr, "RSA modulus allocation failed.\n");
        return 1;
    }
    const std::string modulus_name =
        a.public_key_file ? std::string("RSA key modulus file ") + a.public_key_file : "the built-in modulus";
    bignum_ptr e = public_exponent(a.exponent, *n, modulus_name.c_str());
    if (!e) return 1;
    vrty_image img;
    if (vrty_image_open(a.image, img) != 0) return 1;

    int failed = vrty_image_check_layout(img);
    // Taken now, while `failed` holds the layout result alone; later checks add to the count.
    const bool layout_ok = failed == 0;
    std::uint8_t area[VRTY_BLOCK];
    if (img.size >= VRTY_BLOCK && vrty_image_read(img, area, VRTY_BLOCK, 0)) {
        // The header signature does not cover these bytes, so they are scanned separately. The
        // first non-zero byte is reported and counted once.
        for (std::size_t i = VRTY_HEADER_LEN; i < VRTY_BLOCK; i++)
            if (area[i]) {
                std::fprintf(stderr, "The header area of %s is not zero after the header: byte %zu is not zero.\n",
                             img.path, i);
                failed++;
                break;
            }
    }
    failed += check_signature(img, *n, *e);

    verity_superblock sb;
    // With a wrong layout the header's offsets do not describe the file, so the hash region is not
    // read. The superblock then counts as absent, which also skips the padding check.
    const superblock_kind kind = layout_ok ? read_superblock(img, sb) : superblock_kind::absent;
    const bool has_sb = kind == superblock_kind::valid;
    if (kind == superblock_kind::damaged) {
        std::fprintf(stderr, "The verity superblock of %s is damaged: %s.\n", img.path, sb.damage.c_str());
        failed++;
    }
    // With the superblock's count of data blocks, what lies after them in
    // the region is the file system image's padding.
    if (has_sb && sb.data_blocks <= img.fs_bytes / sb.data_block_size)
        failed += verity_check_padding(img, sb.data_blocks * sb.data_block_size);

    // A damaged superblock gives nothing to check the tree with.
    if (a.tree && layout_ok && kind != superblock_kind::damaged) {
        verity_tree_params p;
        std::uint8_t root[32];
        std::vector<std::uint8_t> root_bytes;
        if (tree_params(img, has_sb, sb, a.salt, p) != 0) {
            failed++;
        } else if (!hex_bytes(img.verity_hash, root_bytes) || root_bytes.size() != sizeof root) {
            std::fprintf(stderr, "The verity hash %s of the header of %s is not 64 hexadecimal digits.\n",
                         img.verity_hash.c_str(), img.path);
            failed++;
        } else {
            // The size test in the branch above ensures that there are exactly 32 bytes to copy.
            std::memcpy(root, root_bytes.data(), sizeof root);
            failed += verity_tree_check(img, p, root);
        }
    }
    // Needs only the verity hash from the header, so it runs without -tree and also after other
    // checks have failed.
    if (a.root_signature) failed += vrty_check_root_signature(img, a.root_signature, a.root_certificate);
    if (failed) return 1;
    std::printf("VRTY image %s verified.\n", img.path);
    return 0;
}
